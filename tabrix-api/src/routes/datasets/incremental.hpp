#pragma once
// The incremental mode of POST "/datasets/{id}/import": the body is a fresh read of part of the
// source (the rows of a date window, the rows with given keys, or both), and the rows it stands
// for are replaced by an incremental reload (incremental_reload.hpp). The request around the
// reload makes a repeat with the same import id harmless at every point it can stop:
//
//   nothing stored -> rows arriving (upload chunks, no state) -> rows stored (upload state
//   `complete`) -> reload published (state's `reloadPublished`, the version current) -> finished
//   (import record written, reload start noted, upload removed)
//
// A repeat answers from the import record when there is one; finishes a publication that the
// dataset's pins and manifests confirm; reloads stored rows without reading its own body; and
// otherwise clears what an unfinished upload left and reads its body. The dataset's lease is held
// only around the reload itself.
//
// Plain functions over the engine and the request as the import route admitted it, so that the
// server only registers them and tests drive them over a real engine.

#include <boost/asio/awaitable.hpp>

#include <expected>

#include "tabrix-api/error.hpp"
#include "tabrix-api/routes/datasets/import.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-engine/dataset_store/dataset_updates.hpp"
#include "tabrix-engine/imports/incremental_reload.hpp"

namespace tabrix::api {

/// The plan of the query's `window`, `keys`, `deleted` and `readStartedAt`, each trimmed of white
/// space, an empty one counting as absent:
/// - `window`: a resolved window as JSON, else 400 "invalid" "window: " and the reader's message;
/// - `keys`: a JSON array of texts when it begins with "[" (else 400 "invalid" "keys: " and the
///   reader's message), otherwise the pieces between commas, each trimmed, empty ones kept (so
///   that the check below refuses them);
/// - `deleted`: a deleted flag as JSON, else 400 "invalid" "deleted: " and the reader's message;
/// - `readStartedAt`: as `parse_read_started_at`; absent, `now` in UTC.
/// Then `core::check_incremental_rule`: its sentence is 400 "invalid" as it is.
[[nodiscard]] std::expected<engine::IncrementalPlan, ApiError> parse_incremental_plan(const ImportQuery& query,
                                                                                     const core::UtcDateTime& now);

/// The answer of an incremental import, after the import route's common steps (workspace, access,
/// kind of dataset, permit). In order; each refusal is the answer and no later step runs:
/// 1. `parse_incremental_plan`, `now` the engine's clock;
/// 2. the import id: `engine::is_valid_import_id`, else 400 "invalid" "invalid: importId must be
///    1-128 of [A-Za-z0-9_-]" (absent reads as "");
/// 3. the schema read fresh and `engine::check_reloadable` (400 "invalid" for an input dataset,
///    409 "bindingProblem" "reloadOnSnapshotDataset" for a snapshot one), before any row is read;
/// 4. the import record of the id (`engine::read_result_record`): when there is one whose version
///    the id published, it is the answer; nothing read from the body, nothing written;
/// 5. the stored upload: a state whose `reloadPublished` the dataset confirms
///    (`engine::append_already_published`) is finished (`engine::finish_reload` with the recorded
///    result and `reloadSince`) and its result is the answer; otherwise the upload is taken up
///    (`engine::open_append_session`);
/// 6. only when its rows are not stored yet: each row of the body (`NdjsonRowReader`) through
///    `engine::push_append_row` in body order, then `engine::store_append_upload`; the first error
///    closes the session and is the answer (the next attempt needs the whole body again);
/// 7. the dataset's lease (`engine::acquire_dataset_lease`; held by another beyond the wait is 503
///    "busy"). Under it the import record and the upload's state are read again, since a twin
///    request with the same id may have reloaded and finished while this one waited: a record is
///    the answer, a confirmed publication is finished as in step 5, and a state gone without a
///    record is 409 "concurrent";
/// 8. `engine::run_incremental_reload` under the request's storage limit (a version past the limit
///    plus a tenth is 403 "storage"); the lease is given back whatever it answers; its error is
///    the answer and the upload stays, complete, for a repeat without rows;
/// 9. `engine::finish_reload` with the upload's `reloadSince`; its error is the answer although the
///    new version is current (a repeat ends in step 4 or 5);
/// 10. the catalog noted (`engine::note_dataset_on_catalog`; a failure is the WARN
///     `tabrix_engine::reloads` "noting the reload on the catalog failed");
/// 11. INFO `tabrix_engine::reloads` "reload published" (tenant, dataset, removed, added, deleted, by);
/// 12. `datasetReplaced` for the result's generation (`engine::announce_dataset_replaced`);
/// 13. the connected datasets told (`engine::propagate_to_connected_datasets`; a failure is the
///     WARN "telling the connected datasets about the reload failed");
/// 14. the workspace's jobs brought in step with the dataset (`request.sync_jobs`);
/// 15. the `ReloadResult` as JSON.
/// Engine errors reach the caller through `api_error_from_engine`. `request.sync_jobs` also goes to
/// the reload's own writes of the schema and refresh state (none: nobody keeps jobs).
///
/// The request's engine, caller, query and body are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<core::json::Value, ApiError>> handle_incremental_import(
    ImportModeRequest request);

}  // namespace tabrix::api
