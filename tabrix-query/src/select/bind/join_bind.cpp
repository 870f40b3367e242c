/*
 * Binds the conditions that filter and connect tables: each ON becomes a JoinSpec, and WHERE is
 * divided between single tables and the joined row. Both expand Summary Calculations first, split
 * the condition into conjuncts and bind each one by itself. In an ON, bind_join offers each "=" to
 * bind_key and collects what makes no key as the residual. In a WHERE, bind_where hands a part to
 * its table when it reads just that one, and returns the others to the caller. The first error
 * ends the work.
 */
#include "tabrix-query/select/bind/join_bind.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "select/bind/bind.hpp"
#include "tabrix-query/select/bind/index_conditions.hpp"
#include "select/bind/summary_calcs.hpp"

namespace tabrix::query {
namespace {

std::string_view join_kind_word(JoinKind kind) {
  switch (kind) {
    case JoinKind::Left:
      return "left";
    case JoinKind::Full:
      return "full";
    case JoinKind::Inner:
      break;
  }
  return "inner";
}

// The kind both sides of a key are compared as: a number on either side makes the key numeric,
// so that a text column of digits still meets its numbers.
ValueKind key_kind(ValueKind a, ValueKind b) {
  // Number wins over date and date over the rest: date with text compares as dates, text with text
  // as text.
  if (a == ValueKind::Number || b == ValueKind::Number) return ValueKind::Number;
  if (a == ValueKind::Date || b == ValueKind::Date) return ValueKind::Date;
  return ValueKind::Text;
}

bool all_below(const UsedTables& tables, std::size_t joined) {
  // An empty list passes too, which is why bind_key tests for emptiness separately.
  return std::ranges::all_of(tables, [joined](std::size_t t) { return t < joined; });
}

// Counts entries, so a list that held the joined table twice would not pass.
bool only(const UsedTables& tables, std::size_t joined) { return tables.size() == 1 && tables.front() == joined; }

// `expr` moved from the scope row onto the own row of the table starting at `first`.
BoundExpr onto_table(BoundExpr expr, std::size_t first) {
  // Each column in `expr` must lie at or after `first`, or the unsigned subtraction wraps. For a
  // table starting at 4, scope column 6 becomes 2.
  return remap_columns(std::move(expr), [first](std::size_t i) { return i - first; });
}

// The key that the "=" part `part` makes for the join onto table `joined`, if it makes one.
std::expected<std::optional<JoinKey>, QueryError> bind_key(const QueryEnv& env, const expr::Binary& part,
                                                           std::span<const TableInScope> tables,
                                                           std::size_t joined, UsedTables& tables_read) {
  UsedTables l;
  auto left = check_select_expr(*part.left, tables, env, "ON", l);
  if (!left) return std::unexpected(std::move(left.error()));
  UsedTables r;
  auto right = check_select_expr(*part.right, tables, env, "ON", r);
  if (!right) return std::unexpected(std::move(right.error()));

  BoundExpr* before = nullptr;
  BoundExpr* after = nullptr;
  // A key may be written either way round, so both orders are tried; `before` ends up as the side
  // of the earlier tables and `after` as the joined table's side.
  if (only(r, joined) && !l.empty() && all_below(l, joined)) {
    before = &*left;
    after = &*right;
  } else if (only(l, joined) && !r.empty() && all_below(r, joined)) {
    before = &*right;
    after = &*left;
  } else {
    // This is no error: bind_join then binds the whole part as residual. A part such as "b.x = 5"
    // ends here, as one side reads no table. `tables_read` is still untouched at this point.
    return std::optional<JoinKey>{};
  }

  JoinKey key;
  // The kinds must be read before the moves below, while both sides still hold scope row positions
  // that match `tables`.
  key.kind = key_kind(expr_value_kind(*before, tables), expr_value_kind(*after, tables));
  key.left = std::move(*before);
  key.right = onto_table(std::move(*after), tables[joined].first_column);
  // Tested after the move onto the table, so right_column is a position in the joined table's own
  // row.
  if (const auto* column = std::get_if<bound::Column>(&key.right.node)) {
    key.right_is_column = true;
    key.right_column = column->index;
  }
  tables_read.insert(tables_read.end(), l.begin(), l.end());
  tables_read.insert(tables_read.end(), r.begin(), r.end());
  return std::optional<JoinKey>{std::move(key)};
}

std::expected<JoinSpec, QueryError> bind_join(const QueryEnv& env, const Join& join,
                                              std::span<const TableInScope> tables, std::size_t joined) {
  auto expanded = expand_named_summary_calculations(tables, join.on);
  if (!expanded) return std::unexpected(std::move(expanded.error()));
  std::vector<const Expr*> parts;
  // The parts point into the expanded copy or into join.on, so `expanded` has to stay alive
  // through the loop.
  split_conjuncts(*expanded ? **expanded : join.on, parts);

  JoinSpec spec;
  spec.table = joined;
  spec.join_kind = join.kind;
  std::vector<BoundExpr> residual;
  for (const Expr* each : parts) {
    const Expr& part = *each;
    if (const auto* eq = std::get_if<expr::Binary>(&part.node); eq != nullptr && eq->op == "=") {
      auto key = bind_key(env, *eq, tables, joined, spec.tables_read);
      if (!key) return std::unexpected(std::move(key.error()));
      if (*key) {
        spec.keys.push_back(std::move(**key));
        continue;
      }
    }
    UsedTables used;
    auto bound = check_select_expr(part, tables, env, "ON", used);
    if (!bound) return std::unexpected(std::move(bound.error()));
    for (std::size_t t : used) {
      // The joined table itself is allowed, only later ones are refused. An "=" that reads a later
      // table also gets here, since bind_key makes no key of it.
      if (t > joined) {
        return std::unexpected(QueryError::at(
            fmt::format("This ON reads {}, which is joined later. Move the condition to that join or to WHERE",
                        tables[t].display_name),
            kQueryUnknownTable, part.start, part.end));
      }
    }
    spec.tables_read.insert(spec.tables_read.end(), used.begin(), used.end());
    residual.push_back(std::move(*bound));
  }

  // A join whose parts all went to the residual, such as a lone "a.x > b.x", is refused here.
  if (spec.keys.empty()) {
    return std::unexpected(QueryError::at(
        "A join needs at least one = between a column of the joined table and the tables before it", kQueryCannotRun,
        join.on.start, join.on.end));
  }

  if (!residual.empty()) {
    BoundExpr combined = std::move(residual.front());
    for (std::size_t i = 1; i < residual.size(); ++i) {
      // Folds to the left in the order written: three parts become ((p0 And p1) And p2).
      combined = BoundExpr(bound::Binary{formula::BinaryOp::And, box(std::move(combined)), box(std::move(residual[i]))});
    }
    spec.residual = std::move(combined);
  }
  std::ranges::sort(spec.tables_read);
  // std::unique drops only neighbouring duplicates, so the sort must come first.
  spec.tables_read.erase(std::unique(spec.tables_read.begin(), spec.tables_read.end()), spec.tables_read.end());
  spec.label = fmt::format("{} {}", join_kind_word(join.kind), tables[joined].display_name);
  return spec;
}

}  // namespace

std::expected<std::vector<JoinSpec>, QueryError> bind_joins(const QueryEnv& env, const From& from,
                                                            std::span<const TableInScope> tables) {
  std::vector<JoinSpec> specs;
  specs.reserve(from.joins.size());
  for (std::size_t i = 0; i < from.joins.size(); ++i) {
    // Table 0 is the one before any join, so join i brings in table i + 1; `tables` must follow
    // that order.
    auto spec = bind_join(env, from.joins[i], tables, i + 1);
    if (!spec) return std::unexpected(std::move(spec.error()));
    specs.push_back(std::move(*spec));
  }
  return specs;
}

std::expected<std::vector<BoundExpr>, QueryError> bind_where(const QueryEnv& env, const std::optional<Expr>& where,
                                                             std::span<TableInScope> tables) {
  std::vector<BoundExpr> across;
  if (!where) return across;

  const std::span<const TableInScope> scope(tables.data(), tables.size());
  auto expanded = expand_named_summary_calculations(scope, *where);
  if (!expanded) return std::unexpected(std::move(expanded.error()));
  std::vector<const Expr*> parts;
  split_conjuncts(*expanded ? **expanded : *where, parts);

  // Nothing is handed to a table until every part has bound, so a failing WHERE leaves the
  // tables' conditions as they were.
  struct Pushed {
    std::size_t table;
    BoundExpr condition;
  };
  std::vector<Pushed> pushed;
  for (const Expr* part : parts) {
    UsedTables used;
    auto bound = check_select_expr(*part, scope, env, "WHERE", used);
    if (!bound) return std::unexpected(std::move(bound.error()));
    // A part that reads no table, several, or a nullable one stays with the joined row. Filtering
    // one side ahead of an outer join is not the same as filtering its result.
    if (used.size() == 1 && !tables[used.front()].nullable) {
      const std::size_t t = used.front();
      pushed.push_back({t, onto_table(std::move(*bound), tables[t].first_column)});
    } else {
      across.push_back(std::move(*bound));
    }
  }

  for (Pushed& p : pushed) {
    TableInScope& table = tables[p.table];
    // The index condition is an addition, not a replacement, and must be derived before the
    // condition is moved away on the next line.
    if (auto index = index_condition_of(p.condition, table)) table.index_conditions.push_back(std::move(*index));
    table.conditions.push_back(std::move(p.condition));
  }
  return across;
}

}  // namespace tabrix::query
