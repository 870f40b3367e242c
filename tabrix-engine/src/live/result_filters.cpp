/*
 * Renders a list of filters as one English phrase, such as: amount >= 10 and day = today.
 * describe_filters writes the column and joins the parts, append_filter_condition writes the
 * operator, and append_filter_operand writes the value. They all append to one string.
 */
#include "live/result_filters.hpp"

#include <fmt/format.h>

#include <iterator>
#include <optional>
#include <string_view>

#include "tabrix-core/json/write.hpp"

namespace tabrix::engine {
namespace {

// Indexed by the operator's numeric value, so the order must match the first six members of
// FilterOperator.
constexpr std::string_view kFilterComparisons[] = {"=", "<>", ">", ">=", "<", "<="};

// Indexed by the token's numeric value. DaysAgo has no entry, because append_relative_date handles
// it before the lookup.
constexpr std::string_view kRelativeDateTexts[] = {
    "today",
    "yesterday",
    "the start of the week",
    "the start of the month",
    "the start of the quarter",
    "the start of the year",
    "the start of last month",
};

void append_relative_date(std::string& out, const core::InputValue& value) {
  // A missing token reads as today, and a missing day count below as "0 days ago".
  const core::RelativeToken token = value.token.value_or(core::RelativeToken::Today);
  if (token == core::RelativeToken::DaysAgo) {
    fmt::format_to(std::back_inserter(out), "{} days ago", value.days.value_or(0));
    return;
  }
  out += kRelativeDateTexts[static_cast<std::size_t>(token)];
}

void append_filter_values(std::string& out, const core::json::Array& values, std::string_view separator) {
  bool first = true;
  for (const core::json::Value& v : values) {
    if (!first) out += separator;
    first = false;
    core::json::write_compact(out, v);
  }
}

// What the value holds, whatever the condition wants: its list, else its single value.
void append_filter_operand(std::string& out, const std::optional<core::InputValue>& value) {
  if (!value) {
    out += "no value";
    return;
  }
  switch (value->kind) {
    case core::ValueKind::Null: out += "null"; return;
    case core::ValueKind::LastRun: out += "the last run"; return;
    case core::ValueKind::Relative: append_relative_date(out, *value); return;
    case core::ValueKind::Fixed: break;
  }
  // An empty list counts as absent and gives way to the single value. The list [1, 2] under In
  // comes out as "in (1, 2)".
  if (value->values && !value->values->empty())
    append_filter_values(out, *value->values, ", ");
  else if (value->value)
    core::json::write_compact(out, *value->value);
  else
    out += "no value";
}

void append_filter_condition(std::string& out, const core::Filter& filter) {
  using Op = core::FilterOperator;
  switch (filter.op) {
    case Op::Eq:
    case Op::Ne:
    case Op::Gt:
    case Op::Ge:
    case Op::Lt:
    case Op::Le:
      out += kFilterComparisons[static_cast<std::size_t>(filter.op)];
      out += ' ';
      append_filter_operand(out, filter.value);
      return;
    case Op::Between: {
      out += "between ";
      const auto* values = filter.value && filter.value->kind == core::ValueKind::Fixed && filter.value->values
                               ? &*filter.value->values
                               : nullptr;
      // Just two fixed values read as a range, "between 1 and 5". Any other count falls back to
      // the plain operand, so three values give "between 1, 5, 9" and none gives "between no
      // value".
      if (values && values->size() == 2)
        append_filter_values(out, *values, " and ");
      else
        append_filter_operand(out, filter.value);
      return;
    }
    case Op::In:
      out += "in (";
      append_filter_operand(out, filter.value);
      out += ')';
      return;
    case Op::IsBlank: out += "is blank"; return;
    case Op::StartsWith:
      out += "starts with ";
      append_filter_operand(out, filter.value);
      return;
    case Op::Contains:
      out += "contains ";
      append_filter_operand(out, filter.value);
      return;
  }
}

}  // namespace

std::string describe_filters(std::span<const core::Filter> filters) {
  std::string out;
  for (const core::Filter& filter : filters) {
    // Testing the text instead of counting works because each filter appends at least a space,
    // even with an empty column name. No filters give an empty string.
    if (!out.empty()) out += " and ";
    out += filter.column;
    out += ' ';
    append_filter_condition(out, filter);
  }
  return out;
}

}  // namespace tabrix::engine
