// The profile route's column statistics: which cells count as numbers, and the top values as pairs.
#include "profile/column_profile.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "tabrix-core/json/write.hpp"
#include "tabrix-testing/json_test_support.hpp"

namespace tabrix::api::column_profile_test {
namespace {

using core::json::Value;

Value json(const std::string& text) { return core::test::parsed(text); }

TEST(NumericColumnValues, KeepsNumbersTextsThatReadAsNumbersAndBooleans) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Column 0 holds text or blanks, so reading the wrong position would give no numbers. Texts are
  // read with exponents and outer spaces allowed: "2e3" gives 2000 and " 7 " gives 7.
  const std::vector<std::vector<core::CellValue>> rows = {
      {Value("first"), Value(1.5)},  {Value(), Value("2e3")}, {Value(), Value(" 7 ")},   {Value(), Value(true)},
      {Value(), Value("")},          {Value(), Value("abc")}, {Value(), Value()},        {Value(), Value(nan)},
      {Value(), Value(inf)},         {Value(), Value("Infinity")}, {Value(), json("[1]")}, {Value(), Value(false)},
  };
  // Twelve rows give five values in row order. Blanks, other texts, arrays and non-finite numbers,
  // even spelled as "Infinity", are left out without a placeholder.
  EXPECT_EQ(numeric_column_values(rows, 1), (std::vector<double>{1.5, 2000, 7, 1, 0}));
}

TEST(TopValuePairs, TakesTheFirstEntriesAsPairs) {
  const std::vector<ProfileValueCount> counts = {
      {std::string("x"), 12}, {2.5, 3}, {true, 2}, {std::numeric_limits<double>::infinity(), 1}};
  // JSON has no infinity, so that value becomes null but keeps its count. A limit above the number
  // of entries takes them all.
  EXPECT_EQ(core::json::to_compact(top_value_pairs(counts, 10)), R"([["x",12],[2.5,3],[true,2],[null,1]])");
  EXPECT_EQ(core::json::to_compact(top_value_pairs(counts, 1)), R"([["x",12]])");
  EXPECT_EQ(core::json::to_compact(top_value_pairs(counts, 0)), "[]");
}

}  // namespace
}  // namespace tabrix::api::column_profile_test
