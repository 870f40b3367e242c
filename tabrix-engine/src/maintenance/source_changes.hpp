#pragma once
// Noticing that a source of an on-change query dataset moved: the body of the built-in
// "source-changes" job. Each on-change refresh job lists the stamp of every source as its last
// refresh saw it; a source whose current stamp differs marks the job changed (`changedAt`) and
// brings its `nextDueAt` forward to the end of the debounce. Only the first change after a
// refresh counts: while `changedAt` is set, further changes move nothing, so a burst of imports
// leads to one refresh, a debounce after the first. Running the refresh, and with it clearing
// `changedAt` and recording new stamps, is the refresh's own (query_refresh_jobs.hpp).

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tabrix-core/storage/dataset_manifest.hpp"
#include "tabrix-engine/engine_error.hpp"

namespace tabrix::engine {

class Engine;

/// "{generation}:{nextSeq}:{lastImportAt}" of a source's current manifest, `lastImportAt` in RFC
/// 3339 with the offset "+00:00" and a fraction of 3, 6 or 9 digits only when it has one, the last
/// part empty without it: "12:3051:" or "12:3051:2025-03-01T08:00:00+00:00". The stamp moves
/// whenever a publication changes what the dataset holds.
[[nodiscard]] std::string manifest_change_stamp(const core::DatasetManifest& manifest);

/// The dataset of a refresh job name: "query-refresh:" and a decimal 64-bit id (an optional "+",
/// one or more digits, nothing else, no overflow); nothing for any other name.
[[nodiscard]] std::optional<std::uint64_t> query_refresh_job_dataset(std::string_view name) noexcept;

/// One run of the detection over the tenant's jobs: every source of every on-change refresh job
/// is read once (its pins, then the manifest they name current; a source without pins is passed
/// over, any other failure ends the run before anything is written); then, at one reading of the
/// engine's clock, on the jobs document read afresh: an empty recorded stamp takes the current one
/// (no change by itself); a differing one marks a job whose `changedAt` is absent: `changedAt` =
/// now and `nextDueAt` the earlier of itself and `core::next_due_time` (the debounce's end). A
/// differing stamp is never overwritten here. Gives how many jobs were marked; errors as
/// `update_tenant_jobs`.
///
/// `engine` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<std::uint64_t, EngineError>> detect_source_changes(
    Engine& engine, std::uint64_t tenant);

}  // namespace tabrix::engine
