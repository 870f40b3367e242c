/*
 * Turns a bound expression tree into a flat list of steps that can be run over whole columns. The
 * Compiler walks the tree depth first and adds a node after its operands, so operand indexes point
 * backwards and the root is the last step. A node that can't be batched becomes one row-by-row
 * step for its whole subtree. The walk clears fully_batched and cannot_fail on the way, and a
 * separate walk gathers the column positions. Steps point into the source tree, which must
 * therefore outlive the result.
 */
#include <algorithm>
#include <atomic>
#include <string_view>
#include <utility>

#include "batch_evaluation.hpp"
#include "select/bind/can_fail.hpp"

namespace tabrix::query {

BatchExpr::BatchExpr() = default;
BatchExpr::~BatchExpr() = default;
BatchExpr::BatchExpr(BatchExpr&&) noexcept = default;
BatchExpr& BatchExpr::operator=(BatchExpr&&) noexcept = default;

namespace {

using Step = BatchExpr::Step;
using Form = BatchColumn::Form;
using formula::BinaryOp;

// Deeper nodes are evaluated row by row: the row evaluator walks any depth without recursion.
constexpr int kMaxBatchDepth = 64;

// What the nodes of `e` need of a run and whether a row could fail on them (a strict call the
// row evaluator cannot make). Walked without recursion, for trees of any depth.
struct ExprNeeds {
  std::vector<std::size_t> positions;  ///< ascending, each once
  bool may_fail = false;
};
ExprNeeds needs_of(const BoundExpr& e) {
  ExprNeeds needs;
  std::vector<const BoundExpr*> todo{&e};
  while (!todo.empty()) {
    const BoundExpr* cur = todo.back();
    todo.pop_back();
    if (const auto* call = std::get_if<bound::Call>(&cur->node)) {
      if (call_can_fail(*call)) needs.may_fail = true;
    }
    if (const auto* column = std::get_if<bound::Column>(&cur->node)) needs.positions.push_back(column->index);
    for (const BoundExpr* child : bound_children(*cur)) todo.push_back(child);
  }
  // Columns come in walk order and may repeat: 5, 2, 5 ends as 2, 5.
  std::sort(needs.positions.begin(), needs.positions.end());
  needs.positions.erase(std::unique(needs.positions.begin(), needs.positions.end()), needs.positions.end());
  return needs;
}

// The functions that have a batch form: numbers over doubles, texts once per distinct text.
bool has_batch_form(std::string_view name) noexcept {
  // Matched exactly, in upper case. A function not listed still gets a step; only fully_batched is
  // cleared for it.
  static constexpr std::string_view kNames[] = {"MOD",  "ABS",   "ROUND", "LEN",        "LEFT",     "RIGHT",   "MID",
                                                "UPPER", "LOWER", "TRIM", "STARTSWITH", "ENDSWITH", "CONTAINS", "NOT"};
  for (std::string_view n : kNames) {
    if (n == name) return true;
  }
  return false;
}

// `e` with each operand that is not a constant replaced by the next column, in evaluation order.
BoundExpr shadow_of(const BoundExpr& e) {
  // For x BETWEEN 1 AND y + 2 this gives column 0 BETWEEN 1 AND column 1: only one level is
  // copied, and the operands' results take the columns' places.
  std::size_t next = 0;
  const auto operand = [&](const BoundExpr& child) {
    if (const auto* c = std::get_if<bound::Const>(&child.node)) return BoundExpr::constant(c->value);
    return BoundExpr::column(next++);
  };
  if (const auto* u = std::get_if<bound::Unary>(&e.node)) return BoundExpr(bound::Unary{u->op, box(operand(*u->operand))});
  if (const auto* b = std::get_if<bound::Binary>(&e.node)) {
    // Made in a statement of its own, since C++ doesn't fix the order in which arguments are
    // evaluated and the left side must take the lower column number.
    BoundExpr left = operand(*b->left);
    return BoundExpr(bound::Binary{b->op, box(std::move(left)), box(operand(*b->right))});
  }
  if (const auto* call = std::get_if<bound::Call>(&e.node)) {
    bound::Call out{call->name, {}, call->function};
    for (const BoundExpr& a : call->args) out.args.push_back(operand(a));
    return BoundExpr(std::move(out));
  }
  if (const auto* in = std::get_if<bound::In>(&e.node)) {
    bound::In out;
    out.tested = box(operand(*in->tested));
    for (const BoundExpr& item : in->items) out.items.push_back(operand(item));
    out.negated = in->negated;
    out.values = in->values;
    return BoundExpr(std::move(out));
  }
  if (const auto* b = std::get_if<bound::Between>(&e.node)) {
    BoundExpr tested = operand(*b->tested);
    BoundExpr low = operand(*b->low);
    return BoundExpr(bound::Between{box(std::move(tested)), box(std::move(low)), box(operand(*b->high)), b->negated});
  }
  // The one kind left. std::get would throw on a constant or a column, but the compiler returns on
  // those before it asks for a shadow.
  const auto& n = std::get<bound::IsNull>(e.node);
  return BoundExpr(bound::IsNull{box(operand(*n.operand)), n.negated});
}

// The references are members of the BatchExpr being built. The two flags are only ever cleared
// here, so one node is enough to settle them for the whole expression.
struct Compiler {
  std::vector<Step>& steps;
  bool& fully_batched;
  bool& cannot_fail;

