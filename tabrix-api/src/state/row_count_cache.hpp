#pragma once
// The query catalog's row counts of filtered readers: how many rows of one dataset version a
// reader bound to one row scope sees. Counting means reading the version's rows, so a count is
// kept once made and shared by every request; a new version or another scope is another key, and
// old entries go only when the whole map is emptied, before an insert that finds
// `kMaxRowCounts` entries or more.
//
// The key is (workspace, dataset, version, the row scope itself). The scope is compared by
// equality; its 64-bit hash only picks the bucket, so two scopes that hash alike never share a
// count (a count found by hash alone would tell one reader how many rows another sees).
//
// Safe to use from any number of threads (`engine::ShardedMap`, whose bound holds only
// approximately under concurrent inserts).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "tabrix-core/dataset/row_filter.hpp"
#include "tabrix-engine/caches/sharded_map.hpp"

namespace tabrix::api {

/// What a count is kept under.
struct RowCountKey {
  std::uint64_t workspace = 0;
  std::uint64_t dataset = 0;
  std::uint64_t version = 0;
  core::RowFilter scope;
  friend bool operator==(const RowCountKey&, const RowCountKey&) = default;
};

class RowCountCache {
 public:
  using ScopeHash = std::function<std::uint64_t(const core::RowFilter&)>;

  /// At this many counts the next insert empties the map first.
  static constexpr std::size_t kMaxRowCounts = 20'000;

  /// An empty cache whose buckets are picked by `scope_hash` (the row filter's stable hash when
  /// none is given; tests give every scope one hash).
  explicit RowCountCache(ScopeHash scope_hash = {});

  /// The count kept under a key equal to `key`, if any.
  [[nodiscard]] std::optional<std::uint64_t> find(const RowCountKey& key) const { return counts_.get(key); }
  /// Keeps `count` under `key`, replacing an equal key's; empties the map first when it holds
  /// `kMaxRowCounts` or more.
  void keep(RowCountKey key, std::uint64_t count) { counts_.put_within(kMaxRowCounts, std::move(key), count); }
  /// The counts held.
  [[nodiscard]] std::size_t size() const { return counts_.size(); }

 private:
  /// The whole key's stable hash, its scope hashed by the cache's scope hash.
  struct KeyHash {
    ScopeHash scope;
    std::size_t operator()(const RowCountKey& key) const;
  };

  engine::ShardedMap<std::uint64_t, RowCountKey, KeyHash> counts_;
};

}  // namespace tabrix::api
