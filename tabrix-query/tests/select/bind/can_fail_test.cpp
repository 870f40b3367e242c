#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "select/bound_query_builders.hpp"
#include "select/query_runner.hpp"
#include "select/row_values.hpp"
#include "select/bind/can_fail.hpp"

namespace tabrix::query {
namespace {

using namespace tabrix::query::test;

/// Values a row function may be handed that a careless one trips over: blanks and empty texts,
/// zeros of both signs, negative, fractional, huge and non-finite numbers, numbers and dates as
/// texts, an impossible date, non-ASCII text, booleans.
std::vector<FormulaValue> can_fail_hostile_values() {
  const double inf = std::numeric_limits<double>::infinity();
  return {blank(),          txt(""),          txt("   "),         num(0),           num(-0.0),
          num(-1),          num(2.5),         num(1e20),         num(-1e20),       num(1e308),
          num(inf),         num(std::nan("")), txt(" 12 "),      txt("2024-01-05"), txt("2024-02-30T25:61:00"),
          txt("abc"),       txt("\xC3\x84\xC3\xB6 \xC3\x9F"),    yes(true),        yes(false)};
}

/// A call of `function` over columns 0 … n − 1, bound as the binder binds it.
BoundExpr can_fail_call_over_columns(const formula::FunctionSpec& function, std::size_t n) {
  bound::Call call{std::string(function.name), {}, &function};
  for (std::size_t i = 0; i < n; ++i) call.args.push_back(BoundExpr::column(i));
  return BoundExpr(std::move(call));
}

TEST(CanFail, NoRowFunctionOfTheTableFailsOnAnyArguments) {
  // Each row function it calls "cannot fail", at each count of arguments it takes (up to three,
  // and five for those that take any number), over every combination of the hostile values: the
  // row evaluator gives a value every time.
  EnvFixture f;
  const QueryEnv context_env = f.env();  // the context points into its clock texts
  const formula::EvalContext context = context_env.eval_context();
  const std::vector<FormulaValue> values = can_fail_hostile_values();
  std::size_t functions = 0;
  for (const formula::FunctionSpec& function : formula::function_table()) {
    if (function.row_evaluator == nullptr || function.kind != formula::FunctionKind::Row) continue;
    ++functions;
    const std::size_t most = function.max_args == formula::kAnyArgCount ? 5 : std::min<std::size_t>(function.max_args, 3);
    for (std::size_t n = function.min_args; n <= most; ++n) {
      const BoundExpr call = can_fail_call_over_columns(function, n);
      ASSERT_FALSE(can_fail(call)) << function.name << " of " << n;
      // Every combination for up to three arguments; beyond, each value in every place.
      std::size_t combinations = 1;
      for (std::size_t i = 0; i < std::min<std::size_t>(n, 3); ++i) combinations *= values.size();
      for (std::size_t k = 0; k < combinations; ++k) {
        Row row(n);
        std::size_t rest = k;
        for (std::size_t i = 0; i < n; ++i) {
          row[i] = values[(i < 3 ? rest : k + i) % values.size()];
          if (i < 3) rest /= values.size();
        }
        const auto got = eval_query_expr(call, row, context);
        ASSERT_TRUE(got) << function.name << " of " << n << ", combination " << k << ": " << got.error().message;
      }
    }
  }
  EXPECT_GT(functions, 40u) << "the table's row functions were all visited";
}

/// `call` bound to the table's record of `name`, as the binder would bind it whatever the count.
BoundExpr can_fail_bound_call(std::string name, std::vector<BoundExpr> args) {
  const formula::FunctionSpec* function = formula::find_function(name);
  return BoundExpr(bound::Call{std::move(name), std::move(args), function});
}

TEST(CanFail, ExpressionsThatCannotFail) {
  // Bound from their texts over a table (v, w): the binder's calls of row functions, with
  // constant counts out of range, under operators, IN, BETWEEN, IS NULL and the lazy forms.
  EnvFixture f;
  const QueryEnv env = f.env();
  const std::vector<TableInScope> tables = {
      scope_table("t", {{"v", ValueKind::Number}, {"w", ValueKind::Text}})};
  const char* texts[] = {
      "[v]",
      "'x'",
      "UPPER([w])",
      "LOWER([w])",
      "LEN([w])",
      "TRIM([w])",
      "LEFT([w], 2)",
      "LEFT([w], -3)",
      "RIGHT([w], 1e300)",
      "MID([w], -1, 1e20)",
      "MID([w], [v], [v])",
      "[v] / 0",
      "MOD([v], 0)",
      "-[w] + [v] * [w] ^ 2",
      "[w] & [v]",
      "[v] > [w] AND NOT [w] = 'a'",
      "[v] BETWEEN 1 AND [w]",
      "[w] IN ('a', [v])",
      "[w] IS NOT NULL",
      "IF([v] > 1, UPPER([w]), LEN([w]))",
      "SWITCH(MOD([v], 3), 0, 'a', 1, [w], 'c')",
      "COALESCE([w], LEFT([w], [v]))",
      "DATEADD('day', 1e20, [w])",
      "TEXT([v], [w])",
  };
  for (const char* text : texts) {
    const auto bound = bound_where(text, tables, env);
    ASSERT_TRUE(bound) << text << ": " << bound.error().message;
    EXPECT_FALSE(can_fail(*bound)) << text;
  }
}

TEST(CanFail, ExpressionsThatCanFailAndDo) {
  // Each fails when evaluated on an empty row; one failing part anywhere makes the whole
  // expression one that can fail.
  struct Case {
    const char* what;
    BoundExpr expr;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({"an unknown function", failing_call(), "Unknown function NOSUCHFN()"});
  {
    std::vector<BoundExpr> args;
    args.push_back(BoundExpr::column(0));
    cases.push_back({"a total in a row", can_fail_bound_call("SUM", std::move(args)), "SUM is not a scalar function"});
  }
  {
    std::vector<BoundExpr> args;
    for (int i = 0; i < 4; ++i) args.push_back(BoundExpr::constant(num(1)));
    cases.push_back({"too many arguments", can_fail_bound_call("LEFT", std::move(args)), "LEFT takes 1 to 2 arguments: LEFT(text, count)"});
  }
  cases.push_back({"too few arguments", can_fail_bound_call("UPPER", {}), "UPPER takes 1 argument: UPPER(text)"});
  {
    std::vector<BoundExpr> args;
    args.push_back(failing_call());
    cases.push_back({"under a row function", can_fail_bound_call("UPPER", std::move(args)), "Unknown function NOSUCHFN()"});
  }
  {
    std::vector<BoundExpr> args;
    args.push_back(BoundExpr::constant(yes(false)));
    args.push_back(BoundExpr::constant(num(1)));
    args.push_back(failing_call());
    cases.push_back({"in the branch IF takes", can_fail_bound_call("IF", std::move(args)), "Unknown function NOSUCHFN()"});
  }
  {
    // NOT NOT … NOT (fail + 1), twenty thousand deep: no recursion reaches the bottom.
    BoundExpr deep(bound::Binary{formula::BinaryOp::Add, box(failing_call()), box(BoundExpr::constant(num(1)))});
    for (int i = 0; i < 20000; ++i) deep = BoundExpr(bound::Unary{formula::UnaryOp::Not, box(std::move(deep))});
    cases.push_back({"at the bottom of a long chain", std::move(deep), "Unknown function NOSUCHFN()"});
  }
  cases.push_back({"tested by IS NULL", BoundExpr(bound::IsNull{box(failing_call()), false}), "Unknown function NOSUCHFN()"});
  EnvFixture f;
  const QueryEnv context_env = f.env();  // the context points into its clock texts
  const formula::EvalContext context = context_env.eval_context();
  for (const Case& c : cases) {
    EXPECT_TRUE(can_fail(c.expr)) << c.what;
    const auto got = eval_query_expr(c.expr, {}, context);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().message, c.error) << c.what;
  }
  // A failing part that no row reaches still counts: the test looks at the tree, not at rows.
  std::vector<BoundExpr> args;
  args.push_back(BoundExpr::constant(yes(true)));
  args.push_back(BoundExpr::constant(num(1)));
  args.push_back(failing_call());
  const BoundExpr unreached = can_fail_bound_call("IF", std::move(args));
  EXPECT_TRUE(can_fail(unreached));
  EXPECT_TRUE(eval_query_expr(unreached, {}, context));
  BoundExpr chain = BoundExpr::column(0);
  for (int i = 0; i < 100000; ++i) chain = BoundExpr(bound::Unary{formula::UnaryOp::Negate, box(std::move(chain))});
  EXPECT_FALSE(can_fail(chain));
}

/// IF([c0] = `first`, NOSUCHA(), IF([c0] > `from`, NOSUCHB(), [c0])): two different errors.
BoundExpr can_fail_item(double first, double from) {
  const auto named = [](const char* name) { return BoundExpr(bound::Call{name, {}, nullptr}); };
  const auto compared = [](formula::BinaryOp op, double x) {
    return BoundExpr(bound::Binary{op, box(BoundExpr::column(0)), box(BoundExpr::constant(num(x)))});
  };
  std::vector<BoundExpr> inner;
  inner.push_back(compared(formula::BinaryOp::Greater, from));
  inner.push_back(named("NOSUCHB"));
  inner.push_back(BoundExpr::column(0));
  std::vector<BoundExpr> outer;
  outer.push_back(compared(formula::BinaryOp::Equal, first));
  outer.push_back(named("NOSUCHA"));
  outer.push_back(BoundExpr(bound::Call{"IF", std::move(inner), nullptr}));
  return BoundExpr(bound::Call{"IF", std::move(outer), nullptr});
}

TEST(CanFail, AnItemThatCanFailIsComputedOnlyForTheRowsTopKeeps) {
  // Rows 0 … 9 in order; the item fails with NOSUCHA on row 9 and with NOSUCHB on rows 7 and 8.
  // A row TOP drops is never projected; a kept row that fails gives its error, the first such
  // row of the result order first (row 9 under DESC, though rows 7 and 8 came before it).
  struct Case {
    const char* what;
    std::optional<bool> desc;  // ORDER BY [c0]; none: no ORDER BY
    std::optional<std::uint64_t> top;
    bool distinct;
    std::string error;  // empty: the rows are those below
    std::vector<Row> rows;
  };
  const Case cases[] = {
      {"TOP 3 ascending", false, 3, false, "", {{num(0)}, {num(1)}, {num(2)}}},
      {"TOP 7 in scan order", std::nullopt, 7, false, "", {{num(0)}, {num(1)}, {num(2)}, {num(3)}, {num(4)}, {num(5)}, {num(6)}}},
      {"TOP 3 descending", true, 3, false, "Unknown function NOSUCHA()", {}},
      {"TOP 8 ascending", false, 8, false, "Unknown function NOSUCHB()", {}},
      {"TOP 10 of 10", false, 10, false, "Unknown function NOSUCHB()", {}},
      {"no TOP", true, std::nullopt, false, "Unknown function NOSUCHA()", {}},
      {"DISTINCT TOP 3 projects every row", false, 3, true, "Unknown function NOSUCHB()", {}},
  };
  std::vector<Row> input;
  for (int i = 0; i < 10; ++i) input.push_back({num(i)});
  for (const Case& c : cases) {
    EnvFixture f;
    BoundSelect s = select_from_subquery(rows_query(input), {0});
    auto& clauses = std::get<UngroupedClauses>(s.clauses);
    clauses.items = {can_fail_item(9, 6)};
    if (c.desc) clauses.order_by.push_back(BoundOrderItem{BoundExpr::column(0), *c.desc});
    s.top = c.top;
    s.distinct = c.distinct;
    const QueryEnv env = f.env();
    const auto got = store::test::run_sync(run_select_plan(env, s, {}));
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().message, c.error) << c.what;
      continue;
    }
    ASSERT_TRUE(got) << c.what << ": " << got.error().message;
    EXPECT_EQ(got->rows, c.rows) << c.what;
    const PlanNode* project = find_node(got->plan, "Project");
    ASSERT_NE(project, nullptr) << c.what;
    EXPECT_EQ(project->rows_out, 10u) << c.what << ": the rows TOP dropped count as projected";
  }
}

