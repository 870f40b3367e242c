#pragma once
// A map of small per-dataset (or per-report) documents that change in place, each stamped with the
// time it was put and served only while younger than one short lifetime. A stale entry is ignored,
// not removed; the next put replaces it. Sharded, each shard under a reader-writer lock held for
// one call only.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

namespace tabrix::engine {

/// Two identifiers: (tenant, dataset) or (tenant, report).
using TtlKey = std::pair<std::uint64_t, std::uint64_t>;

template <class Value>
class TtlMap {
 public:
  using Clock = std::chrono::steady_clock;

  struct Stamped {
    Clock::time_point put_at;
    Value value;
  };

  /// The value while its age is less than `ttl` (an instant after `now` is age zero).
  [[nodiscard]] std::optional<Value> get(const TtlKey& key, Clock::time_point now, std::chrono::nanoseconds ttl) const {
    const Shard& shard = shard_of(key);
    std::shared_lock lock(shard.mutex);
    auto it = shard.entries.find(key);
    if (it == shard.entries.end() || !fresh(it->second.put_at, now, ttl)) return std::nullopt;
    return it->second.value;
  }

  void put(const TtlKey& key, Value value, Clock::time_point now) {
    Shard& shard = shard_of(key);
    std::unique_lock lock(shard.mutex);
    shard.entries.insert_or_assign(key, Stamped{now, std::move(value)});
  }

  /// Puts `value` unless `keep(cached value, entry is fresh)` says the entry stays; decided under
  /// the shard's write lock, so no put can slip in between the comparison and the replacement.
  template <class Keep>
  void put_unless(const TtlKey& key, Value value, Clock::time_point now, std::chrono::nanoseconds ttl, Keep keep) {
    Shard& shard = shard_of(key);
    std::unique_lock lock(shard.mutex);
    auto it = shard.entries.find(key);
    if (it != shard.entries.end() && keep(it->second.value, fresh(it->second.put_at, now, ttl))) return;
    shard.entries.insert_or_assign(key, Stamped{now, std::move(value)});
  }

  void remove(const TtlKey& key) {
    Shard& shard = shard_of(key);
    std::unique_lock lock(shard.mutex);
    shard.entries.erase(key);
  }

  /// Drops every entry whose key `doomed` accepts.
  template <class Pred>
  void remove_if(Pred doomed) {
    for (Shard& shard : shards_) {
      std::unique_lock lock(shard.mutex);
      std::erase_if(shard.entries, [&](const auto& entry) { return doomed(entry.first); });
    }
  }

  /// Whether an entry (fresh or stale) is held for `key`.
  [[nodiscard]] bool holds(const TtlKey& key) const {
    const Shard& shard = shard_of(key);
    std::shared_lock lock(shard.mutex);
    return shard.entries.contains(key);
  }

 private:
  static constexpr std::size_t kShards = 16;

  struct Shard {
    mutable std::shared_mutex mutex;
    std::map<TtlKey, Stamped> entries;
  };

  static bool fresh(Clock::time_point put_at, Clock::time_point now, std::chrono::nanoseconds ttl) {
    const auto age = now > put_at ? std::chrono::nanoseconds(now - put_at) : std::chrono::nanoseconds(0);
    return age < ttl;
  }

  Shard& shard_of(const TtlKey& key) { return shards_[index(key)]; }
  const Shard& shard_of(const TtlKey& key) const { return shards_[index(key)]; }
  static std::size_t index(const TtlKey& key) {
    return (std::hash<std::uint64_t>{}(key.first) * 31 + std::hash<std::uint64_t>{}(key.second)) % kShards;
  }

  std::array<Shard, kShards> shards_;
};

}  // namespace tabrix::engine
