#pragma once
// A dataset's indexes (under "/v1"):
// - GET "/datasets/{id}/indexes": the listing, for a caller with view on the dataset;
// - PUT "/datasets/{id}/indexes" (`IndexesInput`): the indexes added by hand and the row-access
//   columns, for a caller with edit on the dataset (rows restricted by row access allowed: no row
//   changes); a change of the row-access columns needs the workspace's owner or an admin as well,
//   asked after every check of the request (index_settings.hpp), so a faulty request is refused
//   for what it is whoever sends it. After a row-access change the access caches drop the
//   dataset's rules. No permit, no event, no log line of its own.
//
// Both take, in this order, the person, the path's id, `OwnerQuery` and the body (the steps'
// extraction); dataset 0 is 404 before anything is read; both answer `dataset_indexes_response`.
//
// Plain functions; any number of requests at once.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "filters/report_field_uses.hpp"
#include "tabrix-api/error.hpp"
#include "tabrix-api/routes/route_table.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-engine/datasets/index_admin.hpp"

namespace tabrix::api {

struct ApiState;

/// The sentence of the row-access columns' role gate.
inline constexpr std::string_view kRowAccessColumnsAdminsOnly = "only the owner or an admin changes row access columns";

/// The listing's elements, one per entry in order, members in this order: "indexId", "fields",
/// "sources", "rowAccess" (null when none), "rowAccessEnabled", "state", "bytes" (null while
/// pending), then "reports": for an entry on exactly one field whose sources list "report", the
/// names of `reports` (in their order) whose fields hold that field's shown name, each report once;
/// else []. Pure.
[[nodiscard]] core::json::Array index_listing_json(const std::vector<engine::DatasetIndexEntry>& entries,
                                                   const std::vector<ReportFieldUse>& reports);

/// The answer of both routes: {"datasetId", "indexes" (`index_listing_json` of `entries` with
/// `report_field_uses` of the dataset), "rowAccessVersion", "rowAccessEnabled"}, the last two from
/// the row-access document read now. Read errors through `api_error_from_engine`.
///
/// `state` and `entries` are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<core::json::Value, ApiError>> dataset_indexes_response(
    const ApiState& state, const std::vector<engine::DatasetIndexEntry>& entries, std::uint64_t workspace,
    std::uint64_t dataset);


}  // namespace tabrix::api
