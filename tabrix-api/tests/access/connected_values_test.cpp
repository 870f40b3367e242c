// The connected-values cache: entries found by the whole key even when every key hashes alike,
// the lifetime boundary on a manual clock, and the emptying at 2000 entries.
#include "access/connected_values.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace tabrix::api {
namespace {

using Clock = ConnectedValuesCache::Clock;

// Only the scope and the dataset vary between keys, so two keys from here differ in those parts or
// are equal.
ConnectedValuesKey key_on(core::RowFilter scope, std::uint64_t dataset = 2) {
  return ConnectedValuesKey{{"k"}, 5, dataset, std::move(scope), {"r"}};
}

core::RowFilter region(std::string value) { return core::ValueRules{{core::ValueRule{{"r", {std::move(value)}}}}}; }

ConnectedValues set_of(std::string key) { return std::make_shared<const std::set<std::string>>(std::set{key}); }

TEST(ConnectedValuesCache, KeysThatShareAHashKeepTheirOwnSets) {
  Clock::time_point now{};
  // The clock reads now by reference, so a test moves time by assigning to it. The constant hash
  // makes all keys collide.
  ConnectedValuesCache cache(
      std::chrono::seconds(30), [&now] { return now; }, [](const ConnectedValuesKey&) { return std::uint64_t{7}; });
  const ConnectedValuesKey north = key_on(region("north"));
  const ConnectedValuesKey south = key_on(region("south"));
  cache.put(north, set_of("a"));
  cache.put(south, set_of("b"));
  // Same scope as north but dataset 3 instead of 2, which has to be enough for an entry of its
  // own.
  cache.put(key_on(region("north"), 3), set_of("c"));
  EXPECT_EQ(cache.size(), 3u);
  ASSERT_TRUE(cache.get(north) && cache.get(south));
  EXPECT_EQ(**cache.get(north), std::set<std::string>{"a"});
  EXPECT_EQ(**cache.get(south), std::set<std::string>{"b"});
  EXPECT_FALSE(cache.get(key_on(region("west"))));
  // An equal key replaces its own entry only.
  cache.put(key_on(region("south")), set_of("d"));
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(**cache.get(south), std::set<std::string>{"d"});
  EXPECT_EQ(**cache.get(north), std::set<std::string>{"a"});
}

TEST(ConnectedValuesCache, AnEntryAsOldAsTheLifetimeIsStale) {
  const Clock::time_point start = Clock::time_point{} + std::chrono::hours(1);
  Clock::time_point now = start;
  ConnectedValuesCache cache(std::chrono::seconds(30), [&now] { return now; });
  const ConnectedValuesKey key = key_on(region("north"));
  cache.put(key, set_of("a"));
  struct Case {
    const char* name;
    Clock::time_point at;
    bool fresh;
  } cases[] = {
      {"a reading before the entry counts as age zero", start - std::chrono::seconds(5), true},
      {"just stored", start, true},
      {"a nanosecond short of the lifetime", start + std::chrono::seconds(30) - std::chrono::nanoseconds(1), true},
      {"exactly the lifetime", start + std::chrono::seconds(30), false},
  };
  // The entry is stored once, before the loop, and is not put again. The last case is stale at 30
  // s after that put, so the earlier hits did not extend its life.
  for (const Case& c : cases) {
    now = c.at;
    EXPECT_EQ(cache.get(key).has_value(), c.fresh) << c.name;
  }
}

TEST(ConnectedValuesCache, EmptiedWhenFullBeforeTheNextInsert) {
  ConnectedValuesCache cache(std::chrono::seconds(30));
  // Puts datasets 0 to 1998, which is 1999 entries for a bound of 2000. The put after the loop
  // uses a number outside that range, so it is a new key and fills the last place.
  for (std::uint64_t i = 0; i + 1 < ConnectedValuesCache::kMaxEntries; ++i)
    cache.put(key_on(core::AllRows{}, i), set_of("x"));
  cache.put(key_on(core::AllRows{}, 1'999'999), set_of("x"));
  EXPECT_EQ(cache.size(), ConnectedValuesCache::kMaxEntries);
  const ConnectedValuesKey next = key_on(region("north"));
  // The key is new and the cache is full, so everything is dropped first and this entry alone
  // remains.
  cache.put(next, set_of("n"));
  EXPECT_EQ(cache.size(), 1u);
  ASSERT_TRUE(cache.get(next));
  EXPECT_EQ(**cache.get(next), std::set<std::string>{"n"});
}

}  // namespace
}  // namespace tabrix::api
