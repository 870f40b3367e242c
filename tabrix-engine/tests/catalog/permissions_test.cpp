// Taking report grants off in the catalog: what is reported, when the catalog is left alone, and
// grants added by a rival between our read and our write.
#include "tabrix-engine/catalog/permissions.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "catalog_fixture.hpp"

namespace tabrix::engine {
namespace {

class RemoveReportGrantsTest : public ::testing::Test, protected test::CatalogFixture {
 protected:
  // Report 1: people 9 and 4 and group 2; report 2: group 5 only; report 3: no grants.
  static core::Catalog granted() {
    core::Catalog c;
    auto report = [&](std::uint64_t id, std::vector<std::uint64_t> users, std::vector<std::uint64_t> groups) {
      core::ReportSummary r;
      r.report_id = id;
      r.name = "r" + std::to_string(id);
      for (auto u : users) r.grants.emplace(u, core::Grant{});
      for (auto g : groups) r.group_grants.emplace(g, core::Grant{});
      c.reports.emplace(id, r);
    };
    report(1, {9, 4}, {2});
    report(2, {}, {5});
    report(3, {}, {});
    report(6, {7}, {});
    return c;
  }
  std::vector<RemovedGrant> remove(const std::vector<std::uint64_t>& reports) {
    return run(remove_report_grants(*engine, 3, reports)).value();
  }
};

TEST_F(RemoveReportGrantsTest, NothingToTakeOffLeavesTheCatalogAlone) {
  EXPECT_TRUE(remove({1}).empty());  // no catalog at all
  EXPECT_FALSE(bytes(catalog_path(3)));
  put_catalog(granted());
  const auto before = run(store.get_object(catalog_path(3))).value().value();
  for (const std::vector<std::uint64_t>& ids : {std::vector<std::uint64_t>{}, {3}, {40, 3}}) {
    EXPECT_TRUE(remove(ids).empty());
  }
  const auto after = run(store.get_object(catalog_path(3))).value().value();
  EXPECT_EQ(after.version, before.version);
  EXPECT_EQ(catalog_notices(), 0u);
}

TEST_F(RemoveReportGrantsTest, PeopleReportedInListOrderThenUserOrderAndGroupsSilentlyGone) {
  put_catalog(granted());
  const std::vector<RemovedGrant> expected = {{6, 7}, {1, 4}, {1, 9}};
  EXPECT_EQ(remove({6, 2, 40, 1}), expected);
  const core::Catalog after = catalog();
  for (std::uint64_t id : {1, 2, 6}) {
    EXPECT_TRUE(after.reports.find(id)->second.grants.empty()) << id;
    EXPECT_TRUE(after.reports.find(id)->second.group_grants.empty()) << id;
  }
  EXPECT_EQ(catalog_notices(), 1u);

  // Only group grants: written, nothing reported.
  put_catalog(granted());
  EXPECT_TRUE(remove({2}).empty());
  EXPECT_TRUE(catalog().reports.find(2)->second.group_grants.empty());
  EXPECT_EQ(catalog().reports.find(1)->second.grants.size(), 2u);  // unlisted reports keep theirs
  EXPECT_EQ(catalog_notices(), 1u);
}

TEST_F(RemoveReportGrantsTest, GrantsAddedByARivalMeanwhileGoToo) {
  put_catalog(granted());
  racing->watched = "u3/catalog.json";
  racing->races = 2;  // after our look and after our first update read
  std::uint64_t next_user = 5;
  racing->after_read = [&next_user](store::ObjectStore& inner) {
    rival_change(inner, [&](core::Catalog& c) { c.reports.find(3)->second.grants.emplace(next_user++, core::Grant{}); });
  };
  // The second grant makes our first write lose: only the retry's take-off is reported.
  const std::vector<RemovedGrant> expected = {{3, 5}, {3, 6}, {1, 4}, {1, 9}};
  EXPECT_EQ(remove({3, 1}), expected);  // at our look report 3 had no grant yet
  EXPECT_TRUE(catalog().reports.find(3)->second.grants.empty());
  EXPECT_EQ(catalog_notices(), 1u);
}

}  // namespace
}  // namespace tabrix::engine
