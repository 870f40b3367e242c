/*
 * Checks the SQL and the parameters that build_table_read makes for a table with chosen columns,
 * filters and a row cap. Filters turn into conditions with the markers p0, p1 and so on, their
 * values travel beside the statement as parameters, and the cap follows as the last parameter
 * where the source has a clause for it. The finished statement is also passed through
 * rewrite_named_parameters, the step that swaps the markers for placeholders, to show that names
 * and values cannot disturb it. Exact statements come first, then refused names, hostile names and
 * random values.
 */
#include "query/table_read.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "query/placeholders.hpp"

namespace qvr::connect {
namespace {

namespace core = tabrix::core;
using connect::ColumnKind;
using core::FilterOperator;
using core::SourceType;

// The kinds that the loops over all sources walk through. A kind missing from this list is not
// covered by the refusal test or the random value test.
constexpr SourceType kTableReadKinds[] = {SourceType::SqlServer, SourceType::PostgreSql, SourceType::MySql,
                                          SourceType::Oracle, SourceType::Odbc};

connect::ColumnDescription table_read_column(std::string name, ColumnKind kind = ColumnKind::Text) {
  connect::ColumnDescription column;
  column.name = std::move(name);
  column.kind = kind;
  return column;
}

BoundFilter table_read_filter(std::string column, ColumnKind kind, FilterOperator op, std::vector<SourceValue> values) {
  return BoundFilter{table_read_column(std::move(column), kind), std::move(values), op};
}

// Wraps the value twice, since a parameter holds a ParamValue and a single value is a SourceValue
// inside it. The random test below unwraps it in the same two steps.
SqlParam table_read_param(std::string name, SourceValue value) {
  return SqlParam{std::move(name), ParamValue{std::move(value)}};
}

SqlParam table_read_int(std::string name, std::int64_t value) { return table_read_param(std::move(name), value); }

// Has a schema as well as a name, so each part must be quoted by itself, as in [dbo].[Customers].
// Tests of a bare name pass std::nullopt for the schema.
const ObjectName kTableReadCustomers{std::string("dbo"), "Customers"};

// The first clause goes right after SELECT and the second at the end of the statement. Each
// carries its own space, "TOP (@rowcap) " behind and " LIMIT @rowcap" in front, so the builder can
// join them without asking which one is empty. Odbc has neither, and its statement therefore runs
// without a cap.
TEST(RowCapClauses, ByKind) {
  EXPECT_EQ(row_cap_clauses(SourceType::SqlServer, "@rowcap"), (RowCapClauses{"TOP (@rowcap) ", ""}));
  EXPECT_EQ(row_cap_clauses(SourceType::PostgreSql, "@rowcap"), (RowCapClauses{"", " LIMIT @rowcap"}));
  EXPECT_EQ(row_cap_clauses(SourceType::MySql, "@rowcap"), (RowCapClauses{"", " LIMIT @rowcap"}));
  EXPECT_EQ(row_cap_clauses(SourceType::Oracle, ":rowcap"), (RowCapClauses{"", " FETCH FIRST :rowcap ROWS ONLY"}));
  EXPECT_EQ(row_cap_clauses(SourceType::Odbc, "@rowcap"), (RowCapClauses{"", ""}));
}

TEST(BuildTableRead, StatementsAndParametersPerKind) {
  struct Case {
    SourceType kind;
    // The cap is unsigned but is bound as a signed 64-bit integer, so a larger one is lowered to
    // the greatest signed value: 18446744073709551615 is sent as 9223372036854775807. A cap of 0
    // is sent as 0 and does not mean unlimited.
    std::uint64_t cap;
    std::string statement;
    std::vector<SqlParam> params;
  };
  const SqlParam p0 = table_read_int("p0", 1);
  const SqlParam p1 = table_read_int("p1", 9);
  // The pattern for "contains 50%": a % at each end as wildcard, and the one from the value
  // escaped with !, which the ESCAPE clause of the statement declares.
  const SqlParam p2 = table_read_param("p2", std::string("%50!%%"));
  const Case cases[] = {
      {SourceType::SqlServer, 500,
       "SELECT TOP (@rowcap) [id], [name] FROM [dbo].[Customers] WHERE [id] BETWEEN @p0 AND @p1 AND [name] LIKE @p2 "
       "ESCAPE '!'",
       {p0, p1, p2, table_read_int("rowcap", 500)}},
      {SourceType::PostgreSql, 18446744073709551615ULL,
       "SELECT \"id\", \"name\" FROM \"dbo\".\"Customers\" WHERE \"id\" BETWEEN @p0 AND @p1 AND \"name\" LIKE @p2 "
       "ESCAPE '!' LIMIT @rowcap",
       {p0, p1, p2, table_read_int("rowcap", 9223372036854775807)}},
      {SourceType::MySql, 9223372036854775807ULL,
       "SELECT `id`, `name` FROM `dbo`.`Customers` WHERE `id` BETWEEN @p0 AND @p1 AND `name` LIKE @p2 ESCAPE '!' "
       "LIMIT @rowcap",
       {p0, p1, p2, table_read_int("rowcap", 9223372036854775807)}},
      {SourceType::Oracle, 0,
       "SELECT \"id\", \"name\" FROM \"dbo\".\"Customers\" WHERE \"id\" BETWEEN :p0 AND :p1 AND \"name\" LIKE :p2 "
       "ESCAPE '!' FETCH FIRST :rowcap ROWS ONLY",
       {p0, p1, p2, table_read_int("rowcap", 0)}},
      {SourceType::Odbc, 500,
       "SELECT \"id\", \"name\" FROM \"dbo\".\"Customers\" WHERE \"id\" BETWEEN @p0 AND @p1 AND \"name\" LIKE @p2 "
       "ESCAPE '!'",
       {p0, p1, p2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    std::vector<connect::ColumnDescription> columns{table_read_column("id", ColumnKind::Integer),
                                                 table_read_column("name")};
    // Made anew for each kind, because the list is moved into the builder. Between uses two
    // parameters, which is why the name filter starts at p2.
    std::vector<BoundFilter> filters{
        table_read_filter("id", ColumnKind::Integer, FilterOperator::Between,
                          {SourceValue{std::int64_t{1}}, SourceValue{std::int64_t{9}}}),
        table_read_filter("name", ColumnKind::Text, FilterOperator::Contains, {SourceValue{std::string("50%")}})};
    auto read = build_table_read(c.kind, kTableReadCustomers, columns, std::move(filters), c.cap);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(read->statement, c.statement);
    EXPECT_EQ(read->params, c.params);
    EXPECT_EQ(read->columns, columns);
    EXPECT_TRUE(read->result_columns.empty());
    // The conditions are in the statement already, so none is left over for a later check of the
    // rows. The result columns stay empty for a like reason: the statement selects the chosen
    // columns in their order.
    EXPECT_TRUE(read->filters.empty());
    // Keeps the cap as it was asked for, even where the bound parameter was lowered to the signed
    // limit.
    EXPECT_EQ(read->row_cap, c.cap);
    EXPECT_FALSE(read->roll_back);
    EXPECT_EQ(read->result_shape, ResultShape::ChosenColumns);
  }
}

// With no filters the whole WHERE is left out, and the cap is the one parameter left; on Odbc the
// parameter list is empty.
TEST(BuildTableRead, WithoutFiltersNoWhereAndOnlyTheCap) {
  const std::vector<connect::ColumnDescription> columns{table_read_column("a")};
  auto sql_server = build_table_read(SourceType::SqlServer, ObjectName{std::nullopt, "t"}, columns, {}, 500);
  ASSERT_TRUE(sql_server.has_value());
  EXPECT_EQ(sql_server->statement, "SELECT TOP (@rowcap) [a] FROM [t]");
  EXPECT_EQ(sql_server->params, (std::vector<SqlParam>{table_read_int("rowcap", 500)}));
  auto odbc = build_table_read(SourceType::Odbc, ObjectName{std::nullopt, "t"}, columns, {}, 500);
  ASSERT_TRUE(odbc.has_value());
  EXPECT_EQ(odbc->statement, "SELECT \"a\" FROM \"t\"");
  EXPECT_TRUE(odbc->params.empty());
  // The builder joins whatever list it is given; the caller refuses an empty one.
  auto empty = build_table_read(SourceType::PostgreSql, ObjectName{std::nullopt, "t"}, {}, {}, 5);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->statement, "SELECT  FROM \"t\" LIMIT @rowcap");
}

TEST(BuildTableRead, FirstRefusalInTheOrderColumnsObjectFilters) {
  // A lambda, so that each call gets a fresh list to give away. The column name holds a control
  // byte, which is enough to refuse it before any quoting.
  const auto bad_filter = [] {
    return std::vector<BoundFilter>{
        table_read_filter("x\x01", ColumnKind::Text, FilterOperator::Eq, {SourceValue{std::string("v")}})};
  };
  const std::vector<connect::ColumnDescription> good{table_read_column("a")};
  // The empty name comes second, behind a good one, so that the list is not judged by its first
  // entry.
  const std::vector<connect::ColumnDescription> bad{table_read_column("a"), table_read_column("")};
  const ObjectName bad_object{std::nullopt, std::string(129, 'n')};
  for (const SourceType kind : kTableReadKinds) {
    // The pairs take away one odd name after another, until in the last the filter's column alone
    // is to blame. The refusal has the same kind and the same text for each source and does not
    // repeat the name.
    for (const auto& [columns, object] : {std::pair{bad, bad_object}, std::pair{good, bad_object},
                                          std::pair{good, ObjectName{std::nullopt, "t"}}}) {
      auto read = build_table_read(kind, object, columns, bad_filter(), 10);
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().kind, ConnectorErrorKind::objectNotAllowed);
      EXPECT_EQ(read.error().message, "An identifier is malformed.");
    }
  }
}

TEST(BuildTableRead, MarkersInQuotedNamesAreNeverRewritten) {
  // Each quoting doubles its closer, which the rewrite reads as keeping the run open, so a name
  // that holds quotes and markers stays one run and names no parameter.
  const char* names[] = {"x @p0", "a\"b @rowcap", "a]b @p0", "a`b @p0", "a'b @p0", "a[b @p0", "a\"\"]]``b @p0"};
  // Oracle is not in the list because its statements mark parameters with ":", while the rewrite
  // here looks for "@".
  for (const SourceType kind : {SourceType::SqlServer, SourceType::PostgreSql, SourceType::MySql, SourceType::Odbc}) {
    std::vector<connect::ColumnDescription> columns;
    for (const char* name : names) columns.push_back(table_read_column(name));
    std::vector<BoundFilter> filters;
    for (const char* name : names)
      filters.push_back(table_read_filter(name, ColumnKind::Text, FilterOperator::Eq, {SourceValue{std::string(name)}}));
    // Schema and table carry markers too. On SQL Server the table name t ]@p0 is quoted as [t
    // ]]@p0]; if the first ] ended the run, @p0 would be taken for a use of the first parameter
    // and add a value.
    auto read = build_table_read(kind, ObjectName{std::string("s @p0"), "t ]@p0"}, columns, std::move(filters), 3);
    ASSERT_TRUE(read.has_value());
    const RewrittenStatement rewritten =
        rewrite_named_parameters(kind, read->statement, '@', read->params, PlaceholderStyle::Question);
    EXPECT_EQ(rewritten.values.size(), read->params.size()) << rewritten.text;
    std::size_t marks = 0;
    // No name contains a question mark, so each one in the rewritten text is a placeholder, and
    // their number must match the parameters.
    for (const char c : rewritten.text) marks += c == '?' ? 1 : 0;
    EXPECT_EQ(marks, read->params.size()) << rewritten.text;
  }
}

// The value texts a generated filter value is drawn from: every character that has a meaning in
// some dialect's strings, names or patterns, a statement's end and a comment, controls and emoji.
constexpr std::string_view kTableReadFragments[] = {
    "'",  "\"", "\\", "%",  "_",   "[",          "]",         "!",     "'; DROP TABLE t;--", "\x01",
    "\t", "\n", "\r", "\x1f", "\x7f", "\xF0\x9F\x98\x80", "\xE2\x9D\xA4", "a", "Z",                  "@p0",
    ":p1", "$1", "?",  "`",  "--",  "/*",         "*/",        " ",     "''",                 "]]"};

// Joins zero to eight fragments, so the empty text is drawn as well, and pieces such as "'" and
// "--" meet in orders nobody wrote down.
std::string table_read_random_text(std::mt19937_64& rng) {
  std::uniform_int_distribution<std::size_t> count(0, 8);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kTableReadFragments) - 1);
  std::string text;
  for (std::size_t n = count(rng); n > 0; --n) text += kTableReadFragments[pick(rng)];
  return text;
}