/// Dataset d (id, v, w) read in chunks, and temp table #d with the same rows.
void can_fail_add_dataset_and_copy(FakeHost& host, const std::vector<Row>& rows) {
  DatasetTableView view;
  view.name = "d";
  view.number = 7;
  view.handle = 1;
  view.stored_columns = {{"id", formula::FormulaType::Number},
                         {"v", formula::FormulaType::Number},
                         {"w", formula::FormulaType::Text}};
  host.datasets.push_back(view);
  host.dataset_rows.set_chunk_rows(64);
  host.dataset_rows.put(view.handle, MemoryDataset::from_rows("d", {"id", "v", "w"}, rows));
  TempTableInfo info{"d", {}};
  for (const char* c : {"id", "v", "w"}) info.columns.push_back(TempColumn{c, ValueKind::Mixed, std::nullopt});
  host.temp_tables["d"] = std::move(info);
  host.temp_rows["d"] = rows;
}

TEST(CanFail, TextFunctionsUnderTopLetTheScanKeepOnlyTheFirstRows) {
  // The SELECT list computes texts; none can fail, so the dataset's scan drops the rows that
  // cannot come first under a TOP, and without one the rows are sorted and projected as the scan
  // makes them: the rows and the counts are those of the same query over a temp table, whose
  // every row is listed, sorted and then projected.
  constexpr std::size_t kRows = 5000;
  std::vector<Row> rows;
  const char* words[] = {"apple", " Banana ", "", "ÄBC", "2024-01-05", "12"};
  for (std::size_t i = 0; i < kRows; ++i) {
    rows.push_back({num(double(i)), i % 11 == 0 ? blank() : num(double(i % 50)),
                    i % 13 == 0 ? blank() : txt(words[i % 6])});
  }
  const char* queries[] = {
      "SELECT TOP 20 [id], UPPER([w]), LEN([w]), LEFT([w], 2) FROM {} ORDER BY [v] DESC, [id]",
      "SELECT TOP 7 MID([w], -1, 1e20), [w] & [v], IF([v] > 25, LOWER([w]), RIGHT([w], 3)) FROM {} ORDER BY [v], [id] DESC",
      "SELECT UPPER([w]), LEN([w]) + [v], [id] FROM {} ORDER BY [w] DESC, [v], [id]",
  };
  for (const char* query : queries) {
    const bool top = std::string_view(query).starts_with("SELECT TOP");
    EnvFixture dataset;
    can_fail_add_dataset_and_copy(dataset.host, rows);
    const auto got = run_query(dataset, fmt::format(fmt::runtime(query), "d"));
    ASSERT_TRUE(got) << query << ": " << got.error().message;
    EnvFixture temp;
    can_fail_add_dataset_and_copy(temp.host, rows);
    const auto want = run_query(temp, fmt::format(fmt::runtime(query), "#d"));
    ASSERT_TRUE(want) << query << ": " << want.error().message;
    EXPECT_EQ(shown(got->rows), shown(want->rows)) << query;
    if (top) {
      EXPECT_LT(dataset.host.dataset_rows.last_read().rows_kept, kRows) << query;
    }
    const PlanNode* project = find_node(got->plan, "Project");
    ASSERT_NE(project, nullptr) << query;
    EXPECT_EQ(project->rows_out, kRows) << query;
  }
}

}  // namespace
}  // namespace tabrix::query
