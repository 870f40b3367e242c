#pragma once
// A concurrent map whose keys are whole values (a row scope, a rule, a parameter map) compared by
// equality, with a 64-bit hash that only picks the bucket: two keys that hash alike are told apart
// by their equality, never mistaken for each other. For the caches that keep something per reader
// scope, where a value found by hash alone would hand one reader what belongs to another.
//
// Bound: before an insert that finds `bound` entries or more, summed over the shards, the whole
// map is emptied. The sum reads each shard under its own lock in turn, and the emptying and the
// insert are two steps, so under concurrent inserts the bound holds only approximately.
//
// Split into shards, each under a reader-writer lock held for one call only; values are copied
// out (store a shared pointer to share a large one). Safe to use from any number of threads.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

namespace tabrix::api {

template <class Key, class Value>
class EqualKeyedMap {
 public:
  using KeyHash = std::function<std::uint64_t(const Key&)>;

  /// An empty map whose buckets `hash` picks, emptied before an insert at `bound` entries.
  EqualKeyedMap(KeyHash hash, std::size_t bound) : hash_(std::move(hash)), bound_(bound) {}

  /// A copy of the value under a key equal to `key`, if any.
  [[nodiscard]] std::optional<Value> find(const Key& key) const {
    const std::uint64_t hash = hash_(key);
    const Shard& shard = shards_[hash % kShards];
    std::shared_lock lock(shard.mutex);
    const auto [first, last] = shard.entries.equal_range(hash);
    for (auto it = first; it != last; ++it)
      if (it->second.first == key) return it->second.second;
    return std::nullopt;
  }

  /// Keeps `value` under `key`, replacing an equal key's; empties the map first at the bound.
  void keep(Key key, Value value) {
    if (size() >= bound_) clear();
    const std::uint64_t hash = hash_(key);
    Shard& shard = shards_[hash % kShards];
    std::unique_lock lock(shard.mutex);
    const auto [first, last] = shard.entries.equal_range(hash);
    for (auto it = first; it != last; ++it) {
      if (it->second.first == key) {
        it->second.second = std::move(value);
        return;
      }
    }
    shard.entries.emplace(hash, std::pair{std::move(key), std::move(value)});
  }

  /// Drops every entry whose key `doomed` accepts, one shard at a time.
  template <class Pred>
  void remove_if(Pred doomed) {
    for (Shard& shard : shards_) {
      std::unique_lock lock(shard.mutex);
      std::erase_if(shard.entries, [&](const auto& entry) { return doomed(entry.second.first); });
    }
  }

  void clear() {
    for (Shard& shard : shards_) {
      std::unique_lock lock(shard.mutex);
      shard.entries.clear();
    }
  }

  /// The entries held.
  [[nodiscard]] std::size_t size() const {
    std::size_t count = 0;
    for (const Shard& shard : shards_) {
      std::shared_lock lock(shard.mutex);
      count += shard.entries.size();
    }
    return count;
  }

 private:
  static constexpr std::size_t kShards = 16;
  struct Shard {
    mutable std::shared_mutex mutex;
    /// By the key's hash.
    std::unordered_multimap<std::uint64_t, std::pair<Key, Value>> entries;
  };

  KeyHash hash_;
  std::size_t bound_;
  Shard shards_[kShards];
};

}  // namespace tabrix::api
