// The date arithmetic checked against outside calendars: Node's Date.UTC and getUTC* functions,
// and Python's ISO calendar.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "tabrix-core/time/civil_days.hpp"
#include "tabrix-formula/dates.hpp"
#include "tabrix-formula/js.hpp"
#include "tabrix-testing/case_random.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/temp_folder.hpp"
#include "oracle_agreement.hpp"

namespace tabrix::formula {
namespace {

using core::test::CaseRandom;

constexpr std::size_t kDateSamples = 100'000;

// A date field as callers hand it over: mostly in or near its range, sometimes far out, sometimes
// with a fraction to truncate, now and then not finite.
double draw_field(CaseRandom& random, double low, double high) {
  // Counts both ends, so -14 to 25 spans 40 values. The bounds must be whole numbers with low no
  // greater than high, or the conversion to unsigned loses its meaning.
  const auto span = static_cast<std::uint64_t>(high - low + 1);
  double x = low + static_cast<double>(random.below(span));
  switch (random.below(12)) {
    case 0: return x + (random.chance(2) ? 0.75 : -0.75);
    // Scales the field far out of its range while keeping it whole: 12 becomes 1,200,000 plus up
    // to 999, which forces long carries.
    case 1: return x * 1e5 + static_cast<double>(random.below(1000));
    case 2: return static_cast<double>(static_cast<std::int64_t>(random.below(2'000'000'000))) - 1e9;
    case 3: {
      const double odd[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity(), 1e300, -1e300, -0.0};
      // Mostly falls back to the plain value, since one NaN or infinity spoils the whole sample
      // and would hide the other fields.
      return random.chance(4) ? random.pick(odd) : x;
    }
    default: return x;
  }
}

double draw_year(CaseRandom& random) {
  switch (random.below(5)) {
    case 0: return static_cast<double>(random.below(100));  // read as 1900–1999
    // This case and the next stay within three years of either end of the time range, where a
    // carry in another field decides whether a date exists.
    case 1: return 275760 - static_cast<double>(random.below(3));
    case 2: return -271821 + static_cast<double>(random.below(3));
    case 3: return draw_field(random, -300'000, 300'000);
    default: return draw_field(random, 1000, 2200);
  }
}

// Each sample is six doubles: year, month from 0, day, hour, minute, second. Node and the C++
// functions both turn it into four parts joined by " | ": the time value, its fields, the date
// text and the length of a month.
TEST(DatesOracle, UtcTimeValueAndFieldsFollowDateUtc) {
  if (!core::test::has_program("node")) GTEST_SKIP() << "node is not installed";
  CaseRandom random;
  std::vector<std::string> samples;
  for (std::size_t i = 0; i < kDateSamples; ++i) {
    // A braced list is evaluated from left to right, so the draws happen in a fixed order.
    const double parts[] = {draw_year(random),         draw_field(random, -14, 25), draw_field(random, -40, 70),
                            draw_field(random, -30, 50), draw_field(random, -90, 150), draw_field(random, -90, 150)};
    std::string sample;
    // Raw bytes carry fractions, -0 and NaN across without rounding. Six numbers of 8 bytes make
    // the offsets 8 * i on both sides.
    for (const double p : parts) sample += test::double_bytes(p);
    samples.push_back(std::move(sample));
  }
  const auto answers = core::test::node_answers(R"(b => {
      const a = [0, 1, 2, 3, 4, 5].map(i => b.readDoubleBE(8 * i));
      const t = Date.UTC(...a);
      const d = new Date(t);
      const pad = (n, w) => String(n).padStart(w, '0');
      const fields = Number.isNaN(t) ? '-' : [d.getUTCFullYear(), d.getUTCMonth() + 1, d.getUTCDate(),
          d.getUTCHours(), d.getUTCMinutes(), d.getUTCSeconds(), d.getUTCDay()].join(' ');
      const text = `${pad(d.getUTCFullYear(), 4)}-${pad(d.getUTCMonth() + 1, 2)}-${pad(d.getUTCDate(), 2)}T` +
          `${pad(d.getUTCHours(), 2)}:${pad(d.getUTCMinutes(), 2)}:${pad(d.getUTCSeconds(), 2)}`;
      const last = new Date(Date.UTC(a[0], a[1], 0)).getUTCDate();
      return [bits(t), fields, text, String(last)].join(' | ');
    })", samples);
  // A missing node skips the test above, but a node that is there and gives no answers fails it.
  ASSERT_TRUE(answers);
  test::expect_agreement(
      "node", samples, *answers,
      [](const std::string& s) {
        double a[6];
        for (std::size_t i = 0; i < 6; ++i) a[i] = test::bytes_double(std::string_view(s).substr(8 * i));
        const double t = utc_time_value(a[0], a[1], a[2], a[3], a[4], a[5]);
        // NaN has many bit patterns, so it is written as a word and not as bytes.
        std::string out = std::isnan(t) ? "NaN" : core::test::hex_line(test::double_bytes(t));
        out += " | ";
        if (const auto f = utc_fields_from_time(t)) {
          for (const std::int64_t v : {f->year, std::int64_t{f->month}, std::int64_t{f->day}, std::int64_t{f->hour},
                                       std::int64_t{f->minute}, std::int64_t{f->second}, std::int64_t{f->weekday}})
            out += std::to_string(v) + " ";
          // The loop leaves a space after the last field, which the script's join(' ') does not
          // have.
          out.pop_back();
        } else {
          out += "-";
        }
        // The text function counts months from 1 and Date.UTC from 0, hence the + 1.
        out += " | " + date_time_text_from_parts(a[0], a[1] + 1, a[2], a[3], a[4], a[5]);
        // No + 1 here: the script asks for day 0 of month a[1], which is the last day of the month
        // before, and that is month a[1] when counted from 1.
        out += " | " + js_number_to_text(days_in_month(a[0], a[1]));
        return out;
      },
      [](const std::string& s) {
        std::string out = "Date.UTC(";
        for (std::size_t i = 0; i < 6; ++i) {
          char buf[40];
          // 17 significant digits are enough to name a double exactly, so the printed call can be
          // repeated in node as it stands.
          std::snprintf(buf, sizeof buf, "%s%.17g", i ? ", " : "", test::bytes_double(std::string_view(s).substr(8 * i)));
          out += buf;
        }
        return out + ")";
      });
}

// Prints the ISO week, the weekday, the days since 1970 and the next date. The % 7 turns Python's
// Sunday, 7, into the 0 that date_weekday uses.
constexpr std::string_view kIsoCalendar = R"(
import sys, datetime
epoch = datetime.date(1970, 1, 1)
for line in sys.stdin.read().split():
    d = datetime.date.fromisoformat(bytes.fromhex(line).decode())
    print(d.isocalendar()[1], d.isoweekday() % 7, (d - epoch).days, (d + datetime.timedelta(days=1)).isoformat())
)";

TEST(DatesOracle, WeeksWeekdaysAndDayNumbersFollowTheIsoCalendar) {
  if (!core::test::has_program("python3")) GTEST_SKIP() << "python3 is not installed";
  std::vector<std::string> samples;
  char buf[16];
  // Every day from 1990 to 2040, then days from all over the years 1000–9999.
  for (std::int64_t day = core::days_from_civil(1990, 1, 1), end = core::days_from_civil(2041, 1, 1); day < end;
       ++day) {
    // Day number times milliseconds per day gives midnight. The result is used unchecked because
    // these years lie well inside the time range.
    const auto f = utc_fields_from_time(static_cast<double>(day) * 86'400'000);
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", static_cast<int>(f->year), f->month, f->day);
    samples.emplace_back(buf);
  }
  CaseRandom random;
  for (int i = 0; i < 20'000; ++i) {
    const std::int64_t first = core::days_from_civil(1000, 1, 1);
    const std::int64_t last = core::days_from_civil(9999, 12, 30);  // so that the next day reads too
    // The + 1 makes the last day itself a possible draw.
    const std::int64_t day = first + static_cast<std::int64_t>(random.below(static_cast<std::uint64_t>(last - first + 1)));
    const auto f = utc_fields_from_time(static_cast<double>(day) * 86'400'000);
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", static_cast<int>(f->year), f->month, f->day);
    samples.emplace_back(buf);
  }
  core::test::TempFolder folder;
  const auto script = folder.write("iso.py", kIsoCalendar);
  const auto answers = core::test::answers_per_sample("python3 '" + script.string() + "'", samples);
  ASSERT_TRUE(answers);
  test::expect_agreement(
      "python", samples, *answers,
      [](const std::string& s) {
        std::string next = add_days_to_date_text(s, 1);
        // Cuts "T00:00:00" off, leaving the ten characters that isoformat prints.
        next.resize(10);
        return js_number_to_text(iso_week_number(s)) + " " + js_number_to_text(date_weekday(s)) + " " +
               js_number_to_text(date_day_number(s)) + " " + next;
      },
      [](const std::string& s) { return s; });
}

}  // namespace
}  // namespace tabrix::formula
