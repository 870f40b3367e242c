// `parse_date_text`: the forms in which people write dates, each read left to right in one pass.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tabrix-core/text/text.hpp"
#include "tabrix-core/text/utf8.hpp"
#include "tabrix-formula/dates.hpp"
#include "tabrix-formula/js.hpp"

namespace tabrix::formula {
namespace {

using Text = std::u32string_view;

bool is_digit32(char32_t c) noexcept { return c >= '0' && c <= '9'; }
bool is_letter32(char32_t c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_space32(char32_t c) noexcept { return core::is_js_white_space(c); }
bool is_sep(char32_t c) noexcept { return c == '-' || c == '.' || c == '/'; }
// Between a day, a month word and a year.
bool is_word_sep(char32_t c) noexcept { return is_space32(c) || c == ',' || is_sep(c); }
bool is_word_sep_no_comma(char32_t c) noexcept { return is_space32(c) || is_sep(c); }
bool is_month_year_sep(char32_t c) noexcept {
  return is_space32(c) || c == '\'' || c == ',' || is_sep(c) || (c >= 0x2000 && c <= 0x200A);
}

char lower_ascii(char32_t c) noexcept { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); }

// A cursor over the characters of one form; every read either moves on or leaves it where it was.
struct Cursor {
  Text s;
  std::size_t i = 0;

  [[nodiscard]] bool at_end() const noexcept { return i == s.size(); }
  [[nodiscard]] char32_t peek() const noexcept { return i < s.size() ? s[i] : 0; }

