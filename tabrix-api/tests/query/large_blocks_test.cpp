#include "tabrix-api/query/large_blocks.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace tabrix::api {
namespace large_blocks_test {

constexpr std::size_t kMiB = std::size_t{1} << 20;

char* take(std::size_t bytes) {
  char* block = static_cast<char*>(large_block_take(bytes));
  EXPECT_NE(block, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 64, 0u);
  return block;
}

// Every test gives back all it took, so that each starts from an empty range: the blocks it takes
// first are carved from the bottom.
TEST(LargeBlocks, FreedBlocksAreReusedAndFreeNeighboursMerge) {
  // Freed in either order, two neighbours merge: the second freed joins the block after it or
  // the block before it.
  for (const bool low_first : {true, false}) {
    SCOPED_TRACE(low_first ? "lower freed first" : "higher freed first");
    char* a = take(5 * kMiB);
    char* b = take(5 * kMiB);
    char* c = take(5 * kMiB);
    ASSERT_TRUE(a && b && c);
    EXPECT_GE(b, a + 5 * kMiB);
    EXPECT_GE(c, b + 5 * kMiB);
    std::memset(a, 1, 5 * kMiB);
    std::memset(b, 2, 5 * kMiB);
    std::memset(c, 3, 5 * kMiB);
    EXPECT_TRUE(large_block_give(low_first ? a : b));
    EXPECT_TRUE(large_block_give(low_first ? b : a));
    // The merged block takes a larger request, below c.
    char* ab = take(10 * kMiB);
    EXPECT_EQ(ab, a);
    EXPECT_EQ(c[5 * kMiB - 1], 3);
    EXPECT_TRUE(large_block_give(c));
    EXPECT_TRUE(large_block_give(ab));
    char* again = take(20 * kMiB);
    EXPECT_EQ(again, a);
    EXPECT_TRUE(large_block_give(again));
  }
}

TEST(LargeBlocks, BlocksFromElsewhereAreNotTaken) {
  char* kept = take(4 * kMiB);
  void* heap = std::malloc(64);
  std::vector<char> local(16);
  EXPECT_FALSE(large_block_give(heap));
  EXPECT_FALSE(large_block_give(local.data()));
  EXPECT_FALSE(large_block_give(nullptr));
  std::free(heap);
  EXPECT_TRUE(large_block_give(kept));
}

TEST(LargeBlocks, ReleaseGivesTheFreePagesBack) {
  // One freed block below a block in use, and one freed at the top of what was carved.
  char* low = take(8 * kMiB);
  char* held = take(4 * kMiB);
  char* top = take(8 * kMiB);
  std::memset(low, 0xAB, 8 * kMiB);
  std::memset(top, 0xCD, 8 * kMiB);
  held[0] = 7;
  large_block_give(low);
  large_block_give(top);
  release_large_blocks();
  EXPECT_EQ(take(8 * kMiB), low);
  EXPECT_EQ(take(8 * kMiB), top);
  for (std::size_t at = 0; at < 8 * kMiB; at += 4096) {
    ASSERT_EQ(low[at], 0) << at;
    ASSERT_EQ(top[at], 0) << at;
  }
  EXPECT_EQ(held[0], 7);
  large_block_give(low);
  large_block_give(held);
  large_block_give(top);
}

TEST(LargeBlocks, ThreadsTakingAndGivingKeepTheirBlocksApart) {
  auto run = [](unsigned seed) {
    std::mt19937 random(seed);
    std::vector<std::pair<char*, std::size_t>> held;
    for (int step = 0; step < 300; ++step) {
      if (held.size() < 3 && (held.empty() || random() % 2 == 0)) {
        const std::size_t bytes = 4 * kMiB + random() % (12 * kMiB);
        char* block = static_cast<char*>(large_block_take(bytes));
        ASSERT_NE(block, nullptr);
        const char stamp = static_cast<char>(seed + step);
        block[0] = block[bytes / 2] = block[bytes - 1] = stamp;
        held.emplace_back(block, bytes);
        continue;
      }
      const std::size_t pick = random() % held.size();
      auto [block, bytes] = held[pick];
      ASSERT_EQ(block[0], block[bytes - 1]);
      ASSERT_EQ(block[0], block[bytes / 2]);
      ASSERT_TRUE(large_block_give(block));
      held.erase(held.begin() + static_cast<std::ptrdiff_t>(pick));
    }
    for (auto [block, bytes] : held) large_block_give(block);
  };
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 4; ++t) threads.emplace_back(run, 11 * t + 1);
  for (std::thread& thread : threads) thread.join();
  // Everything given back merged into one free range again: the next block is carved from the
  // bottom, where the first test's first block was.
  char* first = take(4 * kMiB);
  char* second = take(4 * kMiB);
  EXPECT_EQ(second, first + 4 * kMiB + 64 * 1024);
  large_block_give(second);
  large_block_give(first);
}

}  // namespace large_blocks_test
}  // namespace tabrix::api
