// The bus over a real redis-server: every process (here two buses on connections of their own)
// gets each message once, the wire form seen by redis-cli, an outage delivered locally and its
// recovery resynced once, a frozen server bounded by the reply limit (on the manual clock), and a
// peer that answers PUBLISH with "+OK" counted as a failure.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tabrix-bus/bus.hpp"
#include "tabrix-bus/scope_key.hpp"
#include "tabrix-testing/redis_server.hpp"
#include "tabrix-testing/trace_capture.hpp"

namespace tabrix::bus {
namespace {

using namespace std::chrono_literals;
using core::test::RedisServer;
using core::trace::test::CaptureEvents;
using qvr::platform::ManualClock;
using qvr::platform::RedisClient;
using qvr::platform::RedisOptions;

#define SKIP_WITHOUT_REDIS_SERVER()                                                        \
  if (!RedisServer::installed()) GTEST_SKIP() << "redis-server is not installed: skipped"

core::BusMsg dataset_edited(std::uint32_t generation) {
  return core::bus::DatasetEdited{3, 42, {7, "Ann"}, {1, 0, 2}, generation, 100 + generation};
}

// The messages of the bus's own log events, as "LEVEL message field=value…".
std::vector<std::string> bus_lines(const CaptureEvents& capture, std::string_view message) {
  std::vector<std::string> lines;
  for (const auto& e : capture.events()) {
    if (e.target != "tabrix_bus" || e.message != message) continue;
    std::string line(core::trace::level_name(e.level));
    for (std::size_t i = 0; i < e.fields.size(); ++i)
      line += " " + e.fields[i] + "=" + std::get<std::string>(e.values[i]);
    lines.push_back(std::move(line));
  }
  return lines;
}

constexpr std::string_view kPublishFailed = "redis publish failed; delivering locally only";
constexpr std::string_view kResync = "bus resync: telling this process's sockets to reload";

// Buses on one io_context and one manual clock, their subscribers stopped at the end.
struct BusRig {
  asio::io_context io;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::stop_source stop;

  ~BusRig() { stop.request_stop(); }

