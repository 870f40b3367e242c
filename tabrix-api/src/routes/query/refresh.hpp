#pragma once
// Refreshing a query dataset: POST "/query-datasets/{id}/refresh" and the run it starts. A query
// dataset always refreshes as its owner, so who asks decides what happens now: the owner who may
// still save results as datasets runs it at once; the owner who lost that permission finds it
// paused; a workspace admin or owner who is not the dataset's owner queues it for the owner; anyone
// else is refused.
//
// A queued refresh is only stored ("refreshRequestedAt" in "refresh.json", the jobs brought in
// step): the workspace's job runner is what carries it out, and this server does not run one yet.
//
// The run (`run_query_dataset_refresh`) tells two kinds of failure apart. What stops it before the
// query (the dataset cannot be loaded or is not a refreshable copy, its refresh state or source
// states cannot be read) and what stops it while it records the outcome (schema, job, refresh
// state) end the request with that error; the rows of an ok refresh may then already be written.
// What fails in the refresh itself (the storage allowance, the query, the saved columns, the column
// match, the rows' write) is an outcome "failed" with that failure's message word for word and
// the row count the refresh state held before: recorded and answered 200 like an ok refresh.
//
// Recording, in order: the definition's `sources` rewritten when an ok run read other datasets or
// the same in another order (`update_dataset_schema`, 20 attempts); the query-refresh job's source
// stamps (`update_query_refresh_job`); the refresh state (`update_refresh_state`, 8 attempts:
// `lastRunAt`, `lastStatus`, `lastMessage`, `lastRows`, and `refreshRequestedAt` cleared); a run
// record (a failure is the WARN `tabrix_api::routes::query` "the query refresh's run log entry was
// not written" with tenant, dataset and error, and the answer stays); the catalog's cache entry.
//
// Every writer of "refresh.json" here brings the workspace's jobs document in step after its write
// (`engine::sync_dataset_jobs`). No lock is held: concurrent writers are met by the optimistic
// updates' attempts. Any number of requests at once.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string_view>

#include "tabrix-api/http/message.hpp"
#include "routes/api_route.hpp"
#include "tabrix-api/routes/route_request.hpp"
#include "tabrix-core/workspace/principal.hpp"

namespace tabrix::api {

struct ApiState;

/// The reason a refresh is paused for an owner who may no longer save results as datasets.
inline constexpr std::string_view kOwnerLostSaveAsDataset = "the owner no longer has the SaveAsDataset permission";
/// What a queued refresh answers.
inline constexpr std::string_view kQueuedRefreshMessage = "It refreshes as its owner within 5 minutes";
/// The refusal of a caller who neither owns the dataset nor is an admin or owner of the workspace.
inline constexpr std::string_view kRefreshNeedsOwnerOrAdmin =
    "only the query dataset's owner or an admin can refresh it";

/// Runs the query of `dataset` of `workspace` once more as `person` (its owner, who holds the
/// workspace's request permit for the whole run) and replaces its rows with the result, as the
/// header says. The answer {"status":"ok"|"failed","rows":n,"message":text} ("" after an ok run);
/// the refusals: `load_query_dataset_schema`'s, a live dataset 400 "invalid" "a live dataset runs
/// its query each time it is read, so there is nothing to refresh", a selection copy 400 "invalid"
/// "a copy of selected rows can't be refreshed: save the whole result, or whole columns, to
/// refresh it", and the engine errors of the reads and the recording steps (409 "concurrent"
/// "concurrent update: schema of dataset {id}" and "concurrent update: the refresh state of dataset
/// {id} kept changing" among them).
[[nodiscard]] boost::asio::awaitable<OperationAnswer> run_query_dataset_refresh(ApiState state, std::uint64_t workspace,
                                                                                std::uint64_t dataset,
                                                                                core::Principal person);

/// Marks the refresh of `dataset` paused: `lastStatus` "paused" and `lastMessage` "Refresh paused:
/// " and `reason`, through `update_refresh_state` (8 attempts; its errors mapped), then the
/// workspace's catalog cache entry dropped. The answer {"status":"paused","message":the stored
/// text}. `state` and `reason` are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<OperationAnswer> pause_query_refresh(const ApiState& state,
                                                                          std::uint64_t workspace,
                                                                          std::uint64_t dataset,
                                                                          std::string_view reason);

// POST "/query-datasets/{id}/refresh" (query `owner`, no body). In order, the first refusal
// answering: extraction (the person, the path's `id` as plain-text 400 before any read, `owner`);
// membership of the request's workspace (`authorize_dataset_access`, a workspace target);
// `load_query_dataset_schema`; the live and selection refusals of the run, for its owner too.
// Then the definition's owner runs it: `require_workbench_member`, and without
// `core::can_save_as_dataset` `pause_query_refresh(kOwnerLostSaveAsDataset)`, else the run under
// the workspace's request permit (429 "limit" when none comes). A workspace admin or owner who is
// not its owner queues it: `refreshRequestedAt` the engine clock's now (`update_refresh_state`),
// answered {"status":"queued","rows":lastRows,"message":kQueuedRefreshMessage}. Anyone else 403
// "forbidden" `kRefreshNeedsOwnerOrAdmin`.
// Its handler is `handler::post_query_dataset_refresh` (routes/route_handlers.hpp).

}  // namespace tabrix::api
