/*
 * Checks how a dataset's table filter is split at its ANDs and bound onto a table in scope, how
 * the same kind of filter is checked against a dataset view alone, and how a view's columns and
 * restrictions are listed. The view builder supplies the source of the table builder, so names,
 * order and restrictions must agree between the two. Binding changes the table in place, so the
 * tests build a fresh one for each filter they bind.
 */
#include "tabrix-query/select/bind/table_filters.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "select/fake_host.hpp"
#include "tabrix-query/select/bind/index_conditions.hpp"
#include "tabrix-query/syntax/parser.hpp"

namespace tabrix::query {
namespace table_filters_test {

// Finance.Sales: stored Region (text), Amount (number), Secret (personal), Internal (hidden);
// calculated Double.
DatasetTableView filtered_sales_view() {
  DatasetTableView view;
  view.folder = "Finance";
  view.name = "Sales";
  view.number = 41;
  view.stored_columns = {{"Region", formula::FormulaType::Text},
                         {"Amount", formula::FormulaType::Number},
                         {"Secret", formula::FormulaType::Text},
                         {"Internal", formula::FormulaType::Text}};
  view.calculated_fields = {{"Double", "[Amount] * 2", formula::FormulaType::Number}};
  // Spelt in another case than the stored column Secret, so the restriction only takes hold if
  // names are matched without regard to case.
  view.personal_columns = {"SECRET"};
  view.hidden_columns = {"Internal"};
  return view;
}

// As the FROM binder makes it for "FROM Finance.Sales AS s", with one WHERE condition already
// there.
TableInScope filtered_sales_table() {
  TableInScope table;
  table.source = filtered_sales_view();
  // Keys are lower case, and the value tells the two restrictions apart: true for personal, false
  // for hidden. This must stay in step with the view's two lists.
  table.restricted = {{"secret", true}, {"internal", false}};
  // Stored columns come first and the calculated one last, which puts Double at index 4. The index
  // and used-mark checks below rely on this order.
  table.columns = {{"Region", ValueKind::Text},
                   {"Amount", ValueKind::Number},
                   {"Secret", ValueKind::Text},
                   {"Internal", ValueKind::Text},
                   {"Double", ValueKind::Number}};
  table.display_name = "Finance.Sales AS s";
  table.ref_name = "s";
  // Not zero, so that the two ways of numbering differ: Region is 0 in the table's own row but
  // would be 3 in the scope row.
  table.first_column = 3;
  table.column_count = table.columns.size();
  // Has to follow the column list, since the marks are sized from it: five columns, five marks.
  table.used = UsedColumns(table.columns.size());
  // A constant TRUE plays the WHERE condition. It is easy to recognise, so tests can tell where it
  // ends up and whether anything was added around it.
  table.conditions.push_back(BoundExpr::constant(FormulaValue::boolean(true)));
  return table;
}

Expr filter_expr(std::string_view text) {
  // Text that can't be parsed fails the test and yields a default Expr, so the empty result is
  // never read.
  auto e = parse_query_formula(text);
  EXPECT_TRUE(e.has_value()) << text;
  return e ? std::move(*e) : Expr{};
}

TEST(BindTableFilter, ConjunctsGoFirstWithTheirIndexConditions) {
  test::EnvFixture fixture;
  const QueryEnv env = fixture.env();
  TableInScope table = filtered_sales_table();
  ASSERT_TRUE(bind_table_filter(env, table, filter_expr("[Region] = 'West' AND [Amount] >= 100 AND [Double] > 3")));

  // Three conjuncts from the filter plus the TRUE that was there before. The filter's go in front
  // in written order, which moves TRUE from index 0 to index 3.
  ASSERT_EQ(table.conditions.size(), 4u);
  // Bound over the table's own row, whatever its place in the scope row.
  const auto* first = std::get_if<bound::Binary>(&table.conditions[0].node);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(std::get<bound::Column>(first->left->node).index, 0u);
  EXPECT_EQ(std::get<bound::Column>(std::get<bound::Binary>(table.conditions[2].node).left->node).index, 4u);
  EXPECT_EQ(std::get<bound::Const>(table.conditions[3].node).value, FormulaValue::boolean(true));

  // Region and Amount are stored columns and give an index condition on top of their bound one.
  // The conjunct on the calculated Double stays a bound condition only.
  ASSERT_EQ(table.index_conditions.size(), 2u);
  EXPECT_EQ(table.index_conditions[0].column, "Region");
  // A single equality becomes a key list with one entry, its text in the case it was written in.
  EXPECT_EQ(std::get<index_condition::Equals>(table.index_conditions[0].test).keys,
            std::vector<IndexKey>{IndexKey{std::string("West")}});
  EXPECT_EQ(table.index_conditions[1].column, "Amount");
  const auto& range = std::get<index_condition::Range>(table.index_conditions[1].test);
  // From [Amount] >= 100: the lower bound is 100 and included, and the upper end stays open.
  EXPECT_EQ(range.lower, std::optional<IndexKey>(100.0));
  EXPECT_TRUE(range.lower_inclusive);
  EXPECT_EQ(range.upper, std::nullopt);

  // Columns the filter reads count as used by the query: Region, Amount and Double at indexes 0, 1
  // and 4. Secret and Internal stay unmarked.
  EXPECT_EQ(table.used.snapshot(), (std::vector<std::uint8_t>{1, 1, 0, 0, 1}));
}

TEST(BindTableFilter, TheDatasetsOwnNameQualifiesInAnyCaseAndTheAliasDoesNot) {
  struct Case {
    const char* filter;
    std::optional<std::uint32_t> error;
  };
  // The table's reference name is s, yet s[Region] is refused, so a filter is not resolved through
  // the query's alias. The folder alone is no qualifier either.
  const std::vector<Case> cases = {
      {"SALES[Region] = 'x'", std::nullopt},
      {"sales[Amount] > 1", std::nullopt},
      {"s[Region] = 'x'", kQueryUnknownTable},
      {"Finance[Region] = 'x'", kQueryUnknownTable},
  };
  for (const Case& c : cases) {
    test::EnvFixture fixture;
    TableInScope table = filtered_sales_table();
    const auto result = bind_table_filter(fixture.env(), table, filter_expr(c.filter));
    EXPECT_EQ(result ? std::nullopt : std::optional<std::uint32_t>(result.error().number), c.error) << c.filter;
  }
}

// The first conjunct that does not bind ends the step with the binder's error, and nothing of the
// filter reaches the table, not even the conjuncts bound before it.
TEST(BindTableFilter, AFilterThatDoesNotBindLeavesTheTableAsItWas) {
  struct Case {
    const char* filter;
    QueryError error;
  };
  // Spans are offsets into the filter text with the end excluded: in the first case [Missing]
  // starts at 19 and is 9 characters long, so it ends at 28. A hidden column gives the same error
  // number as a missing one, while a personal column has its own.
  const std::vector<Case> cases = {
      {"[Region] = 'x' AND [Missing] = 1", {"", kScriptUnknownName, 19, 28}},
      {"[Amount] > 0 AND SUM([Amount]) > 1",
       {"SUM() is a total, which can't be used in a table filter. Use HAVING, or total in a subquery first",
        kQueryMisplacedTotal, 17, 30}},
      {"[Region] = 'x' AND [Secret] = 'y'", {"", kQueryPersonalData, 19, 27}},
      {"[Internal] = 'y'", {"", kScriptUnknownName, 0, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    test::EnvFixture fixture;
    TableInScope table = filtered_sales_table();
    const auto result = bind_table_filter(fixture.env(), table, filter_expr(c.filter));
    ASSERT_FALSE(result.has_value());
    // Cases that leave the message out are held to the number and span only.
    if (!c.error.message.empty()) {
      EXPECT_EQ(result.error().message, c.error.message);
    }
    EXPECT_EQ(result.error().number, c.error.number);
    EXPECT_EQ(result.error().start, c.error.start);
    EXPECT_EQ(result.error().end, c.error.end);
    // Only the TRUE from the builder is left. In the first case [Region] = 'x' binds before
    // [Missing] fails, so its condition, its index condition and its used mark must all be held
    // back until the whole filter has bound.
    EXPECT_EQ(table.conditions.size(), 1u);
    EXPECT_TRUE(table.index_conditions.empty());
    EXPECT_EQ(table.used.snapshot(), (std::vector<std::uint8_t>(5, 0)));
  }
}

TEST(BindTableFilter, TempTablesAndSubqueriesAreNeverFiltered) {
  test::EnvFixture fixture;
  TableInScope temp = filtered_sales_table();
  // Only the source is replaced. Columns, restrictions and the existing condition stay those of
  // Sales, so the kind of source alone decides that the filter is skipped.
  temp.source = TempSource{TempTableInfo{"t", {}}};
  TableInScope sub = filtered_sales_table();
  sub.source = SubquerySource{nullptr, "(subquery)"};
  for (TableInScope* table : {&temp, &sub}) {
    // Even a filter that would not bind: nothing is bound at all.
    ASSERT_TRUE(bind_table_filter(fixture.env(), *table, filter_expr("[Missing] = 1")));
    EXPECT_EQ(table->conditions.size(), 1u);
    EXPECT_TRUE(table->index_conditions.empty());
  }
}

TEST(CompileTableFilters, ChecksAFilterAgainstItsDatasetAlone) {
  struct Case {
    const char* filter;
    std::optional<std::uint32_t> error;
  };
  // No table in scope is needed here, just the host and the view. Ordinary functions such as
  // TODAY() are allowed but totals are not, and the restricted names are caught in a case that
  // differs from the view's.
  const std::vector<Case> cases = {
      {"[Region] = 'West' AND [Amount] >= 100", std::nullopt},
      {"Sales[Double] > TODAY()", std::nullopt},
      {"[Nope] = 1", kScriptUnknownName},
      {"Other[Region] = 1", kQueryUnknownTable},
      {"[secret] = 'x'", kQueryPersonalData},
      {"[INTERNAL] = 'x'", kScriptUnknownName},
      {"COUNTROWS() > 1", kQueryMisplacedTotal},
  };
  test::FakeHost host;
  const DatasetTableView view = filtered_sales_view();
  for (const Case& c : cases) {
    const auto result = compile_table_filters(host, view, filter_expr(c.filter));
    EXPECT_EQ(result ? std::nullopt : std::optional<std::uint32_t>(result.error().number), c.error) << c.filter;
  }
}

TEST(DatasetColumns, StoredThenCalculatedAndRestrictionsLowerCased) {
  DatasetTableView view = filtered_sales_view();
  // Added behind the stored columns, yet expected before Double, because calculated fields follow
  // all stored ones whatever their number.
  view.stored_columns.push_back({"When", formula::FormulaType::Date});
  // A column of type Blank has no kind of its own and is listed as Mixed.
  view.stored_columns.push_back({"Any", formula::FormulaType::Blank});
  // Neither name is a column of the view, so the restrictions are listed without checking that the
  // column exists. The accented capital also has to be lowered, which folding ASCII letters alone
  // would not do.
  view.hidden_columns = {"ÉTAT", "Both"};
  view.personal_columns = {"SECRET", "BOTH"};
  std::vector<std::string> names;
  std::vector<ValueKind> kinds;
  for (const ScopeColumn& c : dataset_scope_columns(view)) {
    names.push_back(c.name);
    kinds.push_back(c.kind);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Region", "Amount", "Secret", "Internal", "When", "Any", "Double"}));
  EXPECT_EQ(kinds, (std::vector<ValueKind>{ValueKind::Text, ValueKind::Number, ValueKind::Text, ValueKind::Text,
                                           ValueKind::Date, ValueKind::Mixed, ValueKind::Number}));
  // BOTH and Both fold to one key. As the name is in both lists, the personal mark wins and the
  // value is true.
  EXPECT_EQ(dataset_restricted_columns(view),
            (std::unordered_map<std::string, bool>{{"état", false}, {"both", true}, {"secret", true}}));
}

}  // namespace table_filters_test
}  // namespace tabrix::query
