#include "tesmark/date_time.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tesmark {
namespace {

TEST(DateTimeText, DiagnosticsShowBothPartsInDecimalAtTheirWidthsEnds) {
  EXPECT_EQ(fmt::format("{}", DateTime{-53690, 0}), "DateTime { days: -53690, seconds_fragments: 0 }");
  EXPECT_EQ(fmt::format("{}", DateTime{std::numeric_limits<std::int32_t>::min(), 4294967295u}),
            "DateTime { days: -2147483648, seconds_fragments: 4294967295 }");
  EXPECT_EQ(fmt::format("{}", SmallDateTime{65535, 1439}), "SmallDateTime { days: 65535, seconds_fragments: 1439 }");
  EXPECT_EQ(fmt::format("{}", SmallDateTime{}), "SmallDateTime { days: 0, seconds_fragments: 0 }");
}

}  // namespace
}  // namespace tesmark
