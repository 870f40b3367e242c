// The retention job over a workspace of snapshot datasets: what each rule keeps on its day (the
// dates left counted by Python from the stored files), the datasets passed over or failing without
// stopping the others, and remembered plans that spare the rows on later passes.
#include "maintenance/snapshot_retention.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "retention_library.hpp"
#include "tabrix-engine/dataset_store/publication.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/trace_capture.hpp"

namespace tabrix::engine::test {
namespace {

using core::trace::test::CaptureEvents;
using enum core::SpanUnit;

core::SnapshotRetention rule(std::optional<core::Span> keep_all, std::optional<core::ThenKeep> then_keep,
                             std::optional<core::Span> drop_older_than) {
  return core::SnapshotRetention{keep_all, std::move(then_keep), drop_older_than};
}
core::ThenKeep weekdays(std::vector<std::uint8_t> days) { return core::ThenKeep{std::move(days), std::nullopt}; }

class SnapshotRetentionTest : public ::testing::Test, protected RetentionLibrary {
 protected:
  MaintenanceReport apply(std::uint64_t tenant) {
    MaintenanceReport report;
    auto done = run(apply_snapshot_retention(engine, tenant, report));
    EXPECT_TRUE(done) << done.error().to_string();
    return report;
  }

  // Python's count of the live rows of the dataset's current version by snapshot date, as
  // "dates {...}\nok\n"; nothing when python3 or zstd is missing.
  std::optional<std::string> python_dates(std::uint64_t tenant, std::uint64_t dataset) {
    if (!core::test::has_program("python3") || !core::test::has_program("zstd")) return std::nullopt;
    return core::test::run_program(fmt::format("python3 '{}/store_check.py' '{}' {} {} --dates 1 2>&1; true",
                                               TABRIX_TEST_DATA, folder.path().string(), tenant, dataset));
  }
  static std::string dates_line(const std::vector<std::string>& keys, std::uint64_t per_key) {
    std::set<std::string> sorted(keys.begin(), keys.end());
    std::string out = "dates {";
    for (const std::string& key : sorted) out += fmt::format("{}\"{}\": {}", out.back() == '{' ? "" : ", ", key, per_key);
    return out + "}\nok\n";
  }
};

TEST_F(SnapshotRetentionTest, EachRuleRemovesTheDatesItNoLongerKeepsOnItsDay) {
  struct Case {
    const char* what;
    int year;
    unsigned month, day;
    core::SnapshotRetention rule;
    std::vector<std::string> keys;
    std::vector<std::string> removed;
  };
  const core::ThenKeep last_days{std::nullopt, std::vector<core::MonthDay>{core::MonthDay(std::string("last"))}};
  const std::vector<Case> cases = {
      // 2024-06-15 is a Saturday: a week of everything, then Mondays, for a year.
      {"weekly thinning", 2024, 6, 15, rule(core::Span{7, Days}, weekdays({1}), core::Span{1, Years}),
       {"2024-06-08", "2024-06-07", "2024-06-03", "2023-06-19", "2023-06-15", "2023-06-12"},
       {"2024-06-07", "2023-06-15", "2023-06-12"}},
      {"last days of the month", 2024, 6, 15, rule(std::nullopt, last_days, std::nullopt),
       {"2024-02-29", "2023-02-28", "2024-02-28"},
       {"2024-02-28"}},
      // A month before 31 March is 29 February; the day before it goes on to the Sunday test.
      {"a month back lands on a short month", 2024, 3, 31, rule(core::Span{1, Months}, weekdays({0}), std::nullopt),
       {"2024-02-28", "2024-02-29", "2024-03-31"},
       {"2024-02-28"}},
      // Only the first ten characters name the date; keys that name none always stay.
      {"keys without a date", 2024, 6, 15, rule(std::nullopt, std::nullopt, core::Span{1, Days}),
       {"latest", "2024-13-01", "2024-01-0", "2024-01-01T00:00:00", "2024-06-14"},
       {"2024-01-01T00:00:00"}},
      {"keep everything recent only", 2024, 6, 15, rule(core::Span{1, Days}, std::nullopt, std::nullopt),
       {"2020-01-01", "2024-06-15"},
       {}},
  };
  const std::uint64_t kPerKey = 2;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::uint64_t tenant = 20 + i;
    put_catalog(tenant, {summary(5)});
    put_snapshot_dataset(tenant, 5, c.keys, c.rule, kPerKey);
    set_day(c.year, c.month, c.day);

    CaptureEvents capture;
    const MaintenanceReport report = apply(tenant);
    MaintenanceReport expected;
    expected.keys = c.removed.size();
    expected.rows = kPerKey * c.removed.size();
    EXPECT_EQ(report, expected);
    const auto logged = events_named(capture.events(), "retention removed snapshot dates");
    if (c.removed.empty()) {
      EXPECT_TRUE(logged.empty());
    } else {
      ASSERT_EQ(logged.size(), 1u);
      EXPECT_EQ(logged[0].target, "tabrix_engine::maintenance");
      EXPECT_EQ(logged[0].values, (decltype(logged[0].values){tenant, std::uint64_t{5}, expected.keys, expected.rows}));
    }

    std::vector<std::string> left;
    std::ranges::copy_if(c.keys, std::back_inserter(left),
                         [&](const std::string& k) { return std::ranges::find(c.removed, k) == c.removed.end(); });
    if (auto counted = python_dates(tenant, 5)) {
      EXPECT_EQ(*counted, dates_line(left, kPerKey));
    }
  }
}

TEST_F(SnapshotRetentionTest, DatasetsPassedOverOrFailingLeaveTheOthersToTheirRules) {
  constexpr std::uint64_t kRetentionTenant = 4;
  const core::SnapshotRetention a_week = rule(std::nullopt, std::nullopt, core::Span{7, Days});
  const std::vector<std::string> keys = {"2024-06-01", "2024-06-14"};
  put_catalog(kRetentionTenant, {summary(0), summary(1, true), summary(2), summary(3), summary(4), summary(5), summary(6)});
  put_snapshot_dataset(kRetentionTenant, 0, keys, a_week);        // the permissions dataset is never visited
  put_snapshot_dataset(kRetentionTenant, 1, keys, a_week);        // deleted in the catalog
  put_snapshot_dataset(kRetentionTenant, 2, keys, a_week, 2, "Gone");  // its snapshot field names no field
  put_snapshot_dataset(kRetentionTenant, 3, keys, rule(core::Span{0, Days}, std::nullopt, std::nullopt));  // malformed
  put_snapshot_dataset(kRetentionTenant, 4, keys, a_week);        // busy with another writer
  put_snapshot_dataset(kRetentionTenant, 5, keys, a_week);
  put_snapshot_dataset(kRetentionTenant, 6, keys, std::nullopt);  // no rule
  set_day(2024, 6, 15);

  auto held = run(try_acquire_dataset_lease(*engine, kRetentionTenant, 4));
  ASSERT_TRUE(held) << held.error().to_string();
  CaptureEvents capture;
  const MaintenanceReport report = apply(kRetentionTenant);
  run(store::release_lease(std::move(*held)));

  EXPECT_EQ(report.keys, 1u);
  EXPECT_EQ(report.rows, 2u);
  const auto failed = events_named(capture.events(), "applying the snapshotRetention rule failed");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].level, core::trace::Level::Warn);
  using Values = decltype(failed[0].values);
  EXPECT_EQ(failed[0].values,
            (Values{kRetentionTenant, std::uint64_t{3}, std::string("invalid: a retention period needs a count of at least 1")}));
  EXPECT_EQ(failed[1].values, (Values{kRetentionTenant, std::uint64_t{4}, std::string("busy: u4/datasets/4/lease")}));
  const auto removed = events_named(capture.events(), "retention removed snapshot dates");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].values[1], (Values::value_type{std::uint64_t{5}}));

  EXPECT_EQ(reads->reads(dataset_schema_path(kRetentionTenant, 0)), 0);
  EXPECT_EQ(reads->reads(dataset_schema_path(kRetentionTenant, 1)), 0);
  for (const std::uint64_t untouched : {1, 2, 3, 4}) {
    if (auto counted = python_dates(kRetentionTenant, untouched)) {
      EXPECT_EQ(*counted, dates_line(keys, 2)) << untouched;
    }
  }
  if (auto counted = python_dates(kRetentionTenant, 5)) {
    EXPECT_EQ(*counted, dates_line({"2024-06-14"}, 2));
  }

  // A catalog that does not read stops the job before any dataset.
  ASSERT_TRUE(run(store.put_object(catalog_path(kRetentionTenant), "{")));
  MaintenanceReport untouched;
  EXPECT_FALSE(run(apply_snapshot_retention(engine, kRetentionTenant, untouched)));
  EXPECT_EQ(untouched, MaintenanceReport{});
}

