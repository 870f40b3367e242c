#pragma once
// The POSIX TZ rule that ends a compiled zone file, and the instant from which it governs.
//
// A zone file lists the zone's transitions only up to some year (fat files stop at 2037, slim ones
// at the zone's last change of rules); a version 2 or later file ends with a footer holding a
// POSIX TZ rule such as "CET-1CEST,M3.5.0,M10.5.0/3" that says how the zone goes on after its last
// listed transition. `TimeZone` reads the footer once per zone and asks the rule about every
// instant after that transition.
//
// The rule language, as zone files use it:
//   std offset [dst [offset] ,start[/time],end[/time]]
// - std, dst: three or more ASCII letters, or "<" three or more letters, digits, "+" or "-" ">";
// - offset: [+|-]hh[:mm[:ss]] with hh of 0–24, west of Greenwich positive ("-1" is UTC+1); the
//   daylight offset defaults to one hour east of the standard one;
// - start, end: "Jn" (day n of 1–365, 29 February never counted), "n" (day n of 0–365 counting
//   29 February), or "Mm.w.d" (weekday d of 0–6, Sunday 0, in week w of 1–5 of month m of 1–12,
//   week 5 the month's last such weekday);
// - time: [+|-]hh[:mm[:ss]] with hh of 0–167, local time then in force, 02:00 by default: a
//   daylight start is read in standard time, its end in daylight time.
// A rule with a daylight name must name its dates (what the zone does is unknown otherwise).
//
// Values are immutable once read and safe to share between threads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tabrix::core {

/// A POSIX TZ rule: a standard time and, optionally, a daylight time with the days it runs.
class PosixTzRule {
 public:
  /// What the rule says of one instant.
  struct Info {
    std::int32_t offset = 0;        ///< seconds east of UTC
    bool is_dst = false;            ///< whether daylight time is in force
    /// Without the angle brackets; points into the rule, valid while the rule lives unmoved.
    std::string_view abbreviation;
  };

  /// The instants at which the rule's clocks read a wall-clock time, as the offsets in force there:
  /// none (the time falls in a gap), one, or two (it occurs twice; the earlier instant, the larger
  /// offset, first).
  struct LocalOffsets {
    int count = 0;
    std::int32_t offsets[2] = {0, 0};
  };

  /// The rule `text` holds, exactly (nothing before or after). Nothing for any text outside the
  /// language above.
  [[nodiscard]] static std::optional<PosixTzRule> parse(std::string_view text);

  /// The rule at `unix_seconds`. Instants more than about 35 million years from 1970 answer as
  /// at that bound.
  [[nodiscard]] Info info_at(std::int64_t unix_seconds) const noexcept;

  /// `info_at(unix_seconds).offset`.
  [[nodiscard]] std::int32_t offset_at(std::int64_t unix_seconds) const noexcept {
    return info_at(unix_seconds).offset;
  }

  /// The offsets under which the clocks read `local_seconds` (a wall-clock time counted as if it
  /// were Unix seconds): each `offsets[i]` with `offset_at(local_seconds - offsets[i]) ==
  /// offsets[i]`.
  [[nodiscard]] LocalOffsets local_offsets(std::int64_t local_seconds) const noexcept;

  [[nodiscard]] bool has_dst() const noexcept { return has_dst_; }

 private:
  // A start or end day with its time of day (seconds after that day's local midnight).
  struct Day {
    enum class Form : std::uint8_t { Julian, ZeroBased, MonthWeek };
    Form form = Form::MonthWeek;
    std::uint16_t day = 0;                          ///< Jn: 1–365; n: 0–365
    std::uint8_t month = 0, week = 0, weekday = 0;  ///< Mm.w.d
    std::int32_t time = 7200;

    // The day's local midnight in `year`, in days from 1970-01-01.
    [[nodiscard]] std::int64_t days_in(std::int64_t year) const noexcept;
  };

  PosixTzRule() = default;

  std::string std_name_;
  std::string dst_name_;
  std::int32_t std_offset_ = 0;  ///< seconds east of UTC
  std::int32_t dst_offset_ = 0;  ///< seconds east of UTC
  bool has_dst_ = false;
  Day start_;
  Day end_;
};

/// What the end of a compiled zone file (TZif) says about the time after its table.
struct TzifFooter {
  std::string rule;  ///< the POSIX TZ rule, unread; may be empty (the file names no rule)
  /// The file's last transition (Unix seconds); the rule governs the instants after it. Nothing
  /// when the file lists no transition: the rule governs every instant.
  std::optional<std::int64_t> last_transition;
};

/// The footer of the TZif file whose bytes are `bytes`. Nothing for a file of version 1 (no
/// footer), a file with leap-second records (its times are not Unix seconds), or bytes that are
/// not a whole, well-formed TZif file.
[[nodiscard]] std::optional<TzifFooter> read_tzif_footer(std::string_view bytes);

}  // namespace tabrix::core
