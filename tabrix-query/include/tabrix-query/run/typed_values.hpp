#pragma once
// Values of a declared type: what a variable, a replay query's parameter or a cell of a column of
// known kind holds once a written value has been brought to that type. DECLARE, SET, EXEC's
// arguments and defaults, and the typed cells of INSERT and UPDATE all convert through here, so a
// value reads the same way wherever it enters. Pure functions, safe from any thread.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "tabrix-query/script_error.hpp"
#include "tabrix-query/select/run/host.hpp"
#include "tabrix-query/syntax/tree.hpp"

namespace tabrix::query {

/// A variable's or parameter's value: one value for a scalar type, a list for a LIST type. The
/// same form the run keeps its variables in, so a result is stored as it comes back.
using TypedValue = DeclaredValue;

/// `value` (taken over) as a value of `type`, or the message saying why it is not one. Blank and
/// the empty text are Blank for every type. TEXT: numbers and booleans as their formula text.
/// NUMBER: finite numbers; texts through `text_to_number`; true 1, false 0; otherwise "'{}' isn't
/// a number". DATE: texts through `to_date_text`, otherwise (numbers and booleans too) "'{}'
/// isn't a date". BOOLEAN: the value's truth; never fails.
[[nodiscard]] std::expected<FormulaValue, std::string> convert_cell_to_type(FormulaValue value, BaseType type);

/// What typed values need of the run: its variables, its limit of values per list, and its
/// evaluation of an expression outside any row (whose errors are passed on unchanged). Borrowed
/// for one call.
struct TypedValueScope {
  const QueryVariables& variables;
  std::uint64_t max_list_values = 0;
  std::function<std::expected<FormulaValue, ScriptError>(const Expr&)> evaluate;
};

/// The value of a variable or parameter of `type` written as `expr` (none: Blank, or the empty
/// list). A scalar type refuses an array literal (50006) and converts the value, a failure
/// reading "{message} (the type is {type})" (50006) at the expression. A LIST type takes a
/// variable's value as it stands (a scalar becomes a list of one, Blank included; undeclared:
/// 207), an array literal element by element (more than the limit: 50004 at [start, end); each
/// element converted, failures at the element; Blank elements left out), and any other value
/// converted as a scalar, Blank giving the empty list. Changes nothing.
[[nodiscard]] std::expected<TypedValue, ScriptError> typed_variable_value(const TypedValueScope& scope,
                                                                          const Expr* expr, TypeName type,
                                                                          std::uint64_t start, std::uint64_t end);

}  // namespace tabrix::query
