#pragma once
// GET /query/catalog (under "/v1"): what the caller can query in one workspace. Every dataset the
// caller may read, with its columns, calculated fields, summary calculations, connections, row
// count and write rights; the caller's saved queries and the workspace's replay queries; the
// caller's standing. Credential kinds: a signed-in person, a service grant and an Ask token (the
// route table refuses the others).
//
// Query: `owner` (the workspace; absent: as `authorize_query_route` resolves it), an unsigned
// decimal with one optional leading "+"; a query string that does not read is 400 as the
// query-string reader words it.
//
// The answer, keys in this order:
//   "tenantId", "userId", "role" (the caller's role text, "guest" with none), "canSaveAsDataset",
//   "canWriteAny" (some dataset entry has "canWrite"), "datasets" (ascending id), "savedQueries"
//   (ascending id), "replayQueries" (ascending id, as `replay_query_summary_json` writes them).
// A dataset entry: "datasetId", "name", "folder" (null without one), "input", "binding" (the
// catalog summary's), "rowCount", "rowAccess", "columns", "calculated", "summaries",
// "connections" (connection_entries.hpp), "canWrite", "canManageIndexes", "query" (a query
// dataset's definition, `catalog_query_json`; else null), "aiNotes" (null without notes).
// A column: "name", "type", "key", "indexed", "rowAccess", "pii"; a calculated field: "name",
// "type", "formula", "reportOnly", "pii"; a summary: "name", "formula".
//
// What a caller sees:
// - Datasets: not deleted, not id 0, readable by the access decision at view level (a refusal, or
//   any failure of the decision, leaves the dataset out silently); under an Ask scope only the
//   scope's datasets, and only the columns and calculated fields whose Unicode lower case the
//   scope lists for the dataset. A dataset whose schema or data the engine no longer finds (removed
//   since the catalog was read) is left out.
// - "rowCount": every row of the loaded version for a reader without row filter (admins and
//   owners always), 0 for one who sees no row, else the rows the scope lets by, counted once per
//   (workspace, dataset, version, scope) and kept in the API state's row-count cache.
// - "canWrite": the caller may edit the dataset (level above view, no Ask scope), it has no query
//   definition, its source is none, or not a source-database query, or a query that names its
//   connection, and the caller is an admin or owner or among its query editors. A query dataset is
//   never writable. "canManageIndexes": the caller may edit it.
// - A summary calculation shows only when the caller may read every dataset it uses (and, under
//   Ask, the scope lists each of them).
// - A connection shows only when the caller may read its other dataset as its own entry is
//   decided (view level), besides the rules of connection_entries.hpp: its entry names that
//   dataset and its fields.
// - "text" of a query definition only for its owner and for admins and owners of the workspace.
// - Saved queries: none under Ask; otherwise the shared ones and the caller's own.
// - "canSaveAsDataset": no Ask scope, and `core::can_save_as_dataset`.
//
// Failures end the request with their API error (nothing partial is answered; counts already kept
// stay kept): the workspace check, the catalog load, the engine's loads of a dataset other than
// not-found, the row question, the row count, the row-access document, the personal-data fields,
// the table description, the refresh state, the replay query listing and the workspace's role.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>

#include "tabrix-api/error.hpp"
#include "tabrix-api/routes/route_table.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/desktop/refresh_state.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/workspace/principal.hpp"
#include "tabrix-engine/live/read_scope.hpp"

namespace tabrix::api {

struct ApiState;

/// The query object of a query dataset whose schema is `schema` (with a query definition), for
/// `person` in `workspace`: "ownerUserId", "storage" ("live" for a read-through binding, else
/// "selection" for a frozen QVQL source, else "copy"), "columns", "refresh", "resultSet",
/// "lastRunAt" (RFC 3339 or null), "lastStatus", "lastMessage", "lastRows", "sources", then "text"
/// only for the definition's owner and for admins and owners of the workspace.
[[nodiscard]] core::json::Value catalog_query_json(const core::DatasetSchema& schema, const core::RefreshState& refresh,
                                                   const core::Principal& person, std::uint64_t workspace);

/// The catalog answer (see the header comment) for `person`, reading in `scope` (the request's,
/// whose reader cell holds the person; live datasets run for that reader). `state` and `person`
/// are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<core::json::Value, ApiError>> build_query_catalog(
    const ApiState& state, const core::Principal& person, const engine::ReadScope& scope,
    std::optional<std::uint64_t> owner);


}  // namespace tabrix::api
