// DATE, DATEADD, EOMONTH and DATEDIFF checked against the same rules written over Node's Date.UTC
// and getUTC* functions, on generated arguments: parts far outside their ranges, years 0–99 (which
// Date.UTC reads as 1900–1999), fractions, counts that leave the time range, and dates that pass as
// written without being calendar dates.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "oracle_agreement.hpp"
#include "row_functions.hpp"
#include "tabrix-formula/js.hpp"
#include "tabrix-testing/case_random.hpp"
#include "tabrix-testing/outside_program.hpp"

namespace tabrix::formula {
namespace {

using core::test::CaseRandom;

// This count applies to each function separately, so the four instances together compare 400,000
// samples.
constexpr std::size_t kDateFnSamples = 100'000;

// A sample is fields joined by "|": the function's name, then each argument, numbers as the
// hexadecimal digits of their IEEE bytes (so that every double travels exactly), "-" for an
// argument left out.
constexpr std::string_view kDateFnModel = R"(b => {
  const f = b.toString('utf8').split('|');
  const num = h => Buffer.from(h, 'hex').readDoubleBE(0);
  const pad = (n, w) => String(n).padStart(w, '0');
  const out = v => v === undefined ? 'blank' : typeof v === 'string' ? 't:' + v
      : 'n:' + (Object.is(v, -0) ? '-0' : String(v));
  const stamp = (t, withTime) => {
    const d = new Date(t);
    return `${pad(d.getUTCFullYear(), 4)}-${pad(d.getUTCMonth() + 1, 2)}-${pad(d.getUTCDate(), 2)}T` +
        (withTime ? `${pad(d.getUTCHours(), 2)}:${pad(d.getUTCMinutes(), 2)}:${pad(d.getUTCSeconds(), 2)}`
                  : '00:00:00');
  };
  const asDate = s => s.length === 10 ? s + 'T00:00:00' : s.slice(0, 19);
  const part = (s, i, n) => Number(s.slice(i, i + n));
  const unit = u => u.trim().toLowerCase().replace(/s$/, '');
  const lastDay = (y, m) => new Date(Date.UTC(y, m, 0)).getUTCDate();
  const shift = (y, m, k) => { const t = (m - 1) + y * 12 + k; return [Math.floor(t / 12), ((t % 12) + 12) % 12 + 1]; };
  switch (f[0]) {
    case 'DATE': {
      const a = f.slice(1).map(num);
      if (!a.every(x => Number.isFinite(x))) return out();
      const [y, m, d] = a.map(Math.trunc);
      return out(stamp(Date.UTC(y, m - 1, d), true));
    }
    case 'EOMONTH': {
      const s = asDate(f[1]);
      let months = 0;
      if (f[2] !== '-') {
        const x = num(f[2]);
        if (!Number.isFinite(x)) return out();
        months = Math.trunc(x);
      }
      const [ty, tm] = shift(part(s, 0, 4), part(s, 5, 2), months);
      return out(stamp(Date.UTC(ty, tm - 1, lastDay(ty, tm)), true));
    }
    case 'DATEADD': {
      const x = num(f[2]);
      if (!Number.isFinite(x)) return out();
      const s = asDate(f[1]);
      const [y, mo, d, h, mi, se] = [0, 5, 8, 11, 14, 17].map(i => part(s, i, i ? 2 : 4));
      if (!(y >= 1000 && y <= 9999 && mo >= 1 && mo <= 12 && d >= 1 && d <= lastDay(y, mo) && h <= 23 &&
            mi <= 59 && se <= 59))
        return out();
      const n = Math.trunc(x);
      let k;
      switch (unit(f[3])) {
        case 'd': case 'day': return out(stamp(Date.UTC(y, mo - 1, d + n), false));
        case 'w': case 'wk': case 'week': return out(stamp(Date.UTC(y, mo - 1, d + 7 * n), false));
        case 'm': case 'month': k = n; break;
        case 'q': case 'quarter': k = 3 * n; break;
        case 'y': case 'year': k = 12 * n; break;
        default: return out();
      }
      const [ty, tm] = shift(y, mo, k);
      return out(stamp(Date.UTC(ty, tm - 1, Math.min(d, lastDay(ty, tm)), h, mi, se), true));
    }
    case 'DATEDIFF': {
      const s = asDate(f[1]), e = asDate(f[2]);
      const day = t => Math.round(Date.UTC(part(t, 0, 4), part(t, 5, 2) - 1, part(t, 8, 2)) / 864e5);
      const years = part(e, 0, 4) - part(s, 0, 4), em = part(e, 5, 2), sm = part(s, 5, 2);
      switch (unit(f[3])) {
        case 'd': case 'day': return out(day(e) - day(s));
        case 'w': case 'wk': case 'week': return out(Math.trunc((day(e) - day(s)) / 7));
        case 'm': case 'month': return out((em - sm) + 12 * years);
        case 'q': case 'quarter': return out((Math.floor((em - 1) / 3) - Math.floor((sm - 1) / 3)) + 4 * years);
        case 'y': case 'year': return out(years);
        default: return out();
      }
    }
  }
  return 'unknown function ' + f[0];
})";

