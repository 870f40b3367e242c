/*
 * Binds syntax-tree expressions into bound trees that name columns by row position, folding
 * subtrees that read no column into constants along the way. `check_select_expr` hands the root to
 * a `Binder`, which walks down first operands to a leaf, then climbs back, binding the other
 * operands with nested binders and trying to fold each node it builds. The nested binders share
 * the caller's record of used tables, while name, function and variable lookups supply the error
 * positions. The rest walks finished trees: bound ones for columns, renumbering and value kinds,
 * syntax ones for equality, totals and AND splitting.
 */
#include "select/bind/bind.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "tabrix-core/text/text.hpp"
#include "tabrix-core/text/unicode.hpp"
#include "tabrix-query/select/bind/grouped_bind.hpp"
#include "tabrix-query/select/bind/value_list.hpp"
#include "select/run/eval.hpp"
#include "syntax/literal_list.hpp"

namespace tabrix::query {
namespace {

using formula::FunctionKind;

// A bound subtree and whether it reads no column (so folding may evaluate it).
struct Bound {
  BoundExpr expr;
  // Starts true for constants; a column sets it false, and a parent keeps it true while all its
  // operands are. It can be true for a tree that is not a constant, when its evaluation failed.
  bool column_free = true;
};
using BindResult = std::expected<Bound, QueryError>;

// Relies on the constant being the first alternative of the node variant; reordering the
// alternatives would break each folding decision here.
bool is_const(const BoundExpr& e) noexcept { return e.node.index() == 0; }

// Whether evaluating `node` on an empty row could succeed given its operands: an operand that
// reads no column but is not a constant is one whose own evaluation failed, and a node that must
// evaluate it (its first operand always, every operand of a strict node) fails the same way.
// Skipping those keeps folding a long chain linear.
bool fold_may_succeed(const BoundExpr& node) {
  auto kids = bound_children(node);
  // A call without arguments has no operand that could have failed already, so it is worth trying.
  if (kids.empty()) return true;
  if (!is_const(*kids.front())) return false;
  bool lazy = false;
  if (const auto* b = std::get_if<bound::Binary>(&node.node)) {
    lazy = b->op == formula::BinaryOp::And || b->op == formula::BinaryOp::Or;
  } else if (const auto* c = std::get_if<bound::Call>(&node.node)) {
    lazy = formula::lazy_form_of(c->name).has_value();
  } else if (std::holds_alternative<bound::In>(node.node)) {
    lazy = true;
  }
  // A lazy node may settle on its first operand: FALSE AND x, where x failed to fold, is still
  // worth evaluating. A strict node needs all its operands constant.
  return lazy || std::all_of(kids.begin(), kids.end(), [](const BoundExpr* k) { return is_const(*k); });
}

// Called as each node is built, so operands are already folded: in 2 * 3 + 1 the product becomes 6
// first, then the sum becomes 7. The node comes back unchanged if it reads a column or is constant
// already.
Bound fold_bound(Bound b, const QueryEnv& env) {
  if (!b.column_free || is_const(b.expr) || !fold_may_succeed(b.expr)) return b;
  // The empty row is enough because nothing below reads a column.
  auto value = eval_query_expr(b.expr, {}, env.eval_context());
  // A failed evaluation is not a binding error. The node stays as it is, so the failure is left to
  // the run, where a lazy parent may never reach it.
  if (value) b.expr = BoundExpr::constant(std::move(*value));
  return b;
}

// The argument count as error text: limits 2 and 2 give "2", 1 and 3 give "1 to 3", and an open
// upper limit gives "1 or more".
std::string count_text(const formula::FunctionSpec& function) {
  if (function.min_args == function.max_args) return fmt::format("{}", function.min_args);
  if (function.max_args == formula::kAnyArgCount) return fmt::format("{} or more", function.min_args);
  return fmt::format("{} to {}", function.min_args, function.max_args);
}

// The bound constant of a scalar declared value.
BoundExpr const_of(FormulaValue v) { return BoundExpr::constant(std::move(v)); }

// Binds one expression against the tables in scope. First operands are followed in a loop and the
// others are bound by a fresh `Binder`, so recursion depth grows with nesting on the right, in
// lists and in later arguments, not with the length of a left-leaning chain.
class Binder {
 public:
  Binder(std::span<const TableInScope> tables, const QueryEnv& env, std::optional<std::string_view> clause,
         UsedTables& used)
      : tables_(tables), env_(env), clause_(clause), used_(used) {}

  BindResult bind(const Expr& root);

 private:
  // A node on the way down its first operands. A long chain such as a OR b OR … holds one a link,
  // so a frame is kept small: what an IN binds before its first operand waits in `Candidates`.
  struct Frame {
    // Points into the caller's syntax tree, which has to outlive the binding.
    const Expr* node = nullptr;
    // Set on the way down by `check_call` and reused on the way up, so the function is looked up
    // once; null for the other node kinds.
    const formula::FunctionSpec* function = nullptr;  // Call
  };
  // The list of an IN on the way down, bound before the tested expression.
  struct Candidates {
    // Candidates bound one by one, used when the list could not be held wholly as constants in
    // `values`.
    std::vector<BoundExpr> items;
    std::shared_ptr<const ValueList> values;  // the candidates that are constants
    // Joined with the tested expression's flag on the way up: an IN folds only if neither side
    // reads a column.
    bool column_free = true;
  };

