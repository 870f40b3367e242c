// The group routes over real HTTP, read back from the stored catalog and row-access documents: the
// owner-or-admin gate on all five routes, GET included; names trimmed, unique ASCII
// case-insensitively but for the group itself, and two creations of one name at once; member
// changes that change nothing keeping `updatedAt`;
// deletion removing the group's grants on live and deleted reports and on folders and its rules on live datasets, its rules first
// so that a repeat after a failure half-way finishes; and the lost races of both documents.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "routes/route_world.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-engine/row_access/row_access_docs.hpp"
#include "tabrix-engine/catalog/catalog.hpp"

namespace tabrix::api::groups_route_test {
namespace {

using namespace std::chrono_literals;
using core::AccountRole;
using test::RouteWorld;
using test::Seed;
using test::route_answers::shown;

// Drives the group routes through a test world and compares both the HTTP answers and the
// documents left in the store. GroupsWorld sends the requests and reads the catalog and the
// row-access documents back; DeletionWorld adds datasets, reports and folders that name two
// groups, so that deleting one shows what has to stay. Times come from the engine clock, which the
// tests move by hand, so a check against the current time has to run before the next advance.
// Store hooks and counted lost races play the part of failures and rival writers.
constexpr std::uint64_t kWorkspace = 7;

struct GroupsWorld {
  RouteWorld world;

  // The role belongs to workspace 7, the same one `send` names in its query; user 30 is also the
  // user the seeded row-access rules name.
  test::Headers as(AccountRole role, std::uint64_t user = 30) {
    return world.person(user, {test::member_of(kWorkspace, role, false)});
  }
  test::Headers owner() { return as(AccountRole::Owner, 1); }

