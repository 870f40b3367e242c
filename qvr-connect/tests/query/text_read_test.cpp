/*
 * Checks reads whose SQL is written by the user and may contain @name parameters.
 * resolve_text_parameters matches the used names with the declarations, takes a value or a default
 * for them and renames them to t0, t1 and so on; prepare_text_read does this first and then
 * settles the chosen columns and the filters against the described columns of the text. Cases are
 * written as JSON and results as one line of text, so that a refusal and a success can be compared
 * in the same way. Later tests pass the outcome on to the driver's rewrite and to the row
 * projection.
 */
#include "query/text_read.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "query/placeholders.hpp"
#include "qvr-connect/query/row_projection.hpp"
#include "values/type_words.hpp"
#include "tabrix-core/json/form.hpp"

namespace qvr::connect {
namespace text_read_test {

namespace core = tabrix::core;
using connect::ColumnKind;
using S = core::SourceType;

// A fixed moment, so that relative dates have one answer: the token "today" gives 2024-05-15 in
// the cases below, whatever day the tests run.
const core::UtcDateTime kTextReadNow(core::NaiveDateTime::from_civil(2024, 5, 15, 10).value());

// Broken JSON in a case marks the test as failed and prints the text, then goes on with an empty
// list, so the other cases still run.
template <class T>
std::vector<T> text_read_json_list(std::string_view json) {
  auto read = core::json::read_json_text<std::vector<T>>(json);
  EXPECT_TRUE(read.has_value()) << json;
  return read.value_or(std::vector<T>{});
}

// Gives "invalidInput: '@b' needs a value." and the like, so a case pins the kind of the error
// together with its wording.
std::string text_read_error(const ConnectorError& error) {
  return fmt::format("{}: {}", connector_error_kind_word(error.kind), error.message);
}

// The statement and « | t0=<type> <text>» per parameter, or the refusal.
std::string render_resolved(S kind, std::string_view text, std::string_view declared_json, std::string_view values_json) {
  // Declarations and values are read from JSON here, so the cases also run through the forms in
  // which they are stored, including a default that is null or an object.
  const auto declared = text_read_json_list<core::TextParameter>(declared_json);
  const auto values = text_read_json_list<core::QueryParameter>(values_json);
  auto resolved = resolve_text_parameters(kind, values, text, declared, std::nullopt, kTextReadNow);
  if (!resolved) return text_read_error(resolved.error());
  std::string out = resolved->statement;
  for (const SqlParam& param : resolved->params) {
    // Shows the type beside the text, because the text alone would not tell an int 1 from a text
    // 1. std::get expects a single value in each parameter; lists meet this too, as they are sent
    // as one text.
    const ValueTypeAndText shown = value_type_and_text(std::get<SourceValue>(param.value));
    out += fmt::format(" | {}={} {}", param.name, shown.type, shown.text);
  }
  return out;
}

// The value goes in as raw JSON, so a case can pass null as well as an object. The doubled braces
// are how fmt writes a single one.
std::string text_read_values_of(std::string_view name, std::string_view input_json) {
  return fmt::format(R"([{{"name":"{}","value":{}}}])", name, input_json);
}

TEST(ResolveTextParameters, ValuesDefaultsAndLists) {
  // The expected field holds either the statement with its parameters or the refusal, whichever
  // the case should end in.
  struct Case {
    S kind;
    std::string text;
    std::string declared;
    std::string values;
    std::string expected;
  };
  // Has no default, so a text that uses @region must be given a value.
  const std::string region = R"([{"name":"@region","type":"text"}])";
  // The default is used when no value is given and also when the value is null. Where a name
  // occurs twice, the first entry decides: null followed by 3 still gives 7.
  const std::string int_n = R"([{"name":"@n","type":"int","default":7}])";
  // A list is one parameter and not one per value. On SQL Server the values 1 and 2 are sent as
  // the text 1,2, and on PostgreSQL as the array text {"1","2"} with a cast to int8[] around the
  // marker.
  const std::string ids = R"([{"name":"@ids","type":"int","list":true}])";
  // With "|" as delimiter the value "b|c" is refused on SQL Server, since the joined text could
  // not be split back into the same values. PostgreSQL ignores the delimiter and quotes each
  // element, so "e,f|g" passes there.
  const std::string names_piped = R"([{"name":"@names","type":"text","list":true,"delimiter":"|"}])";
  const std::string names_plain = R"([{"name":"@names","type":"text","list":true}])";
  // An empty delimiter counts as none given: like the declaration above it, this one joins with a
  // comma.
  const std::string names_empty = R"([{"name":"@names","type":"text","list":true,"delimiter":""}])";
  // Oracle gets 1 or 0 as an int in place of a boolean, and a list of them as 1,0. SQL Server gets
  // a real bool for a single value and the words true,false for a list.
  const std::string flag = R"([{"name":"@flag","type":"bool"}])";
  const std::string flags = R"([{"name":"@flags","type":"bool","list":true}])";
  // One value more than the 1000 a list may have. The empty list among the cases is the other end
  // of the range, and both give the same message.
  const std::string many = fmt::format(R"({{"kind":"fixed","values":[{}]}})", fmt::join(std::vector<int>(1001, 1), ","));
  // The checks run from the outside in. A fault in the text comes first, such as an undeclared
  // name or an open string; then a value for an unknown parameter; then each used parameter in the
  // order of use, which is why "SELECT @b, @a" without values complains of @b. Names match without
  // regard to case but need their @: "@Region" finds "@region", while "region" is refused in a
  // message that does not repeat it.
  const Case cases[] = {
      // A value is found by its name ignoring ASCII case; other names are refused.
      {S::SqlServer, "SELECT * FROM t WHERE r = @region", region,
       text_read_values_of("@Region", R"({"kind":"fixed","value":"west"})"),
       "SELECT * FROM t WHERE r = @t0 | t0=text west"},
      {S::SqlServer, "SELECT * FROM t WHERE r = @region", region,
       text_read_values_of("@other", R"({"kind":"fixed","value":"west"})"),
       "invalidInput: @other is not a parameter of the text."},
      {S::SqlServer, "SELECT * FROM t WHERE r = @region", region,
       text_read_values_of("region", R"({"kind":"fixed","value":"west"})"),
       "invalidInput: A value is not a parameter of the text."},
      {S::SqlServer, "SELECT 1", "[]", text_read_values_of("@x", R"({"kind":"fixed","value":1})"),
       "invalidInput: @x is not a parameter of the text."},
      // A value for a declared parameter the text does not use is taken and ignored.
      {S::SqlServer, "SELECT 1", region, text_read_values_of("@region", R"({"kind":"fixed","value":"w"})"), "SELECT 1"},
      {S::SqlServer, "SELECT 1", "[]", "[]", "SELECT 1"},
      // Every used parameter needs a value, whatever `required` says.
      {S::SqlServer, "SELECT @from", R"([{"name":"@from","type":"date"}])", "[]", "invalidInput: '@from' needs a value."},
      {S::SqlServer, "SELECT @from", R"([{"name":"@from","type":"date","default":null}])", "[]",
       "invalidInput: '@from' needs a value."},
      {S::SqlServer, "SELECT @n", int_n, "[]", "SELECT @t0 | t0=int 7"},
      {S::SqlServer, "SELECT @n", int_n, text_read_values_of("@n", "null"), "SELECT @t0 | t0=int 7"},
      {S::SqlServer, "SELECT @n", int_n, text_read_values_of("@N", R"({"kind":"fixed","value":3})"),
       "SELECT @t0 | t0=int 3"},
      // The first value of the name decides: one without a value leaves the default.
      {S::SqlServer, "SELECT @n", int_n,
       R"([{"name":"@n","value":null},{"name":"@N","value":{"kind":"fixed","value":3}}])", "SELECT @t0 | t0=int 7"},
      {S::SqlServer, "SELECT @n", R"([{"name":"@n","type":"int","default":{"kind":"fixed","value":"12"}}])", "[]",
       "SELECT @t0 | t0=int 12"},
      {S::SqlServer, "SELECT @n", R"([{"name":"@n","type":"int","default":{"kind":"sometimes"}}])", "[]",
       "invalidInput: '@n' has a default that is not a value."},
      {S::SqlServer, "SELECT @n", R"([{"name":"@n","type":"int","default":"x"}])", "[]",
       "invalidInput: '@n' needs a whole number."},
      {S::SqlServer, "SELECT @ids", R"([{"name":"@ids","type":"int","list":true,"default":[1,2]}])", "[]",
       "SELECT @t0 | t0=text 1,2"},
      // Oracle has no booleans.
      {S::Oracle, "SELECT @flag", flag, text_read_values_of("@flag", R"({"kind":"fixed","value":true})"),
       "SELECT :t0 | t0=int 1"},
      {S::Oracle, "SELECT @flag", flag, text_read_values_of("@flag", R"({"kind":"fixed","value":false})"),
       "SELECT :t0 | t0=int 0"},
      {S::Oracle, "SELECT @flags", flags, text_read_values_of("@flags", R"({"kind":"fixed","values":[true,false]})"),
       "SELECT :t0 | t0=text 1,0"},
      {S::SqlServer, "SELECT @flag", flag, text_read_values_of("@flag", R"({"kind":"fixed","value":true})"),
       "SELECT @t0 | t0=bool true"},
      {S::SqlServer, "SELECT @flags", flags, text_read_values_of("@flags", R"({"kind":"fixed","values":[true,false]})"),
       "SELECT @t0 | t0=text true,false"},
      // Delimited lists: a value holding the delimiter would split into two.
      {S::SqlServer, "SELECT @names", names_piped, text_read_values_of("@names", R"({"kind":"fixed","values":["a","b"]})"),
       "SELECT @t0 | t0=text a|b"},
      {S::SqlServer, "SELECT @names", names_piped,
       text_read_values_of("@names", R"({"kind":"fixed","values":["a","b|c"]})"),
       "invalidInput: '@names' has a value containing its delimiter."},
      {S::SqlServer, "SELECT @names", names_plain, text_read_values_of("@names", R"({"kind":"fixed","values":["a","b"]})"),
       "SELECT @t0 | t0=text a,b"},
      {S::MySql, "SELECT @names", names_empty, text_read_values_of("@names", R"({"kind":"fixed","values":["a","b"]})"),
       "SELECT @t0 | t0=text a,b"},
      {S::MySql, "SELECT @names", names_plain, text_read_values_of("@names", R"({"kind":"fixed","values":["a,b"]})"),
       "invalidInput: '@names' has a value containing its delimiter."},
      {S::SqlServer, "SELECT @names", names_plain, text_read_values_of("@names", R"({"kind":"fixed","value":"solo"})"),
       "SELECT @t0 | t0=text solo"},
      {S::MySql, "SELECT @at",
       R"([{"name":"@at","type":"datetime","list":true}])",
       text_read_values_of("@at", R"({"kind":"fixed","values":["2024-01-02T03:04:05","2024-01-02T03:04:05.5",)"
                                  R"("2024-01-02T03:04","2024-01-02T03:04:05.0000001","2024-01-02T03:04:05.1234567"]})"),
       "SELECT @t0 | t0=text 2024-01-02T03:04:05,2024-01-02T03:04:05.5,2024-01-02T03:04:00,"
       "2024-01-02T03:04:05.0000001,2024-01-02T03:04:05.1234567"},
      {S::Odbc, "SELECT @d", R"([{"name":"@d","type":"decimal","list":true,"delimiter":";"}])",
       text_read_values_of("@d", R"({"kind":"fixed","values":["12.50","3",-0.5]})"), "SELECT @t0 | t0=text 12.50;3;-0.5"},
      {S::SqlServer, "SELECT @days", R"([{"name":"@days","type":"date","list":true}])",
       text_read_values_of("@days", R"({"kind":"fixed","values":["2024-02-29"]})"), "SELECT @t0 | t0=text 2024-02-29"},
      // PostgreSQL takes a list as one array behind a cast; quoted runs and comments are left alone, and a
      // longer name is not a use.
      {S::PostgreSql, "SELECT * FROM t WHERE id = ANY(@ids)", ids,
       text_read_values_of("@ids", R"({"kind":"fixed","values":[1,2]})"),
       R"(SELECT * FROM t WHERE id = ANY(CAST(@t0 AS int8[])) | t0=text {"1","2"})"},
      {S::PostgreSql, "SELECT * FROM t WHERE id = ANY(@ids) AND c <> '@t0' AND \"@t0\" = 1 -- @t01 @t0", ids,
       text_read_values_of("@ids", R"({"kind":"fixed","value":5})"),
       "SELECT * FROM t WHERE id = ANY(CAST(@t0 AS int8[])) AND c <> '@t0' AND \"@t0\" = 1 -- @t01 @t0"
       R"( | t0=text {"5"})"},
      {S::PostgreSql, "SELECT @names, @n", R"([{"name":"@names","type":"text","list":true,"delimiter":"|"},{"name":"@n","type":"int","default":7}])",
       text_read_values_of("@names", R"({"kind":"fixed","values":["a\"b","c\\d","e,f|g"]})"),
       R"(SELECT CAST(@t0 AS text[]), @t1 | t0=text {"a\"b","c\\d","e,f|g"} | t1=int 7)"},
      {S::PostgreSql, "SELECT @at", R"([{"name":"@at","type":"datetime","list":true}])",
       text_read_values_of("@at", R"({"kind":"fixed","values":["2024-01-02T03:04:05.5"]})"),
       R"(SELECT CAST(@t0 AS timestamp[]) | t0=text {"2024-01-02T03:04:05.500"})"},
      // Lists take 1 to 1000 values and no relative date.
      {S::SqlServer, "SELECT @ids", ids, text_read_values_of("@ids", many), "invalidInput: '@ids' needs 1 to 1000 values."},
      {S::SqlServer, "SELECT @ids", ids, text_read_values_of("@ids", R"({"kind":"fixed","values":[]})"),
       "invalidInput: '@ids' needs 1 to 1000 values."},
      {S::SqlServer, "SELECT @days", R"([{"name":"@days","type":"date","list":true}])",
       text_read_values_of("@days", R"({"kind":"relative","token":"today"})"),
       "invalidInput: '@days' takes a list, not a relative date."},
      {S::SqlServer, "SELECT @d", R"([{"name":"@d","type":"date"}])",
       text_read_values_of("@d", R"({"kind":"relative","token":"today"})"), "SELECT @t0 | t0=date 2024-05-15"},
      {S::SqlServer, "SELECT @d", R"([{"name":"@d","type":"date"}])", text_read_values_of("@d", R"({"kind":"null"})"),
       "invalidInput: '@d' takes NULL only as a procedure parameter."},
      // Order of the checks: the text, then the read's values, then each parameter in use order.
      {S::SqlServer, "SELECT @missing", "[]", text_read_values_of("@x", R"({"kind":"fixed","value":1})"),
       "invalidInput: @missing is used but not declared (line 1)."},
      {S::SqlServer, "SELECT 'open", "[]", "[]", "invalidInput: The text has an unterminated string (line 1)."},
      {S::SqlServer, "SELECT @b, @a", R"([{"name":"@a","type":"int"},{"name":"@b","type":"int"}])",
       text_read_values_of("@zz", R"({"kind":"fixed","value":1})"), "invalidInput: @zz is not a parameter of the text."},
      {S::SqlServer, "SELECT @b, @a", R"([{"name":"@a","type":"int"},{"name":"@b","type":"int"}])", "[]",
       "invalidInput: '@b' needs a value."},
  };
  // EXPECT and not ASSERT, so one wrong case does not hide the ones after it.
  for (const Case& c : cases)
    EXPECT_EQ(render_resolved(c.kind, c.text, c.declared, c.values), c.expected) << c.text << " " << c.values;
}