  Bus redis_bus(const std::string& url) {
    RedisOptions options{*qvr::platform::parse_redis_url(url), 2000ms};
    return new_redis_bus(io.get_executor(), RedisClient(io.get_executor(), options, clock), stop.get_token());
  }
  // A bus whose subscriber holds its subscription.
  Bus subscribed_bus(const std::string& url) {
    Bus bus = redis_bus(url);
    run_until([&] { return bus.redis_subscribed(); });
    return bus;
  }
  void run_until(const std::function<bool()>& done) {
    io.restart();
    while (!done()) ASSERT_GT(io.run_one_for(10s), 0u) << "nothing happened for 10 s";
  }
  // A publish, and a receive, bounded like every wait here: a fault fails the test, never hangs it.
  void publish(const Bus& bus, core::BusMsg msg) {
    bool done = false;
    asio::co_spawn(io, publish_bus_message(bus, std::move(msg)), [&](std::exception_ptr) { done = true; });
    run_until([&] { return done; });
  }
  core::BusMsg receive(qvr::platform::BroadcastReceiver<core::BusMsg>& receiver) {
    std::optional<std::expected<core::BusMsg, qvr::platform::RecvError>> got;
    run_until([&] { return (got = receiver.try_recv()).has_value(); });
    if (!got || !*got) throw std::runtime_error("nothing received, or the receiver lagged");
    return std::move(**got);
  }
};

TEST(RedisBus, EachBusGetsEveryMessageOnceThePublishersToo) {
  SKIP_WITHOUT_REDIS_SERVER();
  RedisServer server;
  auto cli = server.watch({"PSUBSCRIBE", "tabrix:*"});
  ASSERT_EQ(cli.line(), "psubscribe");
  ASSERT_EQ(cli.line(), "tabrix:*");
  ASSERT_EQ(cli.line(), "1");

  BusRig rig;
  Bus a = rig.redis_bus(server.url());
  Bus b = rig.redis_bus(server.url());
  rig.run_until([&] { return a.redis_subscribed() && b.redis_subscribed(); });
  auto on_a = a.subscribe(rig.io.get_executor());
  auto on_b = b.subscribe(rig.io.get_executor());

  auto rows = std::make_shared<const core::RowObjects>(1, core::json::Object{{"__rowId", core::json::Value(1u)}});
  const core::BusMsg first = core::bus::Engine{core::events::RecordsChanged{3, 42, 5, 6, rows}};
  rig.publish(a, first);
  EXPECT_EQ(rig.receive(on_a), first);
  EXPECT_EQ(rig.receive(on_b), first);
  // The next message each receives is the next one published: nobody got the first twice.
  rig.publish(b, dataset_edited(2));
  EXPECT_EQ(rig.receive(on_a), dataset_edited(2));
  EXPECT_EQ(rig.receive(on_b), dataset_edited(2));
  EXPECT_FALSE(on_a.try_recv());
  EXPECT_FALSE(on_b.try_recv());
  EXPECT_EQ(a.shared()->serialized.load(), 1u);
  EXPECT_FALSE(a.redis_failed());

  // What went over the wire: the scope key as the channel, the message's JSON as the payload.
  for (const core::BusMsg& msg : {first, dataset_edited(2)}) {
    EXPECT_EQ(cli.line(), "pmessage");
    EXPECT_EQ(cli.line(), "tabrix:*");
    EXPECT_EQ(cli.line(), scope_key(msg));
    EXPECT_EQ(cli.line(), core::write_bus_msg(msg));
  }
}

TEST(RedisBus, AnOutageDeliversLocallyAndItsRecoveryResyncsOnce) {
  SKIP_WITHOUT_REDIS_SERVER();
  RedisServer server;
  BusRig rig;
  Bus bus = rig.subscribed_bus(server.url());
  auto messages = bus.subscribe(rig.io.get_executor());
  auto resyncs = bus.subscribe_resync(rig.io.get_executor());
  const auto resync_count = [&] {
    std::size_t n = 0;
    while (resyncs.try_recv()) ++n;
    return n;
  };
  CaptureEvents capture;

  server.shutdown_nosave();
  rig.run_until([&] { return !bus.redis_subscribed(); });
  for (std::uint32_t g = 1; g <= 3; ++g) {
    rig.publish(bus, dataset_edited(g));
    EXPECT_EQ(rig.receive(messages), dataset_edited(g)) << "delivered locally";
    EXPECT_TRUE(bus.redis_failed());
  }
  const auto failed = bus_lines(capture, kPublishFailed);
  ASSERT_EQ(failed.size(), 3u);
  for (const std::string& line : failed) EXPECT_TRUE(line.starts_with("WARN error=")) << line;
  EXPECT_EQ(resync_count(), 0u);

  // Back: the first success resyncs once, the next does not. The subscriber waits for its retry
  // (the manual clock has not moved), so both are delivered locally too.
  server.restart();
  rig.publish(bus, dataset_edited(4));
  EXPECT_FALSE(bus.redis_failed());
  EXPECT_EQ(resync_count(), 1u);
  EXPECT_EQ(bus_lines(capture, kResync),
            std::vector<std::string>{"INFO why=redis is reachable again after a failed publish"});
  rig.publish(bus, dataset_edited(5));
  EXPECT_EQ(resync_count(), 0u);
  EXPECT_EQ(rig.receive(messages), dataset_edited(4));
  EXPECT_EQ(rig.receive(messages), dataset_edited(5));

  // Eight publishes racing one recovery send one resync between them.
  server.shutdown_nosave();
  rig.publish(bus, dataset_edited(6));
  ASSERT_TRUE(bus.redis_failed());
  server.restart();
  std::size_t done = 0;
  for (std::uint32_t g = 10; g < 18; ++g)
    asio::co_spawn(rig.io, publish_bus_message(bus, dataset_edited(g)), [&](std::exception_ptr) { ++done; });
  rig.run_until([&] { return done == 8; });
  EXPECT_EQ(resync_count(), 1u);
  EXPECT_EQ(bus_lines(capture, kResync).size(), 2u);
  EXPECT_EQ(bus_lines(capture, kPublishFailed).size(), 4u);

  // The subscriber's retry comes a second later: its new subscription is a recovery of its own.
  rig.clock->advance(kResubscribeDelay);
  rig.run_until([&] { return bus.redis_subscribed(); });
  EXPECT_EQ(resync_count(), 1u);
  EXPECT_EQ(bus_lines(capture, kResync).back(), "INFO why=the redis subscription is back after a break");
  EXPECT_EQ(bus_lines(capture, "redis subscription failed; publishes deliver locally until it is back").size(), 1u)
      << "one warning for the whole outage, not one per retry";
  while (messages.try_recv()) {
  }
  rig.publish(bus, dataset_edited(20));
  rig.publish(bus, dataset_edited(21));
  EXPECT_EQ(rig.receive(messages), dataset_edited(20)) << "through redis again, and only through redis";
  EXPECT_EQ(rig.receive(messages), dataset_edited(21));
}

TEST(RedisBus, AFrozenServerCostsAPublishTheReplyLimitThenItDeliversLocally) {
  SKIP_WITHOUT_REDIS_SERVER();
  RedisServer server;
  BusRig rig;
  Bus bus = rig.subscribed_bus(server.url());
  auto messages = bus.subscribe(rig.io.get_executor());
  CaptureEvents capture;
  server.pause();
  bool published = false;
  asio::co_spawn(rig.io, publish_bus_message(bus, dataset_edited(1)), [&](std::exception_ptr) { published = true; });
  // The publish is parked on its reply limit: nothing answers, and no real time passes.
  rig.run_until([&] { return rig.clock->waiting() == 1; });
  rig.io.poll();
  EXPECT_FALSE(published);
  rig.clock->advance(2000ms);
  rig.run_until([&] { return published; });
  server.resume();
  EXPECT_TRUE(bus.redis_failed());
  EXPECT_EQ(bus_lines(capture, kPublishFailed),
            std::vector<std::string>{"WARN error=no reply from redis within 2000 ms"});
  EXPECT_EQ(rig.receive(messages), dataset_edited(1));
}

TEST(RedisBus, ARedisDownFromTheStartWarnsPerPublishThenResyncsOnceForEachWayBack) {
  SKIP_WITHOUT_REDIS_SERVER();
  RedisServer server;
  server.shutdown_nosave();
  BusRig rig;
  Bus bus = rig.redis_bus(server.url());
  auto messages = bus.subscribe(rig.io.get_executor());
  auto resyncs = bus.subscribe_resync(rig.io.get_executor());
  CaptureEvents capture;
  for (std::uint32_t g = 1; g <= 2; ++g) {
    rig.publish(bus, dataset_edited(g));
    EXPECT_EQ(rig.receive(messages), dataset_edited(g)) << "delivered locally";
  }
  EXPECT_EQ(bus_lines(capture, kPublishFailed).size(), 2u);
  EXPECT_FALSE(resyncs.try_recv());

  server.restart();
  rig.publish(bus, dataset_edited(3));
  EXPECT_EQ(rig.receive(messages), dataset_edited(3)) << "the subscription is not back yet: locally too";
  EXPECT_TRUE(resyncs.try_recv());
  EXPECT_FALSE(resyncs.try_recv()) << "one signal";
  EXPECT_EQ(bus_lines(capture, kResync),
            std::vector<std::string>{"INFO why=redis is reachable again after a failed publish"});

  // The subscription that never held comes at the retry, and resyncs for what it missed.
  rig.clock->advance(kResubscribeDelay);
  rig.run_until([&] { return bus.redis_subscribed(); });
  EXPECT_TRUE(resyncs.try_recv());
  EXPECT_FALSE(resyncs.try_recv());
  EXPECT_EQ(bus_lines(capture, kResync).size(), 2u);
  rig.publish(bus, dataset_edited(4));
  EXPECT_EQ(rig.receive(messages), dataset_edited(4));
  EXPECT_FALSE(messages.try_recv()) << "once, through redis";
  EXPECT_EQ(bus_lines(capture, kPublishFailed).size(), 2u);
}

TEST(RedisBus, ANonFiniteNumberTravelsAsNullToEveryBusWithoutARecord) {
  SKIP_WITHOUT_REDIS_SERVER();
  RedisServer server;
  BusRig rig;
  Bus a = rig.subscribed_bus(server.url());
  Bus b = rig.subscribed_bus(server.url());
  auto on_a = a.subscribe(rig.io.get_executor());
  auto on_b = b.subscribe(rig.io.get_executor());
  CaptureEvents capture;
  const auto rows_of = [](core::json::Value amount) {
    return std::make_shared<const core::RowObjects>(
        1, core::json::Object{{"__rowId", core::json::Value(1u)}, {"amount", std::move(amount)}});
  };
  rig.publish(a, core::bus::Engine{core::events::RecordsChanged{3, 42, 5, 6, rows_of(std::nan(""))}});
  const core::BusMsg expected = core::bus::Engine{core::events::RecordsChanged{3, 42, 5, 6, rows_of(nullptr)}};
  EXPECT_EQ(rig.receive(on_a), expected);
  EXPECT_EQ(rig.receive(on_b), expected);
  EXPECT_FALSE(on_a.try_recv());
  EXPECT_TRUE(capture.events().empty()) << "nothing failed, nothing unreadable";
}

// A peer that answers every command with "+OK", as a misconfigured proxy might.
asio::awaitable<void> answer_ok(asio::ip::tcp::socket socket) {
  char buffer[4096];
  bool line_start = true;
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n =
        co_await socket.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    std::string answers;
    for (std::size_t i = 0; i < n; ++i) {
      if (line_start && buffer[i] == '*') answers += "+OK\r\n";
      line_start = buffer[i] == '\n';
    }
    co_await asio::async_write(socket, asio::buffer(answers), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

asio::awaitable<void> accept_ok_peers(asio::ip::tcp::acceptor& acceptor) {
  for (;;) {
    boost::system::error_code ec;
    auto socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), answer_ok(std::move(socket)), asio::detached);
  }
}

TEST(RedisBus, APeerAnsweringPublishWithOkCountsAsAFailure) {
  BusRig rig;
  asio::ip::tcp::acceptor acceptor(rig.io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::co_spawn(rig.io, accept_ok_peers(acceptor), asio::detached);
  Bus bus = rig.redis_bus("redis://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()));
  auto messages = bus.subscribe(rig.io.get_executor());
  CaptureEvents capture;
  rig.publish(bus, dataset_edited(1));
  EXPECT_TRUE(bus.redis_failed());
  EXPECT_EQ(bus_lines(capture, kPublishFailed),
            std::vector<std::string>{"WARN error=redis answered a status where an integer was expected (OK)"});
  EXPECT_EQ(rig.receive(messages), dataset_edited(1));
  EXPECT_FALSE(bus.redis_subscribed()) << "nor is \"+OK\" the confirmation of a subscription";
  acceptor.close();
}

}  // namespace
}  // namespace tabrix::bus
