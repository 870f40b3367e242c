/*
 * Tests how a stored procedure call is built from three inputs: the described parameters, the
 * values a caller gives as JSON, and the procedure's name. A helper renders the result, either the
 * statement with its bound values or the refusal with its kind, as one string, so a table can
 * compare successes and failures alike. Separate tests pin down the order of arguments, the order
 * of checks, and what the prepared read carries besides the statement.
 */
#include "query/procedure_read.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "values/type_words.hpp"
#include "tabrix-core/json/form.hpp"

namespace qvr::connect {
namespace procedure_read_test {

namespace core = tabrix::core;
using connect::ColumnKind;
using S = core::SourceType;

// A fixed moment passed in as the current time, so values relative to today do not depend on the
// clock of the machine running the tests.
const core::UtcDateTime kProcedureNow(core::NaiveDateTime::from_civil(2024, 5, 15, 10).value());
const ObjectName kGetSales{std::string("dbo"), "GetSales"};

// By default a parameter has no default of its own and no length limit, so a test that leaves
// these out describes one that must be given a value.
connect::ParameterDescription procedure_parameter(std::string name, std::int32_t ordinal, ColumnKind kind,
                                               bool has_default = false,
                                               std::optional<std::int32_t> max_length = std::nullopt) {
  connect::ParameterDescription parameter;
  parameter.name = std::move(name);
  parameter.ordinal = ordinal;
  parameter.kind = kind;
  parameter.has_default = has_default;
  parameter.max_length = max_length;
  return parameter;
}

connect::ColumnDescription procedure_column(std::string name) {
  connect::ColumnDescription column;
  column.name = std::move(name);
  return column;
}

// The two result columns are the same whatever the parameters. The columns play no part in the
// statement; the last test checks that they reach the prepared read.
connect::ObjectDescription procedure_description(std::vector<connect::ParameterDescription> parameters) {
  connect::ObjectDescription description;
  description.name = "dbo.GetSales";
  description.type = core::ObjectKind::Procedure;
  description.columns = {procedure_column("Day"), procedure_column("Amount")};
  description.parameters = std::move(parameters);
  return description;
}

// JSON that cannot be read fails the test here and then yields an empty list, so the run goes on
// and may report a second mismatch caused by the first.
std::vector<core::QueryParameter> procedure_values(std::string_view json) {
  auto read = core::json::read_json_text<std::vector<core::QueryParameter>>(json);
  EXPECT_TRUE(read.has_value()) << json;
  return read.value_or(std::vector<core::QueryParameter>{});
}

// The statement and « | v0=<type> <text>» per parameter, or the refusal.
std::string render_procedure_read(S kind, const connect::ObjectDescription& description, std::string_view values_json,
                                  const ObjectName& name = kGetSales) {
  // No selection and no filters are passed, as the table looks at the statement and its values
  // alone.
  auto read = build_procedure_read(kind, name, procedure_values(values_json), description, {}, {}, std::nullopt,
                                   kProcedureNow, 100);
  if (!read) return fmt::format("{}: {}", connector_error_kind_word(read.error().kind), read.error().message);
  std::string out = read->statement;
  for (const SqlParam& param : read->params) {
    // A parameter holding something other than a SourceValue would make std::get throw. NULL
    // arguments do not get here, because they are written into the statement and bind nothing.
    const ValueTypeAndText shown = value_type_and_text(std::get<SourceValue>(param.value));
    out += fmt::format(" | {}={} {}", param.name, shown.type, shown.text);
  }
  return out;
}

TEST(BuildProcedureRead, StatementsAndRefusals) {
  struct Case {
    S kind;
    connect::ObjectDescription description;
    std::string values;
    std::string expected;
  };
  // Described in the reverse of their ordinals, so @From coming first in the statement shows that
  // the ordinal decides, not the place in the description.
  const auto from_to = procedure_description(
      {procedure_parameter("@To", 2, ColumnKind::Date), procedure_parameter("@From", 1, ColumnKind::Date)});
  const auto region = procedure_description({procedure_parameter("@Region", 1, ColumnKind::Text, true)});
  const auto needs_region = procedure_description({procedure_parameter("@Region", 1, ColumnKind::Text)});
  const auto flag_then_n = procedure_description(
      {procedure_parameter("@Flag", 1, ColumnKind::Boolean), procedure_parameter("@N", 2, ColumnKind::Integer)});
  // Has a reason against its use but no parameters, so the refusal rows can set it against a wrong
  // source kind and an unknown value name.
  auto closed = procedure_description({});
  closed.not_selectable_reason = "it returns more than one result";
  const std::string to_from = R"([{"name":"@To","value":{"kind":"fixed","type":"date","value":"2024-02-01"}},)"
                              R"({"name":"@From","value":{"kind":"fixed","type":"date","value":"2024-01-01"}}])";
  // Checks run in a fixed order and the first failure is the answer. An unknown value name is
  // refused before a missing value is noticed. Parameters are then taken by ordinal, each one in
  // full: with @x first, its missing value is reported, but with @a-b first, its unusable name is,
  // although it lacks a value too. An entry whose value is JSON null counts as not given, while
  // the kind "null" is a real NULL. Numbers go to bound values, so after @Flag = NULL the next
  // argument is @v0.
  const Case cases[] = {
      {S::SqlServer, from_to, to_from,
       "EXEC [dbo].[GetSales] @From = @v0, @To = @v1; | v0=date 2024-01-01 | v1=date 2024-02-01"},
      // Names match by lower case; of two values of one name the later is taken.
      {S::SqlServer, from_to,
       R"([{"name":"@FROM","value":{"kind":"fixed","type":"date","value":"2024-01-01"}},)"
       R"({"name":"@to","value":{"kind":"fixed","type":"date","value":"2024-03-01"}},)"
       R"({"name":"@To","value":{"kind":"fixed","type":"date","value":"2024-02-01"}}])",
       "EXEC [dbo].[GetSales] @From = @v0, @To = @v1; | v0=date 2024-01-01 | v1=date 2024-02-01"},
      {S::SqlServer, procedure_description({procedure_parameter("@État", 1, ColumnKind::Text)}),
       R"([{"name":"@éTAT","value":{"kind":"fixed","type":"text","value":"x"}}])",
       "EXEC [dbo].[GetSales] @État = @v0; | v0=text x"},
      // A parameter with a default of its own may go without a value.
      {S::SqlServer, region, "[]", "EXEC [dbo].[GetSales];"},
      {S::SqlServer, region, R"([{"name":"@region","value":null}])", "EXEC [dbo].[GetSales];"},
      {S::SqlServer, region, R"([{"name":"@region","value":{"kind":"fixed","type":"text","value":"west"}}])",
       "EXEC [dbo].[GetSales] @Region = @v0; | v0=text west"},
      {S::SqlServer, needs_region, "[]", "invalidInput: '@Region' needs a value."},
      // NULL is written in the text and takes no placeholder number.
      {S::SqlServer, flag_then_n,
       R"([{"name":"@Flag","value":{"kind":"null"}},{"name":"@N","value":{"kind":"fixed","type":"int","value":4}}])",
       "EXEC [dbo].[GetSales] @Flag = NULL, @N = @v0; | v0=int 4"},
      {S::SqlServer, procedure_description({}), "[]", "EXEC [dbo].[GetSales];"},
      {S::SqlServer, from_to, R"([{"name":"@Missing","value":null}])", "shapeChanged: Unknown parameter @Missing."},
      {S::SqlServer, from_to, R"([{"name":"From","value":null}])", "shapeChanged: Unknown parameter (malformed)."},
      // Refusals in order: the kind, the description, the values, each parameter, the name.
      {S::PostgreSql, closed, R"([{"name":"@Missing","value":null}])",
       "objectNotAllowed: Procedures are supported on SQL Server only."},
      {S::Odbc, from_to, "[]", "objectNotAllowed: Procedures are supported on SQL Server only."},
      {S::SqlServer, closed, R"([{"name":"@Missing","value":null}])",
       "objectNotAllowed: The procedure cannot be used (it returns more than one result)."},
      {S::SqlServer, from_to, R"([{"name":"@To","value":null},{"name":"@Missing","value":null}])",
       "shapeChanged: Unknown parameter @Missing."},
      {S::SqlServer,
       procedure_description({procedure_parameter("@a-b", 2, ColumnKind::Text), procedure_parameter("@x", 1, ColumnKind::Text)}),
       "[]", "invalidInput: '@x' needs a value."},
      {S::SqlServer,
       procedure_description({procedure_parameter("@a-b", 1, ColumnKind::Text), procedure_parameter("@x", 2, ColumnKind::Text)}),
       "[]", "objectNotAllowed: A parameter name cannot be used."},
      // Each value is checked for its parameter's kind and length, the read value's type standing
      // in for an untyped input.
      {S::SqlServer, from_to, R"([{"name":"@From","value":{"kind":"fixed","type":"date","value":"soon"}}])",
       "invalidInput: '@From' needs a date (yyyy-MM-dd)."},
      {S::SqlServer, from_to,
       R"([{"name":"@From","type":"date","value":{"kind":"fixed","value":"2024-01-01"}},)"
       R"({"name":"@To","value":{"kind":"fixed","value":"2024-01-01"}}])",
       "invalidInput: '@To' has no value type."},
      {S::SqlServer, procedure_description({procedure_parameter("@Code", 1, ColumnKind::Text, false, 3)}),
       R"([{"name":"@Code","value":{"kind":"fixed","type":"text","value":"abcd"}}])",
       "invalidInput: '@Code' takes at most 3 characters."},
      {S::SqlServer, from_to, R"([{"name":"@From","value":{"kind":"relative","token":"today"}},)"
                              R"({"name":"@To","value":{"kind":"lastRun"}}])",
       "invalidInput: '@To' takes \"since the last run\" only when it is read into a dataset."},
  };
  for (const Case& c : cases) EXPECT_EQ(render_procedure_read(c.kind, c.description, c.values), c.expected) << c.values;
}

// Needs a stable order: @C with ordinal 0 comes first, then @B before @A because they share
// ordinal 1 and were described that way round. The order of the given values has no effect, and
// the numbers follow the final order, so @C takes v0 with the value 3.
TEST(BuildProcedureRead, EqualOrdinalsKeepTheDescribedOrder) {
  const auto description = procedure_description({procedure_parameter("@B", 1, ColumnKind::Integer),
                                                  procedure_parameter("@C", 0, ColumnKind::Integer),
                                                  procedure_parameter("@A", 1, ColumnKind::Integer)});
  EXPECT_EQ(render_procedure_read(S::SqlServer, description,
                                  R"([{"name":"@a","value":{"kind":"fixed","type":"int","value":1}},)"
                                  R"({"name":"@b","value":{"kind":"fixed","type":"int","value":2}},)"
                                  R"({"name":"@c","value":{"kind":"fixed","type":"int","value":3}}])"),
            "EXEC [dbo].[GetSales] @C = @v0, @B = @v1, @A = @v2; | v0=int 3 | v1=int 2 | v2=int 1");
}

// The same unusable name gives two different refusals. Without parameters its own error shows;
// with an unfilled parameter the missing value is reported, which proves that the arguments are
// checked first. The last call shows that a closing bracket in the name is doubled, not refused.
TEST(BuildProcedureRead, NameIsQuotedAfterTheArguments) {
  const ObjectName bad{std::nullopt, "Get\nSales"};
  EXPECT_EQ(render_procedure_read(S::SqlServer, procedure_description({}), "[]", bad),
            "objectNotAllowed: An identifier is malformed.");
  EXPECT_EQ(render_procedure_read(S::SqlServer, procedure_description({procedure_parameter("@x", 1, ColumnKind::Text)}),
                                  "[]", bad),
            "invalidInput: '@x' needs a value.");
  EXPECT_EQ(render_procedure_read(S::SqlServer, procedure_description({}), "[]", ObjectName{std::nullopt, "a]b"}),
            "EXEC [a]]b];");
}

// The selection and the filter leave no mark on the statement, which is the same EXEC as without
// them. They travel beside it in the prepared read, together with the full list of described
// columns, because the filtered column Day is not part of the selection.
TEST(BuildProcedureRead, ReadCarriesSelectionFiltersAndEveryResultColumn) {
  const auto description = procedure_description({procedure_parameter("@N", 1, ColumnKind::Integer)});
  const std::vector<connect::ColumnDescription> selection{description.columns[1]};
  const std::vector<BoundFilter> filters{
      BoundFilter{description.columns[0], {SourceValue{std::string("x")}}, core::FilterOperator::Eq}};
  // The value is given for @n while the parameter is described as @N; the statement must use the
  // described spelling.
  const auto read = build_procedure_read(S::SqlServer, kGetSales,
                                         procedure_values(R"([{"name":"@n","value":{"kind":"fixed","type":"int","value":9}}])"),
                                         description, selection, filters, std::nullopt, kProcedureNow, 42);
  // The whole struct is compared, so a field added to it or reordered must be matched here, where
  // the values are given by position. The bound parameter is named v0 without the sign, although
  // the text refers to it as @v0, and 42 must arrive unchanged as the row limit passed in above.
  const PreparedRead expected{"EXEC [dbo].[GetSales] @N = @v0;",
                              {SqlParam{"v0", ParamValue{SourceValue{std::int64_t{9}}}}},
                              selection,
                              description.columns,
                              filters,
                              42,
                              false,
                              ResultShape::ResultColumns};
  EXPECT_EQ(read, expected);
}

}  // namespace procedure_read_test
}  // namespace qvr::connect
