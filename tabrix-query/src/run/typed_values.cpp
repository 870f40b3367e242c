/*
 * Brings values to the type that a variable or a column declares. For a variable, the path depends
 * on whether the type is a list and on the form of the expression; expressions are evaluated
 * through the scope's callback and then converted one value at a time. The cell conversion knows
 * no positions and fails with plain text, which the helpers turn into an error at the expression.
 * Nothing is stored here: the caller keeps the value it gets back.
 */
#include "tabrix-query/run/typed_values.hpp"

#include <fmt/format.h>

#include <cmath>

#include "tabrix-core/text/unicode.hpp"
#include "run/script_helpers.hpp"
#include "syntax/literal_list.hpp"

namespace tabrix::query {

namespace {

std::string quoted_refusal(const FormulaValue& value, std::string_view what) {
  return fmt::format("'{}' isn't a {}", formula::formula_value_text(value), what);
}

// Only the base type is used, so for a list type this converts one element. A text 'abc' for a
// number fails with "'abc' isn't a number", followed by the full type.
std::expected<FormulaValue, ScriptError> converted(const FormulaValue& value, TypeName type, const Expr& at) {
  auto cell = convert_cell_to_type(value, type.base);
  if (!cell) {
    return std::unexpected(ScriptError::at(fmt::format("{} (the type is {})", cell.error(), type_name_text(type)),
                                           kScriptBadRequest, at.start, at.end));
  }
  return std::move(*cell);
}

// An error of the evaluation is passed on unchanged; only a failed conversion gets this
// expression's span.
std::expected<FormulaValue, ScriptError> evaluated_and_converted(const TypedValueScope& scope, const Expr& expr,
                                                                 TypeName type) {
  auto value = scope.evaluate(expr);
  if (!value) return std::unexpected(std::move(value.error()));
  return converted(*value, type, expr);
}

}  // namespace

std::expected<FormulaValue, std::string> convert_cell_to_type(FormulaValue value, BaseType type) {
  // Empty stays empty for every type. Without this line an empty value would go on to the readings
  // below, and for a Boolean it would become true or false.
  if (value.is_empty()) return FormulaValue{};
  switch (type) {
    case BaseType::Text:
      if (value.is_text()) return value;
      return FormulaValue::text(formula::formula_value_text(value));
    case BaseType::Number:
      // The reading refuses NaN and the infinities as it refuses an unreadable text: a column or
      // variable of this type never holds a number that prints as a word.
      if (auto n = formula::number_reading(value)) return FormulaValue::number(*n);
      return std::unexpected(quoted_refusal(value, "number"));
    case BaseType::Date:
      // A date is held as text, in the form the reading returns, not as the user wrote it.
      if (auto d = formula::date_reading(value)) return FormulaValue::text(std::move(*d));
      return std::unexpected(quoted_refusal(value, "date"));
    case BaseType::Boolean:
      // Leaves the switch for the truth test below, which accepts any value, so a Boolean
      // conversion has no refusal.
      break;
  }
  return FormulaValue::boolean(formula::formula_truthy(value));
}

// A null `expr` means that no value was given. A plain type takes exactly one value and refuses an
// array before evaluating anything in it; a list type takes another variable, an array or a single
// value.
std::expected<TypedValue, ScriptError> typed_variable_value(const TypedValueScope& scope, const Expr* expr,
                                                            TypeName type, std::uint64_t start, std::uint64_t end) {
  const auto* array = expr != nullptr ? std::get_if<expr::Array>(&expr->node) : nullptr;
  if (!type.list) {
    if (expr == nullptr) return TypedValue{FormulaValue{}};
    if (array != nullptr) {
      return std::unexpected(ScriptError::at(fmt::format("An array needs a LIST type, not {}", type_name_text(type)),
                                             kScriptBadRequest, expr->start, expr->end));
    }
    auto value = evaluated_and_converted(scope, *expr, type);
    if (!value) return std::unexpected(std::move(value.error()));
    return TypedValue{std::move(*value)};
  }

  std::vector<FormulaValue> list;
  if (expr == nullptr) return TypedValue{std::move(list)};
  if (const auto* variable = std::get_if<expr::Variable>(&expr->node)) {
    // Taken as it stands: the variable's own type already governed what it holds.
    const auto it = scope.variables.find(core::lower_case(variable->name));
    if (it == scope.variables.end()) {
      return std::unexpected(undeclared_variable_error(variable->name, expr->start, expr->end));
    }
    // A list is copied whole, without converting or counting its values again; a single value
    // becomes a list of one.
    if (const auto* many = std::get_if<std::vector<FormulaValue>>(&it->second)) return TypedValue{*many};
    list.push_back(std::get<FormulaValue>(it->second));
    return TypedValue{std::move(list)};
  }
  if (array != nullptr) {
    // Counted before the elements are unpacked, so an array that is too long costs no evaluation.
    // Blanks count as well: with a limit of 3, four elements are refused even if one of them is
    // blank.
    const std::size_t count = array->literals ? array->literals->size() : array->items.size();
    if (count > scope.max_list_values) {
      return std::unexpected(ScriptError::at(fmt::format("A list holds {} values at most", scope.max_list_values),
                                             kScriptTimedOut, start, end));
    }
    list.reserve(count);
    std::vector<Expr> held;
    for (const Expr& item : array_elements(*array, held)) {
      auto value = evaluated_and_converted(scope, item, type);
      if (!value) return std::unexpected(std::move(value.error()));
      // Blank elements are left out after conversion, so the list can end up shorter than `count`.
      if (!value->is_blank()) list.push_back(std::move(*value));
    }
    return TypedValue{std::move(list)};
  }
  // Any other expression gives a list of one value, or an empty list when that value is blank.
  auto value = evaluated_and_converted(scope, *expr, type);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!value->is_blank()) list.push_back(std::move(*value));
  return TypedValue{std::move(list)};
}

}  // namespace tabrix::query
