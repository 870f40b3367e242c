// Dropping a purged dataset's or a deleted workspace's cached entries: exactly theirs, from every
// cache, with the budgets kept exact and everyone else's entries (and their use order) untouched.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "platform/clock.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-testing/engine_test_support.hpp"

namespace tabrix::engine {
namespace {

using namespace std::chrono_literals;

// held() and the two constants below fill these fields by position, so a new cache must be added
// at the same place in all of them.
struct Held {
  bool pins, schema, retention, manifest, delta_map, key_map, delta_file, index, chunk;
  friend bool operator==(const Held&, const Held&) = default;
};

// The manual clock is never advanced in these tests, so a missing entry can't be put down to its
// age.
class CacheInvalidationTest : public ::testing::Test, protected test::StoreFixture {
 protected:
  CacheInvalidationTest() : engine(store, CacheSettings{}, clock) {}

  // One entry of (tenant, dataset) in every cache, each with its own weight so that a wrong
  // removal shows in `used`.
  void fill(std::uint64_t tenant, std::uint64_t dataset) {
    // Weights depend on the dataset and not on the tenant. Dataset 7 weighs 107 + 207 + 307 + 407
    // + 507 + 607 = 2142 in either tenant, so `used` alone can't tell a sweep of the wrong tenant;
    // held() does that.
    auto& c = engine.caches();
    const auto now = clock->now();
    // Two tenants with the same dataset number get the same path, so only the ids in the key keep
    // their entries apart.
    const std::string path = "gen1/chunks/" + std::to_string(dataset) + ".bin";
    ttl_cache_put_if_newer(engine, tenant, dataset, std::make_shared<const core::Pins>());
    ttl_cache_put(engine, tenant, dataset, std::make_shared<const core::DatasetSchema>());
    c.retention_plans.put({tenant, dataset}, {4, 0, {}, {}, {}, std::make_shared<const std::set<std::string>>()});
    c.manifest_cache.insert({tenant, dataset, 4}, std::make_shared<const core::DatasetManifest>(), 100 + dataset, now);
    c.delta_map_cache.insert({tenant, dataset, 4, "c4"}, std::make_shared<const DeltaMap>(), 200 + dataset, now);
    c.key_map_cache.insert({tenant, dataset, 4, "c4"}, std::make_shared<const KeyMap>(), 300 + dataset, now);
    c.delta_file_cache.insert({path, tenant, dataset, 9}, std::make_shared<const std::vector<core::DeltaEntry>>(),
                              400 + dataset, now);
    c.index_cache.insert({path, tenant, dataset, 9, 2, 3}, std::make_shared<const core::IndexState>(), 500 + dataset,
                         now);
    c.chunk_cache.insert({path, tenant, dataset, 9}, std::make_shared<const core::DecodedChunk>(), 600 + dataset, now);
  }

  // Which caches hold (tenant, dataset), looked up without touching the use order of the
  // bounded caches more than a read does.
  Held held(std::uint64_t tenant, std::uint64_t dataset) {
    // The version, content name and offsets in these keys must match those in fill(). With any
    // other key a lookup misses, and a check against kNone would pass without proving anything.
    auto& c = engine.caches();
    const auto now = clock->now();
    const std::string path = "gen1/chunks/" + std::to_string(dataset) + ".bin";
    return {c.pins_cache.holds({tenant, dataset}),
            c.schema_cache.holds({tenant, dataset}),
            c.retention_plans.holds({tenant, dataset}),
            c.manifest_cache.get({tenant, dataset, 4}, now) != nullptr,
            c.delta_map_cache.get({tenant, dataset, 4, "c4"}, now) != nullptr,
            c.key_map_cache.get({tenant, dataset, 4, "c4"}, now) != nullptr,
            c.delta_file_cache.get({path, tenant, dataset, 9}, now) != nullptr,
            c.index_cache.get({path, tenant, dataset, 9, 2, 3}, now) != nullptr,
            c.chunk_cache.get({path, tenant, dataset, 9}, now) != nullptr};
  }

  // Only the six caches with a byte budget have a weight to add up; the other three are checked
  // through held() alone.
  std::uint64_t used() {
    auto& c = engine.caches();
    return c.manifest_cache.used() + c.delta_map_cache.used() + c.key_map_cache.used() + c.delta_file_cache.used() +
           c.index_cache.used() + c.chunk_cache.used();
  }