// The pattern without its "%" ends and "!" escapes, or nothing when an escape is dangling.
std::optional<std::string> table_read_unescape(std::string_view pattern, bool leading) {
  // Contains puts a % at both ends and StartsWith at the end alone, so the caller says which form
  // to expect. Example for Contains: "%50!%%" loses its ends and becomes "50!%", and dropping the
  // ! gives back "50%".
  if (leading) {
    if (pattern.empty() || pattern.front() != '%') return std::nullopt;
    pattern.remove_prefix(1);
  }
  // Looks at what the first step left, so a lone "%" cannot serve as both ends. "%%" is valid and
  // stands for the empty text.
  if (pattern.empty() || pattern.back() != '%') return std::nullopt;
  pattern.remove_suffix(1);
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '!') {
      // Also catches an end that was really an escaped character: "a!%" loses its % above and
      // leaves "a!", whose escape has nothing to apply to.
      if (++i == pattern.size()) return std::nullopt;
    } else if (pattern[i] == '%' || pattern[i] == '_') {
      return std::nullopt;  // an unescaped wildcard
    }
    out.push_back(pattern[i]);
  }
  return out;
}

TEST(BuildTableRead, ValuesNeverEnterTheStatementText) {
  std::mt19937_64 rng(20261229);
  for (const SourceType kind : kTableReadKinds) {
    SCOPED_TRACE(static_cast<int>(kind));
    // Starts over for each kind, as the quoting and the cap differ between them. Within a kind the
    // first statement is the standard for the other 999.
    std::optional<std::string> first_statement;
    std::optional<std::string> first_rewritten[3];
    for (int set = 0; set < 1000; ++set) {
      std::vector<std::string> values;
      for (int i = 0; i < 8; ++i) values.push_back(table_read_random_text(rng));
      const auto text = [&](int i) { return SourceValue{values[i]}; };
      // Eight values in eight slots, in the order of p0 to p7; IsBlank comes last and takes none.
      // The columns repeat, so parameter names that followed the column instead of the value would
      // collide.
      std::vector<BoundFilter> filters{
          table_read_filter("a", ColumnKind::Text, FilterOperator::Eq, {text(0)}),
          table_read_filter("b", ColumnKind::Text, FilterOperator::Ne, {text(1)}),
          table_read_filter("a", ColumnKind::Text, FilterOperator::Between, {text(2), text(3)}),
          table_read_filter("c", ColumnKind::Text, FilterOperator::In, {text(4), text(5)}),
          table_read_filter("b", ColumnKind::Text, FilterOperator::StartsWith, {text(6)}),
          table_read_filter("c", ColumnKind::Text, FilterOperator::Contains, {text(7)}),
          table_read_filter("a", ColumnKind::Text, FilterOperator::IsBlank, {})};
      auto read = build_table_read(kind, kTableReadCustomers,
                                   {table_read_column("a"), table_read_column("b"), table_read_column("c")},
                                   std::move(filters), 100);
      ASSERT_TRUE(read.has_value());
      if (!first_statement) first_statement = read->statement;
      ASSERT_EQ(read->statement, *first_statement);

      // Eight filter values plus the cap, which Odbc does not have.
      ASSERT_EQ(read->params.size(), kind == SourceType::Odbc ? 8u : 9u);
      for (std::size_t i = 0; i < 8; ++i) {
        ASSERT_EQ(read->params[i].name, fmt::format("p{}", i));
        const auto* value = std::get_if<std::string>(&std::get<SourceValue>(read->params[i].value));
        ASSERT_NE(value, nullptr);
        // The first six belong to Eq, Ne, Between and In and must arrive byte for byte. The last
        // two are LIKE patterns and are compared after undoing the escapes.
        if (i < 6) {
          ASSERT_EQ(*value, values[i]);
        } else {
          // On SQL Server "[" is escaped as well; the inverse below takes any escaped character.
          ASSERT_EQ(table_read_unescape(*value, i == 7), values[i]) << *value;
        }
      }
      if (kind == SourceType::Oracle) continue;
      const PlaceholderStyle styles[] = {PlaceholderStyle::SqlServer, PlaceholderStyle::PostgreSql,
                                         PlaceholderStyle::Question};
      for (int s = 0; s < 3; ++s) {
        const RewrittenStatement rewritten = rewrite_named_parameters(kind, read->statement, '@', read->params, styles[s]);
        if (!first_rewritten[s]) first_rewritten[s] = rewritten.text;
        // The rewritten text must not vary with the values either, or a value would have reached
        // the SQL by way of the second step.
        ASSERT_EQ(rewritten.text, *first_rewritten[s]);
        // Placeholders follow the text: SQL Server names its cap before the filters.
        std::vector<ParamValue> expected;
        for (const SqlParam& param : read->params) expected.push_back(param.value);
        // Moves the last entry to the front: p0 to p7 and rowcap becomes rowcap and then p0 to p7,
        // since TOP (@rowcap) stands before the conditions. The sources with LIMIT name the cap
        // last and need no change.
        if (kind == SourceType::SqlServer) std::rotate(expected.begin(), expected.end() - 1, expected.end());
        ASSERT_EQ(rewritten.values, expected);
      }
    }
  }
}

}  // namespace
}  // namespace qvr::connect
