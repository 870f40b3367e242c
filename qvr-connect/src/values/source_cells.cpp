#include "values/source_cells.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cmath>
#include <limits>
#include <system_error>

#include "tabrix-core/text/text.hpp"
#include "tabrix-core/time/civil_days.hpp"
#include "values/wall_text.hpp"

namespace qvr::connect {

namespace core = tabrix::core;

namespace {
// Named so that the helpers of the library's other files, compiled beside these, never collide.
namespace cells {

constexpr std::int64_t kSecondsPerDay = 86'400;

bool is_cell_digit(char c) noexcept { return c >= '0' && c <= '9'; }

bool all_cell_digits(std::string_view text) noexcept {
  for (const char c : text) {
    if (!is_cell_digit(c)) return false;
  }
  return !text.empty();
}

// A signed 64-bit whole number: an optional sign and one or more ASCII digits, nothing else.
std::optional<std::int64_t> read_whole_number(std::string_view text) noexcept {
  const bool negative = !text.empty() && text.front() == '-';
  const std::string_view digits =
      !text.empty() && (negative || text.front() == '+') ? text.substr(1) : text;
  if (digits.empty()) return std::nullopt;
  // Up to 18 digits cannot overflow, so they are summed without checks; longer runs take the
  // checked way.
  if (digits.size() <= 18) {
    std::int64_t sum = 0;
    for (const char c : digits) {
      const auto digit = static_cast<unsigned>(static_cast<unsigned char>(c) - '0');
      if (digit > 9) return std::nullopt;
      sum = sum * 10 + digit;
    }
    return negative ? -sum : sum;
  }
  // Accumulated below zero, where the 64-bit range reaches one further.
  std::int64_t value = 0;
  for (const char c : digits) {
    if (!is_cell_digit(c) || __builtin_mul_overflow(value, 10, &value) ||
        __builtin_sub_overflow(value, c - '0', &value)) {
      return std::nullopt;
    }
  }
  if (negative) return value;
  if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
  return -value;
}

// The date-time texts of a source are at most a few dozen bytes; longer ones are copied to the
// heap only when a reader has to rewrite them.
class TextBuffer {
 public:
  void append(std::string_view text) {
    if (!heap_.empty() || size_ + text.size() > inline_.size()) {
      if (heap_.empty()) heap_.assign(inline_.data(), size_);
      heap_ += text;
      return;
    }
    text.copy(inline_.data() + size_, text.size());
    size_ += text.size();
  }
  void push_back(char c) { append(std::string_view(&c, 1)); }
  [[nodiscard]] std::size_t size() const noexcept { return heap_.empty() ? size_ : heap_.size(); }
  [[nodiscard]] std::string_view view() const noexcept {
    return heap_.empty() ? std::string_view(inline_.data(), size_) : std::string_view(heap_);
  }

 private:
  std::array<char, 64> inline_;
  std::size_t size_ = 0;
  std::string heap_;
};

std::optional<core::NaiveDateTime> read_full_form(std::string_view text) {
  const auto read = core::read_iso_date_time(text);
  return read ? std::optional(*read) : std::nullopt;
}

template <class Out>
void append_millis(Out& out, const core::NaiveDateTime& time) {
  const std::uint32_t millis = time.nanosecond() % core::NaiveDateTime::kNanosPerSecond / 1'000'000;
  if (millis == 0) return;
  const std::array<char, 4> digits{'.', static_cast<char>('0' + millis / 100),
                                   static_cast<char>('0' + millis / 10 % 10),
                                   static_cast<char>('0' + millis % 10)};
  out.append(std::string_view(digits.data(), digits.size()));
}

template <class Out>
void append_date_time_millis(Out& out, const core::NaiveDateTime& time) {
  out.append(WallText(time).date_time_seconds());
  append_millis(out, time);
}

// "+HH:MM" or "-HH:MM", six bytes at `at`; no offset is "+00:00".
void put_offset(char* at, std::int32_t offset) noexcept {
  const std::int32_t minutes = (offset < 0 ? -offset : offset) / 60;
  at[0] = offset <= -60 ? '-' : '+';
  at[1] = static_cast<char>('0' + minutes / 600);
  at[2] = static_cast<char>('0' + minutes / 60 % 10);
  at[3] = ':';
  at[4] = static_cast<char>('0' + minutes % 60 / 10);
  at[5] = static_cast<char>('0' + minutes % 10);
}

core::CellValue offset_date_time_cell(const core::OffsetDateTime& time, bool keep_offset) {
  TextBuffer out;
  if (!keep_offset) {
    append_date_time_millis(out, time.to_utc().wall());
    return out.view();
  }
  append_date_time_millis(out, time.local());
  std::array<char, 6> suffix;
  put_offset(suffix.data(), time.offset_seconds());
  out.append(std::string_view(suffix.data(), suffix.size()));
  return out.view();
}

unsigned two_digits_at(std::string_view t, std::size_t at) noexcept {
  return static_cast<unsigned>(t[at] - '0') * 10 + static_cast<unsigned>(t[at + 1] - '0');
}

// The shape databases send a date-time in: "YYYY-MM-DD", a space or "T", "HH:MM:SS", then
// optionally a point and one to nine digits, at the front of a text. Its cell text is those fields
// as they stand with the fraction cut to milliseconds, which is what reading them into a day
// count and writing that back gives, so the text is made straight from the fields.
struct CommonWall {
  std::size_t end = 0;  ///< the bytes read; 0 for another shape, a field out of range, a day its
                        ///< month lacks or a leap second, which take the general reading
  std::int32_t second_of_day = 0;
  /// "YYYY-MM-DDTHH:MM:SS", then ".mmm" unless the milliseconds are 0, and room for an offset
  std::array<char, 29> text;
  std::size_t size = 0;

