// The storage answer's state: the bounds of "near" and "over", exact at the top of the 64-bit
// range, and the words it is written as.

#include "records/storage_state.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "tabrix-core/json/write.hpp"

namespace tabrix::api {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(StorageState, AgainstTheLimit) {
  struct StateCase {
    std::uint64_t stored;
    std::optional<std::uint64_t> limit;
    std::string written;
  };
  const StateCase cases[] = {
      {0, std::nullopt, R"("unlimited")"},
      {kMax, std::nullopt, R"("unlimited")"},
      {899, 1000, R"("ok")"},
      {900, 1000, R"("near")"},
      {1000, 1000, R"("near")"},
      {1001, 1000, R"("over")"},
      {0, 0, R"("near")"},
      {1, 0, R"("over")"},
      // Nine tenths of 11 is 9.9: 9 is below it, 10 is not.
      {9, 11, R"("ok")"},
      {10, 11, R"("near")"},
      // Products past 64 bits: a wrapping multiplication would misplace these.
      {kMax, kMax, R"("near")"},
      // The least stored count at nine tenths of the largest limit (worked out with exact integers).
      {16602069666338596453u, kMax, R"("ok")"},
      {16602069666338596454u, kMax, R"("near")"},
      {kMax - 1, kMax, R"("near")"},
  };
  for (const StateCase& c : cases) {
    const StorageState state = storage_state(c.stored, c.limit);
    EXPECT_EQ(core::json::write_json_text(state), c.written)
        << c.stored << " of " << (c.limit ? std::to_string(*c.limit) : "no limit");
    EXPECT_EQ(core::json::write_json_text(core::json::write_json_value(state)), c.written);
  }
}

}  // namespace
}  // namespace tabrix::api
