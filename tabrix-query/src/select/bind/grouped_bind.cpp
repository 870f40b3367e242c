/*
 * Binds the expressions of a grouped query against the row that grouping produces: the GROUP BY
 * keys come first, then the totals in the order they were met. Binding a total appends it to the
 * scope and leaves a column in its place; an across-rows call is appended to the scope's windows
 * and leaves a call with a marked name, which `resolve_window_refs` later turns into a column.
 * Positions are counted from the number of keys, so the GROUP BY list must be complete before the
 * first expression is bound, and expressions of one query must share one scope.
 */
#include "tabrix-query/select/bind/grouped_bind.hpp"

#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "tabrix-core/text/text.hpp"
#include "select/bind/bind.hpp"
#include "syntax/literal_list.hpp"

namespace tabrix::query {
namespace {

using formula::FunctionKind;

// The length is given because the text starts with a NUL, at which a view built from the bare
// literal would end.
constexpr std::string_view kWindowRefPrefix{"\0window", 7};

// A bound subtree and whether it reads nothing of the grouped row (so folding may evaluate it).
// Totals and window references read the groups, so they are never column-free.
struct GroupedBound {
  BoundExpr expr;
  bool column_free = true;
};
using GroupedBindResult = std::expected<GroupedBound, QueryError>;

// A node whose operands are being bound, one after another, by the binder's own loop.
struct GroupedFrame {
  // Points into the caller's syntax tree, which must outlive the binding.
  const Expr* node = nullptr;
  std::vector<const Expr*> operands;  // in binding order
  // Index of the operand to start next; once it reaches the size of `operands`, the node is ready
  // for `finish`.
  std::size_t next = 0;
  // Results in the order of `operands`. For In that means the candidates first and the tested
  // expression last.
  std::vector<BoundExpr> done;
  bool column_free = true;
  const formula::FunctionSpec* function = nullptr;  // Call
  bool window = false;                              // Call of an across-rows function
  std::shared_ptr<const ValueList> values;          // In: the candidates that are constants
  // `operands` may point into this list. Moving a frame moves the vector's buffer along with it,
  // so those pointers survive the push onto the stack; copying the frame would break them.
  std::vector<Expr> held;                           // In: literal elements bound one by one
};

QueryError grouped_error_at(std::string message, std::uint32_t number, const Expr& e) {
  return QueryError::at(std::move(message), number, e.start, e.end);
}

// Binds one expression tree with its own stack of frames, so nesting depth uses heap and not call
// stack. `start` either gives a node's result at once or pushes a frame for it, and `finish`
// builds the node when its operands are done.
class GroupedBinder {
 public:
  explicit GroupedBinder(GroupScope& scope) : scope_(scope) {}

  // With one GROUP BY key and no totals yet, SUM([x]) + 1 pushes a frame for the plus, gets column
  // 1 for the SUM and a constant for the 1, and then `finish` joins them. The sum reads a column,
  // so the result is not folded.
  std::expected<BoundExpr, QueryError> bind(const Expr& root) {
    std::vector<GroupedFrame> stack;
    std::optional<GroupedBindResult> ready = start(root, stack);
    for (;;) {
      if (ready) {
        // The first error ends the whole binding; what was already appended to the scope stays
        // there.
        if (!*ready) return std::unexpected(std::move(ready->error()));
        if (stack.empty()) return std::move((*ready)->expr);
        GroupedFrame& parent = stack.back();
        // One operand that reads the grouped row is enough to keep the parent, and everything
        // above it, from being folded.
        parent.column_free = parent.column_free && (*ready)->column_free;
        parent.done.push_back(std::move((*ready)->expr));
        ready.reset();
      }
      // The stack can't be empty here: either `start` has just pushed a frame, or the check above
      // found a parent.
      GroupedFrame& top = stack.back();
      if (top.next < top.operands.size()) {
        const Expr* operand = top.operands[top.next++];
        ready = start(*operand, stack);  // may push: `top` is not used past here
        continue;
      }
      // Taken off the stack before finishing, so that the result goes to the frame below it, the
      // parent.
      GroupedFrame frame = std::move(stack.back());
      stack.pop_back();
      ready = finish(frame);
    }
  }