  // Declared before the engine because members are built in order of declaration and the engine's
  // constructor is given this clock.
  std::shared_ptr<qvr::platform::ManualClock> clock =
      std::make_shared<qvr::platform::ManualClock>(std::chrono::system_clock::time_point{} + 1h);
  Engine engine;
  static constexpr Held kAll{true, true, true, true, true, true, true, true, true};
  static constexpr Held kNone{false, false, false, false, false, false, false, false, false};
};

TEST_F(CacheInvalidationTest, ADatasetSweepDropsExactlyThatDataset) {
  fill(3, 7);
  fill(3, 8);
  fill(4, 7);
  report_ttl_cache_put(engine, 3, 50, {true, 9});
  engine.personal_data_cache.put({3, 7}, {4, std::make_shared<const std::set<std::string>>()});
  engine.maintenance_marks.put({3, 7}, {1, clock->now()});
  // Three fills make 2142 + 2148 + 2142 = 6432, and the sweep must leave 4290.
  const std::uint64_t before = used();
  // Taken before the sweep so that this shared pointer is a second owner of the chunk.
  const auto taken = engine.caches().chunk_cache.get({"gen1/chunks/7.bin", 3, 7, 9}, clock->now());

  // The sweep is given only the cache set. The personal data and maintenance marks belong to the
  // engine itself, so they stay.
  invalidate_dataset_caches(engine.caches(), 3, 7);

  EXPECT_EQ(held(3, 7), kNone);
  EXPECT_EQ(held(3, 8), kAll);
  EXPECT_EQ(held(4, 7), kAll);
  EXPECT_EQ(used(), before - (100 + 200 + 300 + 400 + 500 + 600 + 6 * 7));
  // Report states are keyed by report id, not by dataset, so a dataset sweep has no entry to match
  // here.
  EXPECT_TRUE(report_ttl_cache_get(engine, 3, 50).has_value());
  EXPECT_TRUE(engine.personal_data_cache.holds({3, 7}));
  EXPECT_TRUE(engine.maintenance_marks.holds({3, 7}));
  EXPECT_NE(taken, nullptr);  // a reader's value outlives its entry
}

TEST_F(CacheInvalidationTest, ATenantSweepDropsEverythingOfThatWorkspaceButItsMarks) {
  fill(3, 7);
  fill(3, 8);
  fill(4, 7);
  report_ttl_cache_put(engine, 3, 50, {true, 9});
  report_ttl_cache_put(engine, 4, 50, {true, 9});
  // A null value is enough, since holds() asks about the key and not about what is stored under
  // it.
  engine.personal_data_cache.put({3, 7}, {4, nullptr});
  engine.personal_data_cache.put({4, 7}, {4, nullptr});
  engine.maintenance_marks.put({3, 7}, {1, clock->now()});
  engine.commit_slots.put({3, 7}, nullptr);

  // This sweep takes the whole engine, because it must also clear the personal data cache, which
  // lies outside the cache set.
  invalidate_tenant_caches(engine, 3);

  EXPECT_EQ(held(3, 7), kNone);
  EXPECT_EQ(held(3, 8), kNone);
  EXPECT_EQ(held(4, 7), kAll);
  EXPECT_EQ(used(), 100u + 200 + 300 + 400 + 500 + 600 + 6 * 7);
  EXPECT_FALSE(report_ttl_cache_get(engine, 3, 50).has_value());
  EXPECT_TRUE(report_ttl_cache_get(engine, 4, 50).has_value());
  EXPECT_FALSE(engine.personal_data_cache.holds({3, 7}));
  EXPECT_TRUE(engine.personal_data_cache.holds({4, 7}));
  EXPECT_TRUE(engine.maintenance_marks.holds({3, 7}));
  EXPECT_TRUE(engine.commit_slots.holds({3, 7}));  // queued operations still wait for their commit
}

// A sweep must not disturb the use order of what it leaves: with room for two entries, the older
// survivor is still the one a new entry pushes out.
TEST(CacheSweepOrder, SurvivorsKeepTheirUseOrder) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  // The shared budget is split evenly between three caches, so the manifest cache gets 200 bytes,
  // room for two entries of weight 100.
  EngineCaches caches(CacheSettings{.shared_cache_bytes = 3 * 200});
  auto& cache = caches.manifest_cache;
  const auto manifest = std::make_shared<const core::DatasetManifest>();
  cache.insert({1, 1, 1}, manifest, 100, t0);
  cache.insert({1, 2, 1}, manifest, 100, t0);
  // Even a sweep that matches nothing goes over the entries, and it must not count as a use of
  // them.
  invalidate_dataset_caches(caches, 1, 9);  // nothing of dataset 9 is cached
  EXPECT_EQ(cache.used(), 200u);
  cache.insert({2, 1, 1}, manifest, 100, t0);
  EXPECT_EQ(cache.get({1, 1, 1}, t0), nullptr);
  // This read makes dataset 2 the most recently used entry, ahead of the one just inserted.
  ASSERT_NE(cache.get({1, 2, 1}, t0), nullptr);

  // With tenant 2's entry gone, 100 bytes are free. Dataset 3 fits without pushing anything out,
  // and dataset 4 then has to push out dataset 2, the older survivor.
  invalidate_dataset_caches(caches, 2, 1);
  cache.insert({1, 3, 1}, manifest, 100, t0);
  cache.insert({1, 4, 1}, manifest, 100, t0);
  EXPECT_EQ(cache.get({1, 2, 1}, t0), nullptr);
  EXPECT_NE(cache.get({1, 3, 1}, t0), nullptr);
  EXPECT_NE(cache.get({1, 4, 1}, t0), nullptr);
}

}  // namespace
}  // namespace tabrix::engine
