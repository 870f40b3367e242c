/*
 * Loads a tenant's activity document and merges newly recorded opening times into it. The merge is
 * handed to the shared document update, which takes care of reading, saving and repeated attempts.
 */
#include "tabrix-engine/catalog/activity.hpp"

#include <fmt/format.h>

#include <utility>

#include "tabrix-engine/updates/document_update.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-store/json_document.hpp"
#include "tabrix-engine/paths.hpp"

namespace tabrix::engine {


boost::asio::awaitable<std::expected<core::Activity, EngineError>> load_activity(Engine& engine,
                                                                             std::uint64_t tenant) {
  return load_json_document<core::Activity>(engine.store(), activity_path(tenant));
}

// The two maps are held by reference across the awaits, so the caller must keep them alive until
// the call has finished.
boost::asio::awaitable<std::expected<void, EngineError>> record_opens(Engine& engine, std::uint64_t tenant,
                                                                     const core::LatestTimes& reports,
                                                                     const core::LatestTimes& datasets) {
  auto merge = [&](core::Activity& activity) {
    // Both merges run, whatever the first one found.
    const bool reports_changed = core::merge_latest_times(activity.reports, reports);
    // Kept in a variable of its own: calling it to the right of || would skip it whenever the
    // reports had changed.
    const bool datasets_changed = core::merge_latest_times(activity.datasets, datasets);
    // When neither merge changed anything, Keep asks for no write.
    return reports_changed || datasets_changed ? DocumentChange::Write : DocumentChange::Keep;
  };
  std::string path = activity_path(tenant);
  std::string what = fmt::format("activity of tenant {}", tenant);
  UpdateRetries retries(kActivityAttempts, std::move(what));
  auto updated = co_await update_json_document<core::Activity>(engine.store(), std::move(path), std::move(retries), merge);
  if (!updated) co_return std::unexpected(std::move(updated.error()));
  co_return std::expected<void, EngineError>{};
}

}  // namespace tabrix::engine
