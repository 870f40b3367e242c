/*
 * Runs socket commands one after another against the fixture workspace and checks each by three
 * results: the messages the socket got, the state it keeps, and what was published on the bus.
 * `send` hands published messages to the hub before it returns, so the checks can follow it
 * directly. What earlier steps left is taken out before the next command, so that an expectation
 * covers only that command. The cases run from refusals, which must leave no trace, to following
 * reports and datasets and letting go of them again.
 */
#include "ws/commands.hpp"

#include <gtest/gtest.h>

#include "ws/command_world.hpp"

namespace tabrix::api::ws::commands_test {
namespace {

using namespace test;

// An editor whose credential holds for an hour after the fixture's now; the tests use other
// credentials only where role, embedding or expiry matters.
core::Principal ann() { return signed_in(person(10, AccountRole::Editor), "Ann"); }

// The expiry is set to the present second, not before it, so the cases using it also pin the
// boundary: a credential is lapsed as soon as `exp` is reached.
core::Principal expired(core::Principal who) {
  who.exp = kNow.count();
  return who;
}

// True when all five collections of what a socket follows, views or holds are empty. The
// credential is left out, so an authenticated socket can satisfy it.
bool follows_nothing(const SocketState& s) {
  return s.followed_reports.empty() && s.followed_datasets.empty() && s.direct_datasets.empty() &&
         s.dataset_views.empty() && s.held_locks.empty();
}

// `credential` is empty for a socket that never authenticated, and `answer` is the complete list
// of messages expected, in order.
struct RefusalCase {
  const char* name;
  std::optional<core::Principal> credential;
  ClientMsg message;
  std::vector<ServerMsg> answer;
};

class Commands : public test::CommandWorld {};

// Every refusal is an `error` (after a `tokenRefresh` when the credential lapsed), the socket stays
// open, and nothing of its state changes.
TEST_F(Commands, RefusalsAnswerTheirTextAndChangeNothing) {
  const auto refresh = server::TokenRefresh{};
  const char* session_text = "the session needs refreshing: POST /v1/session with this socket's connectionId";
  // The lapsed cases differ in the way back: a session is renewed by a request naming the
  // connection, an embed by sending a new token on the socket. An admin's lock break is refused
  // like anyone's without a subscription. With datasets {20, 28} the first passes and the second
  // fails, and still neither dataset 20 nor the report may stay followed.
  const std::vector<RefusalCase> cases = {
      {"never authenticated", std::nullopt, msg<ClientTag::Heartbeat>(true),
       test::errors({R"(authenticate first (send { "auth": "<token>" }))"})},
      {"expired session", expired(ann()), subscribe_to(1),
       {refresh, server::Error{session_text}}},
      {"expired embed", expired(embedding(ann(), 13)), subscribe_to(13),
       {refresh, server::Error{R"(the embed token needs refreshing: send { "auth": "<embed token>" })"}}},
      {"lock command of an embed", embedding(ann(), 13), msg<ClientTag::LockRequest>(report_ref(13)),
       test::errors({"an embedded report can only follow its report"})},
      {"edit request of an embed", embedding(ann(), 13), msg<ClientTag::EditRequest>(report_ref(13)),
       test::errors({"an embedded report can only follow its report"})},
      {"presence before subscribe", ann(),
       msg<ClientTag::Presence>(PresenceUpdate{1, kNearest, "edit", 2}),
       test::errors({"subscribe to the report first"})},
      {"lock request before subscribe", ann(), msg<ClientTag::LockRequest>(report_ref(1)),
       test::errors({"subscribe to the report first"})},
      {"lock break before subscribe", signed_in(person(14, AccountRole::Admin), "Ida"),
       msg<ClientTag::LockBreak>(report_ref(1)), test::errors({"subscribe to the report first"})},
      {"a dataset the report does not bind", ann(), subscribe_to(1, {20, 21}),
       test::errors({"dataset 21 is not bound by report 1"})},
      {"the second dataset fails its follow check", ann(), subscribe_to(1, {20, 28}),
       test::errors({"not found: dataset 28"})},
      {"a report that is not stored", ann(), subscribe_to(3), test::errors({"not found: report 3"})},
      {"dataset 0", ann(), msg<ClientTag::SubscribeDataset>(DatasetRef{0, kNearest}),
       test::errors({"dataset 0 cannot be followed"})},
      {"a person owning no workspace names none", ann(), subscribe_to(1, {}, std::nullopt),
       test::errors({"not a member of this tenant"})},
  };
  int n = 0;
  for (const RefusalCase& c : cases) {
    // Every case gets a socket of its own, c-1, c-2 and so on, so no state carries over between
    // credentials. The hub is shared, though, so the follower checks below would also show a
    // leftover of an earlier case.
    TestSocket& client = sockets.open("c-" + std::to_string(++n), c.credential);
    send(client, c.message);
    EXPECT_EQ(client.messages(), c.answer) << c.name;
    EXPECT_TRUE(client.state(follows_nothing)) << c.name;
    EXPECT_TRUE(take_published().empty()) << c.name;
    // The hub's follower lists are checked apart from the socket's state, since a follow could
    // remain in one and not the other.
    EXPECT_TRUE(sockets.hub->report_followers(kNearest, 1).empty()) << c.name;
    EXPECT_TRUE(sockets.hub->dataset_followers(kNearest, 20).empty()) << c.name;
  }
}

TEST_F(Commands, SubscribeFollowsAnnouncesPresenceAndTellsTheLock) {
  TestSocket& a = sockets.open("conn-a", ann());
  Subscribe s;
  s.report_id = 1;
  s.owner_id = kNearest;
  s.dataset_ids = {20, 26};
  s.mode = "edit";
  s.page_index = 3;
  send(a, make_client_msg<ClientTag::Subscribe>(s));
  // Both empty values say that nobody holds the lock. The socket's own presence, relayed by
  // `send`, is not among its messages.
  EXPECT_EQ(a.messages(), (std::vector<ServerMsg>{server::LockChanged{kNearest, 1, std::nullopt, std::nullopt}}));
  EXPECT_EQ(take_published(),
            (std::vector<core::BusMsg>{core::bus::Presence{kNearest, 1, "conn-a",
                                                           core::PresenceEntry{10, "Ann", "edit", 3}}}));
  a.state([](const SocketState& st) {
    EXPECT_EQ(st.followed_reports, (std::map<ItemKey, FollowedReport>{{{kNearest, 1}, {"edit", 3}}}));
    EXPECT_EQ(st.followed_datasets, (std::set<ItemKey>{{kNearest, 20}, {kNearest, 26}}));
    // Datasets followed through a report are not counted as direct, which later decides what an
    // unsubscribe may drop.
    EXPECT_TRUE(st.direct_datasets.empty());
    ASSERT_EQ(st.dataset_views.size(), 2u);
    // Dataset 20 is stored with two columns, region and amount, while the view kept for Ann has
    // one field.
    EXPECT_EQ(st.dataset_views.at({kNearest, 20}).fields->size(), 1u);
  });

  // A new subscription replaces the presence and only adds datasets.
  send(a, subscribe_to(1, {}));
  // subscribe_to leaves mode and page at their defaults, so "edit" on page 3 becomes "dash" on
  // page 0, while both datasets stay although the new list is empty.
  a.state([](const SocketState& st) {
    EXPECT_EQ(st.followed_reports.at({kNearest, 1}), (FollowedReport{"dash", 0}));
    EXPECT_EQ(st.dataset_views.size(), 2u);
  });
  (void)a.messages();
  (void)take_published();

  // A presence update changes the stored mode and page and is published, but gets no answer.
  send(a, msg<ClientTag::Presence>(PresenceUpdate{1, kNearest, "story", 7}));
  EXPECT_TRUE(a.messages().empty());
  EXPECT_EQ(take_published(),
            (std::vector<core::BusMsg>{core::bus::Presence{kNearest, 1, "conn-a",
                                                           core::PresenceEntry{10, "Ann", "story", 7}}}));
  EXPECT_EQ(a.state([](const SocketState& st) { return st.followed_reports.at({kNearest, 1}); }),
            (FollowedReport{"story", 7}));
}

// Datasets are let go by workspace, not by report. Here the followed set goes from {20, 26} after
// both subscriptions, unchanged when report 1 is left, to {26} when report 14 is left, and to
// nothing once the direct follow ends.
TEST_F(Commands, UnsubscribingKeepsWhatIsStillFollowedAnotherWay) {
  TestSocket& a = sockets.open("conn-a", ann());
  send(a, subscribe_to(1, {20, 26}));
  // Report 14 of the same workspace binds dataset 26 (its stored manifest), which Ann also follows
  // directly.
  send(a, subscribe_to(14, {26}));
  send(a, msg<ClientTag::SubscribeDataset>(DatasetRef{26, kNearest}));
  (void)a.messages();
  (void)take_published();

  send(a, msg<ClientTag::Unsubscribe>(report_ref(1)));
  // A presence without an entry is how the end of a presence is published.
  EXPECT_EQ(take_published(), (std::vector<core::BusMsg>{core::bus::Presence{kNearest, 1, "conn-a", std::nullopt}}));
  a.state([](const SocketState& st) {
    EXPECT_EQ(st.followed_datasets.size(), 2u) << "report 14 of the workspace is still followed";
  });

  // The last report of the workspace goes: so does dataset 20, which only report 1 (left before)
  // bound, while the directly followed dataset stays.
  send(a, msg<ClientTag::Unsubscribe>(report_ref(14)));
  a.state([](const SocketState& st) {
    EXPECT_TRUE(st.followed_reports.empty());
    EXPECT_EQ(st.followed_datasets, (std::set<ItemKey>{{kNearest, 26}})) << "followed directly";
    EXPECT_EQ(st.dataset_views.size(), 1u);
  });

  send(a, msg<ClientTag::UnsubscribeDataset>(DatasetRef{26, kNearest}));
  EXPECT_TRUE(a.state(follows_nothing));
  // Ending the direct follow publishes nothing, so the one message comes from leaving report 14.
  EXPECT_EQ(take_published().size(), 1u) << "only the presence end of report 14";
  EXPECT_TRUE(a.messages().empty());

  // Unsubscribing from a report never followed still ends the presence.
  send(a, msg<ClientTag::Unsubscribe>(report_ref(5)));
  EXPECT_EQ(take_published(), (std::vector<core::BusMsg>{core::bus::Presence{kNearest, 5, "conn-a", std::nullopt}}));
}

// A report that no longer loads leaves no dataset followed through it once unsubscribed.
TEST_F(Commands, UnsubscribingADeletedReportDropsItsDatasets) {
  TestSocket& a = sockets.open("conn-a", ann());
  send(a, subscribe_to(1, {20}));
  // The deletion goes straight to the store between the two commands: the socket still follows the
  // report when its manifest is already marked deleted.
  delete_report(kNearest, 1);
  send(a, msg<ClientTag::Unsubscribe>(report_ref(1)));
  EXPECT_TRUE(a.state(follows_nothing));
}

TEST_F(Commands, SubscribeDatasetNeedsViewAccess) {
  TestSocket& a = sockets.open("conn-a", ann());
  send(a, msg<ClientTag::SubscribeDataset>(DatasetRef{20, kNearest}));
  EXPECT_TRUE(a.messages().empty());
  a.state([](const SocketState& st) {
    EXPECT_EQ(st.direct_datasets, (std::set<ItemKey>{{kNearest, 20}}));
    // A direct follow is entered in both sets, unlike one through a report, which appears only
    // here.
    EXPECT_EQ(st.followed_datasets, (std::set<ItemKey>{{kNearest, 20}}));
    EXPECT_EQ(st.dataset_views.count({kNearest, 20}), 1u);
  });
  // Dataset 27 is used only by report 16, on which Ann has no grant.
  send(a, msg<ClientTag::SubscribeDataset>(DatasetRef{27, kNearest}));
  EXPECT_EQ(a.messages(), errors({"no permitted report uses this dataset"}));
  // The refused dataset leaves the earlier follow of dataset 20 in place.
  EXPECT_EQ(a.state([](const SocketState& st) { return st.direct_datasets.size(); }), 1u);
}

}  // namespace
}  // namespace tabrix::api::ws::commands_test