  [[nodiscard]] std::string_view view() const noexcept { return {text.data(), size}; }
};

[[gnu::always_inline]] inline CommonWall read_common_wall(std::string_view t) noexcept {
  CommonWall wall;
  if (t.size() < 19 || t[4] != '-' || t[7] != '-' || (t[10] != ' ' && t[10] != 'T') || t[13] != ':' ||
      t[16] != ':') {
    return wall;
  }
  static constexpr std::size_t kDigitAt[] = {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18};
  bool digits = true;
  for (const std::size_t at : kDigitAt) digits &= is_cell_digit(t[at]);
  if (!digits) return wall;
  const unsigned year = two_digits_at(t, 0) * 100 + two_digits_at(t, 2);
  const unsigned month = two_digits_at(t, 5);
  const unsigned day = two_digits_at(t, 8);
  const unsigned hour = two_digits_at(t, 11);
  const unsigned minute = two_digits_at(t, 14);
  const unsigned second = two_digits_at(t, 17);
  if (month < 1 || month > 12 || day < 1 || day > core::days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return wall;
  }
  std::size_t end = 19;
  t.substr(0, 19).copy(wall.text.data(), 19);
  wall.text[10] = 'T';
  wall.size = 19;
  if (end < t.size() && t[end] == '.') {
    std::size_t digits_end = end + 1;
    while (digits_end < t.size() && is_cell_digit(t[digits_end])) ++digits_end;
    const std::size_t count = digits_end - end - 1;
    if (count == 0 || count > 9) return wall;
    char millis[3] = {'0', '0', '0'};
    for (std::size_t i = 0; i < 3 && i < count; ++i) millis[i] = t[end + 1 + i];
    if (millis[0] != '0' || millis[1] != '0' || millis[2] != '0') {
      wall.text[wall.size] = '.';
      wall.text[wall.size + 1] = millis[0];
      wall.text[wall.size + 2] = millis[1];
      wall.text[wall.size + 3] = millis[2];
      wall.size += 4;
    }
    end = digits_end;
  }
  wall.end = end;
  wall.second_of_day = static_cast<std::int32_t>((hour * 60 + minute) * 60 + second);
  return wall;
}

// "Z" or a sign and "HH", "HHMM" or "HH:MM" with minutes below 60, the whole of `zone`, as seconds
// east; nothing for any other text, which the general reader then reads.
std::optional<std::int32_t> read_common_offset(std::string_view zone) noexcept {
  if (zone.size() == 1 && (zone[0] == 'Z' || zone[0] == 'z')) return 0;
  if (zone.empty() || (zone[0] != '+' && zone[0] != '-')) return std::nullopt;
  const std::size_t size = zone.size();
  const bool colon = size == 6 && zone[3] == ':';
  if (size != 3 && size != 5 && !colon) return std::nullopt;
  for (std::size_t i = 1; i < size; ++i) {
    if (!(is_cell_digit(zone[i]) || (colon && i == 3))) return std::nullopt;
  }
  const unsigned hours = two_digits_at(zone, 1);
  const unsigned minutes = size == 3 ? 0 : two_digits_at(zone, colon ? 4 : 3);
  if (hours > 23 || minutes > 59) return std::nullopt;
  const auto seconds = static_cast<std::int32_t>((hours * 60 + minutes) * 60);
  return zone[0] == '-' ? -seconds : seconds;
}

void put_two_digits(char* at, std::int32_t value) noexcept {
  at[0] = static_cast<char>('0' + value / 10);
  at[1] = static_cast<char>('0' + value % 10);
}

// The cell text of an offset date-time of the common shape: the local time and its offset, or the
// instant's UTC wall clock when that falls on the same date (at another date the general way
// counts the days). Its `end` is 0 for any other text.
CommonWall common_offset_cell(std::string_view t, bool keep_offset) noexcept {
  CommonWall wall = read_common_wall(t);
  if (wall.end == 0) return wall;
  const auto offset = read_common_offset(t.substr(wall.end));
  if (!offset) {
    wall.end = 0;
  } else if (keep_offset) {
    put_offset(&wall.text[wall.size], *offset);
    wall.size += 6;
  } else if (const std::int32_t utc = wall.second_of_day - *offset; utc >= 0 && utc < kSecondsPerDay) {
    put_two_digits(&wall.text[11], utc / 3600);
    put_two_digits(&wall.text[14], utc / 60 % 60);
    put_two_digits(&wall.text[17], utc % 60);
  } else {
    wall.end = 0;
  }
  return wall;
}

// White_Space trimmed; a text that begins and ends with a visible ASCII character, as nearly every
// source value does, has none to trim.
[[gnu::always_inline]] inline std::string_view trim_source(std::string_view text) noexcept {
  const auto visible = [](char c) { return c > ' ' && c < '\x7F'; };
  if (!text.empty() && visible(text.front()) && visible(text.back())) return text;
  return core::trim_white_space(text);
}

constexpr std::string_view kTrue = "TRUE";
constexpr std::string_view kFalse = "FALSE";

core::CellValue boolean_cell(std::string_view received) {
  const std::string_view t = trim_source(received);
  // Only ASCII letters can fold into these words, so ASCII folding decides as full folding would.
  if (t.size() <= 5) {
    std::array<char, 5> folded;
    for (std::size_t i = 0; i < t.size(); ++i) folded[i] = core::ascii_lower(t[i]);
    const std::string_view word(folded.data(), t.size());
    // Each word decided by its length first, so that a text is compared with one or two words.
    switch (word.size()) {
      case 1:
        if (word[0] == 't' || word[0] == '1' || word[0] == 'y') return kTrue;
        if (word[0] == 'f' || word[0] == '0' || word[0] == 'n') return kFalse;
        break;
      case 2:
        if (word == "no") return kFalse;
        break;
      case 3:
        if (word == "yes") return kTrue;
        break;
      case 4:
        if (word == "true") return kTrue;
        break;
      case 5:
        if (word == "false") return kFalse;
        break;
      default:
        break;
    }
  }
  if (const auto number = read_whole_number(t)) return *number != 0 ? kTrue : kFalse;
  return received;
}

bool is_special_float_word(std::string_view t) noexcept {
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) t.remove_prefix(1);
  return core::equal_ignoring_ascii_case(t, "nan") || core::equal_ignoring_ascii_case(t, "inf") ||
         core::equal_ignoring_ascii_case(t, "infinity");
}

// A decimal floating-point text: an optional sign, digits with an optional point (or a point and
// digits), an optional exponent. Underflow gives zero, as a correctly rounded reading does; a
// magnitude past the double range gives nothing, so that the cell keeps the source's digits where
// an infinity would make it null and lose the value.
std::optional<double> read_float(std::string_view t) {
  const bool plus = !t.empty() && t.front() == '+';
  const std::string_view body = plus ? t.substr(1) : t;
  const std::string_view unsigned_part =
      !plus && !body.empty() && body.front() == '-' ? body.substr(1) : body;
  if (unsigned_part.empty() || !(is_cell_digit(unsigned_part.front()) || unsigned_part.front() == '.')) {
    return std::nullopt;
  }
  double value = 0;
  const char* end = body.data() + body.size();
  const auto [stop, error] = std::from_chars(body.data(), end, value, std::chars_format::general);
  if (stop != end) return std::nullopt;
  if (error == std::errc::result_out_of_range) {
    // from_chars leaves the value unset past the double range; strtod tells underflow (a value
    // near zero) from overflow (an infinity).
    const std::string copy(body);
    const double limit = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(limit)) return std::nullopt;
    return limit;
  }
  if (error != std::errc()) return std::nullopt;
  return value;
}

// Digits, a point and digits to the end, 15 digits at most, as most decimal columns send them:
// their digits as a whole number and a power of ten are both exact doubles, so one division gives
// the correctly rounded value that `read_float` gives too. `whole` holds the digits before the
// point, from `start` to `point`; nothing for any other text.
std::optional<double> read_short_decimal(std::string_view t, std::size_t start, std::size_t point,
                                         std::uint64_t whole) noexcept {
  constexpr std::size_t kMostDigits = 15;  // below 2^53
  if (point >= t.size() || t[point] != '.' || t.size() - start - 1 > kMostDigits || t.size() - start < 2) {
    return std::nullopt;
  }
  std::uint64_t digits = whole;
  for (std::size_t i = point + 1; i < t.size(); ++i) {
    const auto digit = static_cast<unsigned>(static_cast<unsigned char>(t[i]) - '0');
    if (digit > 9) return std::nullopt;
    digits = digits * 10 + digit;
  }
  static constexpr double kPowers[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                       1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  return static_cast<double>(digits) / kPowers[t.size() - point - 1];
}

core::CellValue number_cell(std::string_view received) {
  const std::string_view t = trim_source(received);
  // A whole number is a sign and digits only, so it has no point or exponent and reads as a
  // finite float too. One scan of the sign and digits decides: up to 18 digits to the end are a
  // whole number summed on the way, more take the checked reading, anything else is a float's.
  const bool negative = !t.empty() && t.front() == '-';
  const std::size_t start = !t.empty() && (negative || t.front() == '+') ? 1 : 0;
  std::size_t stop = start;
  std::uint64_t sum = 0;  // 19 digits at most, which 64 unsigned bits hold
  for (; stop < t.size() && stop - start < 19; ++stop) {
    const auto digit = static_cast<unsigned>(static_cast<unsigned char>(t[stop]) - '0');
    if (digit > 9) break;
    sum = sum * 10 + digit;
  }
  if (stop == t.size() && stop > start && stop - start <= 18) {
    const auto whole = static_cast<std::int64_t>(sum);
    return negative ? -whole : whole;
  }
  if (stop - start > 18) {
    if (const auto whole = read_whole_number(t)) return *whole;
  }
  if (const auto value = read_short_decimal(t, start, stop, sum)) return negative ? -*value : *value;
  if (const auto value = read_float(t)) return *value;
  if (is_special_float_word(t)) return nullptr;
  return received;
}

// Checked steps of the duration total.
bool add_product(std::int64_t& total, std::int64_t value, std::int64_t factor) noexcept {
  std::int64_t product = 0;
  return !__builtin_mul_overflow(value, factor, &product) &&
         !__builtin_add_overflow(total, product, &total);
}

// Whole digits of any count, as a value that must not overflow.
std::optional<std::int64_t> read_digits(std::string_view text) noexcept {
  if (!all_cell_digits(text)) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : text) {
    if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, c - '0', &value)) {
      return std::nullopt;
    }
  }
  return value;
}

