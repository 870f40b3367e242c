// The keep rule of snapshot retention against a short Python reference of the same rule written
// with Python's own calendar: calendar months and years clamped to the end of a shorter month,
// "last" days, spans that reach past the first year, and dates the calendar lacks.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sstream>
#include <string>
#include <vector>

#include "tabrix-core/dataset/snapshot.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-testing/case_random.hpp"
#include "tabrix-testing/dataset_fixtures.hpp"
#include "tabrix-testing/outside_program.hpp"

namespace tabrix::core {
namespace {

using test::civil_day;
using enum SpanUnit;
using Weekdays = std::vector<std::uint8_t>;
using MonthDays = std::vector<MonthDay>;

// Reads one JSON case a line: {"policy": <the rule's JSON form>, "today": "Y-M-D", "text": ...};
// prints 1 when the rule keeps the text's date, else 0. Python's dates stop at year 1, so a cut-off
// before that is "no cut-off": every date Python can hold lies after it.
constexpr const char* kOracle = R"PY(
import calendar, datetime, json, sys

def months_before(d, n):
    index = d.year * 12 + d.month - 1 - n
    y, m = divmod(index, 12)
    if y < 1:
        return None
    return datetime.date(y, m + 1, min(d.day, calendar.monthrange(y, m + 1)[1]))

def cutoff(span, today):
    count, unit = span["count"], span["unit"]
    if unit in ("days", "weeks"):
        ordinal = today.toordinal() - count * (7 if unit == "weeks" else 1)
        return datetime.date.fromordinal(ordinal) if ordinal >= 1 else None
    return months_before(today, count * (12 if unit == "years" else 1))

def keeps(policy, text, today):
    if len(text.encode()) < 10:
        return True
    try:
        d = datetime.datetime.strptime(text[:10], "%Y-%m-%d").date()
    except ValueError:
        return True
    if policy["dropOlderThan"] is not None:
        c = cutoff(policy["dropOlderThan"], today)
        if c is not None and d < c:
            return False
    if policy["keepAll"] is not None:
        c = cutoff(policy["keepAll"], today)
        if c is None or d >= c:
            return True
    then = policy["thenKeep"]
    if then is None:
        return True
    if "weekdays" in then:
        return (d.weekday() + 1) % 7 in then["weekdays"]
    last = calendar.monthrange(d.year, d.month)[1]
    return any(m == d.day or (m == "last" and d.day == last) for m in then["monthDays"])

for line in open(sys.argv[1]):
    case = json.loads(line)
    today = datetime.date.fromisoformat(case["today"])
    print(1 if keeps(case["policy"], case["text"], today) else 0)
)PY";

std::string ymd(const NaiveDateTime& d) { return fmt::format("{:04}-{:02}-{:02}", d.year(), d.month(), d.day()); }

TEST(RetentionKeepsOracle, AgreesWithPythonsCalendar) {
  if (!test::has_program("python3")) GTEST_SKIP() << "python3 is not installed";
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
  // Month ends and leap days move a calendar cut-off; days near the first year let spans run past
  // it.
  std::vector<NaiveDateTime> todays = {civil_day(2024, 3, 31), civil_day(2024, 2, 29), civil_day(2023, 2, 28),
                                       civil_day(2025, 1, 31), civil_day(2024, 12, 31), civil_day(1, 2, 15),
                                       civil_day(3, 1, 31),    civil_day(9999, 12, 31)};
  test::CaseRandom random;
  for (int i = 0; i < 6; ++i)
    todays.push_back(*NaiveDateTime::from_days(civil_day(1900, 1, 1).days() + static_cast<std::int64_t>(random.below(60'000))));

  std::vector<std::string> lines;
  std::vector<std::pair<std::size_t, std::string>> asked;  // policy, text
  std::vector<NaiveDateTime> asked_today;
  const char* const odd[] = {"2023-02-29", "2024-04-31", "2024-13-01", "2024/01/01", "short", "",
                             "May 2024 x", "2024-00-10"};
  for (const NaiveDateTime& today : todays) {
    std::vector<std::string> texts(std::begin(odd), std::end(odd));
    for (std::int64_t back = 0; back < 800; back += 1 + static_cast<std::int64_t>(random.below(6))) {
      const auto day = *NaiveDateTime::from_days(today.days() - back);
      if (day.year() < 1) break;
      texts.push_back(ymd(day) + (random.chance(4) ? "T10:30:00Z" : ""));
    }
    for (int k = 0; k < 20; ++k)
      texts.push_back(ymd(*NaiveDateTime::from_days(civil_day(1, 1, 1).days() + static_cast<std::int64_t>(random.below(3'650'000)))));
    for (std::size_t p = 0; p < std::size(policies); ++p) {
      ASSERT_TRUE(check_retention(policies[p])) << "policy " << p;
      for (const std::string& text : texts) {
        lines.push_back(fmt::format(R"({{"policy":{},"today":"{}","text":"{}"}})",
                                    json::write_json_text(policies[p]), ymd(today), text));
        asked.emplace_back(p, text);
        asked_today.push_back(today);
      }
    }
  }

  const std::optional<std::string> answer = test::python_output(kOracle, lines);
  ASSERT_TRUE(answer) << "python3 failed";
  std::istringstream out(*answer);
  std::string expected;
  int differing = 0;
  for (std::size_t i = 0; i < asked.size(); ++i) {
    ASSERT_TRUE(std::getline(out, expected)) << "python stopped after " << i << " cases";
    const bool kept = retention_keeps(policies[asked[i].first], asked[i].second, asked_today[i]);
    if ((kept ? "1" : "0") == expected) continue;
    ADD_FAILURE() << lines[i] << ": kept " << kept << " but python says " << expected;
    if (++differing == 20) break;
  }
}

}  // namespace
}  // namespace tabrix::core
