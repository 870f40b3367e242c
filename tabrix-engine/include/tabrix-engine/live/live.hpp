#pragma once
// Reads of read-through datasets. A *live* dataset's rows come from running its own query on
// every read, through the engine's live runner, with chains of live datasets that read one another
// cut off past a fixed depth. Every other read-through dataset keeps its rows as *live results*:
// stored versions that the dataset's pins keep (`latest`, a report's share, a run), and a read
// picks which one it sees through its read scope's pinned version and share key.
//
// Nothing here writes to the store. Every read takes its context (reader, depth, share, pinned
// version) as an explicit `ReadScope` argument, read during the call only.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/storage/dataset_manifest.hpp"
#include "tabrix-core/storage/pins.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/engine_error.hpp"
#include "tabrix-engine/live/live_runner.hpp"
#include "tabrix-engine/live/read_scope.hpp"

namespace tabrix::engine {

/// Live queries that may enclose a read whose own query still runs: the fourth dataset of a chain
/// runs at this depth, the fifth reads as empty.
inline constexpr std::uint32_t kMaxLiveDepth = 3;

/// Whether the dataset's rows come from running its own query on every read: it reads through,
/// has a query definition, and its source is a replay query or an unfrozen QVQL definition.
[[nodiscard]] bool is_live_dataset(const core::DatasetSchema& schema) noexcept;

/// The live result that `pins` give a reader through `share` (a report id): the share's version
/// when the pins hold it, else `latest`, else `current`. A share the pins lack is no error.
[[nodiscard]] std::uint64_t live_result_in_pins(const core::Pins& pins, std::optional<std::uint64_t> share) noexcept;

/// `live_result_in_pins` over the dataset's pins (cached while fresh). Fails with the error of
/// reading the pins.
[[nodiscard]] boost::asio::awaitable<std::expected<std::uint64_t, EngineError>> live_result_version(
    std::optional<std::uint64_t> share, Engine& engine, std::uint64_t tenant, std::uint64_t dataset);

/// The live result a read in `scope` sees: the scope's pinned version when it pins this dataset
/// (the store is not read at all), else `live_result_version` through the scope's share key.
[[nodiscard]] boost::asio::awaitable<std::expected<std::uint64_t, EngineError>> live_result_version(
    const ReadScope& scope, Engine& engine, std::uint64_t tenant, std::uint64_t dataset);

/// The live result a read resolves to, described.
struct LiveResultInfo {
  std::uint64_t version = 0;
  /// That version's manifest when it holds a live result; null for rows kept in the store.
  std::shared_ptr<const core::DatasetManifest> manifest;
  /// The pins' `latest` is this version.
  bool is_latest = false;
};

/// The live result a read in `scope` resolves to (as `live_result_version` resolves it) with its
/// manifest. Fails with the error of reading the pins, or of loading that version's manifest
/// (`load_current_manifest`: Gone "dataset {d} version {v} is no longer available", ...).
[[nodiscard]] boost::asio::awaitable<std::expected<LiveResultInfo, EngineError>> load_live_result_manifest(
    const ReadScope& scope, Engine& engine, std::uint64_t tenant, std::uint64_t dataset);

/// The version that holds the live result of run `run_id`. A run the cached pins lack is looked up
/// once more in pins read fresh, since it may have been stored since they were cached. A run they
/// still lack, or whose version is gone, fails with LiveResultExpired "live result of run {run_id}
/// has expired or does not exist"; other errors as the reads gave them.
[[nodiscard]] boost::asio::awaitable<std::expected<std::uint64_t, EngineError>> run_live_result_version(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, std::string_view run_id);

/// The version a read should see: `version` when given; none (the current one) for a kept
/// dataset; for a read-through dataset the live result a read in `scope` sees
/// (`live_result_version`). Fails with the error of reading the pins.
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<std::uint64_t>, EngineError>> choose_read_version(
    const ReadScope& scope, std::optional<std::uint64_t> version, Engine& engine, const core::DatasetSchema& schema,
    std::uint64_t tenant, std::uint64_t dataset);

/// What a live dataset gives a read that cannot run its query: run 0 with no rows, made now.
[[nodiscard]] std::shared_ptr<const LiveRows> empty_live_rows(const Engine& engine);

/// The rows of a live dataset as a read in `scope` gets them; null when the dataset is not live
/// (nothing is read). Without an installed runner, or in a scope with no reader, the dataset
/// reads as empty (`empty_live_rows`) without a word; inside more than `kMaxLiveDepth` live
/// queries it reads as empty with the warning `log_events::live_nesting_too_deep`. Otherwise the
/// runner runs the query in `scope.nested_live()` and its rows or its error are the result.
[[nodiscard]] boost::asio::awaitable<std::expected<std::shared_ptr<const LiveRows>, EngineError>> run_live_if_live(
    const ReadScope& scope, std::uint64_t tenant, std::uint64_t dataset, Engine& engine,
    std::shared_ptr<const core::DatasetSchema> schema);

/// What a read of a dataset (whose schema is `schema`) gets: a live dataset's run in `live`
/// (`version` plays no part), or else in `manifest` the stored manifest of the version
/// `choose_read_version` picks, loaded by `load_current_manifest` (Gone, Corrupt as it fails).
/// Exactly one of the two is set.
struct DatasetRead {
  std::shared_ptr<const LiveRows> live;
  std::shared_ptr<const core::DatasetManifest> manifest;
};
[[nodiscard]] boost::asio::awaitable<std::expected<DatasetRead, EngineError>> resolve_dataset_read(
    const ReadScope& scope, std::optional<std::uint64_t> version, Engine& engine,
    std::shared_ptr<const core::DatasetSchema> schema, std::uint64_t tenant, std::uint64_t dataset);

/// The manifest a read of the dataset sees (`resolve_dataset_read` over its schema; for a live
/// dataset the run's manifest). NotFound "dataset {id}" without a schema; every error as the step
/// gave it.
[[nodiscard]] boost::asio::awaitable<std::expected<std::shared_ptr<const core::DatasetManifest>, EngineError>>
manifest_for_read(const ReadScope& scope, std::optional<std::uint64_t> version, Engine& engine, std::uint64_t tenant,
                  std::uint64_t dataset);

}  // namespace tabrix::engine
