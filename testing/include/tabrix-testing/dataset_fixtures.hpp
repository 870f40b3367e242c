#pragma once
// Fixed instants, dates and inputs that the tests of several libraries build their documents from,
// named once so that a test reads as the case it checks.

#include <cstdint>
#include <optional>
#include <utility>

#include "tabrix-core/source/reload.hpp"
#include "tabrix-core/dataset/snapshot.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/time/date_time.hpp"
#include "tabrix-core/time/rfc3339.hpp"

namespace tabrix::core::test {

/// 2024-03-05T14:07:09Z in Unix seconds: the instant documents are stamped with.
inline constexpr std::int64_t kMarch5 = 1709647629;
/// 2024-01-01T00:00:00Z in Unix seconds.
inline constexpr std::int64_t kJan1 = 1704067200;

/// The start (midnight) of a civil date.
inline NaiveDateTime civil_day(std::int64_t y, unsigned m, unsigned d) {
  return NaiveDateTime::from_civil(y, m, d).value();
}

/// 2026-01-02 at `hour` o'clock UTC (and `nanos`), the day of the open-recording examples.
inline UtcDateTime jan2_at(unsigned hour, std::uint32_t nanos = 0) {
  return UtcDateTime(NaiveDateTime::from_civil(2026, 1, 2, hour, 0, 0, nanos).value());
}

/// An input fixed to `value`.
inline InputValue fixed_input(json::Value value) {
  InputValue i;
  i.value = std::move(value);
  return i;
}

/// An input relative to the day of the run: `token`, with `days` for the tokens that count days.
inline InputValue relative_input(RelativeToken token, std::optional<std::int64_t> days = std::nullopt) {
  InputValue i;
  i.kind = ValueKind::Relative;
  i.token = token;
  i.days = days;
  return i;
}

/// A retention rule with only its then-keep part.
inline SnapshotRetention then_keep(ThenKeep then) { return {std::nullopt, std::move(then), std::nullopt}; }

}  // namespace tabrix::core::test
