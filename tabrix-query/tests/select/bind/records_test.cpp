/*
 * Checks the value types that binding and running a query hand around: bound expression trees,
 * operator texts, plan nodes, used-column marks and the cancel and deadline check. The expression
 * tests build a tree, copy it and compare the copy with what went in, while the others feed small
 * fixed inputs to one function or type. No state passes between tests, so they can run in any
 * order.
 */
#include "tabrix-query/select/bind/scope_tables.hpp"
#include "tabrix-query/select/run/plan_nodes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "select/fake_host.hpp"

namespace tabrix::query {
namespace {

using formula::BinaryOp;

// A left-deep chain (((c0 op c1) op c2) …) as the parser builds from a long run of one operator.
BoundExpr records_chain(std::size_t length, BinaryOp op) {
  // The first column is the seed, so a length of 0 or 1 gives a bare column and a length of n
  // gives n - 1 Binary nodes: length 3 with And gives ((c0 And c1) And c2).
  BoundExpr e = BoundExpr::column(0);
  for (std::size_t i = 1; i < length; ++i) {
    // The chain so far moves into the new node's left box before e is assigned. Copying it instead
    // would clone the whole chain at each step and make the build quadratic.
    e = BoundExpr(bound::Binary{op, box(std::move(e)), box(BoundExpr::column(i))});
  }
  return e;
}

// At this depth, a copy or destructor that called itself once per level could exhaust the call
// stack, so getting to the end of the test is itself part of the check.
TEST(BoundExprRecord, DeepChainsCopyAndReleaseWithoutRecursion) {
  BoundExpr chain = records_chain(200'000, BinaryOp::And);
  BoundExpr copy = chain;
  // Walk down the copy's left spine: every level is a separate node with its own right column.
  const BoundExpr* a = &chain;
  const BoundExpr* b = &copy;
  std::size_t depth = 0;
  // Both pointers step left together, and the loop ends at the copy's first node that is not a
  // Binary, which should be column 0.
  while (const auto* bin = std::get_if<bound::Binary>(&b->node)) {
    const auto& orig = std::get<bound::Binary>(a->node);
    // Different addresses show that the copy owns its nodes. A shared node would tie the copy to
    // the original, which is released below.
    ASSERT_NE(bin->left.get(), orig.left.get());
    ASSERT_EQ(std::get<bound::Column>(bin->right->node).index, std::get<bound::Column>(orig.right->node).index);
    a = orig.left.get();
    b = bin->left.get();
    ++depth;
  }
  // 200,000 columns are joined by one operator fewer, so the spine has 199,999 Binary levels.
  EXPECT_EQ(depth, 199'999u);
  EXPECT_EQ(std::get<bound::Column>(b->node).index, 0u);
  // From here on a points into a released tree; only copy and pointers into it may still be read.
  chain = BoundExpr::constant(FormulaValue::number(1));  // releases the original
  EXPECT_TRUE(std::holds_alternative<bound::Binary>(copy.node));
}

// The negated flags are all set to true, so a copy that dropped one and fell back to false would
// be noticed.
TEST(BoundExprRecord, CopyKeepsEveryVariantsFields) {
  std::vector<BoundExpr> items;
  items.push_back(BoundExpr::constant(FormulaValue::text("a")));
  items.push_back(BoundExpr::column(3));
  std::vector<BoundExpr> args;
  args.push_back(BoundExpr(bound::IsNull{box(BoundExpr::column(1)), true}));
  args.push_back(BoundExpr(bound::In{std::move(items), box(BoundExpr::column(2)), true}));
  args.push_back(BoundExpr(bound::Between{box(BoundExpr::column(4)), box(BoundExpr::constant(FormulaValue::number(1))),
                                          box(BoundExpr::constant(FormulaValue::boolean(true))), true}));
  args.push_back(BoundExpr(bound::Unary{formula::UnaryOp::Not, box(BoundExpr::column(5))}));
  const auto* spec = formula::find_function("CONCAT");
  BoundExpr call(bound::Call{"CONCAT", std::move(args), spec});
  BoundExpr copy = call;
  const auto& c = std::get<bound::Call>(copy.node);
  EXPECT_EQ(c.name, "CONCAT");
  // Compares the pointers themselves: the copy refers to the same function entry, not to a clone.
  EXPECT_EQ(c.function, spec);
  ASSERT_EQ(c.args.size(), 4u);
  EXPECT_TRUE(std::get<bound::IsNull>(c.args[0].node).negated);
  const auto& in = std::get<bound::In>(c.args[1].node);
  EXPECT_TRUE(in.negated);
  ASSERT_EQ(in.items.size(), 2u);
  EXPECT_EQ(std::get<bound::Const>(in.items[0].node).value, FormulaValue::text("a"));
  EXPECT_EQ(std::get<bound::Column>(in.items[1].node).index, 3u);
  EXPECT_EQ(std::get<bound::Column>(in.tested->node).index, 2u);
  const auto& between = std::get<bound::Between>(c.args[2].node);
  EXPECT_TRUE(between.negated);
  EXPECT_EQ(std::get<bound::Const>(between.high->node).value, FormulaValue::boolean(true));
  EXPECT_EQ(std::get<bound::Unary>(c.args[3].node).op, formula::UnaryOp::Not);
  // Children in evaluation order: In lists the tested expression before its items.
  auto kids = bound_children(c.args[1]);
  // The tested column 2 plus the two items, the text and column 3. The record stores its items
  // first, so finding column 2 in front shows that the order is not simply that of the fields.
  ASSERT_EQ(kids.size(), 3u);
  EXPECT_EQ(std::get<bound::Column>(kids[0]->node).index, 2u);
}

TEST(BoundExprRecord, OperatorTextsRoundTrip) {
  for (std::string_view text : {"+", "-", "*", "/", "^", "&", "=", "<>", "<", "<=", ">", ">=", "AND", "OR"}) {
    auto op = binary_operator_of(text);
    ASSERT_TRUE(op.has_value()) << text;
    EXPECT_EQ(operator_text(*op), text);
  }
  // Lookup is exact: word operators must be upper case, and the C spellings of equality are not
  // accepted.
  for (std::string_view text : {"and", "Or", "==", "", "!="}) EXPECT_FALSE(binary_operator_of(text)) << text;
}

TEST(PlanNodeRecord, NewNodeHasOnlyOpAndDetail) {
  PlanNode n = new_plan_node("Scan", "Sales");
  EXPECT_EQ(n.op, "Scan");
  EXPECT_EQ(n.detail, "Sales");
  EXPECT_FALSE(n.rows_in);
  EXPECT_FALSE(n.scan);
  EXPECT_TRUE(n.notes.empty());
  EXPECT_TRUE(n.children.empty());
  EXPECT_EQ(n.rows_out, 0u);
}

TEST(UsedColumnsRecord, MarksMergeAndCopy) {
  UsedColumns used(4);
  used.mark(1);
  used.mark(9);  // past the end: ignored
  std::vector<std::uint8_t> more{0, 0, 0, 1};
  // Merging only adds marks: the 0 at index 1 of more leaves the earlier mark there, and the 1 at
  // index 3 joins it, giving 0, 1, 0, 1.
  used.merge(more);
  UsedColumns copy = used;
  EXPECT_EQ(copy.snapshot(), (std::vector<std::uint8_t>{0, 1, 0, 1}));
}

TEST(CheckRunningAt, CancellationFirstThenTheDeadline) {
  using std::chrono::steady_clock;
  const steady_clock::time_point at = steady_clock::time_point(std::chrono::hours(5));
  const QueryError timed_out = QueryError::make(
      "The script ran out of time. Narrow it with WHERE or TOP, or split it into smaller steps", kScriptTimedOut);
  const QueryError cancelled = QueryError::make("Query was cancelled", kScriptCancelled);
  struct Case {
    std::optional<steady_clock::time_point> deadline;  ///< none: the limits' default
    bool cancelled;
    steady_clock::time_point now;
    std::optional<QueryError> expected;
  };
  // The deadline itself still counts as in time, and one nanosecond later is too late. With no
  // deadline set, even the last nanosecond before the clock's maximum passes. The cancelled rows
  // sit on both sides of the deadline, so cancellation is reported whether or not time has also
  // run out.
  const Case cases[] = {
      {std::nullopt, false, steady_clock::now(), std::nullopt},
      {std::nullopt, false, steady_clock::time_point::max() - std::chrono::nanoseconds(1), std::nullopt},
      {at, false, at - std::chrono::nanoseconds(1), std::nullopt},
      {at, false, at, std::nullopt},
      {at, false, at + std::chrono::nanoseconds(1), timed_out},
      {at, false, at + std::chrono::hours(1), timed_out},
      {at, true, at - std::chrono::hours(1), cancelled},
      {at, true, at + std::chrono::hours(1), cancelled},
  };
  for (const Case& c : cases) {
    QueryLimits limits;
    // Assigned only when the case has a deadline, so the other rows test the default that
    // QueryLimits sets itself.
    if (c.deadline) limits.deadline = *c.deadline;
    const auto got = check_running_at(limits, c.cancelled, c.now);
    // Turns the result into an optional error, so that success and failure go through the same
    // comparison.
    const std::optional<QueryError> error = got ? std::nullopt : std::optional<QueryError>(got.error());
    EXPECT_EQ(error, c.expected) << "cancelled " << c.cancelled << ", now "
                                 << (c.now - at).count() << " after the deadline";
  }
}

}  // namespace
}  // namespace tabrix::query
