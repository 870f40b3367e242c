/*
 * Tests the evaluation of bound expressions against a row: the values, the parts that are skipped,
 * the way errors travel up and trees of great depth. Some cases are query texts that are bound
 * first; others are trees built by hand, which lets a call that fails on evaluation sit at a
 * chosen place. Faster routes are held to the plain one: conditions decided without a value,
 * arithmetic in doubles and batch loops over a run must agree with evaluating value by value. An
 * evaluation context points into its QueryEnv, so the environment has to outlive it.
 */
#include "select/run/eval.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "select/select_test_support.hpp"
#include "tabrix-query/select/rows/row_sink.hpp"
#include "select/run/batch_eval.hpp"
#include "tabrix-testing/case_random.hpp"

namespace tabrix::query {
namespace {

using test::EnvFixture;
using test::scope_table;

using test::num;
using test::txt;
using test::yes;
const FormulaValue kBlank{};

// One table t with columns [n] = 5, [s] = 'abc', [e] = '', [inf] = Infinity, [z] = blank.
struct EvalScope {
  EnvFixture fx;
  std::vector<TableInScope> tables;
  // The values stand in the order of the columns declared below, because a bound column reads the
  // row by position.
  Row row{num(5), txt("abc"), txt(""), num(std::numeric_limits<double>::infinity()), kBlank};
  EvalScope() {
    tables.push_back(scope_table("t", {{"n", ValueKind::Number},
                                       {"s", ValueKind::Text},
                                       {"e", ValueKind::Text},
                                       {"inf", ValueKind::Number},
                                       {"z", ValueKind::Mixed}}));
  }
  EvalResult eval(std::string_view text) {
    QueryEnv env = fx.env();
    auto b = test::bound_where(text, tables, env);
    // A text that does not bind comes back as an evaluation error, so the caller's single check
    // covers both steps and prints the message.
    if (!b) return std::unexpected(b.error());
    return eval_query_expr(*b, row, env.eval_context());
  }
};

struct EvalCase {
  std::string_view text;
  FormulaValue want;
};

TEST(EvalQueryExpr, ValuesOfTheQuerySide) {
  // Blank and empty text count alike for IS NULL, IFNULL and COALESCE, but 0 and a single space do
  // not: COALESCE('', NULL, 0) passes over two arguments and gives 0. A blank bound makes BETWEEN
  // false, so 5 NOT BETWEEN NULL AND 10 is true instead of blank.
  const EvalCase cases[] = {
      // negation
      {"-TRUE", num(-1)},
      {"-'12'", num(-12)},
      {"-'abc'", kBlank},
      {"-[e]", kBlank},
      {"-[inf]", kBlank},
      {"-[z]", kBlank},
      {"-[n]", num(-5)},
      // truth
      {"NOT ''", yes(true)},
      {"NOT 0", yes(true)},
      {"NOT 'false'", yes(true)},
      {"NOT ' FALSE '", yes(true)},
      {"NOT 'no'", yes(false)},
      {"NOT [z]", yes(true)},
      // AND / OR: division by zero is blank, so the comparison is false
      {"1 = 0 OR 1/0 = 1", yes(false)},
      {"[n] > 1 AND [s] = 'ABC'", yes(true)},
      {"[z] OR [n]", yes(true)},
      {"[z] AND [n]", yes(false)},
      // lazy functions
      {"IF(TRUE, 1)", num(1)},
      {"IF(FALSE, 1)", kBlank},
      {"IF([n] > 4, 'big', 'small')", txt("big")},
      {"CASE(FALSE, 1, FALSE, 2)", kBlank},
      {"CASE(FALSE, 1, 9)", num(9)},
      {"CASE([n] = 5, 'five', 9)", txt("five")},
      {"SWITCH('b', 'a', 1, 'B', 2)", num(2)},
      {"SWITCH(3, 1, 'x', 'y')", txt("y")},
      {"SWITCH(3, 1, 'x')", kBlank},
      {"IFNULL('', 'x')", txt("x")},
      {"IFNULL([n], 'x')", num(5)},
      {"COALESCE('', NULL, 0)", num(0)},
      {"COALESCE([z], [e])", kBlank},
      {"AND(1, 'x', TRUE)", yes(true)},
      {"OR(0, '', [z])", yes(false)},
      // IN, BETWEEN, IS NULL
      {"'abc' IN ('ABC')", yes(true)},
      {"'10' IN (10)", yes(true)},
      {"NULL NOT IN (1, 2)", yes(true)},
      {"NULL IN (NULL)", yes(true)},
      {"1 IN (NULL)", yes(false)},
      {"[n] IN (1, 2, [n])", yes(true)},
      {"5 BETWEEN NULL AND 10", yes(false)},
      {"5 NOT BETWEEN NULL AND 10", yes(true)},
      {"'b' BETWEEN 'A' AND 'C'", yes(true)},
      {"[n] BETWEEN 5 AND 5", yes(true)},
      {"'' IS NULL", yes(true)},
      {"' ' IS NULL", yes(false)},
      {"[e] IS NOT NULL", yes(false)},
      {"'2024-01-05' = '2024-01-05T00:00:00'", yes(true)},
      // row functions and operators through the formula language
      {"LEFT([s], 2) & [n]", txt("ab5")},
      {"[n] * 2 + 1", num(11)},
      {"TODAY()", txt("2024-03-15T00:00:00")},
      {"NOW()", txt("2024-03-15T10:20:30")},
  };
  EvalScope scope;
  for (const auto& c : cases) {
    auto got = scope.eval(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.text << " gave " << formula::formula_value_text(*got);
  }
}

TEST(ConditionsHold, AComparisonHoldsExactlyWhenItsValueIsTrue) {
  // Conditions decide comparisons without making their values; every operator over values of
  // every kind (dates, numbers in text, blanks, spaces, case) against the value it evaluates to.
  const Row values = {num(5),     num(-0.0),  num(0),      num(2.5),    txt("5"),
                      txt(" 5 "), txt("abc"), txt("ABC"),  txt(""),     kBlank,
                      yes(true),  yes(false), txt("2024-03-01"), txt("2024-03-01T00:00:00"),
                      num(std::nan("")), num(std::numeric_limits<double>::infinity())};
  const formula::BinaryOp ops[] = {formula::BinaryOp::Equal,   formula::BinaryOp::NotEqual,
                                   formula::BinaryOp::Less,    formula::BinaryOp::LessOrEqual,
                                   formula::BinaryOp::Greater, formula::BinaryOp::GreaterOrEqual};
  EnvFixture fx;
  const QueryEnv context_env = fx.env();  // the context points into its clock texts
  const formula::EvalContext context = context_env.eval_context();
  std::size_t held = 0;
  for (formula::BinaryOp op : ops) {
    // The list of values doubles as the row, so column(l) reads values[l]. Six operators, 16 by 16
    // values and three operand shapes make 4608 comparisons.
    for (std::size_t l = 0; l < values.size(); ++l) {
      for (std::size_t r = 0; r < values.size(); ++r) {
        // Two columns, and a column against a constant either way round.
        const BoundExpr operands[][2] = {{BoundExpr::column(l), BoundExpr::column(r)},
                                         {BoundExpr::column(l), BoundExpr::constant(values[r])},
                                         {BoundExpr::constant(values[l]), BoundExpr::column(r)}};
        for (const auto& [left, right] : operands) {
          // The list holds a single condition, so the answer of conditions_hold is that of this
          // comparison alone.
          const std::vector<BoundExpr> condition = {BoundExpr(bound::Binary{op, box(left), box(right)})};
          auto value = eval_query_expr(condition[0], values, context);
          ASSERT_TRUE(value.has_value());
          auto holds = conditions_hold(condition, values, context);
          ASSERT_TRUE(holds.has_value());
          EXPECT_EQ(*holds, formula::formula_truthy(*value)) << static_cast<int>(op) << " " << l << " " << r;
          held += *holds ? 1 : 0;
        }
      }
    }
  }
  // Without this the test would also pass if both routes called every comparison false.
  EXPECT_GT(held, 0u);
  // The left operand's error comes first, then the right's.
  const std::vector<BoundExpr> failing = {BoundExpr(bound::Binary{
      formula::BinaryOp::Less, box(BoundExpr(bound::Call{"NOLEFT", {}, nullptr})),
      box(BoundExpr(bound::Call{"NORIGHT", {}, nullptr}))})};
  auto error = conditions_hold(failing, values, context);
  ASSERT_FALSE(error.has_value());
  // Both calls lack a spec and would fail, and their different names show which error was
  // returned.
  EXPECT_EQ(error.error().message, "Unknown function NOLEFT()");
}

TEST(EvalQueryExpr, NegatedFalseIsNegativeZero) {
  EvalScope scope;
  auto got = scope.eval("-FALSE");
  ASSERT_TRUE(got && got->is_number());
  // Equality cannot tell -0 from 0, so the sign bit is tested separately.
  EXPECT_EQ(got->as_number(), 0.0);
  EXPECT_TRUE(std::signbit(got->as_number()));
}

TEST(EvalQueryExpr, ColumnPastTheRowIsBlank) {
  formula::EvalContext ctx{"", ""};
  Row row(5, num(1));
  // The row has positions 0 to 4; reading position 7 must give a blank and not an error.
  auto got = eval_query_expr(BoundExpr::column(7), row, ctx);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->is_blank());
}

BoundExpr call_of(std::string name, std::vector<BoundExpr> args) {
  // The lookup needs the name, so it comes before the name is moved into the call. For an unknown
  // name the spec would be null.
  const auto* spec = formula::find_function(name);
  return BoundExpr(bound::Call{std::move(name), std::move(args), spec});
}

template <class... T>
std::vector<BoundExpr> list_of(T... e) {
  // The fold moves the arguments in from left to right. An initializer list would copy each
  // expression instead.
  std::vector<BoundExpr> out;
  (out.push_back(std::move(e)), ...);
  return out;
}

BoundExpr c(FormulaValue v) { return BoundExpr::constant(std::move(v)); }

// Every tree holds a call that fails as soon as it is evaluated, so getting a value at all proves
// that the part was skipped.
TEST(EvalQueryExpr, SkippedPartsNeverFail) {
  struct Case {
    const char* what;
    BoundExpr expr;
    FormulaValue want;
  };
  // An early answer ends the work: CASE stops at its first true condition and does not test the
  // next one, SWITCH leaves later labels alone after a match, and IN stops at the first equal
  // item.
  Case cases[] = {
      {"TRUE OR fail", BoundExpr(bound::Binary{formula::BinaryOp::Or, box(c(yes(true))), box(test::failing_call())}), yes(true)},
      {"0 AND fail", BoundExpr(bound::Binary{formula::BinaryOp::And, box(c(num(0))), box(test::failing_call())}), yes(false)},
      {"IF(TRUE, 1, fail)", call_of("IF", list_of(c(yes(true)), c(num(1)), test::failing_call())), num(1)},
      {"IF(FALSE, fail, 2)", call_of("IF", list_of(c(yes(false)), test::failing_call(), c(num(2)))), num(2)},
      {"CASE(TRUE, 1, fail, 2)", call_of("CASE", list_of(c(yes(true)), c(num(1)), test::failing_call(), c(num(2)))), num(1)},
      {"SWITCH(1, 1, 'a', fail, 'b')",
       call_of("SWITCH", list_of(c(num(1)), c(num(1)), c(txt("a")), test::failing_call(), c(txt("b")))), txt("a")},
      {"IFNULL(1, fail)", call_of("IFNULL", list_of(c(num(1)), test::failing_call())), num(1)},
      {"COALESCE(1, fail)", call_of("COALESCE", list_of(c(num(1)), test::failing_call())), num(1)},
      {"OR(1, fail)", call_of("OR", list_of(c(num(1)), test::failing_call())), yes(true)},
      {"AND(0, fail)", call_of("AND", list_of(c(num(0)), test::failing_call())), yes(false)},
      {"1 IN (1, fail)", BoundExpr(bound::In{list_of(c(num(1)), test::failing_call()), box(c(num(1))), false}), yes(true)},
  };
  formula::EvalContext ctx{"", ""};
  for (auto& k : cases) {
    // An empty row will do, since none of these trees reads a column.
    auto got = eval_query_expr(k.expr, {}, ctx);
    ASSERT_TRUE(got.has_value()) << k.what << ": " << got.error().message;
    EXPECT_EQ(*got, k.want) << k.what;
  }
}

// The counterpart of the skipping test: here the failing call sits where its value is needed, so
// its error must be the result.
TEST(EvalQueryExpr, EvaluatedFailuresTravelUpUnchanged) {
  struct Case {
    const char* what;
    BoundExpr expr;
  };
  // In 2 IN (1, fail) the first item does not match, so the second has to be evaluated. In 1
  // BETWEEN 0 AND fail the lower bound holds, which leaves the answer to the upper one.
  Case cases[] = {
      {"FALSE OR fail", BoundExpr(bound::Binary{formula::BinaryOp::Or, box(c(yes(false))), box(test::failing_call())})},
      {"fail + 1", BoundExpr(bound::Binary{formula::BinaryOp::Add, box(test::failing_call()), box(c(num(1)))})},
      {"-fail", BoundExpr(bound::Unary{formula::UnaryOp::Negate, box(test::failing_call())})},
      {"IF(fail, 1)", call_of("IF", list_of(test::failing_call(), c(num(1))))},
      {"ABS(fail)", call_of("ABS", list_of(test::failing_call()))},
      {"2 IN (1, fail)", BoundExpr(bound::In{list_of(c(num(1)), test::failing_call()), box(c(num(2))), false})},
      {"1 BETWEEN 0 AND fail",
       BoundExpr(bound::Between{box(c(num(1))), box(c(num(0))), box(test::failing_call()), false})},
      {"fail IS NULL", BoundExpr(bound::IsNull{box(test::failing_call()), false})},
  };
  formula::EvalContext ctx{"", ""};
  for (auto& k : cases) {
    auto got = eval_query_expr(k.expr, {}, ctx);
    ASSERT_FALSE(got.has_value()) << k.what;
    // Compares the whole error, so an operator that wrapped the message or changed the number on
    // the way up would be caught.
    EXPECT_EQ(got.error(), QueryError::make("Unknown function NOSUCHFN()", 50006)) << k.what;
  }
}

// Two refusals made while evaluating: SUM without a spec gets its own message and not the one for
// unknown names, and ABS has a spec but too few arguments.
TEST(EvalQueryExpr, RowFunctionRefusalsKeepTheFormulaLanguagesWords) {
  formula::EvalContext ctx{"", ""};
  struct Case {
    BoundExpr expr;
    std::string message;
  };
  Case cases[] = {
      {BoundExpr(bound::Call{"SUM", list_of(c(num(1))), nullptr}), "SUM is not a scalar function"},
      {BoundExpr(bound::Call{"ABS", {}, formula::find_function("ABS")}),
       formula::arity_message(*formula::find_function("ABS"))},
  };
  for (auto& k : cases) {
    auto got = eval_query_expr(k.expr, {}, ctx);
    ASSERT_FALSE(got.has_value()) << k.message;
    EXPECT_EQ(got.error(), QueryError::make(k.message, 50006));
  }
}

TEST(ApplyQueryOperator, TextsMatchByteForByte) {
  struct Case {
    std::string_view op;
    FormulaValue left, right, want;
  };
  // Operators are matched by exact text, so "and" and "==" are unknown and give a blank, not an
  // error. The operands are converted by the operator: 2 and '3' add up to 5 but join to '23'.
  const Case cases[] = {
      {"+", num(2), txt("3"), num(5)},  {"&", num(2), txt("3"), txt("23")},
      {"<>", kBlank, num(1), yes(true)}, {"=", txt("A"), txt("a"), yes(true)},
      {"AND", num(1), txt("x"), yes(true)}, {"OR", num(0), kBlank, yes(false)},
      {"/", num(1), num(0), kBlank},     {"and", num(1), num(1), kBlank},
      {"==", num(1), num(1), kBlank},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(apply_query_operator(k.op, k.left, k.right), k.want) << k.op;
  }
}

TEST(DeclaredTypeText, BaseAndList) {
  EXPECT_EQ(declared_type_text(TypeName{BaseType::Date, true}), "DATE LIST");
  EXPECT_EQ(declared_type_text(TypeName{BaseType::Boolean, false}), "BOOLEAN");
}

// The parser turns a long run of one operator into a tree as deep as the run is long.
std::string eval_long_chain(std::string_view term, std::string_view op, std::size_t count) {
  std::string text(term);
  // Starts at 1 because the text already holds the first term: "[n]", " + " and 3 give "[n] + [n]
  // + [n]". With an empty term only the operators remain, count - 1 of them, so 20,000 yields
  // 19,999 postfix operators.
  for (std::size_t i = 1; i < count; ++i) {
    text += op;
    text += term;
  }
  return text;
}

// A step that used a stack frame per level could run out of stack on trees this deep. Binding,
// copying, evaluating and collecting columns all run on each tree, and both the original and the
// copy are destroyed at the end of the round.
TEST(EvalQueryExpr, LongChainsBindEvaluateAndCopy) {
  struct Case {
    std::string text;
    FormulaValue want;
  };
  // The sum is 100,000 times 5. In the IS NOT NULL chain the first test turns 5 into TRUE, which
  // is not null either, so every further level stays TRUE.
  const Case cases[] = {
      {eval_long_chain("[n]", " + ", 100'000), num(500'000)},
      {eval_long_chain("[n] > 1", " AND ", 100'000), yes(true)},
      {"[n]" + eval_long_chain("", " IS NOT NULL", 20'000), yes(true)},
      {"[n]" + eval_long_chain("", " IN ([n], 1)", 20'000), yes(true)},
  };
  EvalScope scope;
  QueryEnv env = scope.fx.env();
  for (const auto& k : cases) {
    auto b = test::bound_where(k.text, scope.tables, env);
    ASSERT_TRUE(b.has_value()) << b.error().message;
    // The copy is what gets evaluated, which shows that copying kept the whole tree.
    BoundExpr copy = *b;
    auto got = eval_query_expr(copy, scope.row, env.eval_context());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, k.want) << k.text.substr(0, 40);
    std::vector<std::size_t> columns;
    collect_columns(copy, columns);
    EXPECT_FALSE(columns.empty());
  }
}

// Arithmetic over leaves is worked out in doubles; the same tree with every leaf behind
// IF(TRUE, leaf) goes value by value through the formula language's operators. Both must give
// the same value, down to the sign of a zero, on numbers and texts that read as numbers or not.
TEST(EvalQueryExpr, ArithmeticInDoublesGivesWhatTheOperatorsGive) {
  const Row row = {num(3), num(-0.0), num(0), num(1e308), num(std::numeric_limits<double>::infinity()),
                   num(std::numeric_limits<double>::quiet_NaN()), txt("12"), txt(" 2.5 "), txt("$1,000"), txt("abc"),
                   txt(""), kBlank, yes(true), yes(false), num(-7.25), num(0.1)};
  const formula::FunctionSpec* if_spec = formula::find_function("IF");
  // The wrapped trees call IF through this spec; without it they would fail instead of serving as
  // the reference.
  ASSERT_NE(if_spec, nullptr);
  const formula::BinaryOp ops[] = {formula::BinaryOp::Add, formula::BinaryOp::Subtract, formula::BinaryOp::Multiply,
                                   formula::BinaryOp::Divide, formula::BinaryOp::Power};
  core::test::CaseRandom random(1059);
  // A random tree, and beside it the same tree with its leaves behind IF.
  const auto tree = [&](auto& self, int depth) -> std::pair<BoundExpr, BoundExpr> {
    // Draws 0 and 1 make a leaf, 2 a negation and 3 to 5 a binary operator. At depth 0 only leaves
    // are left, which ends the recursion.
    const std::uint64_t pick = random.below(depth == 0 ? 2 : 6);
    if (pick < 2) {
      // The column may be one past the last value, which reads as blank, so missing columns are
      // part of the mix.
      BoundExpr leaf = pick == 0 ? BoundExpr::column(random.below(row.size() + 1))
                                 : BoundExpr::constant(row[random.below(row.size())]);
      std::vector<BoundExpr> args;
      args.push_back(BoundExpr::constant(yes(true)));
      // Takes a copy, because the leaf itself is moved into the plain tree on the next line.
      args.push_back(leaf);
      return {std::move(leaf), BoundExpr(bound::Call{"IF", std::move(args), if_spec})};
    }
    auto [left, left_wrapped] = self(self, depth - 1);
    if (pick == 2) {
      return {BoundExpr(bound::Unary{formula::UnaryOp::Negate, box(std::move(left))}),
              BoundExpr(bound::Unary{formula::UnaryOp::Negate, box(std::move(left_wrapped))})};
    }
    auto [right, right_wrapped] = self(self, depth - 1);
    // Drawn once and used in both trees, which must differ in nothing but their leaves.
    const formula::BinaryOp op = ops[random.below(std::size(ops))];
    return {BoundExpr(bound::Binary{op, box(std::move(left)), box(std::move(right))}),
            BoundExpr(bound::Binary{op, box(std::move(left_wrapped)), box(std::move(right_wrapped))})};
  };
  EnvFixture fx;
  const QueryEnv context_env = fx.env();  // the context points into its clock texts
  const formula::EvalContext context = context_env.eval_context();
  int numbers = 0;
  for (int round = 0; round < 3000; ++round) {
    auto [plain, wrapped] = tree(tree, 1 + static_cast<int>(random.below(4)));
    const EvalResult got = eval_query_expr(plain, row, context);
    const EvalResult want = eval_query_expr(wrapped, row, context);
    ASSERT_TRUE(got.has_value() && want.has_value());
    // The kinds must agree before the values are read, as the numeric comparison below needs a
    // number on both sides.
    ASSERT_EQ(got->kind(), want->kind()) << "round " << round;
    if (!want->is_number()) {
      EXPECT_EQ(*got, *want) << "round " << round;
      continue;
    }
    ++numbers;
    const double x = got->as_number();
    const double y = want->as_number();
    // Compares bits, since == would take -0 for 0 and would find a NaN different from itself.
    EXPECT_EQ(std::memcmp(&x, &y, sizeof x), 0) << "round " << round << ": " << x << " against " << y;
  }
  // Many trees end in a blank, which says little about the arithmetic, so a fair share of the
  // rounds must give numbers.
  EXPECT_GT(numbers, 300);
}

// A run's arithmetic by the batch evaluator's loops over doubles, against each row built of the
// run and evaluated: columns of doubles (-0, NaN and the infinities among them) and of mixed
// values, positions no column fills, one filled twice (the later column wins) and one past the row.
TEST(BatchArithmeticOverRun, GivesEachRowsValue) {
  core::test::CaseRandom random(2059);
  const std::size_t n = 300;
  const double specials[] = {-0.0, 0.0, 3.5, -2.0, 1e308, 1e-300, std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), 7.0};
  const FormulaValue mixed_pool[] = {num(2), num(-0.0), txt("12"), txt(" 2.5 "), txt("$1,000"), txt("abc"), txt(""),
                                     kBlank, yes(true), yes(false), num(1e300)};
  std::vector<double> doubles;
  std::vector<FormulaValue> mixed;
  std::vector<FormulaValue> hidden;
  for (std::size_t i = 0; i < n; ++i) {
    doubles.push_back(specials[random.below(std::size(specials))]);
    mixed.push_back(mixed_pool[random.below(std::size(mixed_pool))]);
    // No other source holds 1000, so if the earlier of the two columns at position 2 were read,
    // the results would differ from the reference.
    hidden.push_back(num(1000));
  }
  // Columns at positions 0, 2 and again 2: position 2 reads `mixed`, 1 and 3 are blank.
  const std::span<const FormulaValue> columns[] = {{}, hidden, mixed};
  // Each column has its values in one of the two arrays and an empty span in the other: the first
  // is made of doubles, the other two of formula values.
  const std::span<const double> numbers[] = {doubles, {}, {}};
  const std::size_t positions[] = {0, 2, 2};
  // Rows are four wide and the run covers rows 5 to 299, which is 295 rows. Starting past 0
  // exposes any mix-up between a row's number in the columns and its place in the result.
  const ColumnRun run{columns, numbers, positions, 4, 5, n};
  const formula::BinaryOp ops[] = {formula::BinaryOp::Add, formula::BinaryOp::Subtract, formula::BinaryOp::Multiply,
                                   formula::BinaryOp::Divide, formula::BinaryOp::Power};
  const auto tree = [&](auto& self, int depth) -> BoundExpr {
    const std::uint64_t pick = random.below(depth == 0 ? 2 : 5);
    // Positions 0 to 4 are drawn; 4 lies past the row.
    if (pick == 0) return BoundExpr::column(random.below(5));
    if (pick == 1) return BoundExpr::constant(mixed_pool[random.below(std::size(mixed_pool))]);
    if (pick == 2) return BoundExpr(bound::Unary{formula::UnaryOp::Negate, box(self(self, depth - 1))});
    const formula::BinaryOp op = ops[random.below(std::size(ops))];
    BoundExpr left = self(self, depth - 1);
    return BoundExpr(bound::Binary{op, box(std::move(left)), box(self(self, depth - 1))});
  };
  EnvFixture fx;
  const QueryEnv context_env = fx.env();  // the context points into its clock texts
  const formula::EvalContext context = context_env.eval_context();
  BatchScratch scratch;
  // The scratch space and the result are reused in all rounds, so anything left over from an
  // earlier expression would show as a wrong value.
  BatchColumn got;
  std::vector<std::uint32_t> selection(run.end - run.begin);
  // The selection holds row numbers within the columns, starting at 5, not offsets from the start
  // of the run.
  for (std::size_t i = 0; i < selection.size(); ++i) selection[i] = static_cast<std::uint32_t>(run.begin + i);
  Row row;
  for (int round = 0; round < 200; ++round) {
    const BoundExpr e = tree(tree, 1 + static_cast<int>(random.below(3)));
    const BatchExpr compiled = BatchExpr::compile(e);
    compiled.evaluate(run, selection, context, scratch, got);
    // Arithmetic on texts that are not numbers, or a division by zero, gives blanks, so no row may
    // report an error.
    ASSERT_FALSE(got.first_error.has_value());
    ASSERT_EQ(got.size(), selection.size());
    for (std::size_t r = run.begin; r < run.end; ++r) {
      // Rebuilds the full row from the columns, which gives the plain evaluator the same input the
      // batch loops read.
      run.row_into(r, row);
      const EvalResult want = eval_query_expr(e, row, context);
      ASSERT_TRUE(want.has_value());
      // Results follow the selection, so row 5 is found at index 0.
      const FormulaValue value = got.value(r - run.begin);
      if (!want->is_number()) {
        EXPECT_EQ(value, *want) << "round " << round << ", row " << r;
        continue;
      }
      ASSERT_TRUE(value.is_number()) << "round " << round << ", row " << r;
      const double x = want->as_number();
      const double y = value.as_number();
      // The bits must match here as well, down to the sign of a zero.
      EXPECT_EQ(std::memcmp(&x, &y, sizeof x), 0) << "round " << round << ", row " << r << ": " << y;
    }
  }
}

}  // namespace
}  // namespace tabrix::query
