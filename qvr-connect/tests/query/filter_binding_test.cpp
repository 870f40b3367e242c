/*
 * Runs bind_filter over a table of operators, JSON inputs and columns and compares the outcome as
 * text. Each case goes through filter_binding_run, which parses the input, binds it at a fixed
 * time and renders either the bound values or the refusal, so both kinds of outcome fit one
 * expected string. Where an input breaks more than one rule, the expected message shows which
 * check comes first. A second test pins the error for a default that is not a value.
 */
#include "qvr-connect/query/filter_binding.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "values/type_words.hpp"
#include "tabrix-core/json/form.hpp"

namespace qvr::connect {
namespace {

namespace core = tabrix::core;
using connect::ColumnKind;
using core::FilterOperator;

// The fixed name "Amount" is what the expected messages quote. Without max_length the column
// states no length limit.
connect::ColumnDescription filter_binding_column(ColumnKind kind, std::optional<std::int32_t> max_length = std::nullopt) {
  connect::ColumnDescription column;
  column.name = "Amount";
  column.kind = kind;
  column.max_length = max_length;
  return column;
}

// The bound values as "type text" joined by "; ", or the refusal's kind and message.
std::string filter_binding_run(FilterOperator op, std::optional<std::string_view> input_json,
                               const connect::ColumnDescription& column) {
  // The value starts out empty and stays so when no input is given. That differs from an input of
  // kind "null", though Eq refuses both with the same message.
  core::Filter filter{column.name, op, std::nullopt};
  if (input_json) filter.value = core::json::read_json_text<core::InputValue>(*input_json).value();
  // A fixed clock keeps the relative cases stable: "today" binds to 2024-05-15 on whatever day the
  // test runs.
  const core::UtcDateTime now(core::NaiveDateTime::from_civil(2024, 5, 15, 10).value());
  auto bound = bind_filter(filter, column, std::nullopt, now);
  if (!bound) return fmt::format("{}: {}", connector_error_kind_word(bound.error().kind), bound.error().message);
  // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
  EXPECT_EQ(bound->op, op);
  EXPECT_EQ(bound->column, column);
  std::string out = "bound";
  // Each value adds its type and text after a space, so [9,1] gives "bound int 9 int 1" and an
  // operator without values gives just "bound".
  for (const SourceValue& value : bound->values) {
    const ValueTypeAndText shown = value_type_and_text(value);
    out += fmt::format(" {} {}", shown.type, shown.text);
  }
  return out;
}

TEST(BindFilter, ChecksInOrder) {
  struct Case {
    FilterOperator op;
    std::optional<std::string_view> input;
    connect::ColumnDescription column;
    std::string expected;
  };
  // Bound values take the column's type: the int 4 comes back as decimal 4 for a Decimal column.
  // Between keeps the given order, so 9 and 1 are not swapped, and In accepts a single value as a
  // list of one.
  const Case cases[] = {
      // isBlank takes no value and reads none, but the type test comes first.
      {FilterOperator::IsBlank, R"({"kind":"fixed","type":"text","value":"x"})", filter_binding_column(ColumnKind::Integer),
       "bound"},
      {FilterOperator::IsBlank, std::nullopt, filter_binding_column(ColumnKind::Text), "bound"},
      {FilterOperator::IsBlank, std::nullopt, filter_binding_column(ColumnKind::Unsupported),
       "invalidInput: 'Amount' has a type that cannot be filtered."},
      {FilterOperator::Contains, R"({"kind":"null"})", filter_binding_column(ColumnKind::Unsupported),
       "invalidInput: 'Amount' has a type that cannot be filtered."},
      {FilterOperator::Contains, R"({"kind":"fixed","type":"text","value":"1"})", filter_binding_column(ColumnKind::Date),
       "invalidInput: 'Amount' is not text."},
      {FilterOperator::StartsWith, R"({"kind":"fixed","type":"text","value":"1"})", filter_binding_column(ColumnKind::Guid),
       "invalidInput: 'Amount' is not text."},
      // A pattern is not held to the column's length; an equality is.
      {FilterOperator::Contains, R"({"kind":"fixed","type":"text","value":"abcdef"})",
       filter_binding_column(ColumnKind::Text, 3), "bound text abcdef"},
      {FilterOperator::Eq, R"({"kind":"fixed","type":"text","value":"abcdef"})", filter_binding_column(ColumnKind::Text, 3),
       "invalidInput: 'Amount' takes at most 3 characters."},
      {FilterOperator::Eq, R"({"kind":"null"})", filter_binding_column(ColumnKind::Integer),
       "invalidInput: 'Amount' needs a value."},
      {FilterOperator::Eq, std::nullopt, filter_binding_column(ColumnKind::Integer), "invalidInput: 'Amount' needs a value."},
      {FilterOperator::Between, R"({"kind":"fixed","type":"int","values":[9,1]})", filter_binding_column(ColumnKind::Integer),
       "bound int 9 int 1"},
      {FilterOperator::Between, R"({"kind":"fixed","type":"int","values":[9]})", filter_binding_column(ColumnKind::Integer),
       "invalidInput: 'Amount' needs exactly 2 values."},
      {FilterOperator::In, R"({"kind":"fixed","type":"int","value":4})", filter_binding_column(ColumnKind::Decimal),
       "bound decimal 4"},
      {FilterOperator::Gt, R"({"kind":"fixed","value":4})", filter_binding_column(ColumnKind::Integer),
       "invalidInput: 'Amount' has no value type."},
      {FilterOperator::Eq, R"({"kind":"relative","token":"today"})", filter_binding_column(ColumnKind::Date),
       "bound date 2024-05-15"},
      {FilterOperator::In, R"({"kind":"relative","token":"today"})", filter_binding_column(ColumnKind::Date),
       "invalidInput: 'Amount' takes a list, not a relative date."},
  };
  // The input is printed on failure because the cases have no names; "(none)" stands for an absent
  // one.
  for (const Case& c : cases)
    EXPECT_EQ(filter_binding_run(c.op, c.input, c.column), c.expected) << c.input.value_or("(none)");
}

TEST(BindFilter, DefaultNotAValue) {
  const ConnectorError error = default_not_a_value_error("since");
  EXPECT_EQ(error, connect_error(ConnectorErrorKind::invalidInput, "'since' has a default that is not a value."));
}

}  // namespace
}  // namespace qvr::connect
