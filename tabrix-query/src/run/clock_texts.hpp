#pragma once
// The clock of a run: today and now read once, in the run's time zone, so that TODAY() and NOW()
// give the same texts to every statement and row of the run.

#include <chrono>
#include <optional>
#include <string_view>

#include "tabrix-query/select/run/host.hpp"

namespace qvr::platform {
class Clock;
}

namespace tabrix::query {

/// The clock texts at `instant` in the zone named `zone` (a tz database name, matched exactly,
/// links included); UTC without a name or for a name the database lacks. Seconds are cut, never
/// rounded. Never fails.
[[nodiscard]] ClockTexts clock_texts_at(std::chrono::system_clock::time_point instant,
                                        std::optional<std::string_view> zone);

/// `clock_texts_at` for one reading of `clock`'s wall clock now.
[[nodiscard]] ClockTexts run_clock_texts(const qvr::platform::Clock& clock, std::optional<std::string_view> zone);

}  // namespace tabrix::query
