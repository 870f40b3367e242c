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

Expr copy_expr(const Expr& e) {
  auto copy_box = [](const std::unique_ptr<Expr>& p) {
    return p ? box(copy_expr(*p)) : std::unique_ptr<Expr>();
  };
  auto copy_list = [](const std::vector<Expr>& list) {
    std::vector<Expr> out;
    out.reserve(list.size());
    for (const Expr& x : list) out.push_back(copy_expr(x));
    return out;
  };
  Expr::Node node = std::visit(
      [&](const auto& n) -> Expr::Node {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, expr::Unary>) {
          return expr::Unary{n.op, copy_box(n.arg)};
        } else if constexpr (std::is_same_v<N, expr::Binary>) {
          return expr::Binary{n.op, copy_box(n.left), copy_box(n.right)};
        } else if constexpr (std::is_same_v<N, expr::Call>) {
          return expr::Call{n.name, copy_list(n.args)};
        } else if constexpr (std::is_same_v<N, expr::Array>) {
          return expr::Array{copy_list(n.items)};
        } else if constexpr (std::is_same_v<N, expr::In>) {
          return expr::In{copy_box(n.arg), copy_box(n.list), n.negated};
        } else if constexpr (std::is_same_v<N, expr::Between>) {
          return expr::Between{copy_box(n.arg), copy_box(n.low), copy_box(n.high), n.negated};
        } else if constexpr (std::is_same_v<N, expr::IsNull>) {
          return expr::IsNull{copy_box(n.arg), n.negated};
        } else {
          return n;
        }
      },
      e.node);
  return Expr(std::move(node), e.start, e.end);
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
