#include "ws/edit_locks.hpp"

#include <gtest/gtest.h>

#include "tabrix-engine/reports/edit_locks.hpp"
#include "ws/command_world.hpp"

namespace tabrix::api::ws::edit_locks_test {
namespace {

using namespace test;

const core::UserRef kAnn{10, "Ann"};
const core::UserRef kBen{12, "Ben"};
const core::UserRef kIda{14, "Ida"};

core::UtcDateTime seconds_after_now(std::int64_t seconds) {
  return *core::UtcDateTime::from_unix_seconds(kNow.count() + seconds, 0);
}

ServerMsg lock_changed(std::optional<core::UserRef> holder, std::optional<bool> broken = std::nullopt) {
  return server::LockChanged{kNearest, 1, std::move(holder), broken};
}

core::BusMsg lock_notice(std::optional<core::UserRef> holder, std::optional<std::string> connection,
                         std::optional<core::UtcDateTime> expires, std::optional<std::string> broken = {}) {
  return core::bus::Lock{kNearest, 1, std::move(holder), std::move(connection), expires, std::move(broken)};
}

// Ann and Ben edit report 1 (their group's grant), Ida is the workspace's admin; each follows the
// report on a socket of their own.
class EditLocks : public test::CommandWorld {
 protected:
  EditLocks() {
    for (TestSocket* client : {&a, &b, &admin}) send(*client, subscribe_to(1));
    drain();
  }

  /// Forgets what every socket was sent and what was published.
  void drain() {
    for (TestSocket* client : {&a, &b, &admin}) (void)client->messages();
    (void)take_published();
  }

  std::optional<core::LockDoc> stored_holder() {
    auto read = run(engine::read_report_lock(*state.engine, kNearest, 1));
    EXPECT_TRUE(read) << read.error().to_string();
    return read ? *read : std::nullopt;
  }
  std::set<ItemKey> held(TestSocket& client) {
    return client.state([](const SocketState& s) { return s.held_locks; });
  }

  TestSocket& a = sockets.open("conn-a", signed_in(person(10, AccountRole::Editor), "Ann"));
  TestSocket& b = sockets.open("conn-b", signed_in(person(12, AccountRole::Editor), "Ben"));
  TestSocket& admin = sockets.open("conn-i", signed_in(person(14, AccountRole::Admin), "Ida"));
};

TEST_F(EditLocks, RequestRefusalBreakEditRequestAndRelease) {
  send(a, msg<ClientTag::LockRequest>(report_ref(1)));
  EXPECT_EQ(take_published(), (std::vector<core::BusMsg>{lock_notice(kAnn, "conn-a", seconds_after_now(300))}));
  EXPECT_EQ(held(a), (std::set<ItemKey>{{kNearest, 1}}));
  EXPECT_EQ(stored_holder(), (core::LockDoc{10, "Ann", "conn-a", seconds_after_now(300)}));

  // Ben cannot take a live lock of another user: he alone is told its holder.
  drain();
  send(b, msg<ClientTag::LockRequest>(report_ref(1)));
  EXPECT_EQ(b.messages(), (std::vector<ServerMsg>{lock_changed(kAnn)}));
  EXPECT_TRUE(take_published().empty());
  EXPECT_TRUE(held(b).empty());
  EXPECT_EQ(stored_holder()->connection_id, "conn-a");

  // Nor break it: that needs admin on the report.
  send(b, msg<ClientTag::LockBreak>(report_ref(1)));
  const auto refused = b.messages();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<server::Error>(refused[0]));
  EXPECT_EQ(stored_holder()->connection_id, "conn-a");

  // Ben's edit request goes to the holder's connection, through the bus; Ben hears nothing.
  drain();
  send(b, msg<ClientTag::EditRequest>(report_ref(1)));
  EXPECT_TRUE(b.messages().empty());
  EXPECT_EQ(take_published(), (std::vector<core::BusMsg>{core::bus::EditRequested{kNearest, 1, "conn-a", kBen}}));

  // The admin's break names Ann's connection as broken.
  send(admin, msg<ClientTag::LockBreak>(report_ref(1)));
  EXPECT_EQ(take_published(),
            (std::vector<core::BusMsg>{lock_notice(kIda, "conn-i", seconds_after_now(300), "conn-a")}));
  EXPECT_EQ(held(admin), (std::set<ItemKey>{{kNearest, 1}}));

  // Releasing: the holder's connection frees it once; the second release is silent.
  drain();
  send(admin, msg<ClientTag::LockRelease>(report_ref(1)));
  EXPECT_EQ(take_published(), (std::vector<core::BusMsg>{lock_notice(std::nullopt, std::nullopt, std::nullopt)}));
  EXPECT_TRUE(held(admin).empty());
  EXPECT_EQ(stored_holder(), std::nullopt);
  drain();
  send(admin, msg<ClientTag::LockRelease>(report_ref(1)));
  EXPECT_TRUE(take_published().empty());
  EXPECT_TRUE(admin.messages().empty());

  // An edit request on a free lock tells the asker so.
  send(b, msg<ClientTag::EditRequest>(report_ref(1)));
  EXPECT_EQ(b.messages(), (std::vector<ServerMsg>{lock_changed(std::nullopt)}));
  EXPECT_TRUE(take_published().empty());

