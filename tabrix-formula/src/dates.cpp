/*
 * Date functions of the formula language, giving the results a script engine's UTC dates would.
 * Text is cut into year, month and day, utc_time_value turns these into milliseconds since
 * 1970-01-01 UTC, and utc_fields_from_time turns milliseconds back into calendar fields for
 * printing or counting. Parts beyond their range carry over instead of failing. NaN stands for "no
 * date" along the whole path, and each public function ends it in its own way, as NaN or as a text
 * with NaN in it.
 */
#include "tabrix-formula/dates.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "tabrix-core/text/text.hpp"
#include "tabrix-core/time/civil_days.hpp"
#include "tabrix-formula/js.hpp"

namespace tabrix::formula {
namespace {

constexpr double kNoTimeValue = std::numeric_limits<double>::quiet_NaN();
constexpr double kMsPerDay = 86'400'000;
// The year is padded to four places, so "NaN" becomes "0NaN"; the two-place parts are already
// longer than their width.
constexpr std::string_view kNaNDateTime = "0NaN-NaN-NaNTNaN:NaN:NaN";

bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// "DDDD-DD-DD" at the start of `text`.
bool starts_with_ymd(std::string_view text) noexcept {
  // The length test must come first, because the loop indexes ten characters. Only the shape is
  // checked: "2024-99-99" passes.
  if (text.size() < 10) return false;
  for (std::size_t i = 0; i < 10; ++i) {
    const bool dash = i == 4 || i == 7;
    if (dash ? text[i] != '-' : !is_ascii_digit(text[i])) return false;
  }
  return true;
}

// Year, month and day from the UTF-16 units where a date text keeps them, read as the front end
// reads them: each piece through Number().
struct TextYmd {
  double year, month, day;
};
// The characters at 4 and 7 are skipped, not checked, so "2024/03/05" reads like "2024-03-05".
// Callers that need dashes test starts_with_ymd first.
TextYmd read_text_ymd(std::string_view text) {
  return {js_string_to_number(js_slice(text, 0, 4)), js_string_to_number(js_slice(text, 5, 7)),
          js_string_to_number(js_slice(text, 8, 10))};
}

// Midnight UTC of the date in the text; a time after the date is ignored. Months count from 1 in
// text but from 0 in utc_time_value, hence the minus one.
double text_date_time_value(std::string_view text) {
  const TextYmd ymd = read_text_ymd(text);
  return utc_time_value(ymd.year, ymd.month - 1, ymd.day, 0, 0, 0);
}

std::string padded(double value, std::size_t width) { return js_pad_number(value, width); }

std::string date_text(const UtcFields& f, bool with_time) {
  std::string out = padded(static_cast<double>(f.year), 4);
  out += '-';
  out += padded(f.month, 2);
  out += '-';
  out += padded(f.day, 2);
  if (!with_time) return out + "T00:00:00";
  out += 'T';
  out += padded(f.hour, 2);
  out += ':';
  out += padded(f.minute, 2);
  out += ':';
  out += padded(f.second, 2);
  return out;
}

}  // namespace

double utc_time_value(double year, double month_index, double day, double hours, double minutes,
                      double seconds) noexcept {
  // This has to precede the integer casts below, which are undefined for NaN and infinity.
  if (!std::isfinite(year) || !std::isfinite(month_index) || !std::isfinite(day) || !std::isfinite(hours) ||
      !std::isfinite(minutes) || !std::isfinite(seconds))
    return kNoTimeValue;
  year = std::trunc(year);
  month_index = std::trunc(month_index);
  // Years 0 to 99 mean 1900 to 1999, so a text year "0024" becomes 1924. The shift comes before
  // the month carry: year 99 with month index 12 is January 2000.
  if (year >= 0 && year <= 99) year += 1900;
  // Rounding down makes negative months go back a year: index -1 gives the year before and month
  // 11, December. Index 14 gives the next year and month 2, March.
  const double carried_year = year + std::floor(month_index / 12);
  if (std::fabs(carried_year) > 1'000'000) return kNoTimeValue;
  // 0–11 whenever the month index is small enough to leave the year in range on its own; a huge
  // index that a huge year cancels is no date either.
  const double month = month_index - std::floor(month_index / 12) * 12;
  if (!(month >= 0 && month < 12)) return kNoTimeValue;
  const auto first = static_cast<double>(
      core::days_from_civil(static_cast<std::int64_t>(carried_year), static_cast<unsigned>(month) + 1, 1));
  // The script engine's MakeDay, MakeTime and MakeDate, in its order of double operations.
  const double days = first + std::trunc(day) - 1;
  const double time = std::trunc(hours) * 3'600'000 + std::trunc(minutes) * 60'000 + std::trunc(seconds) * 1000;
  const double t = days * kMsPerDay + time;
  // Written as a negated "within" test so that a NaN from overflowing terms is refused along with
  // values that are too large.
  if (!(std::fabs(t) <= 8.64e15)) return kNoTimeValue;
  return t + 0.0;  // no negative zero
}

std::optional<UtcFields> utc_fields_from_time(double time) noexcept {
  // NaN fails this comparison too, so the result of utc_time_value can be passed in unchecked.
  if (!(std::fabs(time) <= 8.64e15)) return std::nullopt;
  // Rounding down keeps times before 1970 on the right day: -1 ms gives day -1 and second 86399,
  // which is 1969-12-31 23:59:59.
  const double days = std::floor(time / kMsPerDay);
  const auto second_of_day = static_cast<std::int64_t>(std::floor((time - days * kMsPerDay) / 1000));
  const auto day_count = static_cast<std::int64_t>(days);
  const core::CivilDate date = core::civil_from_days(day_count);
  // Weekdays run from 0 for Sunday. Day 0 was a Thursday, hence the 4; the second "+ 7" lifts
  // negative remainders, so day -5 gives -1, then 6, a Saturday.
  return UtcFields{date.year,
                   static_cast<int>(date.month),
                   static_cast<int>(date.day),
                   static_cast<int>(second_of_day / 3600),
                   static_cast<int>(second_of_day / 60 % 60),
                   static_cast<int>(second_of_day % 60),
                   static_cast<int>(((day_count + 4) % 7 + 7) % 7)};
}

// The month counts from 1 but goes in as a zero-based index, so it names the following month, and
// day 0 steps back to the last day of the wanted one. For 2024 and 2, that is day 0 of March,
// February 29, so 29.
double days_in_month(double year, double month) noexcept {
  const auto fields = utc_fields_from_time(utc_time_value(year, month, 0, 0, 0, 0));
  return fields ? fields->day : kNoTimeValue;
}

// The month counts from 1, and excess parts carry: month 13 of 2024 gives January 2025.
std::string date_time_text_from_parts(double year, double month, double day, double hour, double minute,
                                      double second) {
  const auto fields = utc_fields_from_time(utc_time_value(year, month - 1, day, hour, minute, second));
  return fields ? date_text(*fields, true) : std::string(kNaNDateTime);
}

// Text that does not begin with a date comes back unchanged. Otherwise the time is dropped:
// "2024-02-28T15:30:00" plus 2 gives "2024-03-01T00:00:00".
std::string add_days_to_date_text(std::string_view text, double days) {
  if (text.size() < 10 || !starts_with_ymd(text)) return std::string(text);
  const TextYmd ymd = read_text_ymd(text);
  // The sum is truncated inside utc_time_value, as the script engine truncates day + n.
  const auto fields = utc_fields_from_time(utc_time_value(ymd.year, ymd.month - 1, ymd.day + days, 0, 0, 0));
  return fields ? date_text(*fields, false) : "0NaN-NaN-NaNT00:00:00";
}

double date_day_number(std::string_view text) {
  const double t = text_date_time_value(text);
  if (std::isnan(t)) return kNoTimeValue;
  return js_math_round(t / kMsPerDay);
}

double date_weekday(std::string_view text) {
  const auto fields = utc_fields_from_time(text_date_time_value(text));
  return fields ? fields->weekday : kNoTimeValue;
}

// An ISO week belongs to the year that holds its Thursday. For Sunday 2021-01-03 the Thursday is
// 2020-12-31, 365 days after January 1, and 366 / 7 rounds up to week 53.
double iso_week_number(std::string_view text) {
  const double t = text_date_time_value(text);
  const auto fields = utc_fields_from_time(t);
  if (!fields) return kNoTimeValue;
  const int w = fields->weekday;
  // Sunday closes the ISO week although its number is 0, so it goes back three days instead of
  // forward four.
  const double thursday = t + (w == 0 ? -3 : 4 - w) * kMsPerDay;
  // The shift to Thursday can leave the range of valid times, so the result is tested again.
  const auto thursday_fields = utc_fields_from_time(thursday);
  if (!thursday_fields) return kNoTimeValue;
  const double start = utc_time_value(static_cast<double>(thursday_fields->year), 0, 1, 0, 0, 0);
  return std::ceil(((thursday - start) / kMsPerDay + 1) / 7);
}

// Shortens a bare first-of-month date, "2024-03-01" to "Mar-24"; other text is returned as it
// came.
std::string month_label(std::string_view text) {
  if (text.size() != 10 || !starts_with_ymd(text) || text.substr(8) != "01") return std::string(text);
  static constexpr std::array<std::string_view, 12> kNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const double month = js_string_to_number(text.substr(5, 2));
  // The shape test lets months 00 and 13 to 99 through, so the index is guarded; they print
  // "undefined", as a missing array element does in script.
  std::string out(month >= 1 && month <= 12 ? kNames[static_cast<std::size_t>(month) - 1] : "undefined");
  out += '-';
  out += text.substr(2, 2);
  return out;
}

std::string format_parsed_date(const ParsedDate& date) {
  std::string out = padded(static_cast<double>(date.year), 4);
  for (const auto& [separator, value] : {std::pair{'-', date.month}, std::pair{'-', date.day},
                                         std::pair{'T', date.hour}, std::pair{':', date.minute},
                                         std::pair{':', date.second}}) {
    out += separator;
    out += padded(static_cast<double>(value), 2);
  }
  return out;
}

int month_from_name(std::string_view word) noexcept {
  struct Name {
    std::string_view word;
    int month;
  };
  static constexpr Name kNames[] = {
      {"jan", 1},      {"feb", 2},       {"mar", 3},      {"apr", 4},      {"may", 5},        {"jun", 6},
      {"jul", 7},      {"aug", 8},       {"sep", 9},      {"oct", 10},     {"nov", 11},       {"dec", 12},
      {"june", 6},     {"july", 7},      {"sept", 9},     {"march", 3},    {"april", 4},      {"august", 8},
      {"january", 1},  {"october", 10},  {"february", 2}, {"november", 11}, {"december", 12}, {"september", 9},
  };
  // The longest name, "september", has nine letters, so this also keeps the copy within the
  // buffer.
  if (word.size() > 9) return 0;
  char lower[9];
  for (std::size_t i = 0; i < word.size(); ++i) lower[i] = core::ascii_lower(word[i]);
  const std::string_view key(lower, word.size());
  for (const Name& name : kNames)
    if (name.word == key) return name.month;
  return 0;
}

std::int64_t expand_year(std::string_view digits) noexcept {
  std::int64_t value = 0;
  const char* first = digits.data();
  // std::from_chars does not accept a leading plus sign.
  if (!digits.empty() && digits[0] == '+') ++first;
  const auto [end, ec] = std::from_chars(first, digits.data() + digits.size(), value);
  // Overflow, or anything left after the number, counts as 0.
  if (ec != std::errc() || end != digits.data() + digits.size()) value = 0;
  // The length of the text decides, not its value: "29" gives 2029 and "30" gives 1930, while
  // "0024" stays 24.
  if (digits.size() <= 2) return value <= 29 ? 2000 + value : 1900 + value;
  return value;
}

}  // namespace tabrix::formula
