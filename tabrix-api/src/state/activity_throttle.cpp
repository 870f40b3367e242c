#include "tabrix-api/state/activity_throttle.hpp"

#include <optional>

namespace tabrix::api {

std::size_t ActivityThrottle::KeyHash::operator()(const Key& key) const noexcept {
  // Mixes each number in turn (the 64-bit golden-ratio multiplier), so that neighbouring ids of
  // one tenant spread over the shards.
  std::uint64_t h = key.tenant;
  for (const std::uint64_t part : {key.kind, key.item}) h = (h ^ part) * 0x9E3779B97F4A7C15ull + (h >> 29);
  return static_cast<std::size_t>(h ^ (h >> 32));
}

bool ActivityThrottle::activity_due(std::uint64_t tenant, ActivityItem kind, std::uint64_t item, Instant now) {
  if (noted_.size() > kMostItems) noted_.clear();
  bool due = false;
  noted_.update(Key{tenant, static_cast<std::uint64_t>(kind), item}, [&](std::optional<Instant> noted) {
    const auto elapsed = noted && now > *noted ? now - *noted : Instant::duration::zero();
    if (noted && elapsed < interval_) return noted;
    due = true;
    return std::optional<Instant>(now);
  });
  return due;
}

}  // namespace tabrix::api
