// The engine's caches: byte budgets with least-recently-used eviction and lifetimes, and the
// per-document maps whose pins never move back to older ones while fresh.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "tabrix-testing/engine_test_support.hpp"
#include "tabrix-engine/bounded_cache.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-store/clock.hpp"

namespace tabrix::engine {
namespace {

using namespace std::chrono_literals;
using Cache = BoundedCache<int, int>;
const auto t0 = std::chrono::steady_clock::time_point{} + 1h;

std::shared_ptr<const int> value(int v) { return std::make_shared<const int>(v); }

TEST(BoundedCacheTest, ZeroBudgetAdmitsNothing) {
  Cache cache(0, 600s);
  cache.insert(1, value(1), 64, t0);
  EXPECT_EQ(cache.get(1, t0), nullptr);
  EXPECT_EQ(cache.used(), 0u);
}

TEST(BoundedCacheTest, ServedUpToItsLifetimeAndHitsDoNotExtendIt) {
  Cache cache(1000, 10s);
  cache.insert(1, value(7), 64, t0);
  ASSERT_NE(cache.get(1, t0 + 5s), nullptr);
  ASSERT_NE(cache.get(1, t0 + 10s), nullptr);  // exactly the lifetime is still fresh
  EXPECT_EQ(cache.get(1, t0 + 10s + 1ns), nullptr);
  EXPECT_EQ(cache.used(), 0u);  // the get that found it stale removed it
  cache.insert(2, value(8), 64, t0 + 20s);
  EXPECT_NE(cache.get(2, t0 + 15s), nullptr);  // a clock behind the insertion reads as age zero
}

TEST(BoundedCacheTest, EvictsTheLeastRecentlyUsedFirst) {
  {
    Cache cache(100, 600s);
    cache.insert(1, value(1), 64, t0);  // A
    cache.insert(2, value(2), 30, t0);  // B
    cache.insert(3, value(3), 64, t0);  // C pushes out A only
    EXPECT_EQ(cache.get(1, t0), nullptr);
    EXPECT_NE(cache.get(2, t0), nullptr);
    EXPECT_EQ(cache.used(), 94u);
  }
  {
    Cache cache(100, 600s);
    cache.insert(1, value(1), 64, t0);
    cache.insert(2, value(2), 30, t0);
    ASSERT_NE(cache.get(1, t0), nullptr);  // A read last: B goes first, then A too
    cache.insert(3, value(3), 64, t0);
    EXPECT_EQ(cache.get(2, t0), nullptr);
    EXPECT_EQ(cache.get(1, t0), nullptr);
    EXPECT_EQ(cache.used(), 64u);
  }
}

TEST(BoundedCacheTest, ReplacingAndOversizedValues) {
  Cache cache(100, 600s);
  cache.insert(1, value(1), 64, t0);
  cache.insert(1, value(2), 70, t0);  // replaced: only the new weight counts
  EXPECT_EQ(*cache.get(1, t0), 2);
  EXPECT_EQ(cache.used(), 70u);
  cache.insert(1, value(3), 101, t0);  // heavier than the budget: the old entry stays
  EXPECT_EQ(*cache.get(1, t0), 2);
  cache.insert(2, value(4), 100, t0);  // fills the budget: everything else goes
  EXPECT_EQ(cache.get(1, t0), nullptr);
  EXPECT_EQ(*cache.get(2, t0), 4);
}

class TtlCacheTest : public ::testing::Test, protected test::StoreFixture {
 protected:
  Engine make(std::chrono::nanoseconds ttl) {
    CacheSettings settings;
    settings.document_cache_ttl = ttl;
    return Engine(store, settings, clock);
  }
  static std::shared_ptr<const core::Pins> pins(std::uint64_t next_version) {
    core::Pins p;
    p.next_version = next_version;
    return std::make_shared<const core::Pins>(p);
  }
  std::shared_ptr<store::ManualClock> clock =
      std::make_shared<store::ManualClock>(std::chrono::system_clock::time_point{} + 1h);
};

TEST_F(TtlCacheTest, EntriesAreMissesFromExactlyTheirLifetimeAndStayHeld) {
  Engine engine = make(1s);
  ttl_cache_put_if_newer(engine, 3, 7, pins(5));
  clock->advance(999ms);
  EXPECT_NE(ttl_cache_get_pins(engine, 3, 7), nullptr);
  clock->advance(1ms);
  EXPECT_EQ(ttl_cache_get_pins(engine, 3, 7), nullptr);
  EXPECT_TRUE(engine.caches().pins_cache.holds({3, 7}));
}

TEST_F(TtlCacheTest, ZeroLifetimeKeepsTheMapsEmpty) {
  Engine engine = make(0s);
  ttl_cache_put_if_newer(engine, 3, 7, pins(5));
  ttl_cache_put(engine, 3, 7, std::make_shared<const core::DatasetSchema>());
  EXPECT_FALSE(engine.caches().pins_cache.holds({3, 7}));
  EXPECT_FALSE(engine.caches().schema_cache.holds({3, 7}));
}

TEST_F(TtlCacheTest, OlderPinsNeverReplaceFreshNewerOnes) {
  Engine engine = make(1s);
  ttl_cache_put_if_newer(engine, 3, 7, pins(12));
  ttl_cache_put_if_newer(engine, 3, 7, pins(11));
  EXPECT_EQ(ttl_cache_get_pins(engine, 3, 7)->next_version, 12u);
  clock->advance(500ms);
  ttl_cache_put_if_newer(engine, 3, 7, pins(12));  // equal: replaced, and its age restarts
  clock->advance(700ms);
  EXPECT_NE(ttl_cache_get_pins(engine, 3, 7), nullptr);
  clock->advance(300ms);
  ttl_cache_put_if_newer(engine, 3, 7, pins(11));  // the newer entry went stale: accepted
  EXPECT_EQ(ttl_cache_get_pins(engine, 3, 7)->next_version, 11u);
}

TEST_F(TtlCacheTest, EventsDropWhatTheyMakeStale) {
  Engine engine = make(1s);
  const auto fill = [&] {
    ttl_cache_put_if_newer(engine, 3, 7, pins(5));
    ttl_cache_put(engine, 3, 7, std::make_shared<const core::DatasetSchema>());
  };
  fill();
  drop_ttl_entries_for_event(engine, core::events::RowAccessChanged{3, 7, 1, 1});
  EXPECT_TRUE(engine.caches().pins_cache.holds({3, 7}));
  EXPECT_TRUE(engine.caches().schema_cache.holds({3, 7}));
  drop_ttl_entries_for_event(engine, core::events::RecordsChanged{3, 7, 1, 1, nullptr});
  EXPECT_FALSE(engine.caches().pins_cache.holds({3, 7}));
  EXPECT_TRUE(engine.caches().schema_cache.holds({3, 7}));
  fill();
  drop_ttl_entries_for_event(engine, core::events::DatasetReplaced{3, 7, 1, 1});
  EXPECT_FALSE(engine.caches().pins_cache.holds({3, 7}));
  EXPECT_FALSE(engine.caches().schema_cache.holds({3, 7}));
}

}  // namespace
}  // namespace tabrix::engine
