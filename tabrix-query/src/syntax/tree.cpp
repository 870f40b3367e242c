#include "tabrix-query/syntax/tree.hpp"

namespace tabrix::query {
namespace {

// Moves the direct children of `e` out into `out`, leaving `e` a node without children.
void take_children(Expr& e, std::vector<Expr>& out) {
  auto take = [&](std::unique_ptr<Expr>& p) {
    if (p) out.push_back(std::move(*p));
    p.reset();
  };
  auto take_all = [&](std::vector<Expr>& list) {
    for (Expr& child : list) out.push_back(std::move(child));
    list.clear();
  };
  std::visit(
      [&](auto& n) {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, expr::Unary>) {
          take(n.arg);
        } else if constexpr (std::is_same_v<N, expr::Binary>) {
          take(n.left);
          take(n.right);
        } else if constexpr (std::is_same_v<N, expr::Call>) {
          take_all(n.args);
        } else if constexpr (std::is_same_v<N, expr::Array>) {
          take_all(n.items);
        } else if constexpr (std::is_same_v<N, expr::In>) {
          take(n.arg);
          take(n.list);
        } else if constexpr (std::is_same_v<N, expr::Between>) {
          take(n.arg);
          take(n.low);
          take(n.high);
        } else if constexpr (std::is_same_v<N, expr::IsNull>) {
          take(n.arg);
        }
      },
      e.node);
}

bool has_children(const Expr& e) noexcept {
  const std::size_t k = e.node.index();
  return k >= 4 && k != 7;  // every kind but the leaves Number, Text, Boolean, Field, Variable
}

}  // namespace

Expr::Expr(Node n, std::uint64_t s, std::uint64_t e) : node(std::move(n)), start(s), end(e) {}
Expr::Expr(Expr&&) noexcept = default;
Expr& Expr::operator=(Expr&& other) noexcept {
  if (this != &other) {
    Expr old(std::move(*this));  // released without recursion by its own destructor
    node = std::move(other.node);
    start = other.start;
    end = other.end;
  }
  return *this;
}

Expr::~Expr() {
  if (!has_children(*this)) return;
  // A worklist in place of recursion: each node popped has its children moved out first, so
  // its own destructor finds none.
  std::vector<Expr> pending;
  take_children(*this, pending);
  while (!pending.empty()) {
    Expr next = std::move(pending.back());
    pending.pop_back();
    take_children(next, pending);
  }
}

std::unique_ptr<Expr> box(Expr e) { return std::make_unique<Expr>(std::move(e)); }

namespace {

Expr placeholder() { return Expr(expr::Number{0}, 0, 0); }

// A copy of `e` whose children are placeholders, each to be overwritten by the copy of the child
// in the same place.
Expr shallow_copy(const Expr& e) {
  auto one = [] { return box(placeholder()); };
  auto many = [](std::size_t n) {
    std::vector<Expr> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(placeholder());
    return out;
  };
  Expr::Node node = std::visit(
      [&](const auto& n) -> Expr::Node {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, expr::Unary>) {
          return expr::Unary{n.op, one()};
        } else if constexpr (std::is_same_v<N, expr::Binary>) {
          return expr::Binary{n.op, one(), one()};
        } else if constexpr (std::is_same_v<N, expr::Call>) {
          return expr::Call{n.name, many(n.args.size())};
        } else if constexpr (std::is_same_v<N, expr::Array>) {
          return expr::Array{many(n.items.size()), n.literals};
        } else if constexpr (std::is_same_v<N, expr::In>) {
          return expr::In{one(), one(), n.negated};
        } else if constexpr (std::is_same_v<N, expr::Between>) {
          return expr::Between{one(), one(), one(), n.negated};
        } else if constexpr (std::is_same_v<N, expr::IsNull>) {
          return expr::IsNull{one(), n.negated};
        } else {
          return n;
        }
      },
      e.node);
  return Expr(std::move(node), e.start, e.end);
}

// The children of `source` paired with the places for their copies in `copy`, a shallow copy of
// `source`.
void pair_children(const Expr& source, Expr& copy,
                   std::vector<std::pair<const Expr*, Expr*>>& out) {
  std::visit(
      [&](const auto& n) {
        using N = std::decay_t<decltype(n)>;
        auto& c = std::get<N>(copy.node);
        if constexpr (std::is_same_v<N, expr::Unary> || std::is_same_v<N, expr::IsNull>) {
          out.emplace_back(n.arg.get(), c.arg.get());
        } else if constexpr (std::is_same_v<N, expr::Binary>) {
          out.emplace_back(n.left.get(), c.left.get());
          out.emplace_back(n.right.get(), c.right.get());
        } else if constexpr (std::is_same_v<N, expr::Call>) {
          for (std::size_t i = 0; i < n.args.size(); ++i) out.emplace_back(&n.args[i], &c.args[i]);
        } else if constexpr (std::is_same_v<N, expr::Array>) {
          for (std::size_t i = 0; i < n.items.size(); ++i) out.emplace_back(&n.items[i], &c.items[i]);
        } else if constexpr (std::is_same_v<N, expr::In>) {
          out.emplace_back(n.arg.get(), c.arg.get());
          out.emplace_back(n.list.get(), c.list.get());
        } else if constexpr (std::is_same_v<N, expr::Between>) {
          out.emplace_back(n.arg.get(), c.arg.get());
          out.emplace_back(n.low.get(), c.low.get());
          out.emplace_back(n.high.get(), c.high.get());
        }
      },
      source.node);
}

}  // namespace

Expr copy_expr(const Expr& e) {
  // Level by level through a worklist, so that a tree of any depth is copied without recursion.
  Expr root = shallow_copy(e);
  std::vector<std::pair<const Expr*, Expr*>> pending;
  pair_children(e, root, pending);
  while (!pending.empty()) {
    const auto [source, place] = pending.back();
    pending.pop_back();
    *place = shallow_copy(*source);
    pair_children(*source, *place, pending);
  }
  return root;
}

std::string type_name_text(const TypeName& type) {
  static constexpr const char* kNames[] = {"TEXT", "NUMBER", "DATE", "BOOLEAN"};
  std::string out = kNames[static_cast<std::size_t>(type.base)];
  if (type.list) out += " LIST";
  return out;
}

std::optional<std::string> table_ref_text(const TableRef& table) {
  if (table.alias) return table.alias;
  if (const auto* temp = std::get_if<source::Temp>(&table.source)) return "#" + temp->name;
  if (const auto* dataset = std::get_if<source::Dataset>(&table.source)) return dataset->name;
  return std::nullopt;
}

}  // namespace tabrix::query
