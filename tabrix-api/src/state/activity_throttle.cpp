#include "tabrix-api/state/activity_throttle.hpp"

namespace tabrix::api {

std::size_t ActivityThrottle::KeyHash::operator()(const Key& key) const noexcept {
  // Mixes each number in turn (the 64-bit golden-ratio multiplier), so that neighbouring ids of
  // one tenant spread over the shards.
  std::uint64_t h = key.tenant;
  for (const std::uint64_t part : {key.kind, key.item}) h = (h ^ part) * 0x9E3779B97F4A7C15ull + (h >> 29);
  return static_cast<std::size_t>(h ^ (h >> 32));
}

bool ActivityThrottle::activity_due(std::uint64_t tenant, ActivityItem kind, std::uint64_t item, Instant now) {
  if (entries_.load(std::memory_order_relaxed) > kMostItems) {
    for (Shard& shard : shards_) {
      std::lock_guard lock(shard.mutex);
      entries_.fetch_sub(shard.noted.size(), std::memory_order_relaxed);
      shard.noted.clear();
    }
  }
  const Key key{tenant, static_cast<std::uint64_t>(kind), item};
  Shard& shard = shard_of(key);
  std::lock_guard lock(shard.mutex);
  auto [it, added] = shard.noted.try_emplace(key, now);
  if (added) {
    entries_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  const auto elapsed = now > it->second ? now - it->second : Instant::duration::zero();
  if (elapsed < interval_) return false;
  it->second = now;
  return true;
}

}  // namespace tabrix::api
