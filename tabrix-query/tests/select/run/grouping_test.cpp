#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "select/row_values.hpp"
#include "select/select_test_support.hpp"
#include "tabrix-formula/eval.hpp"
#include "tabrix-query/select/bind/bound_select.hpp"
#include "tabrix-query/select/bind/grouped_bind.hpp"
#include "tabrix-query/select/rows/row_keys.hpp"
#include "tabrix-query/select/rows/row_sink.hpp"
#include "select/rows/rows.hpp"
#include "select/run/grouping.hpp"
#include "tabrix-testing/case_random.hpp"

namespace tabrix::query {
namespace {

using test::blank;
using test::EnvFixture;
using test::num;
using test::parsed;
using test::shown;
using test::txt;

// A grouped SELECT over one table t with scope columns g (mixed), x (number), h (text), written
// as its clauses' texts.
struct GroupedText {
  std::vector<std::string_view> group_by;
  std::vector<std::string_view> items;
  std::string_view having;  // empty: none
  std::vector<std::pair<std::string_view, bool>> order_by;  // text, descending
};

struct GroupingFixture {
  EnvFixture fx;
  std::vector<TableInScope> tables;
  QueryEnv env;

  GroupingFixture() : env(fx.env()) {
    tables.push_back(
        test::scope_table("t", {{"g", ValueKind::Mixed}, {"x", ValueKind::Number}, {"h", ValueKind::Text}}));
  }

  // The clauses as the SELECT binder makes them; the test fails at the first that does not bind.
  GroupedClauses clauses(const GroupedText& text) {
    GroupedClauses out;
    std::vector<Expr> keys;
    for (auto key : text.group_by) {
      keys.push_back(parsed(key));
      UsedTables used;
      auto b = check_select_expr(keys.back(), tables, env, "GROUP BY", used);
      EXPECT_TRUE(b) << key << ": " << b.error().message;
      out.group_by.push_back(b ? std::move(*b) : BoundExpr{});
    }
    GroupScope scope{{}, {}, tables, env, std::move(keys), true};
    auto bind = [&](std::string_view t) {
      auto b = check_grouped_expr(scope, parsed(t));
      EXPECT_TRUE(b) << t << ": " << b.error().message;
      return b ? std::move(*b) : BoundExpr{};
    };
    for (auto item : text.items) out.items.push_back(bind(item));
    scope.windows_allowed = false;
    if (!text.having.empty()) out.having = bind(text.having);
    for (const auto& [t, desc] : text.order_by) out.order_by.push_back(BoundOrderItem{bind(t), desc});
    out.totals = std::move(scope.totals);
    out.windows = std::move(scope.windows);
    return out;
  }

