#pragma once
// A concurrent map from a pair of identifiers, (tenant, dataset) or (tenant, report), or from any
// other key, to a value: the one map of this kind that the engine, the API and the desktop keep
// state in (caches, registries, per-key tables). Split into shards, each under its own
// reader-writer lock held for one call only, so that readers of different keys seldom wait for
// each other; a map of one shard is one lock. Values are copied out (or read in place under the
// lock, `read`); a caller that wants to share a large value stores a shared pointer.
//
// A map of other keys names their hasher, whose value's top bits pick the shard while a hash table
// in the shard takes the rest for its buckets. The hasher may carry state (keys drawn at random,
// or a function a test replaces): each shard's table hashes with a copy of the one the map is made
// with. Keys are compared by equality, so keys whose hashes collide keep their own entries.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace tabrix::engine {

/// Two identifiers: (tenant, dataset) or (tenant, report).
using TtlKey = std::pair<std::uint64_t, std::uint64_t>;

/// `Hash` is void for `TtlKey` maps (an ordered map per shard, picked from both identifiers) or the
/// hasher of `Key`. `Shards` is a power of two.
template <class Value, class Key = TtlKey, class Hash = void, std::size_t Shards = 16>
class ShardedMap {
  static constexpr bool kPairs = std::is_void_v<Hash>;
  static_assert(!kPairs || std::is_same_v<Key, TtlKey>, "a map of other keys than pairs names their hasher");
  static_assert(std::has_single_bit(Shards));

 public:
  ShardedMap()
    requires kPairs
  = default;

  /// A map whose keys `hash` hashes.
  template <class H = Hash>
    requires(!kPairs && std::is_same_v<H, Hash>)
  explicit ShardedMap(H hash) : hash_(std::move(hash)) {
    for (Shard& shard : shards_) shard.entries = Entries(0, hash_);
  }

  /// A copy of the value under `key`, taken under the shard's read lock.
  [[nodiscard]] std::optional<Value> get(const Key& key) const {
    const Shard& shard = shard_of(key);
    std::shared_lock lock(shard.mutex);
    auto it = shard.entries.find(key);
    if (it == shard.entries.end()) return std::nullopt;
    return it->second;
  }

  /// Whether an entry is held for `key`.
  [[nodiscard]] bool holds(const Key& key) const {
    const Shard& shard = shard_of(key);
    std::shared_lock lock(shard.mutex);
    return shard.entries.contains(key);
  }

  void put(Key key, Value value) {
    Shard& shard = shard_of(key);
    std::unique_lock lock(shard.mutex);
    shard.entries.insert_or_assign(std::move(key), std::move(value));
  }

  /// `put`, but when the map holds `bound` entries or more it is emptied first. The count and the
  /// emptying take each shard's lock in turn, so under concurrent puts the bound holds only
  /// approximately.
  void put_within(std::size_t bound, Key key, Value value) {
    if (size() >= bound) clear();
    put(std::move(key), std::move(value));
  }

  /// Calls `change(entry)` with the key's entry (nothing when there is none) under the shard's
  /// write lock and stores what it returns, so that a decision on the old value and the
  /// replacement are one step for every other caller.
  template <class Change>
  void update(const Key& key, Change change) {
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

  /// Calls `read(entry)` under the shard's read lock with a pointer to the key's value, nullptr
  /// when there is none, and gives what it gives: for a caller that wants a part of a large value
  /// without copying the whole. `read` must not call the map again.
  template <class Read>
  auto read(const Key& key, Read read) const {
    const Shard& shard = shard_of(key);
    std::shared_lock lock(shard.mutex);
    auto it = shard.entries.find(key);
    return read(it == shard.entries.end() ? nullptr : &it->second);
  }

  /// As `read`, under the shard's write lock, with the value to change in place; no entry is
  /// added when there is none.
  template <class Change>
  auto write(const Key& key, Change change) {
    Shard& shard = shard_of(key);
    std::unique_lock lock(shard.mutex);
    auto it = shard.entries.find(key);
    return change(it == shard.entries.end() ? nullptr : &it->second);
  }

  void remove(const Key& key) {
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

  /// Drops every entry for whose key and value `doomed(key, value)` holds, one shard at a time.
  template <class Pred>
  void remove_entries_if(Pred doomed) {
    for (Shard& shard : shards_) {
      std::unique_lock lock(shard.mutex);
      std::erase_if(shard.entries, [&](const auto& entry) { return doomed(entry.first, entry.second); });
    }
  }

  /// Calls `visit(key, value)` for every entry, under each shard's read lock in turn; `visit` must
  /// not call the map again.
  template <class Visit>
  void for_each(Visit visit) const {
    for (const Shard& shard : shards_) {
      std::shared_lock lock(shard.mutex);
      for (const auto& [key, value] : shard.entries) visit(key, value);
    }
  }

  /// Drops every entry, one shard at a time.
  void clear() {
    for (Shard& shard : shards_) {
      std::unique_lock lock(shard.mutex);
      shard.entries.clear();
    }
  }

  /// The entries held, each shard counted under its lock in turn.
  [[nodiscard]] std::size_t size() const {
    std::size_t count = 0;
    for (const Shard& shard : shards_) {
      std::shared_lock lock(shard.mutex);
      count += shard.entries.size();
    }
    return count;
  }

 private:
  struct NoHash {};
  using Hasher = std::conditional_t<kPairs, NoHash, Hash>;
  using Entries = std::conditional_t<kPairs, std::map<Key, Value>, std::unordered_map<Key, Value, Hasher>>;

  struct Shard {
    mutable std::shared_mutex mutex;
    Entries entries;
  };

  Shard& shard_of(const Key& key) { return shards_[index(key)]; }
  const Shard& shard_of(const Key& key) const { return shards_[index(key)]; }
  std::size_t index(const Key& key) const {
    if constexpr (kPairs) {
      return (std::hash<std::uint64_t>{}(key.first) * 31 + std::hash<std::uint64_t>{}(key.second)) % Shards;
    } else if constexpr (Shards == 1) {
      return 0;
    } else {
      return static_cast<std::size_t>(static_cast<std::uint64_t>(hash_(key)) >> (64 - std::countr_zero(Shards)));
    }
  }

  [[no_unique_address]] Hasher hash_{};
  std::array<Shard, Shards> shards_;
};

}  // namespace tabrix::engine
