#include "tabrix-core/text/grow_uninitialised.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tabrix::core {
namespace {

// The length asked for, not the capacity the string grew to: a decompressor bounded by the
// buffer's length would otherwise write past the length it was given.
TEST(GrowUninitialised, LeavesExactlyTheLengthAskedForAndKeepsTheBytesBefore) {
  struct Case {
    std::size_t before, asked;
  };
  const Case cases[] = {
      {0, 0},  {0, 16},      {15, 16},     {16, 17},  {30, 31},
      {4096, 5000}, {5000, 8192}, {100, 10}, {1 << 20, (1 << 20) + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.before << " grown to " << c.asked);
    std::string text(c.before, 'k');
    ASSERT_TRUE(grow_uninitialised(text, c.asked));
    EXPECT_EQ(text.size(), c.asked);
    EXPECT_EQ(text.substr(0, std::min(c.before, c.asked)), std::string(std::min(c.before, c.asked), 'k'));
  }
}

TEST(GrowUninitialised, MoreThanAStringHoldsIsRefusedAndLeavesTheText) {
  std::string text = "kept";
  EXPECT_FALSE(grow_uninitialised(text, text.max_size() + 1));
  EXPECT_EQ(text, "kept");
}

}  // namespace
}  // namespace tabrix::core
