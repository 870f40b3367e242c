// The relay: each bus message kind reaches exactly the local sockets that must hear of it, in its
// socket form; a records change is serialized once for every unrestricted follower and filtered
// for each row-restricted one (rows outside its rule as deletion stubs); presence and lock
// messages feed the hub's mirrors; and the access caches drop what each message makes stale.
#include "ws/relay.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/blocking_pool.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-store/document_store.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "ws/ws_rig.hpp"

namespace tabrix::api::ws::relay_test {
namespace {

using core::AccountRole;
using test::member;
using test::SocketRig;
using test::TestSocket;

// A socket rig joined to an engine over an in-memory store and the access caches, so that one call
// to relay() takes a bus message through the hub, the open sockets and the caches. Tests open
// sockets, let them follow items, relay messages and then read what each socket was sent. Reading
// through items() or texts() empties the socket's queue, so each check sees only what came since
// the last read.
struct RelayRig : SocketRig {
  // Members are built in the order they are declared: the engine's store needs the pool, and the
  // caches need the engine. Moving one of them would hand an unbuilt member to the next.
  std::shared_ptr<qvr::platform::BlockingPool> pool = std::make_shared<qvr::platform::BlockingPool>(1);
  std::shared_ptr<engine::Engine> engine = engine::new_engine(store::DocumentStore::memory(pool), {}, qvr::platform::real_clock());
  AccessCaches caches{engine, std::chrono::hours(1)};