// The pass runs the job every 30 seconds; without the remembered plans each run would read every
// row of every dataset with a rule.
TEST_F(SnapshotRetentionTest, RememberedPlansSpareTheRowsUntilTheVersionTheRuleOrTheDayChanges) {
  constexpr std::uint64_t kRetentionTenant = 6;
  const core::SnapshotRetention keep_a_year = rule(core::Span{1, Years}, std::nullopt, std::nullopt);
  put_catalog(kRetentionTenant, {summary(1), summary(2)});
  put_snapshot_dataset(kRetentionTenant, 1, {"2024-06-01", "2024-06-14"}, keep_a_year);  // keeps everything
  put_snapshot_dataset(kRetentionTenant, 2, {"2024-05-01", "2024-06-14"}, rule(std::nullopt, std::nullopt, core::Span{7, Days}));
  set_day(2024, 6, 15);
  auto chunk_reads = [&] {
    return std::pair{reads->reads(chunk_path(kRetentionTenant, 1)), reads->reads(chunk_path(kRetentionTenant, 2))};
  };

  EXPECT_EQ(apply(kRetentionTenant).rows, 2u);
  const auto first = chunk_reads();
  EXPECT_EQ(first.first, 1);
  EXPECT_GE(first.second, 2);  // the plan and the removal
  // Dataset 2 has a new version, planned once more; dataset 1 is not read at all.
  EXPECT_EQ(apply(kRetentionTenant), MaintenanceReport{});
  EXPECT_EQ(chunk_reads(), (std::pair{first.first, first.second + 1}));
  for (int pass = 0; pass < 3; ++pass) EXPECT_EQ(apply(kRetentionTenant), MaintenanceReport{});
  EXPECT_EQ(chunk_reads(), (std::pair{first.first, first.second + 1}));

  // A new day plans both again, once.
  set_day(2024, 6, 16);
  apply(kRetentionTenant);
  apply(kRetentionTenant);
  EXPECT_EQ(chunk_reads(), (std::pair{first.first + 1, first.second + 2}));

  // So does a changed rule, which here removes the older date.
  put_snapshot_dataset(kRetentionTenant, 1, {"2024-06-01", "2024-06-14"}, rule(std::nullopt, std::nullopt, core::Span{7, Days}));
  EXPECT_EQ(apply(kRetentionTenant).rows, 2u);
  // Purging a dataset forgets its plan with the rest of its cached entries.
  invalidate_dataset_caches(engine->caches(), kRetentionTenant, 2);
  EXPECT_FALSE(engine->caches().retention_plans.holds({kRetentionTenant, 2}));
}

TEST(RetentionTotals, TheClosingLineNeedsRowsNotKeys) {
  struct Case {
    std::uint64_t keys, rows;
    bool logged;
  };
  for (const Case c : {Case{0, 0, false}, Case{3, 0, false}, Case{2, 40, true}}) {
    MaintenanceReport report;
    report.keys = c.keys;
    report.rows = c.rows;
    CaptureEvents capture;
    log_retention_totals(9, report);
    const auto lines = events_named(capture.events(), "tenant retention removed snapshot dates");
    ASSERT_EQ(lines.size(), c.logged ? 1u : 0u) << c.keys << " " << c.rows;
    if (c.logged) {
      EXPECT_EQ(lines[0].values, (decltype(lines[0].values){std::uint64_t{9}, c.keys, c.rows}));
    }
  }
}

}  // namespace
}  // namespace tabrix::engine::test