void append_two_digits(std::string& out, std::int64_t value) {
  out.push_back(static_cast<char>('0' + value / 10));
  out.push_back(static_cast<char>('0' + value % 10));
}

}  // namespace cells
}  // namespace

std::optional<core::NaiveDateTime> parse_date_time_text(std::string_view text) {
  const std::string_view t = cells::trim_source(text);
  // A text the full form reads would reach that reading below too (it has a separator and two
  // colons after it), so it is read at once; the shortest full form has 17 bytes, and shorter
  // texts skip the attempt, whose refusal writes a message.
  if (t.size() >= 17) {
    if (const auto full = core::read_iso_date_time(t)) return *full;
  }
  std::size_t separator = 0;
  while (separator < t.size() && t[separator] != 'T' && t[separator] != 't' && t[separator] != ' ') {
    ++separator;
  }
  // The minute form and the date alone are the full form at second 0 and at midnight.
  if (separator == t.size()) {
    cells::TextBuffer full;
    full.append(t);
    full.append("T00:00:00");
    return cells::read_full_form(full.view());
  }
  std::size_t colons = 0;
  bool point = false;
  for (std::size_t i = separator + 1; i < t.size(); ++i) {
    colons += t[i] == ':';
    point = point || t[i] == '.';
  }
  if (colons == 1) {
    if (point) return std::nullopt;
    cells::TextBuffer full;
    full.append(t);
    full.append(":00");
    return cells::read_full_form(full.view());
  }
  return cells::read_full_form(t);
}

