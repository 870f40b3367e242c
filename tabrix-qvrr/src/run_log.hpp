#pragma once
// The run log a report file carries ("run-log.ndjson"): its order, its de-duplication and its
// length; and the one date-time text the file writes for itself, its manifest's "createdAt".

#include <chrono>
#include <string>
#include <vector>

#include "tabrix-core/json/value.hpp"

namespace tabrix::qvrr {

/// The most run-log entries a report file keeps: the newest.
inline constexpr std::size_t kMaxRunLogEntries = 200;

/// Whether entry `a` comes strictly before `b`: by "startedAt" when a JSON text (bytewise; none
/// first), then by "runLogId" when a JSON integer of 0..2^64-1 (by value; none first). The texts
/// are not read as times, so "….5Z" comes before "…Z". A value that is not an object has neither.
/// A strict weak order, never failing.
[[nodiscard]] bool run_log_entry_less(const core::json::Value& a, const core::json::Value& b);

/// Turns gathered entries into a report file's run log, in place: a stable sort by
/// `run_log_entry_less`, then each entry whose "runLogId" equals (as JSON values, a missing one
/// as null) that of the entry kept just before it dropped, then all but the last
/// `kMaxRunLogEntries` dropped.
void order_run_log(std::vector<core::json::Value>& entries);

/// The RFC 3339 text of `time` in UTC ending in "+00:00", never "Z": a fraction of 3, 6 or 9
/// digits, the fewest that are exact, and none on a whole second.
/// "2026-03-05T14:04:31.123456700+00:00".
[[nodiscard]] std::string rfc3339_utc_text(std::chrono::sys_time<std::chrono::nanoseconds> time);

}  // namespace tabrix::qvrr
