#pragma once
// The limits of a run that answers a question asked through Ask: the ordinary limits, each that
// Ask restricts lowered to the Ask value when it is higher, with the question's own limits riding
// along so that the Ask checks of the run find them. Limits without `ask` are no Ask run.
//
// The join limit counts JOINs in one SELECT, as the ordinary one does (the refusal names the
// tables, one more than the joins).

#include "tabrix-query/run/ask_checks.hpp"
#include "tabrix-query/select/run/host.hpp"

namespace tabrix::query {

/// Rows one statement, and one run, may read in an Ask run at most.
inline constexpr std::uint64_t kAskMaxRowsRead = 5'000'000;
/// Memory one query may use in an Ask run at most (256 MB).
inline constexpr std::uint64_t kAskMaxMemoryBytes = 268'435'456;
/// Rows shown of one result set in an Ask run at most.
inline constexpr std::uint64_t kAskMaxResultRows = 51;

/// `limits` with the statement and run read limits, memory and shown rows capped by the constants
/// above and the joins, subquery nesting and SELECTs of one set operation by `ask`; every other
/// limit and the deadline unchanged; `ask` set to a new shared copy of `ask` (any earlier one is
/// released).
[[nodiscard]] QueryLimits cap_for_ask(QueryLimits limits, const AskLimits& ask);

}  // namespace tabrix::query