  std::expected<TableRows, QueryError> run(const GroupedText& text, std::vector<Row> rows) {
    return run_grouping(env, clauses(text), std::move(rows), new_plan_node("Scan", "t"));
  }
};

Row r(FormulaValue g, double x, std::string h = "") { return Row{std::move(g), num(x), txt(std::move(h))}; }

// Rows of t with g = 'a', 'b', 'c', 'd' holding x summing to 1, 5, 3 and 10.
std::vector<Row> four_groups() {
  return {r(txt("a"), 1), r(txt("b"), 2), r(txt("c"), 3), r(txt("b"), 3), r(txt("d"), 4), r(txt("d"), 6)};
}

TEST(RunGrouping, GroupsTotalsHavingOrderAndWindows) {
  struct Case {
    GroupedText select;
    std::vector<Row> rows;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      // groups come out in the order of their first row
      {{{"[g]"}, {"[g]", "SUM([x])", "COUNT(*)"}, "", {}}, four_groups(),
       {"'a' 1 1", "'b' 5 2", "'c' 3 1", "'d' 10 2"}},
      // blank and the empty text are one group, keyed by the first row's value; 1 and '1' are
      // two; letter case splits groups; surrounding spaces do not
      {{{"[g]"}, {"[g]", "COUNTROWS()", "SUM([x])"}, "", {}},
       {r(blank(), 1), r(txt(""), 2), r(txt("1"), 4), r(num(1), 8), r(txt("A"), 16), r(txt("a"), 32),
        r(txt(" a"), 64), r(txt("a "), 128)},
       {"blank 2 3", "'1' 1 4", "1 1 8", "'A' 1 16", "'a' 3 224"}},
      // two totals written alike are two columns
      {{{}, {"SUM([x])", "SUM([x])", "SUM([x]) - SUM([x])"}, "", {}}, four_groups(), {"19 19 0"}},
      // HAVING reads totals that the SELECT list does not show
      {{{"[g]"}, {"[g]"}, "SUM([x]) > 2 AND MIN([x]) < 4", {}}, four_groups(), {"'b'", "'c'"}},
      // the grouped ORDER BY, also by a total not shown
      {{{"[g]"}, {"[g]"}, "", {{"MAX([x])", true}}}, four_groups(), {"'d'", "'b'", "'c'", "'a'"}},
      {{{"[g]"}, {"[g]", "COUNT(*)"}, "", {{"COUNT(*)", false}, {"[g]", true}}}, four_groups(),
       {"'c' 1", "'a' 1", "'d' 2", "'b' 2"}},
      // across-rows functions see the groups after HAVING, in ORDER BY order
      {{{"[g]"},
        {"[g]", "RUNNINGTOTAL(SUM([x]))", "RANK(SUM([x]))", "RANK(SUM([x]), 'asc')", "PREVIOUS([g])",
         "PERCENTOFTOTAL(SUM([x]))"},
        "SUM([x]) > 2",
        {{"[g]", true}}},
       four_groups(),
       {"'d' 10 1 3 blank 55.55555555555556", "'c' 13 3 1 'd' 16.666666666666664",
        "'b' 18 2 2 'c' 27.77777777777778"}},
      // an order argument orders the running total, not the rows
      {{{"[g]"}, {"[g]", "RUNNINGTOTAL(SUM([x]), -SUM([x]))"}, "", {}}, four_groups(),
       {"'a' 19", "'b' 15", "'c' 18", "'d' 10"}},
      // a total's constant second argument, and an expression over keys and totals
      {{{"[h]", "[g]"}, {"[g] & [h]", "PERCENTILE([x], 0.5)", "MEDIAN([x]) * 2"}, "", {}},
       {r(txt("a"), 1, "p"), r(txt("a"), 5, "p"), r(txt("a"), 2, "q"), r(txt("a"), 9, "p")},
       {"'ap' 5 10", "'aq' 2 4"}},
      // DISTINCTCOUNT counts texts trimmed and lower-cased, a number by its text: 2 and '2' are one,
      // both zeros are one, 1.5 and '1.50' are two, blanks are none
      {{{"[h]"}, {"[h]", "DISTINCTCOUNT([g])"}, "", {}},
       {r(num(2), 0, "p"), r(txt("2"), 0, "p"), r(num(-0.0), 0, "p"), r(num(0), 0, "p"), r(txt("East"), 0, "p"),
        r(txt("east "), 0, "p"), r(blank(), 0, "p"), r(num(1.5), 0, "p"), r(txt("1.50"), 0, "p"), r(num(0), 0, "q"),
        r(num(-0.0), 0, "q"), r(num(1), 0, "q"), r(num(1), 0, "q"), r(num(2), 0, "q"), r(blank(), 0, "r")},
       {"'p' 5", "'q' 3", "'r' 0"}},
      // no GROUP BY: one group, also over no rows at all
      {{{}, {"COUNTROWS()", "COUNT([x])", "SUM([x])"}, "", {}}, four_groups(), {"6 6 19"}},
      {{{}, {"COUNTROWS()", "COUNT(*)"}, "", {}}, {}, {"0 0"}},
      {{{}, {"COUNTROWS()"}, "COUNTROWS() > 0", {}}, {}, {}},
      // with GROUP BY, no rows make no groups
      {{{"[g]"}, {"COUNTROWS()"}, "", {}}, {}, {}},
  };
  for (const auto& c : cases) {
    GroupingFixture f;
    std::vector<Row> rows;
    for (const Row& row : c.rows) rows.push_back(clone_row(row));
    auto got = f.run(c.select, std::move(rows));
    const std::string what = fmt::format("{}", fmt::join(c.select.items, ", "));
    ASSERT_TRUE(got) << what << ": " << got.error().message;
    EXPECT_EQ(shown(got->rows), c.want) << what;
  }
}

TEST(RunGrouping, AggregateNodeOverThePlan) {
  struct Case {
    std::vector<std::string_view> group_by;
    std::string detail;
    std::uint64_t rows_out;
  };
  const Case cases[] = {
      {{}, "one group", 1},
      {{"[g]"}, "1 group keys", 4},
      {{"[g]", "[x] > 2", "[h]"}, "3 group keys", 5},
  };
  for (const auto& c : cases) {
    GroupingFixture f;
    auto got = f.run({c.group_by, {"COUNTROWS()"}, "", {}}, four_groups());
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->plan.op, "Aggregate");
    EXPECT_EQ(got->plan.detail, c.detail);
    EXPECT_EQ(got->plan.rows_in, 6u);
    EXPECT_EQ(got->plan.rows_out, c.rows_out);
    ASSERT_EQ(got->plan.children.size(), 1u);
    EXPECT_EQ(got->plan.children[0].op, "Scan");
    EXPECT_EQ(got->plan.children[0].detail, "t");
  }
}

// A distinct count per group against the formula language's own count over the same values:
// groups of one value up to one too large to tell apart in a table, of numbers that are equal
// but for their sign, that differ in their last bit, that read as texts, and of texts and others.
TEST(RunGrouping, DistinctCountsAsTheFormulaLanguageCountsTheSameValues) {
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  const double kInf = std::numeric_limits<double>::infinity();
  const std::vector<FormulaValue> odd = {num(0.0),  num(-0.0),    num(0.1 + 0.2), num(0.3),    num(1e21),
                                         num(2),    txt("2"),     txt(" 2 "),     txt("0"),    num(kNaN),
                                         num(kInf), num(-kInf),   blank(),        txt(""),     test::boolean(true),
                                         txt("A"),  txt("a "),    num(5e-324),    num(-5e-324), num(1e300)};
  struct Group {
    const char* name;
    std::size_t rows;
    std::size_t spread;  // how many distinct plain numbers it draws from
    bool mixed;          // also the odd values
  };
  const Group groups[] = {{"one", 1, 1, false},       {"few", 10, 4, true},          {"numbers", 3000, 900, false},
                          {"mixed", 3000, 900, true}, {"large", 70'000, 50'000, false}, {"large mixed", 70'000, 40'000, true}};
  std::mt19937 random(17);
  std::vector<Row> rows;
  std::vector<std::vector<FormulaValue>> values(std::size(groups));
  for (std::size_t g = 0; g < std::size(groups); ++g) {
    for (std::size_t i = 0; i < groups[g].rows; ++i) {
      // Each group of more than one value holds both zeros.
      FormulaValue v = i < 2                                   ? num(i == 0 ? -0.0 : 0.0)
                       : groups[g].mixed && random() % 5 == 0 ? odd[random() % odd.size()]
                                                               : num(static_cast<double>(random() % groups[g].spread) / 4);
      values[g].push_back(v);
      rows.push_back(Row{std::move(v), num(0), txt(groups[g].name)});
    }
  }
  GroupingFixture f;
  auto got = f.run({{"[h]"}, {"[h]", "DISTINCTCOUNT([g])"}, "", {}}, std::move(rows));
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(got->rows.size(), std::size(groups));
  for (std::size_t g = 0; g < std::size(groups); ++g) {
    EXPECT_EQ(got->rows[g][0], txt(groups[g].name));
    EXPECT_EQ(got->rows[g][1], formula::aggregate_by_name("DISTINCTCOUNT", values[g])) << groups[g].name;
  }
}

// The totals' values are charged once: input rows × max(totals, 1) × 24 bytes, against the
// statement's counter.
TEST(RunGrouping, ChargesCollectedValuesExactlyAtTheBudget) {
  struct Case {
    std::vector<std::string_view> items;
    std::uint64_t charge;  // 6 rows
  };
  const Case cases[] = {
      {{"[g]"}, 6 * 24},
      {{"COUNTROWS()"}, 6 * 24},
      {{"SUM([x])", "MAX([x])", "COUNT(*)"}, 6 * 3 * 24},
  };
  for (const auto& c : cases) {
    for (const std::uint64_t already : {0, 1000}) {
      GroupingFixture at;
      at.fx.memory = already;
      at.fx.host.query_limits.max_memory_bytes = already + c.charge;
      auto fits = at.run({{"[g]"}, c.items, "", {}}, four_groups());
      ASSERT_TRUE(fits) << c.charge << ": " << fits.error().message;
      EXPECT_EQ(at.fx.memory.load(), already + c.charge);

      GroupingFixture over;
      over.fx.memory = already;
      over.fx.host.query_limits.max_memory_bytes = already + c.charge - 1;
      auto fails = over.run({{"[g]"}, c.items, "", {}}, four_groups());
      ASSERT_FALSE(fails) << c.charge;
      EXPECT_EQ(fails.error(),
                QueryError::make("The query needs more than 0 MB of memory. Add a WHERE, join on fewer rows, or "
                                 "group more coarsely",
                                 kQueryLimit));
    }
  }
}

// A deadline or a cancellation stops a long grouping while it reads rows, not only at the next
// stage's check.
TEST(RunGrouping, LongGroupingStopsWhenTheRunMayNotGoOn) {
  std::vector<Row> rows;
  for (std::size_t i = 0; i < 3 * kRowsPerRunningCheck; ++i) rows.push_back(r(num(double(i % 7)), 1));
  GroupingFixture f;
  f.fx.host.cancelled = true;
  std::vector<Row> copy;
  for (const Row& row : rows) copy.push_back(clone_row(row));
  auto stopped = f.run({{"[g]"}, {"[g]", "SUM([x])"}, "", {}}, std::move(copy));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), QueryError::make("Query was cancelled", kScriptCancelled));

  GroupingFixture running;
  auto done = running.run({{"[g]"}, {"[g]", "SUM([x])"}, "", {}}, std::move(rows));
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(done->rows.size(), 7u);
}

