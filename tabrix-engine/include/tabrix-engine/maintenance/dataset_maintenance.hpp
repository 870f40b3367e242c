#pragma once
// The maintenance of one dataset, as the maintenance pass visits it: compaction once its current
// version has gathered enough delta files, else the indexes its schema asks for and it lacks, then
// the storage clean-up when one is due. The pass adds each dataset's report to its own, counter by
// counter; nothing subtracts.

#include <cstdint>
#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "tabrix-engine/engine_error.hpp"
#include "tabrix-engine/maintenance/dataset_cleanup.hpp"

namespace tabrix::engine {

class Engine;

/// The counters of a maintenance pass and of each dataset's part in it.
struct MaintenanceReport {
  std::uint64_t datasets = 0;              ///< datasets maintained
  std::uint64_t compacted = 0;             ///< datasets whose current version was compacted
  std::uint64_t cleaned = 0;               ///< datasets cleaned up
  std::uint64_t removed_versions = 0;      ///< manifests of stored rows removed, tombstones included
  std::uint64_t removed_live_results = 0;  ///< manifests of live results removed
  std::uint64_t removed_generations = 0;   ///< generation folders removed
  std::uint64_t removed_files = 0;         ///< unreferenced files and objects of abandoned uploads
  std::uint64_t removed_receipts = 0;      ///< receipts removed
  std::uint64_t removed_leftovers = 0;     ///< private and lock files of writers that stopped
  std::uint64_t busy = 0;                  ///< datasets passed over because a writer held them
  std::uint64_t purged_datasets = 0;       ///< deleted datasets whose stored data went
  std::uint64_t stored_bytes_repairs = 0;  ///< stored sizes the pass put right on the catalog
  std::uint64_t keys = 0;                  ///< snapshot keys removed by retention
  std::uint64_t rows = 0;                  ///< rows removed by retention
  std::uint64_t expired_saved_versions = 0;  ///< saved versions removed at their expiry
  std::uint64_t removed_report_versions = 0;  ///< report version numbers removed that never were current
  std::uint64_t history_bytes = 0;         ///< bytes of the history files of the datasets maintained

  MaintenanceReport& operator+=(const MaintenanceReport& other) noexcept;
  friend bool operator==(const MaintenanceReport&, const MaintenanceReport&) = default;
};

/// Maintains (tenant, dataset), a dataset that is not deleted: reads its pins and current manifest;
/// compacts the current version when it holds `compact_after_deltas` delta files or more
/// (`compact_dataset`, which takes and gives back the lease itself). A version that was not
/// compacted has its indexes brought in line with the schema read fresh: when a filter of the
/// schema has no index in it, or it holds the index of a filter the schema dropped, the dataset's
/// lease is taken without waiting (held by another: Busy, and the dataset is the pass's failure),
/// the pins and manifest are read again under it, the missing indexes are built from the
/// version's rows (`rebuild_indexes_blocking`) and the next version of the same generation is
/// published (`reserve_version`, `publish_manifest`) with the same rows and files, the indexes of
/// the filters the schema keeps and the new ones; the lease is given back however that ends. A
/// version that needs neither takes no lease and writes nothing. Then, with no lease held, it
/// cleans up (`clean_up_dataset` with `saved`) when a clean-up is due — the engine's mark for the
/// dataset says so (`dataset_needs_maintenance` on the current version), or the pins keep a
/// `latest`, a share or a run — and after a clean-up that was not passed over as busy marks the
/// dataset with the current version and the engine's monotonic clock. The report counts the
/// dataset, its compaction, its clean-up's counters and the `bytes` of the current manifest's
/// history files. The first error of a step is the dataset's (the pass only logs it).
///
/// `saved` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<MaintenanceReport, EngineError>> maintain_dataset(
    std::shared_ptr<Engine> engine, std::uint64_t tenant, std::uint64_t dataset, const SavedVersionIds& saved);

}  // namespace tabrix::engine
