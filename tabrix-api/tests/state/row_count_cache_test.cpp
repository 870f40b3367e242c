// The row-count cache keys counts by the row scope itself: scopes that hash alike keep counts of
// their own, and the whole map is emptied before an insert that finds 20,000 counts.
#include "state/row_count_cache.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tabrix::api::row_count_cache_test {
namespace {

core::RowFilter region_is(std::string region) {
  return core::ValueRules{{core::ValueRule{{"Region", {std::move(region)}}}}};
}

RowCountKey key(core::RowFilter scope, std::uint64_t version = 4) { return {7, 3, version, std::move(scope)}; }

// Every scope in one bucket: only equality can tell them apart.
RowCountCache colliding() {
  return RowCountCache([](const core::RowFilter&) -> std::uint64_t { return 42; });
}

TEST(RowCountCache, ScopesThatHashAlikeKeepTheirOwnCounts) {
  RowCountCache counts = colliding();
  counts.keep(key(region_is("North")), 12);
  counts.keep(key(region_is("South")), 30);
  EXPECT_EQ(counts.find(key(region_is("North"))), 12u);
  EXPECT_EQ(counts.find(key(region_is("South"))), 30u);
  EXPECT_EQ(counts.find(key(region_is("East"))), std::nullopt);
  // Another version or dataset of the same scope is another count.
  EXPECT_EQ(counts.find(key(region_is("North"), 5)), std::nullopt);
  EXPECT_EQ(counts.find(RowCountKey{7, 4, 4, region_is("North")}), std::nullopt);
  // An equal key replaces its count.
  counts.keep(key(region_is("North")), 13);
  EXPECT_EQ(counts.find(key(region_is("North"))), 13u);
  EXPECT_EQ(counts.size(), 2u);
}

TEST(RowCountCache, TheInsertThatFindsTheBoundEmptiesTheMapFirst) {
  RowCountCache counts;
  for (std::uint64_t version = 0; version < RowCountCache::kMaxRowCounts; ++version)
    counts.keep(key(region_is("North"), version), version);
  EXPECT_EQ(counts.size(), RowCountCache::kMaxRowCounts);
  EXPECT_EQ(counts.find(key(region_is("North"), 0)), 0u);
  counts.keep(key(region_is("South")), 1);
  EXPECT_EQ(counts.size(), 1u);
  EXPECT_EQ(counts.find(key(region_is("North"), 0)), std::nullopt);
  EXPECT_EQ(counts.find(key(region_is("South"))), 1u);
}

}  // namespace
}  // namespace tabrix::api::row_count_cache_test