  std::expected<const Expr*, QueryError> descend(const Expr& e, Frame& frame, std::vector<Candidates>& lists);
  BindResult bind_leaf(const Expr& e);
  BindResult ascend(const Frame& frame, Bound first, std::vector<Candidates>& lists);
  std::expected<const formula::FunctionSpec*, QueryError> check_call(const Expr& e, const expr::Call& call);
  BindResult bind_column(const Expr& e, const expr::Field& field);

  std::span<const TableInScope> tables_;
  const QueryEnv& env_;
  // The clause named in the error for a misplaced total. When unset, the expression is taken to be
  // inside another total and the error says so.
  std::optional<std::string_view> clause_;
  // Owned by the caller and shared with nested binders, so the tables used by operands, arguments
  // and list elements gather in one place.
  UsedTables& used_;
};

// For the tree ((a OR b) OR c), the way down stacks the outer OR and then the inner one, and a is
// bound as the leaf. The way up binds b for the inner OR and c for the outer, so operands bind
// left to right and the first error ends the walk.
BindResult Binder::bind(const Expr& root) {
  std::vector<Frame> spine;
  // A stack in step with the IN nodes on `spine`: each pushes one entry going down and pops it
  // going up. With an IN inside the tested expression of another, the inner entry is on top when
  // the inner node is finished.
  std::vector<Candidates> lists;
  const Expr* cur = &root;
  for (;;) {
    Frame frame;
    frame.node = cur;
    auto next = descend(*cur, frame, lists);
    if (!next) return std::unexpected(std::move(next.error()));
    // Null means `cur` has no operand to follow first and `bind_leaf` takes it whole, so it is not
    // put on the spine.
    if (*next == nullptr) break;
    spine.push_back(frame);
    cur = *next;
  }
  BindResult value = bind_leaf(*cur);
  while (!spine.empty()) {
    // An error from the leaf or from the last `ascend` ends the climb; the remaining frames and
    // lists are dropped with the locals.
    if (!value) return value;
    const Frame frame = spine.back();
    spine.pop_back();
    value = ascend(frame, std::move(*value), lists);
  }
  return value;
}

// The work a node does before its first operand, and that operand; null for a node bound whole.
std::expected<const Expr*, QueryError> Binder::descend(const Expr& e, Frame& frame, std::vector<Candidates>& lists) {
  return std::visit(
      [&](const auto& n) -> std::expected<const Expr*, QueryError> {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, expr::Unary>) {
          return n.arg.get();
        } else if constexpr (std::is_same_v<N, expr::Binary>) {
          return n.left.get();
        } else if constexpr (std::is_same_v<N, expr::Call>) {
          // A call without arguments is checked in `bind_leaf` instead, as there is no operand to
          // descend into.
          if (n.args.empty()) return nullptr;
          // The function is checked before any argument is bound, so an unknown name, a wrong
          // count or a misplaced total is reported ahead of errors inside the arguments.
          auto function = check_call(e, n);
          if (!function) return std::unexpected(std::move(function.error()));
          frame.function = *function;
          return &n.args.front();
        } else if constexpr (std::is_same_v<N, expr::In>) {
          // The candidates bind before the tested expression.
          const Expr& list = *n.list;
          // The reference stays valid through this branch because nested binders push onto their
          // own lists, not onto this one.
          Candidates& listed = lists.emplace_back();
          if (const auto* var = std::get_if<expr::Variable>(&list.node)) {
            auto value = lookup_variable(env_.variables, var->name, list.start, list.end);
            if (!value) return std::unexpected(std::move(value.error()));
            // A variable holding a single value becomes a list of one, so IN accepts both kinds of
            // variable.
            listed.values = declared_value_list(*value);
          } else if (const auto* array = std::get_if<expr::Array>(&list.node)) {
            if (array->literals) {
              auto values = bind_literal_list(*array->literals, env_);
              if (!values) return std::unexpected(std::move(values.error()));
              listed.values = std::move(*values);
              // A null list is not an error: some element did not fold to a constant. The elements
              // are then bound separately below and kept in `items`.
              if (listed.values) return n.arg.get();
            }
            std::vector<Expr> held;
            for (const Expr& item : array_elements(*array, held)) {
              // Elements may be any expression, including columns, and one that reads a column
              // stops the whole IN from folding.
              auto b = Binder(tables_, env_, clause_, used_).bind(item);
              if (!b) return std::unexpected(std::move(b.error()));
              listed.column_free = listed.column_free && b->column_free;
              listed.items.push_back(std::move(b->expr));
            }
          } else {
            // A list that is neither a variable nor an array is bound as a single candidate.
            auto b = Binder(tables_, env_, clause_, used_).bind(list);
            if (!b) return std::unexpected(std::move(b.error()));
            listed.column_free = b->column_free;
            listed.items.push_back(std::move(b->expr));
          }
          return n.arg.get();
        } else if constexpr (std::is_same_v<N, expr::Between>) {
          return n.arg.get();
        } else if constexpr (std::is_same_v<N, expr::IsNull>) {
          // A variable under IS NULL is bound whole by `bind_leaf`. Descending into it would bind
          // it as a plain value, which is refused when it holds a list.
          if (std::holds_alternative<expr::Variable>(n.arg->node)) return nullptr;
          return n.arg.get();
        } else {
          return nullptr;
        }
      },
      e.node);
}

// Lets through only functions that work on one row. Totals and functions across a grouped result
// are refused here with a message suited to where they stand.
std::expected<const formula::FunctionSpec*, QueryError> Binder::check_call(const Expr& e, const expr::Call& call) {
  auto function_record = lookup_function(call.name, call.args.size(), e.start, e.end);
  if (!function_record) return function_record;
  switch ((*function_record)->kind) {
    case FunctionKind::Summary:
      // With the clause set to "SET", the message says the total can't be used in SET; with no
      // clause it says a total can't be inside another total.
      if (clause_) {
        return std::unexpected(QueryError::at(
            fmt::format("{}() is a total, which can't be used in {}. Use HAVING, or total in a subquery first",
                        call.name, *clause_),
            kQueryMisplacedTotal, e.start, e.end));
      }
      return std::unexpected(QueryError::at(fmt::format("{}() can't be inside another total", call.name),
                                            kQueryMisplacedTotal, e.start, e.end));
    case FunctionKind::AcrossRows:
      return std::unexpected(QueryError::at(
          fmt::format("{}() works across a grouped result: use it in the SELECT of a query with GROUP BY",
                      call.name),
          kQueryMisplacedTotal, e.start, e.end));
    case FunctionKind::Row:
      break;
  }
  return function_record;
}

// Turns a name into a position in the joined row and notes its table. The result is never
// column-free, which keeps every node above it from being folded.
BindResult Binder::bind_column(const Expr& e, const expr::Field& field) {
  auto ref = resolve_column(tables_, field.dataset, field.name, e.start, e.end);
  if (!ref) return std::unexpected(std::move(ref.error()));
  // Keeps each table position once, in order of first use.
  if (std::find(used_.begin(), used_.end(), ref->table) == used_.end()) used_.push_back(ref->table);
  return Bound{BoundExpr::column(ref->row_index), false};
}

BindResult Binder::bind_leaf(const Expr& e) {
  return std::visit(
      [&](const auto& n) -> BindResult {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, expr::Number>) {
          return Bound{const_of(FormulaValue::number(n.value))};
        } else if constexpr (std::is_same_v<N, expr::Text>) {
          // An empty text literal is the blank value, so '' binds to the same constant as a blank.
          // `bind_literal_list` applies the same rule and has to stay in step, or the two list
          // forms would differ.
          return Bound{const_of(n.value.empty() ? FormulaValue::blank() : FormulaValue::text(n.value))};
        } else if constexpr (std::is_same_v<N, expr::Boolean>) {
          return Bound{const_of(FormulaValue::boolean(n.value))};
        } else if constexpr (std::is_same_v<N, expr::Field>) {
          return bind_column(e, n);
        } else if constexpr (std::is_same_v<N, expr::Variable>) {
          auto value = lookup_variable(env_.variables, n.name, e.start, e.end);
          if (!value) return std::unexpected(std::move(value.error()));
          // IN and IS NULL take their variables before reaching this point, so a list arriving
          // here is being used as a plain value.
          if (std::holds_alternative<std::vector<FormulaValue>>(*value)) {
            return std::unexpected(QueryError::at(fmt::format("@{} is a list: use it with IN or IS NULL", n.name),
                                                  kQueryCannotRun, e.start, e.end));
          }
          return Bound{const_of(std::move(std::get<FormulaValue>(*value)))};
        } else if constexpr (std::is_same_v<N, expr::Array>) {
          return std::unexpected(QueryError::at("An array can only follow IN, or be a DECLARE, SET or EXEC value",
                                                kQueryCannotRun, e.start, e.end));
        } else if constexpr (std::is_same_v<N, expr::Call>) {  // without arguments
          auto function = check_call(e, n);
          if (!function) return std::unexpected(std::move(function.error()));
          return fold_bound(Bound{BoundExpr(bound::Call{n.name, {}, *function})}, env_);
        } else if constexpr (std::is_same_v<N, expr::IsNull>) {  // of a variable
          const Expr& operand = *n.arg;
          const auto& var = std::get<expr::Variable>(operand.node);
          auto value = lookup_variable(env_.variables, var.name, operand.start, operand.end);
          if (!value) return std::unexpected(std::move(value.error()));
          if (auto* many = std::get_if<std::vector<FormulaValue>>(&*value)) {
            // A list is null when it has no elements; the elements themselves are not looked at.
            // An empty list gives true for IS NULL (true != false) and false for IS NOT NULL (true
            // != true), and a list of three gives the reverse.
            return Bound{const_of(FormulaValue::boolean(many->empty() != n.negated))};
          }
          // A single value goes through an ordinary IS NULL node, so the evaluator decides what
          // counts as null here as it does for columns.
          BoundExpr node(bound::IsNull{box(const_of(std::move(std::get<FormulaValue>(*value)))), n.negated});
          return fold_bound(Bound{std::move(node)}, env_);
        } else {
          return std::unexpected(QueryError::at("This expression can't be bound", kQueryCannotRun, e.start, e.end));
        }
      },
      e.node);
}