std::optional<core::OffsetDateTime> parse_offset_date_time(std::string_view text) {
  const std::string_view trimmed = cells::trim_source(text);
  // The first space reads as "T" and the others are left out. With one space at most, the text
  // is read where it stands: the date-time reader takes a space where it takes a "T".
  // Found by the library's searches, quicker than one loop that looks for both; of the spaces,
  // only whether there is a second one matters.
  const std::size_t first_space = trimmed.find(' ');
  std::size_t t = std::min(first_space, trimmed.find('T'));
  cells::TextBuffer joined;
  std::string_view s = trimmed;
  if (first_space != std::string_view::npos &&
      trimmed.find(' ', first_space + 1) != std::string_view::npos) {
    for (std::size_t from = 0; from < trimmed.size();) {
      const std::size_t space = std::min(trimmed.find(' ', from), trimmed.size());
      joined.append(trimmed.substr(from, space - from));
      if (from == 0 && space < trimmed.size()) joined.push_back('T');
      from = space + 1;
    }
    s = joined.view();
    t = s.find('T');
  }
  std::size_t sign = s.size();
  while (sign > 0 && s[sign - 1] != '+' && s[sign - 1] != '-') --sign;
  sign = sign == 0 ? std::string_view::npos : sign - 1;

  // Where the one space stands right before the offset, its "T" would end the date-time: nothing.
  const auto before_offset = [](std::string_view base) {
    return base.ends_with(' ') ? std::nullopt : parse_date_time_text(base);
  };
  if (!s.empty() && (s.back() == 'Z' || s.back() == 'z')) {
    const auto local = before_offset(s.substr(0, s.size() - 1));
    return local ? core::OffsetDateTime::from_local(*local, 0) : std::nullopt;
  }
  if (t == std::string_view::npos || sign == std::string_view::npos || sign < t) return std::nullopt;
  // The offset's digits with its colons left out: "05:30", "0530" and "05".
  std::array<char, 4> digits{};
  std::size_t count = 0;
  for (const char c : s.substr(sign + 1)) {
    if (c == ':') continue;
    if (count == digits.size() || !cells::is_cell_digit(c)) return std::nullopt;
    digits[count++] = c;
  }
  if (count != 2 && count != 4) return std::nullopt;
  const std::int32_t hours = (digits[0] - '0') * 10 + (digits[1] - '0');
  const std::int32_t minutes = count == 4 ? (digits[2] - '0') * 10 + (digits[3] - '0') : 0;
  const std::int32_t magnitude = (hours * 60 + minutes) * 60;
  if (magnitude >= cells::kSecondsPerDay) return std::nullopt;
  const auto local = before_offset(s.substr(0, sign));
  if (!local) return std::nullopt;
  return core::OffsetDateTime::from_local(*local, s[sign] == '-' ? -magnitude : magnitude);
}

