#pragma once
// A concurrent map from a pair of identifiers, (tenant, dataset) or (tenant, report), to a small
// value: split into shards, each under its own reader-writer lock held for one call only, so that
// readers of different datasets never wait for each other. Values are copied out; a caller that
// wants to share a large value stores a shared pointer.

#include <array>
#include <cstddef>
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
class ShardedMap {
 public:
  /// A copy of the value under `key`, taken under the shard's read lock.
  [[nodiscard]] std::optional<Value> get(const TtlKey& key) const {
    const Shard& shard = shard_of(key);
    std::shared_lock lock(shard.mutex);
    auto it = shard.entries.find(key);
    if (it == shard.entries.end()) return std::nullopt;
    return it->second;
  }

  /// Whether an entry is held for `key`.
  [[nodiscard]] bool holds(const TtlKey& key) const {
    const Shard& shard = shard_of(key);
    std::shared_lock lock(shard.mutex);
    return shard.entries.contains(key);
  }

  void put(const TtlKey& key, Value value) {
    Shard& shard = shard_of(key);
    std::unique_lock lock(shard.mutex);
    shard.entries.insert_or_assign(key, std::move(value));
  }

  /// Calls `change(entry)` with the key's entry (nothing when there is none) under the shard's
  /// write lock and stores what it returns, so that a decision on the old value and the
  /// replacement are one step for every other caller.
  template <class Change>
  void update(const TtlKey& key, Change change) {
    Shard& shard = shard_of(key);
    std::unique_lock lock(shard.mutex);
    auto it = shard.entries.find(key);
    std::optional<Value> old;
    if (it != shard.entries.end()) old = std::move(it->second);
    std::optional<Value> next = change(std::move(old));
    if (next) {
      shard.entries.insert_or_assign(key, std::move(*next));
    } else if (it != shard.entries.end()) {
      shard.entries.erase(it);
    }
  }

  void remove(const TtlKey& key) {
    Shard& shard = shard_of(key);
    std::unique_lock lock(shard.mutex);
    shard.entries.erase(key);
  }

  /// Drops every entry whose key `doomed` accepts, one shard at a time.
  template <class Pred>
  void remove_if(Pred doomed) {
    for (Shard& shard : shards_) {
      std::unique_lock lock(shard.mutex);
      std::erase_if(shard.entries, [&](const auto& entry) { return doomed(entry.first); });
    }
  }

 private:
  static constexpr std::size_t kShards = 16;

  struct Shard {
    mutable std::shared_mutex mutex;
    std::map<TtlKey, Value> entries;
  };

  Shard& shard_of(const TtlKey& key) { return shards_[index(key)]; }
  const Shard& shard_of(const TtlKey& key) const { return shards_[index(key)]; }
  static std::size_t index(const TtlKey& key) {
    return (std::hash<std::uint64_t>{}(key.first) * 31 + std::hash<std::uint64_t>{}(key.second)) % kShards;
  }

  std::array<Shard, kShards> shards_;
};

}  // namespace tabrix::engine