  core::test::HttpAnswer send(std::string method, const std::string& path, const test::Headers& who,
                              std::string body = {}) {
    // The JSON header goes along only with a body, so a GET, a DELETE or a member PUT is sent
    // without one.
    const test::Headers headers = body.empty() ? who : test::with_json(who);
    return world.http(std::move(method), "/v1" + path + "?owner=7", headers, std::move(body));
  }
  // Group 0 creates, any other id renames. The name is pasted into the JSON unescaped: a test
  // writes `\\t` in C++ to send the JSON escape of a tab, and a bare quote would break the body.
  core::test::HttpAnswer name(std::uint64_t group, const std::string& name) {
    return send("PUT", "/groups/" + std::to_string(group), owner(), R"({"name":")" + name + "\"}");
  }
  // Reads through the engine and not through the route. A failed read marks the test failed and
  // yields an empty catalog, so a later `at` on it throws instead of reading a bad result.
  core::Catalog catalog() {
    auto read = world.run(engine::load_catalog(*world.state.engine, kWorkspace));
    EXPECT_TRUE(read) << read.error().to_string();
    return read ? *read : core::Catalog{};
  }
  core::RowAccessDoc rules(std::uint64_t dataset) {
    auto read = world.run(engine::read_row_access_doc(world.state.engine->store(), kWorkspace, dataset));
    EXPECT_TRUE(read) << read.error().to_string();
    return read ? read->doc : core::RowAccessDoc{};
  }
  // The engine's current time as the answers write it; it matches an answer only while the clock
  // has not been moved between the two.
  std::string now_text() {
    std::string out;
    core::write_rfc3339(out, engine::utc_now(*world.state.engine));
    return out;
  }
};

std::string row_access_path(std::uint64_t dataset) {
  return "u7/datasets/" + std::to_string(dataset) + "/row-access.json";
}

// Rules for one group and for user 30. The user's entry is there to be kept: deleting the group
// must leave it as it was.
engine::RowAccessInput rules_naming(std::uint64_t group) {
  engine::RowAccessInput input;
  input.enabled = true;
  input.field_names = {"Region"};
  input.groups[group] = core::RowAccessEntry{{"Region", {"North"}}};
  input.users[30] = core::RowAccessEntry{{"Region", {"South"}}};
  return input;
}

// Six calls are tried under four lower roles, then by an owner of another workspace, and the
// stored bytes are compared at the end.
TEST(GroupRoutes, OnlyTheOwnerOrAnAdminManagesGroupsOnEveryRouteGetIncluded) {
  GroupsWorld w;
  // The first group of a fresh world gets id 1, which the paths below spell out.
  const std::uint64_t group = Seed(w.world).group("Sales", {5});
  const std::string before = w.world.file("u7/catalog.json").value_or("");
  struct Call {
    const char* method;
    std::string path;
    std::string body;
  };
  // User 5 is a member and user 9 is not, so both member calls would change the catalog if the
  // gate let them through.
  const std::vector<Call> calls = {
      {"GET", "/groups", ""},
      {"PUT", "/groups/0", R"({"name":"New"})"},
      {"PUT", "/groups/1", R"({"name":"Renamed"})"},
      {"DELETE", "/groups/1", ""},
      {"PUT", "/groups/1/members/9", ""},
      {"DELETE", "/groups/1/members/5", ""},
  };
  const std::string refused = R"(403 {"error":"forbidden","message":"only the owner or an admin manages groups"})";
  for (const AccountRole role : {AccountRole::Guest, AccountRole::Viewer, AccountRole::Editor, AccountRole::Manager})
    for (const Call& call : calls)
      EXPECT_EQ(shown(w.send(call.method, call.path, w.as(role), call.body)), refused)
          << call.method << " " << call.path << " as role " << static_cast<int>(role);
  // Being an owner in workspace 8 gives no rights in 7. The different message shows that
  // membership is settled before the role is looked at.
  const test::Headers stranger = w.world.person(31, {test::member_of(8, AccountRole::Owner, false)});
  for (const Call& call : calls)
    EXPECT_EQ(shown(w.send(call.method, call.path, stranger, call.body)),
              R"(403 {"error":"forbidden","message":"not a member of this tenant"})")
        << call.method << " " << call.path;
  EXPECT_EQ(w.world.file("u7/catalog.json").value_or(""), before) << "no refusal writes";

  for (const AccountRole role : {AccountRole::Admin, AccountRole::Owner})
    EXPECT_EQ(w.send("GET", "/groups", w.as(role)).status, 200) << static_cast<int>(role);
  // One write by an admin, a call refused to the lower roles above, shows that the gate opens for
  // changes and not just for the list.
  EXPECT_EQ(w.send("PUT", "/groups/" + std::to_string(group) + "/members/9", w.as(AccountRole::Admin)).status, 200);
}

TEST(GroupRoutes, ANewGroupIsNumberedAndTrimmedAndTheListIsItsGolden) {
  GroupsWorld w;
  // Taken before the request; the clock stands still until the advance below, so `createdAt` and
  // `updatedAt` must both equal it.
  const std::string at = w.now_text();
  EXPECT_EQ(shown(w.name(0, " \\t Sales  ")),
            R"(200 {"groupId":1,"name":"Sales","members":[],"createdBy":1,"createdAt":")" + at + R"(","updatedAt":")" +
                at + R"("})");
  ASSERT_TRUE(w.world.file("u7/catalog.json")) << "the first group creates the catalog";
  // Gives the second group a later time than the first, with a fraction of a second in it.
  w.world.engine_clock->advance(1500ms);
  EXPECT_EQ(w.name(0, "Ops").status, 200);
  // Ids 1 and 2 are used, so the counter has to stand at 3.
  EXPECT_EQ(w.catalog().next_group_id, 3u);
  // Added out of order on purpose: the members are a std::set, which holds them as 3, 12, 40.
  for (const char* user : {"12", "3", "40"})
    EXPECT_EQ(shown(w.send("PUT", std::string("/groups/2/members/") + user, w.owner())),
              std::string(R"(200 {"groupId":2,"userId":)") + user + R"(,"added":true})");
  const core::test::HttpAnswer listed = w.send("GET", "/groups", w.owner());
  std::ifstream golden(std::string(TABRIX_TEST_DATA) + "/routes/group_list.json", std::ios::binary);
  ASSERT_TRUE(golden) << "the golden";
  // The whole file is read and its closing newlines are dropped, because the answer's body ends
  // without one.
  std::string expected(std::istreambuf_iterator<char>(golden), {});
  while (!expected.empty() && expected.back() == '\n') expected.pop_back();
  EXPECT_EQ(shown(listed), "200 " + expected);
}

