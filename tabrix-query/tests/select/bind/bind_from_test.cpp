/*
 * Binds FROM clauses through BindFixture and inspects the tables that come out: their order,
 * column ranges, reference names and nullability, and where errors point. Tables take consecutive
 * ranges in one shared column numbering, and two equal lower-cased reference names are refused.
 * The join limit is checked first, before datasets are opened. Row filters configured on the host
 * are bound into their dataset at this stage as well, which marks the columns they read.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "select/query_bind_support.hpp"

namespace tabrix::query {
namespace bind_from_test {

using test::BindFixture;
using test::error_at;

// The comparable part of TableInScope. first_column is the sum of the counts before it: 7, 3, 1
// and 2 columns put the five tables of the first test at 0, 7, 10, 11 and 13.
struct TableShape {
  std::string display_name;
  std::optional<std::string> ref_name;
  std::size_t first_column;
  std::size_t column_count;
  bool nullable;
};

std::vector<TableShape> shapes(const std::vector<TableInScope>& tables) {
  std::vector<TableShape> out;
  for (const TableInScope& t : tables) {
    out.push_back({t.display_name, t.ref_name, t.first_column, t.column_count, t.nullable});
  }
  return out;
}

// Kept in the same namespace as TableShape, where argument-dependent lookup finds it when the
// vectors are compared.
bool operator==(const TableShape& a, const TableShape& b) {
  return std::tie(a.display_name, a.ref_name, a.first_column, a.column_count, a.nullable) ==
         std::tie(b.display_name, b.ref_name, b.first_column, b.column_count, b.nullable);
}

// GoogleTest calls this on a mismatch, printing for example Customers ref=customers @7+3 nullable
// instead of raw bytes.
void PrintTo(const TableShape& s, std::ostream* os) {
  *os << s.display_name << " ref=" << s.ref_name.value_or("(none)") << " @" << s.first_column << "+" << s.column_count
      << (s.nullable ? " nullable" : "");
}

TEST(BindFrom, TablesOfEachSourceInFromOrder) {
  BindFixture fx;
  Query query = test::parsed_query(
      "SELECT 1 FROM Finance.Sales s LEFT JOIN Customers ON s.Region = Customers.Region "
      "JOIN #cities ON [City] = s.Region JOIN (SELECT [Id] AS k, [Name] FROM Customers) q ON q.k = [Id] "
      "JOIN (SELECT 1 AS one) unnamed ON [one] = [Id]");
  // Removed from the parsed tree so that the binder sees a subquery with no alias, which gets no
  // reference name.
  query.first.from->joins.back().table.alias.reset();
  auto tables = fx.from(query);
  ASSERT_TRUE(tables.has_value()) << tables.error().message;
  // Sales: 6 stored (one internal) and one calculated column.
  const std::vector<TableShape> expected = {
      {"Finance.Sales AS s", "s", 0, 7, false},   {"Customers", "customers", 7, 3, true},
      {"#cities", "#cities", 10, 1, false},       {"(subquery) AS q", "q", 11, 2, false},
      {"(subquery)", std::nullopt, 13, 1, false},
  };
  EXPECT_EQ(shapes(*tables), expected);

  const TableInScope& sales = (*tables)[0];
  ASSERT_TRUE(std::holds_alternative<DatasetTableView>(sales.source));
  EXPECT_EQ(std::get<DatasetTableView>(sales.source).number, 7U);
  EXPECT_EQ(sales.columns.back().name, "Doubled");
  EXPECT_EQ(sales.columns.back().kind, ValueKind::Number);
  EXPECT_EQ(sales.columns[2].kind, ValueKind::Date);
  const std::unordered_map<std::string, bool> restricted = {{"secret", false}, {"email", true}};
  EXPECT_EQ(sales.restricted, restricted);
  // One flag per column, still zero although the ON clauses mention s.Region: binding the FROM
  // tables doesn't mark join columns as used.
  EXPECT_EQ(sales.used.snapshot(), std::vector<std::uint8_t>(7, 0));
  EXPECT_TRUE((*tables)[1].restricted.empty());

  // The table's own name has no hash, while the reference name above keeps it.
  const auto& temp = std::get<TempSource>((*tables)[2].source);
  EXPECT_EQ(temp.table.name, "cities");
  EXPECT_EQ((*tables)[2].columns.front().kind, ValueKind::Text);

  const auto& sub = std::get<SubquerySource>((*tables)[3].source);
  ASSERT_NE(sub.query, nullptr);
  EXPECT_EQ(sub.display_name, "(subquery) AS q");
  ASSERT_EQ((*tables)[3].columns.size(), 2U);
  EXPECT_EQ((*tables)[3].columns[0].name, "k");
  EXPECT_EQ((*tables)[3].columns[0].kind, ValueKind::Number);
  EXPECT_EQ((*tables)[3].columns[1].name, "Name");
  EXPECT_EQ((*tables)[3].columns[1].kind, ValueKind::Text);
}

TEST(BindFrom, OuterJoinsMakeTablesNullable) {
  struct Case {
    const char* joins;
    std::vector<bool> nullable;
  };
  // LEFT marks the table it brings in; FULL marks that table and those before it; a plain JOIN
  // changes nothing and doesn't undo an earlier mark. In the third case LEFT gives false, true,
  // then FULL turns all three true.
  const Case cases[] = {
      {"JOIN Customers ON [Id] = [Amount] JOIN Cities ON [City] = [Name]", {false, false, false}},
      {"LEFT JOIN Customers ON [Id] = [Amount] JOIN Cities ON [City] = [Name]", {false, true, false}},
      {"LEFT JOIN Customers ON [Id] = [Amount] FULL JOIN Cities ON [City] = [Name]", {true, true, true}},
      {"FULL JOIN Customers ON [Id] = [Amount] JOIN Cities ON [City] = [Name]", {true, true, false}},
      {"JOIN Customers ON [Id] = [Amount] LEFT JOIN Cities ON [City] = [Name]", {false, false, true}},
  };
  for (const Case& c : cases) {
    BindFixture fx;
    auto tables = fx.from(std::string("SELECT 1 FROM Finance.Sales ") + c.joins);
    ASSERT_TRUE(tables.has_value()) << c.joins << ": " << tables.error().message;
    std::vector<bool> nullable;
    for (const TableInScope& t : *tables) nullable.push_back(t.nullable);
    EXPECT_EQ(nullable, c.nullable) << c.joins;
  }
}

TEST(BindFrom, ReferenceNamesClashOnlyWhenEqualAfterLowerCasing) {
  struct Case {
    const char* text;
    bool binds;
  };
  // An alias replaces the table's own name, so s and sales can stand side by side. #cities keeps
  // its hash in the reference name and so differs from cities.
  const Case cases[] = {
      {"SELECT 1 FROM Finance.Sales s JOIN Finance.Sales ON s.Amount = Sales.Amount", true},
      {"SELECT 1 FROM Cities JOIN #cities ON Cities.City = #cities[City]", true},
      // Full Unicode lower-casing, not ASCII folding: Ä and ä are one name, as are Ω and ω.
      {"SELECT 1 FROM Customers ÄΩ JOIN Cities äω ON [City] = [Name]", false},
      {"SELECT 1 FROM Customers x JOIN Cities X ON [City] = [Name]", false},
      {"SELECT 1 FROM Customers JOIN Cities customers ON [City] = [Name]", false},
  };
  for (const Case& c : cases) {
    BindFixture fx;
    auto tables = fx.from(c.text);
    EXPECT_EQ(tables.has_value(), c.binds) << c.text << (tables ? "" : ": " + tables.error().message);
  }
  // Subqueries without alias have no reference name, so two of them never clash.
  BindFixture unnamed;
  // Both subqueries are parsed with the alias x, which would clash; clearing it on both leaves
  // nothing to compare.
  Query two = test::parsed_query("SELECT 1 FROM (SELECT 1 AS a) x JOIN (SELECT 1 AS b) x ON [a] = [b]");
  two.first.from->table.alias.reset();
  two.first.from->joins.front().table.alias.reset();
  auto tables = unnamed.from(two);
  ASSERT_TRUE(tables.has_value()) << tables.error().message;
  EXPECT_EQ((*tables)[1].display_name, "(subquery)");

  BindFixture fx;
  const std::string text = "SELECT 1 FROM Customers Äb JOIN Cities äB ON [City] = [Name]";
  // The message shows the lower-cased name, while the span covers the second table with its alias
  // as written.
  EXPECT_EQ(fx.from(text).error(), error_at(text, "'äb' names two tables in this query: give one an alias with AS",
                                            kQueryCannotRun, "Cities äB"));
}

TEST(BindFrom, RefusalsCarryTheirMessageNumberAndSpan) {
  // Table errors point at the table together with its alias, as in Orders o. An ambiguous name
  // lists the candidates and suggests the first one with its folder.
  const test::Refusal cases[] = {
      {"SELECT 1 FROM Nowhere", "There is no dataset named 'Nowhere' that you can open", 208, "Nowhere"},
      {"SELECT 1 FROM Customers JOIN Orders o ON o.Id = [Name]",
       "More than one dataset is named 'Orders' (East.Orders, West.Orders). Name it with its folder, as East.Orders",
       208, "Orders o"},
      {"SELECT 1 FROM Customers JOIN #gone g ON g.x = [Id]", "There is no temp table #gone in this tab", 208,
       "#gone g"},
      {"SELECT 1 FROM Customers JOIN Customers ON [Id] = [Id]",
       "'customers' names two tables in this query: give one an alias with AS", 50006, "Customers", 1},
      {"SELECT 1 FROM Customers x JOIN Cities X ON [City] = [Name]",
       "'x' names two tables in this query: give one an alias with AS", 50006, "Cities X"},
      // A subquery's error comes back as the subquery's binder gave it.
      {"SELECT 1 FROM Customers JOIN (SELECT [Nope] FROM Cities) c ON c.Nope = [Id]", "Unknown column [Nope]", 207,
       "[Nope]"},
  };
  for (const test::Refusal& c : cases) {
    BindFixture fx;
    test::expect_refusal(fx.from(c.text), c);
  }
}

TEST(BindFrom, JoinLimitIsCheckedBeforeAnyTableIsOpened) {
  // Three joins against a limit of 2. Nowhere would fail on its own, so getting the limit error
  // instead proves the order of the checks.
  const std::string four =
      "SELECT 1 FROM Customers a JOIN Customers b ON b.Id = a.Id JOIN Nowhere c ON c.Id = a.Id "
      "JOIN (SELECT [Id] FROM Customers) d ON d.Id = a.Id";
  BindFixture fx;
  fx.host.query_limits.max_joins = 2;
  auto tables = fx.from(four);
  ASSERT_FALSE(tables.has_value());
  // Named for the tables it allows, at the first table, before the missing dataset is noticed.
  EXPECT_EQ(tables.error(), error_at(four, "A SELECT joins 3 tables at most", kQueryLimit, "Customers a"));
  EXPECT_TRUE(fx.host.opened.empty());

  // At the limit the FROM binds: every table opened once, in order.
  BindFixture at_limit;
  at_limit.host.query_limits.max_joins = 2;
  const std::string three =
      "SELECT 1 FROM Customers a JOIN Customers b ON b.Id = a.Id JOIN Cities c ON [City] = a.Name";
  ASSERT_TRUE(at_limit.from(three).has_value());
  EXPECT_EQ(at_limit.host.opened, (std::vector<std::string>{"Customers", "Customers", "Cities"}));
}

TEST(BindFrom, NineTablesBindUnderTheDefaultLimitAndTenDoNot) {
  // Distinct aliases t0, t1 and so on keep the name clash out of the way. A count of n makes n - 1
  // joins, so nine tables are 8 joins.
  const auto from_of = [](int tables) {
    std::string text = "SELECT 1 FROM Customers t0";
    for (int i = 1; i < tables; ++i)
      text += " JOIN Customers t" + std::to_string(i) + " ON t" + std::to_string(i) + ".Id = t0.Id";
    return text;
  };
  BindFixture nine;
  EXPECT_TRUE(nine.from(from_of(9)).has_value());
  BindFixture ten;
  const std::string text = from_of(10);
  EXPECT_EQ(ten.from(text).error(), error_at(text, "A SELECT joins 9 tables at most", kQueryLimit, "Customers t0"));
}

TEST(BindFrom, TableFilterBindsIntoItsDatasetOnly) {
  BindFixture fx;
  // Keyed by dataset number; 8 is Customers. The AND is split, so this one filter becomes two
  // conditions.
  fx.host.table_filters[8] = "[Region] = 'north' AND [Id] > 3";
  auto tables = fx.from("SELECT 1 FROM Customers c JOIN Cities ON [City] = c.Name");
  ASSERT_TRUE(tables.has_value()) << tables.error().message;
  EXPECT_EQ((*tables)[0].conditions.size(), 2U);
  EXPECT_EQ((*tables)[0].index_conditions.size(), 2U);
  // The filter reads Region and Id, the outer two of the three columns. Name stays unmarked
  // although the ON clause uses it.
  EXPECT_EQ((*tables)[0].used.snapshot(), (std::vector<std::uint8_t>{1, 0, 1}));
  EXPECT_TRUE((*tables)[1].conditions.empty());
}

TEST(BindFrom, TableFilterThatDoesNotBindFailsWithoutASpan) {
  BindFixture fx;
  fx.host.table_filters[8] = "[Missing] = 1";
  auto tables = fx.from("SELECT 1 FROM Cities JOIN Customers ON [City] = [Name]");
  ASSERT_FALSE(tables.has_value());
  // The filter text isn't part of the query, so no position in the query would fit: the span is 0,
  // 0 and the message names the setting and its dataset number instead.
  EXPECT_EQ(tables.error(), QueryError::at("tableFilters[8]: Unknown column [Missing]", kQueryCannotRun, 0, 0));
}

TEST(BindFrom, TempTargetsAreNamedWithoutTheirHash) {
  // Of the three target kinds here, only the temp table yields a name; a dataset or an alias gives
  // nullopt.
  EXPECT_EQ(target_temp_name(Target{target::Temp{"step1"}}), "step1");
  EXPECT_EQ(target_temp_name(Target{target::Dataset{"Finance", "Sales"}}), std::nullopt);
  EXPECT_EQ(target_temp_name(Target{target::Alias{"s"}}), std::nullopt);
}

}  // namespace bind_from_test
}  // namespace tabrix::query
