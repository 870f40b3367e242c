#include "select/bind/summary_calcs.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "select/query_bind_support.hpp"
#include "select/bind/bind.hpp"

namespace tabrix::query {
namespace summary_calcs_test {

using test::BindFixture;
using test::Refusal;

DatasetTableView& dataset(BindFixture& fx, std::string_view name) {
  for (DatasetTableView& d : fx.host.datasets) {
    if (d.name == name) return d;
  }
  ADD_FAILURE() << name;
  return fx.host.datasets.front();
}

// The sample tables with calculations on Sales and Customers; Cities offers none.
struct CalcFixture : BindFixture {
  CalcFixture() {
    dataset(*this, "Sales").summary_calculations = {
        {"Total", "SUM([Amount])", {7}},
        {"Twice", "[total] * 2", {7}},
        {"Thrice", "[Twice] + [Total]", {7}},
        {"Loop", "[Loop] + 1", {7}},
        {"Ping", "[Pong]", {7}},
        {"Pong", "1 + [Ping]", {7}},
        {"Broken", "SUM(", {7}},
        {"Empty", "", {7}},
        {"Region", "'never used'", {7}},
        {"ByCustomer", "customers[Name]", {7, 8}},
        {"ByCities", "Cities[City]", {7, 9}},
        {"BothOrders", "Orders[Id]", {7, 10}},
        {"OwnQualified", "Sales[Amount] + 'finance.sales'[Amount] + Customers[Total]", {7, 8}},
        {"Ghost", "[Nowhere] * 2", {7}},
        {"Big", "[Amount] > 100", {7}},
        {"BigEast", "[Amount] > 100 AND [Region] = 'East'", {7}},
        {"SalesRegion", "[Region]", {7}},
        {"\xC3\xA9marge", "[Amount]", {7}},  // "émarge"
    };
    dataset(*this, "Customers").summary_calculations = {
        {"Total", "COUNT([Id])", {8}},
        {"Amount", "'customers never win'", {8}},
    };
  }

