// The API's notices on a local bus: what one trust-blob installation changed, in order, and the
// three states of a report's edit lock, which reach this process while Redis is down.

#include "credentials/api_events.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "platform/redis_client.hpp"

#include "tabrix-testing/async_test_support.hpp"

namespace tabrix::api {
namespace {

using store::test::run_on;

// Takes what is already queued and doesn't wait, so the publishing has to be finished before the
// call; run_on sees to that in these tests. The queue is empty afterwards, and a second call
// returns just what came since. An error in place of a message fails the test, but the loop goes
// on to the messages behind it.
std::vector<core::BusMsg> drained(qvr::platform::BroadcastReceiver<core::BusMsg>& receiver) {
  std::vector<core::BusMsg> out;
  while (auto got = receiver.try_recv()) {
    EXPECT_TRUE(*got);
    if (*got) out.push_back(std::move(**got));
  }
  return out;
}

// The result is dereferenced unchecked, so the seconds must be a time that UtcDateTime can hold.
core::UtcDateTime at(std::int64_t unix_seconds) { return *core::UtcDateTime::from_unix_seconds(unix_seconds); }

TEST(ApiEvents, ATrustReloadAnnouncesItsChangesInOrder) {
  boost::asio::io_context io;
  bus::Bus bus = bus::new_local_bus();
  // Subscribed before the first publish, so that the receiver is there when the notices go out.
  auto receiver = bus.subscribe(io.get_executor());
  auth::TrustChanges changes;
  // User 9 stands before 4 to show that the notices keep the order of the list and aren't sorted
  // by id. The two times differ by a day, yet the expected notices carry ids alone.
  changes.revoked_users = {{9, at(1893456000)}, {4, at(1893542400)}};
  changes.revoked_clients = {{"client-a", at(1893456000)}};
  changes.report_keys_changed = true;
  run_on(io, publish_api_event(bus, changes));
  // Users come first, then clients, and the refresh for the changed report keys comes last.
  EXPECT_EQ(drained(receiver), (std::vector<core::BusMsg>{core::bus::Revoked{9}, core::bus::Revoked{4},
                                                          core::bus::ClientRevoked{"client-a"}, core::bus::RefreshAll{}}));
  // Nothing changed, nothing published; new keys alone ask for a refresh.
  run_on(io, publish_api_event(bus, auth::TrustChanges{}));
  EXPECT_TRUE(drained(receiver).empty());
  auth::TrustChanges keys_only;
  keys_only.report_keys_changed = true;
  run_on(io, publish_api_event(bus, keys_only));
  EXPECT_EQ(drained(receiver), std::vector<core::BusMsg>{core::bus::RefreshAll{}});
}

// The last argument names the connection whose lock was broken. Ann takes the lock, Bo takes it
// over from conn-1, and a missing holder means that the lock is released.
TEST(ApiEvents, LockTakenBrokenAndReleased) {
  boost::asio::io_context io;
  bus::Bus bus = bus::new_local_bus();
  auto receiver = bus.subscribe(io.get_executor());
  const core::UtcDateTime expires = at(1893456600);
  const LockHolder ann{{42, "Ann"}, "conn-1", expires};
  run_on(io, publish_lock_event(bus, 3, 8, ann, std::nullopt));
  run_on(io, publish_lock_event(bus, 3, 8, LockHolder{{7, "Bo"}, "conn-2", expires}, "conn-1"));
  run_on(io, publish_lock_event(bus, 3, 8, std::nullopt, std::nullopt));
  const std::vector<core::BusMsg> expected = {
      core::bus::Lock{3, 8, core::UserRef{42, "Ann"}, "conn-1", expires, std::nullopt},
      core::bus::Lock{3, 8, core::UserRef{7, "Bo"}, "conn-2", expires, "conn-1"},
      core::bus::Lock{3, 8, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  // Kept in a variable because draining empties the queue and the messages are looked at twice
  // below.
  const auto received = drained(receiver);
  EXPECT_EQ(received, expected);
  // As the other processes read it: a release has none of the three.
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(core::write_bus_msg(received[2]), R"({"kind":"lock","tenant":3,"report_id":8,"holder":null,)"
                                              R"("holder_connection":null,"expires_at":null,"broken_connection":null})");
}

TEST(ApiEvents, AStoredLocksNoticeReachesThisProcessWhileRedisIsDown) {
  boost::asio::io_context io;
  // A port that nobody listens on: each publish to Redis fails at once.
  std::uint16_t port = 0;
  {
    // Port 0 lets the system choose a free port. The acceptor closes at the end of this block, and
    // it has to, since an open one would still take connections on that port.
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    port = probe.local_endpoint().port();
  }
  std::stop_source stop;
  const qvr::platform::RedisOptions options{
      *qvr::platform::parse_redis_url("redis://127.0.0.1:" + std::to_string(port)), std::chrono::milliseconds(2000)};
  bus::Bus bus = bus::new_redis_bus(
      io.get_executor(),
      qvr::platform::RedisClient(io.get_executor(), options, std::make_shared<qvr::platform::ManualClock>()),
      stop.get_token());
  auto receiver = bus.subscribe(io.get_executor());
  // A stored lock has the holder's fields side by side; lock_holder_of turns them into the
  // LockHolder that the publishing takes, with "http" as the connection.
  const core::LockDoc lock{42, "Ann", "http", at(1893456600)};
  run_on(io, publish_lock_event(bus, 3, 8, lock_holder_of(lock), std::nullopt));
  // Shows that Redis was really tried and failed. Without it the test would also pass on a bus
  // that never left the process.
  EXPECT_TRUE(bus.redis_failed());
  EXPECT_EQ(drained(receiver), (std::vector<core::BusMsg>{
                                   core::bus::Lock{3, 8, core::UserRef{42, "Ann"}, "http", lock.expires_at, std::nullopt}}));
  // Signals the token that the bus was given while the bus and its io_context still exist.
  stop.request_stop();
}

}  // namespace
}  // namespace tabrix::api
