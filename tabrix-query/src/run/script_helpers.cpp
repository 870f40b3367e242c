/*
 * Rebuilds expressions one level at a time, finds columns by name and words the errors for names
 * that aren't found. For a rewrite, each direct child goes through the caller's `ExprRewrite` and
 * the results are put into a new node; going deeper is up to that object, which may call back in
 * here. Errors are passed up as values, and the first one ends the work.
 */
#include "run/script_helpers.hpp"

#include "tabrix-core/text/text.hpp"
#include "syntax/literal_list.hpp"

namespace tabrix::query {
namespace {

using Rewritten = std::expected<Expr, ScriptError>;

// The child must not be null, as it is dereferenced unchecked. The result is a new box, so the old
// and the new tree share no ownership of it.
std::expected<std::unique_ptr<Expr>, ScriptError> rewrite_box(const std::unique_ptr<Expr>& child,
                                                              ExprRewrite& rewrite) {
  auto r = rewrite.rewrite(*child);
  if (!r) return std::unexpected(std::move(r.error()));
  return box(std::move(*r));
}

// Keeps order and length. On an error the elements already rewritten are dropped with `out`.
std::expected<std::vector<Expr>, ScriptError> rewrite_list(const std::vector<Expr>& list,
                                                           ExprRewrite& rewrite) {
  std::vector<Expr> out;
  out.reserve(list.size());
  for (const Expr& child : list) {
    auto r = rewrite.rewrite(child);
    if (!r) return std::unexpected(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace

// For `a + b * 2` the rewrite is called twice, with `a` and with `b * 2`; it sees `b` only if it
// calls this function again for the product. The root `e` itself is never handed to the rewrite,
// which is what lets a rewrite call back without looping on the same node.
std::expected<Expr, ScriptError> map_expr_children(const Expr& e, ExprRewrite& rewrite) {
  auto node = std::visit(
      [&](const auto& n) -> std::expected<Expr::Node, ScriptError> {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, expr::Unary>) {
          auto arg = rewrite_box(n.arg, rewrite);
          if (!arg) return std::unexpected(std::move(arg.error()));
          return expr::Unary{n.op, std::move(*arg)};
        } else if constexpr (std::is_same_v<N, expr::Binary>) {
          auto left = rewrite_box(n.left, rewrite);
          // Checked before the right side is touched, so when both sides would fail the left one's
          // error is returned. The other kinds with several children go in the same way.
          if (!left) return std::unexpected(std::move(left.error()));
          auto right = rewrite_box(n.right, rewrite);
          if (!right) return std::unexpected(std::move(right.error()));
          return expr::Binary{n.op, std::move(*left), std::move(*right)};
        } else if constexpr (std::is_same_v<N, expr::Call>) {
          auto args = rewrite_list(n.args, rewrite);
          if (!args) return std::unexpected(std::move(args.error()));
          return expr::Call{n.name, std::move(*args)};
        } else if constexpr (std::is_same_v<N, expr::Array>) {
          // An array keeps its elements either as literals or as expressions, and `array_elements`
          // gives both as expressions. `held` is the storage passed to it, so it must live until
          // the list has been rewritten.
          std::vector<Expr> held;
          auto items = rewrite_list(array_elements(n, held), rewrite);
          if (!items) return std::unexpected(std::move(items.error()));
          return array_of(std::move(*items));
        } else if constexpr (std::is_same_v<N, expr::In>) {
          auto arg = rewrite_box(n.arg, rewrite);
          if (!arg) return std::unexpected(std::move(arg.error()));
          auto list = rewrite_box(n.list, rewrite);
          if (!list) return std::unexpected(std::move(list.error()));
          return expr::In{std::move(*arg), std::move(*list), n.negated};
        } else if constexpr (std::is_same_v<N, expr::Between>) {
          auto arg = rewrite_box(n.arg, rewrite);
          if (!arg) return std::unexpected(std::move(arg.error()));
          auto low = rewrite_box(n.low, rewrite);
          if (!low) return std::unexpected(std::move(low.error()));
          auto high = rewrite_box(n.high, rewrite);
          if (!high) return std::unexpected(std::move(high.error()));
          return expr::Between{std::move(*arg), std::move(*low), std::move(*high), n.negated};
        } else if constexpr (std::is_same_v<N, expr::IsNull>) {
          auto arg = rewrite_box(n.arg, rewrite);
          if (!arg) return std::unexpected(std::move(arg.error()));
          return expr::IsNull{std::move(*arg), n.negated};
        } else {
          // Copied without calling the rewrite. A new node kind that has children needs a branch
          // above, or its children would be passed over silently.
          return n;
        }
      },
      e.node);
  if (!node) return std::unexpected(std::move(node.error()));
  // The old span is kept, so an error about the rewritten expression still points into the script.
  return Expr(std::move(*node), e.start, e.end);
}

// The order of `positions` decides between equal names: with columns Id, Name, id and positions 2,
// 0, the name "ID" gives 2. A name asked for twice gives its index twice, and one miss fails the
// whole look-up.
std::expected<std::vector<std::size_t>, ScriptError> lookup_column_indices(
    std::span<const std::string> names, std::span<const std::string> column_names,
    std::span<const std::size_t> positions, std::string_view table, std::uint64_t start,
    std::uint64_t end) {
  std::vector<std::size_t> found;
  found.reserve(names.size());
  for (const std::string& name : names) {
    std::optional<std::size_t> hit;
    for (std::size_t p : positions) {
      // A position past the end of the column names is skipped, not read.
      if (p < column_names.size() && core::equal_ignoring_ascii_case(column_names[p], name)) {
        hit = p;
        break;
      }
    }
    if (!hit)
      return std::unexpected(ScriptError::at(
          std::string(table) + " has no column [" + name + "]", kScriptUnknownName, start, end));
    found.push_back(*hit);
  }
  return found;
}

// With qualifier "s" and name "total", both "TOTAL" and "S.Total" match. Without a qualifier only
// the bare name does. The text is compared whole and never split at a dot, so a column name that
// itself holds a dot still works.
bool column_name_matches(std::string_view wanted, std::string_view name,
                         const std::optional<std::string_view>& qualifier) {
  if (core::equal_ignoring_ascii_case(wanted, name)) return true;
  return qualifier &&
         core::equal_ignoring_ascii_case(wanted, std::string(*qualifier) + "." + std::string(name));
}

// The name comes without its "@", which is added here.
ScriptError undeclared_variable_error(std::string_view name, std::uint64_t start,
                                      std::uint64_t end) {
  return ScriptError::at("@" + std::string(name) + " isn't declared", kScriptUnknownName, start, end);
}

ScriptError unknown_changed_column_error(const Assignment& assignment) {
  return ScriptError::at("Unknown column [" + assignment.column + "] in the table being changed",
                         kScriptUnknownName, assignment.start, assignment.end);
}

}  // namespace tabrix::query
