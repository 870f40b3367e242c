#pragma once
// Replacing a dataset's whole binding: where its rows come from and whether it keeps them.
//
// The binding lives in the dataset's schema, but the dataset's other documents follow it: the
// refresh state keeps the reload start of a reload rule, the catalog shows the binding's summary,
// the workspace's jobs follow a query dataset, a dataset that stops keeping rows drops them by
// publishing an empty import, and pins taken on a read-through source's live results are released
// once that source is no longer read. Each follow-up writes only when its document changes, so
// setting a binding that is already stored writes nothing at all.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>

#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/source/dataset_binding.hpp"
#include "tabrix-engine/dataset_store/dataset_updates.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/engine_error.hpp"

namespace tabrix::engine {

/// The import id prefix of the empty import that drops a dataset's kept rows when it switches to
/// reading through; a random hyphenated UUID follows.
inline constexpr std::string_view kLiveImportPrefix = "live-";

/// Replaces the binding of dataset `dataset` of `tenant` with `binding` and brings the rest in step,
/// in this order; the first error ends the call, and what was written before it stays written (a
/// repeat of the call then finishes the rest, since each step below writes only what differs):
/// 1. dataset 0: NotFound "dataset 0", before any read;
/// 2. the schema read fresh (`load_dataset_schema`; NotFound "dataset {d}" when absent or deleted);
/// 3. `validate_dataset_source` with the engine's home and the schema as read;
/// 4. the schema stored with the new binding and its reload filters (`sync_reload_filters`),
///    through `update_dataset_schema` (nothing written when equal; `sync_jobs` after a write of a
///    query dataset; ConcurrentUpdate "schema of dataset {d}" after every attempt lost its race);
/// 5. the reload start (`sync_reload_start`), told whether the old binding had a reload rule or,
///    when the binding is unchanged, whether the refresh state keeps a reload start: a repeat
///    after this step failed then sets (or clears) it;
/// 6. the catalog entry's binding summary (`note_dataset_binding_on_catalog`);
/// 7. kept → readThrough with rows in the current version: an import under "live-{uuid}" with no
///    rows, published, so the dataset keeps none (an import that finds itself already done
///    publishes nothing);
/// 8. readThrough → kept, or to another source: the `latest` and share pins are dropped
///    (`clear_share_pins`); the same source read through again keeps them;
/// 9. INFO `tabrix_engine::datasets` "dataset binding set" with tenant, dataset, mode, source.
/// Gives the schema as stored.
///
/// `engine` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<core::DatasetSchema, EngineError>> set_dataset_binding(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, core::DatasetBinding binding,
    DatasetJobsSync sync_jobs = {});

}  // namespace tabrix::engine