// Completes a node whose first operand is bound: binds the remaining operands in source order,
// builds the bound node and tries to fold it.
BindResult Binder::ascend(const Frame& frame, Bound first, std::vector<Candidates>& lists) {
  const Expr& e = *frame.node;
  // Binds one further operand with its own spine and lists, and clears `column_free` if that
  // operand reads a column.
  auto rest = [&](const Expr& operand, bool& column_free) -> std::expected<BoundExpr, QueryError> {
    auto b = Binder(tables_, env_, clause_, used_).bind(operand);
    if (!b) return std::unexpected(std::move(b.error()));
    column_free = column_free && b->column_free;
    return std::move(b->expr);
  };
  // Has to take in all operands before the node is folded; a missed one could let a column be
  // evaluated on the empty row.
  bool cf = first.column_free;
  return std::visit(
      [&](const auto& n) -> BindResult {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, expr::Unary>) {
          // Every unary operator other than NOT is bound as a negation.
          const auto op = n.op == "NOT" ? formula::UnaryOp::Not : formula::UnaryOp::Negate;
          return fold_bound(Bound{BoundExpr(bound::Unary{op, box(std::move(first.expr))}), cf}, env_);
        } else if constexpr (std::is_same_v<N, expr::Binary>) {
          auto right = rest(*n.right, cf);
          if (!right) return std::unexpected(std::move(right.error()));
          auto op = binary_operator_of(n.op);
          // Both operands are bound by now, so their errors are still reported and their tables
          // still count as used. The blank keeps `cf`, so a parent is not folded if either operand
          // read a column.
          if (!op) return Bound{const_of(FormulaValue::blank()), cf};  // evaluates to blank
          return fold_bound(Bound{BoundExpr(bound::Binary{*op, box(std::move(first.expr)), box(std::move(*right))}), cf},
                            env_);
        } else if constexpr (std::is_same_v<N, expr::Call>) {
          std::vector<BoundExpr> args;
          args.reserve(n.args.size());
          args.push_back(std::move(first.expr));
          for (std::size_t i = 1; i < n.args.size(); ++i) {
            auto a = rest(n.args[i], cf);
            if (!a) return std::unexpected(std::move(a.error()));
            args.push_back(std::move(*a));
          }
          return fold_bound(Bound{BoundExpr(bound::Call{n.name, std::move(args), frame.function}), cf}, env_);
        } else if constexpr (std::is_same_v<N, expr::In>) {
          // The top entry is the one this node pushed in `descend`, as any IN below it has already
          // popped its own.
          Candidates listed = std::move(lists.back());
          lists.pop_back();
          cf = cf && listed.column_free;
          return fold_bound(
              Bound{BoundExpr(bound::In{std::move(listed.items), box(std::move(first.expr)), n.negated,
                                        std::move(listed.values)}),
                    cf},
              env_);
        } else if constexpr (std::is_same_v<N, expr::Between>) {
          auto low = rest(*n.low, cf);
          if (!low) return std::unexpected(std::move(low.error()));
          auto high = rest(*n.high, cf);
          if (!high) return std::unexpected(std::move(high.error()));
          return fold_bound(Bound{BoundExpr(bound::Between{box(std::move(first.expr)), box(std::move(*low)),
                                                           box(std::move(*high)), n.negated}),
                                  cf},
                            env_);
        } else if constexpr (std::is_same_v<N, expr::IsNull>) {
          return fold_bound(Bound{BoundExpr(bound::IsNull{box(std::move(first.expr)), n.negated}), cf}, env_);
        } else {
          return first;  // no other kind descends
        }
      },
      e.node);
}

}  // namespace

