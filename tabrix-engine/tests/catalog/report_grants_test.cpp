// A person's grants on reports: every direct grant for listing and removal, only those still
// holding for access decisions, and what is not a direct grant staying out of both.
#include "tabrix-engine/catalog/report_grants.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "catalog_fixture.hpp"
#include "tabrix-testing/json_test_support.hpp"

namespace tabrix::engine {
namespace {

using core::AccessLevel;
using core::test::utc;

constexpr std::uint64_t kPerson = 8;

class ReportGrantsTest : public ::testing::Test, protected test::CatalogFixture {
 protected:
  static core::UtcDateTime at() { return utc(2024, 6, 1, 12); }
  static core::Grant grant(AccessLevel mode, std::uint64_t by, std::optional<core::UtcDateTime> expires = std::nullopt) {
    return core::Grant{mode, by, expires, std::nullopt};
  }

  // Reports, in the order they are listed: 3 view without expiry, 5 lapsing exactly at `at()`,
  // 7 lapsed an hour before, 9 (deleted) lapsing a second after, 12 edit shared as a guest.
  // Not the person's own: 4 through a group, a folder grant, 6 someone else's.
  static core::Catalog granted() {
    core::Catalog c;
    auto report = [&c](std::uint64_t id) -> core::ReportSummary& {
      core::ReportSummary r;
      r.report_id = id;
      r.name = "r" + std::to_string(id);
      return c.reports.insert_or_assign(id, r).first->second;
    };
    report(12).grants.emplace(kPerson, core::Grant{AccessLevel::Edit, 2, std::nullopt, core::GuestShare{utc(2024, 1, 1), true, std::nullopt, std::nullopt, 1}});
    report(3).grants.emplace(kPerson, grant(AccessLevel::View, 2));
    report(5).grants.emplace(kPerson, grant(AccessLevel::Manage, 1, at()));
    report(7).grants.emplace(kPerson, grant(AccessLevel::Admin, 1, utc(2024, 6, 1, 11)));
    core::ReportSummary& deleted = report(9);
    deleted.deleted = true;
    deleted.grants.emplace(kPerson, grant(AccessLevel::View, 4, utc(2024, 6, 1, 12, 0, 1)));
    report(4).group_grants.emplace(kPerson, grant(AccessLevel::Admin, 1));
    report(6).grants.emplace(kPerson + 1, grant(AccessLevel::Admin, 1));
    core::FolderSummary folder;
    folder.folder_id = 2;
    folder.name = "f";
    folder.grants.emplace(kPerson, grant(AccessLevel::Admin, 1));
    c.folders.emplace(2, folder);
    return c;
  }
};

TEST_F(ReportGrantsTest, EveryDirectGrantInReportOrderAndOnlyTheHoldingOnesForAccess) {
  put_catalog(granted());
  const std::vector<UserReportGrant> all = {
      {3, kPerson, 2, std::nullopt, AccessLevel::View},
      {5, kPerson, 1, at(), AccessLevel::Manage},
      {7, kPerson, 1, utc(2024, 6, 1, 11), AccessLevel::Admin},
      {9, kPerson, 4, utc(2024, 6, 1, 12, 0, 1), AccessLevel::View},
      {12, kPerson, 2, std::nullopt, AccessLevel::Edit},
  };
  EXPECT_EQ(run(user_report_grants(*engine, 3, kPerson)), all);
  // A grant lapses at its very instant: report 5 is gone at `at()`, report 9 a second later.
  const std::vector<UserReportGrant> holding = {all[0], all[3], all[4]};
  EXPECT_EQ(run(current_report_grants(*engine, 3, kPerson, at())), holding);
  EXPECT_EQ(current_report_grants_in(granted(), kPerson, at()), holding);
  const std::vector<UserReportGrant> a_second_before = {all[0], all[1], all[3], all[4]};
  EXPECT_EQ(run(current_report_grants(*engine, 3, kPerson, utc(2024, 6, 1, 11, 59, 59))), a_second_before);
  const std::vector<UserReportGrant> later = {all[0], all[4]};
  EXPECT_EQ(run(current_report_grants(*engine, 3, kPerson, utc(2030, 1, 1))), later);
}

TEST_F(ReportGrantsTest, NoGrantsNoCatalogAndAnUnreadableCatalog) {
  EXPECT_EQ(run(user_report_grants(*engine, 3, kPerson)), std::vector<UserReportGrant>{});  // no catalog
  put_catalog(granted());
  EXPECT_EQ(run(user_report_grants(*engine, 3, 99)), std::vector<UserReportGrant>{});
  EXPECT_EQ(run(current_report_grants(*engine, 3, 99, at())), std::vector<UserReportGrant>{});
  ASSERT_TRUE(run(store.put_object(catalog_path(3), "{")));
  for (const auto& got : {run(user_report_grants(*engine, 3, kPerson)), run(current_report_grants(*engine, 3, kPerson, at()))}) {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, EngineError::Kind::Store);
  }
}

TEST_F(ReportGrantsTest, TheWorkspaceListingHoldsEveryPersonGrantByReportThenPerson) {
  EXPECT_EQ(run(list_report_grants(*engine, 3)), std::vector<UserReportGrant>{});  // no catalog
  core::Catalog c = granted();
  c.reports.at(3).grants.emplace(2, grant(AccessLevel::Edit, 1));
  c.reports.at(3).grants.emplace(kPerson + 5, grant(AccessLevel::Manage, 2));
  put_catalog(c);
  // Group and folder grants stay out; deleted reports and lapsed grants stay in.
  const std::vector<UserReportGrant> all = {
      {3, 2, 1, std::nullopt, AccessLevel::Edit},
      {3, kPerson, 2, std::nullopt, AccessLevel::View},
      {3, kPerson + 5, 2, std::nullopt, AccessLevel::Manage},
      {5, kPerson, 1, at(), AccessLevel::Manage},
      {6, kPerson + 1, 1, std::nullopt, AccessLevel::Admin},
      {7, kPerson, 1, utc(2024, 6, 1, 11), AccessLevel::Admin},
      {9, kPerson, 4, utc(2024, 6, 1, 12, 0, 1), AccessLevel::View},
      {12, kPerson, 2, std::nullopt, AccessLevel::Edit},
  };
  EXPECT_EQ(run(list_report_grants(*engine, 3)), all);
  ASSERT_TRUE(run(store.put_object(catalog_path(3), "{")));
  auto broken = run(list_report_grants(*engine, 3));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, EngineError::Kind::Store);
}

}  // namespace
}  // namespace tabrix::engine