// Rows handed column by column, the key as plain doubles or no key at all, stop the grouping as
// rows one by one do: in the run where the host is first checked, whichever way the rows' groups
// are found.
TEST(RunGrouping, LongGroupingOfColumnsStopsWhenTheRunMayNotGoOn) {
  const std::size_t n = 3 * kRowsPerRunningCheck;
  std::vector<double> keys;
  std::vector<double> xs(n, 1.0);
  for (std::size_t i = 0; i < n; ++i) keys.push_back(double(i % 7));
  const std::vector<std::span<const FormulaValue>> values(2);
  const std::vector<std::span<const double>> numbers = {keys, xs};
  const std::vector<std::size_t> positions = {0, 1};
  for (const bool keyed : {true, false}) {
    for (const bool cancelled : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, {}", keyed ? "keyed" : "one group", cancelled ? "cancelled" : "running"));
      GroupingFixture f;
      f.fx.host.cancelled = cancelled;
      const GroupedClauses clauses = keyed ? f.clauses({{"[g]"}, {"[g]", "SUM([x])", "COUNT(*)"}, "", {}})
                                           : f.clauses({{}, {"SUM([x])", "COUNT(*)"}, "", {}});
      GroupForming forming(f.env, clauses);
      // Runs of 1,000 rows: the first check falls inside the fifth.
      std::optional<std::size_t> stopped_in;
      for (std::size_t begin = 0; begin < n && !stopped_in; begin += 1000) {
        const ColumnRun run{values, numbers, positions, 3, begin, std::min(n, begin + 1000)};
        auto ok = forming.add_columns(run);
        if (!ok) {
          EXPECT_EQ(ok.error(), QueryError::make("Query was cancelled", kScriptCancelled));
          stopped_in = begin / 1000;
        }
      }
      if (cancelled) {
        EXPECT_EQ(stopped_in, std::optional<std::size_t>(4));
        continue;
      }
      EXPECT_FALSE(stopped_in);
      auto done = forming.finish(new_plan_node("Scan", "t"));
      ASSERT_TRUE(done) << done.error().message;
      if (!keyed) {
        EXPECT_EQ(done->rows, (std::vector<Row>{{num(double(n)), num(double(n))}}));
        continue;
      }
      ASSERT_EQ(done->rows.size(), 7u);
      EXPECT_EQ(done->rows[0], (Row{num(0), num(1756), num(1756)}));
    }
  }
}

// Totals of arithmetic over rows handed column by column are worked out over each run; they
// must come out as the same rows handed one by one do, to the bit: blanks and unreadable texts
// (skipped or not as each total skips a blank), numbers held as texts, -0 against 0 in MIN/MAX,
// non-finite results, keys of mixed kinds, runs of one row and an argument the run's arithmetic
// declines.
// Whether two rows hold the same values, numbers to the bit: -0 is not 0 here.
bool same_bits(const Row& a, const Row& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].is_number() && b[i].is_number()) {
      const double x = a[i].as_number();
      const double y = b[i].as_number();
      if (std::memcmp(&x, &y, sizeof x) != 0) return false;
    } else if (!(a[i] == b[i])) {
      return false;
    }
  }
  return true;
}

TEST(RunGrouping, ArithmeticTotalsOfColumnsAsRowByRow) {
  core::test::CaseRandom random(5910);
  const std::size_t n = 1200;
  const FormulaValue key_pool[] = {txt("a"), txt("A"), txt(" a "), num(1), num(-0.0), num(0), blank(), txt("1")};
  const double double_pool[] = {-0.0, 0.0, 3.5, -2.0, 1e308, std::numeric_limits<double>::quiet_NaN(),
                                std::numeric_limits<double>::infinity(), 7.25, 1e-300};
  const FormulaValue mixed_pool[] = {num(2), num(-0.0), num(0), txt("12"), txt(" 2.5 "), txt("abc"), txt(""),
                                     blank(), FormulaValue::boolean(true), num(-1e300)};
  std::vector<FormulaValue> keys;
  std::vector<double> xs;
  std::vector<FormulaValue> mixed;
  std::vector<double> ys;
  for (std::size_t i = 0; i < n; ++i) {
    keys.push_back(key_pool[random.below(std::size(key_pool))]);
    xs.push_back(double_pool[random.below(std::size(double_pool))]);
    mixed.push_back(mixed_pool[random.below(std::size(mixed_pool))]);
    ys.push_back(double_pool[random.below(std::size(double_pool))]);
  }
  // Positions 0 key, 1 x (doubles), 2 mixed, 3 y (doubles); position 4 no column fills.
  const std::span<const FormulaValue> columns[] = {keys, {}, mixed, {}};
  const std::span<const double> numbers[] = {{}, xs, {}, ys};
  const std::size_t positions[] = {0, 1, 2, 3};
  const auto col = [](std::size_t i) { return std::make_unique<BoundExpr>(BoundExpr::column(i)); };
  const auto constant = [](double x) { return std::make_unique<BoundExpr>(BoundExpr::constant(num(x))); };
  const auto op = [](formula::BinaryOp o, std::unique_ptr<BoundExpr> l, std::unique_ptr<BoundExpr> r) {
    return std::make_unique<BoundExpr>(bound::Binary{o, std::move(l), std::move(r)});
  };
  using formula::BinaryOp;
  const auto arguments = [&] {
    std::vector<BoundExpr> out;
    out.push_back(std::move(*op(BinaryOp::Add, op(BinaryOp::Multiply, col(1), constant(1.1)), col(2))));
    out.push_back(BoundExpr(bound::Unary{formula::UnaryOp::Negate, col(2)}));
    out.push_back(std::move(*op(BinaryOp::Divide, col(3), col(1))));
    out.push_back(std::move(*op(BinaryOp::Subtract, col(2), col(4))));
    out.push_back(std::move(*op(BinaryOp::Power, col(2), constant(0.5))));
    return out;
  };
  const char* const names[] = {"SUM", "AVERAGE", "COUNT", "MIN", "MAX", "DISTINCTCOUNT", "MEDIAN", "STDEV"};
  const auto clauses_of = [&](bool keyed, bool declined) {
    GroupedClauses c;
    if (keyed) c.group_by.push_back(BoundExpr::column(0));
    std::vector<BoundExpr> args = arguments();
    if (declined) args.push_back(std::move(*op(BinaryOp::Add, col(1), op(BinaryOp::Concat, col(2), col(3)))));
    for (const char* name : names) {
      for (const BoundExpr& a : args) {
        c.totals.push_back(TotalSpec{name, {}, {}});
        c.totals.back().arguments.push_back(a);
      }
    }
    c.totals.push_back(TotalSpec{"COUNT", {}, {}});  // COUNT(*)
    for (std::size_t i = 0; i < c.group_by.size() + c.totals.size(); ++i) c.items.push_back(BoundExpr::column(i));
    return c;
  };
  for (const bool keyed : {true, false}) {
    for (const bool declined : {false, true}) {
      SCOPED_TRACE(fmt::format("keyed {}, declined {}", keyed, declined));
      GroupingFixture f;
      const GroupedClauses clauses = clauses_of(keyed, declined);
      GroupForming by_rows(f.env, clauses);
      GroupForming by_columns(f.env, clauses);
      Row row;
      for (std::size_t begin = 0; begin < n;) {
        const std::size_t end = std::min(n, begin + 1 + random.below(begin < 10 ? 2 : 700));
        const ColumnRun run{columns, numbers, positions, 5, begin, end};
        for (std::size_t r = begin; r < end; ++r) {
          run.row_into(r, row);
          ASSERT_TRUE(by_rows.add(row));
        }
        ASSERT_TRUE(by_columns.add_columns(run));
        begin = end;
      }
      auto want = by_rows.finish(new_plan_node("Scan", "t"));
      auto got = by_columns.finish(new_plan_node("Scan", "t"));
      ASSERT_TRUE(want) << want.error().message;
      ASSERT_TRUE(got) << got.error().message;
      ASSERT_EQ(got->rows.size(), want->rows.size());
      if (keyed) {
        EXPECT_GT(got->rows.size(), 3u);
      } else {
        EXPECT_EQ(got->rows.size(), 1u);
      }
      for (std::size_t g = 0; g < want->rows.size(); ++g) {
        EXPECT_TRUE(same_bits(got->rows[g], want->rows[g]))
            << "group " << g << ":\n" << fmt::format("{}", fmt::join(shown({got->rows[g]}), "")) << "\nagainst\n"
            << fmt::format("{}", fmt::join(shown({want->rows[g]}), ""));
      }
    }
  }
}

