// Deep copies of queries and statements; expressions are copied by copy_expr.

#include "tabrix-query/syntax/tree.hpp"

namespace tabrix::query {
namespace {

// An absent expression stays absent. The copy is wrapped in an optional by name because an Expr
// and nullopt have no common type for the two branches of the conditional.
std::optional<Expr> copy_optional(const std::optional<Expr>& e) {
  return e ? std::optional<Expr>(copy_expr(*e)) : std::nullopt;
}

// Expr is move-only, so a list cannot be copied whole and goes through copy_expr element by
// element, in order. Reserving first keeps push_back from moving the elements already copied.
std::vector<Expr> copy_exprs(const std::vector<Expr>& list) {
  std::vector<Expr> out;
  out.reserve(list.size());
  for (const Expr& e : list) out.push_back(copy_expr(e));
  return out;
}

std::vector<OrderItem> copy_order(const std::vector<OrderItem>& items) {
  std::vector<OrderItem> out;
  out.reserve(items.size());
  for (const OrderItem& o : items) out.push_back(OrderItem{copy_expr(o.expr), o.desc});
  return out;
}

// Only a subquery needs work, as it owns its Query through a unique_ptr, which must not be null
// here. Copying it calls copy_query, which comes back to this function by way of copy_select and
// copy_from, so the recursion is as deep as the subqueries are nested; copy_expr, by contrast,
// walks its tree with a worklist.
TableRef copy_table(const TableRef& t) {
  TableSource source = std::visit(
      [](const auto& s) -> TableSource {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, source::Subquery>)
          return source::Subquery{std::make_unique<Query>(copy_query(*s.query))};
        else
          return s;
      },
      t.source);
  return TableRef{std::move(source), t.alias, t.start, t.end};
}

// No FROM gives no FROM. The joins keep their order, and a joined table may itself be a subquery,
// copied by the same recursion.
std::optional<From> copy_from(const std::optional<From>& from) {
  if (!from) return std::nullopt;
  From out{copy_table(from->table), {}};
  for (const Join& j : from->joins)
    out.joins.push_back(Join{j.kind, copy_table(j.table), copy_expr(j.on), j.start, j.end});
  return out;
}

// Starts from an empty Select and fills it member by member, so a member added to Select must be
// added here too, or the copy silently keeps that member's default.
Select copy_select(const Select& s) {
  Select out;
  out.distinct = s.distinct;
  out.top = s.top;
  for (const SelectItem& item : s.items) {
    // item::Value is the alternative that owns an expression; the others are copied as they stand.
    // The lambda names its return type so that both branches give the same variant.
    auto node = std::visit(
        [](const auto& n) -> decltype(SelectItem::node) {
          using N = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<N, item::Value>)
            return item::Value{copy_expr(n.expr), n.alias};
          else
            return n;
        },
        item.node);
    out.items.push_back(SelectItem{std::move(node), item.start, item.end});
  }
  out.into = s.into;
  out.from = copy_from(s.from);
  out.where = copy_optional(s.where);
  out.group_by = copy_exprs(s.group_by);
  out.having = copy_optional(s.having);
  out.order_by = copy_order(s.order_by);
  out.start = s.start;
  out.end = s.end;
  return out;
}

Exec copy_exec(const Exec& e) {
  Exec out{e.replay, {}, e.start, e.end};
  for (const Argument& a : e.args) out.args.push_back(Argument{a.name, copy_expr(a.value)});
  return out;
}

}  // namespace

std::vector<Param> copy_params(const std::vector<Param>& params) {
  std::vector<Param> out;
  for (const Param& p : params)
    out.push_back(Param{p.name, p.type, copy_optional(p.default_value), p.start, p.end});
  return out;
}

// The first block stands apart and the rest follow with their operators: for A UNION B EXCEPT C,
// `first` is A and `rest` holds (union, B) and (except, C). The order of `rest` is part of the
// query's meaning and is kept. The query's own ORDER BY is separate from the one inside a Select.
Query copy_query(const Query& q) {
  Query out{copy_select(q.first), {}, copy_order(q.order_by), q.start, q.end};
  for (const SetBlock& b : q.rest) out.rest.push_back(SetBlock{b.op, copy_select(b.select)});
  return out;
}

// Positions are kept, so those in the copy still refer to the text the original was parsed from.
Statement copy_statement(const Statement& s) {
  Statement::Node node = std::visit(
      [](const auto& n) -> Statement::Node {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, stmt::Query>) {
          return stmt::Query{copy_query(n.query)};
        } else if constexpr (std::is_same_v<N, stmt::Declare>) {
          return stmt::Declare{copy_params(n.params)};
        } else if constexpr (std::is_same_v<N, stmt::SetVariable>) {
          return stmt::SetVariable{n.name, copy_expr(n.value)};
        } else if constexpr (std::is_same_v<N, stmt::Exec>) {
          return stmt::Exec{copy_exec(n.exec)};
        } else if constexpr (std::is_same_v<N, stmt::Insert>) {
          InsertSource source = std::visit(
              [](const auto& src) -> InsertSource {
                using S = std::decay_t<decltype(src)>;
                if constexpr (std::is_same_v<S, insert_source::Query>) {
                  return insert_source::Query{copy_query(src.query)};
                } else if constexpr (std::is_same_v<S, insert_source::Exec>) {
                  return insert_source::Exec{copy_exec(src.exec)};
                } else {
                  insert_source::Values values;
                  for (const auto& row : src.rows) values.rows.push_back(copy_exprs(row));
                  return values;
                }
              },
              n.source);
          return stmt::Insert{n.target, n.columns, std::move(source)};
        } else if constexpr (std::is_same_v<N, stmt::Update>) {
          stmt::Update out{n.target, {}, copy_from(n.from), copy_optional(n.where)};
          for (const Assignment& a : n.assignments)
            out.assignments.push_back(Assignment{a.column, copy_expr(a.value), a.start, a.end});
          return out;
        } else if constexpr (std::is_same_v<N, stmt::Delete>) {
          return stmt::Delete{n.target, copy_from(n.from), copy_optional(n.where)};
        } else if constexpr (std::is_same_v<N, stmt::CreateReplay>) {
          stmt::CreateReplay out;
          out.name = n.name;
          out.or_alter = n.or_alter;
          out.params = copy_params(n.params);
          // A replay's body is a list of statements, so this calls copy_statement again, one level
          // for each replay nested in another.
          for (const Statement& b : n.body) out.body.push_back(copy_statement(b));
          out.body_text = n.body_text;
          out.text = n.text;
          return out;
        } else if constexpr (std::is_same_v<N, stmt::Print>) {
          return stmt::Print{copy_expr(n.expr)};
        } else {
          // A new statement kind that owns an Expr does not compile in this branch, because Expr
          // cannot be copied; it needs a branch of its own above.
          return n;  // DropTable, DropReplay: texts and flags only
        }
      },
      s.node);
  return Statement{std::move(node), s.start, s.end};
}

}  // namespace tabrix::query