  std::uint32_t add(Step step) {
    steps.push_back(std::move(step));
    return static_cast<std::uint32_t>(steps.size() - 1);
  }

  // Takes the whole subtree as one step without operands. Its inner nodes are not compiled, so
  // needs_of has to look through them for calls that can fail.
  std::uint32_t fallback(const BoundExpr& e) {
    Step s;
    s.kind = Step::Kind::RowFallback;
    s.expr = &e;
    fully_batched = false;
    if (needs_of(e).may_fail) cannot_fail = false;
    return add(std::move(s));
  }

  // A comparison of a column with a constant text that is not empty: ordered on the stored
  // texts where it can be.
  static void text_order_of(const bound::Binary& b, Step& s) {
    const bool left_column = std::holds_alternative<bound::Column>(b.left->node);
    const BoundExpr& other = left_column ? *b.right : *b.left;
    if (!left_column && !std::holds_alternative<bound::Column>(b.right->node)) return;
    const auto* c = std::get_if<bound::Const>(&other.node);
    if (c == nullptr || !c->value.is_text() || c->value.is_empty()) return;
    auto order = std::make_shared<const TextOrder>(c->value.as_text());
    if (!order->usable()) return;
    s.text_order = std::move(order);
    // Keeps the side the column stood on: name <= 'm' and 'm' <= name ask for opposite orders.
    s.text_left = left_column;
  }

  // Whether a step of this kind, its operands cheap, is cheap: the operators and the numeric
  // functions never fail and cost one loop over numbers; a lazy form of cheap parts is cheap.
  static bool cheap_kind(const Step& s) {
    switch (s.kind) {
      case Step::Kind::Load:
      case Step::Kind::Const:
      case Step::Kind::AndOr:
      case Step::Kind::Lazy: return true;
      case Step::Kind::Strict:
        return s.fast != Step::Fast::None && s.fast != Step::Fast::Part && s.fast != Step::Fast::In;
      case Step::Kind::RowFallback: break;
    }
    return false;
  }

