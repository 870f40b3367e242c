// The caches against a plain model of their rules, over long random sequences of operations: the
// model keeps a list and scans it, so a slip in the real tables' bookkeeping (a tick left behind in
// the use order, a weight counted twice, an off-by-one in an age test) shows as a difference.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "tabrix-engine/caches/bounded_cache.hpp"
#include "tabrix-engine/caches/ttl_map.hpp"
#include "tabrix-testing/case_random.hpp"

namespace tabrix::engine {
namespace {

using namespace std::chrono_literals;
using core::test::CaseRandom;
using TimePoint = std::chrono::steady_clock::time_point;

// A clock that reads earlier than the insertion gives age zero, not a negative age.
std::chrono::nanoseconds age(TimePoint inserted, TimePoint now) {
  return now > inserted ? std::chrono::nanoseconds(now - inserted) : std::chrono::nanoseconds(0);
}

// The bounded cache's rules, written as directly as they are stated.
class BoundedModel {
 public:
  BoundedModel(std::uint64_t capacity, std::chrono::nanoseconds ttl) : capacity_(capacity), ttl_(ttl) {}

  std::optional<int> get(int key, TimePoint now) {
    // insert() lets a weight of 0 through even at capacity 0, so this check is what keeps such an
    // entry from being served.
    if (capacity_ == 0) return std::nullopt;
    auto it = find(key);
    if (it == entries_.end()) return std::nullopt;
    // An entry exactly as old as the lifetime is still served. A stale one counts in used() until
    // a get finds it, an insert replaces or evicts it, or a removal matches it.
    if (age(it->inserted, now) > ttl_) {
      entries_.erase(it);
      return std::nullopt;
    }
    // A hit renews the place in the use order but not the insertion time, so reading an entry
    // doesn't prolong its life.
    it->tick = ++clock_;
    return it->value;
  }

  void insert(int key, int value, std::uint64_t weight, TimePoint now) {
    // This comes before the old entry is erased, so a value too heavy for the budget leaves the
    // previous one in place.
    if (weight > capacity_) return;
    // The old entry goes before room is made. Otherwise its weight would count against its own
    // replacement and could push out others for nothing.
    if (auto it = find(key); it != entries_.end()) entries_.erase(it);
    // With capacity 100 and entries of 64 and 30, a new 64 evicts the 64 if that was used longer
    // ago, and 30 + 64 = 94 then fits.
    while (used() + weight > capacity_ && !entries_.empty()) {
      entries_.erase(std::min_element(entries_.begin(), entries_.end(),
                                      [](const Entry& a, const Entry& b) { return a.tick < b.tick; }));
    }
    entries_.push_back({key, value, weight, ++clock_, now});
  }

  void remove_if_key_mod(int mod, int rest) {
    // The ticks of the remaining entries are left alone, so a removal doesn't change who is
    // evicted next.
    std::erase_if(entries_, [&](const Entry& e) { return e.key % mod == rest; });
  }

  std::uint64_t used() const {
    // Summed afresh on each call, so the model has no running total that could drift.
    std::uint64_t sum = 0;
    for (const auto& e : entries_) sum += e.weight;
    return sum;
  }

 private:
  struct Entry {
    int key;
    int value;
    std::uint64_t weight;
    // Higher means used later. Each tick is handed out once, so the entry to evict is never a tie.
    std::uint64_t tick;
    TimePoint inserted;
  };
  std::vector<Entry>::iterator find(int key) {
    return std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == key; });
  }

  std::uint64_t capacity_;
  std::chrono::nanoseconds ttl_;
  std::vector<Entry> entries_;
  std::uint64_t clock_ = 0;
};

