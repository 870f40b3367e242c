// Folder grants to people and groups: what the result says, what a set replaces, and what is
// refused before anything is written. Saving and removing folders: numbering, renaming and moving
// with what each keeps, the refusals that write nothing, and a removal whose steps each finish on
// a repeat after a failure between them, telling of the grants it took exactly once.
#include "tabrix-engine/reports/folders.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "catalog_fixture.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-engine/reports/report_changes.hpp"

namespace tabrix::engine {
namespace {

using core::AccessLevel;

class FolderGrantsTest : public ::testing::Test, protected test::CatalogFixture {
 protected:
  // Folder 3, whose user 7 holds a view grant that expires; group 42 is not in the catalog, group 5 is.
  void SetUp() override {
    core::Catalog c;
    core::FolderSummary folder;
    folder.folder_id = 3;
    folder.name = "Sales";
    c.folders.emplace(3, folder);
    core::GroupSummary group;
    group.group_id = 5;
    group.name = "Team";
    c.groups.emplace(5, group);
    put_catalog(c);
    catalog_notices();
  }
  const core::FolderSummary& folder(const core::Catalog& c) { return c.folders.find(3)->second; }
  std::expected<bool, EngineError> grant(std::uint64_t folder_id, std::uint64_t user, std::optional<AccessLevel> mode) {
    return run(set_folder_grant(*engine, 3, folder_id, user, mode, 1));
  }
  std::expected<bool, EngineError> group_grant(std::uint64_t folder_id, std::uint64_t group,
                                               std::optional<AccessLevel> mode) {
    return run(set_folder_group_grant(*engine, 3, folder_id, group, mode, 1));
  }
};

TEST_F(FolderGrantsTest, ASetReplacesTheWholeGrantAndARemovalSavesEvenWhenNothingWasThere) {
  EXPECT_EQ(grant(3, 7, AccessLevel::Edit), false);
  EXPECT_EQ(catalog_notices(), 1u);
  EXPECT_EQ(folder(catalog()).grants.find(7)->second, (core::Grant{AccessLevel::Edit, 1, std::nullopt, std::nullopt}));

  // An expiry written meanwhile is dropped by the next set.
  core::Catalog c = catalog();
  c.folders.find(3)->second.grants.find(7)->second.expires_at = c.folders.find(3)->second.created_at;
  put_catalog(c);
  EXPECT_EQ(grant(3, 7, AccessLevel::View), true);
  EXPECT_EQ(folder(catalog()).grants.find(7)->second, (core::Grant{AccessLevel::View, 1, std::nullopt, std::nullopt}));

  EXPECT_EQ(grant(3, 7, std::nullopt), true);
  EXPECT_EQ(grant(3, 7, std::nullopt), false);  // saved and announced all the same
  EXPECT_EQ(catalog_notices(), 3u);
  EXPECT_TRUE(folder(catalog()).grants.empty());
}

TEST_F(FolderGrantsTest, GroupGrantsNeedAKnownGroupOnlyToSet) {
  EXPECT_EQ(group_grant(3, 5, AccessLevel::Manage), false);
  EXPECT_EQ(folder(catalog()).group_grants.find(5)->second.mode, AccessLevel::Manage);
  auto unknown = group_grant(3, 42, AccessLevel::View);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().to_string(), "not found: group 42");
  EXPECT_EQ(group_grant(3, 42, std::nullopt), false);
  EXPECT_EQ(group_grant(3, 5, std::nullopt), true);
  EXPECT_EQ(catalog_notices(), 3u);
}

TEST_F(FolderGrantsTest, AnUnknownFolderIsRefusedAndNothingIsWritten) {
  const auto before = run(store.get_object(catalog_path(3))).value().value().version;
  for (const std::optional<AccessLevel>& mode : {std::optional<AccessLevel>(AccessLevel::View), std::optional<AccessLevel>()}) {
    for (const auto& got : {grant(99, 7, mode), group_grant(99, 5, mode)}) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().to_string(), "not found: folder 99");
    }
  }
  EXPECT_EQ(run(store.get_object(catalog_path(3))).value().value().version, before);
  EXPECT_EQ(catalog_notices(), 0u);
  // Without a catalog document there is no folder either, and none is created.
  ASSERT_TRUE(run(store.delete_object(catalog_path(3))));
  EXPECT_FALSE(grant(3, 7, AccessLevel::View));
  EXPECT_FALSE(bytes(catalog_path(3)));
}

}  // namespace
}  // namespace tabrix::engine

