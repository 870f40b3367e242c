#pragma once
// Keeps the noting of an item's recent activity (a report opened, a dataset's records read) to at
// most once per item per interval: the API state holds one with an interval of an hour, and the
// routes note an item only when `activity_due` says so.
//
// The map is bounded: once it holds more than 99,999 items, the next call empties it first, so
// after that each item is noted once more at most. Instants come from the caller (a monotonic
// clock), so the throttle reads no clock of its own.
//
// Thread safety: any number of calls at once. Each key's check and update happen under its
// shard's lock, so of two simultaneous calls for one item exactly one is told to note it.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "tabrix-engine/caches/sharded_map.hpp"

namespace tabrix::api {

/// Item kinds of the throttle's keys.
enum class ActivityItem : std::uint64_t { Report = 0, Dataset = 1 };

class ActivityThrottle {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  /// Also called `new_activity_throttle`.
  explicit ActivityThrottle(std::chrono::nanoseconds interval) : interval_(interval) {}

  /// Whether to note the item now: yes for an item not noted yet, or last noted at least the
  /// interval before `now` (that note's instant is then replaced by `now`); no otherwise, keeping
  /// the instant it has. An instant earlier than the stored one counts as no time elapsed.
  [[nodiscard]] bool activity_due(std::uint64_t tenant, ActivityItem kind, std::uint64_t item, Instant now);

  /// Items the throttle holds.
  [[nodiscard]] std::size_t size() const { return noted_.size(); }

  /// The number of items beyond which the next call empties the map.
  static constexpr std::size_t kMostItems = 99'999;

 private:
  struct Key {
    std::uint64_t tenant = 0;
    std::uint64_t kind = 0;
    std::uint64_t item = 0;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept;
  };

  std::chrono::nanoseconds interval_;
  /// The instant each item was last noted at.
  engine::ShardedMap<Instant, Key, KeyHash> noted_{KeyHash{}};
};

}  // namespace tabrix::api