TEST(BoundedCacheModel, AgreesWithTheModelOverRandomOperations) {
  struct Shape {
    std::uint64_t capacity;
    std::uint64_t max_weight;  // above the capacity, so oversized values are tried too
    int keys;
  };
  // The shapes cover a zero budget, values heavier than the budget, many small entries, and a
  // budget that one value can fill.
  const Shape shapes[] = {{0, 80, 6}, {100, 110, 6}, {1000, 300, 24}, {64, 64, 3}};
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    for (const Shape& shape : shapes) {
      CaseRandom random(seed);
      // Lifetimes are kept close to the size of the time steps below, so entries often expire
      // during a run.
      const auto ttl = std::chrono::nanoseconds(50 + random.below(50));
      BoundedCache<int, int> cache(shape.capacity, ttl);
      BoundedModel model(shape.capacity, ttl);
      TimePoint now = TimePoint{} + 1h;
      // Each insert stores a new number, so serving a replaced value shows as a wrong value and
      // not only as a wrong hit.
      int next_value = 0;
      for (int step = 0; step < 4000; ++step) {
        const int key = static_cast<int>(random.below(static_cast<std::uint64_t>(shape.keys)));
        switch (random.below(10)) {
          case 0:
          case 1:
          case 2:
          case 3: {
            const std::uint64_t weight = random.below(shape.max_weight + 1);
            // Now and then an insert stamped before the last one, as a racing inserter's would be.
            const TimePoint at = random.chance(8) ? now - std::chrono::nanoseconds(random.below(30)) : now;
            cache.insert(key, std::make_shared<const int>(next_value), weight, at);
            model.insert(key, next_value, weight, at);
            ++next_value;
            break;
          }
          case 4:
            if (random.chance(4)) {
              const int mod = 2 + static_cast<int>(random.below(3));
              const int rest = static_cast<int>(random.below(static_cast<std::uint64_t>(mod)));
              cache.remove_if([&](int k) { return k % mod == rest; });
              model.remove_if_key_mod(mod, rest);
            } else {
              now += std::chrono::nanoseconds(random.below(40));
            }
            break;
          default: {
            const auto got = cache.get(key, now);
            const auto want = model.get(key, now);
            ASSERT_EQ(got != nullptr, want.has_value()) << "seed " << seed << " step " << step << " key " << key;
            if (got) {
              ASSERT_EQ(*got, *want) << "seed " << seed << " step " << step;
            }
          }
        }
        // Compared after every operation, so a slip is reported at the step that caused it.
        ASSERT_EQ(cache.used(), model.used()) << "seed " << seed << " step " << step;
        ASSERT_LE(cache.used(), shape.capacity);
      }
    }
  }
}

// The TTL map's rules with the pins' put-if-newer: the cached value is a pins' `nextVersion`.
TEST(TtlMapModel, AgreesWithTheModelOverRandomOperations) {
  struct Stamped {
    TimePoint at;
    std::uint64_t next_version;
  };
  for (std::uint64_t seed = 1; seed <= 8; ++seed) {
    CaseRandom random(seed);
    const auto ttl = std::chrono::nanoseconds(20 + random.below(40));
    TtlMap<std::uint64_t> map;
    std::map<TtlKey, Stamped> model;
    TimePoint now = TimePoint{} + 1h;
    // Here an entry exactly as old as the lifetime is already a miss, unlike in the bounded cache,
    // which still serves it.
    const auto fresh = [&](const Stamped& s) { return age(s.at, now) < ttl; };
    for (int step = 0; step < 4000; ++step) {
      const TtlKey key{random.below(3), random.below(4)};
      switch (random.below(8)) {
        case 0: {
          const std::uint64_t v = random.below(20);
          map.put(key, v, now);
          model[key] = {now, v};
          break;
        }
        case 1:
        case 2: {
          const std::uint64_t v = random.below(20);
          // The predicate says when to keep what is cached: only if it is fresh and strictly
          // newer. A fresh 12 survives a put of 11, while another 12 replaces it and restarts its
          // age.
          map.put_unless(key, v, now, ttl,
                         [v](std::uint64_t cached, bool is_fresh) { return is_fresh && cached > v; });
          auto it = model.find(key);
          // The same rule turned round. The missing key must be tested first, because the other
          // two conditions read through the iterator.
          if (it == model.end() || !fresh(it->second) || it->second.next_version <= v) model[key] = {now, v};
          break;
        }
        case 3:
          if (random.chance(3)) {
            const std::uint64_t tenant = random.below(3);
            map.remove_if([&](const TtlKey& k) { return k.first == tenant; });
            std::erase_if(model, [&](const auto& e) { return e.first.first == tenant; });
          } else {
            map.remove(key);
            model.erase(key);
          }
          break;
        case 4: now += std::chrono::nanoseconds(random.below(25)); break;
        // A get that finds a stale entry doesn't remove it, so the model erases nothing here.
        default: {
          const auto got = map.get(key, now, ttl);
          auto it = model.find(key);
          const bool want = it != model.end() && fresh(it->second);
          ASSERT_EQ(got.has_value(), want) << "seed " << seed << " step " << step;
          if (want) {
            ASSERT_EQ(*got, it->second.next_version) << "seed " << seed << " step " << step;
          }
          // Unlike get, holds() ignores age, so it must agree with the plain presence of the key
          // in the model.
          ASSERT_EQ(map.holds(key), it != model.end()) << "seed " << seed << " step " << step;
        }
      }
    }
  }
}

}  // namespace
}  // namespace tabrix::engine
