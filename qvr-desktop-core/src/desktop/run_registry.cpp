/*
 * Stores write-back progress under its run id and answers lookups from that same store. A run
 * without an entry gives a "notFound" error that names its number.
 */
#include "qvr-desktop-core/desktop/run_registry.hpp"

#include <fmt/format.h>

#include <utility>

namespace qvr::desktop {

void WritebackRunRegistry::record_writeback_progress(const tabrix::core::WritebackProgress& progress) {
  latest_.put(progress.writeback_run_id, progress);
}

std::expected<tabrix::core::WritebackProgress, qvr::connect::CmdError> WritebackRunRegistry::find(
    std::uint64_t run) const {
  if (auto found = latest_.get(run)) return std::move(*found);
  return std::unexpected(qvr::connect::CmdError{
      "notFound", fmt::format("There is no write-back run {} in this session.", run), std::nullopt, std::nullopt,
      std::nullopt});
}

}  // namespace qvr::desktop
