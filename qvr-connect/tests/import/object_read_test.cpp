/*
 * Pins what build_object_read makes of a read and an object's description: the SQL text, its
 * parameters and the columns to expect, or a refusal with its exact message. read_of and orders
 * build the two sides, and object_read passes them on with a fixed time and a default cap. For
 * tables and views the filters end up in the statement; for a procedure they stay beside it, for
 * the rows that come back. The last tests cover quoted column lists and the conversion of SQL
 * Server byte lengths.
 */
#include "import/object_read.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "query/column_selection.hpp"
#include "tabrix-core/json/form.hpp"

namespace qvr::connect {
namespace object_read_test {

namespace core = tabrix::core;
using connect::ColumnKind;
using core::FilterOperator;
using core::ObjectKind;
using core::SourceType;

connect::ColumnDescription column(std::string name, ColumnKind kind = ColumnKind::Text) {
  connect::ColumnDescription c;
  c.name = std::move(name);
  c.kind = kind;
  return c;
}

// Without input the filter has no value: right for IsBlank, and for Gt the way to provoke the
// refusal "needs a value".
core::Filter filter(std::string name, FilterOperator op, std::optional<std::string_view> input_json) {
  core::Filter f{std::move(name), op, std::nullopt};
  if (input_json) f.value = core::json::read_json_text<core::InputValue>(*input_json).value();
  return f;
}

core::Filter greater_than_ten(std::string name) {
  return filter(std::move(name), FilterOperator::Gt, R"({"kind":"fixed","type":"int","value":10})");
}

core::Query read_of(std::string object, ObjectKind kind, std::vector<std::string> columns,
                    std::vector<core::Filter> filters = {}) {
  core::Query read;
  read.object = core::ObjectRef{std::move(object), kind};
  read.columns = std::move(columns);
  read.filters = std::move(filters);
  return read;
}

// Shape and Blob exist but are unsupported, so tests can tell an unsupported column from a missing
// one. Statements take the object's name from the read, not from here: the procedure test reads
// dbo.GetSales with this description and gets that name in its EXEC.
connect::ObjectDescription orders(ObjectKind kind = ObjectKind::Table) {
  connect::ObjectDescription d;
  d.name = "dbo.Orders";
  d.type = kind;
  d.columns = {column("Id", ColumnKind::Integer), column("Name"), column("Shape", ColumnKind::Unsupported),
               column("Blob", ColumnKind::Unsupported), column("Created", ColumnKind::DateTime)};
  return d;
}

const core::UtcDateTime kNow(core::NaiveDateTime::from_civil(2024, 5, 15, 10).value());

std::expected<PreparedRead, ConnectorError> object_read(SourceType dialect, const core::Query& read,
                                                        const connect::ObjectDescription& description,
                                                        std::uint64_t max_rows = 5000) {
  return build_object_read(dialect, read, description, std::nullopt, max_rows, kNow);
}

// The std::int64_t parameter settles which alternative SourceValue holds, so a plain literal such
// as 10 compares equal to the integer the builder binds.
SqlParam int_param(std::string name, std::int64_t value) { return SqlParam{std::move(name), ParamValue{SourceValue{value}}}; }

TEST(BuildObjectRead, TableReadWithCapAndCondition) {
  const core::Query read = read_of("dbo.Orders", ObjectKind::Table, {"Id", "Name"}, {greater_than_ten("Id")});
  struct Case {
    SourceType dialect;
    std::uint64_t max_rows;
    std::string statement;
    std::vector<SqlParam> params;
  };
  // The cap's parameter follows the filter's in the list even where TOP puts its marker first in
  // the text. ODBC gets no cap in its SQL or parameters. The largest unsigned 64-bit cap does not
  // fit a signed parameter, so PostgreSQL's is bound as 9223372036854775807. Parameter names carry
  // no @ or colon, which belong to the text.
  const Case cases[] = {
      {SourceType::SqlServer, 5000, "SELECT TOP (@rowcap) [Id], [Name] FROM [dbo].[Orders] WHERE [Id] > @p0",
       {int_param("p0", 10), int_param("rowcap", 5000)}},
      {SourceType::Odbc, 5000, "SELECT \"Id\", \"Name\" FROM \"dbo\".\"Orders\" WHERE \"Id\" > @p0",
       {int_param("p0", 10)}},
      {SourceType::PostgreSql, 18446744073709551615ULL,
       "SELECT \"Id\", \"Name\" FROM \"dbo\".\"Orders\" WHERE \"Id\" > @p0 LIMIT @rowcap",
       {int_param("p0", 10), int_param("rowcap", 9223372036854775807)}},
      {SourceType::Oracle, 7, "SELECT \"Id\", \"Name\" FROM \"dbo\".\"Orders\" WHERE \"Id\" > :p0 FETCH FIRST :rowcap ROWS ONLY",
       {int_param("p0", 10), int_param("rowcap", 7)}},
  };
  const connect::ObjectDescription description = orders();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    auto prepared = object_read(c.dialect, read, description, c.max_rows);
    ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
    EXPECT_EQ(prepared->statement, c.statement);
    EXPECT_EQ(prepared->params, c.params);
    EXPECT_EQ(prepared->columns, (std::vector{description.columns[0], description.columns[1]}));
    // row_cap keeps the number asked for in each case, also where the SQL has no cap (ODBC) or a
    // lowered one (PostgreSQL).
    EXPECT_EQ(prepared->row_cap, c.max_rows);
    // The condition is already in the WHERE clause, so no filter is left to apply to the returned
    // rows.
    EXPECT_TRUE(prepared->filters.empty());
    EXPECT_EQ(prepared->result_shape, ResultShape::ChosenColumns);
  }
}

TEST(BuildObjectRead, ColumnsFollowTheReadsOrderAndViewsReadAsTables) {
  const core::Query read = read_of("[dbo].[Orders]", ObjectKind::View, {"Created", "Id"});
  auto prepared = object_read(SourceType::MySql, read, orders(ObjectKind::View));
  ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
  EXPECT_EQ(prepared->statement, "SELECT `Created`, `Id` FROM `dbo`.`Orders` LIMIT @rowcap");
  ASSERT_EQ(prepared->columns.size(), 2u);
  EXPECT_EQ(prepared->columns[0].name, "Created");
  EXPECT_EQ(prepared->columns[0].kind, ColumnKind::DateTime);
}

TEST(BuildObjectRead, RefusalsInTheirOrder) {
  struct Case {
    std::string why;
    core::Query read;
    connect::ObjectDescription description;
    ConnectorErrorKind kind;
    std::string message;
  };
  core::Query no_object = read_of("x", ObjectKind::Table, {"Id"});
  no_object.object.reset();
  const std::vector<core::Filter> hundred_and_one(101, greater_than_ten("Id"));
  connect::ObjectDescription empty = orders();
  empty.columns.clear();
  // Several reads break two rules at once, and the message shows which check comes first: the
  // filter count before the name, an empty choice before a missing filter column, missing columns
  // before repeated ones. In the list of missing names the chosen ones come first: Q and Id chosen
  // with filters on Y, Id, Y and Q give "Q, Y", since Id exists, Y is added once and Q is listed
  // already.
  const Case cases[] = {
      {"no object", no_object, orders(), ConnectorErrorKind::invalidInput,
       "The read names no table, view or procedure."},
      {"a view described as a table, all its columns there", read_of("dbo.Orders", ObjectKind::View, {"Id"}),
       orders(), ConnectorErrorKind::objectNotAllowed, "The object's type does not match."},
      {"101 filters, refused before the name is parsed", read_of("a.b.c", ObjectKind::Table, {"Id"}, hundred_and_one),
       orders(), ConnectorErrorKind::invalidInput, "A read takes at most 100 filters."},
      {"a malformed name", read_of("a.b.c", ObjectKind::Table, {"Id"}), orders(), ConnectorErrorKind::objectNotAllowed,
       "The object name is malformed."},
      {"no columns chosen", read_of("dbo.Orders", ObjectKind::Table, {}, {greater_than_ten("Gone")}), orders(),
       ConnectorErrorKind::invalidInput, "Choose at least one column to read."},
      {"missing before duplicate columns", read_of("dbo.Orders", ObjectKind::Table, {"Id", "B", "Id"}), orders(),
       ConnectorErrorKind::shapeChanged, "Missing columns: B."},
      {"a name chosen twice and missing is listed twice; its filter adds nothing",
       read_of("dbo.Orders", ObjectKind::Table, {"X", "X"}, {greater_than_ten("X")}), orders(),
       ConnectorErrorKind::shapeChanged, "Missing columns: X, X."},
      {"missing filter columns follow the chosen ones, each once",
       read_of("dbo.Orders", ObjectKind::Table, {"Q", "Id"}, {greater_than_ten("Y"), greater_than_ten("Id"),
                                                              greater_than_ten("Y"), greater_than_ten("Q")}),
       orders(), ConnectorErrorKind::shapeChanged, "Missing columns: Q, Y."},
      {"letter case matters", read_of("dbo.Orders", ObjectKind::Table, {"id", "NAME"}), orders(),
       ConnectorErrorKind::shapeChanged, "Missing columns: id, NAME."},
      {"an object described without columns misses every name",
       read_of("dbo.Orders", ObjectKind::Table, {"Id", "Name"}), empty, ConnectorErrorKind::shapeChanged,
       "Missing columns: Id, Name."},
      {"a column chosen twice", read_of("dbo.Orders", ObjectKind::Table, {"Name", "Id", "Name", "Id"}), orders(),
       ConnectorErrorKind::invalidInput, "'Name' is chosen twice."},
      {"unsupported columns in the read's order",
       read_of("dbo.Orders", ObjectKind::Table, {"Blob", "Id", "Shape"}), orders(),
       ConnectorErrorKind::invalidInput, "Columns of an unsupported type: Blob, Shape."},
      {"a filter on an unsupported column not chosen is judged by the filter",
       read_of("dbo.Orders", ObjectKind::Table, {"Id"}, {filter("Shape", FilterOperator::IsBlank, std::nullopt)}),
       orders(), ConnectorErrorKind::invalidInput, "'Shape' has a type that cannot be filtered."},
      {"a filter's own refusal, unchanged",
       read_of("dbo.Orders", ObjectKind::Table, {"Id"}, {filter("Id", FilterOperator::Gt, std::nullopt)}), orders(),
       ConnectorErrorKind::invalidInput, "'Id' needs a value."},
      {"a column name the dialect cannot quote",
       read_of("dbo.Orders", ObjectKind::Table, {"a\"b"}),
       [] {
         // The column must be described, or the read would be refused for a missing column and not
         // for the name's quoting.
         connect::ObjectDescription d = orders();
         d.columns.push_back(column("a\"b"));
         return d;
       }(),
       ConnectorErrorKind::objectNotAllowed, "An identifier is malformed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Oracle is used for every case because the last one needs a dialect that refuses a double
    // quote inside a name; PostgreSQL would double it.
    auto prepared = object_read(SourceType::Oracle, c.read, c.description);
    ASSERT_FALSE(prepared.has_value()) << prepared->statement;
    EXPECT_EQ(prepared.error().message, c.message);
    EXPECT_EQ(prepared.error(), connect_error(c.kind, c.message));
  }
}

TEST(BuildObjectRead, HundredFiltersPass) {
  const std::vector<core::Filter> hundred(100, greater_than_ten("Id"));
  auto prepared = object_read(SourceType::SqlServer, read_of("dbo.Orders", ObjectKind::Table, {"Id"}, hundred), orders());
  ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
  // Equal filters are not merged: 100 of them give p0 to p99, and the row cap makes 101.
  EXPECT_EQ(prepared->params.size(), 101u);
  EXPECT_EQ(prepared->params[99].name, "p99");
}

TEST(BuildObjectRead, ProcedureReadCallsItAndFiltersItsRows) {
  connect::ObjectDescription procedure = orders(ObjectKind::Procedure);
  connect::ParameterDescription from;
  // Described as @From while the read below says @from: the two match despite the letter case, and
  // the statement uses the described spelling.
  from.name = "@From";
  from.ordinal = 1;
  from.data_type = "int";
  from.kind = ColumnKind::Integer;
  procedure.parameters = {from};
  core::Query read = read_of("dbo.GetSales", ObjectKind::Procedure, {"Name", "Id"}, {greater_than_ten("Created")});
  read.parameters = {core::QueryParameter{"@from", core::ValueType::Int, false,
                                          core::json::read_json_text<core::InputValue>(
                                              R"({"kind":"fixed","type":"int","value":3})")
                                              .value()}};
  read.filters = {filter("Id", FilterOperator::Gt, R"({"kind":"fixed","type":"int","value":10})")};
  auto prepared = object_read(SourceType::SqlServer, read, procedure);
  ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
  // EXEC has no place for a WHERE clause or a row cap, so the text holds just the argument, and
  // the filter's 10 is absent from the parameters below.
  EXPECT_EQ(prepared->statement, "EXEC [dbo].[GetSales] @From = @v0;");
  EXPECT_EQ(prepared->params, (std::vector{int_param("v0", 3)}));
  EXPECT_EQ(prepared->columns, (std::vector{procedure.columns[1], procedure.columns[0]}));
  // The procedure returns its full set of columns, so the result columns stay in described order
  // while columns holds the chosen two, Name then Id. The filter waits in filters, bound to its
  // described column.
  EXPECT_EQ(prepared->result_columns, procedure.columns);
  ASSERT_EQ(prepared->filters.size(), 1u);
  EXPECT_EQ(prepared->filters[0].column.name, "Id");
  EXPECT_EQ(prepared->result_shape, ResultShape::ResultColumns);

  auto postgres = object_read(SourceType::PostgreSql, read, procedure);
  ASSERT_FALSE(postgres.has_value());
  EXPECT_EQ(postgres.error(),
            connect_error(ConnectorErrorKind::objectNotAllowed, "Procedures are supported on SQL Server only."));
}

TEST(ColumnListItems, QuotedPerDialectAndReadAsText) {
  const std::vector<connect::ColumnDescription> columns{column("Id"), column("a\"b c")};
  struct Case {
    SourceType dialect;
    std::vector<std::string> list;
    std::vector<std::string> text;
  };
  // The cast reads the same for each dialect here and the alias restores the column's name; only
  // the quoting differs. Inside double quotes PostgreSQL doubles a quote, while brackets and back
  // quotes take it as it is.
  const Case cases[] = {
      {SourceType::SqlServer, {"[Id]", "[a\"b c]"}, {"[Id]::text AS [Id]", "[a\"b c]::text AS [a\"b c]"}},
      {SourceType::PostgreSql, {"\"Id\"", "\"a\"\"b c\""},
       {"\"Id\"::text AS \"Id\"", "\"a\"\"b c\"::text AS \"a\"\"b c\""}},
      {SourceType::MySql, {"`Id`", "`a\"b c`"}, {"`Id`::text AS `Id`", "`a\"b c`::text AS `a\"b c`"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(column_list_items(c.dialect, columns).value(), c.list);
    EXPECT_EQ(text_projection_items(c.dialect, columns).value(), c.text);
  }
  const ConnectorError malformed = connect_error(ConnectorErrorKind::objectNotAllowed, "An identifier is malformed.");
  EXPECT_EQ(column_list_items(SourceType::Oracle, columns).error(), malformed);
  // One bad name fails the whole list: the first column is fine, but the second has 129
  // characters.
  EXPECT_EQ(text_projection_items(SourceType::PostgreSql, std::vector{column("ok"), column(std::string(129, 'x'))}).error(),
            malformed);
  // No columns is a success with an empty list, not an error.
  EXPECT_TRUE(column_list_items(SourceType::PostgreSql, {}).value().empty());
}

TEST(SizedTypeLength, SqlServerTypes) {
  struct Case {
    std::string_view type;
    std::int32_t bytes;
    SizedTypeLength expected;
  };
  // nvarchar and nchar take two bytes a character, so 100 bytes become 50. SQL Server reports -1
  // for a max length, which must pass unhalved: -1 / 2 is 0 in C++. int and sysname give false and
  // the bytes unchanged, and so does NVARCHAR, as the match is on lower-case names.
  const Case cases[] = {
      {"nvarchar", 100, {true, 50}}, {"nvarchar", -1, {true, -1}}, {"nchar", 20, {true, 10}},
      {"varchar", 100, {true, 100}}, {"varchar", -1, {true, -1}},  {"char", 1, {true, 1}},
      {"binary", 16, {true, 16}},    {"varbinary", -1, {true, -1}}, {"int", 4, {false, 4}},
      {"NVARCHAR", 100, {false, 100}}, {"sysname", 256, {false, 256}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sized_type_length(c.type, c.bytes), c.expected) << c.type << " " << c.bytes;
  }
}

}  // namespace object_read_test
}  // namespace qvr::connect
