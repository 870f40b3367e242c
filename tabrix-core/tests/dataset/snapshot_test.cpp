#include "tabrix-core/dataset/snapshot.hpp"

#include <gtest/gtest.h>

#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-testing/dataset_fixtures.hpp"

namespace tabrix::core {
namespace {

using test::civil_day;

using enum SpanUnit;
using Weekdays = std::vector<std::uint8_t>;
using MonthDays = std::vector<MonthDay>;

TEST(CheckRetention, RefusalsInOrder) {
  const char* const kExactlyOne = "thenKeep needs exactly one of weekdays or monthDays, with at least one day";
  struct Case {
    SnapshotRetention policy;
    const char* expected;
  };
  const Case cases[] = {
      {{}, "ok"},
      {{Span{0, Days}, {}, {}}, "a retention period needs a count of at least 1"},
      {{{}, {}, Span{0, Years}}, "a retention period needs a count of at least 1"},
      {{Span{1, Days}, ThenKeep{Weekdays{7}, {}}, Span{0, Days}}, "a retention period needs a count of at least 1"},
      {{{}, ThenKeep{Weekdays{0, 6}, {}}, {}}, "ok"},
      {{{}, ThenKeep{Weekdays{0, 7}, {}}, {}}, "weekdays are 0 (Sunday) to 6 (Saturday)"},
      {{{}, ThenKeep{Weekdays{}, {}}, {}}, kExactlyOne},
      {{{}, ThenKeep{}, {}}, kExactlyOne},
      {{{}, ThenKeep{{}, MonthDays{1u, 31u, "last"}}, {}}, "ok"},
      {{{}, ThenKeep{{}, MonthDays{32u}}, {}}, "month days are 1 to 31, or \"last\""},
      {{{}, ThenKeep{{}, MonthDays{0u}}, {}}, "month days are 1 to 31, or \"last\""},
      {{{}, ThenKeep{{}, MonthDays{"Last"}}, {}}, "month days are 1 to 31, or \"last\""},
      {{{}, ThenKeep{{}, MonthDays{}}, {}}, kExactlyOne},
      {{{}, ThenKeep{Weekdays{1}, MonthDays{1u}}, {}}, kExactlyOne},
      {{Span{7, Days}, {}, Span{1, Weeks}}, "dropOlderThan must be longer than keepAll"},
      {{Span{7, Days}, {}, Span{8, Days}}, "ok"},
      // From 2001-01-01 four weeks reach 2000-12-04 and one month 2000-12-01.
      {{Span{1, Months}, {}, Span{4, Weeks}}, "dropOlderThan must be longer than keepAll"},
      {{Span{4, Weeks}, {}, Span{1, Months}}, "ok"},
      {{Span{1, Years}, {}, Span{2'000'000'000, Days}}, "ok"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto r = check_retention(cases[i].policy);
    EXPECT_EQ(r ? "ok" : r.error(), std::string(cases[i].expected)) << "case " << i;
  }
}

TEST(RetentionKeeps, RecentThenChosenDaysThenNothing) {
  const SnapshotRetention sundays{Span{30, Days}, ThenKeep{Weekdays{0}, {}}, Span{1, Years}};
  const SnapshotRetention last_days{{}, ThenKeep{{}, MonthDays{"last", 15u}}, {}};
  const SnapshotRetention drop_only{{}, {}, Span{1, Months}};
  const SnapshotRetention no_list{{}, ThenKeep{}, {}};
  struct Case {
    const SnapshotRetention* policy;
    const char* snapshot;
    NaiveDateTime today;
    bool kept;
  };
  const Case cases[] = {
      {&sundays, "2024-06-10", civil_day(2024, 6, 30), true},   // a Monday inside 30 days
      {&sundays, "2024-05-31", civil_day(2024, 6, 30), true},   // exactly 30 days back
      {&sundays, "2024-05-05", civil_day(2024, 6, 30), true},   // a Sunday
      {&sundays, "2024-05-06", civil_day(2024, 6, 30), false},  // a Monday
      {&sundays, "2023-06-25", civil_day(2024, 6, 30), false},  // a Sunday, but older than a year
      {&sundays, "2023-07-02", civil_day(2024, 6, 30), true},
      {&sundays, "2023-06-01", civil_day(2024, 6, 30), false},
      {&sundays, "2024-05-06T10:00", civil_day(2024, 6, 30), false},
      {&sundays, "2024-05-05T10:00", civil_day(2024, 6, 30), true},
      {&sundays, "2024-02-30", civil_day(2024, 6, 30), true},  // not a date: kept
      {&sundays, "May 2024", civil_day(2024, 6, 30), true},
      {&sundays, "2024-5-6", civil_day(2024, 6, 30), true},
      {&sundays, "", civil_day(2024, 6, 30), true},
      {&last_days, "2024-02-29", civil_day(2025, 1, 1), true},
      {&last_days, "2023-02-28", civil_day(2025, 1, 1), true},
      {&last_days, "2024-02-28", civil_day(2025, 1, 1), false},
      {&last_days, "2024-04-15", civil_day(2025, 1, 1), true},
      {&last_days, "2024-04-30", civil_day(2025, 1, 1), true},
      {&drop_only, "2024-05-31", civil_day(2024, 6, 30), true},
      {&drop_only, "2024-05-29", civil_day(2024, 6, 30), false},
      {&no_list, "2024-05-29", civil_day(2024, 6, 30), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(retention_keeps(*c.policy, c.snapshot, c.today), c.kept) << c.snapshot;
}

TEST(SnapshotFieldEntry, FirstFieldOfTheExactName) {
  DatasetSchema schema;
  schema.fields = {{1, "taken", FieldType::Text}, {2, "Taken", FieldType::Date}, {3, "Taken", FieldType::Text}};
  EXPECT_EQ(snapshot_field_entry(schema), nullptr);
  schema.rows.snapshot = SnapshotSettings{"Taken", false, false, {}};
  ASSERT_NE(snapshot_field_entry(schema), nullptr);
  EXPECT_EQ(snapshot_field_entry(schema)->field_id, 2u);
  schema.rows.snapshot->field = "TAKEN";
  EXPECT_EQ(snapshot_field_entry(schema), nullptr);
}

}  // namespace
}  // namespace tabrix::core