// Adds to `used` without clearing it, so one record can gather several expressions. An unset
// `clause` marks an expression standing inside a total.
std::expected<BoundExpr, QueryError> check_select_expr(const Expr& expr, std::span<const TableInScope> tables,
                                                       const QueryEnv& env, std::optional<std::string_view> clause,
                                                       UsedTables& used) {
  auto b = Binder(tables, env, clause, used).bind(expr);
  if (!b) return std::unexpected(std::move(b.error()));
  return std::move(b->expr);
}

// The tables used are gathered and dropped, as callers of this form get only the bound expression.
std::expected<BoundExpr, QueryError> check_set_expr(const Expr& expr, std::span<const TableInScope> tables,
                                                    const QueryEnv& env) {
  UsedTables used;
  return check_select_expr(expr, tables, env, "SET", used);
}

// Has three outcomes: the values when every element is constant, an error when an element can't be
// bound, and a null pointer when an element binds but does not fold. Callers have to test for null
// before using the list.
std::expected<std::shared_ptr<const ValueList>, QueryError> bind_literal_list(const LiteralList& list,
                                                                              const QueryEnv& env) {
  auto values = std::make_shared<ValueList>();
  for (std::size_t i = 0; i < list.size(); ++i) {
    switch (list.kind(i)) {
      case LiteralList::Kind::Number:
        // Plain literals go straight into the list without building a syntax node for each;
        // `continue` moves to the next element, while `break` leaves the switch for the folding
        // below.
        values->push_back(FormulaValue::number(list.number(i)));
        continue;
      case LiteralList::Kind::Text:
        values->push_back(list.text(i).empty() ? FormulaValue::blank() : FormulaValue::text(std::string(list.text(i))));
        continue;
      case LiteralList::Kind::True:
      case LiteralList::Kind::False:
        values->push_back(FormulaValue::boolean(list.kind(i) == LiteralList::Kind::True));
        continue;
      case LiteralList::Kind::Negated:
      case LiteralList::Kind::Null:
        break;
    }
    // A negation and BLANK() are folded as the binder folds them where they stand alone.
    UsedTables unused;
    // No tables are in scope. An element such as -3 becomes a negation of the constant 3, which
    // folds to the constant -3.
    auto b = Binder({}, env, std::nullopt, unused).bind(list.element(i));
    if (!b) return std::unexpected(std::move(b.error()));
    const auto* c = std::get_if<bound::Const>(&b->expr.node);
    // The element was left as a node because its evaluation failed, so the list can't be held as
    // constants.
    if (c == nullptr) return nullptr;
    values->push_back(c->value);
  }
  return values;
}

