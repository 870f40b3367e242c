/*
 * Drives a command timeout by a hand-moved clock, so no test waits in real time. One test stalls a
 * real socket pair in the middle of an item; the other uses a fake stream that splits the end of a
 * read from the resuming of its reader, to place a deadline exactly between two reads. The timeout
 * reaches the transport through the out_of_sync flag that the stream and the transport share, and
 * that flag is what later refuses new requests. The order is the same in both: start the read,
 * poll until it is parked, move the clock, then run the io_context again.
 */
#include "tesmark/tds/stream/command_timeout_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>

#include <cstring>
#include <memory>
#include <optional>

#include "tesmark/tds/stream/message_transport.hpp"
#include "tesmark/tds/stream/transport_packet_reader.hpp"
#include "tesmark/tds/stream/result_stream.hpp"

namespace tesmark {
namespace {

namespace asio = boost::asio;
using TimeoutSocket = asio::local::stream_protocol::socket;

// The unit is the largest one that fits at least once, and trailing zeros of the fraction go: 1500
// µs is 1.5ms, while one nanosecond over a second keeps its nine digits.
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
  // Borrowed, so the transport has to outlive the stream that holds these items.
  MessageTransport<TimeoutSocket>* transport;
  asio::awaitable<std::expected<std::uint32_t, TdsError>> next() {
    std::uint8_t bytes[4];
    auto read = co_await transport->read_exact_from_packets(bytes);
    if (!read) co_return std::unexpected(std::move(read.error()));
    co_return std::uint32_t{bytes[0]} | (std::uint32_t{bytes[3]} << 24);
  }
};

TEST(CommandTimeoutStream, AStalledAnswerTimesOutAndLeavesTheConnectionOutOfSyncForGood) {
  asio::io_context io;
  TimeoutSocket ours(io), far(io);
  asio::local::connect_pair(ours, far);
  MessageTransport<TimeoutSocket> transport(std::move(ours));
  // Time stands still until advance is called, so the deadline cannot pass by itself on a slow
  // machine.
  auto clock = std::make_shared<qvr::platform::ManualClock>();
  // The stream gets the transport's own flag, not one of its own; a timeout seen by the stream is
  // thereby known to send_message.
  CommandTimeoutStream<TimeoutTestItems> stream(TimeoutTestItems{&transport}, std::chrono::seconds(30), clock,
                                                transport.guards().out_of_sync);
  // One whole item, then the server stalls half-way through the next.
  const std::vector<std::uint8_t> first{0x04, 0x00, 0x00, 14, 0, 0, 1, 0, 1, 0, 0, 2, 9, 9};
  asio::write(far, asio::buffer(first));

  std::vector<std::string> seen;
  auto take = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 2; ++i) {
      auto item = co_await stream.next();
      // Alternative 1 is the timeout itself; alternative 0 is what the inner items returned, a
      // value or an error of their own.
      if (item.index() == 1) seen.push_back(std::get<1>(item).debug_text());
      else if (!std::get<0>(item)) seen.push_back("error " + std::get<0>(item).error().display());
      else seen.push_back(fmt::format("item {}", *std::get<0>(item)));
    }
  };
  asio::co_spawn(io, take, asio::detached);
  // poll returns once nothing is ready; run would block here on the second read, which gets no
  // more bytes.
  io.poll();
  ASSERT_EQ(seen.size(), 1u);
  // One waiter means that the first item's deadline is gone and just the second item's is armed.
  ASSERT_EQ(clock->waiting(), 1u);
  // One second short of the bound must change nothing; the next second reaches 30 exactly, and
  // that already counts as too late.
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
  // The earlier run ended for lack of work and left the context stopped; without restart the next
  // run would return at once and sent would stay empty.
  io.restart();
  io.run();
  // The outer optional shows that the send finished, the inner result that it was refused.
  ASSERT_TRUE(sent && !*sent);
  EXPECT_EQ(sent->error().display(), "Protocol error: " + std::string(kOutOfSyncRefusal));
}


// A far end whose reads complete when the test says: bytes fed to a read in flight are taken at
// once (the read is no longer cancellable, as a socket's is not once it has its bytes), but the
// reader resumes only at `release`. So time can pass between a read that is done and the next.
class HeldStream {
 public:
  using executor_type = asio::any_io_executor;
  using Handler = asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  // Shared by the stream and the test. With pending alone a read waits and can be cancelled; with
  // pending and done it has its bytes and just waits for release; with neither, no read is in
  // flight.
  struct State {
    executor_type executor;
    std::optional<Handler> pending = {};
    asio::mutable_buffer into = {};
    std::optional<std::size_t> done = {};
  };

