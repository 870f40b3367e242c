#pragma once
// A cache of decoded, immutable stored data with a byte budget: least recently used entries go
// first when room is needed, and an entry is served only while it is younger than its lifetime.
// Weights are the inserter's estimates, never measured allocations. A budget of 0 turns the cache
// off. Values are shared and never changed, so a reader keeps its value after the entry goes.
//
// One lock per cache, held only for the bookkeeping of one call: callers read and decode first and
// insert afterwards.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tabrix::engine {

template <class Key, class Value>
class BoundedCache {
 public:
  using Clock = std::chrono::steady_clock;

  BoundedCache(std::uint64_t capacity, std::chrono::nanoseconds time_to_live)
      : capacity_(capacity), time_to_live_(time_to_live) {}

  /// The value while its age is at most the lifetime (a hit makes it the most recently used, without
  /// extending its life); a stale entry found here is removed.
  [[nodiscard]] std::shared_ptr<const Value> get(const Key& key, Clock::time_point now) {
    if (capacity_ == 0) return nullptr;
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return nullptr;
    Entry& entry = it->second;
    if (age(entry.inserted, now) > time_to_live_) {
      order_.erase(entry.tick);
      used_ -= entry.weight;
      entries_.erase(it);
      return nullptr;
    }
    // The use's node moves to the newest tick as it is: a hit allocates nothing and copies no key,
    // since the workers of a query look up their chunks' columns side by side on one shared heap.
    auto node = order_.extract(entry.tick);
    entry.tick = ++clock_;
    node.key() = entry.tick;
    order_.insert(order_.end(), std::move(node));
    return entry.value;
  }

  /// Stores `value` with `weight`, evicting the least recently used entries to make room. A value
  /// heavier than the whole budget is not stored, and an older entry of the key stays.
  void insert(const Key& key, std::shared_ptr<const Value> value, std::uint64_t weight, Clock::time_point now) {
    if (weight > capacity_) return;
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(key); it != entries_.end()) {
      order_.erase(it->second.tick);
      used_ -= it->second.weight;
      entries_.erase(it);
    }
    while (used_ + weight > capacity_ && !order_.empty()) {
      auto oldest = order_.begin();
      auto victim = entries_.find(oldest->second);
      used_ -= victim->second.weight;
      entries_.erase(victim);
      order_.erase(oldest);
    }
    const std::uint64_t tick = ++clock_;
    order_.emplace(tick, key);
    used_ += weight;
    entries_.insert_or_assign(key, Entry{weight, tick, std::move(value), now});
  }

  /// Drops every entry whose key `doomed` accepts.
  template <class Pred>
  void remove_if(Pred doomed) {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (doomed(it->first)) {
        order_.erase(it->second.tick);
        used_ -= it->second.weight;
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }

  /// The byte budget it was built with.
  [[nodiscard]] std::uint64_t capacity() const noexcept { return capacity_; }

  [[nodiscard]] std::uint64_t used() const {
    std::lock_guard lock(mutex_);
    return used_;
  }

 private:
  struct Entry {
    std::uint64_t weight;
    std::uint64_t tick;
    std::shared_ptr<const Value> value;
    Clock::time_point inserted;
  };

  static std::chrono::nanoseconds age(Clock::time_point inserted, Clock::time_point now) {
    return now > inserted ? std::chrono::nanoseconds(now - inserted) : std::chrono::nanoseconds(0);
  }

  const std::uint64_t capacity_;
  const std::chrono::nanoseconds time_to_live_;
  mutable std::mutex mutex_;
  std::map<Key, Entry> entries_;
  std::map<std::uint64_t, Key> order_;  // use tick → key; the smallest tick is the least recently used
  std::uint64_t clock_ = 0;
  std::uint64_t used_ = 0;
};

}  // namespace tabrix::engine
