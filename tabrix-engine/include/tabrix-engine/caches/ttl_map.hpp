#pragma once
// A map of small per-dataset (or per-report) documents that change in place, each stamped with the
// time it was put and served only while younger than one short lifetime. A stale entry is ignored,
// not removed; the next put replaces it.
//
// Entries of many keys go stale at once (every dataset a list read within one lifetime), so the
// readers that miss a key together take `lock_load` first and look again: one of them reads the
// store, the others find its entry.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <utility>

#include "platform/keyed_mutex.hpp"
#include "tabrix-engine/caches/sharded_map.hpp"

namespace tabrix::engine {

/// The load lock of `key` in `loads`, held by the one reader that loads the key after a miss while
/// the others of that key wait behind it and look again; nothing when `ttl` is 0 or less (no entry
/// is kept, so waiting would find none). Keys that mix to the same number only wait for each
/// other, never see each other's entry.
[[nodiscard]] inline boost::asio::awaitable<std::optional<qvr::platform::KeyedMutexGuard>> lock_ttl_load(
    qvr::platform::KeyedAsyncMutex& loads, const TtlKey& key, std::chrono::nanoseconds ttl) {
  if (ttl <= std::chrono::nanoseconds::zero()) co_return std::nullopt;
  co_return co_await loads.lock(key.first * 0x9E3779B97F4A7C15ULL ^ key.second);
}

template <class Value>
class TtlMap {
 public:
  using Clock = std::chrono::steady_clock;

  struct Stamped {
    Clock::time_point put_at;
    Value value;
  };

  /// The value while its age is less than `ttl` (an instant after `now` is age zero).
  [[nodiscard]] std::optional<Value> get(const TtlKey& key, Clock::time_point now, std::chrono::nanoseconds ttl) const {
    auto got = entries_.get(key);
    if (!got || !fresh(got->put_at, now, ttl)) return std::nullopt;
    return std::move(got->value);
  }

  void put(const TtlKey& key, Value value, Clock::time_point now) { entries_.put(key, Stamped{now, std::move(value)}); }

  /// Puts `value` unless `keep(cached value, entry is fresh)` says the entry stays; decided under
  /// the shard's write lock, so no put can slip in between the comparison and the replacement.
  template <class Keep>
  void put_unless(const TtlKey& key, Value value, Clock::time_point now, std::chrono::nanoseconds ttl, Keep keep) {
    entries_.update(key, [&](std::optional<Stamped> old) -> std::optional<Stamped> {
      if (old && keep(old->value, fresh(old->put_at, now, ttl))) return old;
      return Stamped{now, std::move(value)};
    });
  }

  void remove(const TtlKey& key) { entries_.remove(key); }

  /// Drops every entry whose key `doomed` accepts.
  template <class Pred>
  void remove_if(Pred doomed) {
    entries_.remove_if(std::move(doomed));
  }

  /// Whether an entry (fresh or stale) is held for `key`.
  [[nodiscard]] bool holds(const TtlKey& key) const { return entries_.holds(key); }

  /// `lock_ttl_load` of this map's keys.
  [[nodiscard]] boost::asio::awaitable<std::optional<qvr::platform::KeyedMutexGuard>> lock_load(
      const TtlKey& key, std::chrono::nanoseconds ttl) {
    return lock_ttl_load(loads_, key, ttl);
  }

 private:
  static bool fresh(Clock::time_point put_at, Clock::time_point now, std::chrono::nanoseconds ttl) {
    const auto age = now > put_at ? std::chrono::nanoseconds(now - put_at) : std::chrono::nanoseconds(0);
    return age < ttl;
  }

  ShardedMap<Stamped> entries_;
  qvr::platform::KeyedAsyncMutex loads_;
};

}  // namespace tabrix::engine