// A grouping that took whole morsels' groupings first (each morsel's own, or two threads'
// taking every other morsel) and then rows of its own, one by one or column by column, works
// out what the rows taken one after another give: the groups in their order, every total to the
// bit, over keys that are one only once trimmed, blanks and -0.
TEST(RunGrouping, MorselsMergedThenRowsOfItsOwnAsRowsInOrder) {
  core::test::CaseRandom random(0x6E7A11);
  const std::size_t n = 6000;
  const FormulaValue key_pool[] = {txt("a"), txt("A"), txt(" a "), num(1), num(-0.0), num(0), blank(), txt("1"),
                                   txt("bee"), txt("bee "), num(2.5)};
  std::vector<FormulaValue> keys, hs;
  std::vector<double> xs, ks;
  for (std::size_t i = 0; i < n; ++i) {
    // New groups keep coming in later morsels.
    keys.push_back(random.chance(3) ? num(double(random.below(1 + i / 4)))
                                    : key_pool[random.below(std::size(key_pool))]);
    xs.push_back((double(random.below(100'000)) - 50'000) / 7 + 0.1);
    hs.push_back(random.chance(9) ? blank() : txt(std::string(1, char('a' + random.below(20)))));
    ks.push_back(double(random.below(40 + i / 3)));
  }
  const std::span<const FormulaValue> columns[] = {keys, {}, hs, {}};
  const std::span<const double> numbers[] = {{}, xs, {}, ks};
  const std::size_t positions[] = {0, 1, 2, 3};
  constexpr std::size_t kMorsel = 500;
  const std::vector<std::vector<std::string_view>> key_lists = {
      {"[g]", "[h]"}, {"[g]"}, {"[k]"}, {"[h]", "[k]"}, {"[k] * 2"}, {"CONCAT([h], [k])"}};
  for (const auto& key_list : key_lists) {
  for (const bool threads : {false, true}) {
  for (const bool by_columns : {false, true}) {
    for (const std::size_t merged : {std::size_t{1}, std::size_t{4}}) {
      SCOPED_TRACE(fmt::format("by {}: {} morsels merged{}, then {}", fmt::join(key_list, ", "), merged,
                               threads ? " by two threads after one of its own" : "", by_columns ? "columns" : "rows"));
      GroupingFixture f;
      f.tables.front() = test::scope_table(
          "t", {{"g", ValueKind::Mixed}, {"x", ValueKind::Number}, {"h", ValueKind::Text}, {"k", ValueKind::Number}});
      std::vector<std::string_view> items = key_list;
      for (const std::string_view t : {"SUM([x])", "AVG([x])", "COUNT(*)", "MIN([h])", "MAX([x])"}) items.push_back(t);
      const GroupedClauses clauses = f.clauses({key_list, items, "", {}});
      GroupForming want(f.env, clauses);
      GroupForming got(f.env, clauses);
      Row row;
      std::array<RowSink*, 2> thread_sinks{};
      std::uint64_t first_morsel = 0;
      for (std::size_t begin = 0, k = 0; begin < n; begin += kMorsel, ++k) {
        const ColumnRun run{columns, numbers, positions, 4, begin, std::min(n, begin + kMorsel)};
        ASSERT_TRUE(want.add_columns(run));
        want.end_morsel();
        if (threads && k == 1) first_morsel = got.begin_thread_run(merged, thread_sinks);
        if (threads && k >= 1 && k <= merged) {
          RowSink& into = *thread_sinks[k % 2];
          ASSERT_TRUE(into.add_columns(run));
          into.end_thread_morsel(first_morsel + k - 1);
          continue;
        }
        if (!threads && k < merged) {
          std::unique_ptr<RowSink> part = got.morsel_sink();
          ASSERT_TRUE(part);
          ASSERT_TRUE(part->add_columns(run));
          ASSERT_TRUE(got.merge_morsel(*part));
          continue;
        }
        if (by_columns) {
          ASSERT_TRUE(got.add_columns(run));
        } else {
          for (std::size_t r = run.begin; r < run.end; ++r) {
            run.row_into(r, row);
            ASSERT_TRUE(got.add(row));
          }
        }
        got.end_morsel();
      }
      auto w = want.finish(new_plan_node("Scan", "t"));
      auto g = got.finish(new_plan_node("Scan", "t"));
      ASSERT_TRUE(w) << w.error().message;
      ASSERT_TRUE(g) << g.error().message;
      ASSERT_EQ(g->rows.size(), w->rows.size());
      for (std::size_t i = 0; i < w->rows.size(); ++i) {
        ASSERT_TRUE(same_bits(g->rows[i], w->rows[i]))
            << "group " << i << ":\n" << fmt::format("{}", fmt::join(shown({g->rows[i]}), "")) << "\nagainst\n"
            << fmt::format("{}", fmt::join(shown({w->rows[i]}), ""));
      }
    }
  }
  }
  }
}

// Every evaluation error ends the step unchanged, whichever clause it comes from.
TEST(RunGrouping, EvaluationErrorsEndTheStep) {
  const BoundExpr fail(bound::Call{"NOSUCHFN", {}, nullptr});
  const QueryError want = QueryError::make("Unknown function NOSUCHFN()", 50006);
  auto base = [] {
    GroupedClauses c;
    c.group_by.push_back(BoundExpr::column(0));
    c.totals.push_back(TotalSpec{"SUM", {}, {}});
    c.totals.back().arguments.push_back(BoundExpr::column(1));
    c.items.push_back(BoundExpr::column(0));
    return c;
  };
  std::vector<std::pair<std::string, GroupedClauses>> cases;
  cases.emplace_back("GROUP BY", base());
  cases.back().second.group_by.push_back(fail);
  cases.emplace_back("total argument", base());
  cases.back().second.totals[0].arguments[0] = fail;
  cases.emplace_back("HAVING", base());
  cases.back().second.having = fail;
  cases.emplace_back("ORDER BY", base());
  cases.back().second.order_by.push_back(BoundOrderItem{fail, false});
  cases.emplace_back("window argument", base());
  cases.back().second.windows.push_back(WindowSpec{"RANK", {}, fail, std::nullopt});
  cases.emplace_back("window order", base());
  cases.back().second.windows.push_back(WindowSpec{"RUNNINGTOTAL", {}, BoundExpr::column(1), fail});
  cases.emplace_back("SELECT list", base());
  cases.back().second.items.push_back(fail);
  for (const auto& [where, clauses] : cases) {
    GroupingFixture f;
    auto got = run_grouping(f.env, clauses, four_groups(), new_plan_node("Scan", "t"));
    ASSERT_FALSE(got) << where;
    EXPECT_EQ(got.error(), want) << where;
  }
}

// A single group key's number is its group; a second key, the same for every row, sends the
// same rows through the words that combine keys. Groups, their order, their first values and
// their totals must come out alike, over many groups of every kind of value.
TEST(RunGrouping, OneKeyGroupsAsTheGeneralKeyBytesDo) {
  const double inf = std::numeric_limits<double>::infinity();
  const auto key = [&](std::uint64_t r) -> FormulaValue {
    const double n = static_cast<double>(r / 16 % 3000);
    switch (r % 10) {
      case 0: return blank();
      case 1: return txt("");
      case 2: return txt(fmt::format("{}", n));  // texts that read as numbers
      case 3: return txt(fmt::format(" {} ", n / 4));
      case 4: return num(-0.0);
      case 5: return num(r % 3 == 0 ? inf : -inf);
      case 6: return FormulaValue::boolean(r % 2 == 0);
      case 7: return num(0);
      default: return num(n / 4);
    }
  };
  const GroupedText one{{"[g]"}, {"[g]", "COUNT(*)", "SUM([x])", "MAX([x])", "MIN([x])"}, "", {}};
  const GroupedText general{{"[g]", "[h]"}, {"[g]", "COUNT(*)", "SUM([x])", "MAX([x])", "MIN([x])"}, "", {}};
  std::mt19937_64 random(59);
  std::vector<Row> rows;
  for (std::size_t i = 0; i < 40000; ++i) {
    const std::uint64_t bits = random();
    rows.push_back(r(key(bits), static_cast<double>(bits >> 40 & 1023) / 8 - 50, "c"));
  }
  std::vector<Row> copy;
  for (const Row& row : rows) copy.push_back(clone_row(row));
  GroupingFixture f;
  auto want = f.run(general, std::move(copy));
  auto got = f.run(one, std::move(rows));
  ASSERT_TRUE(want && got);
  EXPECT_GT(want->rows.size(), 6000u);
  EXPECT_EQ(shown(got->rows), shown(want->rows));

  // A run of columns holding the key as doubles finds known groups before the general walk.
  std::vector<double> keys;
  std::vector<double> xs;
  std::vector<Row> as_rows;
  for (std::size_t i = 0; i < 20000; ++i) {
    const std::uint64_t bits = random();
    const std::uint64_t pick = bits % 9;
    keys.push_back(pick == 0 ? -0.0 : pick == 1 ? 0.0 : pick == 2 ? -inf : static_cast<double>(bits / 16 % 5000) / 8);
    xs.push_back(static_cast<double>(bits >> 40 & 1023) / 8);
    const double k = keys.back();
    as_rows.push_back(r(num(k), xs.back(), "c"));
  }
  const std::vector<std::span<const FormulaValue>> values(2);
  const std::vector<std::span<const double>> numbers = {keys, xs};
  const std::vector<std::size_t> positions = {0, 1};
  const GroupedClauses clauses = f.clauses(one);
  GroupForming forming(f.env, clauses);
  for (std::size_t begin = 0; begin < keys.size(); begin += 1000) {
    const ColumnRun run{values, numbers, positions, 3, begin, std::min(keys.size(), begin + 1000)};
    ASSERT_TRUE(forming.add_columns(run));
  }
  auto by_columns = forming.finish(new_plan_node("Scan", "t"));
  auto by_rows = f.run(general, std::move(as_rows));
  ASSERT_TRUE(by_columns && by_rows);
  EXPECT_GT(by_rows->rows.size(), 4000u);
  EXPECT_EQ(shown(by_columns->rows), shown(by_rows->rows));
}

// Clauses grouping by `keys` with COUNT(*), SUM of position `summed` and the DISTINCTCOUNT of
// position `counted` (none: no such total), showing the keys and the totals.
GroupedClauses grouping_key_clauses(std::vector<BoundExpr> keys, std::size_t summed,
                                    std::optional<std::size_t> counted = std::nullopt) {
  GroupedClauses c;
  c.group_by = std::move(keys);
  c.totals.push_back(TotalSpec{"COUNT", {}, {}});
  c.totals.push_back(TotalSpec{"SUM", {}, {}});
  c.totals.back().arguments.push_back(BoundExpr::column(summed));
  if (counted) {
    c.totals.push_back(TotalSpec{"DISTINCTCOUNT", {}, {}});
    c.totals.back().arguments.push_back(BoundExpr::column(*counted));
  }
  for (std::size_t i = 0; i < c.group_by.size() + c.totals.size(); ++i) c.items.push_back(BoundExpr::column(i));
  return c;
}

// Rows fed to a grouping one by one, as runs of columns, or the two by turns, in runs of
// random sizes.
enum class GroupingFeed : std::uint8_t { Rows, Columns, Both };

std::expected<TableRows, QueryError> grouping_fed(const QueryEnv& env, const GroupedClauses& clauses,
                                                  const ColumnRun& whole, GroupingFeed feed,
                                                  core::test::CaseRandom& random) {
  GroupForming forming(env, clauses);
  Row row;
  bool by_rows = feed == GroupingFeed::Rows;
  for (std::size_t begin = whole.begin; begin < whole.end;) {
    const std::size_t end = std::min(whole.end, begin + 1 + random.below(700));
    ColumnRun run = whole;
    run.begin = begin;
    run.end = end;
    if (by_rows) {
      for (std::size_t r = begin; r < end; ++r) {
        run.row_into(r, row);
        if (auto ok = forming.add(row); !ok) return std::unexpected(ok.error());
      }
    } else if (auto ok = forming.add_columns(run); !ok) {
      return std::unexpected(ok.error());
    }
    if (feed == GroupingFeed::Both) by_rows = !by_rows;
    begin = end;
  }
  return forming.finish(new_plan_node("Scan", "t"));
}

// Groups by one to three keys of every kind of value as the key bytes of the rows' values tell
// them apart (`row_key_bytes`, which DISTINCT and the set operations go by): the groups in the
// order of their first rows, with their first rows' values, their counts and sums, whether the
// rows come one by one or as columns of values and of doubles.
TEST(RunGrouping, KeysGroupAsTheirKeyBytesTellRowsApart) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::string long_text(20, 'x');
  const FormulaValue odd[] = {blank(),          txt(""),           txt("a"),       txt("A"),
                              txt(" a"),        txt("a "),         txt("  "),      txt("1"),
                              txt(" 1 "),       num(1),            num(-0.0),      num(0),
                              num(nan),         num(inf),          num(-inf),      test::boolean(true),
                              test::boolean(false), txt(long_text), txt(" " + long_text),
                              txt(long_text + "X"), num(0.5),      txt("0.5"),     txt("\t0.5\n")};
  core::test::CaseRandom random(8711);
  const std::size_t n = 6000;
  std::vector<FormulaValue> mixed;  // position 0
  std::vector<double> doubles;      // position 1
  std::vector<FormulaValue> texts;  // position 2
  std::vector<double> xs;           // position 3
  for (std::size_t i = 0; i < n; ++i) {
    mixed.push_back(random.chance(3) ? odd[random.below(std::size(odd))]
                    : random.chance(2) ? txt(fmt::format("t{}", random.below(400)))
                                       : num(static_cast<double>(random.below(300)) / 2));
    const double few[] = {-0.0, 0.0, nan, inf, -inf, 1e300, 0.25};
    doubles.push_back(random.chance(4) ? few[random.below(std::size(few))] : static_cast<double>(random.below(50)));
    texts.push_back(random.chance(5) ? txt(fmt::format(" w{} ", random.below(40))) : txt(fmt::format("w{}", random.below(40))));
    xs.push_back(static_cast<double>(random.below(1000)) / 8);
  }
  const std::span<const FormulaValue> columns[] = {mixed, {}, texts, {}};
  const std::span<const double> numbers[] = {{}, doubles, {}, xs};
  const std::size_t positions[] = {0, 1, 2, 3};
  const ColumnRun whole{columns, numbers, positions, 5, 0, n};
  const auto col = [](std::size_t i) { return BoundExpr::column(i); };
  // The last three: a constant key, a key no column fills (blank), the same column twice.
  const std::vector<std::vector<BoundExpr>> key_sets = {
      {col(0)},         {col(1)},         {col(2)},
      {col(0), col(1)}, {col(2), col(0)}, {col(0), col(1), col(2)},
      {BoundExpr::constant(txt(" k ")), col(2)}, {col(4), col(1)}, {col(0), col(0)}};
  Row row;
  for (std::size_t s = 0; s < key_sets.size(); ++s) {
    // The groups as the key bytes tell them apart.
    std::vector<std::size_t> key_positions;
    for (const BoundExpr& key : key_sets[s]) {
      const auto* c = std::get_if<bound::Column>(&key.node);
      key_positions.push_back(c != nullptr ? c->index : SIZE_MAX);
    }
    KeyIds seen;
    std::vector<Row> want;
    for (std::size_t r = 0; r < n; ++r) {
      whole.row_into(r, row);
      Row keys;
      for (std::size_t k = 0; k < key_positions.size(); ++k) {
        keys.push_back(key_positions[k] == SIZE_MAX ? std::get<bound::Const>(key_sets[s][k].node).value
                                                    : row[key_positions[k]]);
      }
      const auto [id, added] = seen.add(row_key_bytes(keys));
      if (added) {
        keys.push_back(num(0));
        keys.push_back(num(0));
        want.push_back(std::move(keys));
      }
      Row& group = want[id];
      group[key_positions.size()] = num(group[key_positions.size()].as_number() + 1);
      group[key_positions.size() + 1] = num(group[key_positions.size() + 1].as_number() + xs[r]);
    }
    std::vector<BoundExpr> keys;
    for (const BoundExpr& key : key_sets[s]) keys.push_back(key);
    const GroupedClauses clauses = grouping_key_clauses(std::move(keys), 3);
    for (const GroupingFeed feed : {GroupingFeed::Rows, GroupingFeed::Columns, GroupingFeed::Both}) {
      SCOPED_TRACE(fmt::format("key set {}, feed {}", s, static_cast<int>(feed)));
      GroupingFixture f;
      auto got = grouping_fed(f.env, clauses, whole, feed, random);
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_GT(want.size(), 1u);
      EXPECT_EQ(shown(got->rows), shown(want));
    }
  }
}

// DISTINCTCOUNT of mixed values, as the formula language's own count (the one the rows went
// through before) counts them: a number and a text count once when the number's text is the
// text's, folded; texts once when they are equal trimmed and lower-cased; blanks not at all.
TEST(RunGrouping, DistinctCountOfMixedValuesAsTheFormulaLanguageCounts) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::vector<FormulaValue> values;
    double want;
  };
  const Case cases[] = {
      {{num(2), txt("2"), txt(" 2 "), txt("2.0"), txt("02")}, 3},
      {{txt("2"), num(2)}, 1},
      {{num(-0.0), num(0), txt("0"), txt("-0")}, 2},
      {{num(1e21), txt("1e+21"), txt("1e21"), txt("1E+21")}, 2},
      {{num(0.1 + 0.2), txt("0.30000000000000004"), num(0.3), txt(" 0.3")}, 2},
      {{num(1.5), txt("1.50"), txt("1.5")}, 2},
      {{num(5e-324), txt("5e-324"), num(-5e-324)}, 2},
      {{num(123456789012), txt("123456789012"), num(-5), txt("-5"), txt("- 5")}, 3},
      {{txt("East"), txt("east "), txt("EAST"), txt("\u00A0east\u3000"), txt("\u00C9"), txt("\u00E9")}, 2},
      {{test::boolean(true), txt("TRUE"), txt(" true"), test::boolean(false), txt("1"), num(1)}, 3},
      {{num(inf), num(-inf), num(nan), num(inf)}, 3},
      {{blank(), txt(""), txt("  "), txt("\t")}, 1},
      {{blank(), txt("")}, 0},
      {{txt("x"), txt("xx"), txt(std::string(40, 'x')), txt(std::string(40, 'X') + " "), num(7)}, 4},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(fmt::format("case {}", i));
    // The formula language's count of the same values.
    EXPECT_EQ(formula::aggregate_by_name("DISTINCTCOUNT", c.values), num(c.want));
    // One group of the case's values, and a second group of them all in another order before
    // it, so that values the groups share count in each.
    std::vector<FormulaValue> values;
    std::vector<double> keys;
    for (const Case& other : cases) {
      for (auto it = other.values.rbegin(); it != other.values.rend(); ++it) {
        values.push_back(*it);
        keys.push_back(1);
      }
    }
    for (const FormulaValue& v : c.values) {
      values.push_back(v);
      keys.push_back(2);
    }
    std::vector<FormulaValue> everything(values.begin(), values.end() - static_cast<std::ptrdiff_t>(c.values.size()));
    const double all = formula::aggregate_by_name("DISTINCTCOUNT", everything).as_number();
    const std::vector<double> xs(values.size(), 1.0);
    const std::span<const FormulaValue> columns[] = {{}, values, {}};
    const std::span<const double> numbers[] = {keys, {}, xs};
    const std::size_t positions[] = {0, 1, 2};
    const ColumnRun whole{columns, numbers, positions, 3, 0, values.size()};
    std::vector<BoundExpr> key;
    key.push_back(BoundExpr::column(0));
    const GroupedClauses clauses = grouping_key_clauses(std::move(key), 2, 1);
    core::test::CaseRandom random(31 + i);
    for (const GroupingFeed feed : {GroupingFeed::Rows, GroupingFeed::Columns, GroupingFeed::Both}) {
      GroupingFixture f;
      auto got = grouping_fed(f.env, clauses, whole, feed, random);
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(shown(got->rows),
                (std::vector<std::string>{fmt::format("1 {} {} {}", everything.size(), everything.size(), all),
                                          fmt::format("2 {} {} {}", c.values.size(), c.values.size(), c.want)}));
    }
  }
}