  bool take(char32_t c) noexcept {
    if (peek() != c || at_end()) return false;
    ++i;
    return true;
  }
  template <typename Pred>
  bool take_if(Pred pred) noexcept {
    if (at_end() || !pred(s[i])) return false;
    ++i;
    return true;
  }
  // One or more characters of a set.
  template <typename Pred>
  bool take_run(Pred pred) noexcept {
    const std::size_t start = i;
    while (!at_end() && pred(s[i])) ++i;
    return i > start;
  }
  // A run of `min` to `max` digits, and no digit after it.
  bool digits(std::size_t min, std::size_t max, std::int64_t& value) noexcept {
    std::size_t n = 0;
    std::int64_t v = 0;
    while (i + n < s.size() && is_digit32(s[i + n])) {
      if (++n > max) return false;
      v = v * 10 + static_cast<std::int64_t>(s[i + n - 1] - '0');
    }
    if (n < min) return false;
    i += n;
    value = v;
    return true;
  }
  // Exactly `n` digits, whatever follows them.
  bool fixed_digits(std::size_t n, std::int64_t& value) noexcept {
    if (s.size() - i < n) return false;
    std::int64_t v = 0;
    for (std::size_t k = i; k < i + n; ++k) {
      if (!is_digit32(s[k])) return false;
      v = v * 10 + static_cast<std::int64_t>(s[k] - '0');
    }
    i += n;
    value = v;
    return true;
  }
  // Exactly two or four digits that end the text, read by expand_year.
  bool year_at_end(std::int64_t& year) noexcept {
    const std::size_t start = i;
    std::int64_t ignored = 0;
    if (!digits(2, 4, ignored) || i - start == 3 || !at_end()) {
      i = start;
      return false;
    }
    std::string ascii;
    for (std::size_t k = start; k < i; ++k) ascii += static_cast<char>(s[k]);
    year = expand_year(ascii);
    return true;
  }
  // A run of ASCII letters that names a month.
  bool month_word(std::int64_t& month) noexcept {
    const std::size_t start = i;
    while (!at_end() && is_letter32(s[i])) ++i;
    std::string word;
    for (std::size_t k = start; k < i && word.size() <= 9; ++k) word += lower_ascii(s[k]);
    const int m = i - start <= 9 ? month_from_name(word) : 0;
    if (m == 0) {
      i = start;
      return false;
    }
    month = m;
    return true;
  }
  // A day of one or two digits, with an ordinal suffix in any case.
  bool day_with_suffix(std::int64_t& day) noexcept {
    if (!digits(1, 2, day)) return false;
    if (i + 1 < s.size()) {
      const std::string suffix{lower_ascii(s[i]), lower_ascii(s[i + 1])};
      if (suffix == "st" || suffix == "nd" || suffix == "rd" || suffix == "th") i += 2;
    }
    return true;
  }
};

struct Ymd {
  std::int64_t year = 0, month = 0, day = 0;
};

ParsedDate invalid() { return {}; }

bool valid_date(std::int64_t year, std::int64_t month, std::int64_t day) {
  return year >= 1000 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 &&
         static_cast<double>(day) <= days_in_month(static_cast<double>(year), static_cast<double>(month));
}

ParsedDate full_date(const Ymd& d, std::int64_t hour, std::int64_t minute, std::int64_t second) {
  if (!valid_date(d.year, d.month, d.day) || hour > 23 || minute > 59 || second > 59) return invalid();
  return {d.year, d.month, d.day, hour, minute, second, ParsedDate::kFullDate};
}

ParsedDate month_only(std::int64_t year, std::int64_t month) {
  if (year < 1000 || year > 9999 || month < 1 || month > 12) return invalid();
  return {year, month, 1, 0, 0, 0, ParsedDate::kMonth};
}

// "DDDD-DD-DD" from the cursor.
bool iso_date(Cursor& c, Ymd& d) {
  return c.fixed_digits(4, d.year) && c.take('-') && c.fixed_digits(2, d.month) && c.take('-') && c.fixed_digits(2, d.day);
}

// Steps of the ISO forms: nothing when the text is not one of them and later forms should try.
std::optional<ParsedDate> read_iso(Text s) {
  Ymd d;
  std::int64_t hour = 0, minute = 0, second = 0;
  {
    Cursor c{s};
    if (iso_date(c, d) && c.take('T') && c.fixed_digits(2, hour) && c.take(':') && c.fixed_digits(2, minute) &&
        c.take(':') && c.fixed_digits(2, second) && c.at_end())
      return full_date(d, hour, minute, second);
  }
  {
    Cursor c{s};
    if (s.size() == 10 && iso_date(c, d) && s.substr(8) == U"01") return month_only(d.year, d.month);
  }
  Cursor c{s};
  if (!iso_date(c, d) || !(c.take('T') || c.take('t')) || !c.fixed_digits(2, hour) || !c.take(':') ||
      !c.fixed_digits(2, minute))
    return std::nullopt;
  bool has_seconds = false;
  bool zero_fraction = true;
  if (c.take(':')) {
    if (!c.fixed_digits(2, second)) return std::nullopt;
    has_seconds = true;
    if (c.take('.')) {
      const std::size_t start = c.i;
      while (!c.at_end() && is_digit32(c.peek())) zero_fraction = c.s[c.i++] == '0' && zero_fraction;
      if (c.i == start) return std::nullopt;
    }
  }
  std::int64_t offset = 0;
  const bool utc_letter = c.peek() == 'Z' || c.peek() == 'z';
  const bool capital_z = c.peek() == 'Z';
  if (utc_letter) {
    ++c.i;
  } else if (c.peek() == '+' || c.peek() == '-') {
    const bool ahead = c.peek() == '+';
    ++c.i;
    std::int64_t hh = 0, mm = 0;
    if (!c.fixed_digits(2, hh)) return std::nullopt;
    c.take(':');
    if (!c.fixed_digits(2, mm)) return std::nullopt;
    offset = ahead ? -(hh * 60 + mm) : hh * 60 + mm;
  } else {
    return std::nullopt;
  }
  if (!c.at_end()) return std::nullopt;

  if (d.month < 1 || d.month > 12 || d.day < 1 ||
      static_cast<double>(d.day) > days_in_month(static_cast<double>(d.year), static_cast<double>(d.month)) ||
      hour > 24 || minute > 59 || second > 59)
    return invalid();
  if (capital_z && has_seconds && zero_fraction && hour == 0 && minute == 0 && second == 0 &&
      (d.year < 1000 || d.year > 9999))
    return invalid();
  const auto fields = utc_fields_from_time(utc_time_value(static_cast<double>(d.year), static_cast<double>(d.month - 1),
                                                          static_cast<double>(d.day), static_cast<double>(hour),
                                                          static_cast<double>(minute + offset),
                                                          static_cast<double>(second)));
  if (!fields) return invalid();
  return ParsedDate{fields->year,   fields->month,  fields->day, fields->hour,
                    fields->minute, fields->second, ParsedDate::kFullDate};
}

// The rest of the text after a leading weekday word and what follows it.
Text skip_weekday(Text s) {
  std::size_t n = 0;
  while (n < s.size() && is_letter32(s[n])) ++n;
  if (n < 3) return s;
  const std::string first{lower_ascii(s[0]), lower_ascii(s[1]), lower_ascii(s[2])};
  static constexpr std::string_view kDays[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
  bool weekday = false;
  for (const std::string_view day : kDays) weekday = weekday || first == day;
  if (!weekday) return s;
  if (n < s.size() && s[n] == '.') ++n;
  if (n < s.size() && s[n] == ',') ++n;
  if (n >= s.size() || !is_space32(s[n])) return s;
  while (n < s.size() && is_space32(s[n])) ++n;
  return s.substr(n);
}

struct TimeOfDay {
  std::int64_t hour = 0, minute = 0, second = 0;
  bool has_minute = false;
  char marker = 0;  // 'a', 'p' or none
};

// A time that runs from the cursor to the end of the text.
std::optional<TimeOfDay> time_to_end(Cursor c) {
  TimeOfDay t;
  if (!c.digits(1, 2, t.hour)) return std::nullopt;
  if (c.take(':')) {
    if (!c.digits(2, 2, t.minute)) return std::nullopt;
    t.has_minute = true;
    if (c.take(':')) {
      if (!c.digits(2, 2, t.second)) return std::nullopt;
      // A point without digits may still be the point before "m" or the end.
      if (c.peek() == '.' && c.i + 1 < c.s.size() && is_digit32(c.s[c.i + 1])) {
        ++c.i;
        c.take_run(is_digit32);
      }
    }
  }
  c.take_run(is_space32);
  const char32_t m = c.peek();
  if (m == 'a' || m == 'A' || m == 'p' || m == 'P') {
    t.marker = lower_ascii(m);
    ++c.i;
  }
  c.take('.');
  if (c.take('m') || c.take('M')) c.take('.');
  if (!c.at_end()) return std::nullopt;
  return t;
}

std::optional<Ymd> full_date_forms(Text s) {
  Ymd d;
  {  // year, month and day with separators of "-", "." and "/"
    Cursor c{s};
    if (c.digits(4, 4, d.year) && c.take_if(is_sep) && c.digits(1, 2, d.month) && c.take_if(is_sep) &&
        c.digits(1, 2, d.day) && c.at_end())
      return d;
  }
  {  // month and day, either way round, then the year
    Cursor c{s};
    std::int64_t a = 0, b = 0;
    if (c.digits(1, 2, a) && c.take_if(is_sep)) {
      const char32_t sep = c.s[c.i - 1];
      if (c.digits(1, 2, b) && c.take(sep) && c.year_at_end(d.year)) {
        const bool month_first = a <= 12 || b > 12;
        d.month = month_first ? a : b;
        d.day = month_first ? b : a;
        return d;
      }
    }
  }
  {  // 15th Jan 2024
    Cursor c{s};
    if (c.day_with_suffix(d.day) && c.take_run(is_word_sep) && c.month_word(d.month) && c.take_run(is_word_sep) &&
        (c.take('\''), c.year_at_end(d.year)))
      return d;
  }
  {  // Jan 15, 2024
    Cursor c{s};
    if (c.month_word(d.month) && c.take_run(is_word_sep_no_comma) && c.day_with_suffix(d.day) &&
        c.take_run(is_word_sep) && (c.take('\''), c.year_at_end(d.year)))
      return d;
  }
  {  // 2024 Jan 15
    Cursor c{s};
    if (c.digits(4, 4, d.year) && c.take_run(is_word_sep_no_comma) && c.month_word(d.month) &&
        c.take_run(is_word_sep_no_comma) && c.digits(1, 2, d.day) && c.at_end())
      return d;
  }
  return std::nullopt;
}

ParsedDate month_forms(Text s) {
  std::int64_t year = 0, month = 0;
  {  // March 2024, Mar '24
    Cursor c{s};
    if (c.month_word(month) && (c.take_run(is_month_year_sep), c.year_at_end(year))) return month_only(year, month);
  }
  {  // 2024 March, 2024 Mar.
    Cursor c{s};
    if (c.digits(4, 4, year) && c.take_run(is_word_sep_no_comma) && c.month_word(month) &&
        (c.take('.'), c.at_end()))
      return month_only(year, month);
  }
  {  // 03/2024
    Cursor c{s};
    if (c.digits(1, 2, month) && c.take_if(is_sep) && c.digits(4, 4, year) && c.at_end())
      return month_only(year, month);
  }
  {  // 2024-3
    Cursor c{s};
    if (c.digits(4, 4, year) && (c.take('-') || c.take('/')) && c.digits(1, 2, month) && c.at_end())
      return month_only(year, month);
  }
  return invalid();
}

}  // namespace

ParsedDate parse_date_text(std::string_view text) {
  // Every date form holds a digit: most texts are no dates, and this tells them at a glance.
  if (std::none_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return invalid();
  const std::string_view trimmed = core::trim_js_space(text);
  const std::size_t length = js_text_length(trimmed);
  if (length < 4 || length > 48) return invalid();
  std::u32string chars;
  for (std::size_t i = 0; i < trimmed.size();) {
    const core::utf8::Unit unit = core::utf8::decode(trimmed.substr(i));
    chars += unit.well_formed ? unit.value : U'\uFFFD';
    i += unit.size;
  }
  if (const auto iso = read_iso(chars)) return *iso;

  const Text rest = skip_weekday(chars);
  // The first place, from the left, where a time begins that ends the text.
  std::optional<TimeOfDay> time;
  Text date_part = rest;
  for (std::size_t place = 1; place < rest.size(); ++place) {
    const char32_t before = rest[place - 1];
    if (!is_space32(before) && before != ',' && before != 'T' && before != 't') continue;
    time = time_to_end(Cursor{rest, place});
    if (!time) continue;
    if (!time->has_minute && time->marker == 0) {
      time.reset();  // an hour alone is no time, and ends the search
      break;
    }
    date_part = rest.substr(0, place - 1);
    while (!date_part.empty() && (is_space32(date_part.back()) || date_part.back() == ','))
      date_part.remove_suffix(1);
    if (date_part.empty()) return invalid();
    break;
  }
  if (time && time->marker != 0) {
    if (time->hour < 1 || time->hour > 12) return invalid();
    if (time->hour == 12) time->hour = 0;
    if (time->marker == 'p') time->hour += 12;
  }
  if (const auto d = full_date_forms(date_part))
    return time ? full_date(*d, time->hour, time->minute, time->second) : full_date(*d, 0, 0, 0);
  if (time) return invalid();
  return month_forms(date_part);
}

}  // namespace tabrix::formula