  // The state lives behind a shared pointer because the stream itself is moved into the transport,
  // and the test must still reach it.
  explicit HeldStream(executor_type executor) : state_(std::make_shared<State>(State{std::move(executor)})) {}
  [[nodiscard]] executor_type get_executor() const { return state_->executor; }
  [[nodiscard]] std::shared_ptr<State> state() const { return state_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [state = state_](auto handler, const Buffers& into) {
          // The slot has to be taken before the handler is moved into the state, since it is
          // looked up on the handler.
          auto slot = asio::get_associated_cancellation_slot(handler);
          // Just the first buffer is kept, so the bytes fed to one read must fit in it.
          state->into = *asio::buffer_sequence_begin(into);
          state->pending.emplace(std::move(handler));
          if (slot.is_connected()) {
            slot.assign([state](asio::cancellation_type) {
              // A read that has its bytes ignores the cancellation, and so does a slot fired after
              // the read was released.
              if (!state->pending || state->done) return;
              Handler h = std::move(*state->pending);
              // A moved-from optional still counts as engaged; the reset is what marks the read as
              // gone.
              state->pending.reset();
              // Posted, so the reader does not resume inside the code that sent the cancellation.
              asio::post(state->executor, [h = std::move(h)]() mutable {
                std::move(h)(asio::error::operation_aborted, 0);
              });
            });
          }
        },
        token, buffers);
  }

 private:
  std::shared_ptr<State> state_;
};

// Hands `bytes` to the read in flight, which is then done but not yet resumed.
void feed(HeldStream::State& state, const std::vector<std::uint8_t>& bytes) {
  // A failed ASSERT leaves just this helper, not the test that called it.
  ASSERT_TRUE(state.pending && !state.done);
  std::memcpy(state.into.data(), bytes.data(), bytes.size());
  state.done = bytes.size();
}
// Resumes the reader of the read that was fed.
void release(HeldStream::State& state) {
  ASSERT_TRUE(state.pending && state.done);
  HeldStream::Handler h = std::move(*state.pending);
  // Both fields are cleared before the handler is posted, because the resumed reader may start its
  // next read at once and needs an empty state.
  state.pending.reset();
  const std::size_t n = *std::exchange(state.done, std::nullopt);
  asio::post(state.executor, [h = std::move(h), n]() mutable { std::move(h)(boost::system::error_code{}, n); });
}

TEST(CommandTimeoutStream, ADeadlinePassingBetweenTwoReadsOfOneWaitEndsTheWait) {
  // One DONE token in one packet; the first read brings only part of it.
  const std::vector<std::uint8_t> first{0x04, 0x01, 0x00, 21, 0, 0, 1, 0, 0xFD, 0x10, 0x00, 0xC1};
  const std::vector<std::uint8_t> rest{0x00, 5, 0, 0, 0, 0, 0, 0, 0};
  const std::string timeout =
      "Io { kind: TimedOut, message: \"the server did not send the next part of the command result within 300ms "
      "(it may have stalled, or be responding too slowly for the configured bound); the connection is now out of "
      "sync and must be dropped. Adjust the bound with `Config::command_timeout`, or pass `None` to wait "
      "indefinitely.\" }";
  struct Case {
    std::string what;
    std::chrono::milliseconds pause;  // after the first read is done, before its reader resumes
    std::string item;
    bool out_of_sync;
    bool rest_sent;  // the wait ended only when the rest of the packet came
  };
  // The bound is 300 ms, so the two pauses lie on it and one millisecond before it.
  const std::vector<Case> cases = {
      {"the deadline passes: the next read fails at once", std::chrono::milliseconds(300), timeout, true, false},
      {"the deadline is near: the token comes with the rest", std::chrono::milliseconds(299), "token Done", false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    HeldStream held(io.get_executor());
    // Taken first, since held is moved away on the next line.
    const auto state = held.state();
    MessageTransport<HeldStream> transport(std::move(held));
    transport.expect_response();
    TransportPacketReader<HeldStream> reader(transport);
    ConnectionContext context;
    auto clock = std::make_shared<qvr::platform::ManualClock>();
    DeadlineTokenStream stream =
        deadline_token_stream(reader, context, std::chrono::milliseconds(300), clock, transport.guards().out_of_sync);
    std::optional<std::string> seen;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto item = co_await stream.next();
      if (item.index() == 1) seen = std::get<1>(item).debug_text();
      else if (!std::get<0>(item)) seen = "end";
      else if (!*std::get<0>(item)) seen = "error " + std::get<0>(item)->error().debug_text();
      else seen = "token " + std::string(stream_token_kind_name((*std::get<0>(item))->kind()));
    }, asio::detached);
    io.poll();
    ASSERT_TRUE(state->pending);
    // The bytes go in before the clock moves. The other way round, the deadline would find a read
    // it can still cancel, and the gap between two reads would not be tested.
    feed(*state, first);
    clock->advance(c.pause);
    io.restart();
    // Lets an expired deadline do its work while the finished read is still held back.
    io.poll();
    release(*state);
    io.restart();
    io.poll();
    // After 300 ms the wait is already over here; after 299 ms the reader has taken the partial
    // token and parked in a second read.
    const bool rest_sent = !seen;
    if (rest_sent) {
      ASSERT_TRUE(state->pending && !state->done) << "the second read never started";
      feed(*state, rest);
      release(*state);
      io.restart();
      io.poll();
    }
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(rest_sent, c.rest_sent);
    EXPECT_EQ(*seen, c.item);
    EXPECT_EQ(*transport.guards().out_of_sync, c.out_of_sync);
  }
}

}  // namespace
}  // namespace tesmark