// Keys and total arguments that are expressions (IF, SWITCH, MOD, text functions, arithmetic)
// group and total alike whether the rows come one by one or as columns, over keys with blanks,
// texts that read as numbers or dates, and texts that differ only by case or spaces: the groups
// in the order of their first rows, their first keys and every total.
TEST(RunGrouping, ExpressionKeysAndTotalsOfColumnsAsRowByRow) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const FormulaValue g_pool[] = {blank(), txt(""), txt(" 12 "), txt("12"), num(12), txt("2024-01-05"), num(-0.0),
                                 num(0.2), txt("abc"), txt("ABC "), test::boolean(true), num(-7.5), txt("0.1")};
  const std::string_view h_pool[] = {"apple", "Apple", " apple ", "", "  ", "banana", "BANANA", "b", "12", "éclair",
                                     "Éclair", "kiwi fruit"};
  const double x_pool[] = {-0.0, 0.0, 3, 4, 5.5, 6, -13, 1e300, nan, 0.25};
  core::test::CaseRandom random(4402);
  const std::size_t n = 3000;
  std::vector<FormulaValue> gs;  // position 0, mixed
  std::vector<double> xs;        // position 1, doubles
  std::vector<FormulaValue> hs;  // position 2, texts and blanks
  for (std::size_t i = 0; i < n; ++i) {
    gs.push_back(random.chance(2) ? g_pool[random.below(std::size(g_pool))] : num(static_cast<double>(random.below(40))));
    xs.push_back(random.chance(3) ? x_pool[random.below(std::size(x_pool))] : static_cast<double>(random.below(100)) / 4);
    hs.push_back(random.chance(20) ? blank()
                 : random.chance(2)
                     ? txt(std::string(h_pool[random.below(std::size(h_pool))]))
                     : txt(fmt::format("{}w{}", static_cast<char>('a' + random.below(26)), random.below(30))));
  }
  const std::span<const FormulaValue> columns[] = {gs, {}, hs};
  const std::span<const double> numbers[] = {{}, xs, {}};
  const std::size_t positions[] = {0, 1, 2};
  const ColumnRun whole{columns, numbers, positions, 3, 0, n};
  const std::vector<std::string_view> totals = {
      "COUNT(*)",
      "SUM(IF(MOD([x], 3) = 0, [x], 0))",
      "SUM(SWITCH(MOD([x], 4), 0, [x], 1, [g], 2, LEN([h]), 0))",
      "SUM(IF([g] < 0.25, 1, 0))",
      "AVERAGE([g] * 2 + [x])",
      "MAX(UPPER([h]))",
      "MIN(TRIM([h]))",
      "DISTINCTCOUNT(LOWER([h]))",
      "DISTINCTCOUNT(MOD([x], 7))",
      "MEDIAN(IF([x] > 3, [g], [h]))",
      "COUNT(LEFT([h], 2))",
      "SUM(ABS(ROUND([x] / 3, 1)))",
      "MAX(STARTSWITH([h], 'a') OR CONTAINS([h], 'an'))",
  };
  const std::vector<std::vector<std::string_view>> key_sets = {
      {},
      {"MOD([x], 10)"},
      {"LEFT([h], 1)", "[g]"},
      {"UPPER([h])"},
      {"[g] + 0"},
      {"[x] > 5", "TRIM([h])"},
      {"IF([x] > 5, [h], [g])"},
      {"MOD([x], 10)", "LEFT([h], 1)", "[g]"},
      {"RIGHT([h], 1)", "MOD([x], 2)"},
  };
  for (std::size_t s = 0; s < key_sets.size(); ++s) {
    GroupedText text;
    text.group_by = key_sets[s];
    text.items = key_sets[s];
    text.items.insert(text.items.end(), totals.begin(), totals.end());
    GroupingFixture f;
    const GroupedClauses clauses = f.clauses(text);
    std::optional<std::vector<std::string>> want;
    for (const GroupingFeed feed : {GroupingFeed::Rows, GroupingFeed::Columns, GroupingFeed::Both}) {
      SCOPED_TRACE(fmt::format("key set {}, feed {}", s, static_cast<int>(feed)));
      auto got = grouping_fed(f.env, clauses, whole, feed, random);
      ASSERT_TRUE(got) << got.error().message;
      if (!want) {
        want = shown(got->rows);
        EXPECT_GT(want->size(), s == 0 ? 0u : 1u);
        continue;
      }
      EXPECT_EQ(shown(got->rows), *want);
    }
  }
}