  // A break of a free lock takes it with nobody broken.
  send(admin, msg<ClientTag::LockBreak>(report_ref(1)));
  EXPECT_EQ(take_published(), (std::vector<core::BusMsg>{lock_notice(kIda, "conn-i", seconds_after_now(300))}));
}

TEST_F(EditLocks, OnlyTheHoldingConnectionReleases) {
  send(a, msg<ClientTag::LockRequest>(report_ref(1)));
  (void)take_published();
  TestSocket& a2 = sockets.open("conn-a2", signed_in(person(10, AccountRole::Editor), "Ann"));
  send(a2, subscribe_to(1));
  (void)a2.messages();
  send(a2, msg<ClientTag::LockRelease>(report_ref(1)));
  EXPECT_TRUE(take_published().size() == 1u) << "the subscription's presence only";
  EXPECT_TRUE(a2.messages().empty());
  EXPECT_EQ(stored_holder()->connection_id, "conn-a");
}

// The relayed side: the lock notices reach every follower of the report as `lockChanged`, the
// displaced holder with "broken":true, and an edit request the holder's socket alone.
TEST_F(EditLocks, NoticesReachTheFollowersThroughTheHub) {
  send(a, msg<ClientTag::LockRequest>(report_ref(1)));
  EXPECT_EQ(a.messages(), (std::vector<ServerMsg>{lock_changed(kAnn)}));
  EXPECT_EQ(b.messages(), (std::vector<ServerMsg>{lock_changed(kAnn)}));
  EXPECT_EQ(admin.messages(), (std::vector<ServerMsg>{lock_changed(kAnn)}));

  send(b, msg<ClientTag::LockRequest>(report_ref(1)));
  EXPECT_EQ(b.messages(), (std::vector<ServerMsg>{lock_changed(kAnn)}));
  EXPECT_TRUE(a.messages().empty());

  send(b, msg<ClientTag::EditRequest>(report_ref(1)));
  EXPECT_EQ(a.messages(), (std::vector<ServerMsg>{server::EditRequested{kNearest, 1, kBen}}));
  EXPECT_TRUE(b.messages().empty());
  EXPECT_TRUE(admin.messages().empty());

  send(admin, msg<ClientTag::LockBreak>(report_ref(1)));
  EXPECT_EQ(a.messages(), (std::vector<ServerMsg>{lock_changed(kIda, true)}));
  EXPECT_EQ(b.messages(), (std::vector<ServerMsg>{lock_changed(kIda)}));
  EXPECT_TRUE(held(a).empty()) << "the relay drops the broken lock";
}

TEST_F(EditLocks, HeartbeatRenewsToWriteTimePlusLockDuration) {
  send(a, msg<ClientTag::LockRequest>(report_ref(1)));
  clock->advance(std::chrono::seconds(100));
  drain();
  send(a, msg<ClientTag::Heartbeat>(true));
  EXPECT_EQ(stored_holder(), (core::LockDoc{10, "Ann", "conn-a", seconds_after_now(400)}));
  EXPECT_EQ(held(a), (std::set<ItemKey>{{kNearest, 1}}));
  const auto answer = a.messages();
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<server::HeartbeatAck>(answer[0])) << "no lockChanged for a renewal";

  // Past the lock's life without a heartbeat: not renewed, dropped, told nobody holds it.
  clock->advance(std::chrono::seconds(300));
  send(a, msg<ClientTag::Heartbeat>(true));
  EXPECT_TRUE(held(a).empty());
  const auto lapsed = a.messages();
  ASSERT_EQ(lapsed.size(), 2u);
  EXPECT_EQ(lapsed[0], lock_changed(std::nullopt));
  EXPECT_EQ(stored_holder(), std::nullopt);
}

// A second socket of the holder's user takes the lock over without breaking it; the first
// socket's next heartbeat finds the lock on the other connection and lets go of it.
TEST_F(EditLocks, AnotherConnectionOfTheSameUserTakesOver) {
  send(a, msg<ClientTag::LockRequest>(report_ref(1)));
  TestSocket& a2 = sockets.open("conn-a2", signed_in(person(10, AccountRole::Editor), "Ann"));
  send(a2, subscribe_to(1));
  (void)take_published();
  send(a2, msg<ClientTag::LockRequest>(report_ref(1)));
  EXPECT_EQ(take_published(), (std::vector<core::BusMsg>{lock_notice(kAnn, "conn-a2", seconds_after_now(300))}));
  drain();
  send(a, msg<ClientTag::Heartbeat>(true));
  EXPECT_TRUE(held(a).empty());
  const auto answer = a.messages();
  ASSERT_FALSE(answer.empty());
  EXPECT_EQ(answer[0], lock_changed(kAnn));
  EXPECT_EQ(stored_holder()->connection_id, "conn-a2");

  // Asking again from the holding connection writes a new expiry and announces it again.
  clock->advance(std::chrono::seconds(10));
  (void)take_published();
  send(a2, msg<ClientTag::LockRequest>(report_ref(1)));
  const auto again = take_published();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0], lock_notice(kAnn, "conn-a2", seconds_after_now(310)));
}

}  // namespace
}  // namespace tabrix::api::ws::edit_locks_test
