#include "tabrix-query/syntax/chunked_list.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace tabrix::query {
namespace {

// Past the elements held inline, through the doubling chunks and well into those of the cap.
TEST(ChunkedList, ReadsBackEveryElementWhereverItLies) {
  ChunkedList<std::uint64_t> list;
  constexpr std::uint64_t kCount = 20'000;
  for (std::uint64_t i = 0; i < kCount; ++i) {
    list.push_back(i * 7 + 1);
    ASSERT_EQ(list.size(), i + 1);
    ASSERT_EQ(list[i], i * 7 + 1) << i;
  }
  for (std::uint64_t i = 0; i < kCount; ++i) ASSERT_EQ(list[i], i * 7 + 1) << i;
}

}  // namespace
}  // namespace tabrix::query
