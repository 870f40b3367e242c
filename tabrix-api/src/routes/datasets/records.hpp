#pragma once
// GET "/datasets/{id}/records": one page of a dataset's rows as the caller may see them, as NDJSON
// built whole in memory: each record's row (`record_to_export_row`) on a line, then the trailer
// {"__next":{"cursor":C,"manifestVersion":M,"generation":G}}, C null once the read reached the end.
// A client pages with `cursor` and `manifestVersion` taken from each trailer, so every page reads
// the version the first one read.
//
// The handler runs the route steps in order: extraction (`RecordsQuery`, then the read
// target and replay arguments), the dataset id, view access, the read version and replay
// arguments, a request permit held until the page is built, the `filter` ("filter: " and the JSON
// reader's text on a refusal), the page size (absent 1000, 0 is 1, at most 10000), the caller's
// row restriction, one page (`read_records_page`, inside the replay arguments' scope) and, for a
// first page, `note_recent_activity`.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>

#include "routes/api_route.hpp"

namespace tabrix::api {

struct ApiState;

/// The most records one page holds, and the size of a page that names none.
inline constexpr std::uint64_t kMostRecordsPerPage = 10'000;
inline constexpr std::uint64_t kDefaultRecordsPerPage = 1'000;

/// The page size a request's `limit` asks for: absent `kDefaultRecordsPerPage`, 0 one record,
/// above `kMostRecordsPerPage` that many.
[[nodiscard]] std::uint64_t records_page_limit(std::optional<std::uint64_t> limit) noexcept;

// The records route's handler is `handler::get_dataset_records` (routes/route_handlers.hpp).

}  // namespace tabrix::api
