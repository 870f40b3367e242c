/*
 * Checks the two steps that shorten a row vector in place, the removal of duplicates and the cut
 * to the first n rows, along with the plan node each wraps around its input's node. Duplicates are
 * tried on fixed rows first and then on random ones against a plain model built from sets. The
 * same random rows also go through the variant that leaves out rows whose keys are in a given set.
 * The steps edit the vector they are handed, so the tests look at it after the call as well as at
 * the result.
 */
#include "select/run/distinct_top.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "select/fake_host.hpp"
#include "select/row_values.hpp"
#include "tabrix-query/select/rows/row_keys.hpp"
#include "tabrix-testing/case_random.hpp"

namespace tabrix::query {
namespace {

using namespace tabrix::query::test;

TEST(Distinct, KeepsTheFirstOfEqualRows) {
  EnvFixture f;
  std::vector<Row> rows = {
      {blank(), num(1)},  {txt(""), num(1)},  // blank and the empty text are one value
      {num(1), txt("a")}, {txt("1"), txt("a")},  // the number 1 and the text '1' are not
      {txt("Ab"), num(0)}, {txt("ab"), num(0)},  // case counts
      {txt(" ab "), num(0)},                     // white space at the ends does not
      {num(1), txt("a ")}};
  // Eight rows go in and five stay: the second, seventh and eighth repeat the first, sixth and
  // third. Survivors keep their input order.
  auto plan = apply_distinct(f.env(), rows, new_plan_node("Project", "2 columns"));
  ASSERT_TRUE(plan);
  EXPECT_EQ(rows, (std::vector<Row>{{blank(), num(1)}, {num(1), txt("a")}, {txt("1"), txt("a")},
                                    {txt("Ab"), num(0)}, {txt("ab"), num(0)}}));
  EXPECT_EQ(plan->op, "Distinct");
  EXPECT_EQ(plan->detail, "");
  // Counts the rows left after the removal, not the eight that were read.
  EXPECT_EQ(plan->rows_out, 5u);
  ASSERT_EQ(plan->children.size(), 1u);
  EXPECT_EQ(plan->children[0].op, "Project");
}

// The definition of equal rows, apart from the key bytes the walk compares: the same
// `typed_key_text`s one by one.
std::vector<std::string> typed_key(const Row& row) {
  // The texts stay separate entries instead of being joined, so neighbouring columns cannot run
  // together: ("a", "bc") and ("ab", "c") remain different keys.
  std::vector<std::string> out;
  for (const FormulaValue& v : row) out.push_back(typed_key_text(v));
  return out;
}

TEST(Distinct, AgreesWithTheTypedKeyTextsAcrossBatchesAndExceptSets) {
  // Rows of one to three values mixing every kind and the texts that key alike or apart: many
  // repeats, far apart and within one batch of looked-up keys.
  const std::vector<FormulaValue> pool = {
      blank(),      txt(""),        txt(" "),        num(1),           txt("1"),        num(0.0),
      num(-0.0),    num(1e300),     txt("Ab"),       txt("ab"),        txt(" ab\t"),   boolean(true),
      txt("TRUE"),  boolean(false), txt("a\x1F" "b"), txt("a longer text than a small string holds"),
      txt("\xC3\xA9"), txt("E\xCC\x81")};
  core::test::CaseRandom random(29);
  for (int round = 0; round < 40; ++round) {
    // One width serves the whole round, since an except row can only match an input row with the
    // same number of values.
    const std::size_t width = 1 + random.below(3);
    const auto make_rows = [&](std::size_t n) {
      std::vector<Row> rows;
      for (std::size_t i = 0; i < n; ++i) {
        Row row;
        // Even rounds draw from the first six pool values only, so at width one there are at most
        // six different rows among up to 300 and repeats are certain to be common in long inputs.
        // Odd rounds draw from the whole pool.
        for (std::size_t c = 0; c < width; ++c) row.push_back(pool[random.below(round % 2 == 0 ? 6 : pool.size())]);
        rows.push_back(std::move(row));
      }
      return rows;
    };
    const std::vector<Row> input = make_rows(1 + random.below(300));
    const std::vector<Row> except = make_rows(random.below(20));

    std::set<std::vector<std::string>> seen_keys;
    std::set<std::vector<std::string>> removed_keys;
    for (const Row& row : except) removed_keys.insert(typed_key(row));
    std::vector<Row> distinct_want;
    std::vector<Row> except_want;
    std::set<std::vector<std::string>> except_seen;
    for (const Row& row : input) {
      const auto key = typed_key(row);
      if (seen_keys.insert(key).second) distinct_want.push_back(row);
      // A row must miss the removed keys and be the first with its key. Because of the order of
      // the &&, a removed key never enters except_seen.
      if (!removed_keys.contains(key) && except_seen.insert(key).second) except_want.push_back(row);
    }

    EnvFixture f;
    // Works on a copy, as the call shortens its argument and the untouched input is needed again
    // below.
    auto distinct = input;
    ASSERT_TRUE(apply_distinct(f.env(), distinct, new_plan_node("Project", "")));
    EXPECT_EQ(distinct, distinct_want) << "round " << round;

    KeyIds removed;
    // The removed keys must all be in place before the walk starts. Only membership matters here,
    // so the result of add is dropped.
    for (const Row& row : except) (void)removed.add(row_key_bytes(row));
    KeyIds seen;
    auto rest = input;
    dedup_rows_not_in(rest, removed, seen);
    EXPECT_EQ(rest, except_want) << "round " << round;
  }
}

TEST(Distinct, StopsWhenTheRunMayNotGoOn) {
  EnvFixture f;
  f.host.cancelled = true;
  // One row short of the check interval, the cancelled flag goes unnoticed and the step succeeds;
  // with exactly kRowsPerRunningCheck rows it is seen and the step fails.
  std::vector<Row> few(kRowsPerRunningCheck - 1, Row{num(1)});
  EXPECT_TRUE(apply_distinct(f.env(), few, new_plan_node("Project", "")));
  std::vector<Row> many(kRowsPerRunningCheck, Row{num(1)});
  const auto r = apply_distinct(f.env(), many, new_plan_node("Project", ""));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().number, kScriptCancelled);
}

TEST(Top, Cases) {
  struct Case {
    std::size_t rows;
    std::uint64_t n;
    std::size_t left;
  };
  const Case cases[] = {{3, 0, 0}, {3, 5, 3}, {10, 3, 3}, {0, 2, 0}, {4, 4, 4}};
  for (const Case& c : cases) {
    std::vector<Row> rows;
    // Each row holds its own position, so the loop below shows that the first rows stayed and in
    // order: 10 rows cut to 3 must read 0, 1, 2.
    for (std::size_t i = 0; i < c.rows; ++i) rows.push_back({num(static_cast<double>(i))});
    const PlanNode plan = apply_top(rows, c.n, new_plan_node("Project", ""));
    ASSERT_EQ(rows.size(), c.left);
    for (std::size_t i = 0; i < c.left; ++i) EXPECT_EQ(rows[i][0].as_number(), static_cast<double>(i));
    EXPECT_EQ(plan.op, "Top");
    // The detail is the n asked for, even when fewer rows exist: 3 rows with n = 5 give the detail
    // "5" but rows_out 3.
    EXPECT_EQ(plan.detail, std::to_string(c.n));
    EXPECT_EQ(plan.rows_out, c.left);
    EXPECT_EQ(plan.children.size(), 1u);
  }
}

}  // namespace
}  // namespace tabrix::query
