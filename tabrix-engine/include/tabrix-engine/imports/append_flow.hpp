#pragma once
// Appending the rows of one upload to the rows a source dataset keeps, safely repeatable under one
// import id:
// 1. the rows are staged as a stored upload (append_uploads.hpp) without any lock on the dataset;
// 2. only then the dataset's lease is taken, the rules decide (`decide_append`) and the next
//    version is written and published (`write_append_version`), the result saved in the upload's
//    state as `published` before the pins move;
// 3. the lease is given back, the result recorded as the import record "imports/{id}.json" and the
//    stored upload removed.
// A repeated request with the id answers with the record. One the rules refused (a collision the
// caller must answer, a busy dataset) is repeated with the answers and without rows: the stored
// rows are used. A publication whose record was never written (the process stopped between 2 and
// 3) is recognised by the next request through the pins and the manifest, and finished then.
//
// A record or an upload state counts only when its import id equals the requested id byte for
// byte, so that on a store that folds the case of path segments "A1" is never answered with what
// "a1" did.
//
// Errors are values; nothing here throws.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tabrix-core/storage/append.hpp"
#include "tabrix-core/trace.hpp"
#include "tabrix-engine/imports/append_rules.hpp"
#include "tabrix-engine/imports/append_uploads.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/engine_error.hpp"
#include "tabrix-engine/catalog/storage.hpp"
#include "tabrix-store/lease.hpp"

namespace tabrix::engine {

/// The refusal of an append to a dataset whose rows are addressed by key.
inline constexpr std::string_view kOnlySourceDatasetsAppendText = "only source datasets take appends";

/// A begin that found the append already done: its recorded result.
struct AlreadyAppended {
  core::AppendResult result;
};

/// What beginning an append gives: a session over the stored upload (filled or still to fill), or
/// the result of the append with the same id.
using AppendStart = std::variant<AppendSession, AlreadyAppended>;

/// Begins the append `import_id` of (tenant, dataset) for user `by`:
/// 1. an id that `is_valid_import_id` refuses is Invalid `kInvalidImportIdText`, before any read;
/// 2. the schema (`load_dataset_schema`; NotFound "dataset {dataset}"); an input dataset is Invalid
///    `kOnlySourceDatasetsAppendText`, whatever is recorded for the id;
/// 3. the import record (`read_result_record`, the id checked byte for byte): `AlreadyAppended` with it;
/// 4. the upload's state (`read_append_scratch`); when it holds a `published` result whose version
///    `append_already_published` confirms, that result is recorded (`store_result_record`), the
///    upload's folder deleted (a failure is ignored) and the answer is `AlreadyAppended`; no
///    catalog note, log line, event or notice;
/// 5. otherwise `open_append_session` with the state, if any (rows stored), else a fresh one
///    holding the upload's folder lease.
/// Errors of every step as they are.
[[nodiscard]] boost::asio::awaitable<std::expected<AppendStart, EngineError>> begin_append(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, std::string import_id, std::uint64_t by);

/// The rules and the writing under the dataset's `lease`, held by the caller: `decide_append` over
/// the session's stored upload (read with `read_upload_chunk`, its state saved with
/// `save_append_scratch`), then `write_append_version`. Errors of both as they are; the refusals
/// of the rules leave the upload stored. `engine` is shared with the views; `session`, `options` and
/// `lease` are borrowed until the coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<core::AppendResult, EngineError>> append_into_dataset(
    std::shared_ptr<Engine> engine, AppendSession& session, const AppendOptions& options, const store::Lease& lease,
    std::optional<StorageLimitScope> storage = std::nullopt, DatasetJobsSync sync_jobs = {});

/// Finishes an append begun with `begin_append`:
/// 1. a session still filling stores its upload (`store_append_upload`); an error is returned;
/// 2. the dataset's lease (`acquire_dataset_lease`; Busy with the lease's path beyond the wait);
/// 3. under the lease, the import record and the upload's state are read again: a twin request
///    with the same id that published while this one waited answers (its result recorded, the
///    upload dropped, nothing else repeated), so the stored rows are never appended twice;
///    otherwise `append_into_dataset`. The lease is given back whatever they gave; an error is
///    returned and the upload stays, so the request can be repeated with other answers and no rows;
/// 4. the import record (`store_result_record`); its error is returned although the version is
///    published: the next `begin_append` with the id finishes it;
/// 5. the upload's folder is deleted, the dataset noted on the catalog, "append published" logged,
///    the new version announced and the connected datasets told; failures of the deletion, the
///    note and the notice are only logged warnings.
/// `engine` is shared; `session` and `options` are borrowed until the coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<core::AppendResult, EngineError>> finish_append(
    std::shared_ptr<Engine> engine, AppendSession& session, const AppendOptions& options,
    std::optional<StorageLimitScope> storage = std::nullopt, DatasetJobsSync sync_jobs = {});

namespace log_events {

/// WARN `tabrix_engine::appends` "removing an append's stored upload failed; the worker will":
/// tenant, dataset, error.
extern const core::trace::EventDef kRemovingAppendUploadFailed;
/// WARN `tabrix_engine::appends` "noting the append on the catalog failed": tenant, dataset, error.
extern const core::trace::EventDef kNotingAppendOnCatalogFailed;
/// INFO `tabrix_engine::appends` "append published": tenant, dataset, rows, by.
extern const core::trace::EventDef kAppendPublished;
/// WARN `tabrix_engine::appends` "telling the connected datasets about the append failed": tenant,
/// dataset, error.
extern const core::trace::EventDef kTellingConnectedAboutAppendFailed;

}  // namespace log_events

}  // namespace tabrix::engine