// Every call of ABS in `e` made a call of a function that does not exist, which fails on
// each row that reaches it: what the binder never lets through, but a failing call must end the
// grouping as the row evaluator ends it.
void grouping_failing_calls(BoundExpr& e) {
  if (auto* call = std::get_if<bound::Call>(&e.node)) {
    if (call->name == "ABS") {
      e = BoundExpr(bound::Call{"NOSUCHFN", {}, nullptr});
      return;
    }
    for (BoundExpr& a : call->args) grouping_failing_calls(a);
  } else if (auto* b = std::get_if<bound::Binary>(&e.node)) {
    grouping_failing_calls(*b->left);
    grouping_failing_calls(*b->right);
  }
}

// A total argument or key that fails on some rows ends the grouping with the error of the first
// row that fails, whether the rows come one by one or as columns.
TEST(RunGrouping, FailingExpressionOfColumnsAsRowByRow) {
  std::vector<double> xs;
  std::vector<FormulaValue> hs;
  for (std::size_t i = 0; i < 3000; ++i) {
    xs.push_back(i == 2345 ? 99 : static_cast<double>(i % 7));
    hs.push_back(txt(fmt::format("h{}", i % 5)));
  }
  const std::span<const FormulaValue> columns[] = {{}, hs};
  const std::span<const double> numbers[] = {xs, {}};
  const std::size_t positions[] = {1, 2};
  const ColumnRun whole{columns, numbers, positions, 3, 0, xs.size()};
  const QueryError want = QueryError::make("Unknown function NOSUCHFN()", 50006);
  const std::vector<GroupedText> cases = {
      {{"LEFT([h], 1)"}, {"SUM(IF([x] > 50, ABS([g]), [x]))"}, {}, {}},
      {{"IF([x] > 50, ABS([g]), MOD([x], 3))"}, {"COUNT(*)"}, {}, {}},
      {{}, {"SUM(MOD([x], 3))", "MAX(IF([x] = 99, ABS([g]), UPPER([h])))"}, {}, {}},
  };
  core::test::CaseRandom random(77);
  for (std::size_t c = 0; c < cases.size(); ++c) {
    GroupingFixture f;
    GroupedClauses clauses = f.clauses(cases[c]);
    for (BoundExpr& key : clauses.group_by) grouping_failing_calls(key);
    for (TotalSpec& total : clauses.totals) {
      for (BoundExpr& a : total.arguments) grouping_failing_calls(a);
    }
    for (const GroupingFeed feed : {GroupingFeed::Rows, GroupingFeed::Columns, GroupingFeed::Both}) {
      SCOPED_TRACE(fmt::format("case {}, feed {}", c, static_cast<int>(feed)));
      auto got = grouping_fed(f.env, clauses, whole, feed, random);
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), want);
    }
  }
}

