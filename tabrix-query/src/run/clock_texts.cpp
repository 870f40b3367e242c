/*
 * Formats one instant as two texts in the run's zone, the day at midnight and the second within
 * it; the run's entry point reads the clock once and leaves the rest to the function that takes an
 * instant.
 */
#include "run/clock_texts.hpp"

#include <fmt/format.h>

#include <string>

#include "platform/clock.hpp"
#include "tabrix-core/time/time_zone.hpp"

namespace tabrix::query {

ClockTexts clock_texts_at(std::chrono::system_clock::time_point instant, std::optional<std::string_view> zone) {
  const auto utc = core::UtcDateTime::from_sys_time(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(instant));
  const core::TimeZone tz = zone ? core::TimeZone::find_or_utc(*zone) : core::TimeZone();
  // Beyond the years a wall clock holds (never from a real clock) the UTC reading stands.
  const core::NaiveDateTime local = tz.wall_clock(utc).value_or(utc.wall());
  // Both texts share this date, so they can't disagree about the day: 14:07:09.9 on 5 March 2024
  // gives 2024-03-05T00:00:00 and 2024-03-05T14:07:09.
  const std::string date = fmt::format("{:04}-{:02}-{:02}", local.year(), local.month(), local.day());
  return ClockTexts{date + "T00:00:00",
                    fmt::format("{}T{:02}:{:02}:{:02}", date, local.hour(), local.minute(), local.second())};
}

ClockTexts run_clock_texts(const qvr::platform::Clock& clock, std::optional<std::string_view> zone) {
  return clock_texts_at(clock.wall_now(), zone);
}

}  // namespace tabrix::query
