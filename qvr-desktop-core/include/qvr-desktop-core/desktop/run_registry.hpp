#pragma once
// The write-back runs of this program run: a number for each run, counted from 1 and never
// handed out twice while the program runs, and the latest progress each run reported, kept until
// the program ends so that a window opened after the run still finds how it ended.
//
// The counter is atomic; the map is guarded by a lock of its own, held only while one record is
// stored or copied, so a run reporting never waits on a reader for long. Shared by reference count
// (the desktop state holds it, every run's sink shares it); safe from any thread.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>

#include "qvr-connect/write/progress_relay.hpp"
#include "qvr-connect/desktop/command_result.hpp"
#include "tabrix-core/writeback/writeback_progress.hpp"
#include "tabrix-engine/caches/sharded_map.hpp"

namespace qvr::desktop {

class WritebackRunRegistry final : public qvr::connect::WritebackProgressStore {
 public:
  /// The next run number: 1 for the first call.
  [[nodiscard]] std::uint64_t next_run_number() noexcept { return ++counter_; }
  /// Keeps a copy of `progress` as its run's latest, replacing the one before.
  void record_writeback_progress(const tabrix::core::WritebackProgress& progress) override;
  /// A copy of run `run`'s latest record, or "notFound" "There is no write-back run {run} in this
  /// session.".
  [[nodiscard]] std::expected<tabrix::core::WritebackProgress, qvr::connect::CmdError> find(std::uint64_t run) const;

 private:
  std::atomic<std::uint64_t> counter_{0};
  tabrix::engine::ShardedMap<tabrix::core::WritebackProgress, std::uint64_t, std::hash<std::uint64_t>, 1> latest_{
      std::hash<std::uint64_t>{}};
};

/// Keeps `progress` as its run's latest.
inline void record_writeback_progress(WritebackRunRegistry& registry, const tabrix::core::WritebackProgress& progress) {
  registry.record_writeback_progress(progress);
}

/// The body of `writeback_state`: run `run`'s latest record, or "notFound".
[[nodiscard]] inline std::expected<tabrix::core::WritebackProgress, qvr::connect::CmdError> find_writeback_progress(
    const WritebackRunRegistry& registry, std::uint64_t run) {
  return registry.find(run);
}

/// What a run's sink does with each report: keeps it, then tells every window
/// ("writeback_progress"); a window that cannot be told is passed over.
inline void report_writeback_progress(WritebackRunRegistry& registry, qvr::connect::WindowEventEmitter& windows,
                                      const tabrix::core::WritebackProgress& progress) {
  qvr::connect::relay_writeback_progress(registry, windows, progress);
}

}  // namespace qvr::desktop
