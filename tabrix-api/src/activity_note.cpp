/*
 * Filters the opened ids through the throttle into one map per kind, then gives both maps to the
 * background writer, which does nothing when both are empty.
 */
#include "activity_note.hpp"

#include <utility>

#include "activity.hpp"
#include "tabrix-api/state/activity_throttle.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/workspace/latest_times.hpp"
#include "tabrix-engine/engine.hpp"

namespace tabrix::api {

void note_recent_activity(boost::asio::any_io_executor executor, const ApiState& state, std::uint64_t workspace,
                          std::span<const std::uint64_t> reports, std::span<const std::uint64_t> datasets) {
  // One throttle instant and one noted time serve the whole call, so its reports and datasets all
  // carry the same time.
  const auto now = state.engine->clock().now();
  const core::UtcDateTime noted_at = engine::utc_now(*state.engine);
  const auto due = [&](ActivityItem kind, std::span<const std::uint64_t> ids) {
    core::LatestTimes out;
    // An id let through twice would only overwrite its entry with the same time.
    for (const std::uint64_t id : ids)
      if (state.activity->activity_due(workspace, kind, id, now)) out.insert_or_assign(id, noted_at);
    return out;
  };
  core::LatestTimes opened_reports = due(ActivityItem::Report, reports);
  core::LatestTimes opened_datasets = due(ActivityItem::Dataset, datasets);
  record_opens_in_background(std::move(executor), state.engine, workspace, std::move(opened_reports),
                             std::move(opened_datasets));
}

}  // namespace tabrix::api
