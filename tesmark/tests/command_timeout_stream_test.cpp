/*
 * Runs a command's answer through the time-out wrapper over a local socket pair, with a manual
 * clock in place of real waiting. The item source reads from the transport, and the wrapper shares
 * the transport's out-of-sync guard, so a time-out seen while reading later blocks sending. The
 * order matters: the first item must be read and the second left pending before the clock moves.
 */
#include "tesmark/tds/stream/command_timeout_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "tesmark/tds/stream/message_transport.hpp"

namespace tesmark {
namespace {

namespace asio = boost::asio;
using TimeoutSocket = asio::local::stream_protocol::socket;

// The unit is the largest one the duration fills at least once, so 1500 ms prints as 1.5s and 250
// ms stays in ms. Trailing zeros go, but a single nanosecond over a second keeps all nine digits.
TEST(ShortDurationText, PrintsWholeUnitsAndATrimmedFraction) {
  using namespace std::chrono;
  const std::vector<std::pair<nanoseconds, std::string>> cases = {
      {seconds(30), "30s"},     {milliseconds(1500), "1.5s"}, {milliseconds(250), "250ms"},
      {microseconds(1500), "1.5ms"}, {microseconds(3), "3µs"}, {nanoseconds(7), "7ns"},
      {nanoseconds(1'000'000'001), "1.000000001s"}, {nanoseconds(0), "0ns"}};
  for (const auto& [d, text] : cases) EXPECT_EQ(short_duration_text(d), text);
}

// Reads the next 4 payload bytes of the answer as one item.
struct TimeoutTestItems {
  // Borrowed: the transport must outlive the stream that holds these items.
  MessageTransport<TimeoutSocket>* transport;
  asio::awaitable<std::expected<std::uint32_t, TdsError>> next() {
    std::uint8_t bytes[4];
    auto read = co_await transport->read_exact_from_packets(bytes);
    if (!read) co_return std::unexpected(std::move(read.error()));
    // The payload bytes 1, 0, 0, 2 give 1 + 2 * 2^24 = 33554433, the number expected below.
    co_return std::uint32_t{bytes[0]} | (std::uint32_t{bytes[3]} << 24);
  }
};

TEST(CommandTimeoutStream, AStalledAnswerTimesOutAndLeavesTheConnectionOutOfSyncForGood) {
  asio::io_context io;
  TimeoutSocket ours(io), far(io);
  asio::local::connect_pair(ours, far);
  MessageTransport<TimeoutSocket> transport(std::move(ours));
  auto clock = std::make_shared<qvr::platform::ManualClock>();
  CommandTimeoutStream<TimeoutTestItems> stream(TimeoutTestItems{&transport}, std::chrono::seconds(30), clock,
                                                transport.guards().out_of_sync);
  // One whole item, then the server stalls half-way through the next.
  const std::vector<std::uint8_t> first{0x04, 0x00, 0x00, 14, 0, 0, 1, 0, 1, 0, 0, 2, 9, 9};
  asio::write(far, asio::buffer(first));

  std::vector<std::string> seen;
  auto take = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 2; ++i) {
      auto item = co_await stream.next();
      if (item.index() == 1) seen.push_back(std::get<1>(item).debug_text());
      else if (!std::get<0>(item)) seen.push_back("error " + std::get<0>(item).error().display());
      else seen.push_back(fmt::format("item {}", *std::get<0>(item)));
    }
  };
  asio::co_spawn(io, take, asio::detached);
  // poll runs what is ready and returns, whereas run would block on the stalled read.
  io.poll();
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_EQ(clock->waiting(), 1u);
  clock->advance(std::chrono::seconds(29));
  io.poll();
  EXPECT_EQ(seen.size(), 1u);
  clock->advance(std::chrono::seconds(1));
  io.run();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "item 33554433");
  EXPECT_EQ(seen[1], std::string(R"(Io { kind: TimedOut, message: "the server did not send the next part of the command )"
                                 R"(result within 30s (it may have stalled, or be responding too slowly for the )"
                                 R"(configured bound); the connection is now out of sync and must be dropped. Adjust )"
                                 R"(the bound with `Config::command_timeout`, or pass `None` to wait indefinitely." })"));

  // The rest of the answer arrives; the connection still refuses new requests.
  const std::vector<std::uint8_t> rest{0x04, 0x01, 0x00, 10, 0, 0, 2, 0, 9, 9};
  asio::write(far, asio::buffer(rest));
  std::optional<std::expected<void, TdsError>> sent;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    sent = co_await transport.send_message(PacketHeader{}, EncodedMessage{});
  }, asio::detached);
  // The earlier run ended for want of work and left the context stopped; without a restart the
  // next run would return at once and sent would stay empty.
  io.restart();
  io.run();
  ASSERT_TRUE(sent && !*sent);
  EXPECT_EQ(sent->error().display(), "Protocol error: " + std::string(kOutOfSyncRefusal));
}

}  // namespace
}  // namespace tesmark
