/*
 * Gives bound expression trees value semantics without recursion: copying, replacing and
 * destroying a tree run as loops over a heap-held list of pending nodes, so a very deep tree, such
 * as a long AND chain, does not exhaust the call stack. Copying, release and child listing go
 * through one walk over a node's child slots, which fixes the order they see. One text table
 * serves the binary operators in both directions, from operator to text and back.
 */
#include "tabrix-query/select/bind/bound_expr.hpp"

#include <array>
#include <utility>

namespace tabrix::query {

namespace {

// Every owned child slot of a node, in evaluation order: single children as their boxes, lists as
// their elements. A visitor sees the slots so that copy and release share one walk.
template <class Node, class F>
void for_each_child_slot(Node& node, F&& f) {
  std::visit(
      [&](auto& n) {
        using N = std::decay_t<decltype(n)>;
        // Const and Column match no branch, so `f` is not called for a leaf.
        if constexpr (std::is_same_v<N, bound::Unary> || std::is_same_v<N, bound::IsNull>) {
          f(n.operand);
        } else if constexpr (std::is_same_v<N, bound::Binary>) {
          f(n.left);
          f(n.right);
        } else if constexpr (std::is_same_v<N, bound::Call>) {
          for (auto& a : n.args) f(a);
        } else if constexpr (std::is_same_v<N, bound::In>) {
          f(n.tested);
          for (auto& a : n.items) f(a);
        } else if constexpr (std::is_same_v<N, bound::Between>) {
          f(n.tested);
          f(n.low);
          f(n.high);
        }
      },
      node);
}

// Relies on the variant listing the two leaf kinds, Const and Column, first; a leaf kind placed
// after them would be treated as having children.
bool bound_has_children(const BoundExpr::Node& n) noexcept { return n.index() >= 2; }

// A copy of `n` in which every child is a blank constant, to be overwritten by the copy of the
// source child.
BoundExpr::Node shallow_copy(const BoundExpr::Node& n) {
  return std::visit(
      [](const auto& x) -> BoundExpr::Node {
        using N = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<N, bound::Const> || std::is_same_v<N, bound::Column>) {
          return x;
        } else if constexpr (std::is_same_v<N, bound::Unary>) {
          return bound::Unary{x.op, std::make_unique<BoundExpr>()};
        } else if constexpr (std::is_same_v<N, bound::Binary>) {
          return bound::Binary{x.op, std::make_unique<BoundExpr>(), std::make_unique<BoundExpr>()};
        } else if constexpr (std::is_same_v<N, bound::Call>) {
          // The list gets its full size here, so its elements stay in place while the copy
          // constructor holds pointers to them.
          return bound::Call{x.name, std::vector<BoundExpr>(x.args.size()), x.function};
        } else if constexpr (std::is_same_v<N, bound::In>) {
          return bound::In{std::vector<BoundExpr>(x.items.size()), std::make_unique<BoundExpr>(), x.negated, x.values};
        } else if constexpr (std::is_same_v<N, bound::Between>) {
          return bound::Between{std::make_unique<BoundExpr>(), std::make_unique<BoundExpr>(),
                                std::make_unique<BoundExpr>(), x.negated};
        } else {
          return bound::IsNull{std::make_unique<BoundExpr>(), x.negated};
        }
      },
      n);
}

// These overloads let one lambda take a slot of either form. A box is dereferenced unchecked, so
// it must be filled.
BoundExpr& slot_expr(BoundExpr& e) { return e; }
BoundExpr& slot_expr(std::unique_ptr<BoundExpr>& p) { return *p; }
const BoundExpr& slot_expr(const BoundExpr& e) { return e; }
const BoundExpr& slot_expr(const std::unique_ptr<BoundExpr>& p) { return *p; }

// Moves the children of `e` into `out`, leaving `e` without any.
void take_bound_children(BoundExpr& e, std::vector<BoundExpr>& out) {
  for_each_child_slot(e.node, [&](auto& slot) {
    using S = std::decay_t<decltype(slot)>;
    if constexpr (std::is_same_v<S, std::unique_ptr<BoundExpr>>) {
      // A moved-from node keeps its kind but has empty boxes, so its destructor comes through here
      // with nothing to take.
      if (slot) out.push_back(std::move(*slot));
    } else {
      out.push_back(std::move(slot));
    }
  });
  // Drops the emptied slots, so that a later look at `e` finds a leaf.
  e.node = bound::Const{};
}

}  // namespace