namespace tabrix::engine::folder_changes_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using core::AccessLevel;

constexpr std::uint64_t kActor = 5;

struct FolderWorld : test::CatalogFixture {
  std::expected<core::FolderSummary, EngineError> save(std::uint64_t folder, std::optional<std::string> name,
                                                       std::optional<std::optional<std::uint64_t>> parent = {}) {
    return run(save_folder(*engine, 3, folder, FolderSave{std::move(name), parent}, kActor));
  }
  std::uint64_t made(std::string name, std::optional<std::uint64_t> parent = std::nullopt) {
    auto saved = save(0, std::move(name), parent);
    EXPECT_TRUE(saved) << saved.error().to_string();
    return saved ? saved->folder_id : 0;
  }
  /// A report saved by the actor in `folder`; its id.
  std::uint64_t report_in(std::uint64_t folder) {
    auto saved = run(save_report(*engine, 3, 0, 0, kActor, folder, core::json::parse_value(R"({"reportName":"R"})").value()));
    EXPECT_TRUE(saved) << saved.error().to_string();
    return saved ? saved->manifest.report_id : 0;
  }
  void grant(std::uint64_t report, std::uint64_t user) {
    core::Catalog c = catalog();
    c.reports.at(report).grants.insert_or_assign(user, core::Grant{AccessLevel::View, 1, std::nullopt, std::nullopt});
    c.reports.at(report).group_grants.insert_or_assign(77, core::Grant{AccessLevel::Edit, 1, std::nullopt, std::nullopt});
    put_catalog(c);
  }
  store::ObjectVersion catalog_version() { return run(store.get_object(catalog_path(3))).value().value().version; }
  core::UtcDateTime now() const { return utc_now(*engine); }

  /// The removal of `folder`, each notice it gave kept in `told`.
  std::expected<FolderRemoval, EngineError> remove(std::uint64_t folder) {
    RevokedGrantsNotice notice = [this](const std::vector<RemovedGrant>& grants) -> asio::awaitable<void> {
      told.push_back(grants);
      co_return;
    };
    return run(remove_folder(*engine, 3, folder, 9, std::move(notice)));
  }
  std::vector<std::vector<RemovedGrant>> told;
};

class FolderChangesTest : public ::testing::Test, protected FolderWorld {};

TEST_F(FolderChangesTest, ACreationNumbersFromTheCounterAndAnUpdateKeepsWhatItIsNotGiven) {
  const core::UtcDateTime first = now();
  auto sales = save(0, "Sales");
  ASSERT_TRUE(sales) << sales.error().to_string();
  EXPECT_EQ(sales->folder_id, 1u) << "a catalog that did not exist starts at 1";
  EXPECT_EQ(sales->parent_id, std::nullopt);
  EXPECT_EQ(sales->created_by, kActor);
  EXPECT_EQ(sales->created_at, first);
  EXPECT_EQ(sales->updated_at, first);
  EXPECT_TRUE(sales->grants.empty() && sales->group_grants.empty());
  EXPECT_EQ(catalog().folders.at(1), *sales);
  EXPECT_EQ(catalog_notices(), 1u);

  // An empty name and a sibling's name are both kept as given.
  EXPECT_EQ(made("", 1), 2u);
  EXPECT_EQ(made("", 1), 3u);
  EXPECT_EQ(catalog().next_folder_id, 4u);

  clock->advance(2s);
  auto renamed = save(2, "North");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->name, "North");
  EXPECT_EQ(renamed->parent_id, std::optional<std::uint64_t>(1)) << "the parent stays";
  EXPECT_EQ(renamed->created_at, first);
  EXPECT_EQ(renamed->updated_at, now());

  auto moved = save(2, std::nullopt, std::optional<std::uint64_t>(3));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->name, "North") << "the name stays";
  EXPECT_EQ(moved->parent_id, std::optional<std::uint64_t>(3));
  auto top = save(2, std::nullopt, std::optional<std::uint64_t>());
  ASSERT_TRUE(top);
  EXPECT_EQ(top->parent_id, std::nullopt) << "null is the top level";

  clock->advance(1s);
  auto touched = save(2, std::nullopt);
  ASSERT_TRUE(touched);
  core::FolderSummary expected = *top;
  expected.updated_at = now();
  EXPECT_EQ(*touched, expected) << "nothing given: only the time";
  EXPECT_EQ(catalog().folders.at(2), expected);
  EXPECT_EQ(catalog_notices(), 6u);
}