// HAVING reads the group's keys and totals, shown or not, collected or summed; only the groups
// that pass become rows, in their order, with every value they would have had.
TEST(RunGrouping, HavingOnKeysAndTotals) {
  struct Case {
    GroupedText select;
    std::vector<std::string> want;
  };
  // g a..d with x summing to 1, 5, 3, 10; h p or q.
  const auto rows = [] {
    return std::vector<Row>{r(txt("a"), 1, "p"), r(txt("b"), 2, "q"), r(txt("c"), 3, "p"),
                            r(txt("b"), 3, "p"), r(txt("d"), 4, "q"), r(txt("d"), 6, "q")};
  };
  const Case cases[] = {
      {{{"[g]"}, {"[g]", "SUM([x])"}, "[g] <> 'b' AND SUM([x]) > 2", {}}, {"'c' 3", "'d' 10"}},
      {{{"[g]"}, {"[g]"}, "[g] >= 'c'", {}}, {"'c'", "'d'"}},
      {{{"[g]", "[h]"}, {"[g]", "[h]", "COUNT(*)"}, "[h] = 'p'", {}}, {"'a' 'p' 1", "'c' 'p' 1", "'b' 'p' 1"}},
      {{{"[g]", "[h]"}, {"SUM([x])"}, "[g] = 'a' OR [h] = 'q'", {{"SUM([x])", true}}}, {"10", "2", "1"}},
      {{{"[g]"}, {"[g]", "MEDIAN([x])", "DISTINCTCOUNT([h])"}, "MEDIAN([x]) >= 2.5", {}},
       {"'b' 2.5 2", "'c' 3 1", "'d' 5 1"}},
      {{{"[g]"}, {"[g]", "COUNT(*)"}, "DISTINCTCOUNT([h]) = 2 OR MAX([x]) = 1", {}}, {"'a' 1", "'b' 2"}},
      {{{"[g]"}, {"[g]"}, "SUM([x]) > 100", {}}, {}},
      {{{}, {"COUNT(*)", "SUM([x])"}, "COUNT(*) = 6", {}}, {"6 19"}},
      {{{"[h]"}, {"[h]", "RANK(SUM([x]))"}, "MIN([x]) > 1", {}}, {"'q' 1"}},
  };
  for (const auto& c : cases) {
    GroupingFixture f;
    auto got = f.run(c.select, rows());
    const std::string what = std::string(c.select.having);
    ASSERT_TRUE(got) << what << ": " << got.error().message;
    EXPECT_EQ(shown(got->rows), c.want) << what;
    EXPECT_EQ(got->plan.rows_out, c.want.size()) << what;
  }
}