  // Returns the index of the step for e. The root has depth 0, so depth 64 is still batched and 65
  // falls back. A + 2 gives step 0 Load, step 1 Const and step 2 Strict with operands 0 and 1.
  std::uint32_t node(const BoundExpr& e, int depth) {
    if (depth > kMaxBatchDepth) return fallback(e);
    Step s;
    s.expr = &e;
    s.cheap = true;  // a constant or a column
    if (const auto* c = std::get_if<bound::Const>(&e.node)) {
      s.kind = Step::Kind::Const;
      s.constant = &c->value;
      if (c->value.is_text()) {
        // In a table of its own, where the constant gets id 0.
        s.constant_texts = std::make_unique<RunTexts>();
        s.constant_texts->intern(c->value.as_text());
      }
      return add(std::move(s));
    }
    if (const auto* col = std::get_if<bound::Column>(&e.node)) {
      s.kind = Step::Kind::Load;
      s.position = col->index;
      return add(std::move(s));
    }
    if (const auto* in = std::get_if<bound::In>(&e.node)) {
      // Checked before any operand is compiled, so that falling back leaves no unused steps
      // behind.
      for (const BoundExpr& item : in->items) {
        if (!std::holds_alternative<bound::Const>(item.node)) return fallback(e);
      }
    }
    // Assumed for the rest; AND, OR and the lazy functions change it below, and then no shadow is
    // built.
    s.kind = Step::Kind::Strict;
    if (const auto* u = std::get_if<bound::Unary>(&e.node)) {
      s.fast = u->op == formula::UnaryOp::Not ? Step::Fast::Not : Step::Fast::Negate;
    } else if (const auto* b = std::get_if<bound::Binary>(&e.node)) {
      s.op = b->op;
      if (b->op == BinaryOp::And || b->op == BinaryOp::Or) {
        s.kind = Step::Kind::AndOr;
      } else if (is_arithmetic(b->op)) {
        s.fast = Step::Fast::Arith;
      } else if (formula::comparison_holds(b->op, formula::ValueOrder::Equal)) {
        s.fast = Step::Fast::Compare;
        text_order_of(*b, s);
      }
    } else if (const auto* call = std::get_if<bound::Call>(&e.node)) {
      if (const auto lazy = formula::lazy_form_of(call->name)) {
        s.kind = Step::Kind::Lazy;
        s.lazy = *lazy;
      } else if (call_can_fail(*call)) {
        // The step stays Strict with no fast form, and its operands are still compiled one by one.
        cannot_fail = false;
        fully_batched = false;
      } else {
        if (!has_batch_form(call->name)) fully_batched = false;
        if (call->name == "MOD") s.fast = Step::Fast::Mod;
        if (call->name == "ABS") s.fast = Step::Fast::Abs;
        // Called with its one argument (else it fails), NOT is the operator.
        if (call->name == "NOT") s.fast = Step::Fast::Not;
        if (call->name == "LEN" && call->args.size() == 1) s.fast = Step::Fast::Len;
        const std::optional<PartTest> test = call->name == "STARTSWITH" ? std::optional(PartTest::Starts)
                                             : call->name == "ENDSWITH" ? std::optional(PartTest::Ends)
                                             : call->name == "CONTAINS" ? std::optional(PartTest::Contains)
                                                                        : std::nullopt;
        if (const auto* part = std::get_if<bound::Const>(&call->args.back().node); test && part != nullptr) {
          s.fast = Step::Fast::Part;
          s.part_test = *test;
          // Lowered once here, as ascii_part_test lowers only the text it is given.
          s.part = core::lower_case(formula::formula_value_text(part->value));
        }
      }
    } else if (const auto* in = std::get_if<bound::In>(&e.node)) {
      // Its items are constants (else it fell back above).
      std::vector<const FormulaValue*> items;
      for (const BoundExpr& item : in->items) items.push_back(&std::get<bound::Const>(item.node).value);
      s.fast = Step::Fast::In;
      s.negated = in->negated;
      s.match = std::make_shared<const ConstantMatch>(items, in->values.get());
    } else if (const auto* between = std::get_if<bound::Between>(&e.node)) {
      s.fast = Step::Fast::Between;
      s.negated = between->negated;
    } else if (const auto* n = std::get_if<bound::IsNull>(&e.node)) {
      s.fast = Step::Fast::IsNull;
      s.negated = n->negated;
    }
    // The step is still a local here, so steps can grow during the recursion without disturbing
    // it.
    for (const BoundExpr* child : bound_children(e)) s.operands.push_back(node(*child, depth + 1));
    if (s.kind == Step::Kind::Strict) s.shadow = shadow_of(e);
    // The operands are in steps by now; one that isn't cheap keeps the node from being cheap.
    s.cheap = cheap_kind(s) && std::ranges::all_of(s.operands, [&](std::uint32_t o) { return steps[o].cheap; });
    return add(std::move(s));
  }
};

}  // namespace

BatchExpr BatchExpr::compile(const BoundExpr& expr) {
  static std::atomic<std::uint64_t> compiled{0};
  BatchExpr out;
  // Counted from 1 and atomic, so expressions compiled on different threads get different ids.
  out.id_ = ++compiled;
  Compiler c{out.steps_, out.fully_batched_, out.cannot_fail_};
  c.node(expr, 0);
  // Taken from the whole tree, so columns read only inside fallback steps are included.
  out.positions_ = needs_of(expr).positions;
  return out;
}

}  // namespace tabrix::query