TEST_F(FolderChangesTest, RefusalsWriteAndAnnounceNothing) {
  const std::uint64_t one = made("One");
  const std::uint64_t two = made("Two", one);
  const std::uint64_t three = made("Three", two);
  made("Beside");
  catalog_notices();
  const store::ObjectVersion before = catalog_version();
  struct Case {
    const char* what;
    std::uint64_t folder;
    std::optional<std::string> name;
    std::optional<std::optional<std::uint64_t>> parent;
    std::string error;
  } cases[] = {
      {"a new folder without a name", 0, std::nullopt, std::optional<std::uint64_t>(one), "invalid: a folder needs a name"},
      {"a new folder under no folder", 0, "New", std::optional<std::uint64_t>(99), "not found: folder 99"},
      {"an unknown folder", 42, "New", {}, "not found: folder 42"},
      {"a move under an unknown folder", two, std::nullopt, std::optional<std::uint64_t>(99), "not found: folder 99"},
      {"a move under itself", one, std::nullopt, std::optional<std::uint64_t>(one), "invalid: a folder cannot move inside itself"},
      {"a move under its child", one, std::nullopt, std::optional<std::uint64_t>(two), "invalid: a folder cannot move inside itself"},
      {"a move under its grandchild", one, "Kept", std::optional<std::uint64_t>(three), "invalid: a folder cannot move inside itself"},
  };
  for (const Case& c : cases) {
    auto got = save(c.folder, c.name, c.parent);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().to_string(), c.error) << c.what;
  }
  EXPECT_EQ(catalog_version(), before);
  EXPECT_EQ(catalog_notices(), 0u);
  // A move down a sibling's branch is no move inside itself.
  ASSERT_TRUE(save(three, std::nullopt, std::optional<std::uint64_t>(one)));
}

TEST_F(FolderChangesTest, NoFolderIdIsLeftOnceTheLargestIsListed) {
  core::Catalog c;
  core::FolderSummary last;
  last.folder_id = std::numeric_limits<std::uint64_t>::max();
  last.name = "Last";
  c.folders.emplace(last.folder_id, last);
  c.next_folder_id = 3;
  put_catalog(c);
  const store::ObjectVersion before = catalog_version();
  auto got = save(0, "One more");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string(), "invalid: no folder id is left");
  EXPECT_EQ(catalog_version(), before);
  EXPECT_EQ(catalog_notices(), 0u);
  // The largest folder is still changed by its id.
  EXPECT_TRUE(save(last.folder_id, "Still here"));
}

// Folder 1 holds 2 and 3, 2 holds 4 and 3 holds 5; reports in 1, 4 and 5 and one at the top
// level, granted to people (and to group 77, whose grants go untold).
struct TreeWorld : FolderWorld {
  TreeWorld() {
    made("One");
    made("Two", 1);
    made("Three", 1);
    made("Four", 2);
    made("Five", 3);
    in_one = report_in(1);
    in_four = report_in(4);
    in_five = report_in(5);
    outside = report_in(2);
    core::Catalog c = catalog();
    c.reports.at(outside).folder_id = std::nullopt;
    put_catalog(c);
    grant(in_four, 31);
    grant(in_four, 30);
    grant(in_one, 32);
    grant(outside, 33);
    notices();
  }
  std::vector<RemovedGrant> taken() const { return {{in_one, 32}, {in_four, 30}, {in_four, 31}}; }
  void expect_removed() {
    const core::Catalog c = catalog();
    EXPECT_TRUE(c.folders.empty());
    for (const std::uint64_t report : {in_one, in_four, in_five}) {
      EXPECT_TRUE(c.reports.at(report).deleted) << report;
      EXPECT_TRUE(c.reports.at(report).grants.empty() && c.reports.at(report).group_grants.empty()) << report;
    }
    EXPECT_FALSE(c.reports.at(outside).deleted);
    EXPECT_EQ(c.reports.at(outside).grants.size(), 1u);
    EXPECT_EQ(c.next_folder_id, 6u) << "the counter never goes back";
  }
  std::uint64_t in_one = 0, in_four = 0, in_five = 0, outside = 0;
};