// SUM, AVERAGE, MIN, MAX and COUNT of mixed values, and of doubles some of them not finite, over
// thousands of groups: each group's totals are the formula language's totals of the list of its
// values, to the bit, whether the rows come one by one or as columns. The keys are mostly whole
// numbers in a span that does not start at 0, some runs spoiled by one that is not.
TEST(RunGrouping, TotalsOfManyGroupsAsTheFormulaLanguageTotalsTheirValues) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const FormulaValue odd[] = {num(-0.0),   num(0),      num(1e308),  num(-1e308), num(inf),  num(-inf),
                              num(nan),    txt("12"),   txt(" 2.5 "), txt("abc"), txt(""),   blank(),
                              test::boolean(true)};
  const double odd_keys[] = {-0.0, 2.5, nan, -7, 1e300};
  const double odd_doubles[] = {-0.0, nan, inf, -inf, 1e308};
  core::test::CaseRandom random(6204);
  const std::size_t n = 20000;
  std::vector<double> keys;          // position 0
  std::vector<FormulaValue> mixed;   // position 1
  std::vector<double> doubles;       // position 2
  for (std::size_t i = 0; i < n; ++i) {
    keys.push_back(random.chance(300) ? random.pick(odd_keys) : static_cast<double>(1000 + random.below(3000)));
    mixed.push_back(random.chance(6) ? random.pick(odd) : num(static_cast<double>(random.below(4000)) / 4 - 300));
    doubles.push_back(random.chance(50) ? random.pick(odd_doubles) : static_cast<double>(random.below(1000)) / 8);
  }
  const std::span<const FormulaValue> columns[] = {{}, mixed, {}};
  const std::span<const double> numbers[] = {keys, {}, doubles};
  const std::size_t positions[] = {0, 1, 2};
  const ColumnRun whole{columns, numbers, positions, 3, 0, n};
  const char* const names[] = {"SUM", "AVERAGE", "MIN", "MAX", "COUNT"};
  GroupedClauses clauses;
  clauses.group_by.push_back(BoundExpr::column(0));
  for (const char* name : names) {
    for (const std::size_t p : {1, 2}) {
      clauses.totals.push_back(TotalSpec{name, {}, {}});
      clauses.totals.back().arguments.push_back(BoundExpr::column(p));
    }
  }
  clauses.totals.push_back(TotalSpec{"COUNT", {}, {}});  // COUNT(*)
  for (std::size_t i = 0; i < 1 + clauses.totals.size(); ++i) clauses.items.push_back(BoundExpr::column(i));
  // Per group in the order of its first row: its key and the values of each argument.
  KeyIds seen;
  std::vector<std::array<std::vector<FormulaValue>, 3>> lists;
  for (std::size_t r = 0; r < n; ++r) {
    const FormulaValue key = num(keys[r]);
    const auto [id, added] = seen.add(row_key_bytes(std::span(&key, 1)));
    if (added) lists.push_back({std::vector<FormulaValue>{key}, {}, {}});
    lists[id][1].push_back(mixed[r]);
    lists[id][2].push_back(num(doubles[r]));
  }
  std::vector<Row> want;
  for (const auto& list : lists) {
    Row row{list[0].front()};
    for (const char* name : names) {
      for (const std::size_t p : {1, 2}) row.push_back(formula::aggregate_by_name(name, list[p]));
    }
    row.push_back(num(static_cast<double>(list[1].size())));
    want.push_back(std::move(row));
  }
  ASSERT_GT(want.size(), 2000u);
  for (const GroupingFeed feed : {GroupingFeed::Rows, GroupingFeed::Columns, GroupingFeed::Both}) {
    SCOPED_TRACE(fmt::format("feed {}", static_cast<int>(feed)));
    GroupingFixture f;
    auto got = grouping_fed(f.env, clauses, whole, feed, random);
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_EQ(got->rows.size(), want.size());
    for (std::size_t g = 0; g < want.size(); ++g) {
      ASSERT_TRUE(same_bits(got->rows[g], want[g]))
          << "group " << g << ":\n" << shown({got->rows[g]}).front() << "\nagainst\n" << shown({want[g]}).front();
    }
  }
}

}  // namespace
}  // namespace tabrix::query
