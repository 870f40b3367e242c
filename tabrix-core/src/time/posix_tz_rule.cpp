/*
 * Reads a POSIX time zone rule and answers which offset it gives at a UTC instant or for a local
 * time; it also finds such a rule at the end of a TZif file. `PosixTzRule::parse` takes the text
 * apart with a cursor and stores offsets as seconds east of UTC. `info_at` lays out the changes of
 * the years around an instant and lets the latest one decide, and `local_offsets` tests each
 * candidate offset by converting back. `read_tzif_footer` works on its own and returns the rule as
 * text, without parsing it.
 */
#include "time/posix_tz_rule.hpp"

#include <algorithm>
#include <cstddef>

#include "tabrix-core/time/civil_days.hpp"
#include "text/ascii.hpp"
#include "time/civil.hpp"

namespace tabrix::core {
namespace {

// Far enough for any date the system names, near enough that no day or second count below can
// overflow.
constexpr std::int64_t kRuleHorizon = std::int64_t{1} << 50;

bool is_rule_letter(char c) noexcept { return is_ascii_alphanumeric(c) && !is_ascii_digit(c); }

// A cursor over the rule's text; each reader consumes what it accepts.
class RuleCursor {
 public:
  explicit RuleCursor(std::string_view text) noexcept : text_(text) {}

  [[nodiscard]] bool at_end() const noexcept { return pos_ == text_.size(); }
  // The NUL given at the end is no digit, letter or sign, so the readers stop there without a
  // bounds check of their own.
  [[nodiscard]] char peek() const noexcept { return at_end() ? '\0' : text_[pos_]; }
  bool take(char c) noexcept {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }

  // A zone abbreviation, without its angle brackets when quoted.
  std::optional<std::string_view> name() noexcept {
    const std::size_t begin = pos_;
    if (take('<')) {
      while (!at_end() && (is_ascii_alphanumeric(peek()) || peek() == '+' || peek() == '-')) ++pos_;
      // In "<+03>" the cursor stands on the ">" at index 4, so the three characters from index 1
      // are taken. Quoting is what allows digits and signs in a name.
      const std::string_view inner = text_.substr(begin + 1, pos_ - begin - 1);
      if (!take('>') || inner.size() < 3) return std::nullopt;
      return inner;
    }
    while (!at_end() && is_rule_letter(peek())) ++pos_;
    if (pos_ - begin < 3) return std::nullopt;
    return text_.substr(begin, pos_ - begin);
  }