  std::vector<TableInScope> tables(std::string_view query) {
    auto t = from(query);
    EXPECT_TRUE(t.has_value()) << query;
    return t ? std::move(*t) : std::vector<TableInScope>{};
  }
};

Expr formula(std::string_view text) {
  auto e = parse_query_formula(text);
  EXPECT_TRUE(e.has_value()) << text;
  return e ? std::move(*e) : Expr{};
}

TEST(SummaryCalculations, ReferencesBecomeFormulasPinnedToTheirTable) {
  struct Case {
    const char* from;
    const char* expr;
    const char* expected;
  };
  const Case cases[] = {
      {"SELECT 1 FROM Finance.Sales s", "[total]", "SUM(s[Amount])"},
      {"SELECT 1 FROM Finance.Sales s", "s[Total] + 1", "SUM(s[Amount]) + 1"},
      {"SELECT 1 FROM Finance.Sales", "[Total]", "SUM(sales[Amount])"},
      // Three levels, every field in the calculation's own table.
      {"SELECT 1 FROM Finance.Sales s", "[Thrice]", "SUM(s[Amount]) * 2 + SUM(s[Amount])"},
      // A column wins over a calculation of the same name, in its own table or another one.
      {"SELECT 1 FROM Finance.Sales s", "[Region]", "[Region]"},
      {"SELECT 1 FROM Finance.Sales s", "s[Region]", "s[Region]"},
      {"SELECT 1 FROM Finance.Sales s JOIN Customers c ON c.Id = s.Amount", "[Amount]", "[Amount]"},
      {"SELECT 1 FROM Finance.Sales s JOIN Customers c ON c.Id = s.Amount", "c[Amount]", "'customers never win'"},
      {"SELECT 1 FROM Finance.Sales s JOIN Customers c ON c.Id = s.Amount", "s[total]", "SUM(s[Amount])"},
      {"SELECT 1 FROM Finance.Sales s JOIN Customers c ON c.Id = s.Amount", "c[total]", "COUNT(c[Id])"},
      // A dataset qualifier reaches that dataset's table, by its reference name, and never its
      // calculations; the own dataset's name (with or without folder) stays in the own table.
      {"SELECT 1 FROM Finance.Sales s JOIN Customers c ON c.Id = s.Amount", "[ByCustomer]", "c[Name]"},
      {"SELECT 1 FROM Finance.Sales s JOIN Customers ON customers.Id = s.Amount", "[OwnQualified]",
       "s[Amount] + s[Amount] + customers[Total]"},
      // Neither a column nor a calculation: left for the binder.
      {"SELECT 1 FROM Finance.Sales s", "[Nope] + s[Nope]", "[Nope] + s[Nope]"},
      {"SELECT 1 FROM Finance.Sales s", "[Total] > 3 AND [Region] = 'x'", "SUM(s[Amount]) > 3 AND [Region] = 'x'"},
      // No table offers calculations: nothing is looked at.
      {"SELECT 1 FROM Cities", "[Total] + [Loop]", "[Total] + [Loop]"},
  };
  for (const Case& c : cases) {
    CalcFixture fx;
    const auto tables = fx.tables(c.from);
    const Expr written = formula(c.expr);
    auto expanded = expand_summary_calculations(tables, written);
    ASSERT_TRUE(expanded.has_value()) << c.expr << ": " << expanded.error().message;
    EXPECT_TRUE(exprs_equal(*expanded, formula(c.expected))) << c.from << " / " << c.expr;
  }
}

// Each node put in place of a reference is shown at the reference, so a binder's error about a
// formula points at the name the query wrote.
TEST(SummaryCalculations, FormulaNodesCarryTheReferenceSpan) {
  CalcFixture fx;
  const auto tables = fx.tables("SELECT 1 FROM Finance.Sales s");
  const Expr written = formula("1 + [Thrice]");
  auto expanded = expand_summary_calculations(tables, written);
  ASSERT_TRUE(expanded.has_value()) << expanded.error().message;
  const auto& sum = std::get<expr::Binary>(expanded->node);
  std::vector<const Expr*> nodes{sum.right.get()};
  std::size_t seen = 0;
  while (!nodes.empty()) {
    const Expr* e = nodes.back();
    nodes.pop_back();
    ++seen;
    EXPECT_EQ(e->start, 4U);
    EXPECT_EQ(e->end, 12U);
    for (const Expr* child : expr_children(*e)) nodes.push_back(child);
  }
  EXPECT_EQ(seen, 7U);  // (SUM(s[Amount]) * 2) + SUM(s[Amount])
  EXPECT_TRUE(std::holds_alternative<expr::Field>(std::get<expr::Binary>(written.node).right->node));
}

TEST(SummaryCalculations, RefusalsAtTheReference) {
  auto unreadable = parse_query_formula("SUM(");
  ASSERT_FALSE(unreadable.has_value());
  const std::vector<Refusal> cases = {
      {"SELECT [total] FROM Finance.Sales s JOIN Customers c ON c.Id = s.Amount",
       "[total] is in more than one table: write s[total] or c[total]", 209, "[total]"},
      {"SELECT [Loop] FROM Finance.Sales", "[Loop] names itself through other Summary Calculations ([Loop] > [Loop]), "
                                           "so it can't be worked out", 50006, "[Loop]"},
      {"SELECT 2 * [ping] FROM Finance.Sales",
       "[Ping] names itself through other Summary Calculations ([Ping] > [Pong] > [Ping]), so it can't be worked out",
       50006, "[ping]"},
      {"SELECT [Broken] FROM Finance.Sales",
       "Summary Calculation [Broken] has a formula that can't be read: " + unreadable.error().message, 50006,
       "[Broken]"},
      {"SELECT [Region] FROM Finance.Sales GROUP BY [Region] HAVING [Empty]",
       "Summary Calculation [Empty] has a formula that can't be read: Enter a formula", 50006, "[Empty]"},
      {"SELECT [ByCities] FROM Finance.Sales", "[ByCities] reads Cities, so join Cities to use it here", 4104,
       "[ByCities]"},
      {"SELECT [BothOrders] FROM Finance.Sales s JOIN East.Orders e ON e.Id = s.Amount JOIN West.Orders w ON w.Id = "
       "s.Amount",
       "[BothOrders] reads Orders, which this query joins more than once. Join it once to use [BothOrders]", 4104,
       "[BothOrders]"},
      // What the binder finds wrong inside a formula is shown at the reference.
      {"SELECT [Region] FROM Finance.Sales s ORDER BY [Ghost]", "Unknown column [Nowhere] in s", 207, "[Ghost]"},
      {"SELECT [Region] FROM Finance.Sales s WHERE [Total] > 1", "", 147, "[Total]"},
      // ON and WHERE expand too.
      {"SELECT 1 FROM Finance.Sales s JOIN Customers c ON c.Id = s.Amount AND [Pong] = 1",
       "[Pong] names itself through other Summary Calculations ([Pong] > [Ping] > [Pong]), so it can't be worked out",
       50006, "[Pong]"},
      {"SELECT 1 FROM Finance.Sales s WHERE [Empty]",
       "Summary Calculation [Empty] has a formula that can't be read: Enter a formula", 50006, "[Empty]"},
      // Only ASCII letters fold: É is no match for é.
      {"SELECT [\xC3\x89marge] FROM Finance.Sales", "Unknown column [\xC3\x89marge]", 207, "[\xC3\x89marge]"},
  };
  for (const Refusal& c : cases) {
    CalcFixture fx;
    test::expect_refusal(fx.select(c.text), c);
  }
}

std::vector<std::string> names(const BoundSelect& s) {
  std::vector<std::string> out;
  for (const ResultColumn& c : s.columns) out.push_back(c.name);
  return out;
}

TEST(SummaryCalculations, UnaliasedReferencesNameTheirColumnAsTheCalculationIsSpelt) {
  CalcFixture fx;
  auto s = fx.select("SELECT [total], [region], [Amount] + 1, s[twice], [Total] AS t, [\xC3\xA9MARGE] "
                     "FROM Finance.Sales s GROUP BY [Region], [Amount]");
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_EQ(names(*s), (std::vector<std::string>{"Total", "region", "Column3", "Twice", "t", "\xC3\xA9marge"}));
  EXPECT_TRUE(s->grouped());  // the calculation's SUM makes the SELECT grouped
}

TEST(SummaryCalculations, ConditionsSplitAndPushAfterExpansion) {
  CalcFixture fx;
  // The calculation's own AND splits into two conditions handed to s; the ON's calculation
  // becomes the join key.
  auto s = fx.select("SELECT 1 FROM Finance.Sales s JOIN Customers c ON c.Region = [SalesRegion] WHERE [BigEast]");
  ASSERT_TRUE(s.has_value()) << s.error().message;
  ASSERT_EQ(s->joins.size(), 1U);
  ASSERT_EQ(s->joins[0].keys.size(), 1U);
  EXPECT_EQ(std::get<bound::Column>(s->joins[0].keys[0].left.node).index, 0U);  // s.Region
  EXPECT_EQ(s->tables[0].conditions.size(), 2U);
  EXPECT_TRUE(s->where.empty());
}

// Cities in scope with `count` calculations named `prefix` and a number, each but the last with
// `link` filled with the next one's number as its formula; the last is 1.
std::vector<TableInScope> calculation_chain(CalcFixture& fx, std::string_view prefix, std::string_view link,
                                            int count) {
  auto& calcs = dataset(fx, "Cities").summary_calculations;
  for (int i = 0; i < count; ++i) {
    calcs.push_back({fmt::format("{}{}", prefix, i), i + 1 == count ? "1" : fmt::format(fmt::runtime(link), i + 1),
                     {9}});
  }
  return fx.tables("SELECT 1 FROM Cities");
}

// C0 > C1 > … > C39, each naming the next.
TEST(SummaryCalculations, NestingIsBounded) {
  CalcFixture fx;
  const auto tables = calculation_chain(fx, "C", "[C{}] + 1", 40);
  const std::size_t deepest_allowed = 40 - kMaxSummaryNesting;  // its chain holds kMaxSummaryNesting names
  auto fits = expand_summary_calculations(tables, formula(fmt::format("[C{}]", deepest_allowed)));
  EXPECT_TRUE(fits.has_value()) << fits.error().message;
  auto deeper = expand_summary_calculations(tables, formula(fmt::format("[C{}]", deepest_allowed - 1)));
  ASSERT_FALSE(deeper.has_value());
  EXPECT_EQ(deeper.error(), QueryError::at(fmt::format("[C{}] nests Summary Calculations more than {} deep, so it "
                                                       "can't be worked out",
                                                       deepest_allowed - 1, kMaxSummaryNesting),
                                           50004, 0, 4));
}

// E0 names E1 twice, E1 names E2 twice, …: the expansion would double twenty times over.
TEST(SummaryCalculations, GrowthIsBounded) {
  CalcFixture fx;
  const auto tables = calculation_chain(fx, "E", "[E{0}] * [e{0}]", 20);
  auto grown = expand_summary_calculations(tables, formula("[E0]"));
  ASSERT_FALSE(grown.has_value());
  EXPECT_EQ(grown.error(),
            QueryError::at(fmt::format("[E0] grows past {} parts once its Summary Calculations are put in place, so it "
                                       "can't be worked out",
                                       kMaxSummaryNodes),
                           50004, 0, 4));
  EXPECT_TRUE(expand_summary_calculations(tables, formula("[E12]")).has_value());  // 2^7 terms
}

}  // namespace summary_calcs_test
}  // namespace tabrix::query