// Copies the declared values in order, keeping duplicates, so the list does not depend on the
// declaration. An empty list stays empty.
std::shared_ptr<const ValueList> declared_value_list(const DeclaredValue& value) {
  auto values = std::make_shared<ValueList>();
  if (const auto* many = std::get_if<std::vector<FormulaValue>>(&value)) {
    for (const FormulaValue& v : *many) values->push_back(v);
  } else {
    values->push_back(std::get<FormulaValue>(value));
  }
  return values;
}

// Returns a position within the table, not within the joined row. `lowered` has to be the
// lower-case form of `name`, as the restricted names are looked up by it exactly.
std::optional<std::size_t> find_table_column(std::string_view name, std::string_view lowered,
                                             const TableInScope& table) {
  // Any restricted name is treated as absent, whatever its flag, even if the table's columns
  // include it.
  if (table.restricted.contains(std::string(lowered))) return std::nullopt;
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    if (core::equal_ignoring_ascii_case(table.columns[i].name, name)) return i;
  }
  return std::nullopt;
}

// For [id] in tables o and c, the choices read "o[id] or c[id]". The candidates are positions in
// `tables`, and a table without a reference name shows only the bracketed part.
QueryError ambiguous_name(std::span<const TableInScope> tables, std::span<const std::size_t> candidates,
                          std::string_view name, std::uint64_t start, std::uint64_t end) {
  std::string choices;
  for (const std::size_t t : candidates) {
    if (!choices.empty()) choices += " or ";
    choices += fmt::format("{}[{}]", tables[t].ref_name.value_or(""), name);
  }
  return QueryError::at(fmt::format("[{}] is in more than one table: write {}", name, choices), kQueryAmbiguousColumn,
                        start, end);
}