// The bytes must come most significant first, because the model reads them with `readDoubleBE`.
// Hexadecimal digits also keep the field free of "|" and of the lone "-" that marks an argument
// left out.
std::string date_fn_hex_number(double x) { return core::test::hex_line(test::double_bytes(x)); }

// Undoes `date_fn_hex_number`, taking two digits per byte: "3f" becomes 63. A non-hexadecimal pair
// would make `std::stoi` throw, and an odd last digit would be ignored.
double date_fn_number_from_hex(std::string_view hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return test::bytes_double(bytes);
}

// A number argument: mostly within `low`–`high`, now and then with a fraction to truncate, far out
// of any range, or not finite (which reads as no number).
double date_fn_draw_number(CaseRandom& random, double low, double high) {
  // Both ends are included: -30 to 40 gives 71 possible values. `high` must not be below `low`,
  // since a negative double cannot be converted to an unsigned integer.
  const double x = low + static_cast<double>(random.below(static_cast<std::uint64_t>(high - low + 1)));
  switch (random.below(16)) {
    // Fractions on both sides of zero tell truncation from rounding down: -3 + 0.5 is -2.5, which
    // truncates to -2 but would round down to -3.
    case 0: return x + (random.chance(2) ? 0.5 : -0.999);
    case 1: return x * 1e4 + static_cast<double>(random.below(97));
    case 2: {
      // NaN and the infinities make the model answer blank, whereas 1e300 is finite, passes that
      // check and fails only as a date. The values from -0.5 to 0.5 all truncate to a zero, some
      // of them to negative zero.
      const double odd[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity(), 1e300, -1e300, -0.0, 0.5, -0.5};
      return random.pick(odd);
    }
    default: return x;
  }
}

double date_fn_draw_year(CaseRandom& random) {
  switch (random.below(6)) {
    case 0: return static_cast<double>(random.below(100));
    // JavaScript time ends on 13 September 275760, so in this year the month and day decide
    // whether the date exists.
    case 1: return 275760 - static_cast<double>(random.below(2));
    // The first JavaScript date is 20 April of the year -271821, which makes this the matching
    // edge at the other end.
    case 2: return -271821 + static_cast<double>(random.below(2));
    case 3: return date_fn_draw_number(random, -300'000, 300'000);
    default: return date_fn_draw_number(random, 1000, 2200);
  }
}

// A count of days, weeks, months, quarters or years: small, or large enough to reach the ends of
// the time range, which lie about 3.3 million months away.
double date_fn_draw_count(CaseRandom& random) {
  switch (random.below(4)) {
    // As months this is about 283,000 years, enough to pass either end from any starting year
    // between 1000 and 9999. As days it is only some 9,300 years.
    case 0: return date_fn_draw_number(random, -3'400'000, 3'400'000);
    // As months this reaches 10,000 years, so going back can land in years 0–99, where `Date.UTC`
    // shifts the target: 24,000 months before 2000 is year 0, read as 1900.
    case 1: return date_fn_draw_number(random, -120'000, 120'000);
    default: return date_fn_draw_number(random, -60, 60);
  }
}

// The width is a minimum and does not cut longer numbers, so callers pass at most 99 and split a
// year in two: 1907 becomes "19" and "07".
std::string date_fn_two(std::uint64_t n) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02u", static_cast<unsigned>(n));
  return buf;
}

