/*
 * Records when reports and datasets were opened, in one JSON document per tenant. Each attempt
 * reads the document, merges the given times into it and saves it against the version it read, so
 * two writers can't silently overwrite each other. A lost race starts over from a fresh read.
 */
#include "tabrix-engine/activity.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "tabrix-store/json_document.hpp"

namespace tabrix::engine {

std::string activity_path(std::uint64_t tenant) { return fmt::format("u{}/activity.json", tenant); }

boost::asio::awaitable<std::expected<void, EngineError>> record_opens(const store::DocumentStore& store,
                                                                     std::uint64_t tenant,
                                                                     const core::LatestTimes& reports,
                                                                     const core::LatestTimes& datasets) {
  const std::string path = activity_path(tenant);
  for (int attempt = 1;; ++attempt) {
    auto read = co_await store::get_json<core::Activity>(store, path);
    if (!read) co_return std::unexpected(EngineError::from_store(std::move(read.error())));
    core::Activity activity;
    // Stays empty when no document exists yet. If another writer then creates it first, the save
    // fails with AlreadyExists, which counts as a lost race just like a version conflict.
    std::optional<store::ObjectVersion> version;
    if (*read) {
      activity = std::move((*read)->document);
      version = std::move((*read)->version);
    }
    // Both merges run, whatever the first one found.
    const bool reports_changed = core::merge_latest_times(activity.reports, reports);
    const bool datasets_changed = core::merge_latest_times(activity.datasets, datasets);
    if (!reports_changed && !datasets_changed) co_return std::expected<void, EngineError>{};
    auto saved = co_await store::save_json(store, path, activity, version);
    if (saved) co_return std::expected<void, EngineError>{};
    const bool lost_race = saved.error().is_conflict() ||
                           std::holds_alternative<store::StoreError::AlreadyExists>(saved.error().kind);
    if (!lost_race) co_return std::unexpected(EngineError::from_store(std::move(saved.error())));
    // Checked after a failed save, so the limit counts saves tried: with a limit of 3, the third
    // lost race ends the loop with an error.
    if (attempt >= kActivityAttempts) {
      co_return std::unexpected(EngineError::concurrent_update(fmt::format("activity of tenant {}", tenant)));
    }
  }
}

}  // namespace tabrix::engine
