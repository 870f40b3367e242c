#pragma once
// How the API answers the engine's refusals and failures: every `EngineError` becomes one
// `ApiError`, and the few refusals that routes also raise themselves (a live or linked dataset,
// datasets that may not be shown publicly, the storage allowance) are built here, once, so that
// the route's answer and the engine's mapped answer are the same words.
//
// Pure apart from the one log record of an internal failure; safe on any thread.

#include <cstdint>
#include <span>

#include "tabrix-api/error.hpp"
#include "tabrix-engine/engine_error.hpp"

namespace tabrix::api {

/// The answer of an engine error. The message is always the error's display (`to_string()`, with
/// its kind's prefix), except for the two kinds whose answer is built below from their numbers:
/// PublicNotAllowed (`public_not_allowed_error`) and StorageLimit (`storage_limit_error`).
/// Status and code by kind: NotFound 404 "notFound"; Gone 410 "unavailable"; VersionConflict 409
/// "version"; Lock 409 "lock"; Invalid 400 "invalid"; Forbidden 403 "forbidden"; Busy 503 "busy";
/// ConcurrentUpdate 409 "concurrent"; SnapshotBlank 400 "snapshotBlank" with "blankRows" and
/// "existingRows"; SnapshotExists 409 "snapshotExists" with "collisions" (the dates, or per date
/// an object {"key","keys","existing","incoming"} with "keys" only when not empty); SnapshotJoin
/// 400 "snapshotJoin"; TooLarge 413 "tooLarge"; TargetInUse 409 "targetInUse"; BindingProblem 409
/// "bindingProblem" with "code" (the problem code); ReloadRow 400 "reloadBlank" for a row that
/// lacks the field, else "outsideWindow", with "row" and "field"; LiveResultExpired 410
/// "liveResultExpired"; ResendWait 429 "resendWait" with "seconds". Corrupt and Store become 500
/// "internal" after one ERROR record `tabrix_api::error` "engine failure" with the field `error`
/// (the display), so that the operator sees what the client only gets as a sentence.
[[nodiscard]] ApiError api_error_from_engine(engine::EngineError error);

/// 409 "liveDataset": "dataset {id} is live: its rows are read from the data source when a report
/// is used, never stored".
[[nodiscard]] ApiError live_dataset_error(std::uint64_t dataset);

/// 409 "linkedDataset": "dataset {id} is filled from a data source; refresh it from the data
/// source, or detach it first".
[[nodiscard]] ApiError linked_dataset_error(std::uint64_t dataset);

/// 409 "publicNotAllowed": "this report reads datasets [3, 7] from a data source that does not
/// allow public reports", with the detail "datasets" (the ids as given, in order).
[[nodiscard]] ApiError public_not_allowed_error(std::span<const std::uint64_t> datasets);

/// 403 "storage" with the storage-limit sentence (`engine::storage_limit_message`) and the details
/// "usedBytes", "limitBytes" and "state" ("wouldExceed" when the write would pass the limit, "over"
/// when the workspace is already full).
[[nodiscard]] ApiError storage_limit_error(bool would_exceed, std::uint64_t used_bytes, std::uint64_t limit_bytes);

}  // namespace tabrix::api
