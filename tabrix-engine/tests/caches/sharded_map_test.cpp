// The one concurrent keyed map: entries changed in place, sweeps by value, keys whose hashes
// collide, and changes of one key from several threads at once.
#include "tabrix-engine/caches/sharded_map.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tabrix::engine {
namespace {

// Every key hashes alike: one shard, one bucket, told apart by equality alone.
struct OneHash {
  std::size_t operator()(const std::string&) const { return 0x8000'0000'0000'0000ULL; }
};

TEST(ShardedMap, EntriesAreReadAndChangedInPlaceAndSweptByValue) {
  ShardedMap<std::vector<int>, std::string, OneHash> map{OneHash{}};
  map.put("a", {1});
  map.put("b", {2, 2});
  map.put("c", {3, 3, 3});

  EXPECT_TRUE(map.write("b", [](std::vector<int>* held) {
    if (held == nullptr) return false;
    held->push_back(9);
    return true;
  }));
  EXPECT_FALSE(map.write("z", [](std::vector<int>* held) { return held != nullptr; }));
  EXPECT_FALSE(map.holds("z"));  // a write never adds
  EXPECT_EQ(map.read("b", [](const std::vector<int>* held) { return held == nullptr ? 0 : held->back(); }), 9);
  EXPECT_EQ(map.read("z", [](const std::vector<int>* held) { return held == nullptr ? -1 : 0; }), -1);

  map.remove_entries_if([](const std::string& key, const std::vector<int>& value) {
    return key == "a" || value.size() == 3;  // "a" by its key, "b" (grown to three) and "c" by their values
  });
  std::map<std::string, std::vector<int>> seen;
  map.for_each([&](const std::string& key, const std::vector<int>& value) { seen.emplace(key, value); });
  EXPECT_EQ(seen, (std::map<std::string, std::vector<int>>{}));

  map.put("d", {4});
  map.put("e", {5});
  map.remove_entries_if([](const std::string&, const std::vector<int>& value) { return value.front() == 4; });
  map.for_each([&](const std::string& key, const std::vector<int>& value) { seen.emplace(key, value); });
  EXPECT_EQ(seen, (std::map<std::string, std::vector<int>>{{"e", {5}}}));
}

TEST(ShardedMap, ChangesOfOneKeyFromSeveralThreadsAreNeverLost) {
  constexpr std::uint64_t kThreads = 4;
  constexpr std::uint64_t kRounds = 2000;
  ShardedMap<std::uint64_t, std::string, std::hash<std::string>> map{std::hash<std::string>{}};
  map.put("in place", 0);
  std::vector<std::thread> threads;
  for (std::uint64_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&map, t] {
      for (std::uint64_t round = 0; round < kRounds; ++round) {
        map.update("added", [](std::optional<std::uint64_t> held) { return std::optional(held.value_or(0) + 1); });
        map.write("in place", [](std::uint64_t* held) { ++*held; });
        map.put("own " + std::to_string(t) + " " + std::to_string(round % 8), 1);
        (void)map.read("added", [](const std::uint64_t* held) { return held == nullptr ? 0 : *held; });
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(map.get("added"), kThreads * kRounds);
  EXPECT_EQ(map.get("in place"), kThreads * kRounds);
  EXPECT_EQ(map.size(), 2u + kThreads * 8);
}

}  // namespace
}  // namespace tabrix::engine
