// The reports stored favourites point at: only entries that carry both ids as whole numbers count.
#include "reports/favorite_keys.hpp"

#include <gtest/gtest.h>

#include "tabrix-core/json/parse.hpp"

namespace tabrix::engine {
namespace favorite_keys_test {
namespace {

// Feeds one parsed array of good and malformed entries to favorite_report_keys and checks which id
// pairs come out; bad entries are skipped without failing the rest.
TEST(FavoriteReportKeys, KeepsEntriesWithBothIdsAsNonNegativeWholeNumbers) {
  const auto stored = core::json::parse_value(R"([
    {"tenantId": 3, "reportId": 42, "sortOrder": 0},
    {"tenantId": 3.0, "reportId": 43},
    {"tenantId": -1, "reportId": 44},
    {"tenantId": 3},
    {"reportId": 45},
    {"tenantId": "3", "reportId": 46},
    {"tenantId": null, "reportId": 47},
    {"tenantId": 3, "reportId": 1e2},
    [3, 48],
    7,
    {"reportId": 0, "tenantId": 18446744073709551615},
    {"tenantId": 3, "reportId": 42}
  ])");
  ASSERT_TRUE(stored);
  using Keys = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  const core::json::Array& entries = *stored->if_array();
  // Order and duplicates survive, so (3, 42) appears twice. Zero and the largest 64-bit value
  // pass, while 3.0 and 1e2 are dropped because of how they are written, though their values are
  // whole.
  EXPECT_EQ(favorite_report_keys(std::span<const core::json::Value>(entries.data(), entries.size())),
            (Keys{{3, 42}, {18446744073709551615u, 0}, {3, 42}}));
  EXPECT_EQ(favorite_report_keys({}), Keys{});
}

}  // namespace
}  // namespace favorite_keys_test
}  // namespace tabrix::engine