// The binder leaves comments alone and so does the driver's rewrite: a placeholder written in a
// comment gets neither a marker nor a value.
TEST(ResolveTextParameters, APlaceholderInACommentIsNotBound) {
  // The default supplies the value, so the read can pass an empty list of its own.
  const auto declared = text_read_json_list<core::TextParameter>(R"([{"name":"@y","type":"int","default":1}])");
  const auto resolved = resolve_text_parameters(S::PostgreSql, {}, "SELECT @y /* @t0 */", declared, std::nullopt, kTextReadNow);
  ASSERT_TRUE(resolved.has_value());
  // After the renaming, the real marker and the one in the comment are spelled alike. The next
  // step has to tell them apart by the comment alone.
  EXPECT_EQ(resolved->statement, "SELECT @t0 /* @t0 */");
  const RewrittenStatement sent = rewrite_named_parameters(S::PostgreSql, resolved->statement, '@', resolved->params, PlaceholderStyle::PostgreSql);
  // The PostgreSQL style numbers the placeholder and adds casts that suit the bound value, here
  // from text to int8. The comment keeps its @t0 as written.
  EXPECT_EQ(sent.text, "SELECT $1::text::int8 /* @t0 */");
  // A second value would mean that the comment had been counted as a use, and the values would no
  // longer fit the placeholders.
  EXPECT_EQ(sent.values.size(), 1U);
}