BoundExpr::BoundExpr(Node n) : node(std::move(n)) {}
BoundExpr::BoundExpr(BoundExpr&&) noexcept = default;

// `old` keeps the former tree alive until the new node has been moved in, so `other` may be a node
// inside `*this`, as when an expression is replaced by its own child.
BoundExpr& BoundExpr::operator=(BoundExpr&& other) noexcept {
  if (this != &other) {
    BoundExpr old(std::move(*this));  // released by its own destructor, without recursion
    node = std::move(other.node);
  }
  return *this;
}

BoundExpr::BoundExpr(const BoundExpr& other) : node(shallow_copy(other.node)) {
  // Pairs of (source, copy) whose children still have to be copied.
  std::vector<std::pair<const BoundExpr*, BoundExpr*>> pending{{&other, this}};
  while (!pending.empty()) {
    auto [from, to] = pending.back();
    pending.pop_back();
    std::vector<const BoundExpr*> sources;
    for_each_child_slot(from->node, [&](const auto& slot) { sources.push_back(&slot_expr(slot)); });
    std::size_t k = 0;
    // Source and copy have the same kind and list sizes, so the k-th slot of one matches the k-th
    // slot of the other.
    for_each_child_slot(to->node, [&](auto& slot) {
      BoundExpr& target = slot_expr(slot);
      target.node = shallow_copy(sources[k]->node);
      if (bound_has_children(target.node)) pending.emplace_back(sources[k], &target);
      ++k;
    });
  }
}

BoundExpr& BoundExpr::operator=(const BoundExpr& other) {
  // The copy is complete before anything is replaced, so `*this` stays as it was if copying
  // throws.
  if (this != &other) *this = BoundExpr(other);
  return *this;
}

// For ((a AND b) AND c) the list starts as [a AND b, c]; c is dropped, then a AND b is swapped for
// [a, b]. Each `next` has lost its children by the time it dies, so destructors do not nest with
// the depth of the tree.
BoundExpr::~BoundExpr() {
  if (!bound_has_children(node)) return;
  std::vector<BoundExpr> pending;
  take_bound_children(*this, pending);
  while (!pending.empty()) {
    BoundExpr next = std::move(pending.back());
    pending.pop_back();
    if (bound_has_children(next.node)) take_bound_children(next, pending);
  }
}

std::unique_ptr<BoundExpr> box(BoundExpr e) { return std::make_unique<BoundExpr>(std::move(e)); }

// The pointers lead into `e` and hold only until its node is replaced.
std::vector<const BoundExpr*> bound_children(const BoundExpr& e) {
  std::vector<const BoundExpr*> out;
  for_each_child_slot(e.node, [&](const auto& slot) { out.push_back(&slot_expr(slot)); });
  return out;
}

std::vector<BoundExpr*> bound_children(BoundExpr& e) {
  std::vector<BoundExpr*> out;
  for_each_child_slot(e.node, [&](auto& slot) { out.push_back(&slot_expr(slot)); });
  return out;
}

// ---- Operators ----

namespace {
// Indexed by the numeric value of formula::BinaryOp, so the order must follow that enum: "AND" at
// index 12 belongs to the operator whose value is 12.
constexpr std::array<std::string_view, 14> kBinaryTexts = {"+",  "-", "*",  "/", "^",  "&",   "=",
                                                           "<>", "<", "<=", ">", ">=", "AND", "OR"};
}  // namespace

std::string_view operator_text(formula::BinaryOp op) noexcept {
  const auto i = static_cast<std::size_t>(op);
  return i < kBinaryTexts.size() ? kBinaryTexts[i] : std::string_view{};
}

std::string_view operator_text(formula::UnaryOp op) noexcept {
  return op == formula::UnaryOp::Not ? "NOT" : "-";
}

// The comparison is exact, so "and" in lower case gives no operator.
std::optional<formula::BinaryOp> binary_operator_of(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kBinaryTexts.size(); ++i) {
    if (kBinaryTexts[i] == text) return static_cast<formula::BinaryOp>(i);
  }
  return std::nullopt;
}

}  // namespace tabrix::query
