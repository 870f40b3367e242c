#pragma once
// The query-dataset routes: POST "/query-datasets" (below), POST "/query-datasets/{id}/refresh"
// (refresh.hpp) and the table that mounts them.
//
// Creating a query dataset checks the whole request before anything is written: the caller's
// right to save results as datasets, the body's rules, the folder and the free name, the storage
// allowance (not for a live dataset, which stores no rows), and takes the workspace's request
// permit, held to the end. Only then does it run the query (or take the selected rows) and write,
// in this order: the dataset with the query's definition (`engine::create_dataset`), its first
// rows, its refresh job's source stamps, its refresh state, and last it forgets the workspace's
// catalog in the access caches. A failure after the dataset exists is answered as it is and
// leaves the dataset there: nothing is undone.
//
// How the dataset keeps its rows is stored in its binding, where `query_storage_mode`
// (definition.hpp) reads it back: a live dataset reads through its source, a selection's QVQL
// source is frozen, a copy's is not; a replay dataset is always live, with the replay query as its
// source.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>

#include "tabrix-api/error.hpp"
#include "tabrix-api/http/message.hpp"
#include "http/params/records.hpp"
#include "query/run_bodies.hpp"
#include "routes/api_route.hpp"
#include "tabrix-api/routes/route_request.hpp"
#include "tabrix-api/routes/route_table.hpp"
#include "tabrix-core/dataset/query_definition.hpp"
#include "tabrix-core/workspace/principal.hpp"

namespace tabrix::api {

struct ApiState;

/// What a replay dataset runs: the binding it stores and the text that binding calls.
struct QueryReplayCall {
  core::ReplayBinding binding;
  std::string text;
};

/// The replay query of `request` with the request's arguments checked against its parameters
/// (`resolve_replay_call`: 400 "invalid" "replay query {id} does not exist" and the arguments'
/// refusals), and the binding to store: the replay query's name and folder, and one argument per
/// declared parameter, fixed where the request fixed it, else open for the reader. `state` and
/// `request` are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<QueryReplayCall, ApiError>> resolve_query_replay(
    const ApiState& state, const ReplayRequest& request, std::uint64_t workspace);

/// Creates a query dataset from `body` as `person` in the workspace that `query.owner` names
/// (`authorize_query_route`) and answers {"datasetId","rows","columns","sources","storage"}:
/// `rows` the rows stored, or for a live dataset the rows its creating run returned; `columns` the
/// kept result columns as `Column` objects; `sources` the datasets the run read. The checks, the
/// first refusal answering (400 "invalid" unless noted): 403 "forbidden" without SaveAsDataset;
/// "a name is required" (blank after trimming); without a replay "the query text is required";
/// with one "send the query text or a replay, not both" and "a replay dataset runs its replay for
/// each reader; it keeps no selected rows", then the Workbench's read gate and the replay's own
/// refusals; the refresh rule (`parse_daily_refresh_at`, whatever the storage); "only a
/// selection copy sends its rows"; the folder (`core::check_folder_name`); "there is already a
/// dataset named '{name}'"; the storage allowance; the permit (429); the selection's checks
/// (`check_selection_copy`) or the run's and "The query no longer returns the column {name}".
/// The writes' errors after that are answered as the engine's (409 "concurrent" "concurrent
/// update: the refresh state of dataset {id} kept changing" after 8 lost races).
[[nodiscard]] boost::asio::awaitable<OperationAnswer> create_query_dataset(OwnerQuery query, core::Principal person,
                                                                          ApiState state, QueryDatasetBody body);

// POST "/query-datasets": extraction (the person, `owner`, the JSON body at the route's limit)
// then `create_query_dataset`.
// Its handler is `handler::post_query_datasets` (routes/route_handlers.hpp).


}  // namespace tabrix::api