  // An unsigned decimal of one to `max_digits` digits.
  std::optional<std::int32_t> number(std::size_t max_digits) noexcept {
    std::int32_t value = 0;
    std::size_t digits = 0;
    while (digits < max_digits && is_ascii_digit(peek())) {
      value = value * 10 + (text_[pos_++] - '0');
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    return value;
  }

  // [+|-]hh[:mm[:ss]] as signed seconds, hours at most `max_hours`.
  std::optional<std::int32_t> duration(std::int32_t max_hours) noexcept {
    const bool negative = take('-');
    if (!negative) take('+');
    // The digit limit follows from the hour limit: two for offsets of up to 24 hours, three for
    // change times of up to 167.
    const auto hours = number(max_hours >= 100 ? 3 : 2);
    if (!hours || *hours > max_hours) return std::nullopt;
    std::int32_t seconds = *hours * 3600;
    // The first round reads minutes and the second seconds, stopping at the first missing colon:
    // "5:30" is 18,000 + 1,800 = 19,800 seconds.
    for (std::int32_t unit : {60, 1}) {
      if (!take(':')) break;
      const std::size_t begin = pos_;
      const auto part = number(2);
      // Hours may have one digit, but minutes and seconds need exactly two.
      if (!part || pos_ - begin != 2 || *part > 59) return std::nullopt;
      seconds += *part * unit;
    }
    // The sign covers the whole duration, so "-1:30" is -5,400 seconds.
    return negative ? -seconds : seconds;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

// Gives the day as a count from 1970-01-01; the time of the change is left to the caller.
std::int64_t PosixTzRule::Day::days_in(std::int64_t year) const noexcept {
  const std::int64_t january_first = days_from_civil(year, 1, 1);
  switch (form) {
    case Form::Julian:
      // Day 60 is 1 March in every year: 29 February has no number of its own.
      return january_first + day - 1 + (day >= 60 && civil::is_leap_year(year) ? 1 : 0);
    case Form::ZeroBased:
      // Here 29 February is counted. Day 365 of a common year falls on 1 January of the next.
      return january_first + day;
    case Form::MonthWeek: {
      const std::int64_t first = days_from_civil(year, month, 1);
      // Finds the first such weekday of the month, then adds weeks. For M3.2.0 in 2024, 1 March is
      // a Friday (5), so (0 + 7 - 5) % 7 = 2 gives 3 March, and one more week gives 10 March. Week
      // 5 may overshoot the month, and the loop below then steps back to the last such weekday.
      std::int64_t at = first + (weekday + 7 - civil::weekday(first)) % 7 + (week - 1) * 7;
      while (at >= first + civil::days_in_month(year, month)) at -= 7;
      return at;
    }
  }
  return january_first;
}

std::optional<PosixTzRule> PosixTzRule::parse(std::string_view text) {
  RuleCursor in(text);
  PosixTzRule rule;
  const auto std_name = in.name();
  if (!std_name) return std::nullopt;
  const auto std_west = in.duration(24);
  if (!std_west) return std::nullopt;
  rule.std_name_ = std::string(*std_name);
  // The text counts hours west of UTC as positive, hence the minus: "EST5" is stored as -18,000.
  rule.std_offset_ = -*std_west;
  if (in.at_end()) return rule;

  const auto dst_name = in.name();
  if (!dst_name) return std::nullopt;
  rule.dst_name_ = std::string(*dst_name);
  // Daylight time is one hour ahead of standard time unless the text gives its own offset:
  // "EST5EDT" leads to -14,400.
  rule.dst_offset_ = rule.std_offset_ + 3600;
  if (in.peek() != ',') {
    const auto dst_west = in.duration(24);
    if (!dst_west) return std::nullopt;
    rule.dst_offset_ = -*dst_west;
  }
  rule.has_dst_ = true;

  // Once a daylight name is given, both the start and the end must follow, in this order; a text
  // without them is refused.
  for (Day* day : {&rule.start_, &rule.end_}) {
    if (!in.take(',')) return std::nullopt;
    if (in.take('M')) {
      const auto month = in.number(2);
      if (!month || *month < 1 || *month > 12 || !in.take('.')) return std::nullopt;
      const auto week = in.number(1);
      if (!week || *week < 1 || *week > 5 || !in.take('.')) return std::nullopt;
      const auto weekday = in.number(1);
      if (!weekday || *weekday > 6) return std::nullopt;
      day->form = Day::Form::MonthWeek;
      day->month = static_cast<std::uint8_t>(*month);
      day->week = static_cast<std::uint8_t>(*week);
      day->weekday = static_cast<std::uint8_t>(*weekday);
    } else {
      const bool julian = in.take('J');
      const auto number = in.number(3);
      // The "J" form counts from 1 and the plain form from 0, so only the latter may be 0.
      if (!number || *number > 365 || (julian && *number < 1)) return std::nullopt;
      day->form = julian ? Day::Form::Julian : Day::Form::ZeroBased;
      day->day = static_cast<std::uint16_t>(*number);
    }
    if (in.take('/')) {
      // The time may be negative or longer than a day, which moves the change to a neighbouring
      // day: "/-1" means 23:00 on the day before.
      const auto time = in.duration(167);
      if (!time) return std::nullopt;
      day->time = *time;
    }
  }
  if (!in.at_end()) return std::nullopt;
  return rule;
}

PosixTzRule::Info PosixTzRule::info_at(std::int64_t unix_seconds) const noexcept {
  const Info standard{std_offset_, false, std_name_};
  if (!has_dst_) return standard;
  const std::int64_t t = std::clamp(unix_seconds, -kRuleHorizon, kRuleHorizon);
  // The last change at or before `t` decides. A start or end day with a time beyond a day or
  // before midnight can fall in a neighbouring year, so the years on both sides count too; where
  // a start and an end fall on the same instant (daylight time all year), the start wins.
  const std::int64_t year = civil_from_days(civil::floor_div(t + std_offset_, civil::kSecondsPerDay)).year;
  // Needed beside `latest`, whose starting 0 is itself a valid instant.
  bool found = false;
  bool dst = false;
  std::int64_t latest = 0;
  auto consider = [&](std::int64_t at, bool starts) {
    if (at > t) return;
    if (!found || at > latest || (at == latest && starts)) {
      found = true;
      latest = at;
      dst = starts;
    }
  };
  for (std::int64_t y = year - 1; y <= year + 1; ++y) {
    // Each change is given in the local time in force just before it, so an end is converted with
    // the daylight offset and a start with the standard one. At 02:00 with offsets -14,400 and
    // -18,000, the end is at 06:00 UTC and the start at 07:00 UTC.
    consider(end_.days_in(y) * civil::kSecondsPerDay + end_.time - dst_offset_, false);
    consider(start_.days_in(y) * civil::kSecondsPerDay + start_.time - std_offset_, true);
  }
  return dst ? Info{dst_offset_, true, dst_name_} : standard;
}

PosixTzRule::LocalOffsets PosixTzRule::local_offsets(std::int64_t local_seconds) const noexcept {
  const std::int64_t local = std::clamp(local_seconds, -kRuleHorizon, kRuleHorizon);
  LocalOffsets out;
  const std::int32_t larger = has_dst_ ? std::max(std_offset_, dst_offset_) : std_offset_;
  const std::int32_t smaller = has_dst_ ? std::min(std_offset_, dst_offset_) : std_offset_;
  // The larger offset gives the earlier instant, so for a repeated local time the earlier reading
  // comes first.
  for (const std::int32_t offset : {larger, smaller}) {
    if (out.count > 0 && out.offsets[0] == offset) continue;
    // An offset counts only if it is in force at the instant it leads to. A local time skipped by
    // a change therefore gets none, and a repeated one gets both.
    if (offset_at(local - offset) == offset) out.offsets[out.count++] = offset;
  }
  return out;
}

namespace {

// The six counts of a TZif header, in file order.
struct TzifCounts {
  std::uint64_t isut = 0, isstd = 0, leap = 0, time = 0, type = 0, chars = 0;
};

constexpr std::size_t kTzifHeaderSize = 44;

// Reads a big-endian number of up to eight bytes; the caller must have checked that they lie
// within `bytes`.
std::uint64_t tzif_be(std::string_view bytes, std::size_t at, std::size_t size) noexcept {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < size; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// The header at `at`: its version byte and counts; nothing when it is cut short or not a header.
std::optional<std::pair<char, TzifCounts>> tzif_header(std::string_view bytes, std::size_t at) noexcept {
  // The first test keeps the subtraction in the second from wrapping round.
  if (bytes.size() < at || bytes.size() - at < kTzifHeaderSize || bytes.substr(at, 4) != "TZif") return std::nullopt;
  TzifCounts c;
  std::uint64_t* fields[] = {&c.isut, &c.isstd, &c.leap, &c.time, &c.type, &c.chars};
  for (std::size_t i = 0; i < 6; ++i) *fields[i] = tzif_be(bytes, at + 20 + 4 * i, 4);
  return std::pair{bytes[at + 4], c};
}

// Each count is below 2^32, so no size here overflows.
std::uint64_t tzif_block_size(const TzifCounts& c, std::uint64_t time_size) noexcept {
  // `time_size` is the width of a stored time: 4 bytes in the first block and 8 in the second.
  return c.time * time_size + c.time + c.type * 6 + c.chars + c.leap * (time_size + 4) + c.isstd + c.isut;
}

}  // namespace

std::optional<TzifFooter> read_tzif_footer(std::string_view bytes) {
  const auto first = tzif_header(bytes, 0);
  // The version is compared as a character; from '2' on, a second header and block follow the
  // first, and the footer follows those.
  if (!first || first->first < '2') return std::nullopt;
  const std::uint64_t second_at = kTzifHeaderSize + tzif_block_size(first->second, 4);
  if (second_at > bytes.size()) return std::nullopt;
  const auto second = tzif_header(bytes, second_at);
  // Files with leap second records are refused.
  if (!second || second->first < '2' || second->second.leap != 0) return std::nullopt;
  const TzifCounts& counts = second->second;
  const std::uint64_t data_at = second_at + kTzifHeaderSize;
  const std::uint64_t footer_at = data_at + tzif_block_size(counts, 8);
  if (footer_at >= bytes.size() || bytes[footer_at] != '\n') return std::nullopt;
  const std::size_t close = bytes.find('\n', footer_at + 1);
  // The footer's closing newline must be the last byte, so a missing newline or extra data after
  // it gives nothing.
  if (close != bytes.size() - 1) return std::nullopt;

  TzifFooter out;
  out.rule = std::string(bytes.substr(footer_at + 1, close - footer_at - 1));
  // The times stand first in the block in rising order, so the last one is the latest.
  if (counts.time > 0)
    out.last_transition = static_cast<std::int64_t>(tzif_be(bytes, data_at + (counts.time - 1) * 8, 8));
  return out;
}

}  // namespace tabrix::core
