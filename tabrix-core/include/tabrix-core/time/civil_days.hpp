#pragma once
// Day counts of the proleptic Gregorian calendar: the one conversion between a calendar date and
// its days from 1970-01-01 that every date in the system goes through, whatever range its callers
// allow (stored date-times, the formula language's script-style dates).

#include <cstdint>

namespace tabrix::core {

/// A date of the proleptic Gregorian calendar (year 0 is 1 BC), unchecked.
struct CivilDate {
  std::int64_t year;
  unsigned month;  ///< 1–12
  unsigned day;    ///< 1–31
};

/// A leap year of the proleptic Gregorian calendar.
[[nodiscard]] constexpr bool is_leap_year(std::int64_t y) noexcept {
  return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}

/// The days of month `m` (1–12) of year `y`.
[[nodiscard]] constexpr unsigned days_in_month(std::int64_t y, unsigned m) noexcept {
  constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap_year(y) ? 29 : kDays[m - 1];
}

// Howard Hinnant's civil-day algorithms over 400-year eras, the eras counted in 64 bits, exact for
// any year whose day count fits (far beyond a million years either way).

/// Days from 1970-01-01 to the date; negative before it. Requires a month of 1–12 and a day of
/// 1–31; a day past the month's end counts on into the next month.
[[nodiscard]] constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  // Within an era every count is small and not negative, and unsigned 32-bit divisions by a
  // constant are the cheapest.
  const auto yoe = static_cast<std::uint32_t>(y - era * 400);           // 0–399
  const std::uint32_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;  // 0–365 (more past a month's end)
  const std::uint32_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;      // 0–146096
  return era * 146'097 + std::int64_t{doe} - 719'468;
}

/// The date `z` days after 1970-01-01 (before it when negative).
[[nodiscard]] constexpr CivilDate civil_from_days(std::int64_t z) noexcept {
  z += 719'468;
  const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  // As above: past the era step, unsigned 32-bit counts.
  const auto doe = static_cast<std::uint32_t>(z - era * 146'097);                      // 0–146096
  const std::uint32_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;  // 0–399
  const std::uint32_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                   // 0–365
  const std::uint32_t mp = (5 * doy + 2) / 153;                                        // 0–11
  const std::uint32_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::uint32_t m = mp < 10 ? mp + 3 : mp - 9;
  return {std::int64_t{yoe} + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

}  // namespace tabrix::core