// The source's own type name follows the kind, xml for an unsupported column and nvarchar for the
// others, so an integer column also says nvarchar. The tests go by the kind.
connect::ColumnDescription text_read_column(std::string name, ColumnKind kind = ColumnKind::Text) {
  connect::ColumnDescription column;
  column.name = std::move(name);
  column.kind = kind;
  column.data_type = kind == ColumnKind::Unsupported ? "xml" : "nvarchar";
  return column;
}

// A read that works as it stands; a test replaces the part it is about before calling prepare.
// Filters can use column c, the one Integer column, to show that values are bound by the kind of
// the column.
struct TextReadFixture {
  std::vector<connect::ColumnDescription> described{text_read_column("a"), text_read_column("b"),
                                                 text_read_column("c", ColumnKind::Integer)};
  // The default lets each test prepare the text without passing parameter values.
  std::vector<core::TextParameter> declared =
      text_read_json_list<core::TextParameter>(R"([{"name":"@region","type":"text","default":"west"}])");
  // Spelled @Region here and @region in the declaration, so the fixture relies on names being
  // matched without regard to case.
  std::string text = "SELECT a, b, c FROM t WHERE r = @Region";

  std::expected<PreparedRead, ConnectorError> prepare(S kind, const core::Query& read) const {
    // The cap of 250 comes back in the prepared read and does not appear in its statement.
    return prepare_text_read(kind, read, text, declared, described, std::nullopt, kTextReadNow, 250);
  }
};

