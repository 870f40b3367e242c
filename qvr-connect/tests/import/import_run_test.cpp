// The run's own texts and numbers: the limit message in whole megabytes rounded down, and the
// statement's cap one past the row limit without wrapping at the largest value.
#include "qvr-connect/import/import_run.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace qvr::connect {
namespace {

TEST(ImportRun, TheLimitMessageNamesTheRowsAndTheWholeMegabytes) {
  struct Case {
    std::uint64_t max_rows;
    std::uint64_t max_bytes;
    const char* message;
  };
  const Case cases[] = {
      {1000, 5'242'880, "The read passed its limit (1000 rows or 5 MB), so nothing was imported."},
      {1000, 1'048'575, "The read passed its limit (1000 rows or 0 MB), so nothing was imported."},
      {7, 1'048'576 * 3 - 1, "The read passed its limit (7 rows or 2 MB), so nothing was imported."},
      {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max(),
       "The read passed its limit (18446744073709551615 rows or 17592186044415 MB), so nothing was imported."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(import_limit_error(c.max_rows, c.max_bytes), connect_error(ConnectorErrorKind::limitExceeded, c.message));
  }
}

TEST(ImportRun, TheStatementIsCappedOneRowPastTheLimit) {
  constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {{0, 1}, {100, 101}, {kLargest - 1, kLargest}, {kLargest, kLargest}};
  for (const auto& [max_rows, cap] : cases) EXPECT_EQ(import_statement_cap(max_rows), cap) << max_rows;
}

}  // namespace
}  // namespace qvr::connect