TEST(GroupRoutes, NamesAreUniqueInAsciiCaseButAGroupMayTakeItsOwnNameInOtherCase) {
  GroupsWorld w;
  ASSERT_EQ(w.name(0, "Sales").status, 200);
  EXPECT_EQ(shown(w.name(0, "sales")),
            R"(400 {"error":"invalid","message":"invalid: a group named 'sales' already exists"})");
  // Three spellings of one word: the first two differ in the accented letter and may both exist,
  // while the third differs from the first only in ASCII letters and so collides with it.
  ASSERT_EQ(w.name(0, "\u00e9quipe").status, 200);
  EXPECT_EQ(w.name(0, "\u00c9quipe").status, 200) << "letters outside ASCII compare exactly";
  EXPECT_EQ(shown(w.name(0, "\u00e9QUIPE")),
            "400 {\"error\":\"invalid\",\"message\":\"invalid: a group named '\u00e9QUIPE' already exists\"}");

  // Kept whole, so that the renamed group can be compared with it field by field.
  const core::GroupSummary before = w.catalog().groups.at(1);
  w.world.engine_clock->advance(2s);
  const core::test::HttpAnswer renamed = w.name(1, "SALES");
  EXPECT_EQ(renamed.status, 200) << renamed.body;
  core::GroupSummary after = w.catalog().groups.at(1);
  EXPECT_EQ(after.name, "SALES");
  EXPECT_EQ(after.updated_at, engine::utc_now(*w.world.state.engine));
  // Putting the two expected changes back makes one equality cover the remaining fields, such as
  // members, creator and creation time.
  after.name = before.name;
  after.updated_at = before.updated_at;
  EXPECT_EQ(after, before) << "a rename changes the name and its time only";

  // Group 99 does not exist, yet the answer is 400 and not 404. The clash is with group 1, by now
  // stored as "SALES".
  EXPECT_EQ(shown(w.name(99, "Sales")),
            R"(400 {"error":"invalid","message":"invalid: a group named 'Sales' already exists"})")
      << "the name is checked before the group is looked up";
  EXPECT_EQ(shown(w.name(99, "Other")), R"(404 {"error":"notFound","message":"not found: group 99"})");

  const std::string stored = w.world.file("u7/catalog.json").value_or("");
  // Counted after the catalog has been fetched for `stored`, so the difference below belongs to
  // the two refused requests alone.
  const int reads = w.world.reads();
  EXPECT_EQ(shown(w.name(1, " \\t ")), R"(400 {"error":"invalid","message":"invalid: a group needs a name"})");
  EXPECT_EQ(shown(w.name(0, "")), R"(400 {"error":"invalid","message":"invalid: a group needs a name"})");
  EXPECT_EQ(w.world.reads() - reads, 0) << "an empty name is refused before the catalog is read";
  EXPECT_EQ(w.world.file("u7/catalog.json").value_or(""), stored);
}

// Whichever request wins, the other must see the winner's name. If both check the name before
// either writes, the loser has to check it again on the updated catalog, or two groups would share
// one name.
TEST(GroupRoutes, TwoCreationsOfOneNameAtOnceGiveOneGroup) {
  GroupsWorld w;
  ASSERT_EQ(w.name(0, "Warm").status, 200);  // the catalog exists, so both writers update it
  // Made before the thread starts, so both requests share finished headers and the two threads do
  // nothing but send.
  const test::Headers who = w.owner();
  int statuses[2] = {0, 0};
  std::string bodies[2];
  {
    // The jthread joins at the end of this block, so its status and body are complete before they
    // are read. Each thread writes its own array element.
    std::jthread first([&] {
      const auto a = w.send("PUT", "/groups/0", who, R"({"name":"Twins"})");
      statuses[0] = a.status;
      bodies[0] = a.body;
    });
    const auto b = w.send("PUT", "/groups/0", who, R"({"name":"twins"})");
    statuses[1] = b.status;
    bodies[1] = b.body;
  }
  // One 200 and one 400 in either order add up to 600; the loop then checks that a 400 came from
  // the name clash.
  EXPECT_EQ(statuses[0] + statuses[1], 600) << bodies[0] << " / " << bodies[1];
  for (int i = 0; i < 2; ++i) {
    if (statuses[i] == 400) {
      EXPECT_NE(bodies[i].find("already exists"), std::string::npos) << bodies[i];
    }
  }
  // "Warm" and one of the twins.
  EXPECT_EQ(w.catalog().groups.size(), 2u);
}

TEST(GroupRoutes, AMemberChangeOfNothingKeepsUpdatedAtAndAnUnknownGroupIsNotFound) {
  GroupsWorld w;
  // The group starts without members, so the first PUT is a real change and the second is not.
  const std::uint64_t group = Seed(w.world).group("Sales", {});
  const std::string path = "/groups/" + std::to_string(group) + "/members/";
  w.world.engine_clock->advance(1s);
  EXPECT_EQ(shown(w.send("PUT", path + "5", w.owner())), R"(200 {"groupId":1,"userId":5,"added":true})");
  const core::UtcDateTime added_at = w.catalog().groups.at(group).updated_at;
  EXPECT_EQ(added_at, engine::utc_now(*w.world.state.engine));

  // The clock moves on, so a needless write of the time would show up as a difference from
  // `added_at`.
  w.world.engine_clock->advance(1s);
  EXPECT_EQ(shown(w.send("PUT", path + "5", w.owner())), R"(200 {"groupId":1,"userId":5,"added":false})");
  EXPECT_EQ(shown(w.send("DELETE", path + "6", w.owner())), R"(200 {"groupId":1,"userId":6,"removed":false})");
  EXPECT_EQ(w.catalog().groups.at(group).updated_at, added_at);
  EXPECT_EQ(w.catalog().groups.at(group).members, (std::set<std::uint64_t>{5}));

  EXPECT_EQ(shown(w.send("DELETE", path + "5", w.owner())), R"(200 {"groupId":1,"userId":5,"removed":true})");
  // An unknown group is an error, while an unknown member in an existing group was answered with
  // 200 and `removed` false.
  EXPECT_EQ(shown(w.send("PUT", "/groups/9/members/5", w.owner())),
            R"(404 {"error":"notFound","message":"not found: group 9"})");
  EXPECT_EQ(w.send("PUT", "/groups/1/members/x", w.owner()).status, 400);
}