TEST(FolderRemoval, TheSubtreeGoesWithItsReportsAndTheGrantsAreToldOnce) {
  TreeWorld w;
  auto removed = w.remove(1);
  ASSERT_TRUE(removed) << removed.error().to_string();
  EXPECT_EQ(removed->folder_ids, (std::vector<std::uint64_t>{1, 2, 3, 5, 4}));
  EXPECT_EQ(removed->report_ids, (std::vector<std::uint64_t>{w.in_one, w.in_four, w.in_five}));
  EXPECT_EQ(removed->revoked, w.taken());
  EXPECT_EQ(w.told, (std::vector<std::vector<RemovedGrant>>{w.taken()}));
  w.expect_removed();
  auto again = w.remove(1);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "not found: folder 1");
  EXPECT_EQ(w.told.size(), 1u);
}

TEST(FolderRemoval, ARepeatAfterAFailureBetweenAnyTwoStepsFinishesTheWork) {
  // Every tree is numbered alike: reports 1 (in folder 1), 2 (in 4), 3 (in 5) and 4 (outside).
  const std::uint64_t in_four = 2;
  const std::vector<RemovedGrant> taken{{1, 32}, {in_four, 30}, {in_four, 31}};
  struct Case {
    const char* where;
    store::HookPoint fault;
    bool told_first;               ///< whether the failed removal told of the grants
    std::size_t reports_repeated;  ///< of the three, those the repeat still deletes
  } cases[] = {
      {"at the grants", {"grants", "u3/catalog.json", store::HookPoint::When::Before, store::HookPoint::Action::Fail, 0},
       false, 3},
      // The first report's deleted version stays; its entry, still live, is marked by the repeat.
      {"at the second report", {"report", fmt::format("u3/reports/{}/*", in_four), store::HookPoint::When::Before,
                                store::HookPoint::Action::Fail, 0},
       true, 3},
      // The grants' write passes; the write of the folders and the reports' entries fails.
      {"at the folders", {"folders", "u3/catalog.json", store::HookPoint::When::Before, store::HookPoint::Action::Fail, 1},
       true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    TreeWorld world;
    ASSERT_EQ(world.in_four, in_four);
    world.faults->add_hook(c.fault);
    auto failed = world.remove(1);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().to_string().find("injected fault"), std::string::npos) << failed.error().to_string();
    EXPECT_EQ(world.catalog().folders.size(), 5u) << "the folders go last";
    for (const std::uint64_t report : {world.in_one, world.in_four, world.in_five})
      EXPECT_FALSE(world.catalog().reports.at(report).deleted) << "listed with its folder until both go: " << report;
    std::vector<std::vector<RemovedGrant>> told;
    if (c.told_first) told.push_back(taken);
    EXPECT_EQ(world.told, told);

    auto repeated = world.remove(1);
    ASSERT_TRUE(repeated) << repeated.error().to_string();
    EXPECT_EQ(repeated->folder_ids, (std::vector<std::uint64_t>{1, 2, 3, 5, 4}));
    EXPECT_EQ(repeated->report_ids.size(), c.reports_repeated);
    world.expect_removed();
    // The grants are told once over both tries: by the first when it took them.
    if (!c.told_first) told.push_back(taken);
    EXPECT_EQ(world.told, told);
  }
}

}  // namespace
}  // namespace tabrix::engine::folder_changes_test
