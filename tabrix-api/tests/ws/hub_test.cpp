// The socket registry: messages held during a token refresh and released in order before
// `authenticated`; a credential change that moves a followed dataset's role resets its view;
// follower sets that forget gone sockets and skip sockets that stopped following; presence lists in
// their order with the lock marked on the editing holder only; stale presence pruned at 60 s.
#include "tabrix-api/ws/hub.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "ws/ws_rig.hpp"

namespace tabrix::api::ws::hub_test {
namespace {

using core::AccountRole;
using namespace std::chrono_literals;
using test::member;
using test::SocketRig;

// Expected wire texts are compared byte for byte, so a change in the serializer's key order or
// spacing fails these tests even when the JSON means the same.
constexpr const char* kResync = R"({"resync":{}})";
constexpr const char* kTokenRefresh = R"({"tokenRefresh":{}})";

// The version is the one part that varies, so it shows in the expected texts which message came
// out and in what order.
ServerMsg definition(std::uint64_t version) { return ServerMsg{server::DefinitionChanged{3, 12, version, 9}}; }
std::string definition_text(std::uint64_t version) { return write_server_msg(definition(version)); }

TEST(TokenRefresh, HeldMessagesArriveAfterTheNewCredentialInOrderBeforeAuthenticated) {
  SocketRig rig;
  auto& socket = rig.open("c1", member(9, AccountRole::Viewer, 3));
  socket.handle->begin_token_refresh();
  socket.handle->send_message(definition(1));
  socket.handle->send_message(ServerMsg{server::Error{"bad frame"}});
  socket.handle->send_text(std::make_shared<const std::string>(kResync));
  // A refresh begun while one is already running announces itself again at once, but it neither
  // releases nor discards what is held: version 1 and the resync from before it and version 2 from
  // after it come out as one sequence below.
  socket.handle->begin_token_refresh();
  socket.handle->send_message(definition(2));
  // Reading the texts also takes them off the queue, so each expectation sees what was queued
  // since the previous read. The three held messages must be absent here.
  EXPECT_EQ(socket.texts(), (std::vector<std::string>{kTokenRefresh, R"({"error":{"message":"bad frame"}})",
                                                      kTokenRefresh}))
      << "tokenRefresh and error are never held";

  // Setting the credential is what ends the hold. The held texts are queued first and the
  // acknowledgement last, so a client that sees `authenticated` has already received everything
  // kept back for it.
  socket.handle->set_socket_credential(member(9, AccountRole::Viewer, 3));
  EXPECT_EQ(socket.texts(),
            (std::vector<std::string>{definition_text(1), kResync, definition_text(2),
                                      R"({"authenticated":{"userId":9,"expiresAt":2000000000,"connectionId":"c1"}})"}));
  socket.handle->send_message(definition(3));
  EXPECT_EQ(socket.texts(), std::vector<std::string>{definition_text(3)}) << "no longer holding";
}

// The clock moves 10 s between the two calls, so a restarted hold would end at start + 10 s +
// kTokenRefreshHold. Keeping the first deadline means that repeated refreshes cannot extend the
// hold without end.
TEST(TokenRefresh, ASecondRefreshKeepsTheFirstDeadline) {
  SocketRig rig;
  auto& socket = rig.open("c1", member(9, AccountRole::Viewer, 3));
  const auto start = rig.clock->now();
  socket.handle->begin_token_refresh();
  rig.clock->advance(10s);
  socket.handle->begin_token_refresh();
  EXPECT_EQ(socket.state([](const SocketState& s) { return s.refresh_deadline; }), start + kTokenRefreshHold);
  // Flushing ends the hold without a new credential. The optional itself is the holding flag: an
  // engaged but empty list would still mean that messages are being held, hence the check on
  // has_value().
  socket.handle->flush_held_messages();
  EXPECT_FALSE(socket.state([](const SocketState& s) { return s.held_messages.has_value(); }));
}

// Version 1 was queued before the hold and goes out ahead of the close. Version 2 was held when
// the close came and must not appear, because closing does not release held messages.
TEST(Close, TheCloseQueuesBehindWhatIsQueuedKeepsHeldMessagesAndWakesTheSession) {
  SocketRig rig;
  auto& socket = rig.open("c1", member(9, AccountRole::Viewer, 3));
  socket.handle->send_message(definition(1));
  socket.handle->begin_token_refresh();
  socket.handle->send_message(definition(2));
  socket.handle->close_socket("access revoked");
  EXPECT_EQ(socket.texts(), (std::vector<std::string>{definition_text(1), kTokenRefresh, "close: access revoked"}));
  // try_receive succeeds without waiting, so the close must already have left its signal in the
  // channel by the time close_socket returns.
  EXPECT_TRUE(socket.handle->closing()->try_receive([](boost::system::error_code) {}));
}

// This principal has no membership, so whatever role it has in the workspace can come from the
// link alone.
core::Principal linked(std::uint64_t workspace) {
  core::Principal p;
  p.user_id = 9;
  p.link = core::LinkScope{workspace, 12, std::nullopt, std::nullopt};
  return p;
}

// Here the workspace appears in the tenants list alone, again without a membership, to show which
// role that listing gives.
core::Principal listed_in_tenants(std::uint64_t workspace) {
  core::Principal p;
  p.user_id = 9;
  p.tenants = {workspace};
  return p;
}

// What counts is the role in the dataset's workspace before and after, not the kind of credential.
// A viewer membership in workspace 3 replaced by a link to workspace 3 is viewer to viewer and
// leaves the view alone; a link to workspace 4 leaves no role in workspace 3 and resets it.
TEST(SetCredential, AViewBoundToAnotherRoleIsResetAndAnnouncedBeforeAuthenticated) {
  struct Case {
    const char* what;
    core::Principal before;
    core::Principal after;
    bool reset;
  };
  const std::vector<Case> cases = {
      {"viewer to editor", member(9, AccountRole::Viewer, 3), member(9, AccountRole::Editor, 3), true},
      {"same role, new token", member(9, AccountRole::Viewer, 3), member(9, AccountRole::Viewer, 3), false},
      {"membership lost", member(9, AccountRole::Viewer, 3), member(9, AccountRole::Viewer, 4), true},
      {"listed in tenants is an editor", member(9, AccountRole::Editor, 3), listed_in_tenants(3), false},
      {"a link is a viewer of its workspace", member(9, AccountRole::Viewer, 3), linked(3), false},
      {"a link elsewhere is no role", member(9, AccountRole::Viewer, 3), linked(4), true},
  };
  for (const Case& c : cases) {
    SocketRig rig;
    auto& socket = rig.open("c1", c.before);
    rig.follow_dataset(socket, 3, 40, FollowedDataset{core::AllRows{}, true, nullptr});
    // No credential in the table gives a role in workspace 5, so the role there is the same before
    // and after. This view must never be announced, which shows that the reset is decided per
    // workspace.
    rig.follow_dataset(socket, 5, 41, FollowedDataset{core::AllRows{}, false, nullptr});
    socket.handle->set_socket_credential(c.after);
    std::vector<std::string> expected;
    if (c.reset) expected.push_back(R"({"rowAccessChanged":{"ownerId":3,"datasetId":40}})");
    // The expiry is taken from the case because the link and tenants principals leave exp at its
    // default, unlike those built by member().
    expected.push_back(R"({"authenticated":{"userId":9,"expiresAt":)" + std::to_string(c.after.exp) +
                       R"(,"connectionId":"c1"}})");
    EXPECT_EQ(socket.texts(), expected) << c.what;
    // A reset keeps the entry in dataset_views, since at() would throw if it were gone. The rule
    // becomes NoRows and the exemption is cleared, so nothing granted under the old role carries
    // over to the new one.
    const FollowedDataset view = socket.state([](const SocketState& s) { return s.dataset_views.at({3, 40}); });
    EXPECT_EQ(std::holds_alternative<core::NoRows>(view.rule), c.reset) << c.what;
    EXPECT_EQ(view.row_access_exempt, !c.reset) << c.what;
  }
}

// The view was recorded while the socket had no credential, so there is no earlier role to compare
// with and no rowAccessChanged is sent.
TEST(SetCredential, TheFirstCredentialResetsNothing) {
  SocketRig rig;
  auto& socket = rig.open("c1");
  rig.follow_dataset(socket, 3, 40, FollowedDataset{core::AllRows{}, false, nullptr});
  socket.handle->set_socket_credential(member(9, AccountRole::Viewer, 3));
  EXPECT_EQ(socket.texts(),
            std::vector<std::string>{R"({"authenticated":{"userId":9,"expiresAt":2000000000,"connectionId":"c1"}})"});
  EXPECT_EQ(socket.handle->socket_user_id(), 9u);
}

// Sorting keeps the expectations independent of the order in which the hub returns followers.
std::vector<std::string> ids_of(const std::vector<std::shared_ptr<SocketHandle>>& sockets) {
  std::vector<std::string> ids;
  for (const auto& s : sockets) ids.push_back(s->connection_id());
  std::ranges::sort(ids);
  return ids;
}

// Following is recorded twice: as a connection id in the hub's set and as a key in the socket's
// own state. Delivery needs both, and the steps below break one side at a time.
TEST(Followers, OnlySocketsThatStillFollowAreReachedAndGoneOnesAreForgotten) {
  SocketRig rig;
  auto& a = rig.open("a", member(9, AccountRole::Viewer, 3));
  auto& b = rig.open("b", member(9, AccountRole::Viewer, 3));
  auto& c = rig.open("c", member(9, AccountRole::Viewer, 3));
  for (auto* s : {&a, &b, &c}) rig.follow_report(*s, 3, 12);
  rig.hub->follow_report(3, 12, "a");  // twice: still one delivery
  // This clears the socket's side alone; the hub's set still lists "b", and the lookup has to
  // filter it out.
  b.state([](SocketState& s) { s.followed_reports.clear(); });
  rig.hub->unregister_socket("c");
  // This lookup is also a step of the test: it finds no socket for "c" and drops that id from the
  // set. Without it the old entry would still be there when "c" is registered again below.
  EXPECT_EQ(ids_of(rig.hub->report_followers(3, 12)), (std::vector<std::string>{"a"}));

  // A socket registered later under a gone id is not reached through the old entry: the first
  // delivery dropped it.
  auto& again = rig.open("c", member(9, AccountRole::Viewer, 3));
  again.state([](SocketState& s) { s.followed_reports[{3, 12}] = FollowedReport{"view", 0}; });
  EXPECT_EQ(ids_of(rig.hub->report_followers(3, 12)), (std::vector<std::string>{"a"}));
  // The unsubscribed socket is still in the set and is reached again once it follows again.
  b.state([](SocketState& s) { s.followed_reports[{3, 12}] = FollowedReport{"view", 0}; });
  EXPECT_EQ(ids_of(rig.hub->report_followers(3, 12)), (std::vector<std::string>{"a", "b"}));
}

TEST(Followers, TheLastGoneFollowerTakesTheEntryWithIt) {
  SocketRig rig;
  auto& a = rig.open("a", member(9, AccountRole::Viewer, 3));
  rig.follow_dataset(a, 3, 40, std::nullopt);
  rig.hub->unregister_socket("a");
  EXPECT_TRUE(rig.hub->dataset_followers(3, 40).empty());
  // The entry went: a new socket of the old id that follows in its state alone is not found.
  auto& again = rig.open("a", member(9, AccountRole::Viewer, 3));
  again.state([](SocketState& s) { s.followed_datasets.insert({3, 40}); });
  EXPECT_TRUE(rig.hub->dataset_followers(3, 40).empty());
  // The socket's state already holds the dataset, so adding the hub's side completes the pair and
  // the socket is found.
  rig.hub->follow_dataset(3, 40, "a");
  EXPECT_EQ(ids_of(rig.hub->dataset_followers(3, 40)), (std::vector<std::string>{"a"}));
}

TEST(Registry, ALaterHandleOfOneIdReplacesTheEarlier) {
  SocketRig rig;
  // Keeping the first handle in a variable keeps it alive, so the second cannot reuse its address
  // and the inequality below means something.
  auto first = rig.open("a").handle;
  auto second = rig.open("a").handle;
  EXPECT_EQ(rig.hub->find_socket("a"), second);
  EXPECT_NE(first, second);
  // Unregistering removes the id altogether; the replaced handle does not come back.
  rig.hub->unregister_socket("a");
  EXPECT_EQ(rig.hub->find_socket("a"), nullptr);
}

TEST(Resync, OneSharedTextForEveryAuthenticatedSocketOnly) {
  SocketRig rig;
  auto& a = rig.open("a", member(9, AccountRole::Viewer, 3));
  auto& b = rig.open("b", member(10, AccountRole::Viewer, 4));
  auto& anonymous = rig.open("c");
  rig.hub->resync_all_sockets();
  const auto items_a = a.items();
  const auto items_b = b.items();
  ASSERT_EQ(items_a.size(), 1u);
  ASSERT_EQ(items_b.size(), 1u);
  EXPECT_EQ(test::item_text(items_a[0]), kResync);
  // This compares the shared pointers, not the characters: both queues must refer to one string,
  // so two equal copies would fail.
  EXPECT_EQ(std::get<SharedText>(items_a[0]), std::get<SharedText>(items_b[0])) << "serialized once";
  EXPECT_TRUE(anonymous.items().empty());
}

core::PresenceEntry entry(std::uint64_t user, std::string mode, std::uint32_t page = 0) {
  return core::PresenceEntry{user, "U" + std::to_string(user), std::move(mode), page};
}

std::string presence_text(const std::vector<PresenceItem>& users, std::uint64_t report = 12) {
  return write_server_msg(ServerMsg{server::Presence{3, report, users}});
}

// Presence is kept per connection, so user 7 has seven rows. Modes sort by unsigned byte value: ""
// comes first, then "View" (0x56), "edit" (0x65), its extension "editor", "view" (0x76) and the
// text starting with 0xC3, which a signed comparison would put near the front. The lock needs both
// the holder's id and the exact mode "edit": pages 1 and 2 of user 7 are marked, while "editor"
// and user 5's "edit" are not.
TEST(Presence, SortedByUserModeBytesAndPageWithTheLockOnTheEditingHolderOnly) {
  SocketRig rig;
  const std::vector<std::pair<std::string, core::PresenceEntry>> seen = {
      {"c1", entry(7, "edit", 2)}, {"c2", entry(7, "view")},      {"c3", entry(5, "edit")},
      {"c4", entry(7, "editor")},  {"c5", entry(7, "View")},      {"c6", entry(7, "\xc3\xa9")},
      {"c7", entry(7, "edit", 1)}, {"c8", entry(7, "")},
  };
  for (const auto& [id, e] : seen) EXPECT_TRUE(rig.hub->set_presence(3, 12, id, e));
  rig.hub->set_lock_mirror(3, 12, LockMirrorEntry{core::UserRef{7, "U7"}, std::nullopt});
  std::vector<std::string> order;
  for (const PresenceItem& item : rig.hub->presence_list(3, 12))
    order.push_back(std::to_string(item.user_id) + " " + item.mode + " " + std::to_string(item.page_index) +
                    (item.holds_lock ? " lock" : ""));
  EXPECT_EQ(order, (std::vector<std::string>{"5 edit 0", "7  0", "7 View 0", "7 edit 1 lock", "7 edit 2 lock",
                                             "7 editor 0", "7 view 0", "7 \xc3\xa9 0"}));
  rig.hub->set_lock_mirror(3, 12, std::nullopt);
  for (const PresenceItem& item : rig.hub->presence_list(3, 12)) EXPECT_FALSE(item.holds_lock);
}

// The result says whether the list changed, so a caller can tell a repeat from news. A different
// page is a change even when user and mode stay the same.
TEST(Presence, ARepeatChangesNothingAndADepartureDoes) {
  SocketRig rig;
  EXPECT_TRUE(rig.hub->set_presence(3, 12, "c1", entry(7, "view")));
  EXPECT_FALSE(rig.hub->set_presence(3, 12, "c1", entry(7, "view")));
  EXPECT_TRUE(rig.hub->set_presence(3, 12, "c1", entry(7, "view", 1)));
  EXPECT_FALSE(rig.hub->set_presence(3, 12, "c2", std::nullopt)) << "nothing to remove";
  EXPECT_TRUE(rig.hub->set_presence(3, 12, "c1", std::nullopt));
  EXPECT_TRUE(rig.hub->presence_list(3, 12).empty());
}

TEST(Presence, PruneKeepsFiftyNineSecondsAndRemovesSixtyThenTellsTheFollowers) {
  SocketRig rig;
  auto& follower = rig.open("f", member(9, AccountRole::Viewer, 3));
  rig.follow_report(follower, 3, 12);
  auto& other = rig.open("g", member(9, AccountRole::Viewer, 3));
  rig.follow_report(other, 3, 13);
  (void)rig.hub->set_presence(3, 12, "old", entry(5, "view"));
  (void)rig.hub->set_presence(3, 13, "steady", entry(6, "view"));
  rig.clock->advance(100ms);
  (void)rig.hub->set_presence(3, 12, "young", entry(7, "view"));
  rig.clock->advance(59s + 800ms);  // "old" 59.9 s, "young" 59.8 s
  rig.hub->prune_presence();
  // Nothing was removed, so nothing is sent. It also shows that set_presence itself does not
  // notify followers.
  EXPECT_TRUE(follower.items().empty());
  EXPECT_EQ(rig.hub->presence_list(3, 12).size(), 2u);

  rig.clock->advance(100ms);  // "old" and "steady" 60 s
  rig.hub->prune_presence();
  // "young" is 59.9 s old at this point and stays. Report 13 loses its last entry, and its
  // follower is still told, with an empty list.
  EXPECT_EQ(follower.texts(),
            std::vector<std::string>{presence_text({PresenceItem{7, "U7", "view", 0, false}})});
  EXPECT_EQ(other.texts(), std::vector<std::string>{presence_text({}, 13)});
}

TEST(LockMirror, ExpiredLocksAreThoseAtOrBeforeNowAndAnExpiryMovesOnlyAnEntryThatExists) {
  SocketRig rig;
  const auto t = std::chrono::system_clock::time_point{} + 1000s;
  rig.hub->set_lock_mirror(3, 12, LockMirrorEntry{core::UserRef{7, "U7"}, t});
  rig.hub->set_lock_mirror(3, 13, LockMirrorEntry{core::UserRef{7, "U7"}, t + 1s});
  rig.hub->set_lock_mirror(3, 14, LockMirrorEntry{core::UserRef{7, "U7"}, std::nullopt});
  EXPECT_EQ(rig.hub->expired_locks(t), (std::vector<ItemKey>{{3, 12}}));
  // Report 12 moves to t + 300 s and so is missing from the next result, while report 13 expires
  // exactly at t + 1 s. Report 15 has no entry, and the update must not create one.
  rig.hub->update_lock_expiry(3, 12, t + 300s);
  rig.hub->update_lock_expiry(3, 15, t);
  EXPECT_TRUE(rig.hub->expired_locks(t + 1s) == (std::vector<ItemKey>{{3, 13}}));
  EXPECT_FALSE(rig.hub->lock_mirror(3, 15).has_value());
  rig.hub->forget_workspace(3);
  EXPECT_TRUE(rig.hub->lock_mirror_entries().empty());
}

TEST(LockMirror, AnExpiryEqualToNowHasExpiredANanosecondLaterHasNotAndNoExpiryNeverHas) {
  SocketRig rig;
  const auto t = std::chrono::system_clock::time_point{} + 1000s;
  rig.hub->set_lock_mirror(3, 12, LockMirrorEntry{core::UserRef{7, "U7"}, t});
  rig.hub->set_lock_mirror(3, 13, LockMirrorEntry{core::UserRef{7, "U7"}, t + 1ns});
  rig.hub->set_lock_mirror(4, 1, LockMirrorEntry{core::UserRef{7, "U7"}, std::nullopt});
  EXPECT_EQ(rig.hub->expired_locks(t - 1ns), std::vector<ItemKey>{});
  EXPECT_EQ(rig.hub->expired_locks(t), (std::vector<ItemKey>{{3, 12}}));
  EXPECT_EQ(rig.hub->expired_locks(t + 1ns), (std::vector<ItemKey>{{3, 12}, {3, 13}}));
  // Even the largest time point does not list workspace 4's lock, so a missing expiry is treated
  // as its own case and not as a very late date.
  EXPECT_EQ(rig.hub->expired_locks(std::chrono::system_clock::time_point::max()),
            (std::vector<ItemKey>{{3, 12}, {3, 13}}));
}

// The first two states differ in the credential alone. The report filter requires it, but the
// dataset filters do not. Datasets followed through a report sit in a set apart from direct ones,
// so through_report matches "anything" but not "directly".
TEST(Filters, WalksSelectBySocketState) {
  SocketState anonymous;
  anonymous.followed_reports[{3, 12}] = FollowedReport{};
  anonymous.direct_datasets.insert({3, 40});
  SocketState authenticated = anonymous;
  authenticated.credential = member(9, AccountRole::Viewer, 3);
  SocketState through_report;
  through_report.followed_datasets.insert({3, 41});
  EXPECT_FALSE(follows_report_in_workspace(anonymous, 3)) << "only authenticated sockets";
  EXPECT_TRUE(follows_report_in_workspace(authenticated, 3));
  EXPECT_FALSE(follows_report_in_workspace(authenticated, 4));
  EXPECT_TRUE(follows_dataset_directly_in_workspace(anonymous, 3));
  EXPECT_FALSE(follows_dataset_directly_in_workspace(through_report, 3));
  EXPECT_TRUE(follows_anything_in_workspace(through_report, 3));
  EXPECT_FALSE(follows_anything_in_workspace(through_report, 4));
  EXPECT_FALSE(is_authenticated(anonymous));
}

}  // namespace
}  // namespace tabrix::api::ws::hub_test
