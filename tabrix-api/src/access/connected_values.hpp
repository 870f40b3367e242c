#pragma once
// The connected-values cache: for one direction of a dataset connection, the keys of the rows of
// the connected dataset that one row scope lets through, kept for a short lifetime so that a burst
// of requests computes each set once.
//
// An entry is keyed by everything the set depends on: the connected dataset's field names of the
// direction, the workspace, the connected dataset, the caller's scope there and that dataset's
// row-access field names. Keys are compared whole, by equality; the key's 64-bit hash only picks a
// bucket. A cache keyed by the hash alone would, on a collision, hand one reader the rows meant for
// another. The hash function can be replaced (tests give every key the same hash).
//
// Safe to use from any number of threads: the map is a sharded map, each shard's lock held for one
// lookup or insert only. Sets are immutable and shared: a caller keeps its set valid when the
// entry is replaced or the cache emptied.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "tabrix-core/dataset/row_filter.hpp"
#include "tabrix-engine/caches/sharded_map.hpp"

namespace tabrix::api {

/// What one connected value set depends on.
struct ConnectedValuesKey {
  std::vector<std::string> fields;  ///< the connected dataset's field names of the direction, in pair order
  std::uint64_t tenant = 0;
  std::uint64_t dataset = 0;             ///< the connected dataset
  core::RowFilter scope;                 ///< the caller's scope on the connected dataset
  std::vector<std::string> rule_fields;  ///< the connected dataset's row-access `fieldNames`
  friend bool operator==(const ConnectedValuesKey&, const ConnectedValuesKey&) = default;
};

/// The keys of the connected rows a scope lets through, as a `core::KeySet` holds them.
using ConnectedValues = std::shared_ptr<const std::set<std::string>>;

/// A fixed-key 64-bit hash of the whole key (`core::StableHash`): equal keys hash equal.
[[nodiscard]] std::uint64_t connected_values_hash(const ConnectedValuesKey& key) noexcept;

class ConnectedValuesCache {
 public:
  using Clock = qvr::platform::Clock;
  using KeyHash = std::function<std::uint64_t(const ConnectedValuesKey&)>;

  /// At this many entries the next insert empties the whole cache first.
  static constexpr std::size_t kMaxEntries = 2000;

  /// Entries are fresh while younger than `ttl` on `clock`'s monotonic time (a reading earlier
  /// than an entry's counts as age zero); `hash` picks the shards and buckets.
  explicit ConnectedValuesCache(std::chrono::nanoseconds ttl,
                                std::shared_ptr<const Clock> clock = qvr::platform::real_clock(),
                                KeyHash hash = &connected_values_hash);
  /// The same, with the time read from `now`.
  ConnectedValuesCache(std::chrono::nanoseconds ttl, std::function<Clock::time_point()> now,
                       KeyHash hash = &connected_values_hash);

  /// The set stored under a key equal to `key`, while fresh.
  [[nodiscard]] std::optional<ConnectedValues> get(const ConnectedValuesKey& key) const;

  /// Stores `values` under `key` now, replacing an entry of an equal key. When the cache holds
  /// `kMaxEntries` or more it is emptied first. The count and the clearing take each shard's lock
  /// in turn, so under concurrent inserts the limit holds only approximately.
  void put(ConnectedValuesKey key, ConnectedValues values);

  /// The entries held, fresh or stale.
  [[nodiscard]] std::size_t size() const;

 private:
  struct Entry {
    Clock::time_point stored_at;
    ConnectedValues values;
  };
  struct Hasher {
    KeyHash hash;
    std::size_t operator()(const ConnectedValuesKey& key) const { return static_cast<std::size_t>(hash(key)); }
  };

  std::chrono::nanoseconds ttl_;
  std::function<Clock::time_point()> now_;
  engine::ShardedMap<Entry, ConnectedValuesKey, Hasher> entries_;
};

}  // namespace tabrix::api