std::string format_date_time_millis(const core::NaiveDateTime& time) {
  std::string out;
  cells::append_date_time_millis(out, time);
  return out;
}

std::optional<std::string> normalize_duration_text(std::string_view text) {
  std::string_view t = cells::trim_source(text);
  const bool negative = !t.empty() && t.front() == '-';
  if (negative) t.remove_prefix(1);

  std::int64_t total = 0;
  std::string_view time = t;
  if (const std::size_t space = t.find(' '); space != std::string_view::npos) {
    const auto days = cells::read_whole_number(t.substr(0, space));
    std::string_view rest = t.substr(space + 1);
    const std::string_view word = rest.substr(0, rest.find_first_of(" \t\n\v\f\r"));
    if (!days || !word.starts_with("day") || !cells::add_product(total, *days, cells::kSecondsPerDay)) {
      return std::nullopt;
    }
    rest.remove_prefix(word.size());
    time = core::trim_white_space(rest);
  }

  const std::size_t first_colon = time.find(':');
  if (first_colon == std::string_view::npos) return std::nullopt;
  const auto hours = cells::read_digits(time.substr(0, first_colon));
  const std::string_view after_hours = time.substr(first_colon + 1);
  const std::size_t second_colon = after_hours.find(':');
  const std::string_view minute_text = after_hours.substr(0, second_colon);
  if (!hours || minute_text.size() != 2 || !cells::all_cell_digits(minute_text)) return std::nullopt;
  const std::int64_t minutes = (minute_text[0] - '0') * 10 + (minute_text[1] - '0');
  if (minutes > 59) return std::nullopt;

  std::int64_t seconds = 0;
  std::int64_t ticks = 0;
  if (second_colon != std::string_view::npos) {
    const std::string_view second_text = after_hours.substr(second_colon + 1);
    const std::string_view whole = second_text.substr(0, second_text.find('.'));
    if (whole.size() != 2 || !cells::all_cell_digits(whole)) return std::nullopt;
    seconds = (whole[0] - '0') * 10 + (whole[1] - '0');
    if (seconds > 59) return std::nullopt;
    if (whole.size() < second_text.size()) {
      const std::string_view fraction = second_text.substr(3);
      if (!cells::all_cell_digits(fraction)) return std::nullopt;
      for (std::size_t i = 0; i < 7; ++i) {
        ticks = ticks * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
      }
    }
  }
  if (!cells::add_product(total, *hours, 3600) || !cells::add_product(total, minutes, 60) ||
      !cells::add_product(total, seconds, 1) || total < 0) {
    return std::nullopt;
  }

  std::string out;
  if (negative && (total > 0 || ticks > 0)) out.push_back('-');
  if (total >= cells::kSecondsPerDay) {
    out += std::to_string(total / cells::kSecondsPerDay);
    out.push_back('.');
  }
  const std::int64_t of_day = total % cells::kSecondsPerDay;
  cells::append_two_digits(out, of_day / 3600);
  out.push_back(':');
  cells::append_two_digits(out, of_day / 60 % 60);
  out.push_back(':');
  cells::append_two_digits(out, of_day % 60);
  if (ticks > 0) {
    const std::string digits = std::to_string(ticks);
    out.push_back('.');
    out.append(7 - digits.size(), '0');
    out += digits;
  }
  return out;
}