// The columns are taken in the given order, and an empty list asks for all described columns. The
// filters come as JSON in the form a stored query has.
core::Query text_read_query(std::vector<std::string> columns, std::string_view filters_json = "[]") {
  core::Query read;
  read.columns = std::move(columns);
  read.filters = text_read_json_list<core::Filter>(filters_json);
  return read;
}

// Starts from the full result for SQL Server and changes only what differs for each other kind, so
// the differences can be read off the assignments.
TEST(PrepareTextRead, ChosenAndResultColumnsPerKind) {
  const TextReadFixture fixture;
  // Chooses b before a and filters on c, which is not chosen, so the order of the request and the
  // extra column are both visible in the result.
  const core::Query read = text_read_query({"b", "a"}, R"([{"column":"c","operator":"ge","value":{"kind":"fixed","type":"int","value":5}}])");
  const std::vector<SqlParam> params{SqlParam{"t0", ParamValue{SourceValue{std::string("west")}}}};
  const std::vector<connect::ColumnDescription> chosen{fixture.described[1], fixture.described[0]};
  // The filter is bound but not written into the SQL. The text belongs to the user and stays as it
  // is apart from its parameters, so the rows are tested against these filters after they arrive.
  const std::vector<BoundFilter> filters{BoundFilter{fixture.described[2], {SourceValue{std::int64_t{5}}}, core::FilterOperator::Ge}};

  // The columns keep the requested order b, a, while the result columns list what the text itself
  // returns: a, b, c. The true is roll_back, which of these four kinds is set for SQL Server
  // alone.
  PreparedRead sql_server{"SELECT a, b, c FROM t WHERE r = @t0", params, chosen, fixture.described, filters, 250, true,
                          ResultShape::ResultColumns};
  EXPECT_EQ(fixture.prepare(S::SqlServer, read), sql_server);

  PreparedRead postgres = sql_server;
  // The filtered column c is selected after the chosen ones.
  postgres.result_columns = {fixture.described[1], fixture.described[0], fixture.described[2]};
  postgres.roll_back = false;
  EXPECT_EQ(fixture.prepare(S::PostgreSql, read), postgres);

  // Copied from the SQL Server result and not from the PostgreSQL one, because MySQL too returns
  // the full set of described columns.
  PreparedRead mysql = sql_server;
  mysql.roll_back = false;
  EXPECT_EQ(fixture.prepare(S::MySql, read), mysql);

  PreparedRead oracle = mysql;
  // The marker is the one difference from MySQL: a colon in place of the @.
  oracle.statement = "SELECT a, b, c FROM t WHERE r = :t0";
  EXPECT_EQ(fixture.prepare(S::Oracle, read), oracle);
}