 private:
  // The whole result of a node bound without its operands, or none after pushing its frame.
  std::optional<GroupedBindResult> start(const Expr& e, std::vector<GroupedFrame>& stack) {
    // Tried before anything else and at every level, so a whole expression that is grouped by
    // becomes its key's column without its parts being bound. With GROUP BY [a], [b] + 1, the
    // expression [b] + 1 gives column 1, although [b] alone would be refused.
    for (std::size_t j = 0; j < scope_.group_by.size(); ++j) {
      if (exprs_equal(e, scope_.group_by[j])) return GroupedBound{BoundExpr::column(j), false};
    }
    GroupedFrame frame;
    frame.node = &e;
    std::optional<GroupedBindResult> whole = std::visit(
        [&](const auto& n) -> std::optional<GroupedBindResult> {
          using N = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<N, expr::Number>) {
            return GroupedBound{BoundExpr::constant(FormulaValue::number(n.value))};
          } else if constexpr (std::is_same_v<N, expr::Text>) {
            return GroupedBound{BoundExpr::constant(n.value.empty() ? FormulaValue::blank() : FormulaValue::text(n.value))};
          } else if constexpr (std::is_same_v<N, expr::Boolean>) {
            return GroupedBound{BoundExpr::constant(FormulaValue::boolean(n.value))};
          } else if constexpr (std::is_same_v<N, expr::Field>) {
            return bind_field(e, n);
          } else if constexpr (std::is_same_v<N, expr::Variable>) {
            auto value = lookup_variable(scope_.env.variables, n.name, e.start, e.end);
            if (!value) return std::unexpected(std::move(value.error()));
            // A list has no single value to stand in an expression; the IN and IS NULL branches
            // below look at a variable themselves before it could get here.
            if (std::holds_alternative<std::vector<FormulaValue>>(*value)) {
              return std::unexpected(
                  grouped_error_at(fmt::format("@{} is a list: use it with IN or IS NULL", n.name), kQueryCannotRun, e));
            }
            return GroupedBound{BoundExpr::constant(std::move(std::get<FormulaValue>(*value)))};
          } else if constexpr (std::is_same_v<N, expr::Array>) {
            return std::unexpected(
                grouped_error_at("An array can only follow IN, or be a DECLARE, SET or EXEC value", kQueryCannotRun, e));
          } else if constexpr (std::is_same_v<N, expr::Unary>) {
            frame.operands = {n.arg.get()};
          } else if constexpr (std::is_same_v<N, expr::Binary>) {
            frame.operands = {n.left.get(), n.right.get()};
          } else if constexpr (std::is_same_v<N, expr::Call>) {
            // Fills in `frame` as it goes; an empty result means the call still has operands to
            // bind and the frame is to be pushed.
            return start_call(e, n, frame);
          } else if constexpr (std::is_same_v<N, expr::In>) {
            // The candidates bind before the tested expression.
            const Expr& list = *n.list;
            if (const auto* var = std::get_if<expr::Variable>(&list.node)) {
              auto value = lookup_variable(scope_.env.variables, var->name, list.start, list.end);
              if (!value) return std::unexpected(std::move(value.error()));
              // The candidates are then all in `values`, so the tested expression is the only
              // operand.
              frame.values = declared_value_list(*value);
            } else if (const auto* array = std::get_if<expr::Array>(&list.node)) {
              if (array->literals) {
                auto values = bind_literal_list(*array->literals, scope_.env);
                if (!values) return std::unexpected(std::move(values.error()));
                frame.values = std::move(*values);
              }
              // No value list came out of the array, so its elements are bound one at a time like
              // other operands.
              if (!frame.values) {
                for (const Expr& item : array_elements(*array, frame.held)) frame.operands.push_back(&item);
              }
            } else {
              // Anything else after IN counts as a single candidate.
              frame.operands.push_back(&list);
            }
            // Must come last: `finish` takes the tested expression from the back of `done`.
            frame.operands.push_back(n.arg.get());
          } else if constexpr (std::is_same_v<N, expr::Between>) {
            frame.operands = {n.arg.get(), n.low.get(), n.high.get()};
          } else if constexpr (std::is_same_v<N, expr::IsNull>) {
            const Expr& operand = *n.arg;
            if (const auto* var = std::get_if<expr::Variable>(&operand.node)) {
              auto value = lookup_variable(scope_.env.variables, var->name, operand.start, operand.end);
              if (!value) return std::unexpected(std::move(value.error()));
              if (const auto* many = std::get_if<std::vector<FormulaValue>>(&*value)) {
                // A list variable counts as null when it is empty. An empty list gives true for IS
                // NULL (true != false) and false for IS NOT NULL (true != true); a list with
                // values gives the opposite.
                return GroupedBound{BoundExpr::constant(FormulaValue::boolean(many->empty() != n.negated))};
              }
            }
            frame.operands = {&operand};
          }
          return std::nullopt;
        },
        e.node);
    if (whole) return whole;
    stack.push_back(std::move(frame));
    return std::nullopt;
  }

