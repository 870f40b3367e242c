// The engine's caches: byte budgets with least-recently-used eviction and lifetimes, and the
// per-document maps whose pins never move back to older ones while fresh.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-testing/engine_test_support.hpp"
#include "tabrix-engine/caches/bounded_cache.hpp"
#include "tabrix-engine/engine.hpp"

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

// Which entry room is made from depends only on the use order: reads and replacements move an
// entry to the most recently used end; the order of first insertion counts for nothing after that.
TEST(BoundedCacheTest, TheUseOrderDecidesWhoMakesRoom) {
  const struct {
    const char* steps;  // after A (weight 64) and B (weight 30): a lower-case letter reads, an
                        // upper-case one inserts again with the same weight
    std::vector<int> survivors;  // of A and B, after C (weight 64) went in under a budget of 100
  } cases[] = {
      {"", {2}}, {"b", {2}}, {"a", {}}, {"ba", {}}, {"ab", {2}}, {"aB", {2}}, {"A", {}}, {"Ab", {2}},
  };
  const auto weight = [](int key) -> std::uint64_t { return key == 2 ? 30 : 64; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.steps);
    Cache cache(100, 600s);
    cache.insert(1, value(1), weight(1), t0);
    cache.insert(2, value(2), weight(2), t0);
    for (const char* step = c.steps; *step != '\0'; ++step) {
      const int key = (*step == 'a' || *step == 'A') ? 1 : 2;
      if (*step >= 'a') {
        ASSERT_NE(cache.get(key, t0), nullptr);
      } else {
        cache.insert(key, value(key), weight(key), t0);
      }
    }
    cache.insert(3, value(3), 64, t0);
    std::vector<int> survivors;
    std::uint64_t used = 64;
    for (int key : {1, 2}) {
      if (cache.get(key, t0) == nullptr) continue;
      survivors.push_back(key);
      used += weight(key);
    }
    EXPECT_EQ(survivors, c.survivors);
    EXPECT_EQ(cache.used(), used);
    EXPECT_NE(cache.get(3, t0), nullptr);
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
  std::shared_ptr<qvr::platform::ManualClock> clock =
      std::make_shared<qvr::platform::ManualClock>(std::chrono::system_clock::time_point{} + 1h);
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

// Each event drops exactly the entries its own ids name: the neighbours (another dataset of the
// tenant, the same dataset number in another tenant, a report numbered like the dataset) stay.
// Which of the three per-document maps hold a key.
struct TtlHeld {
  bool pins, schema, report;
  friend bool operator==(const TtlHeld&, const TtlHeld&) = default;
};

TEST_F(TtlCacheTest, AnEventDropsOnlyTheEntriesOfItsOwnIds) {
  const struct {
    core::EngineEvent event;
    TtlHeld of_3_7;  // pins and schema of dataset 7 of tenant 3, and the state of report 7 of tenant 3
  } cases[] = {
      {core::events::RecordsChanged{3, 7, 1, 1, nullptr}, {false, true, true}},
      {core::events::DatasetReplaced{3, 7, 1, 1}, {false, false, true}},
      {core::events::RowAccessChanged{3, 7, 1, 1}, {true, true, true}},
      {core::events::DefinitionChanged{3, 7, 2, 1}, {true, true, false}},
      {core::events::CatalogChanged{3}, {true, true, true}},
      {core::events::ConnectionChanged{3, "7"}, {true, true, true}},
  };
  for (const auto& c : cases) {
    Engine engine = make(1s);
    for (const TtlKey& key : {TtlKey{3, 7}, TtlKey{3, 8}, TtlKey{4, 7}}) {
      ttl_cache_put_if_newer(engine, key.first, key.second, pins(5));
      ttl_cache_put(engine, key.first, key.second, std::make_shared<const core::DatasetSchema>());
      report_ttl_cache_put(engine, key.first, key.second, {true, 1});
    }
    drop_ttl_entries_for_event(engine, c.event);
    const auto& caches = engine.caches();
    const auto held = [&](TtlKey key) {
      return TtlHeld{caches.pins_cache.holds(key), caches.schema_cache.holds(key), caches.report_state_cache.holds(key)};
    };
    SCOPED_TRACE(core::json::write_json_text(c.event));
    EXPECT_EQ(held({3, 7}), c.of_3_7);
    EXPECT_EQ(held({3, 8}), (TtlHeld{true, true, true}));
    EXPECT_EQ(held({4, 7}), (TtlHeld{true, true, true}));
  }
}

TEST_F(TtlCacheTest, ReportStatesFollowTheSameLifetime) {
  Engine engine = make(1s);
  report_ttl_cache_put(engine, 3, 40, {true, 6});
  EXPECT_EQ(report_ttl_cache_get(engine, 3, 40), (ReportState{true, 6}));
  drop_ttl_entries_for_event(engine, core::events::DefinitionChanged{3, 41, 2, 1});
  EXPECT_TRUE(report_ttl_cache_get(engine, 3, 40).has_value());
  clock->advance(1s);
  EXPECT_FALSE(report_ttl_cache_get(engine, 3, 40).has_value());
  report_ttl_cache_put(engine, 3, 40, {false, 0});
  drop_ttl_entries_for_event(engine, core::events::DefinitionChanged{3, 40, 2, 1});
  EXPECT_FALSE(engine.caches().report_state_cache.holds({3, 40}));

  Engine off = make(0s);
  report_ttl_cache_put(off, 3, 40, {true, 6});
  EXPECT_FALSE(off.caches().report_state_cache.holds({3, 40}));
}

// Eight writers put pins with interleaved versions in shuffled orders: whoever loses a race, once a
// put returns no reader sees older pins, and the newest of all stays.
TEST_F(TtlCacheTest, RacingPutsNeverGoBackToOlderPins) {
  Engine engine = make(1h);
  constexpr int kThreads = 8;
  constexpr std::uint64_t kPerThread = 3000;
  std::vector<std::thread> threads;
  std::vector<std::uint64_t> regressions(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::uint64_t> versions;
      for (std::uint64_t i = 0; i < kPerThread; ++i) versions.push_back(i * kThreads + static_cast<std::uint64_t>(t));
      std::uint64_t state = 0x9E3779B97F4A7C15u + static_cast<std::uint64_t>(t);
      for (std::size_t i = versions.size(); i > 1; --i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        std::swap(versions[i - 1], versions[state % i]);
      }
      for (const std::uint64_t v : versions) {
        ttl_cache_put_if_newer(engine, 3, 7, pins(v));
        const auto seen = ttl_cache_get_pins(engine, 3, 7);
        if (seen == nullptr || seen->next_version < v) ++regressions[static_cast<std::size_t>(t)];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(regressions[static_cast<std::size_t>(t)], 0u) << "writer " << t;
  EXPECT_EQ(ttl_cache_get_pins(engine, 3, 7)->next_version, kThreads * kPerThread - 1);
}

TEST(EngineCacheSet, BudgetsComeFromTheSettings) {
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  EngineCaches caches{CacheSettings{}};
  // 67,108,864 / 3 leaves 22,369,621 for each of the three shared caches: a value of that weight
  // fits, one byte more does not.
  const auto fits = [&](auto& cache, auto key, auto value, std::uint64_t weight) {
    cache.insert(key, value, weight, t0);
    return cache.get(key, t0) != nullptr;
  };
  const auto manifest = std::make_shared<const core::DatasetManifest>();
  EXPECT_TRUE(fits(caches.manifest_cache, ManifestKey{1, 1, 1}, manifest, 22'369'621));
  EXPECT_FALSE(fits(caches.manifest_cache, ManifestKey{1, 1, 2}, manifest, 22'369'622));
  EXPECT_TRUE(fits(caches.key_map_cache, GenerationKey{1, 1, 1, "c"}, std::make_shared<const KeyMap>(), 22'369'621));
  EXPECT_FALSE(fits(caches.delta_map_cache, GenerationKey{1, 1, 1, "c"}, std::make_shared<const DeltaMap>(),
                    22'369'622));
  EXPECT_TRUE(fits(caches.chunk_cache, FrameKey{"p", 1, 1, 1}, std::make_shared<const core::DecodedChunk>(),
                   268'435'456));
  EXPECT_FALSE(fits(caches.index_cache, IndexKey{"p", 1, 1, 1, 0, 0}, std::make_shared<const core::IndexState>(),
                    67'108'865));
  // Entries are served up to the configured lifetime, here the default 600 s.
  caches.chunk_cache.insert(FrameKey{"q", 1, 1, 1}, std::make_shared<const core::DecodedChunk>(), 64, t0);
  EXPECT_NE(caches.chunk_cache.get(FrameKey{"q", 1, 1, 1}, t0 + std::chrono::seconds(600)), nullptr);
  EXPECT_EQ(caches.chunk_cache.get(FrameKey{"q", 1, 1, 1}, t0 + std::chrono::seconds(600) + 1ns), nullptr);
}

TEST(EngineCacheSet, Weights) {
  core::DatasetManifest m;
  m.chunks.resize(2);
  m.deltas.resize(3);
  m.deltas[0].bytes = 10;
  m.deltas[2].bytes = 5;
  m.history.resize(1);
  m.indexes.resize(1);
  m.index_deltas.resize(1);
  EXPECT_EQ(manifest_weight(m), 256u + 160 * 8);
  EXPECT_EQ(delta_map_weight(m), 64u + 4 * 15);

  EXPECT_EQ(key_map_weight(KeyMap{}), 64u);
  EXPECT_EQ(key_map_weight(KeyMap{{"ab", 1}, {"", 2}}), 64u + 50 + 48);

  EXPECT_EQ(delta_file_weight(std::uint64_t{100}), 264u);
  std::vector<core::DeltaEntry> entries(2);
  entries[0].record.fields.insert_or_assign(1, core::json::Value());
  entries[0].record.fields.insert_or_assign(2, core::json::Value());
  EXPECT_EQ(delta_file_weight(entries), 64u + (128 + 96) + 128);

  core::IndexState index;
  EXPECT_EQ(index_cache_weight(index), 128u);
  core::Posting posting{"North", {}};
  posting.ids.insert(1);
  index.postings.emplace("north", posting);
  // A set of one id is 8 bytes of group count, 4 of high part and 18 of 32-bit portable bitmap.
  EXPECT_EQ(index_cache_weight(index), 128u + 96 + 5 + 5 + 30);

  core::DecodedChunk chunk;
  chunk.entries.resize(3);
  chunk.payload = std::make_shared<const std::string>(4 + 48 + 10, 'x');
  chunk.json_offset = 4 + 48;
  EXPECT_EQ(chunk_weight(chunk), 64u + 48 + 10);
}

// The index weight counts the id sets at their portable serialized size, container by container:
// array, bitmap and run containers each have their own size, and every 32-bit high part its own
// bitmap.
TEST(EngineCacheSet, IndexWeightCountsEachEntryAndItsIdSetAsSerialized) {
  core::RecordIdSet wide;  // more than 4096 ids in one container: a bitmap container of 8192 bytes
  for (std::uint64_t id = 1; id <= 5000; ++id) wide.insert(id);
  // Ids 0 to 99 as one run, as a stored set may hold them: 32-bit cookie with the container count,
  // one byte of run flags, the container's key and count, then the run count and the one run.
  std::string run_bytes("\x01\0\0\0\0\0\0\0" "\0\0\0\0" "\x3b\x30\0\0" "\x01" "\0\0\x63\0" "\x01\0" "\0\0\x63\0", 27);
  auto run = core::RecordIdSet::deserialize(run_bytes);
  ASSERT_TRUE(run) << run.error();
  ASSERT_EQ(run->size(), 100u);
  struct Entry {
    std::string key;
    std::string label;
    core::RecordIdSet ids;
  };
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    std::uint64_t weight;
  } cases[] = {
      {"no entries", {}, 128},
      {"an empty set", {{"ab", "AB", {}}}, 128 + 96 + 2 + 2 + 8},
      {"one id", {{"ab", "AB", {5}}}, 128 + 96 + 2 + 2 + 30},
      {"two entries, one with empty texts", {{"ab", "AB", {5}}, {"", "", {}}}, 128 + (96 + 4 + 30) + (96 + 8)},
      // Lengths in bytes, not characters; ids in two high parts are two 32-bit sets of 18 bytes.
      {"two high parts", {{"\xc3\xa9", "\xc3\x89t\xc3\xa9", {1, (std::uint64_t{1} << 32) + 1}}},
       128 + 96 + 2 + 5 + (8 + 2 * (4 + 18))},
      {"a bitmap container", {{"ab", "AB", wide}}, 128 + 96 + 4 + (8 + 4 + 8 + 4 + 4 + 8192)},
      {"a run container", {{"ab", "AB", *run}}, 128 + 96 + 4 + 27},
  };
  for (const auto& c : cases) {
    core::IndexState index;
    for (const auto& e : c.entries) index.postings.emplace(e.key, core::Posting{e.label, e.ids});
    EXPECT_EQ(index_cache_weight(index), c.weight) << c.what;
  }
}

}  // namespace
}  // namespace tabrix::engine