// An empty choice stands for all described columns and not for none. There is no filter to add to
// them, so both lists are the same.
TEST(PrepareTextRead, NoChosenColumnsSelectsEveryDescribedOne) {
  const TextReadFixture fixture;
  const auto prepared = fixture.prepare(S::PostgreSql, text_read_query({}));
  ASSERT_TRUE(prepared.has_value());
  EXPECT_EQ(prepared->columns, fixture.described);
  EXPECT_EQ(prepared->result_columns, fixture.described);
  EXPECT_TRUE(prepared->filters.empty());
}

// PostgreSQL returns only the result columns, so a filter on a column that is not chosen must have
// it selected, or the filter would test a missing cell on every row.
TEST(PrepareTextRead, PostgresSelectsFilteredColumnsAfterChosenOnes) {
  const TextReadFixture fixture;
  // Three filters on two columns: b twice, without being chosen, and a once, which is chosen
  // already.
  const core::Query read = text_read_query(
      {"a"}, R"([{"column":"b","operator":"eq","value":{"kind":"fixed","type":"text","value":"keep"}},)"
             R"({"column":"a","operator":"isBlank"},{"column":"b","operator":"ne","value":{"kind":"fixed","type":"text","value":"x"}}])");
  const auto prepared = fixture.prepare(S::PostgreSql, read);
  ASSERT_TRUE(prepared.has_value());
  EXPECT_EQ(prepared->columns, (std::vector<connect::ColumnDescription>{fixture.described[0]}));
  // b is added once although two filters need it, and a is not repeated. A second copy would be
  // selected for nothing, and the positions are found by name anyway.
  EXPECT_EQ(prepared->result_columns, (std::vector<connect::ColumnDescription>{fixture.described[0], fixture.described[1]}));

  PreparedRead not_blank = *prepared;
  // Takes out the isBlank filter on a, the second of the three. The rows below have a value in a
  // and would all fail it, which would hide what the filters on b do.
  not_blank.filters.erase(not_blank.filters.begin() + 1);
  const RowProjection projection = project_rows_to_columns(not_blank, false);
  std::uint64_t blanked = 0;
  // The cells follow the result columns, a and then b, and not the columns of the record.
  const std::vector<std::optional<std::string>> kept{std::string("1"), std::string("keep")};
  const std::vector<std::optional<std::string>> dropped{std::string("2"), std::string("other")};
  const auto row = project_row(projection, kept, blanked);
  ASSERT_TRUE(row.has_value());
  // b decided about the row but is not part of the record, since it was not chosen.
  EXPECT_EQ(core::json::write_json_text(core::json::Value(*row)), R"({"a":"1"})");
  // "other" passes the ne filter and fails the eq filter, and one failing filter is enough to drop
  // the row.
  EXPECT_FALSE(project_row(projection, dropped, blanked).has_value());
}

