/*
 * Gives compiled nodes their moves and a destructor that releases a tree through a list instead of
 * the call stack. A node's direct children are moved into that worklist before the node itself
 * dies, so its own destruction has no subtree left to descend into. Move assignment sends the
 * replaced tree down the same path.
 */
#include "tabrix-formula/compiled.hpp"

#include <utility>

namespace tabrix::formula {
namespace {

// Moves the children of `n` out into `out`, leaving `n` without any, so that releasing a tree of
// any depth never recurses.
void take_compiled_children(CompiledNode& n, std::vector<CompiledNode>& out) {
  auto take = [&](std::unique_ptr<CompiledNode>& child) {
    if (child) out.push_back(std::move(*child));
    child.reset();
  };
  auto take_all = [&](std::vector<CompiledNode>& args) {
    for (CompiledNode& arg : args) out.push_back(std::move(arg));
    args.clear();
  };
  std::visit(
      [&](auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, compiled::Unary>) {
          take(k.operand);
        } else if constexpr (std::is_same_v<K, compiled::Binary>) {
          take(k.left);
          take(k.right);
        } else if constexpr (std::is_same_v<K, compiled::Scalar> || std::is_same_v<K, compiled::Lazy> ||
                             std::is_same_v<K, compiled::Aggregate>) {
          take_all(k.args);
        } else if constexpr (std::is_same_v<K, compiled::Window>) {
          take(k.argument);
          take(k.order);
        }
      },
      n.node);
}

// For kinds that hold child pointers the kind alone decides, so a node whose children were already
// taken still gives true; the destructor then finds nothing to move and its loop does not run.
bool has_compiled_children(const CompiledNode& n) noexcept {
  return std::visit(
      [](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, compiled::Unary> || std::is_same_v<K, compiled::Binary> ||
                      std::is_same_v<K, compiled::Window>) {
          return true;
        } else if constexpr (std::is_same_v<K, compiled::Scalar> || std::is_same_v<K, compiled::Lazy> ||
                             std::is_same_v<K, compiled::Aggregate>) {
          return !k.args.empty();
        } else {
          return false;
        }
      },
      n.node);
}

}  // namespace

CompiledNode::CompiledNode(Node n) : node(std::move(n)) {}
CompiledNode::CompiledNode(CompiledNode&&) noexcept = default;

// `other` may lie inside the tree being replaced, as when a node becomes its own operand. `old`
// then owns it until the block ends, so `other.node` can still be read.
CompiledNode& CompiledNode::operator=(CompiledNode&& other) noexcept {
  if (this != &other) {
    CompiledNode old(std::move(*this));  // the old tree goes through the destructor's worklist
    node = std::move(other.node);
  }
  return *this;
}

CompiledNode::~CompiledNode() {
  if (!has_compiled_children(*this)) return;
  std::vector<CompiledNode> pending;
  take_compiled_children(*this, pending);
  while (!pending.empty()) {
    // Moved out and popped first, because the appends below may reallocate the list.
    CompiledNode next = std::move(pending.back());
    pending.pop_back();
    take_compiled_children(next, pending);
  }
}

}  // namespace tabrix::formula
