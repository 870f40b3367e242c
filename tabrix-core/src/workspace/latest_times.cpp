/*
 * Merges source into target, keeping the later time for an id that both hold, and returns true
 * only when target gained or advanced an entry.
 */
#include "tabrix-core/workspace/latest_times.hpp"

namespace tabrix::core {

bool merge_latest_times(LatestTimes& target, const LatestTimes& source) {
  bool changed = false;
  for (const auto& [id, time] : source) {
    const auto it = target.lower_bound(id);
    if (it == target.end() || it->first != id) {
      target.emplace_hint(it, id, time);
      changed = true;
    } else if (it->second < time) {
      it->second = time;
      changed = true;
    }
  }
  return changed;
}

}  // namespace tabrix::core