// Successes are mixed in with the refusals to show where the line runs: an unsupported column
// matters once it is selected, so choosing a beside x is fine, while choosing nothing selects x
// too and is refused.
TEST(PrepareTextRead, Refusals) {
  struct Case {
    std::vector<std::string> columns;
    std::string filters;
    std::vector<connect::ColumnDescription> described;
    std::string expected;  // refusal, or the selected column names joined by ","
  };
  const auto a = text_read_column("a");
  const auto b = text_read_column("b");
  const auto x = text_read_column("x", ColumnKind::Unsupported);
  // Names a column that none of the described lists has.
  const std::string filter_on_z = R"([{"column":"z","operator":"isBlank"}])";
  // Missing chosen columns are listed in full, in the order asked and with repeats, as in "y, y".
  // For filters the first missing column ends the check, so z is named and q is not. Unlike
  // parameter names, column names are compared with their case: "A" does not find "a".
  const Case cases[] = {
      {{}, "[]", {a, x}, "invalidInput: Columns of an unsupported type: x."},
      {{"a"}, "[]", {a, x}, "a"},
      {{"x", "a", "x"}, "[]", {a, x}, "invalidInput: Columns of an unsupported type: x, x."},
      {{"x", "y"}, "[]", {a, b}, "shapeChanged: Missing columns: x, y."},
      {{"y", "a", "y"}, "[]", {a, x}, "shapeChanged: Missing columns: y, y."},
      {{"A"}, "[]", {a, b}, "shapeChanged: Missing columns: A."},
      {{"a", "a"}, "[]", {a, b}, "a,a"},
      // A filter may name a described column that is not chosen, but not one the text lacks.
      {{"a"}, R"([{"column":"b","operator":"isBlank"}])", {a, b}, "a"},
      {{}, filter_on_z, {a, b}, "shapeChanged: Missing columns: z."},
      {{"a"}, R"([{"column":"b","operator":"isBlank"},{"column":"z","operator":"isBlank"},{"column":"q","operator":"isBlank"}])",
       {a, b}, "shapeChanged: Missing columns: z."},
      {{"a"}, R"([{"column":"c","operator":"contains","value":{"kind":"fixed","type":"text","value":"1"}}])",
       {a, text_read_column("c", ColumnKind::Integer)}, "invalidInput: 'c' is not text."},
      // Later described columns of one name stand for it.
      {{"a"}, "[]", {text_read_column("a", ColumnKind::Unsupported), a}, "a"},
      // Missing chosen columns come before the filters and before unsupported ones.
      {{"y", "x"}, filter_on_z, {a, x}, "shapeChanged: Missing columns: y."},
  };
  for (const Case& c : cases) {
    // A fresh fixture for each case, so the described columns of one case do not reach the next.
    TextReadFixture fixture;
    fixture.described = c.described;
    auto prepared = fixture.prepare(S::SqlServer, text_read_query(c.columns, c.filters));
    std::string shown;
    if (!prepared) {
      shown = text_read_error(prepared.error());
    } else {
      // Shows the chosen names and not the result columns, so a repeated choice appears as "a,a"
      // and a column used by a filter alone does not appear.
      for (const connect::ColumnDescription& column : prepared->columns) shown += (shown.empty() ? "" : ",") + column.name;
    }
    EXPECT_EQ(shown, c.expected) << fmt::format("{}", fmt::join(c.columns, ","));
  }
}

// The read has two faults, a parameter without a declaration and a column that does not exist. The
// one about the parameter must be reported, as the parameters are resolved before any column is
// looked up.
TEST(PrepareTextRead, ParametersAreCheckedFirst) {
  TextReadFixture fixture;
  fixture.declared.clear();
  const auto prepared = fixture.prepare(S::SqlServer, text_read_query({"missing"}));
  ASSERT_FALSE(prepared.has_value());
  // Quotes the name as the text spells it, @Region, and gives the line within the SQL text.
  EXPECT_EQ(text_read_error(prepared.error()), "invalidInput: @Region is used but not declared (line 1).");
}

}  // namespace text_read_test
}  // namespace qvr::connect
