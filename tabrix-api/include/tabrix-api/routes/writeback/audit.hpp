#pragma once
// A dataset's write-back audit over HTTP (under "/v1"):
// - GET "/datasets/{id}/writeback/audit" (`AuditQuery`): edit access to the dataset, the cached
//   schema, the bounds (`parse_audit_bound`, "'{text}' is not a date"), a page of
//   `audit_page_size(limit)` entries newest first (`engine::read_writeback_audit`), then the
//   reader's row access: a reader limited to some rows gets their own entries whole and every other
//   with `key`, `old` and `new` null, `message` "" and `restricted` true.
//   {"entries": [...], "next": cursor or null}.
// Engine errors go through `api_error_from_engine`. It publishes nothing. Plain functions; any
// number of requests at once.

#include <cstdint>
#include <optional>
#include <string_view>

#include "tabrix-api/routes/route_table.hpp"
#include "tabrix-core/time/rfc3339.hpp"

namespace tabrix::api {

struct ApiState;

/// Which end of a time range a bound closes.
enum class AuditBoundEnd : std::uint8_t { From, To };

/// A time bound of the audit's read: the text trimmed of white space, then either an RFC 3339
/// date-time (its instant) or a date "YYYY-MM-DD" (one or more year digits, one or two month and
/// day digits, a day the calendar has): 00:00:00.000 UTC of that day as `From`, 23:59:59.999 UTC
/// as `To`. Nothing for any other text. Pure.
[[nodiscard]] std::optional<core::UtcDateTime> parse_audit_bound(std::string_view text, AuditBoundEnd end);

/// The page size a `limit` gives: absent 100, 0 gives 1, above 500 gives 500.
[[nodiscard]] std::uint64_t audit_page_size(std::optional<std::uint64_t> limit) noexcept;

/// Adds GET "/datasets/{id}/writeback/audit".
void add_writeback_audit_routes(RouteHandlers& handlers, const ApiState& state);

}  // namespace tabrix::api
