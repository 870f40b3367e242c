/*
 * Pins down the arithmetic of the row size estimate and the point where a charge is refused. The
 * charges go through an environment whose counter the fixture keeps, so each test builds its own.
 */
#include "select/run/memory_budget.hpp"

#include <gtest/gtest.h>

#include "select/fake_host.hpp"
#include "select/row_values.hpp"

namespace tabrix::query {
namespace {

using namespace tabrix::query::test;

TEST(EstimateRowsBytes, Cases) {
  struct Case {
    std::vector<Row> rows;
    std::uint64_t bytes;
  };
  // A row costs 24 bytes, a number, blank or boolean 16, and a text 32 plus its length in bytes.
  const Case cases[] = {
      {{}, 0},
      {{{}}, 24},
      {{{num(1), blank(), boolean(false)}}, 24 + 3 * 16},
      {{{txt("abc"), txt("")}}, 24 + 35 + 32},
      {{{txt("\xC3\xA9")}}, 24 + 34},  // bytes, not characters
      // The mean is rounded down before scaling: (24 + 24 + 16) / 2 = 32, times 2.
      {{{}, {num(1)}}, 64},
      {{{}, {num(1)}, {}}, 87},  // 88 / 3 = 29, times 3
  };
  for (const Case& c : cases) EXPECT_EQ(estimate_rows_bytes(c.rows), c.bytes) << c.rows.size() << " rows";
}

TEST(EstimateRowsBytes, SamplesTheFirstThousandRows) {
  std::vector<Row> rows(1000, Row{num(1)});          // 40 bytes each
  // These rows would cost 24 + 32 + 100 = 156 bytes each; sampling them would raise the mean above
  // 40.
  rows.resize(2000, Row{txt(std::string(100, 'x'))});  // never read
  EXPECT_EQ(estimate_rows_bytes(rows), 2000u * 40u);
}

TEST(ChargeRows, HoldsTheBudgetExactly) {
  EnvFixture f;
  f.host.query_limits.max_memory_bytes = 1000;
  const QueryEnv env = f.env();
  ASSERT_TRUE(charge_memory(env, 999));
  ASSERT_TRUE(charge_memory(env, 1));  // exactly at the budget
  EXPECT_TRUE(charge_rows(env, {}));   // nothing costs nothing
  const auto over = charge_memory(env, 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().number, kQueryLimit);
  EXPECT_EQ(over.error().start, 0u);
  EXPECT_EQ(over.error().end, 0u);
  EXPECT_EQ(f.memory.load(), 1001u);  // a failed charge stays added
  EXPECT_FALSE(charge_rows(env, {}));  // and every later check fails
}

TEST(ChargeRows, MessageNamesTheBudgetInMegabytes) {
  EnvFixture f;
  const QueryEnv env = f.env();
  // The counter starts at the full budget, so a single 40-byte row goes over.
  f.memory = f.host.query_limits.max_memory_bytes;
  const std::vector<Row> rows = {{num(1)}};
  const auto r = charge_rows(env, rows);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "The query needs more than 512 MB of memory. Add a WHERE, join on fewer rows, or group more coarsely");
  // One byte short of 3 MB reads as 2, since megabytes are rounded down; the space after the digit
  // rules out a fraction.
  f.host.query_limits.max_memory_bytes = 3 * 1'048'576 - 1;
  EXPECT_EQ(charge_rows(env, rows).error().message.substr(0, 28), "The query needs more than 2 ");
}

}  // namespace
}  // namespace tabrix::query
