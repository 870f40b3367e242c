#pragma once
// Calendar arithmetic on dates that reload windows, retention and schedules share, over the
// 64-bit day counts of NaiveDateTime (far beyond the years std::chrono's calendar types reach).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "tabrix-core/time/civil_days.hpp"
#include "tabrix-core/time/date_time.hpp"

namespace tabrix::core::civil {

inline constexpr std::int64_t kSecondsPerDay = 86'400;

/// Floor division and its remainder (0 to d − 1) for a positive divisor.
constexpr std::int64_t floor_div(std::int64_t n, std::int64_t d) noexcept {
  return n / d - ((n % d != 0 && n < 0) ? 1 : 0);
}
// Written without a product, so that no count can overflow.
constexpr std::int64_t floor_mod(std::int64_t n, std::int64_t d) noexcept {
  const std::int64_t r = n % d;
  return r < 0 ? r + d : r;
}

/// 0 = Sunday … 6 = Saturday for a day count from 1970-01-01 (a Thursday).
constexpr unsigned weekday(std::int64_t days) noexcept { return static_cast<unsigned>(floor_mod(days + 4, 7)); }

using tabrix::core::days_in_month;
using tabrix::core::is_leap_year;

/// The date `months` calendar months before `date` (after it when negative), its day clamped to
/// the last day of the target month. Nothing outside the supported years.
inline std::optional<NaiveDateTime> months_before(const NaiveDateTime& date, std::int64_t months) noexcept {
  // Month counts this large leave the supported years whatever the date; refusing them keeps the
  // arithmetic below exact.
  constexpr std::int64_t kLimit = (NaiveDateTime::kMaxYear - NaiveDateTime::kMinYear + 1) * 12;
  if (months > kLimit || months < -kLimit) return std::nullopt;
  const std::int64_t index = date.year() * 12 + (date.month() - 1) - months;
  const std::int64_t year = floor_div(index, 12);
  const auto month = static_cast<unsigned>(floor_mod(index, 12) + 1);
  if (year < NaiveDateTime::kMinYear || year > NaiveDateTime::kMaxYear) return std::nullopt;
  const unsigned last = days_in_month(year, month);
  return NaiveDateTime::from_civil(year, month, date.day() < last ? date.day() : last);
}

/// Writes "YYYY-MM-DDTHH:MM:SS" for `t` at `p` and returns the end: a year of 0–9999 as four
/// digits, any other year with its sign and at least four digits ("+10000", "-0001"); second 60 for
/// a leap second. Writes at most `kDateAndTimeSize` bytes.
inline constexpr std::size_t kDateAndTimeSize = 22;
char* put_date_and_time(char* p, const NaiveDateTime& t) noexcept;
/// Writes the last `count` decimal digits of `value`, zeros in front, at `p`; returns the end.
char* put_digits(char* p, std::uint32_t value, int count) noexcept;

/// A date read as the pattern "%Y-%m-%d" reads it: a year of one to four digits, or of any number
/// after a sign (as years outside 0–9999 are printed); a month and a day of one or two digits;
/// nothing after. Nothing for another text or a date the calendar lacks.
[[nodiscard]] std::optional<NaiveDateTime> read_ymd(std::string_view text) noexcept;

}  // namespace tabrix::core::civil