// A workspace where two groups hold the same kinds of grants and rules. `group` is the one
// deleted; `other` has to keep what it was given.
struct DeletionWorld : GroupsWorld {
  std::uint64_t group = 0;
  std::uint64_t other = 0;
  std::uint64_t north = 0;
  std::uint64_t south = 0;
  std::uint64_t gone = 0;
  std::string gone_rules;

  DeletionWorld() {
    Seed seed(world);
    group = seed.group("Sales", {5});
    other = seed.group("Ops", {6});
    north = seed.dataset("North", {"Region:text"});
    south = seed.dataset("South", {"Region:text"});
    gone = seed.dataset("Gone", {"Region:text"});
    // The three datasets get a rule for both groups; "gone" is deleted only afterwards, so its
    // document still names the group.
    for (const std::uint64_t dataset : {north, south, gone}) {
      engine::RowAccessInput input = rules_naming(group);
      input.groups[other] = core::RowAccessEntry{{"Region", {"*"}}};
      seed.row_access(dataset, input);
    }
    seed.delete_dataset(gone);
    // Read after the dataset's deletion, so that a later difference could come only from deleting
    // the group.
    gone_rules = world.file(row_access_path(gone)).value_or("");
    const std::uint64_t live = seed.report("Live");
    const std::uint64_t dropped = seed.report("Dropped");
    const std::uint64_t folder = seed.folder("Shared");
    const std::uint64_t inner = seed.folder("Inner", folder);
    // Both groups are granted a live report, one about to be marked deleted, a folder and a folder
    // inside it.
    for (const std::uint64_t id : {group, other}) {
      seed.grant_report(live, id, core::AccessLevel::Edit, true);
      seed.grant_report(dropped, id, core::AccessLevel::View, true);
      seed.grant_folder(folder, id, core::AccessLevel::Manage, true);
      seed.grant_folder(inner, id, core::AccessLevel::View, true);
    }
    // Marked deleted once its grants are in place; the report stays in the catalog's map, so the
    // cleanup has to reach it too.
    seed.catalog([&](core::Catalog& c) { c.reports.at(dropped).deleted = true; });
  }
  core::test::HttpAnswer remove() { return send("DELETE", "/groups/" + std::to_string(group), owner()); }
  // `before` must have been read before the deletion, and the clock must not have moved since the
  // document was written, because `updatedAt` is compared with the current time.
  void expect_cleaned(std::uint64_t dataset, const core::RowAccessDoc& before) {
    core::RowAccessDoc after = rules(dataset);
    EXPECT_FALSE(after.groups.contains(group)) << dataset;
    EXPECT_TRUE(after.groups.contains(other)) << dataset;
    EXPECT_EQ(after.version, before.version + 1) << dataset;
    EXPECT_EQ(after.updated_at, engine::utc_now(*world.state.engine)) << dataset;
    // The removed rule, the version and the time are restored from `before`, so the equality
    // proves that the other group's rule and user 30's rule are unchanged.
    after.groups[group] = before.groups.at(group);
    after.version = before.version;
    after.updated_at = before.updated_at;
    EXPECT_EQ(after, before) << "only the group's rule, the version and the time change in " << dataset;
  }
  void expect_catalog_cleaned() {
    const core::Catalog c = catalog();
    EXPECT_FALSE(c.groups.contains(group));
    EXPECT_TRUE(c.groups.contains(other));
    // Walks the map without skipping deleted reports, so "Dropped" is checked as well.
    for (const auto& [id, report] : c.reports) {
      EXPECT_FALSE(report.group_grants.contains(group)) << "report " << id;
      EXPECT_TRUE(report.group_grants.contains(other)) << "report " << id;
    }
    for (const auto& [id, folder] : c.folders) {
      EXPECT_FALSE(folder.group_grants.contains(group)) << "folder " << id;
      EXPECT_TRUE(folder.group_grants.contains(other)) << "folder " << id;
    }
  }
};

