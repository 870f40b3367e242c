/*
 * Tests the rule that decides which dataset snapshots stay: which rules are refused and with what
 * sentence, which snapshot texts a rule keeps on a given day, and which schema field a snapshot
 * setting refers to. Fixed tables cover chosen edges. Two further tests build lists of rule, key
 * and day, send them as JSON lines to a Python script with its own calendar, and match the printed
 * answers to the cases by position. Those cases point at their rules, so the rules must stay in
 * place until the comparison is done. Both tests are skipped without python3.
 */
#include "tabrix-core/dataset/snapshot.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-testing/dataset_fixtures.hpp"
#include "tabrix-testing/outside_program.hpp"

namespace tabrix::core {
namespace {

using test::civil_day;

using enum SpanUnit;
using Weekdays = std::vector<std::uint8_t>;
using MonthDays = std::vector<MonthDay>;

TEST(CheckRetention, RefusalsInOrder) {
  // One sentence answers four faults: neither list given, an empty weekdays list, an empty
  // monthDays list, and both lists at once.
  const char* const kExactlyOne = "thenKeep needs exactly one of weekdays or monthDays, with at least one day";
  struct Case {
    // The braces in the table follow the member order keepAll, thenKeep, dropOlderThan; an empty
    // pair leaves that part absent.
    SnapshotRetention policy;
    const char* expected;
  };
  // The count of dropOlderThan is looked at before the weekdays: the fourth row has both a zero
  // count and weekday 7, and the count is reported. Equal length is refused too, as 7 days against
  // 1 week shows, while 8 days pass.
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
    // The error is read only when the rule was refused. The index identifies the row, since
    // several rows expect the same sentence.
    EXPECT_EQ(r ? "ok" : r.error(), std::string(cases[i].expected)) << "case " << i;
  }
}

TEST(RetentionKeeps, RecentThenChosenDaysThenNothing) {
  // On 2024-06-30 this rule keeps everything back to 2024-05-31, then Sundays, and drops what is
  // older than 2023-06-30. So Sunday 2023-07-02 stays, while Sunday 2023-06-25 goes because the
  // drop limit outranks the chosen days.
  const SnapshotRetention sundays{Span{30, Days}, ThenKeep{Weekdays{0}, {}}, Span{1, Years}};
  // With no spans the month days alone decide. "last" follows the month's real length: 2023-02-28
  // is kept, 2024-02-28 is not, because 2024-02-29 exists.
  const SnapshotRetention last_days{{}, ThenKeep{{}, MonthDays{"last", 15u}}, {}};
  // One month back from 2024-06-30 is 2024-05-30, so 05-31 stays and 05-29 goes. Without thenKeep,
  // what the limit spares is kept.
  const SnapshotRetention drop_only{{}, {}, Span{1, Months}};
  // check_retention refuses this rule, but retention_keeps still has to answer for it. A thenKeep
  // with neither list keeps no day, unlike an absent thenKeep, which keeps them.
  const SnapshotRetention no_list{{}, ThenKeep{}, {}};
  struct Case {
    const SnapshotRetention* policy;
    const char* snapshot;
    NaiveDateTime today;
    bool kept;
  };
  // Only the leading date of a text counts, so "2024-05-06T10:00" is judged as that Monday. A text
  // that does not start with a real, zero-padded date is kept, since its age can't be told.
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

// The keep rule read again in Python, with its own calendar: a span steps back by days or by
// calendar months (the day clamped to the month's end), and a step that leaves the years Python
// knows keeps every date on the older side.
constexpr const char* kKeepRuleOracle = R"(
import calendar, datetime, json, re, sys

def back(span, today):
    count, unit = span["count"], span["unit"]
    try:
        if unit in ("days", "weeks"):
            return today - datetime.timedelta(days=count * (7 if unit == "weeks" else 1))
        year, month = divmod(today.year * 12 + today.month - 1 - count * (12 if unit == "years" else 1), 12)
        month += 1
        if year < 1:
            return None
        return datetime.date(year, month, min(today.day, calendar.monthrange(year, month)[1]))
    except (OverflowError, ValueError):
        return None

def keeps(policy, key, today):
    if len(key) < 10 or not re.fullmatch(r"\d{4}-\d{2}-\d{2}", key[:10]):
        return True
    try:
        date = datetime.date(int(key[0:4]), int(key[5:7]), int(key[8:10]))
    except ValueError:
        return True
    drop, keep_all, then = policy.get("dropOlderThan"), policy.get("keepAll"), policy.get("thenKeep")
    if drop is not None:
        cut = back(drop, today)
        if cut is not None and date < cut:
            return False
    if keep_all is not None:
        cut = back(keep_all, today)
        if cut is None or date >= cut:
            return True
    if then is None:
        return True
    if "weekdays" in then:
        return (date.weekday() + 1) % 7 in then["weekdays"]
    last = calendar.monthrange(date.year, date.month)[1]
    return any(d == date.day or (d == "last" and date.day == last) for d in then["monthDays"])

for line in open(sys.argv[1]):
    policy, key, today = json.loads(line)
    print(1 if keeps(policy, key, datetime.date.fromisoformat(today)) else 0)
)";

struct KeepCase {
  // Borrowed, not owned: the container holding the rule must not grow or go away while cases refer
  // to it.
  const SnapshotRetention* policy;
  std::string key;
  NaiveDateTime today;
};

// The padding matters for early years: year 1 must print as 0001, because the script reads the day
// with date.fromisoformat.
std::string ymd(const NaiveDateTime& d) { return fmt::format("{:04}-{:02}-{:02}", d.year(), d.month(), d.day()); }

// Asks the Python reading of the rule about every case and expects the same answer from
// `retention_keeps`; reports at most 20 differences.
void expect_python_agrees(const std::vector<KeepCase>& cases) {
  // Each line is a JSON array of rule, key and day. The key goes through the JSON writer for its
  // quoting; the day is digits and hyphens, so plain quotes are enough. The lines are kept to name
  // a case when answers differ.
  std::vector<std::string> lines;
  lines.reserve(cases.size());
  for (const KeepCase& c : cases)
    lines.push_back(fmt::format("[{},{},\"{}\"]", json::write_json_text(*c.policy),
                                json::write_json_text(json::Value(c.key)), ymd(c.today)));
  const auto printed = test::python_output(kKeepRuleOracle, lines);
  ASSERT_TRUE(printed) << "the oracle failed";
  std::istringstream theirs(*printed);
  std::size_t compared = 0;
  int differing = 0;
  for (std::string answer; std::getline(theirs, answer); ++compared) {
    // One answer too many would index past the end of the cases, so the comparison stops here
    // first.
    ASSERT_LT(compared, cases.size());
    const KeepCase& c = cases[compared];
    if (retention_keeps(*c.policy, c.key, c.today) == (answer == "1")) continue;
    ADD_FAILURE() << lines[compared] << ": python says " << answer;
    // Returning at the twentieth difference also skips the count check below.
    if (++differing == 20) return;
  }
  // Without this check a script that printed too few answers, or none, would pass.
  EXPECT_EQ(compared, cases.size());
}

TEST(RetentionKeeps, AgreesWithAPythonReadingOfTheRuleOnRandomRules) {
  if (!test::has_program("python3")) GTEST_SKIP() << "python3 is missing";
  // The fixed seed repeats the same rules and days on each run with the same standard library; how
  // the distribution maps the generator's numbers may differ between libraries.
  std::mt19937 random(20240229);
  auto pick = [&random](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
  constexpr SpanUnit kUnits[] = {Days, Weeks, Months, Years};
  // Of six equal draws one gives no span, one a huge count and four a count of 1 to 40. The huge
  // counts strain the arithmetic: 4'000'000'000 exceeds a signed 32-bit number by itself, and
  // 300'000'000 years do so once turned into 3'600'000'000 months.
  auto span = [&]() -> std::optional<Span> {
    switch (pick(0, 5)) {
      case 0:
        return std::nullopt;
      case 1:  // far past the earliest date of either calendar
        return Span{pick(0, 1) == 0 ? 4'000'000'000u : 300'000'000u, kUnits[pick(0, 3)]};
      default:
        return Span{static_cast<std::uint32_t>(pick(1, 40)), kUnits[pick(0, 3)]};
    }
  };
  std::vector<SnapshotRetention> policies;
  for (int i = 0; i < 300; ++i) {
    // These rules do not pass through check_retention, so dropOlderThan may be shorter than
    // keepAll. Both readings must then agree that the drop limit is applied first.
    SnapshotRetention p{span(), std::nullopt, span()};
    if (const int kind = pick(0, 2); kind == 1) {
      Weekdays days;
      for (std::uint8_t d = 0; d < 7; ++d)
        if (pick(0, 2) == 0) days.push_back(d);
      // Each weekday is left out two times in three, so about 6 lists in 100 come out empty and
      // get one day here; a rule needs at least one.
      if (days.empty()) days.push_back(static_cast<std::uint8_t>(pick(0, 6)));
      p.then_keep = ThenKeep{days, std::nullopt};
    } else if (kind == 2) {
      MonthDays days;
      if (pick(0, 1) == 0) days.emplace_back(std::string("last"));
      for (int n = pick(0, 3); n > 0; --n) days.emplace_back(static_cast<std::uint32_t>(pick(1, 31)));
      if (days.empty()) days.emplace_back(28u);
      p.then_keep = ThenKeep{std::nullopt, days};
    }
    policies.push_back(std::move(p));
  }

  std::vector<KeepCase> cases;
  const char* const kSuffixes[] = {"", "", "T10:00", "T23:59:59.5+02:00", "Z", "x"};
  const char* const kOddKeys[] = {"", "2024-02-30", "2023-02-29", "2024-13-01", "2024-00-10", "not a date",
                                  "2024/03/01", "20240301", "2024-03-1", "9999-12-31", "0001-01-01"};
  for (int i = 0; i < 4000; ++i) {
    // Mostly recent days, some in years 1 to 3 so that spans step out of the calendar; month ends
    // often, so that a month back lands on a shorter month.
    const std::int64_t year = pick(0, 9) == 0 ? pick(1, 3) : pick(1995, 2030);
    const auto month = static_cast<unsigned>(pick(1, 12));
    // Half the draws start at 31 and the loop below walks down to a real date, so February 2023
    // gives 28.
    auto day = static_cast<unsigned>(pick(0, 1) == 0 ? 31 : pick(1, 31));
    while (!NaiveDateTime::from_civil(year, month, day)) --day;
    const NaiveDateTime today = test::civil_day(year, month, day);
    std::string key;
    if (pick(0, 9) == 0) {
      key = kOddKeys[pick(0, static_cast<int>(std::size(kOddKeys)) - 1)];
    } else {
      // The draw runs from 30 days after today to 900 days before it.
      const auto day = NaiveDateTime::from_days(today.days() - pick(-30, 900));
      // A key before year 1 is dropped because Python's dates start there, so the list may hold
      // fewer than 4000 cases.
      if (!day || day->year() < 1) continue;
      key = ymd(*day) + kSuffixes[pick(0, 5)];
    }
    cases.push_back({&policies[static_cast<std::size_t>(pick(0, 299))], key, today});
  }
  expect_python_agrees(cases);
}

// Chosen rules, each asked about a run of days going back from month ends, leap days and the
// first years, so that every cut-off is crossed where a calendar month or "last" moves it.
TEST(RetentionKeeps, AgreesWithAPythonReadingOfTheRuleOnChosenRulesDayByDay) {
  if (!test::has_program("python3")) GTEST_SKIP() << "python3 is missing";
  const SnapshotRetention policies[] = {
      {Span{30, Days}, ThenKeep{Weekdays{0}, {}}, Span{1, Years}},
      {Span{2, Weeks}, ThenKeep{Weekdays{1, 3, 5}, {}}, Span{26, Weeks}},
      {Span{1, Months}, ThenKeep{{}, MonthDays{"last"}}, Span{13, Months}},
      {{}, ThenKeep{{}, MonthDays{31u}}, {}},
      {{}, ThenKeep{{}, MonthDays{1u, 15u, "last"}}, Span{2, Years}},
      {Span{3, Months}, {}, {}},
      {{}, {}, Span{1, Months}},
      {Span{6, Months}, ThenKeep{{}, MonthDays{29u, 30u}}, Span{5, Years}},
      {Span{1, Years}, {}, Span{4'000'000'000u, Days}},
      {{}, {}, Span{2'000'000, Years}},
      {{}, {}, Span{3, Years}},
      {Span{800, Years}, ThenKeep{Weekdays{6}, {}}, Span{4'000'000'000u, Months}},
      {Span{1, Days}, ThenKeep{Weekdays{2}, {}}, Span{2, Days}},
  };
  // From 2024-03-31 one month back is clamped to 2024-02-29. The days in years 1 and 3 make longer
  // spans leave the calendar, and 9999-12-31 is the last date Python knows.
  std::vector<NaiveDateTime> todays = {civil_day(2024, 3, 31), civil_day(2024, 2, 29), civil_day(2023, 2, 28),
                                       civil_day(2025, 1, 31), civil_day(2024, 12, 31), civil_day(1, 2, 15),
                                       civil_day(3, 1, 31),    civil_day(9999, 12, 31)};
  std::mt19937 random(1999);
  auto below = [&random](std::int64_t n) { return std::uniform_int_distribution<std::int64_t>(0, n - 1)(random); };
  for (int i = 0; i < 6; ++i) todays.push_back(*NaiveDateTime::from_days(civil_day(1900, 1, 1).days() + below(60'000)));

  const char* const odd[] = {"2023-02-29", "2024-04-31", "2024-13-01", "2024/01/01", "short", "",
                             "May 2024 x", "2024-00-10"};
  std::vector<KeepCase> cases;
  for (const NaiveDateTime& today : todays) {
    std::vector<std::string> texts(std::begin(odd), std::end(odd));
    // Steps of 1 to 6 days over 800 days go past a two-year limit, which lies 730 or 731 days
    // back.
    for (std::int64_t back = 0; back < 800; back += 1 + below(6)) {
      const auto day = *NaiveDateTime::from_days(today.days() - back);
      // Going further back only gives earlier days, so the walk ends here; from 0001-02-15 that is
      // after 45 days at most.
      if (day.year() < 1) break;
      texts.push_back(ymd(day) + (below(4) == 0 ? "T10:30:00Z" : ""));
    }
    // 3'650'000 days from year 1 end in year 9994, so these dates keep a four-digit year.
    for (int k = 0; k < 20; ++k) texts.push_back(ymd(*NaiveDateTime::from_days(civil_day(1, 1, 1).days() + below(3'650'000))));
    for (const SnapshotRetention& policy : policies) {
      ASSERT_TRUE(check_retention(policy));
      for (const std::string& text : texts) cases.push_back({&policy, text, today});
    }
  }
  expect_python_agrees(cases);
}

TEST(SnapshotFieldEntry, FirstFieldOfTheExactName) {
  DatasetSchema schema;
  // Two fields share the exact name and a third differs in case, so finding id 2 proves both that
  // case counts and that the first match wins.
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