  void relay(const core::BusMsg& msg) { relay_bus_message(*hub, msg, caches); }
  // Every socket opened here belongs to user 9 and differs only by its connection id. A test that
  // needs a second user calls open() itself.
  TestSocket& viewer(const std::string& id) { return open(id, member(9, AccountRole::Viewer, 3)); }
};

const std::vector<core::FieldDef> kFields = {{1, "Zone", core::FieldType::Text}, {2, "Amount", core::FieldType::Number}};

// A view without a row rule needs no field list. The exempt flag decides whether the view outlives
// a RowAccessChanged message.
FollowedDataset all_rows(bool exempt = false) { return FollowedDataset{core::AllRows{}, exempt, nullptr}; }

// Admits only rows whose Zone is "north". The field list has to travel with the rule, because a
// view that has rules but no fields admits nothing.
FollowedDataset north_only() {
  return FollowedDataset{core::ValueRules{{core::ValueRule{{"Zone", {"north"}}}}}, false,
                         std::make_shared<const std::vector<core::FieldDef>>(kFields)};
}

// The order of the insertions is the order of the keys in the serialized text, which the tests
// compare byte for byte, so the marks come first and the cells after them. A deleted row still
// carries its cells, which lets a test show that filtering removes them.
core::json::Object row(std::uint64_t id, const char* zone, bool deleted = false) {
  core::json::Object r;
  r.push_back_unchecked("__rowId", id);
  r.push_back_unchecked("__version", 2);
  if (deleted) r.push_back_unchecked("__deleted", true);
  r.push_back_unchecked("Zone", std::string(zone));
  r.push_back_unchecked("Amount", 1.5);
  return r;
}

// Fixed to owner 3, dataset 40, generation 2 and manifest version 17, so only followers of that
// dataset can receive it. The rows may be null where a test looks only at the caches.
core::BusMsg records_changed(std::shared_ptr<const core::RowObjects> rows) {
  return core::bus::Engine{core::events::RecordsChanged{3, 40, 2, 17, std::move(rows)}};
}

TEST(RecordsChanged, OneSharedTextForUnrestrictedFollowersAndStubsForRowsOutsideARule) {
  RelayRig rig;
  std::vector<TestSocket*> open;
  for (const char* id : {"a", "b", "c"}) {
    auto& s = rig.viewer(id);
    rig.follow_dataset(s, 3, 40, all_rows());
    open.push_back(&s);
  }
  auto& filtered = rig.viewer("f");
  rig.follow_dataset(filtered, 3, 40, north_only());
  auto& viewless = rig.viewer("v");
  // Follows the dataset without a stored view. With no view to filter by, this socket gets no
  // records message at all, not even stubs.
  rig.follow_dataset(viewless, 3, 40, std::nullopt);
  // One row for each outcome under the rule: 1 is admitted, 2 is outside it, 3 is inside it but
  // deleted, and 4 matches only once its leading space is trimmed. For the filtered socket, rows 2
  // and 3 lose their cells and keep only id, version and the deleted mark, while row 4 is sent
  // with its space intact.
  auto rows = std::make_shared<const core::RowObjects>(
      core::RowObjects{row(1, "north"), row(2, "south"), row(3, "north", true), row(4, " north")});
  rig.relay(records_changed(rows));

  std::vector<SharedText> shared;
  for (TestSocket* s : open) {
    auto items = s->items();
    ASSERT_EQ(items.size(), 1u);
    shared.push_back(std::get<SharedText>(items[0]));
  }
  // Compares the shared handles and not the strings behind them, so three equal texts serialized
  // separately would fail here.
  EXPECT_EQ(shared[0], shared[1]);
  EXPECT_EQ(shared[0], shared[2]) << "one serialization for every unrestricted follower";
  // Unrestricted followers get the rows exactly as relayed, the cells of deleted row 3 included.
  EXPECT_EQ(*shared[0], write_server_msg(ServerMsg{server::RecordsChanged{3, 40, 2, 17, rows}}));

  // A text field is read trimmed, as row access reads it.
  EXPECT_EQ(filtered.texts(),
            std::vector<std::string>{
                R"({"recordsChanged":{"ownerId":3,"datasetId":40,"generation":2,"manifestVersion":17,"records":[)"
                R"({"__rowId":1,"__version":2,"Zone":"north","Amount":1.5},)"
                R"({"__rowId":2,"__version":2,"__deleted":true},)"
                R"({"__rowId":3,"__version":2,"__deleted":true},)"
                R"({"__rowId":4,"__version":2,"Zone":" north","Amount":1.5}]}})"});
  EXPECT_TRUE(viewless.items().empty());
}

TEST(RecordsChanged, AStubCopiesTheMarksAsTheyAreAndAViewWithoutFieldsAdmitsNoRow) {
  // This row has no __rowId, and its version is a string. Its stub must therefore show null for
  // the id and the string "7" for the version, neither invented nor converted.
  core::json::Object odd;
  odd.push_back_unchecked("__version", "7");
  odd.push_back_unchecked("Zone", std::string("north"));
  const core::RowObjects rows = {odd, row(5, "north")};
  FollowedDataset blind = north_only();
  // The rule stays but the fields to read it with are gone. Both rows are "north", yet both become
  // stubs: a rule that cannot be evaluated hides the row.
  blind.fields = nullptr;
  const auto stubs = filter_changed_records(rows, blind);
  const auto stub = [](core::json::Value id, core::json::Value version) {
    core::json::Object s;
    s.push_back_unchecked("__rowId", std::move(id));
    s.push_back_unchecked("__version", std::move(version));
    s.push_back_unchecked("__deleted", true);
    return s;
  };
  EXPECT_EQ(stubs, (core::RowObjects{stub(nullptr, std::string("7")), stub(5, 2)}));
  // With the fields back, the same odd row is admitted and passed on unchanged, so a missing id
  // alone does not turn a row into a stub.
  const auto kept = filter_changed_records(rows, north_only());
  EXPECT_EQ(kept[0], odd);
}

TEST(RecordsChanged, TheFilteredMessageReadsBackAsJsonWithTheStubsOnly) {
  if (!core::test::has_program("python3")) GTEST_SKIP() << "python3 is not installed";
  RelayRig rig;
  auto& filtered = rig.viewer("f");
  rig.follow_dataset(filtered, 3, 40, north_only());
  // The quote sits in a row the rule hides, so its Zone must be missing from the output
  // altogether, and the message must still parse.
  rig.relay(records_changed(std::make_shared<const core::RowObjects>(
      core::RowObjects{row(1, "north"), row(2, "so\"uth"), row(3, "north", true)})));
  const auto texts = filtered.texts();
  // The script parses its whole input file as a single JSON document, so there must be exactly one
  // text to hand over.
  ASSERT_EQ(texts.size(), 1u);
  // Prints each record as its keys in order and then its deleted mark. An absent mark prints as
  // None, which tells an admitted row from a stub.
  const auto out = core::test::python_output(
      "import json,sys\n"
      "m=json.loads(open(sys.argv[1]).read())['recordsChanged']\n"
      "print(';'.join(','.join(r.keys())+'='+str(r.get('__deleted')) for r in m['records']))\n",
      texts);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "__rowId,__version,Zone,Amount=None;__rowId,__version,__deleted=True;"
                  "__rowId,__version,__deleted=True\n");
}

TEST(RowAccessChanged, ExemptReadersKeepTheirViewOthersFallToNoRowsUntilTheyFollowAgain) {
  RelayRig rig;
  auto& exempt = rig.viewer("e");
  // Has the same rows as the next socket and differs only in being exempt, so any difference in
  // what the two receive comes from that flag.
  rig.follow_dataset(exempt, 3, 40, all_rows(true));
  auto& open_view = rig.viewer("o");
  rig.follow_dataset(open_view, 3, 40, all_rows());
  auto& viewless = rig.viewer("v");
  rig.follow_dataset(viewless, 3, 40, std::nullopt);
  rig.relay(core::bus::Engine{core::events::RowAccessChanged{3, 40, 2, 17}});
  const std::string announced = R"({"rowAccessChanged":{"ownerId":3,"datasetId":40,"generation":2,"manifestVersion":17}})";
  EXPECT_TRUE(exempt.items().empty());
  EXPECT_EQ(open_view.texts(), std::vector<std::string>{announced});
  EXPECT_EQ(viewless.texts(), std::vector<std::string>{announced});

  // No socket has followed again since the access change. Row 1 reached the open view in full
  // before it, but now arrives as a stub, while the exempt socket still gets its records message.
  rig.relay(records_changed(std::make_shared<const core::RowObjects>(core::RowObjects{row(1, "north")})));
  EXPECT_EQ(exempt.items().size(), 1u);
  EXPECT_EQ(open_view.texts(),
            std::vector<std::string>{R"({"recordsChanged":{"ownerId":3,"datasetId":40,"generation":2,)"
                                     R"("manifestVersion":17,"records":[{"__rowId":1,"__version":2,"__deleted":true}]}})"});
}

TEST(DatasetMessages, EditCountsOnlyForReadersWhoSeeEveryRowAndReplacementsForEveryFollower) {
  RelayRig rig;
  auto& open_view = rig.viewer("o");
  rig.follow_dataset(open_view, 3, 40, all_rows());
  auto& exempt = rig.viewer("e");
  // The view admits no rows, yet the reader is exempt. It still gets the counts, so the exemption
  // outweighs the stored rows.
  rig.follow_dataset(exempt, 3, 40, FollowedDataset{core::NoRows{}, true, nullptr});
  auto& filtered = rig.viewer("f");
  rig.follow_dataset(filtered, 3, 40, north_only());
  auto& viewless = rig.viewer("v");
  rig.follow_dataset(viewless, 3, 40, std::nullopt);
  // The counts are updated 1, added 2 and deleted 3. The row-restricted follower gets the same
  // message without the edits key, since the totals would tell it about rows it cannot see.
  rig.relay(core::bus::DatasetEdited{3, 40, core::UserRef{9, "Ann"}, core::EditCounts{1, 2, 3}, 2, 18});
  const std::string with_counts = R"({"datasetEdited":{"ownerId":3,"datasetId":40,"by":{"userId":9,"name":"Ann"},)"
                                  R"("edits":{"updated":1,"added":2,"deleted":3},"generation":2,"manifestVersion":18}})";
  const std::string without = R"({"datasetEdited":{"ownerId":3,"datasetId":40,"by":{"userId":9,"name":"Ann"},)"
                              R"("generation":2,"manifestVersion":18}})";
  EXPECT_EQ(open_view.texts(), std::vector<std::string>{with_counts});
  EXPECT_EQ(exempt.texts(), std::vector<std::string>{with_counts});
  EXPECT_EQ(filtered.texts(), std::vector<std::string>{without});
  EXPECT_TRUE(viewless.items().empty());

  // A replacement says nothing about rows, so even the follower without a view is told. The reads
  // above emptied the queues, which is why this is the only text expected.
  rig.relay(core::bus::Engine{core::events::DatasetReplaced{3, 40, 3, 19}});
  const std::string replaced = R"({"datasetReplaced":{"ownerId":3,"datasetId":40,"generation":3,"manifestVersion":19}})";
  for (TestSocket* s : {&open_view, &exempt, &filtered, &viewless})
    EXPECT_EQ(s->texts(), std::vector<std::string>{replaced});
}

TEST(Lock, TheBrokenHolderIsToldFollowersGetTheHolderThenAPresenceListAndTheMirrorFollows) {
  RelayRig rig;
  auto& holder = rig.viewer("h");
  rig.follow_report(holder, 3, 12, "edit");
  // Marks the lock as held on the socket itself, so the test can check that breaking the lock
  // clears this entry as well as the hub's mirror.
  holder.state([](SocketState& s) { s.held_locks.insert({3, 12}); });
  auto& watcher = rig.viewer("w");
  rig.follow_report(watcher, 3, 12);
  // Gives the report a presence entry, without which the lock change would have no user to list.
  // Both followers hear of it, so their queues are emptied before the lock is taken.
  rig.relay(core::bus::Presence{3, 12, "h", core::PresenceEntry{9, "Ann", "edit", 0}});
  (void)holder.items();
  (void)watcher.items();

  // Connection "x" takes the lock for user 10, and the last field names "h" as the connection that
  // lost it. Only "h" is sent the broken flag. User 10 has no presence entry, so the list that
  // follows still shows user 9 alone, now without the lock.
  core::bus::Lock taken{3, 12, core::UserRef{10, "Bo"}, "x", core::UtcDateTime::from_unix_seconds(1000), "h"};
  rig.relay(taken);
  const std::string presence_free =
      R"({"presence":{"ownerId":3,"reportId":12,"users":[{"userId":9,"name":"Ann","mode":"edit","pageIndex":0,"holdsLock":false}]}})";
  EXPECT_EQ(holder.texts(),
            (std::vector<std::string>{
                R"({"lockChanged":{"ownerId":3,"reportId":12,"holder":{"userId":10,"name":"Bo"},"broken":true}})",
                presence_free}));
  EXPECT_EQ(watcher.texts(),
            (std::vector<std::string>{R"({"lockChanged":{"ownerId":3,"reportId":12,"holder":{"userId":10,"name":"Bo"}}})",
                                      presence_free}));
  EXPECT_TRUE(holder.state([](const SocketState& s) { return s.held_locks.empty(); }));
  const auto mirror = rig.hub->lock_mirror(3, 12);
  ASSERT_TRUE(mirror);
  EXPECT_EQ(mirror->holder, (core::UserRef{10, "Bo"}));
  // 1000 Unix seconds must come out as the clock's epoch plus 1000 seconds.
  EXPECT_EQ(mirror->expires_at, std::chrono::system_clock::time_point{} + std::chrono::seconds(1000));

  rig.relay(core::bus::Lock{3, 12, core::UserRef{9, "Ann"}, "h", std::nullopt, std::nullopt});
  EXPECT_TRUE(rig.hub->presence_list(3, 12).at(0).holds_lock);
  // A message without a holder frees the lock: the mirror entry goes, while the presence entry
  // stays with its flag cleared.
  rig.relay(core::bus::Lock{3, 12, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  EXPECT_FALSE(rig.hub->lock_mirror(3, 12));
  EXPECT_FALSE(rig.hub->presence_list(3, 12).at(0).holds_lock);
}

TEST(Presence, OnlyAChangeBroadcastsAndADepartureRemovesTheEntry) {
  RelayRig rig;
  auto& watcher = rig.viewer("w");
  rig.follow_report(watcher, 3, 12);
  const core::PresenceEntry seen{9, "Ann", "view", 0};
  struct Step {
    const char* what;
    std::optional<core::PresenceEntry> entry;
    bool broadcast;
  };
  // Differs from the first entry in the page alone, so the broadcast it causes shows that a page
  // move counts as a change.
  core::PresenceEntry paged = seen;
  paged.page_index = 1;
  // The steps share one rig and must run in this order, as each is judged against the presence the
  // step before left behind. The repeat changes nothing, and the second departure finds no entry
  // to remove, so neither is broadcast.
  const std::vector<Step> steps = {{"first", seen, true},
                                   {"repeat", seen, false},
                                   {"page moved", paged, true},
                                   {"left", std::nullopt, true},
                                   {"left again", std::nullopt, false}};
  for (const Step& step : steps) {
    rig.relay(core::bus::Presence{3, 12, "c9", step.entry});
    EXPECT_EQ(watcher.items().size(), step.broadcast ? 1u : 0u) << step.what;
  }
}

TEST(EditRequested, ReachesTheHoldersSocketWhereverItFollowsAndNothingElse) {
  RelayRig rig;
  // Follows nothing: the request finds this socket by its connection id. The watcher does follow
  // the report and still hears nothing.
  auto& holder = rig.viewer("h");
  auto& watcher = rig.viewer("w");
  rig.follow_report(watcher, 3, 12);
  rig.relay(core::bus::EditRequested{3, 12, "h", core::UserRef{10, "Bo"}});
  // No local socket has this id, so the message is dropped without effect.
  rig.relay(core::bus::EditRequested{3, 12, "in-another-process", core::UserRef{10, "Bo"}});
  EXPECT_EQ(holder.texts(),
            std::vector<std::string>{R"({"editRequested":{"ownerId":3,"reportId":12,"by":{"userId":10,"name":"Bo"}}})"});
  EXPECT_TRUE(watcher.items().empty());
}

// The same member with an embed scope on report 12. The client may be absent, and such a socket is
// not matched when a client is revoked.
core::Principal embedded(std::uint64_t user, std::optional<std::string> client) {
  core::Principal p = member(user, AccountRole::Viewer, 3);
  p.embed = core::EmbedScope{3, 12, std::move(client), {}, std::nullopt, std::nullopt};
  return p;
}

TEST(Revocations, TheNamedSocketsBeginATokenRefreshAndNoneIsClosed) {
  struct Case {
    const char* what;
    core::BusMsg msg;
    std::vector<std::string> refreshed;
  };
  // Revoking user 9 reaches the plain and the embedded socket alike, since both carry that user
  // id. Revoking the client "app" reaches e9 but not e10, which names no client. The refresh of
  // all sockets still passes over the anonymous one.
  const std::vector<Case> cases = {
      {"a user", core::bus::Revoked{9}, {"u9", "e9"}},
      {"an embed client", core::bus::ClientRevoked{"app"}, {"e9"}},
      {"every authenticated socket", core::bus::RefreshAll{}, {"u9", "u10", "e9", "e10"}},
  };
  for (const Case& c : cases) {
    RelayRig rig;
    rig.open("u9", member(9, AccountRole::Viewer, 3));
    rig.open("u10", member(10, AccountRole::Viewer, 3));
    rig.open("e9", embedded(9, "app"));
    rig.open("e10", embedded(10, std::nullopt));
    rig.open("anonymous");
    rig.relay(c.msg);
    for (auto& [id, socket] : rig.sockets) {
      const bool expected = std::ranges::find(c.refreshed, id) != c.refreshed.end();
      // A close would appear among the texts as well, so exact equality also shows that no socket
      // was closed.
      EXPECT_EQ(socket.texts(), expected ? std::vector<std::string>{R"({"tokenRefresh":{}})"} : std::vector<std::string>{})
          << c.what << ": " << id;
    }
  }
}

TEST(TenantDeleted, FollowedReportsAreRevokedThenTheSocketClosedAndTheMirrorsForgotten) {
  RelayRig rig;
  auto& reports = rig.viewer("r");
  rig.follow_report(reports, 3, 12);
  rig.follow_report(reports, 3, 13);
  // Report 14 belongs to workspace 4, so no revocation is sent for it, though this socket is
  // closed all the same for its reports in workspace 3.
  rig.follow_report(reports, 4, 14);
  auto& datasets = rig.viewer("d");
  // Following a single dataset of the deleted workspace, even indirectly, is enough to be closed.
  // There is no report to revoke, so the close comes alone.
  rig.follow_dataset(datasets, 3, 40, std::nullopt, false);
  auto& elsewhere = rig.viewer("x");
  rig.follow_report(elsewhere, 4, 14);
  (void)rig.hub->set_presence(3, 12, "r", core::PresenceEntry{9, "Ann", "view", 0});
  (void)rig.hub->set_presence(4, 14, "x", core::PresenceEntry{9, "Ann", "view", 0});
  rig.hub->set_lock_mirror(3, 12, LockMirrorEntry{core::UserRef{9, "Ann"}, std::nullopt});
  rig.relay(core::bus::TenantDeleted{3});
  EXPECT_EQ(reports.texts(), (std::vector<std::string>{R"({"accessRevoked":{"ownerId":3,"reportId":12}})",
                                                       R"({"accessRevoked":{"ownerId":3,"reportId":13}})",
                                                       "close: workspace deleted"}));
  EXPECT_EQ(datasets.texts(), std::vector<std::string>{"close: workspace deleted"});
  EXPECT_TRUE(elsewhere.items().empty());
  EXPECT_TRUE(rig.hub->presence_list(3, 12).empty());
  EXPECT_EQ(rig.hub->presence_list(4, 14).size(), 1u);
  EXPECT_FALSE(rig.hub->lock_mirror(3, 12));
}

TEST(GrantsRevoked, OnlyTheGrantsUserAmongTheReportsFollowersIsRevokedAndClosed) {
  RelayRig rig;
  auto& revoked = rig.viewer("r");
  rig.follow_report(revoked, 3, 12);
  auto& other_user = rig.open("o", member(10, AccountRole::Viewer, 3));
  rig.follow_report(other_user, 3, 12);
  auto& other_report = rig.viewer("p");
  rig.follow_report(other_report, 3, 13);
  // The pairs are report and user, crossed on purpose: user 10 follows report 12 and user 9
  // follows report 13, but neither pair is in the list. Matching on the report or the user alone
  // would close a wrong socket.
  rig.relay(core::bus::GrantsRevoked{3, {{12, 9}, {13, 10}}});
  EXPECT_EQ(revoked.texts(),
            (std::vector<std::string>{R"({"accessRevoked":{"ownerId":3,"reportId":12}})", "close: access revoked"}));
  EXPECT_TRUE(other_user.items().empty());
  EXPECT_TRUE(other_report.items().empty());
}

TEST(ReportAndAccountMessages, DefinitionsReachFollowersAndAccountChangesTheListedUsers) {
  RelayRig rig;
  auto& follower = rig.viewer("f");
  rig.follow_report(follower, 3, 12);
  auto& listed = rig.open("l", member(10, AccountRole::Viewer, 3));
  rig.relay(core::bus::Engine{core::events::DefinitionChanged{3, 12, 6, 10}});
  // User 11 has no socket here and is skipped. The follower is user 9, who is not listed, so it
  // must not receive this message.
  rig.relay(core::bus::AccountChanged{3, {10, 11}});
  // Produces no socket message: the exact texts below would show one on either socket.
  rig.relay(core::bus::Engine{core::events::ConnectionChanged{3, "c"}});
  EXPECT_EQ(follower.texts(),
            std::vector<std::string>{R"({"definitionChanged":{"ownerId":3,"reportId":12,"version":6,"by":10}})"});
  EXPECT_EQ(listed.texts(), std::vector<std::string>{R"({"accountChanged":{"ownerId":3}})"});
}

TEST(Reauth, TheSocketsOwnUserTakesTheNewCredentialAnotherUsersIsIgnored) {
  RelayRig rig;
  TestSocket& socket = rig.viewer("c1");
  (void)socket.texts();
  // The right connection but another user: the credential is ignored and nothing is sent.
  rig.relay(core::bus::Reauth{"c1", member(10, AccountRole::Editor, 3)});
  EXPECT_TRUE(socket.texts().empty());
  rig.relay(core::bus::Reauth{"nobody", member(9, AccountRole::Editor, 3)});
  rig.relay(core::bus::Reauth{"c1", member(9, AccountRole::Editor, 3)});
  const std::vector<std::string> sent = socket.texts();
  ASSERT_EQ(sent.size(), 1u);
  // Only the start is compared, as the expiry and connection id follow the user id.
  EXPECT_TRUE(sent[0].starts_with(R"({"authenticated":{"userId":9,)")) << sent[0];
  EXPECT_EQ(socket.state([](const SocketState& s) { return s.credential->memberships.front().role; }),
            AccountRole::Editor);
}

TEST(Caches, EachMessageDropsWhatItMakesStale) {
  struct Case {
    const char* what;
    core::BusMsg msg;
    bool lists_kept;
    bool report_datasets_kept;
  };
  const std::vector<Case> cases = {
      {"records", records_changed(nullptr), false, true},
      {"replaced", core::bus::Engine{core::events::DatasetReplaced{3, 40, 1, 1}}, false, true},
      {"row access", core::bus::Engine{core::events::RowAccessChanged{3, 40, 1, 1}}, false, true},
      {"definition", core::bus::Engine{core::events::DefinitionChanged{3, 12, 1, 1}}, true, false},
      {"workspace deleted", core::bus::TenantDeleted{3}, false, false},
      {"another workspace deleted", core::bus::TenantDeleted{4}, true, true},
      {"presence", core::bus::Presence{3, 12, "c", std::nullopt}, true, true},
  };
  for (const Case& c : cases) {
    // A new rig for each case, so that entries dropped by one message cannot affect the next.
    RelayRig rig;
    // Both cached lists are empty on purpose. The checks ask whether an entry exists, so an empty
    // list still counts as kept.
    rig.caches.keep_dataset_list(3, 40, "notes", std::make_shared<const std::vector<std::string>>());
    rig.caches.keep_report_datasets(3, 12, std::make_shared<const std::vector<std::uint64_t>>());
    rig.relay(c.msg);
    EXPECT_EQ(rig.caches.dataset_list(3, 40, "notes").has_value(), c.lists_kept) << c.what;
    EXPECT_EQ(rig.caches.cached_report_datasets(3, 12).has_value(), c.report_datasets_kept) << c.what;
  }
}

}  // namespace
}  // namespace tabrix::api::ws::relay_test