  // Reached when the field is not written like any key. Comparing the resolved row index still
  // finds a key that names the same column in another way, such as with and without its dataset.
  // Keys that are not plain fields, or do not resolve, are passed over.
  GroupedBindResult bind_field(const Expr& e, const expr::Field& field) {
    auto ref = resolve_column(scope_.tables, field.dataset, field.name, e.start, e.end);
    if (!ref) return std::unexpected(std::move(ref.error()));
    for (std::size_t j = 0; j < scope_.group_by.size(); ++j) {
      const Expr& key = scope_.group_by[j];
      const auto* key_field = std::get_if<expr::Field>(&key.node);
      if (key_field == nullptr) continue;
      auto key_ref = resolve_column(scope_.tables, key_field->dataset, key_field->name, key.start, key.end);
      if (key_ref && key_ref->row_index == ref->row_index) return GroupedBound{BoundExpr::column(j), false};
    }
    return std::unexpected(grouped_error_at(
        fmt::format("[{}] isn't in GROUP BY: group by it, or use it inside a total such as SUM([{}])", field.name,
                    field.name),
        kQueryNotGrouped, e));
  }

  std::optional<GroupedBindResult> start_call(const Expr& e, const expr::Call& call, GroupedFrame& frame) {
    auto spec = lookup_function(call.name, call.args.size(), e.start, e.end);
    if (!spec) return std::unexpected(std::move(spec.error()));
    frame.function = *spec;
    switch ((*spec)->kind) {
      case FunctionKind::Summary:
        // A total's arguments read the rows before grouping, so they are bound there against the
        // tables and not pushed as operands, where a field outside GROUP BY would be refused.
        return bind_total(call);
      case FunctionKind::AcrossRows:
        if (!scope_.windows_allowed) {
          return std::unexpected(grouped_error_at(
              fmt::format("{}() can only be used in the SELECT list, not in HAVING or ORDER BY", call.name),
              kQueryMisplacedTotal, e));
        }
        // Cleared while the arguments bind, so an across-rows function inside them is refused.
        scope_.windows_allowed = false;
        // Tells `finish` to hand the call to `finish_window`, which also allows across-rows
        // functions again.
        frame.window = true;
        frame.operands.push_back(&call.args.front());
        // RANK's second argument is a direction word, which `finish_window` reads from the syntax
        // tree, so it is not bound as a value.
        if (call.args.size() > 1 && call.name != "RANK") frame.operands.push_back(&call.args[1]);
        return std::nullopt;
      case FunctionKind::Row:
        for (const Expr& a : call.args) frame.operands.push_back(&a);
        return std::nullopt;
    }
    return std::nullopt;
  }

