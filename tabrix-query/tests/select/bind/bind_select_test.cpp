/*
 * Binds single SELECTs and checks the bound form: tables, joins, conditions, output columns and
 * the clauses, which differ between a grouped and an ungrouped SELECT. Two position systems run
 * through the tests. Before grouping, an expression reads a position in the scope, where the
 * tables' columns lie side by side; after grouping it reads a position in the grouped row. Result
 * columns also carry a source (a table of this SELECT and a column in it) and an origin (the
 * stored column behind it), and the small helpers pull these out as lists so one comparison covers
 * them in order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "select/query_bind_support.hpp"

namespace tabrix::query {
namespace bind_select_test {

using test::BindFixture;
using test::error_at;

// The scope or grouped-row position a bound expression reads when it is a plain column; -1 for
// anything else.
long column_at(const BoundExpr& e) {
  // get_if gives null when the node holds something else, so [Id] + 1 yields -1 instead of
  // throwing. The index is cast to a signed type so that -1 can't be mistaken for a position.
  const auto* c = std::get_if<bound::Column>(&e.node);
  return c ? static_cast<long>(c->index) : -1;
}

// Repeated names stay in the list, so a comparison catches a wrong order, a missing column and a
// merged duplicate alike.
std::vector<std::string> names(const BoundSelect& s) {
  std::vector<std::string> out;
  for (const ResultColumn& c : s.columns) out.push_back(c.name);
  return out;
}

std::vector<ValueKind> kinds(const BoundSelect& s) {
  std::vector<ValueKind> out;
  for (const ResultColumn& c : s.columns) out.push_back(c.kind);
  return out;
}

// A column without an origin keeps its place as nullopt, so the entries after it stay lined up
// with their columns.
std::vector<std::optional<ColumnOrigin>> origins(const BoundSelect& s) {
  std::vector<std::optional<ColumnOrigin>> out;
  for (const ResultColumn& c : s.columns) out.push_back(c.origin);
  return out;
}

// In the expected values below, 7 goes with Finance.Sales, 8 with Customers and 9 with Cities.
ColumnOrigin from(std::string column, std::uint64_t dataset) { return {std::move(column), dataset}; }

TEST(BindSelect, ConstantsWithoutFromBindOverNoTables) {
  BindFixture fx;
  auto s = fx.select("SELECT DISTINCT TOP 5 1 + 2, 'x' AS t");
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_TRUE(s->tables.empty());
  // With no tables there is no row to read from, so the scope has no positions.
  EXPECT_EQ(s->scope_width, 0U);
  EXPECT_EQ(s->top, 5U);
  EXPECT_TRUE(s->distinct);
  EXPECT_FALSE(s->grouped());
  // A value without an alias is named after its place counted from 1, which makes 1 + 2 Column1.
  EXPECT_EQ(names(*s), (std::vector<std::string>{"Column1", "t"}));
  EXPECT_EQ(kinds(*s), (std::vector<ValueKind>{ValueKind::Number, ValueKind::Text}));
  EXPECT_EQ(s->column_sources, (std::vector<std::optional<ColumnSource>>{std::nullopt, std::nullopt}));
}

TEST(BindSelect, StarListsVisibleColumnsOfEveryTableInOrder) {
  BindFixture fx;
  // Sales hides Secret, withholds Email and has an internal column; none of them is listed.
  auto s = fx.select("SELECT * FROM Finance.Sales s JOIN Customers c ON c.Region = s.Region");
  ASSERT_TRUE(s.has_value()) << s.error().message;
  // Region appears once for each table: the star neither merges the join's columns nor renames
  // them.
  EXPECT_EQ(names(*s), (std::vector<std::string>{"Region", "Amount", "Day", "Doubled", "Id", "Name", "Region"}));
  EXPECT_EQ(kinds(*s), (std::vector<ValueKind>{ValueKind::Text, ValueKind::Number, ValueKind::Date, ValueKind::Number,
                                               ValueKind::Number, ValueKind::Text, ValueKind::Text}));
  // A source is a table number and a position inside that table. Doubled is at position 6, not 3,
  // because the unlisted columns of Sales still take up positions.
  EXPECT_EQ(s->column_sources, (std::vector<std::optional<ColumnSource>>{
                                   ColumnSource{0, 0}, ColumnSource{0, 1}, ColumnSource{0, 2}, ColumnSource{0, 6},
                                   ColumnSource{1, 0}, ColumnSource{1, 1}, ColumnSource{1, 2}}));
  EXPECT_EQ(origins(*s), (std::vector<std::optional<ColumnOrigin>>{from("Region", 7), from("Amount", 7), from("Day", 7),
                                                                   from("Doubled", 7), from("Id", 8), from("Name", 8),
                                                                   from("Region", 8)}));
  // Sales takes seven positions, including its unlisted columns, and Customers three, which makes
  // 10 although the star lists only seven columns.
  EXPECT_EQ(s->scope_width, 10U);
}

TEST(BindSelect, TableStarFindsItsTableByReferenceNameInAnyCase) {
  struct Case {
    const char* text;
    std::vector<std::string> names;
  };
  // An alias replaces the table's name, an unaliased Finance.Sales answers to its last part, and a
  // temp table keeps its # in the reference. The last case folds letters outside ASCII as well. A
  // table star covers one table only, so [Amount] has to be listed separately in the first case.
  const Case cases[] = {
      {"SELECT C.*, [Amount] FROM Finance.Sales s JOIN Customers c ON c.Region = s.Region",
       {"Id", "Name", "Region", "Amount"}},
      {"SELECT sALES.* FROM Finance.Sales", {"Region", "Amount", "Day", "Doubled"}},
      {"SELECT #CITIES.* FROM #cities", {"City"}},
      {"SELECT ÄÖ.* FROM #steps äö", {"Step", "Label"}},
  };
  for (const Case& c : cases) {
    BindFixture fx;
    auto s = fx.select(c.text);
    ASSERT_TRUE(s.has_value()) << c.text << ": " << s.error().message;
    EXPECT_EQ(names(*s), c.names) << c.text;
  }
}

TEST(BindSelect, RefusalsCarryTheirMessageNumberAndSpan) {
  // In the binding order cases several names are wrong at once, and the one reported tells which
  // part was bound first. For example, with [c] in WHERE and ORDER BY 9, the refusal is about [c],
  // so WHERE came before ORDER BY. A change in the order of the steps would change which error a
  // user sees. A column number must be whole and lie between 1 and the number of output items.
  const test::Refusal cases[] = {
      {"SELECT 1, *", "SELECT * needs a FROM", 50006, "*"},
      {"SELECT Zé.* FROM Customers c", "'Zé' names no table in this query", 4104, "Zé.*"},
      {"SELECT [Id], [Name] FROM Customers ORDER BY 0", "ORDER BY 0 is not a column number of the SELECT", 50006, "0"},
      {"SELECT [Id], [Name] FROM Customers ORDER BY [Id], 3", "ORDER BY 3 is not a column number of the SELECT", 50006,
       "3"},
      {"SELECT [Id], [Name] FROM Customers ORDER BY 1.5", "ORDER BY 1.5 is not a column number of the SELECT", 50006,
       "1.5"},
      // Numbers are quoted in full, never with an exponent.
      {"SELECT [Id] FROM Customers ORDER BY 100000000000000000000000",
       "ORDER BY 100000000000000000000000 is not a column number of the SELECT", 50006, "100000000000000000000000"},
      {"SELECT [Id] FROM Customers ORDER BY 0.0000001", "ORDER BY 0.0000001 is not a column number of the SELECT",
       50006, "0.0000001"},
      {"SELECT COUNT(*), 1 AS one FROM Customers ORDER BY 3", "ORDER BY 3 is not a column number of the SELECT", 50006,
       "3"},
      // The called binders' errors, unchanged.
      {"SELECT [Name] FROM Customers JOIN Cities ON [City] <> [Name]",
       "A join needs at least one = between a column of the joined table and the tables before it", 50006,
       "[City] <> [Name]"},
      {"SELECT [Email] FROM Finance.Sales", "", 50003, "[Email]"},
      {"SELECT [Name] FROM Customers GROUP BY [Region]", "", 8120, "[Name]"},
      {"SELECT [Name] FROM Customers WHERE SUM([Id]) > 1", "", 147, "SUM([Id])"},
      {"SELECT RANK([Id]) FROM Customers ORDER BY 1", "", 147, "RANK([Id])"},
      // Binding order: FROM, ON, WHERE, the SELECT list, then ORDER BY; GROUP BY before the list.
      {"SELECT [a] FROM Nowhere JOIN Customers ON [b] = [Id] WHERE [c] = 1", "", 208, "Nowhere"},
      {"SELECT [a] FROM Customers JOIN Cities ON [b] = [City] WHERE [c] = 1", "", 207, "[b]"},
      {"SELECT [a] FROM Customers WHERE [c] = 1 ORDER BY 9", "", 207, "[c]"},
      {"SELECT [a] FROM Customers ORDER BY 9", "", 207, "[a]"},
      {"SELECT [a] FROM Customers GROUP BY [g]", "", 207, "[g]"},
      {"SELECT [Region] FROM Customers GROUP BY [Region] HAVING [h] > 1 ORDER BY [o]", "", 207, "[h]"},
      {"SELECT [Region] FROM Customers GROUP BY [Region] ORDER BY 2, [o]", "", 50006, "2"},
      // A number picks the output item, which binds again for ORDER BY: across-rows results are not
      // there yet when groups are sorted.
      {"SELECT [Region], RANK(SUM([Id])) FROM Customers GROUP BY [Region] ORDER BY 2", "", 147, "RANK(SUM([Id]))"},
  };
  for (const test::Refusal& c : cases) {
    BindFixture fx;
    test::expect_refusal(fx.select(c.text), c);
  }
}

TEST(BindSelect, TotalsHavingOrOrderByTotalsMakeASelectGrouped) {
  struct Case {
    const char* text;
    bool grouped;
  };
  // A total or a HAVING groups the SELECT even without GROUP BY. The total may stand in ORDER BY
  // alone, as in the fifth case, so looking at the SELECT list isn't enough to decide. The last
  // case sorts by an alias that leads to a plain field, which leaves the SELECT ungrouped.
  const Case cases[] = {
      {"SELECT [Region] FROM Customers ORDER BY [Id]", false},
      {"SELECT COUNT(*) FROM Customers", true},
      {"SELECT 1 AS one FROM Customers HAVING 1 = 1", true},
      {"SELECT [Region] FROM Customers GROUP BY [Region]", true},
      {"SELECT 1 AS one FROM Customers ORDER BY COUNT(*)", true},
      {"SELECT [Id] AS n FROM Customers ORDER BY n", false},
  };
  for (const Case& c : cases) {
    BindFixture fx;
    auto s = fx.select(c.text);
    ASSERT_TRUE(s.has_value()) << c.text << ": " << s.error().message;
    EXPECT_EQ(s->grouped(), c.grouped) << c.text;
  }
}

TEST(BindSelect, OrderByNamesAliasesNumbersOrExpressions) {
  BindFixture fx;
  // Customers: Id 0, Name 1, Region 2.
  auto s = fx.select(
      "SELECT [Region] AS k, [name], [Id] + 1 AS plus FROM Customers ORDER BY K DESC, 2, [NAME], PLUS, [Id], 1");
  ASSERT_TRUE(s.has_value()) << s.error().message;
  const auto& order = std::get<UngroupedClauses>(s->clauses).order_by;
  ASSERT_EQ(order.size(), 6U);
  EXPECT_EQ(column_at(order[0].expr), 2);  // k is Region
  EXPECT_TRUE(order[0].desc);
  // The number 2 means the second output item, which is Name at scope position 1.
  EXPECT_EQ(column_at(order[1].expr), 1);
  EXPECT_EQ(column_at(order[2].expr), 1);  // an unaliased name: the field itself
  // An alias of a computed value brings in the whole expression, so the key computes [Id] + 1
  // again over the table's row.
  EXPECT_TRUE(std::holds_alternative<bound::Binary>(order[3].expr.node));
  EXPECT_EQ(column_at(order[4].expr), 0);  // not an output name: bound over the table
  // The number 1 means the first output item and not the first table column: that item is Region,
  // at scope position 2.
  EXPECT_EQ(column_at(order[5].expr), 2);
  // Without ASC or DESC a key sorts upwards.
  EXPECT_FALSE(order[5].desc);

  // In a grouped SELECT the chosen item binds over the grouped row.
  auto g = fx.select("SELECT [Region] AS r, COUNT(*) FROM Customers GROUP BY [Region] ORDER BY R, 2 DESC");
  ASSERT_TRUE(g.has_value()) << g.error().message;
  const auto& grouped = std::get<GroupedClauses>(g->clauses);
  ASSERT_EQ(grouped.order_by.size(), 2U);
  // Region is at position 2 in Customers but is the only GROUP BY key, so it is position 0 of the
  // grouped row.
  EXPECT_EQ(column_at(grouped.order_by[0].expr), 0);
  // The total comes after the single key, so its position is 1 or later; the test leaves the exact
  // slot open.
  EXPECT_GE(column_at(grouped.order_by[1].expr), 1);
  EXPECT_TRUE(grouped.order_by[1].desc);
}

TEST(BindSelect, ResultNamesFollowAliasesFieldsAsWrittenOrPositions) {
  BindFixture fx;
  // An unaliased field keeps the spelling of the query, so [amount] gives "amount" and not the
  // stored "Amount". Computed values are named by position, and two columns may share the alias r.
  auto s = fx.select("SELECT [amount], [Amount] * 2, [Region] AS r, [Day] AS r, 'x' FROM Finance.Sales");
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_EQ(names(*s), (std::vector<std::string>{"amount", "Column2", "r", "r", "Column5"}));
  EXPECT_EQ(kinds(*s), (std::vector<ValueKind>{ValueKind::Number, ValueKind::Number, ValueKind::Text, ValueKind::Date,
                                               ValueKind::Text}));
}

TEST(BindSelect, PlainColumnsKeepTheirOriginThroughTempTablesAndSubqueries) {
  BindFixture fx;
  // q.k is a plain [Id] inside the subquery, so its origin leads on to dataset 8. q.n is computed
  // there and q.k + 0 is computed out here, so neither has an origin. [City] is traced through
  // #cities to dataset 9.
  auto s = fx.select(
      "SELECT q.k, q.n, [City], [Label], q.k + 0 FROM (SELECT [Id] AS k, [Id] + 1 AS n FROM Customers) q "
      "JOIN #cities c ON [City] = q.k JOIN #steps ON [Step] = q.k");
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_EQ(origins(*s), (std::vector<std::optional<ColumnOrigin>>{from("Id", 8), std::nullopt, from("City", 9),
                                                                   std::nullopt, std::nullopt}));
  // A source looks no further than this SELECT's own tables. So q.n has one, the second column of
  // the first table, although it has no origin; only q.k + 0 lacks both.
  EXPECT_EQ(s->column_sources,
            (std::vector<std::optional<ColumnSource>>{ColumnSource{0, 0}, ColumnSource{0, 1}, ColumnSource{1, 0},
                                                      ColumnSource{2, 1}, std::nullopt}));

  // An internal column (its name starts with NUL) comes from no stored column a user can name.
  Query internal = test::parsed_query("SELECT [x] FROM Finance.Sales");
  // The field's name is replaced in the parsed tree. The length of 3 is needed because the name
  // starts with NUL, and a string built from the literal alone would end there and be empty.
  std::get<expr::Field>(std::get<item::Value>(internal.first.items.front().node).expr.node).name =
      std::string("\0id", 3);
  const QueryEnv env = fx.env();
  auto hidden = store::test::run_on(fx.io, bind_select(env, internal.first, 0));
  ASSERT_TRUE(hidden.has_value()) << hidden.error().message;
  EXPECT_EQ(hidden->columns.front().origin, std::nullopt);
  // The column is still found at position 5 of Sales; only its origin is held back.
  EXPECT_EQ(hidden->column_sources.front(), (ColumnSource{0, 5}));
}

TEST(BindSelect, GroupedColumnsComeFromPlainGroupByKeysOnly) {
  BindFixture fx;
  // [Amount] + 0 is a key too, but it is computed, so its output has neither a source nor an
  // origin, just like the totals. Region and Day are plain keys and keep both.
  auto s = fx.select(
      "SELECT [Region], COUNT(*) AS n, [Amount] + 0 AS a, SUM([Amount]), [Day] FROM Finance.Sales "
      "GROUP BY [Region], [Amount] + 0, [Day]");
  ASSERT_TRUE(s.has_value()) << s.error().message;
  const auto& grouped = std::get<GroupedClauses>(s->clauses);
  // The three keys and the two totals, COUNT(*) and SUM([Amount]), together make up what the
  // SELECT list can read.
  EXPECT_EQ(grouped.group_by.size(), 3U);
  EXPECT_EQ(grouped.totals.size(), 2U);
  EXPECT_EQ(s->column_sources, (std::vector<std::optional<ColumnSource>>{ColumnSource{0, 0}, std::nullopt, std::nullopt,
                                                                         std::nullopt, ColumnSource{0, 2}}));
  EXPECT_EQ(origins(*s), (std::vector<std::optional<ColumnOrigin>>{from("Region", 7), std::nullopt, std::nullopt,
                                                                   std::nullopt, from("Day", 7)}));
  // Kinds over the grouped row: keys take their expression's kind, totals their function's.
  EXPECT_EQ(kinds(*s), (std::vector<ValueKind>{ValueKind::Text, ValueKind::Number, ValueKind::Number, ValueKind::Number,
                                               ValueKind::Date}));
}

TEST(BindSelect, JoinsAndWhereAreBoundAgainstTheTables) {
  BindFixture fx;
  // The conditions go to three places. [City] = c.Name is the equality that joins the tables, c.Id
  // > 1 needs Customers alone and moves to that table, and [City] <> c.Region needs both tables
  // and stays in WHERE.
  auto s =
      fx.select("SELECT [Name] FROM Customers c JOIN Cities ON [City] = c.Name WHERE c.Id > 1 AND [City] <> c.Region");
  ASSERT_TRUE(s.has_value()) << s.error().message;
  ASSERT_EQ(s->joins.size(), 1U);
  // The join names the table it adds by its position in FROM: Cities is 1, after Customers at 0.
  EXPECT_EQ(s->joins[0].table, 1U);
  EXPECT_EQ(s->tables[0].conditions.size(), 1U);  // c.Id > 1 is tested while Customers is read
  EXPECT_EQ(s->where.size(), 1U);
  // Customers brings three columns and Cities one.
  EXPECT_EQ(s->scope_width, 4U);
}

}  // namespace bind_select_test
}  // namespace tabrix::query
