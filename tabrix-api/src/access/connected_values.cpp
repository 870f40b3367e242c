#include "tabrix-api/access/connected_values.hpp"

#include <mutex>
#include <utility>

#include "tabrix-core/dataset/row_filter_hash.hpp"

namespace tabrix::api {

std::uint64_t connected_values_hash(const ConnectedValuesKey& key) noexcept {
  return core::StableHash()
      .add(std::span<const std::string>(key.fields))
      .add(key.tenant)
      .add(key.dataset)
      .add(key.scope)
      .add(std::span<const std::string>(key.rule_fields))
      .value();
}

ConnectedValuesCache::ConnectedValuesCache(std::chrono::nanoseconds ttl, std::function<Clock::time_point()> now,
                                           KeyHash hash)
    : ttl_(ttl), now_(std::move(now)), hash_(std::move(hash)) {}

std::optional<ConnectedValues> ConnectedValuesCache::get(const ConnectedValuesKey& key) const {
  const std::uint64_t hash = hash_(key);
  const Clock::time_point now = now_();
  const Shard& shard = shard_of(hash);
  std::shared_lock lock(shard.mutex);
  const auto [first, last] = shard.entries.equal_range(hash);
  for (auto it = first; it != last; ++it) {
    if (it->second.key != key) continue;
    const auto age = now > it->second.stored_at ? now - it->second.stored_at : Clock::duration::zero();
    if (age >= ttl_) return std::nullopt;
    return it->second.values;
  }
  return std::nullopt;
}

void ConnectedValuesCache::put(ConnectedValuesKey key, ConnectedValues values) {
  if (size() >= kMaxEntries) {
    for (Shard& shard : shards_) {
      std::unique_lock lock(shard.mutex);
      shard.entries.clear();
    }
  }
  const std::uint64_t hash = hash_(key);
  Entry entry{std::move(key), now_(), std::move(values)};
  Shard& shard = shard_of(hash);
  std::unique_lock lock(shard.mutex);
  const auto [first, last] = shard.entries.equal_range(hash);
  for (auto it = first; it != last; ++it) {
    if (it->second.key == entry.key) {
      it->second = std::move(entry);
      return;
    }
  }
  shard.entries.emplace(hash, std::move(entry));
}

std::size_t ConnectedValuesCache::size() const {
  std::size_t count = 0;
  for (const Shard& shard : shards_) {
    std::shared_lock lock(shard.mutex);
    count += shard.entries.size();
  }
  return count;
}

}  // namespace tabrix::api