  // Only the first argument is an expression to total; each later one has to come out of binding
  // as a constant and is stored as a parameter. A total without arguments keeps both lists empty.
  GroupedBindResult bind_total(const expr::Call& call) {
    TotalSpec total{call.name, {}, {}};
    for (std::size_t i = 0; i < call.args.size(); ++i) {
      UsedTables used;  // the grouping step reads what the totals read; the binder need not know
      auto arg = check_select_expr(call.args[i], scope_.tables, scope_.env, std::nullopt, used);
      if (!arg) return std::unexpected(std::move(arg.error()));
      if (i == 0) {
        total.arguments.push_back(std::move(*arg));
        continue;
      }
      auto* value = std::get_if<bound::Const>(&arg->node);
      if (value == nullptr) {
        return std::unexpected(
            grouped_error_at(fmt::format("{}'s second argument must be a value", call.name), kQueryCannotRun, call.args[i]));
      }
      total.parameters.push_back(std::move(value->value));
    }
    // Taken before the push, so it is the new total's own place: with 2 keys and 1 earlier total
    // it is column 3. Equal totals are not merged; each occurrence gets a column of its own.
    const std::size_t position = scope_.group_by.size() + scope_.totals.size();
    scope_.totals.push_back(std::move(total));
    return GroupedBound{BoundExpr::column(position), false};
  }

  // Runs once all operands are in `f.done`, and moves them out, so the frame can't be used again
  // afterwards.
  GroupedBindResult finish(GroupedFrame& f) {
    const Expr& e = *f.node;
    return std::visit(
        [&](const auto& n) -> GroupedBindResult {
          using N = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<N, expr::Unary>) {
            // Each operator text other than "NOT" is taken as a minus sign.
            const auto op = n.op == "NOT" ? formula::UnaryOp::Not : formula::UnaryOp::Negate;
            return folded(BoundExpr(bound::Unary{op, box(std::move(f.done[0]))}), f.column_free);
          } else if constexpr (std::is_same_v<N, expr::Binary>) {
            auto op = binary_operator_of(n.op);
            if (!op) return GroupedBound{BoundExpr::constant(FormulaValue::blank()), f.column_free};  // evaluates to blank
            return folded(BoundExpr(bound::Binary{*op, box(std::move(f.done[0])), box(std::move(f.done[1]))}),
                          f.column_free);
          } else if constexpr (std::is_same_v<N, expr::Call>) {
            if (f.window) return finish_window(f, n);
            return folded(BoundExpr(bound::Call{n.name, std::move(f.done), f.function}), f.column_free);
          } else if constexpr (std::is_same_v<N, expr::In>) {
            // Once the tested expression is taken off the back, `done` holds just the candidates
            // bound one by one, and is empty when they all came as `values`.
            BoundExpr tested = std::move(f.done.back());
            f.done.pop_back();
            // In, Between and IsNull are not folded themselves, but they pass `column_free` on, so
            // an operator or row function above them can still be folded together with them.
            return GroupedBound{
                BoundExpr(bound::In{std::move(f.done), box(std::move(tested)), n.negated, std::move(f.values)}),
                f.column_free};
          } else if constexpr (std::is_same_v<N, expr::Between>) {
            return GroupedBound{BoundExpr(bound::Between{box(std::move(f.done[0])), box(std::move(f.done[1])),
                                                  box(std::move(f.done[2])), n.negated}),
                         f.column_free};
          } else if constexpr (std::is_same_v<N, expr::IsNull>) {
            return GroupedBound{BoundExpr(bound::IsNull{box(std::move(f.done[0])), n.negated}), f.column_free};
          } else {
            // The remaining kinds get a value or an error in `start` and push no frame.
            return std::unexpected(grouped_error_at("This expression can't be bound", kQueryCannotRun, e));
          }
        },
        e.node);
  }