core::CellValue cell_from_source_text(std::optional<std::string_view> text, connect::ColumnKind kind,
                                      bool keep_offsets) {
  if (!text) return nullptr;
  const std::string_view received = *text;
  switch (kind) {
    case connect::ColumnKind::Text:
    case connect::ColumnKind::Guid:
      return received;
    case connect::ColumnKind::Boolean:
      return cells::boolean_cell(received);
    case connect::ColumnKind::Date:
      if (const auto time = parse_date_time_text(received)) return WallText(*time).date();
      return received;
    case connect::ColumnKind::DateTime: {
      const std::string_view t = cells::trim_source(received);
      if (const cells::CommonWall wall = cells::read_common_wall(t); wall.end != 0 && wall.end == t.size()) {
        return wall.view();
      }
      if (const auto time = parse_date_time_text(received)) {
        cells::TextBuffer out;
        cells::append_date_time_millis(out, *time);
        return out.view();
      }
      return received;
    }
    case connect::ColumnKind::DateTimeOffset:
      if (const cells::CommonWall cell = cells::common_offset_cell(cells::trim_source(received), keep_offsets);
          cell.end != 0) {
        return cell.view();
      }
      if (const auto time = parse_offset_date_time(received)) {
        return cells::offset_date_time_cell(*time, keep_offsets);
      }
      return received;
    case connect::ColumnKind::Time:
      if (auto duration = normalize_duration_text(received)) return *duration;
      return received;
    case connect::ColumnKind::Integer:
    case connect::ColumnKind::Decimal:
    case connect::ColumnKind::Float:
      return cells::number_cell(received);
    case connect::ColumnKind::Unsupported:
      return nullptr;
  }
  return nullptr;
}

}  // namespace qvr::connect
