/*
 * Keeps the newest progress record per run number in one map, with a mutex held around each read
 * and write.
 */
#include "qvr-desktop-core/writeback/run_registry.hpp"

#include <fmt/format.h>

namespace qvr::desktop {

void WritebackRunRegistry::record_writeback_progress(const tabrix::core::WritebackProgress& progress) {
  const std::lock_guard lock(mutex_);
  latest_.insert_or_assign(progress.writeback_run_id, progress);
}

std::expected<tabrix::core::WritebackProgress, qvr::connect::CmdError> WritebackRunRegistry::find(
    std::uint64_t run) const {
  {
    const std::lock_guard lock(mutex_);
    // Returns a copy made under the lock, so a later record for the run can't change what the
    // caller holds.
    if (const auto found = latest_.find(run); found != latest_.end()) return found->second;
  }
  return std::unexpected(qvr::connect::CmdError{
      "notFound", fmt::format("There is no write-back run {} in this session.", run), std::nullopt, std::nullopt,
      std::nullopt});
}

}  // namespace qvr::desktop
