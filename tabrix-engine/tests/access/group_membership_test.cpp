// Group membership: the catalog change, the notices of the datasets whose rules name the group
// (and of those limited through them), and two processes changing one group at once.
#include "tabrix-engine/access/group_membership.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <variant>

#include "tabrix-engine/paths.hpp"
#include "tabrix-store/json_document.hpp"
#include "tabrix-testing/child_process.hpp"
#include "access/connection_fixture.hpp"
#include "catalog_fixture.hpp"

namespace tabrix::engine {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kMembersTenant = 3;
constexpr std::uint64_t kTeam = 12;

// Group 12 with member 1; datasets 3, 5, 7, 9 and 11 (deleted); 9 limited through 7.
core::Catalog membership_catalog(const core::UtcDateTime& at) {
  core::Catalog c;
  for (const std::uint64_t id : {3, 5, 7, 9, 11}) {
    core::DatasetSummary entry;
    entry.dataset_id = id;
    entry.deleted = id == 11;
    c.datasets.insert_or_assign(id, entry);
  }
  // Limits run from the one side, 7, to the many side, 9. That is why 9 has to be told about the
  // group although it has no row-access document.
  c.connections.insert_or_assign(1, test::connection(1, 7, 9, core::ConnectionKind::OneToMany));
  core::GroupSummary team;
  team.group_id = kTeam;
  team.name = "Team";
  // One member is enough for both directions: adding user 1 changes nothing, and removing user 1
  // does.
  team.members = {1};
  team.created_at = at;
  team.updated_at = at;
  c.groups.insert_or_assign(kTeam, team);
  return c;
}

struct GroupMembershipTest : ::testing::Test, test::CatalogFixture {
  GroupMembershipTest() {
    put_catalog(membership_catalog(utc_now(*engine)));
    // 3 names the group with its rules on, 7 with them off; 11 names it too but is deleted; 5
    // names another group.
    name_groups(3, true, {kTeam});
    name_groups(7, false, {kTeam, 40});
    name_groups(11, true, {kTeam});
    name_groups(5, true, {40});
  }
  // A separate function because ASSERT_TRUE returns from where it stands without a value, which a
  // constructor does not allow. Each group gets a rule with no values, since only the group's
  // presence in the document matters here. The write bypasses the engine and so sends no notice.
  void name_groups(std::uint64_t dataset, bool enabled, std::initializer_list<std::uint64_t> groups) {
    core::RowAccessDoc doc;
    doc.enabled = enabled;
    doc.field_names = {"Region"};
    for (const std::uint64_t group : groups) doc.groups[group] = {{"Region", {}}};
    ASSERT_TRUE(run(store::put_json(store, dataset_row_access_path(kMembersTenant, dataset), doc)));
  }
  // Gives true when the members changed, false when they already were as asked, and the error text
  // on failure. One comparison can then tell the three outcomes apart.
  std::variant<bool, std::string> set(std::uint64_t group, std::uint64_t user, bool add) {
    auto changed = run(set_group_membership(*engine, kMembersTenant, group, user, add));
    if (!changed) return changed.error().to_string();
    return *changed;
  }
  // The notices since the last call, as "catalog" and "rowAccess {dataset}".
  std::vector<std::string> notices() {
    std::vector<std::string> seen;
    while (auto got = listener.try_recv()) {
      // A receive that brings no notice is skipped and the loop goes on, so later notices are
      // still collected.
      if (!got->has_value()) continue;
      if (std::holds_alternative<core::events::CatalogChanged>(got->value())) seen.emplace_back("catalog");
      if (const auto* told = std::get_if<core::events::RowAccessChanged>(&got->value()))
        seen.push_back(fmt::format("rowAccess {}", told->dataset_id));
    }
    return seen;
  }
  // Asks for the catalog anew on each call, so the result shows what the last change stored. The
  // group has to be listed, because the lookup is used without a check.
  core::GroupSummary team() { return catalog().groups.find(kTeam)->second; }
};

TEST_F(GroupMembershipTest, AChangedMembershipTellsEveryLiveDatasetWhoseRulesNameTheGroup) {
  // Moves the time away from the stamps given in the constructor; otherwise updated_at would match
  // even if the change had not set it.
  clock->advance(5s);
  EXPECT_EQ(set(kTeam, 2, true), (std::variant<bool, std::string>(true)));
  EXPECT_EQ(team().members, (std::set<std::uint64_t>{1, 2}));
  EXPECT_EQ(team().updated_at, utc_now(*engine));
  // 3 and 7 name the group, and rules that are switched off count as well. 9 follows because it is
  // limited through 7. 5 names only group 40 and 11 is deleted, so neither is told.
  EXPECT_EQ(notices(), (std::vector<std::string>{"catalog", "rowAccess 3", "rowAccess 7", "rowAccess 9"}));

  clock->advance(5s);
  EXPECT_EQ(set(kTeam, 1, false), (std::variant<bool, std::string>(true)));
  EXPECT_EQ(team().members, (std::set<std::uint64_t>{2}));
  EXPECT_EQ(notices(), (std::vector<std::string>{"catalog", "rowAccess 3", "rowAccess 7", "rowAccess 9"}));
}

TEST_F(GroupMembershipTest, NoChangeStillWritesAndAnnouncesTheCatalogButTellsNoDataset) {
  const core::GroupSummary before = team();
  clock->advance(5s);
  struct Case {
    const char* what;
    std::uint64_t user;
    bool add;
  };
  for (const Case& c : {Case{"adding a member", 1, true}, Case{"removing a non-member", 8, false}}) {
    const auto writes_before = faults->writes_seen();
    EXPECT_EQ(set(kTeam, c.user, c.add), (std::variant<bool, std::string>(false))) << c.what;
    // The one write is the catalog, stored again with the same members. The clock has moved since,
    // so the comparison below also shows that updated_at was left alone.
    EXPECT_EQ(faults->writes_seen() - writes_before, 1u) << c.what;
    EXPECT_EQ(team(), before) << c.what;
    EXPECT_EQ(notices(), std::vector<std::string>{"catalog"}) << c.what;
  }
}

TEST_F(GroupMembershipTest, AGroupTheCatalogLacksChangesNothing) {
  const auto bytes_before = bytes(catalog_path(kMembersTenant));
  const auto writes_before = faults->writes_seen();
  // The rules of datasets 5 and 7 name group 40, but the catalog does not list it. The catalog
  // alone decides whether a group exists.
  EXPECT_EQ(set(40, 2, true), (std::variant<bool, std::string>("not found: group 40")));
  EXPECT_EQ(faults->writes_seen(), writes_before);
  EXPECT_EQ(bytes(catalog_path(kMembersTenant)), bytes_before);
  EXPECT_TRUE(notices().empty());
}

TEST_F(GroupMembershipTest, AnUnreadableRowAccessDocumentFailsAfterTheCatalogChange) {
  ASSERT_TRUE(run(store.put_object(dataset_row_access_path(kMembersTenant, 7), "{")));
  const auto failed = set(kTeam, 2, true);
  ASSERT_TRUE(std::holds_alternative<std::string>(failed));
  EXPECT_TRUE(std::get<std::string>(failed).starts_with("store: corrupt json at u3/datasets/7/row-access.json"))
      << std::get<std::string>(failed);
  EXPECT_EQ(team().members, (std::set<std::uint64_t>{1, 2}));
  // Dataset 3 has a readable document and names the group, yet it is not told either. The failure
  // ends the run before the first row-access notice, while the member stays added.
  EXPECT_EQ(notices(), std::vector<std::string>{"catalog"});
}

// One process of the race below: adds `user` to the group.
// Exit status 0 when the members changed, 1 when they did not, 2 for an error.
int add_member(const std::filesystem::path& root, core::test::StartGate& gate, std::uint64_t user) {
  // The number returned by the lambda becomes the exit status of the child, the only thing the
  // parent learns from it directly.
  return test::engine_child(root, gate, [user](boost::asio::io_context& io, Engine& engine) {
    auto changed = test::run_on(io, set_group_membership(engine, kMembersTenant, kTeam, user, true));
    if (!changed) return 2;
    return *changed ? 0 : 1;
  });
}

TEST(GroupMembershipAcrossProcesses, TwoMembersAddedAtOnceAreBothKept) {
  test::TempFolder folder;
  core::test::StartGate gate;
  // Forked before this process starts any thread of its own.
  core::test::ChildProcess five([&] { return add_member(folder.path(), gate, 5); });
  core::test::ChildProcess six([&] { return add_member(folder.path(), gate, 6); });
  boost::asio::io_context io;
  auto engine = test::folder_engine(folder.path());
  ASSERT_TRUE(engine);
  // The catalog has to be in place before the gate opens, or a child could look for a group that
  // is not there yet and end with status 2.
  ASSERT_TRUE(test::run_on(
      io, store::put_json(engine->store(), catalog_path(kMembersTenant), membership_catalog(utc_now(*engine)))));
  gate.open();
  EXPECT_EQ(five.wait(), 0);
  EXPECT_EQ(six.wait(), 0);
  auto catalog = test::run_on(io, load_catalog(*engine, kMembersTenant));
  ASSERT_TRUE(catalog);
  // If one process wrote over the other's change, the set would be {1, 5} or {1, 6}, even with
  // both exit statuses at 0.
  EXPECT_EQ(catalog->groups.find(kTeam)->second.members, (std::set<std::uint64_t>{1, 5, 6}));
}

}  // namespace
}  // namespace tabrix::engine