// Checks for withheld names first, then looks in the qualified table or in all of them. A column
// is marked as used only once it is settled, so failed and ambiguous lookups mark nothing.
std::expected<ColumnRef, QueryError> resolve_column(std::span<const TableInScope> tables,
                                                    const std::optional<std::string>& qualifier, std::string_view name,
                                                    std::uint64_t start, std::uint64_t end) {
  const std::string lowered = core::lower_case(name);
  std::optional<std::string> lowered_qualifier;
  if (qualifier) lowered_qualifier = core::lower_case(*qualifier);
  for (const TableInScope& t : tables) {
    auto it = t.restricted.find(lowered);
    // Only entries flagged true give the personal data error. Those flagged false are passed over
    // here and then reported as unknown, because `find_table_column` hides them too.
    if (it == t.restricted.end() || !it->second) continue;
    // Without a qualifier, a withheld name in any table refuses the reference, even if another
    // table has an open column of that name. With one, only the named table counts.
    if (!lowered_qualifier || (t.ref_name && *t.ref_name == *lowered_qualifier)) {
      return std::unexpected(QueryError::at(
          fmt::format("[{}] is withheld as personal data, so it can't be used here", name), kQueryPersonalData,
          start, end));
    }
  }
  auto found = [&](std::size_t t, std::size_t column) {
    const TableInScope& table = tables[t];
    table.used.mark(column);
    // The row position is the table's offset plus the position within it: column 2 of a table
    // starting at 4 is position 6.
    return ColumnRef{table.first_column + column, table.columns[column].kind, t};
  };
  if (lowered_qualifier) {
    for (std::size_t t = 0; t < tables.size(); ++t) {
      // Reference names are compared with the lower-cased qualifier exactly, so they have to be
      // stored in lower case.
      if (!tables[t].ref_name || *tables[t].ref_name != *lowered_qualifier) continue;
      auto column = find_table_column(name, lowered, tables[t]);
      // The first table with the name decides; a column missing there is an error, and no other
      // table is tried.
      if (!column) {
        return std::unexpected(QueryError::at(fmt::format("Unknown column [{}] in {}", name, *tables[t].ref_name),
                                              kScriptUnknownName, start, end));
      }
      return found(t, *column);
    }
    return std::unexpected(
        QueryError::at(fmt::format("'{}' names no table in this query. Use a table's alias or name", *lowered_qualifier),
                       kQueryUnknownTable, start, end));
  }
  // Every table is searched, because a second match makes the bare name ambiguous rather than
  // letting table order choose.
  std::vector<std::pair<std::size_t, std::size_t>> matches;
  for (std::size_t t = 0; t < tables.size(); ++t) {
    if (auto column = find_table_column(name, lowered, tables[t])) matches.emplace_back(t, *column);
  }
  if (matches.empty()) {
    return std::unexpected(QueryError::at(fmt::format("Unknown column [{}]", name), kScriptUnknownName, start, end));
  }
  if (matches.size() > 1) {
    std::vector<std::size_t> candidates;
    for (const auto& match : matches) candidates.push_back(match.first);
    return std::unexpected(ambiguous_name(tables, candidates, name, start, end));
  }
  return found(matches.front().first, matches.front().second);
}

std::expected<const formula::FunctionSpec*, QueryError> lookup_function(std::string_view name, std::size_t count,
                                                                        std::uint64_t start, std::uint64_t end) {
  const formula::FunctionSpec* function_record = formula::find_function(name);
  if (function_record == nullptr) {
    return std::unexpected(QueryError::at(fmt::format("Unknown function {}()", name), kQueryCannotRun, start, end));
  }
  // Both limits are inclusive. The returned record belongs to the function registry, so callers
  // hold a plain pointer to it.
  if (count < function_record->min_args || count > function_record->max_args) {
    // The singular is used only for exactly one argument; "1 to 3" and "0" take the plural.
    const bool one = function_record->min_args == 1 && function_record->max_args == 1;
    return std::unexpected(QueryError::at(
        fmt::format("{} takes {} {}: {}", name, count_text(*function_record), one ? "argument" : "arguments", function_record->signature),
        kQueryCannotRun, start, end));
  }
  return function_record;
}

// Variables are keyed by lower-case name, so case does not matter in a reference. The result is a
// copy, which lets callers move the value out without disturbing the declaration.
std::expected<DeclaredValue, QueryError> lookup_variable(const QueryVariables& variables, std::string_view name,
                                                         std::uint64_t start, std::uint64_t end) {
  auto it = variables.find(core::lower_case(name));
  if (it == variables.end()) {
    return std::unexpected(QueryError::at(
        fmt::format("@{} isn't declared. Add DECLARE @{} TYPE = value first", name, name), kScriptUnknownName,
        start, end));
  }
  return it->second;
}

// Folds a tree that is already bound, and so looks for columns itself instead of relying on a
// `Bound` flag. The tree is evaluated as a whole, and one that reads a column, or fails, comes
// back unchanged.
BoundExpr fold_constant(BoundExpr node, const QueryEnv& env) {
  std::vector<std::size_t> columns;
  collect_columns(node, columns);
  if (!columns.empty() || is_const(node)) return node;
  auto value = eval_query_expr(node, {}, env.eval_context());
  if (!value) return node;
  return BoundExpr::constant(std::move(*value));
}

// Appends to `out` without clearing it and keeps repeats, so a column read twice is listed twice.
// An explicit stack keeps long chains from deepening the call stack.
void collect_columns(const BoundExpr& expr, std::vector<std::size_t>& out) {
  std::vector<const BoundExpr*> pending{&expr};
  while (!pending.empty()) {
    const BoundExpr* e = pending.back();
    pending.pop_back();
    if (const auto* c = std::get_if<bound::Column>(&e->node)) {
      out.push_back(c->index);
      continue;
    }
    auto kids = bound_children(*e);
    // Pushed in reverse so the first child is popped first and columns come out in child order.
    pending.insert(pending.end(), kids.rbegin(), kids.rend());
  }
}

// Leaves the caller's tree untouched by renumbering a copy.
BoundExpr remap_columns(const BoundExpr& expr, const std::function<std::size_t(std::size_t)>& f) {
  return remap_columns(BoundExpr(expr), f);
}

