#pragma once
// A dataset's write-back audit over HTTP (under "/v1"):
// - POST "/datasets/{id}/writeback/audit" (the service grant only; `AuditBody`): the service caller
//   check first (`authorize_writeback_service_caller`: `owner` and "x-requested-with: qzd"), which
//   gives the workspace; then the path and the body; dataset 0 is 404 "notFound" "dataset 0"; more
//   than `kMaxAuditPostEntries` entries is 400 "invalid" "one post carries at most 20000 audit
//   entries", both before any store read; the schema read fresh only to know the dataset is there;
//   every entry's `restricted` cleared and the rest stored as posted, in body order, by one
//   `engine::append_writeback_audit` (which refuses, before it writes anything, an entry dated
//   outside the years 0000 to 9999 in UTC); {"appended": n}.
// - GET "/datasets/{id}/writeback/audit" (`AuditQuery`): edit access to the dataset, the cached
//   schema, the bounds (`parse_audit_bound`, "'{text}' is not a date"), a page of
//   `audit_page_size(limit)` entries newest first (`engine::read_writeback_audit`), then the
//   reader's row access: a reader limited to some rows gets their own entries whole and every other
//   with `key`, `old` and `new` null, `message` "" and `restricted` true.
//   {"entries": [...], "next": cursor or null}.
// Engine errors go through `api_error_from_engine`. Neither route publishes anything. Plain
// functions; any number of requests at once (appends are serialized by the audit's conditional
// writes).

#include <cstdint>
#include <optional>
#include <string_view>

#include "tabrix-api/routes/route_table.hpp"
#include "tabrix-core/time/rfc3339.hpp"

namespace tabrix::api {

struct ApiState;

/// The most entries one post may carry.
inline constexpr std::size_t kMaxAuditPostEntries = 20'000;

/// Which end of a time range a bound closes.
enum class AuditBoundEnd : std::uint8_t { From, To };

/// A time bound of the audit's read: the text trimmed of white space, then either an RFC 3339
/// date-time (its instant) or a date "YYYY-MM-DD" (one or more year digits, one or two month and
/// day digits, a day the calendar has): 00:00:00.000 UTC of that day as `From`, 23:59:59.999 UTC
/// as `To`. Nothing for any other text. Pure.
[[nodiscard]] std::optional<core::UtcDateTime> parse_audit_bound(std::string_view text, AuditBoundEnd end);

/// The page size a `limit` gives: absent 100, 0 gives 1, above 500 gives 500.
[[nodiscard]] std::uint64_t audit_page_size(std::optional<std::uint64_t> limit) noexcept;


}  // namespace tabrix::api
