#pragma once
// Latest times of items (when each was last opened), keyed by the item's id: collected in memory,
// then merged into the stored ones so that each id keeps its later time.
//
// Safe to call from any thread on maps no other thread changes.

#include <cstdint>
#include <map>

#include "tabrix-core/time/rfc3339.hpp"

namespace tabrix::core {

/// Item id → its latest time, an instant in UTC with nanoseconds; ascending by id.
using LatestTimes = std::map<std::uint64_t, UtcDateTime>;

/// Brings `target` up to `source`: each id of `source` that `target` lacks is added, and each
/// that `target` holds with an earlier time takes the later one. `target` never loses an id nor
/// moves a time back. True when any entry was added or moved, so the caller knows the stored
/// document needs writing.
bool merge_latest_times(LatestTimes& target, const LatestTimes& source);

}  // namespace tabrix::core
