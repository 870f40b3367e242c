// The filter reconciliation takes the first text of each value list, in order.
#include "tabrix-api/routes/reports/filter_reconciliation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tabrix::api::filter_reconciliation_test {
namespace {

TEST(FirstFilterValues, TakesTheFirstOfEachList) {
  const std::vector<std::vector<std::string>> lists = {{"a", "b"}, {"c"}, {"", "d"}};
  EXPECT_EQ(first_filter_values(lists), (std::vector<std::string>{"a", "c", ""}));
}

}  // namespace
}  // namespace tabrix::api::filter_reconciliation_test