  GroupedBindResult finish_window(GroupedFrame& f, const expr::Call& call) {
    WindowSpec window{call.name, {}, std::move(f.done[0]), std::nullopt};
    // The direction is matched in any letter case and stored in lower case, so "DESC" becomes
    // "desc". When it is left out, `parameters` stays empty.
    if (call.name == "RANK" && call.args.size() > 1) {
      const Expr& direction = call.args[1];
      const auto* text = std::get_if<expr::Text>(&direction.node);
      if (text == nullptr ||
          !(core::equal_ignoring_ascii_case(text->value, "asc") || core::equal_ignoring_ascii_case(text->value, "desc"))) {
        return std::unexpected(
            grouped_error_at("RANK's second argument is \"asc\" or \"desc\"", kQueryCannotRun, direction));
      }
      std::string lowered;
      for (char c : text->value) lowered.push_back(core::ascii_lower(c));
      window.parameters.push_back(std::move(lowered));
    } else if (f.done.size() > 1) {
      window.second = std::move(f.done[1]);
    }
    // Setting it to true restores the earlier state, because `start_call` lets an across-rows call
    // through only while the flag is set.
    scope_.windows_allowed = true;
    const std::size_t index = scope_.windows.size();
    std::vector<BoundExpr> args;
    // A copy, made before the window is moved into the scope, so that a walk over the tree still
    // meets what the window reads. A second argument is kept in the window alone.
    args.push_back(window.argument);
    scope_.windows.push_back(std::move(window));
    return GroupedBound{BoundExpr(bound::Call{window_ref_name(index, call.name), std::move(args), nullptr}), false};
  }

  // Folding evaluates the node without a row, so it is held back as soon as an operand reads a
  // key, a total or a window.
  GroupedBound folded(BoundExpr node, bool column_free) {
    if (column_free) node = fold_constant(std::move(node), scope_.env);
    return GroupedBound{std::move(node), column_free};
  }

  GroupScope& scope_;
};

}  // namespace

std::expected<BoundExpr, QueryError> check_grouped_expr(GroupScope& scope, const Expr& expr) {
  return GroupedBinder(scope).bind(expr);
}

// For index 2 and RANK the result is a NUL, "window2", a NUL and "RANK". The second NUL ends the
// digits, so a function name can't run into the number.
std::string window_ref_name(std::size_t i, std::string_view name) {
  std::string out(kWindowRefPrefix);
  out += std::to_string(i);
  out.push_back('\0');
  out += name;
  return out;
}

// An empty result means an ordinary function name, which is how `resolve_window_refs` tells real
// calls from marked ones.
std::optional<std::size_t> window_ref_index(std::string_view name) noexcept {
  if (!name.starts_with(kWindowRefPrefix)) return std::nullopt;
  std::string_view digits = name.substr(kWindowRefPrefix.size());
  digits = digits.substr(0, digits.find('\0'));
  std::size_t index = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return 0;
  return index;
}

// The inverse of `window_ref_name` for the name part: everything after the second NUL. Empty when
// the prefix or that NUL is absent.
std::optional<std::string_view> window_ref_function(std::string_view name) noexcept {
  if (!name.starts_with(kWindowRefPrefix)) return std::nullopt;
  const std::size_t end = name.find('\0', kWindowRefPrefix.size());
  if (end == std::string_view::npos) return std::nullopt;
  return name.substr(end + 1);
}

// `base` is the column of the first window, so with a base of 5 the reference to window 2 becomes
// column 7. The work is done on a copy, and `expr` keeps its marked calls.
BoundExpr resolve_window_refs(const BoundExpr& expr, std::size_t base) {
  BoundExpr copy = expr;
  std::vector<BoundExpr*> pending{&copy};
  while (!pending.empty()) {
    BoundExpr* e = pending.back();
    pending.pop_back();
    if (const auto* call = std::get_if<bound::Call>(&e->node)) {
      if (auto i = window_ref_index(call->name)) {
        *e = BoundExpr::column(base + *i);
        // The replaced call's arguments are gone with it, so there are no children to visit. The
        // pointers still pending lead to other subtrees and stay valid.
        continue;
      }
    }
    auto kids = bound_children(*e);
    pending.insert(pending.end(), kids.begin(), kids.end());
  }
  return copy;
}

}  // namespace tabrix::query
