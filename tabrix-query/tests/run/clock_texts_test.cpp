/*
 * Checks two small conversions used by a run: a clock reading turned into local date and time
 * texts for an optional zone, and a formula value turned into a number or nothing. The first is
 * tested with fixed instants around date and daylight saving borders, and once with the real
 * clock. The second walks through numbers, texts and truth values.
 */
#include "run/clock_texts.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "platform/clock.hpp"
#include "run/value_number.hpp"

namespace tabrix::query {
namespace {

std::chrono::system_clock::time_point utc_instant(int y, unsigned m, unsigned d, int hh, int mm, int ss, int ms) {
  using namespace std::chrono;
  // The sum counts in milliseconds, so a part below the second can be given. The tests use that to
  // show that the texts cut it off.
  return sys_days(year(y) / month(m) / day(d)) + hours(hh) + minutes(mm) + seconds(ss) + milliseconds(ms);
}

TEST(RunClockTexts, LocalDateAndTimeOfOneReading) {
  struct Case {
    std::optional<std::string_view> zone;
    std::chrono::system_clock::time_point instant;
    std::string_view today, now;
  };
  const auto afternoon = utc_instant(2024, 3, 5, 14, 7, 9, 999);
  // Kiritimati is 14 hours ahead, so 14:07 on 5 March reads 04:07 on 6 March and the date moves
  // too. An absent or unknown zone falls back to UTC. The fraction .999 is dropped, not rounded up
  // to the next second.
  const Case cases[] = {
      {std::nullopt, afternoon, "2024-03-05T00:00:00", "2024-03-05T14:07:09"},
      {"utc", afternoon, "2024-03-05T00:00:00", "2024-03-05T14:07:09"},  // not a name: case counts
      {"No/Such_Zone", afternoon, "2024-03-05T00:00:00", "2024-03-05T14:07:09"},
      {"GMT", afternoon, "2024-03-05T00:00:00", "2024-03-05T14:07:09"},
      {"Pacific/Kiritimati", afternoon, "2024-03-06T00:00:00", "2024-03-06T04:07:09"},
      {"America/Los_Angeles", utc_instant(2024, 1, 1, 5, 0, 0, 0), "2023-12-31T00:00:00", "2023-12-31T21:00:00"},
      // Clocks go forward at 02:00 local: the offset of the instant itself counts.
      {"America/New_York", utc_instant(2024, 3, 10, 6, 59, 59, 500), "2024-03-10T00:00:00", "2024-03-10T01:59:59"},
      {"America/New_York", utc_instant(2024, 3, 10, 7, 0, 0, 0), "2024-03-10T00:00:00", "2024-03-10T03:00:00"},
      {"Asia/Kolkata", utc_instant(2024, 12, 31, 18, 30, 0, 0), "2025-01-01T00:00:00", "2025-01-01T00:00:00"},
  };
  for (const Case& c : cases) {
    const ClockTexts texts = clock_texts_at(c.instant, c.zone);
    EXPECT_EQ(texts.today, c.today) << c.zone.value_or("(none)");
    EXPECT_EQ(texts.now, c.now) << c.zone.value_or("(none)");
  }
  // The real time is unknown to the test, so just the form is checked: 19 characters, and the same
  // date in both texts. Both come from one call, which keeps them on the same day around midnight.
  const ClockTexts now = run_clock_texts(*qvr::platform::real_clock(), "Europe/Berlin");
  EXPECT_EQ(now.now.size(), 19u);
  EXPECT_EQ(now.now.substr(0, 10) + "T00:00:00", now.today);
}

TEST(ValueAsNumber, NumbersTextsAndTruth) {
  using formula::FormulaValue;
  const double inf = std::numeric_limits<double>::infinity();
  // Infinities and NaN count as no number, and so does "1e999", which is too large for a double.
  // Texts may have spaces around them, a dollar sign and thousands separators: "$1,200" gives
  // 1200.
  const std::pair<FormulaValue, std::optional<double>> cases[] = {
      {FormulaValue(), std::nullopt},
      {FormulaValue::number(2.5), 2.5},
      {FormulaValue::number(inf), std::nullopt},
      {FormulaValue::number(-inf), std::nullopt},
      {FormulaValue::number(std::nan("")), std::nullopt},
      {FormulaValue::text(""), std::nullopt},
      {FormulaValue::text(" 12 "), 12},
      {FormulaValue::text("$1,200"), 1200},
      {FormulaValue::text("abc"), std::nullopt},
      {FormulaValue::text("1e999"), std::nullopt},
      {FormulaValue::boolean(true), 1},
      {FormulaValue::boolean(false), 0},
  };
  for (const auto& [value, number] : cases) EXPECT_EQ(value_as_number(value), number) << formula::formula_value_text(value);
}

}  // namespace
}  // namespace tabrix::query