// Renumbers in place, calling `f` once for each column node, so a column that appears twice is
// passed twice. Children can be taken in any order, provided `f` does not depend on the order of
// its calls.
BoundExpr remap_columns(BoundExpr&& expr, const std::function<std::size_t(std::size_t)>& f) {
  BoundExpr moved = std::move(expr);
  std::vector<BoundExpr*> pending{&moved};
  while (!pending.empty()) {
    BoundExpr* e = pending.back();
    pending.pop_back();
    if (auto* c = std::get_if<bound::Column>(&e->node)) {
      c->index = f(c->index);
      continue;
    }
    auto kids = bound_children(*e);
    pending.insert(pending.end(), kids.begin(), kids.end());
  }
  return moved;
}

// Works out the kind from the tree alone, without evaluating it. `Mixed` is the answer when no
// single kind can be told.
ValueKind expr_value_kind(const BoundExpr& expr, std::span<const TableInScope> tables) {
  return std::visit(
      [&](const auto& n) -> ValueKind {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, bound::Const>) {
          // A value's kind read as the field type of that kind; blank has none.
          using formula::FormulaType;
          // Indexed by the value's kind, so the entries have to follow the order of that
          // enumeration.
          constexpr FormulaType kTypeOfValue[] = {FormulaType::Blank, FormulaType::Number, FormulaType::Text,
                                                  FormulaType::Boolean};
          return value_kind_of(kTypeOfValue[static_cast<std::size_t>(n.value.kind())]);
        } else if constexpr (std::is_same_v<N, bound::Column>) {
          const TableInScope* holder = nullptr;
          for (const TableInScope& t : tables) {
            // Keeps the last table starting at or before the column, which needs tables in
            // ascending order of `first_column`. With tables starting at 0 and 3, column 4 belongs
            // to the second, at position 1.
            if (t.first_column <= n.index) holder = &t;
          }
          if (holder == nullptr) return ValueKind::Mixed;
          const std::size_t i = n.index - holder->first_column;
          // A position past the table's listed columns has no known kind and gives `Mixed`.
          return i < holder->columns.size() ? holder->columns[i].kind : ValueKind::Mixed;
        } else if constexpr (std::is_same_v<N, bound::Unary>) {
          return n.op == formula::UnaryOp::Not ? ValueKind::Boolean : ValueKind::Number;
        } else if constexpr (std::is_same_v<N, bound::Binary>) {
          using formula::BinaryOp;
          switch (n.op) {
            case BinaryOp::Add:
            case BinaryOp::Subtract:
            case BinaryOp::Multiply:
            case BinaryOp::Divide:
            case BinaryOp::Power:
              return ValueKind::Number;
            case BinaryOp::Concat:
              return ValueKind::Text;
            // What remains are the comparisons and the logical operators.
            default:
              return ValueKind::Boolean;
          }
        } else if constexpr (std::is_same_v<N, bound::Call>) {
          const std::optional<std::string_view> window = window_ref_function(n.name);
          // For a call that refers to a window, the kind comes from the function it stands for,
          // not from the name in the tree.
          const std::string_view name = window ? *window : std::string_view(n.name);
          const formula::FunctionSpec* function_record = formula::find_function(name);
          if (function_record != nullptr) {
            // A fixed result type settles the kind before any argument is looked at.
            if (const auto* fixed = std::get_if<formula::FixedType>(&function_record->result_type)) {
              return value_kind_of(fixed->type);
            }
          }
          // A window function without a fixed type takes the kind of its single argument; with
          // none or several, the kind is left open.
          if (window) return n.args.size() == 1 ? expr_value_kind(n.args.front(), tables) : ValueKind::Mixed;
          // Argument 0 is passed over: for IF, CASE and SWITCH it is the test or the subject, not
          // a value the call can give.
          for (std::size_t i = 1; i < n.args.size(); ++i) {
            const ValueKind k = expr_value_kind(n.args[i], tables);
            // The first argument with a definite kind decides, and later ones are not compared
            // with it: branches 5 and 'x' give a number.
            if (k != ValueKind::Mixed) return k;
          }
          return ValueKind::Mixed;
        } else {
          // IN, BETWEEN and IS NULL give a truth value.
          return ValueKind::Boolean;
        }
      },
      expr.node);
}

// ---- Syntax-tree walks ----

std::vector<const Expr*> expr_children(const Expr& expr) {
  std::vector<const Expr*> out;
  std::visit(
      [&](const auto& n) {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, expr::Unary> || std::is_same_v<N, expr::IsNull>) {
          out.push_back(n.arg.get());
        } else if constexpr (std::is_same_v<N, expr::Binary>) {
          out.push_back(n.left.get());
          out.push_back(n.right.get());
        } else if constexpr (std::is_same_v<N, expr::Call>) {
          for (const Expr& a : n.args) out.push_back(&a);
        } else if constexpr (std::is_same_v<N, expr::Array>) {
          for (const Expr& a : n.items) out.push_back(&a);
        } else if constexpr (std::is_same_v<N, expr::In>) {
          out.push_back(n.arg.get());
          out.push_back(n.list.get());
        } else if constexpr (std::is_same_v<N, expr::Between>) {
          out.push_back(n.arg.get());
          out.push_back(n.low.get());
          out.push_back(n.high.get());
        }
      },
      expr.node);
  return out;
}

