#pragma once
// IANA time zones, as the machine's tz database describes them.
//
// Schedules and reload windows read wall-clock times in a named zone. A zone maps each instant to
// one wall-clock time, but a wall-clock time may occur twice (when clocks go back) or not at all
// (when they go forward); `map_local` reports which, and each caller applies its own rule.
//
// The database is the system's compiled tzdata, read once on first use. A zone file lists
// transitions only up to some year (fat files stop at 2037); after its last one, the POSIX TZ rule
// at the file's end governs (see posix_tz_rule.hpp), read once per zone on its first `find`. Where a
// file has no such rule or it cannot be read, the offset of the last transition holds for all
// later instants. Nothing here reads the machine's own zone: "localtime" is not a zone name.
//
// Values are cheap to copy; every operation is safe to call from any thread.

#include <cstdint>
#include <optional>
#include <string_view>

#include "tabrix-core/time/date_time.hpp"
#include "tabrix-core/time/rfc3339.hpp"

namespace tabrix::core {

/// How a wall-clock time in a zone maps to instants.
struct LocalTimeMapping {
  enum class Kind : std::uint8_t {
    Unique,     ///< one instant: `earlier` (== `later`)
    Ambiguous,  ///< the time occurs twice: `earlier` and `later`
    Missing,    ///< the time falls in a gap: no instant (`earlier`, `later` unset)
  };
  Kind kind = Kind::Missing;
  UtcDateTime earlier;
  UtcDateTime later;
};

/// A zone of the tz database, or UTC (a fixed offset of zero) when made without one.
class TimeZone {
 public:
  /// UTC, whether or not the database lists it.
  TimeZone() = default;

  /// The zone whose name is exactly `name` (case-sensitive; links such as "US/Eastern" count).
  /// Nothing when the database lacks it, is missing or unreadable.
  [[nodiscard]] static std::optional<TimeZone> find(std::string_view name) noexcept;

  /// `find(name)`, or UTC when that gives nothing.
  [[nodiscard]] static TimeZone find_or_utc(std::string_view name) noexcept;

  /// The zone's name in the database; "UTC" for the default zone.
  [[nodiscard]] std::string_view name() const noexcept;

  /// Seconds east of UTC at `instant` (standard offset plus daylight saving).
  [[nodiscard]] std::int32_t offset_at(const UtcDateTime& instant) const noexcept;

  /// The wall clock at `instant`. Nothing when it lies outside the years of `NaiveDateTime`.
  [[nodiscard]] std::optional<NaiveDateTime> wall_clock(const UtcDateTime& instant) const noexcept;

  /// The instants at which the zone's clocks read `local`. A mapped instant outside the years of
  /// `NaiveDateTime` makes the time `Missing`.
  [[nodiscard]] LocalTimeMapping map_local(const NaiveDateTime& local) const noexcept;

 private:
  explicit TimeZone(const void* zone) noexcept : zone_(zone) {}

  /// The database's zone with the rule after its table (shared, never freed); null for UTC.
  const void* zone_ = nullptr;
};

}  // namespace tabrix::core
