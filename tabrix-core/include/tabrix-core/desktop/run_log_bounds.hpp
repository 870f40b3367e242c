#pragma once
// What the engine does to a run log before storing it: bound its free texts, and name the month
// it is filed under.
//
// Both functions are pure and safe to call from any thread.

#include <cstddef>
#include <string>
#include <string_view>

#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-core/desktop/run_log.hpp"

namespace tabrix::core {

/// The most characters (Unicode scalar values) a run log's message keeps.
inline constexpr std::size_t kMaxRunLogMessageChars = 2000;
/// The most characters a run log's source keeps.
inline constexpr std::size_t kMaxRunLogSourceChars = 64;

/// `log` with `message` cut to its first 2000 characters and `source` to its first 64; a text
/// within its bound, and every other member, is unchanged. A cut falls between characters, never
/// inside one; nothing is trimmed and no mark of the cut is added.
[[nodiscard]] RunLog bound_run_log_texts(RunLog log);

/// The month `time` falls in, in UTC: the year as at least four digits ("-" before a year before
/// year 0), "-", the month as two digits: "2024-03", "0987-05".
[[nodiscard]] std::string format_month_key(const UtcDateTime& time);

/// Whether a caller's `text` names a month the way month keys of years 0000 to 9999 do: exactly
/// seven bytes, four ASCII digits, "-", two ASCII digits giving a month from 01 to 12. Nothing is
/// trimmed.
[[nodiscard]] bool parse_year_month(std::string_view text) noexcept;

}  // namespace tabrix::core
