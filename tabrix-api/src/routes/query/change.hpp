#pragma once
// Changing and taking over an existing query dataset: PUT "/query-datasets/{id}" and POST
// "/query-datasets/{id}/take-over" (under "/v1"), each with `owner` and the default credential
// kinds.
//
// A change keeps what reports built on the dataset rely on: how it keeps its rows never changes, a
// selection copy never runs again, a replay dataset changes only through its replay call, and a
// new query must give exactly the dataset's columns. When the query is as stored (the text, the
// replay, the result set and the kept columns), only the refresh rule is saved and nothing runs.
// Otherwise the query runs once under the workspace's request permit and, in this order, the rows
// of a copy are stored as its next generation, the definition is replaced (the caller becomes the
// one it refreshes as), a replay dataset is bound to its new replay query, the refresh job's
// source stamps and the refresh state are written. A failure after the rows are stored leaves them
// under the old definition until the next refresh; nothing is undone.
//
// A take-over makes a workspace admin the one a query dataset refreshes as and marks its refresh
// healthy, leaving the query, the rows and every other member as they are. It takes no permit.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string_view>

#include "tabrix-api/http/message.hpp"
#include "http/params/records.hpp"
#include "query/run_bodies.hpp"
#include "routes/api_route.hpp"
#include "tabrix-api/routes/route_request.hpp"
#include "tabrix-api/routes/route_table.hpp"
#include "tabrix-core/workspace/principal.hpp"

namespace tabrix::api {

struct ApiState;

inline constexpr std::string_view kChangeNeedsOwnerOrAdmin =
    "only the query dataset's owner or an admin can change its query";
inline constexpr std::string_view kStorageCannotChange =
    "how a dataset keeps its rows can't change; save the query as a new dataset instead";
inline constexpr std::string_view kSelectionRowsFixed =
    "a selection copy's rows can't be replaced; save a new dataset instead";
inline constexpr std::string_view kReplayTextGenerated =
    "a replay dataset's query is generated from its replay; send replay instead of text";
inline constexpr std::string_view kReplayNeedsLive =
    "only a live dataset can run a replay; save the replay as a new dataset";
inline constexpr std::string_view kTextOrReplay = "send the query text or a replay, not both";
inline constexpr std::string_view kSelectionQueryFixed =
    "a copy of selected rows keeps its query for reference only; it can't run again";
inline constexpr std::string_view kChangedColumnsDiffer =
    "The new query's columns differ from the dataset's. Save it as a new dataset instead, so reports built on "
    "this one keep working";
inline constexpr std::string_view kTakeOverNeedsAdmin = "only workspace admins can take over a query dataset";

/// Changes query dataset `dataset` as `person` in the workspace `query.owner` names, the first
/// refusal answering (400 "invalid" unless noted): `authorize_query_route`;
/// `load_query_dataset_schema`; 403 "forbidden" `kChangeNeedsOwnerOrAdmin` for a caller neither
/// admin or owner of the workspace (`core::membership_level_of`) nor the definition's owner;
/// `require_save_as_dataset`; `storage` sent and not the dataset's `kStorageCannotChange`;
/// `selection` sent `kSelectionRowsFixed`; `refresh` sent through `parse_daily_refresh_at`, for
/// every storage; without `replay`, a `text` sent (even blank) for a dataset that has a replay
/// `kReplayTextGenerated`; with one, a dataset that is not live `kReplayNeedsLive`, a `text` sent
/// too (even blank) `kTextOrReplay`, then the Workbench's read gate and `resolve_query_replay`.
/// `name` and `folder` are ignored. The new values are the body's where sent, else the stored
/// ones; a refresh rule is taken only for a copy.
///
/// The query as stored (text byte for byte, replay binding, result set, kept columns): the
/// definition's `refresh` becomes the new rule (nothing written when equal), answered
/// {"datasetId","status":"ok","refreshed":false}. Changed: a selection copy `kSelectionQueryFixed`;
/// a copy's storage allowance; the permit (429 "limit"); the run (`run_query_text` in the rule's
/// zone) and its kept columns (`query_columns_changed_error`); `columns_match` against the
/// dataset's fields, else `kChangedColumnsDiffer`; then the writes of the header comment, answered
/// {"datasetId","refreshed":true,"status":"ok","rows":n,"message":""} (`rows` 0 for a live
/// dataset). The writes' engine errors through `api_error_from_engine` (409 "concurrent" after 20
/// lost races on the schema, 8 on the refresh state).
[[nodiscard]] boost::asio::awaitable<OperationAnswer> change_query_dataset(OwnerQuery query, core::Principal person,
                                                                          ApiState state, std::uint64_t dataset,
                                                                          QueryDatasetBody body);

/// Takes query dataset `dataset` over for `person`, the first refusal answering: membership of the
/// request's workspace (`authorize_dataset_access`, a workspace target); below admin 403
/// "forbidden" `kTakeOverNeedsAdmin`; `load_query_dataset_schema` (any storage). Then the
/// definition's `ownerUserId` becomes the person's (nothing written when it already is; the jobs
/// follow a write), the refresh state's `lastStatus` "ok" and `lastMessage` empty (`lastRunAt`,
/// `lastRows` and the rest as stored), and the workspace's catalog cache entry is dropped. Answers
/// the definition as stored, or null when the schema holds none. Engine errors through
/// `api_error_from_engine`.
[[nodiscard]] boost::asio::awaitable<OperationAnswer> take_over_query_dataset(OwnerQuery query, core::Principal person,
                                                                             ApiState state, std::uint64_t dataset);

// PUT "/query-datasets/{id}": extraction (the person, the path's `id`, `owner`, the JSON body at
// the route's limit) then `change_query_dataset`.
// Its handler is `handler::put_query_dataset` (routes/route_handlers.hpp).

// POST "/query-datasets/{id}/take-over": extraction (the person, the path's `id`, `owner`; no
// body) then `take_over_query_dataset`.
// Its handler is `handler::post_query_dataset_take_over` (routes/route_handlers.hpp).


}  // namespace tabrix::api
