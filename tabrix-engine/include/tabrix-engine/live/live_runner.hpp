#pragma once
// The slot through which the engine runs the queries of live datasets, and what one run gives
// back. The engine does not run queries itself: the query side implements `LiveRunner` and the
// server state installs it (`Engine::set_live_runner`); until then every live dataset reads as
// empty.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/storage/dataset_manifest.hpp"
#include "tabrix-core/storage/record.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/engine_error.hpp"
#include "tabrix-engine/live/read_scope.hpp"

namespace tabrix::engine {

/// The rows of one run of a live dataset. Never stored nor cached: every read runs the query again,
/// and the views built on one run share it.
struct LiveRows {
  /// Made for this run: no files, generation 0, never stored.
  std::shared_ptr<const core::DatasetManifest> manifest;
  /// The run's rows by record id; a view over the run takes them as its overlay.
  std::shared_ptr<const DeltaMap> records;
};

/// The in-memory generation of live table number `k`, made at `now` from `rows` (consumed), each
/// filed under the record id it carries: a manifest of version `k`, generation 0, commit id
/// "live-{k}", record count n (the number of rows given, repeats included), next record id n + 1,
/// next delta sequence 1, created and last imported at `now`, and no files, import id, expiry nor
/// live-result origin; and the rows by ascending record id, where of two rows with one id the later
/// in `rows` is kept. Never stored; pure, safe from any thread.
[[nodiscard]] LiveRows add_live_temp_table(std::vector<core::Record> rows, std::uint64_t k, core::UtcDateTime now);

/// The rows of run number `k`, made at `now`: `rows` numbered 1 to n in the order given (the ids
/// they carry are replaced), then filed as `add_live_temp_table` files them. Run 0 with no rows
/// is what a live dataset that reads as empty gives.
[[nodiscard]] std::shared_ptr<const LiveRows> build_live_rows(std::vector<core::Record> rows, std::uint64_t k,
                                                              core::UtcDateTime now);

/// Runs the query of a live dataset. Implementations say for themselves what they share between
/// runs; the engine calls `run` from any thread, for many reads at a time.
class LiveRunner {
 public:
  virtual ~LiveRunner() = default;

  /// The rows of `dataset` of `tenant` (whose schema is `schema`) as its query gives them now, or
  /// the query's failure. `scope` is the one the query runs in: one level deeper than the read
  /// that asked for it, with its reader filled. Every dataset the query reads must be opened
  /// with `scope` itself, so that chains of live datasets are counted and each read keeps the
  /// share and the pinned version of the request that started it.
  virtual boost::asio::awaitable<std::expected<std::shared_ptr<const LiveRows>, EngineError>> run(
      ReadScope scope, std::uint64_t tenant, std::uint64_t dataset,
      std::shared_ptr<const core::DatasetSchema> schema) = 0;
};

}  // namespace tabrix::engine
