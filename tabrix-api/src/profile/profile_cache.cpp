/*
 * Finds entries by a linear scan and judges their age only from the instants callers pass in. A
 * lookup never removes anything; expiry and eviction happen on insertion, so a stale entry can
 * stay in memory, unanswered, until the next insertion or until its workspace is forgotten.
 */
#include "profile/profile_cache.hpp"

#include <algorithm>
#include <utility>

namespace tabrix::api {
namespace {

bool stale(ProfileCache::time_point stored, ProfileCache::time_point now) {
  if (now < stored) return false;
  // The age is cut to whole seconds: 599.9 s counts as 599 and is still fresh, 600 s is stale.
  return std::chrono::duration_cast<std::chrono::seconds>(now - stored) >= kProfileFreshFor;
}

}  // namespace

ProfileCache::Answer ProfileCache::cached_profile(const ProfileKey& key, time_point now) const {
  const std::lock_guard lock(mutex_);
  const auto found = std::ranges::find_if(entries_, [&](const Entry& entry) { return entry.key == key; });
  if (found == entries_.end() || stale(found->stored, now)) return nullptr;
  return found->answer;
}

void ProfileCache::cache_profile(ProfileKey key, Answer answer, time_point now) {
  const std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const Entry& entry) { return stale(entry.stored, now); });
  while (entries_.size() > kMaxProfileEntries - 1) {
    // Searched by stored instant, since callers may hand in instants out of order and the front
    // entry need not be the oldest.
    const auto oldest =
        std::ranges::min_element(entries_, [](const Entry& a, const Entry& b) { return a.stored < b.stored; });
    entries_.erase(oldest);
  }
  std::erase_if(entries_, [&](const Entry& entry) { return entry.key == key; });
  entries_.push_back({std::move(key), now, std::move(answer)});
}

void ProfileCache::forget_tenant_profiles(std::uint64_t workspace) {
  const std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const Entry& entry) { return entry.key.workspace == workspace; });
}

std::size_t ProfileCache::size() const {
  const std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace tabrix::api