// A text in the year-month-day form that passes as written: any four-digit year (0000–0099 among
// them), months 00–19 and days 00–39, with or without a time of day.
std::string date_fn_draw_written_date(CaseRandom& random) {
  // The years below 100 get a branch of their own because the even draw over 10,000 years would
  // hit them only once in a hundred.
  const std::uint64_t year = random.chance(8) ? random.below(100) : random.below(10'000);
  std::string text = date_fn_two(year / 100) + date_fn_two(year % 100) + "-";
  text += date_fn_two(random.chance(6) ? random.below(20) : 1 + random.below(12)) + "-";
  // Days 1 to 28 exist in every month; the wider branch adds day 00 and days past the month's end.
  // For DATEDIFF the model lets those roll over, so 2023-02-31 counts as 3 March.
  text += date_fn_two(random.chance(6) ? random.below(40) : 1 + random.below(28));
  if (random.chance(2))
    text += "T" + date_fn_two(random.below(24)) + ":" + date_fn_two(random.below(60)) + ":" + date_fn_two(random.below(60));
  return text;
}

// A calendar date with its time of day, now and then just outside what a date may be.
std::string date_fn_draw_calendar_date(CaseRandom& random) {
  // Years 100 to 999 have four digits in the text but lie below 1000, the least year the model
  // accepts for DATEADD.
  const std::uint64_t year = random.chance(20) ? 100 + random.below(900) : 1000 + random.below(9000);
  const std::uint64_t month = random.chance(30) ? 13 : 1 + random.below(12);
  // Days 28 to 32 straddle the ends of months: 2024-02-29 is accepted, 2023-02-29 gives blank, and
  // 32 is never a day. Days 29 to 31 also exercise the cut to the last day of a shorter target
  // month.
  const std::uint64_t day = random.chance(4) ? 28 + random.below(5) : 1 + random.below(28);
  std::string text = date_fn_two(year / 100) + date_fn_two(year % 100) + "-" + date_fn_two(month) + "-" + date_fn_two(day);
  // Hour 24 is refused by the model, which allows 0 to 23. A date without a time is read as
  // midnight.
  if (random.chance(2))
    text += "T" + date_fn_two(random.chance(30) ? 24 : random.below(24)) + ":" + date_fn_two(random.below(60)) + ":" +
            date_fn_two(random.below(60));
  return text;
}

// The model trims, lowers the case and drops a single final "s". So "ms" becomes "m" and means
// months, "dayss" becomes "days" and is unknown, and "s" becomes empty and is unknown too. The
// last entry is wrapped in a no-break and an ideographic space, both of which JavaScript's `trim`
// removes.
constexpr const char* kDateFnUnits[] = {
    "day",  "days",  "d",     "D",        " Day ",  "week",    "weeks",  "w",         "wk",    "wks",
    "WEEK", "month", "months", "m",       "ms",     "MONTH",   "quarter", "q",        "qs",    "Quarters",
    "year", "y",     "years", "YEAR",     "hour",   "",        "s",       "dayss",    "yr",    "\u00a0week\u3000",
};

// Fields must follow the order in which both the model and `date_fn_ours` read them. No field may
// contain "|", as there is no escaping.
std::string date_fn_draw_sample(CaseRandom& random, std::string_view function) {
  std::string sample(function);
  const auto add = [&sample](const std::string& field) { sample += "|" + field; };
  if (function == "DATE") {
    add(date_fn_hex_number(date_fn_draw_year(random)));
    // Months outside 1 to 12 must carry into the year: month 40 of 2000 is April 2003, and month
    // -30 is June 1997.
    add(date_fn_hex_number(date_fn_draw_number(random, -30, 40)));
    // JavaScript time spans 100 million days on each side of 1970, so the wide draw can leave it,
    // while the narrow one mostly crosses months and a year or so.
    add(date_fn_hex_number(random.chance(10) ? date_fn_draw_number(random, -200'000'000, 200'000'000)
                                             : date_fn_draw_number(random, -400, 400)));
  } else if (function == "EOMONTH") {
    add(date_fn_draw_written_date(random));
    // A missing count means zero months in the model, which gives the end of the month of the date
    // itself.
    add(random.chance(5) ? "-" : date_fn_hex_number(date_fn_draw_count(random)));
  } else if (function == "DATEADD") {
    const std::string date = date_fn_draw_calendar_date(random);
    add(date);
    // An even draw over millions of months would almost never land in the first or last month of
    // the range, so these counts are worked out from the date.
    if (random.chance(8)) {
      // Months that land within a month of either end of the time range, where a month's first days
      // are still dates and its last ones no longer are.
      const double year = std::stod(date.substr(0, 4));
      const double month = std::stod(date.substr(5, 2));
      // The distance in months to September 275760 or April -271821. From January 2000 the first
      // is 273,760 × 12 + 8 = 3,285,128, and the second is -273,821 × 12 + 3 = -3,285,849.
      const double end = random.chance(2) ? (275760 - year) * 12 + (9 - month) : (-271821 - year) * 12 + (4 - month);
      // Adds -1, 0 or 1, so the target is the edge month or one of its neighbours.
      add(date_fn_hex_number(end + static_cast<double>(random.below(3)) - 1));
      add("month");
    } else {
      add(date_fn_hex_number(date_fn_draw_count(random)));
      add(random.pick(kDateFnUnits));
    }
  } else {
    // The two dates are drawn independently, so the end often comes before the start and negative
    // differences are covered.
    add(date_fn_draw_written_date(random));
    add(date_fn_draw_written_date(random));
    add(random.pick(kDateFnUnits));
  }
  return sample;
}

// The spelling must match the model's `out` exactly, prefixes included, because the two sides are
// compared as lines of text.
std::string date_fn_result_line(const FormulaValue& value) {
  switch (value.kind()) {
    case ValueKind::Blank: return "blank";
    case ValueKind::Number: {
      const double x = value.as_number();
      // JavaScript's `String(-0)` gives "0", so both sides write negative zero specially. It does
      // occur: a DATEDIFF of -3 days in weeks is -3 / 7, which truncates to -0.
      return "n:" + (x == 0 && std::signbit(x) ? std::string("-0") : js_number_to_text(x));
    }
    case ValueKind::Text: return "t:" + value.as_text();
    // The model has no such answer, so a boolean result from any of these functions shows up as a
    // disagreement.
    case ValueKind::Boolean: return value.as_boolean() ? "TRUE" : "FALSE";
  }
  return "?";
}

// Arguments are rebuilt from the very line the model receives, so both sides start from the same
// bits. The sample must not be empty, as its last character and first field are read unchecked.
std::string date_fn_ours(const std::string& sample) {
  std::vector<std::string> fields;
  std::istringstream in(sample);
  // `std::getline` yields nothing after a final "|", so a sample whose unit is the empty text
  // would come out one argument short without the next line.
  for (std::string field; std::getline(in, field, '|');) fields.push_back(field);
  if (sample.back() == '|') fields.emplace_back();  // an empty last field
  const std::string& name = fields[0];
  std::vector<FormulaValue> args;
  for (std::size_t i = 1; i < fields.size(); ++i) {
    const bool number = (name == "DATE") || (name == "EOMONTH" && i == 2) || (name == "DATEADD" && i == 2);
    // Stopping here gives the evaluator a shorter argument list instead of a blank in that place.
    // This works because only the last argument, the EOMONTH count, is ever left out.
    if (number && fields[i] == "-") break;  // left out
    args.push_back(number ? FormulaValue::number(date_fn_number_from_hex(fields[i])) : FormulaValue::text(fields[i]));
  }
  // Any name other than the first three falls through to DATEDIFF, so a new function needs its own
  // branch here as well as in the sampler and the model.
  const RowEvaluator function = name == "DATE"      ? row_functions::eval_date
                                : name == "EOMONTH" ? row_functions::eval_eomonth
                                : name == "DATEADD" ? row_functions::eval_dateadd
                                                    : row_functions::eval_datediff;
  return date_fn_result_line(function(args, EvalContext{}));
}

class DateFunctionsOracle : public ::testing::TestWithParam<std::string_view> {};

// Where a date leaves the time range the model does not answer blank: it formats the parts of an
// invalid date, giving text such as "0NaN-NaN-NaNTNaN:NaN:NaN", and the evaluators are held to
// that same text.
TEST_P(DateFunctionsOracle, FollowsDateUtc) {
  if (!core::test::has_program("node")) GTEST_SKIP() << "node is not installed";
  CaseRandom random;
  std::vector<std::string> samples;
  for (std::size_t i = 0; i < kDateFnSamples; ++i) samples.push_back(date_fn_draw_sample(random, GetParam()));
  const auto answers = core::test::node_answers(kDateFnModel, samples);
  // Stops the test when there are no answers, since the next line dereferences them.
  ASSERT_TRUE(answers);
  test::expect_agreement("node", samples, *answers, date_fn_ours, [](const std::string& s) { return s; });
}

// The parameter becomes part of the test's name, where GoogleTest allows only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Functions, DateFunctionsOracle, ::testing::Values("DATE", "EOMONTH", "DATEADD", "DATEDIFF"),
                         [](const ::testing::TestParamInfo<std::string_view>& info) { return std::string(info.param); });

}  // namespace
}  // namespace tabrix::formula