namespace {

// Whether two nodes match on their own, children aside.
bool bind_nodes_match(const Expr& a, const Expr& b) {
  if (a.node.index() != b.node.index()) return false;
  return std::visit(
      [&](const auto& x) -> bool {
        using N = std::decay_t<decltype(x)>;
        const N& y = std::get<N>(b.node);
        if constexpr (std::is_same_v<N, expr::Number> || std::is_same_v<N, expr::Text> ||
                      std::is_same_v<N, expr::Boolean>) {
          return x.value == y.value;
        } else if constexpr (std::is_same_v<N, expr::Field>) {
          if (!core::equal_ignoring_ascii_case(x.name, y.name)) return false;
          // A qualified and an unqualified column never match, even if both would resolve to the
          // same one: t[a] differs from [a].
          if (x.dataset.has_value() != y.dataset.has_value()) return false;
          return !x.dataset || core::equal_ignoring_ascii_case(*x.dataset, *y.dataset);
        } else if constexpr (std::is_same_v<N, expr::Variable>) {
          return core::equal_ignoring_ascii_case(x.name, y.name);
        } else if constexpr (std::is_same_v<N, expr::Unary> || std::is_same_v<N, expr::Binary>) {
          return x.op == y.op;
        } else if constexpr (std::is_same_v<N, expr::Call>) {
          // The argument counts have to be compared here, because `exprs_equal` passes over pairs
          // with differing numbers of children instead of treating them as unequal.
          return x.name == y.name && x.args.size() == y.args.size();
        } else if constexpr (std::is_same_v<N, expr::Array>) {
          // Two literal lists are compared directly. Two node arrays need only equal sizes here,
          // as their elements are then compared as children by `exprs_equal`.
          if (x.literals && y.literals) return x.literals->same_values(*y.literals);
          if (!x.literals && !y.literals) return x.items.size() == y.items.size();
          // One holds its elements as nodes, the other in a literal list.
          const LiteralList& listed = x.literals ? *x.literals : *y.literals;
          const std::vector<Expr>& nodes = x.literals ? y.items : x.items;
          if (listed.size() != nodes.size()) return false;
          for (std::size_t i = 0; i < nodes.size(); ++i)
            if (!exprs_equal(listed.element(i), nodes[i])) return false;
          return true;
        } else {
          // IN, BETWEEN and IS NULL differ on their own only by negation; their operands are
          // compared as children.
          return x.negated == y.negated;
        }
      },
      a.node);
}

}  // namespace

// Compares by structure, not by meaning: a + b and b + a are different. Pairs wait on an explicit
// stack, so long chains don't recurse.
bool exprs_equal(const Expr& a, const Expr& b) {
  std::vector<std::pair<const Expr*, const Expr*>> pending{{&a, &b}};
  while (!pending.empty()) {
    auto [x, y] = pending.back();
    pending.pop_back();
    if (!bind_nodes_match(*x, *y)) return false;
    auto xs = expr_children(*x);
    auto ys = expr_children(*y);
    // Only an array whose elements one side holds in a literal list has children on one side
    // alone, and its elements were compared with the other side's already.
    if (xs.size() != ys.size()) continue;
    for (std::size_t i = 0; i < xs.size(); ++i) pending.emplace_back(xs[i], ys[i]);
  }
  return true;
}

// Looks through the whole tree, arguments and IN lists included, for a function that totals rows.
// Functions across a grouped result don't count, and an unknown name is passed over while its
// arguments are still searched.
bool uses_total(const Expr& expr) {
  std::vector<const Expr*> pending{&expr};
  while (!pending.empty()) {
    const Expr* e = pending.back();
    pending.pop_back();
    if (const auto* call = std::get_if<expr::Call>(&e->node)) {
      const formula::FunctionSpec* function_record = formula::find_function(call->name);
      if (function_record != nullptr && function_record->kind == FunctionKind::Summary) return true;
    }
    auto kids = expr_children(*e);
    pending.insert(pending.end(), kids.begin(), kids.end());
  }
  return false;
}

// Appends the parts joined by top-level ANDs, left to right: a AND (b OR c) AND d gives a, b OR c,
// and d. An expression that is not an AND is appended whole, and the pointers refer into `expr`.
void split_conjuncts(const Expr& expr, std::vector<const Expr*>& out) {
  std::vector<const Expr*> pending{&expr};
  while (!pending.empty()) {
    const Expr* e = pending.back();
    pending.pop_back();
    if (const auto* b = std::get_if<expr::Binary>(&e->node); b != nullptr && b->op == "AND") {
      // The right side is pushed first so the left is popped first, which keeps the parts in
      // source order.
      pending.push_back(b->right.get());
      pending.push_back(b->left.get());
      continue;
    }
    out.push_back(e);
  }
}

}  // namespace tabrix::query
