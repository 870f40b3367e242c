#pragma once
// Small operations on expressions and names that the planner, the script runner and the
// statement printer build on: a one-level rewrite of an expression's children, and the look-ups
// whose misses become the script errors of number 207. Pure functions, safe from any thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-query/script_error.hpp"
#include "tabrix-query/syntax/tree.hpp"

namespace tabrix::query {

/// A rewrite of one expression, handed to `map_expr_children`; a recursive rewrite calls
/// `map_expr_children` with itself for the nodes it does not replace.
class ExprRewrite {
 public:
  virtual ~ExprRewrite() = default;
  [[nodiscard]] virtual std::expected<Expr, ScriptError> rewrite(const Expr& e) = 0;
};

/// A new node of the same kind, positions, operator, name and negation as `e`, with each direct
/// child replaced by `rewrite` of it, in order (unary: arg; binary: left, right; call: args;
/// array: items; in: arg, list; between: arg, low, high; isNull: arg). Leaves come back as copies.
/// The first error of the rewrite is returned and the partial node dropped; `e` is not changed.
[[nodiscard]] std::expected<Expr, ScriptError> map_expr_children(const Expr& e,
                                                                 ExprRewrite& rewrite);

/// For each name in order, the first of `positions` whose column in `column_names` equals it
/// ignoring ASCII case; or "{table} has no column [{name}]" (207) at [start, end).
[[nodiscard]] std::expected<std::vector<std::size_t>, ScriptError> lookup_column_indices(
    std::span<const std::string> names, std::span<const std::string> column_names,
    std::span<const std::size_t> positions, std::string_view table, std::uint64_t start,
    std::uint64_t end);

/// Whether `wanted` names the column `name` (with its optional table `qualifier`): the name
/// itself, or "qualifier.name", ignoring ASCII case.
[[nodiscard]] bool column_name_matches(std::string_view wanted, std::string_view name,
                                       const std::optional<std::string_view>& qualifier);

/// "@{name} isn't declared" (207) at [start, end).
[[nodiscard]] ScriptError undeclared_variable_error(std::string_view name, std::uint64_t start,
                                                    std::uint64_t end);

/// "Unknown column [{column}] in the table being changed" (207) at the assignment.
[[nodiscard]] ScriptError unknown_changed_column_error(const Assignment& assignment);

/// The value a variable look-up found, or the error for an undeclared variable.
template <class T>
[[nodiscard]] std::expected<const T*, ScriptError> declared_variable_or_error(
    const T* found, std::string_view name, std::uint64_t start, std::uint64_t end) {
  if (found == nullptr) return std::unexpected(undeclared_variable_error(name, start, end));
  return found;
}

/// The column a look-up in the changed table found, or the error for an unknown column.
template <class T>
[[nodiscard]] std::expected<const T*, ScriptError> changed_column_or_error(
    const T* found, const Assignment& assignment) {
  if (found == nullptr) return std::unexpected(unknown_changed_column_error(assignment));
  return found;
}

}  // namespace tabrix::query