constexpr std::string_view kDeleted = R"(200 {"message":"Group successfully deleted!"})";

TEST(GroupDeletion, RemovesTheGroupsGrantsEverywhereAndItsRulesOnLiveDatasetsOnly) {
  DeletionWorld w;
  const core::RowAccessDoc north = w.rules(w.north);
  const core::RowAccessDoc south = w.rules(w.south);
  // Moves past the seeding time, so a cleaned document must carry a new `updatedAt`.
  w.world.engine_clock->advance(3s);
  EXPECT_EQ(shown(w.remove()), kDeleted);
  w.expect_catalog_cleaned();
  w.expect_cleaned(w.north, north);
  w.expect_cleaned(w.south, south);
  EXPECT_EQ(w.world.file(row_access_path(w.gone)).value_or(""), w.gone_rules) << "a deleted dataset is untouched";
  // The group is gone from the catalog, so a second deletion finds nothing to remove.
  EXPECT_EQ(shown(w.remove()), R"(404 {"error":"notFound","message":"not found: group 1"})");
  EXPECT_EQ(shown(w.send("GET", "/groups", w.owner())).find(R"("name":"Sales")"), std::string::npos)
      << "the cached catalog is forgotten";
}

// The deletion spans several documents without one common write, so it can stop in between. It can
// be repeated because the group stays in the catalog until its rules are gone.
TEST(GroupDeletion, ARepeatAfterAFailureBehindTheFirstRowAccessDocumentCompletes) {
  DeletionWorld w;
  const core::RowAccessDoc north = w.rules(w.north);
  const core::RowAccessDoc south = w.rules(w.south);
  w.world.engine_clock->advance(3s);
  // Fails the store's work on South's document. North comes earlier and is already cleaned by
  // then. Nothing here lifts the hook, so the repeat counts on it failing once.
  w.world.faults->add_hook({"second rules", "*" + row_access_path(w.south), store::HookPoint::When::Before,
                            store::HookPoint::Action::Fail});
  const core::test::HttpAnswer failed = w.remove();
  EXPECT_EQ(failed.status, 500) << failed.body;
  // Were the group removed first, the repeat would answer 404 and South would keep a rule for a
  // group that no longer exists.
  EXPECT_TRUE(w.catalog().groups.contains(w.group)) << "the group goes last";
  w.expect_cleaned(w.north, north);

  // North was checked against the earlier time above; from here on the current time fits only what
  // the repeat writes.
  w.world.engine_clock->advance(1s);
  EXPECT_EQ(shown(w.remove()), kDeleted);
  w.expect_catalog_cleaned();
  // Still one step up after two deletions: a document that no longer names the group is skipped.
  EXPECT_EQ(w.rules(w.north).version, north.version + 1) << "the cleaned document is not written again";
  w.expect_cleaned(w.south, south);
}

// Tries both sides of the retry limit: one lost race too many gives 409, one fewer lets the last
// attempt succeed.
TEST(GroupDeletion, LostRacesOfARowAccessDocumentAndOfTheCatalog) {
  DeletionWorld w;
  // The first read of each document is the listing's look; the 20 attempts follow it.
  w.world.lose_races(row_access_path(w.north), 21);
  // Rules go before the catalog, so the conflict names the dataset and the group is still there
  // for the next try.
  EXPECT_EQ(shown(w.remove()),
            R"(409 {"error":"concurrent","message":"concurrent update: row access of dataset )" +
                std::to_string(w.north) + "\"}");
  EXPECT_TRUE(w.rules(w.north).groups.contains(w.group));
  // One look and 19 lost attempts use up these 20, and the twentieth attempt succeeds.
  w.world.lose_races(row_access_path(w.north), 20);
  // The catalog too loses 19 attempts and is written on the twentieth.
  w.world.lose_races("u7/catalog.json", 19);
  EXPECT_EQ(shown(w.remove()), kDeleted);
  w.expect_catalog_cleaned();

  GroupsWorld g;
  ASSERT_EQ(g.name(0, "Sales").status, 200);
  // With 20 lost races no attempt is left, so the rename is refused and the old name stays.
  g.world.lose_races("u7/catalog.json", 20);
  EXPECT_EQ(shown(g.name(1, "Ops")),
            R"(409 {"error":"concurrent","message":"concurrent update: catalog for tenant 7"})");
  EXPECT_EQ(g.catalog().groups.at(1).name, "Sales");
}

}  // namespace
}  // namespace tabrix::api::groups_route_test
