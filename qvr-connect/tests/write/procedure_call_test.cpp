/*
 * Checks the SQL Server EXEC statement that build_procedure_call makes from described parameters
 * and bindings, and the error it returns when it makes none. Small builders supply both lists; a
 * binding finds its parameter by name, ignoring ASCII case, and the arguments then follow the
 * described ordinals. One test compares a whole statement, one compares statement text over a
 * table of cases, and one walks a table of refusals. The tests share only constants and builders
 * that return fresh values, so they can run in any order.
 */
#include "write/procedure_call.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qvr::connect {
namespace procedure_call_test {

namespace core = tabrix::core;
using core::Binding;
using core::BindingValueSource;
using connect::ParameterDescription;
using core::SourceType;

// has_default decides whether a parameter may stay unbound: one without a default must have a
// binding, or the call is refused.
ParameterDescription described(std::string name, std::int32_t ordinal, bool has_default) {
  ParameterDescription p;
  p.name = std::move(name);
  p.ordinal = ordinal;
  p.has_default = has_default;
  return p;
}

// Source and field are the same for every binding, so cases differ only in the parameter name and
// the list settings. Leaving out mode and delimiter gives a binding that is not a list.
Binding key_binding(std::string parameter, std::optional<core::ListMode> mode = std::nullopt,
                    std::optional<std::string> delimiter = std::nullopt) {
  Binding b;
  b.parameter = std::move(parameter);
  b.source = BindingValueSource::Key;
  b.field = "id";
  b.list_mode = mode;
  b.delimiter = std::move(delimiter);
  return b;
}

const ObjectName kSaveOrder{std::string("dbo"), "SaveOrder"};

// Described out of ordinal order, so the statement shows it follows the ordinals.
std::vector<ParameterDescription> save_order_parameters() {
  return {described("@Qty", 3, false), described("@Id", 1, false), described("@Note", 2, true)};
}

TEST(BuildProcedureCall, ParametersByOrdinalWithTheDescribedSpelling) {
  // Lower-case names in an order that matches neither the description nor the ordinals, so both
  // the spelling and the order of the result must come from the description.
  const std::vector<Binding> bindings{key_binding("@qty"), key_binding("@id")};
  const auto statement = build_procedure_call(SourceType::SqlServer, kSaveOrder, save_order_parameters(), bindings);
  ASSERT_TRUE(statement.has_value()) << statement.error().message;
  // The last number of each parameter is the position of its binding, not its ordinal: @Id comes
  // first by ordinal 1 but was bound second, so v0 points at binding 1. @Note has a default and no
  // binding, so it is left out and uses up no placeholder number; @Qty gets v1, not v2.
  EXPECT_EQ(*statement, (WriteStatement{"EXEC [dbo].[SaveOrder] @Id = @v0, @Qty = @v1;",
                                        {StatementParameter{"v0", "@Id", 1}, StatementParameter{"v1", "@Qty", 0}}}));
}

TEST(BuildProcedureCall, Statements) {
  struct Case {
    const char* what;
    ObjectName procedure;
    std::vector<ParameterDescription> parameters;
    std::vector<Binding> bindings;
    std::string text;
  };
  // Without a schema the procedure name stands alone. Both @B and @A have ordinal 1, so they must
  // stay as described, @B first, although @a is bound first; an unstable sort could swap them.
  const Case cases[] = {
      {"no parameters, no bindings", {std::string("dbo"), "Tidy"}, {}, {}, "EXEC [dbo].[Tidy];"},
      {"only defaulted parameters left out", {std::nullopt, "Tidy"}, {described("@A", 1, true)}, {}, "EXEC [Tidy];"},
      {"equal ordinals keep their order",
       {std::nullopt, "P"},
       {described("@B", 1, false), described("@A", 1, false)},
       {key_binding("@a"), key_binding("@b")},
       "EXEC [P] @B = @v0, @A = @v1;"},
      {"a bracket in the name is doubled", {std::nullopt, "a]b"}, {}, {}, "EXEC [a]]b];"},
  };
  for (const Case& c : cases) {
    const auto statement = build_procedure_call(SourceType::SqlServer, c.procedure, c.parameters, c.bindings);
    ASSERT_TRUE(statement.has_value()) << c.what << ": " << statement.error().message;
    EXPECT_EQ(statement->text, c.text) << c.what;
  }
}

// Several cases hold more than one fault, which fixes the order of the checks. The overlong
// delimiter also sits on an unknown parameter, yet the delimiter is reported. The native list,
// unknown parameter and double binding cases all leave @Qty unbound, yet the missing binding is
// reported only when nothing earlier fails.
TEST(BuildProcedureCall, RefusalsInTheirOrder) {
  struct Case {
    const char* what;
    SourceType dialect;
    ObjectName procedure;
    std::vector<ParameterDescription> parameters;
    std::vector<Binding> bindings;
    BindingError error;
  };
  using Code = BindingErrorCode;
  const BindingError not_sql_server{"Procedures are supported on SQL Server only.", Code::bindingNotAllowed};
  // A described name is checked even if its parameter would be left out: "@1x" has a default and
  // no binding, and is still refused.
  const Case cases[] = {
      // Before any binding is looked at: these bindings would each be refused otherwise.
      {"PostgreSQL", SourceType::PostgreSql, kSaveOrder, {}, {key_binding("@nope")}, not_sql_server},
      {"MySQL", SourceType::MySql, kSaveOrder, {}, {key_binding("@nope")}, not_sql_server},
      {"Oracle", SourceType::Oracle, kSaveOrder, {}, {key_binding("@nope")}, not_sql_server},
      {"ODBC", SourceType::Odbc, kSaveOrder, {}, {key_binding("@nope")}, not_sql_server},
      {"delimiter too long",
       SourceType::SqlServer,
       kSaveOrder,
       save_order_parameters(),
       {key_binding("@nope", core::ListMode::Delimited, "----")},
       {"A delimiter is 1 to 3 characters.", Code::badDelimiter}},
      {"native list",
       SourceType::SqlServer,
       kSaveOrder,
       save_order_parameters(),
       {key_binding("@Id", core::ListMode::Native)},
       {"This target has no list type; send the list delimited.", Code::nativeList}},
      {"unknown parameter",
       SourceType::SqlServer,
       kSaveOrder,
       save_order_parameters(),
       {key_binding("@Id"), key_binding("@Other")},
       {"A binding names a parameter the procedure does not have.", Code::unknownParameter}},
      {"no parameters at all",
       SourceType::SqlServer,
       kSaveOrder,
       {},
       {key_binding("@Id")},
       {"A binding names a parameter the procedure does not have.", Code::unknownParameter}},
      {"only ASCII letters fold",
       SourceType::SqlServer,
       kSaveOrder,
       {described("@Ä", 1, false)},
       {key_binding("@ä")},
       {"A binding names a parameter the procedure does not have.", Code::unknownParameter}},
      {"bound twice, named as the second is written",
       SourceType::SqlServer,
       kSaveOrder,
       save_order_parameters(),
       {key_binding("@Id"), key_binding("@ID")},
       {"'@ID' is bound twice.", Code::duplicateColumn}},
      {"described name unusable",
       SourceType::SqlServer,
       kSaveOrder,
       {described("@1x", 1, true)},
       {},
       {"A parameter name cannot be used.", Code::badIdentifier}},
      {"missing binding, the default one never demanded",
       SourceType::SqlServer,
       kSaveOrder,
       save_order_parameters(),
       {key_binding("@Id")},
       {"'@Qty' needs a binding.", Code::missingParameter}},
      {"name not quotable",
       SourceType::SqlServer,
       {std::nullopt, ""},
       {},
       {},
       {"The procedure's name cannot be quoted.", Code::badIdentifier}},
  };
  for (const Case& c : cases) {
    const auto statement = build_procedure_call(c.dialect, c.procedure, c.parameters, c.bindings);
    // Stops the test before error() is read from a result that holds a statement; c.what tells
    // which case it was.
    ASSERT_FALSE(statement.has_value()) << c.what;
    EXPECT_EQ(statement.error(), c.error) << c.what << ": " << statement.error().message;
  }
}

}  // namespace procedure_call_test
}  // namespace qvr::connect
