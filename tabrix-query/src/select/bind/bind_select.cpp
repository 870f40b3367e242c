/*
 * Binds one SELECT in a fixed order: tables, joins and WHERE first, then the remaining clauses.
 * Those are rewritten as syntax trees before binding, and only the rewritten form decides whether
 * the SELECT is grouped. An ungrouped SELECT evaluates its expressions on the scope row; a grouped
 * one evaluates its GROUP BY keys there, and its list, HAVING and ORDER BY on a row that starts
 * with the keys and totals. Last, the name, kind and origin of each result column are worked out
 * from the bound expressions. The first error ends the binding, so it hides those of later steps.
 */
#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <string_view>
#include <utility>

#include "order_number.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-core/text/unicode.hpp"
#include "select/bind/bind.hpp"
#include "tabrix-query/select/bind/bound_select.hpp"
#include "tabrix-query/select/bind/index_conditions.hpp"
#include "select/bind/summary_calcs.hpp"

namespace tabrix::query {
namespace {

// One column of the result before binding: the SELECT list with `*` and `t.*` spelt out.
struct OutputItem {
  // An owned copy that `expand_clauses` replaces with its expanded form, so the parser's tree
  // stays as it was.
  Expr expr;
  std::optional<std::string> alias;
  // Empty until `expand_clauses` fills it in; matching ORDER BY names against the outputs depends
  // on it.
  std::string name;
};

// The columns `*` or `t.*` stands for, as field references carrying the star's span. A
// restricted or internal column is not listed, so `*` never reaches what the caller may not see.
void append_table_columns(const TableInScope& table, const SelectItem& star, std::vector<OutputItem>& out) {
  for (const ScopeColumn& column : table.columns) {
    // A leading NUL character marks an internal column. The name is checked for being empty before
    // its first character is read.
    if (!column.name.empty() && column.name.front() == '\0') continue;
    // Being listed is enough to leave the column out; the mapped flag is not read here.
    if (table.restricted.contains(core::lower_case(column.name))) continue;
    // When the table has a reference name it qualifies the field, so if two joined tables both
    // have an Id, `*` gives two distinct references instead of an ambiguous one. Errors about the
    // field point at the star, which is what the user wrote.
    out.push_back({Expr(expr::Field{table.ref_name, column.name}, star.start, star.end), std::nullopt, {}});
  }
}

std::expected<std::vector<OutputItem>, QueryError> output_items(const Select& select,
                                                                std::span<const TableInScope> tables) {
  std::vector<OutputItem> out;
  for (const SelectItem& item : select.items) {
    if (std::holds_alternative<item::Star>(item.node)) {
      // Without this check a star over no tables would expand to nothing and could leave an empty
      // SELECT list.
      if (tables.empty()) {
        return std::unexpected(QueryError::at("SELECT * needs a FROM", kQueryCannotRun, item.start, item.end));
      }
      for (const TableInScope& table : tables) append_table_columns(table, item, out);
    } else if (const auto* alias_star = std::get_if<item::AliasStar>(&item.node)) {
      // `ref_name` is stored in lower case and `bind_from` refuses a name used twice, so at most
      // one table matches. A table without a reference name matches no alias.
      const std::string wanted = core::lower_case(alias_star->alias);
      const auto table =
          std::find_if(tables.begin(), tables.end(), [&](const TableInScope& t) { return t.ref_name == wanted; });
      if (table == tables.end()) {
        return std::unexpected(QueryError::at(fmt::format("'{}' names no table in this query", alias_star->alias),
                                              kQueryUnknownTable, item.start, item.end));
      }
      append_table_columns(*table, item, out);
    } else {
      const auto& value = std::get<item::Value>(item.node);
      // Cloned because `select` is const and the expression is rewritten later.
      out.push_back({clone_expr(value.expr), value.alias, {}});
    }
  }
  return out;
}

std::string output_name(const OutputItem& item, std::size_t position, std::span<const TableInScope> tables) {
  // An alias wins, then the name of a plain field, then a name made from the position. Positions
  // count after stars are spelt out: in SELECT *, 1 + 1 over a table that shows three columns, the
  // sum is Column4.
  if (item.alias) return *item.alias;
  if (const auto* field = std::get_if<expr::Field>(&item.expr.node)) {
    return summary_calculation_name(tables, item.expr).value_or(field->name);
  }
  return fmt::format("Column{}", position + 1);
}

// What one ORDER BY item of a SELECT sorts by, once names and numbers are looked at.
struct OrderChoice {
  // At most one of `own` and `output` is set. Neither is set for a number, which
  // `chosen_order_expr` resolves later.
  std::optional<Expr> own;            ///< its own expression, expanded
  std::optional<std::size_t> output;  ///< an output item, named by alias or by number
  // Points into the syntax tree's ORDER BY list, which must outlive the choice. It supplies the
  // sort direction and, for a number, the literal.
  const OrderItem* item = nullptr;
};

std::expected<std::vector<OrderChoice>, QueryError> order_choices(const Select& select,
                                                                  const std::vector<OutputItem>& outputs,
                                                                  std::span<const TableInScope> tables) {
  std::vector<OrderChoice> choices;
  choices.reserve(select.order_by.size());
  for (const OrderItem& item : select.order_by) {
    OrderChoice choice;
    choice.item = &item;
    if (std::holds_alternative<expr::Number>(item.expr.node)) {
      choices.push_back(std::move(choice));  // checked in binding order, after the SELECT list
      continue;
    }
    // An output can be meant only by an unqualified name. With SELECT Price * 2 AS Price, ORDER BY
    // Price sorts by the doubled value, while ORDER BY t.Price sorts by the table's column.
    if (const auto* field = std::get_if<expr::Field>(&item.expr.node); field != nullptr && !field->dataset) {
      const auto named = std::find_if(outputs.begin(), outputs.end(), [&](const OutputItem& o) {
        return core::equal_ignoring_ascii_case(o.name, field->name);
      });
      // Just the first output of that name is looked at, and it counts only if it has an alias.
      // Otherwise the item becomes an expression of its own, resolved against the tables.
      if (named != outputs.end() && named->alias) {
        choice.output = static_cast<std::size_t>(named - outputs.begin());
        choices.push_back(std::move(choice));
        continue;
      }
    }
    auto expanded = expand_summary_calculations(tables, item.expr);
    if (!expanded) return std::unexpected(std::move(expanded.error()));
    choice.own = std::move(*expanded);
    choices.push_back(std::move(choice));
  }
  return choices;
}

// The expression an ORDER BY item sorts by, or the refusal of a number that names no column.
std::expected<const Expr*, QueryError> chosen_order_expr(const OrderChoice& choice,
                                                         const std::vector<OutputItem>& outputs) {
  // The pointer returned leads into `choice` or `outputs`, so both must stay unchanged while it is
  // in use.
  if (choice.own) return &*choice.own;
  if (choice.output) return &outputs[*choice.output].expr;
  const Expr& literal = choice.item->expr;
  // Numbers count from 1 over the expanded list: when a leading t.* stands for three columns,
  // ORDER BY 4 means the item after it.
  auto index = order_column_number(std::get<expr::Number>(literal.node).value, outputs.size(), "SELECT", literal.start,
                                   literal.end);
  if (!index) return std::unexpected(std::move(index.error()));
  return &outputs[*index].expr;
}

// The ORDER BY items bound one by one with `bind`, the row binder or the grouped one.
template <class Bind>
std::expected<std::vector<BoundOrderItem>, QueryError> bind_order_by(const std::vector<OrderChoice>& order,
                                                                     const std::vector<OutputItem>& outputs,
                                                                     Bind bind) {
  std::vector<BoundOrderItem> out;
  out.reserve(order.size());
  for (const OrderChoice& choice : order) {
    auto chosen = chosen_order_expr(choice, outputs);
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    // An output chosen by alias or number is bound again here as a separate sort expression, and
    // must pass whatever rules `bind` applies to ORDER BY.
    auto bound = bind(**chosen);
    if (!bound) return std::unexpected(std::move(bound.error()));
    out.push_back({std::move(*bound), choice.item->desc});
  }
  return out;
}

// The SELECT's clauses with `*` spelt out, output names given and Summary Calculations expanded,
// before any of them is bound.
struct SelectClauses {
  std::vector<OutputItem> outputs;
  // `bind_grouped` moves these keys away, so `grouped()` has to be asked before that call.
  std::vector<Expr> group_by;
  std::optional<Expr> having;
  std::vector<OrderChoice> order;

  [[nodiscard]] bool grouped() const {
    // HAVING is enough by itself, even without GROUP BY or a total.
    if (!group_by.empty() || having) return true;
    if (std::any_of(outputs.begin(), outputs.end(), [](const OutputItem& o) { return uses_total(o.expr); }))
      return true;
    // Items that name an output by alias or number need no check of their own, because the outputs
    // have just been searched for totals.
    return std::any_of(order.begin(), order.end(), [](const OrderChoice& c) { return c.own && uses_total(*c.own); });
  }
};

std::expected<SelectClauses, QueryError> expand_clauses(const Select& select, std::span<const TableInScope> tables) {
  auto outputs = output_items(select, tables);
  if (!outputs) return std::unexpected(std::move(outputs.error()));
  SelectClauses clauses;
  clauses.outputs = std::move(*outputs);
  for (std::size_t i = 0; i < clauses.outputs.size(); ++i) {
    OutputItem& item = clauses.outputs[i];
    // The name is taken before the expansion, which can replace the very field it comes from.
    item.name = output_name(item, i, tables);
    auto expanded = expand_summary_calculations(tables, item.expr);
    if (!expanded) return std::unexpected(std::move(expanded.error()));
    item.expr = std::move(*expanded);
  }
  // Unlike ORDER BY, a key gets no lookup among output aliases or column numbers; names in it are
  // resolved against the tables.
  for (const Expr& key : select.group_by) {
    auto expanded = expand_summary_calculations(tables, key);
    if (!expanded) return std::unexpected(std::move(expanded.error()));
    clauses.group_by.push_back(std::move(*expanded));
  }
  if (select.having) {
    auto expanded = expand_summary_calculations(tables, *select.having);
    if (!expanded) return std::unexpected(std::move(expanded.error()));
    clauses.having = std::move(*expanded);
  }
  // Has to follow the loop over the outputs, because it matches ORDER BY names against the output
  // names set there.
  auto order = order_choices(select, clauses.outputs, tables);
  if (!order) return std::unexpected(std::move(order.error()));
  clauses.order = std::move(*order);
  return clauses;
}

std::expected<UngroupedClauses, QueryError> bind_ungrouped(const QueryEnv& env, std::span<const TableInScope> tables,
                                                           const std::vector<OutputItem>& outputs,
                                                           const std::vector<OrderChoice>& order) {
  UngroupedClauses clauses;
  // Collects the tables across all items because `check_select_expr` asks for it. The list is
  // dropped on return; what lasts is the marking of columns in the tables themselves.
  UsedTables used;
  for (const OutputItem& item : outputs) {
    auto bound = check_select_expr(item.expr, tables, env, "this SELECT", used);
    if (!bound) return std::unexpected(std::move(bound.error()));
    clauses.items.push_back(std::move(*bound));
  }
  // Sorting is bound after the SELECT list, so an error in the list is reported ahead of one in
  // ORDER BY, a bad column number included.
  auto order_by =
      bind_order_by(order, outputs, [&](const Expr& e) { return check_select_expr(e, tables, env, "ORDER BY", used); });
  if (!order_by) return std::unexpected(std::move(order_by.error()));
  clauses.order_by = std::move(*order_by);
  return clauses;
}

std::expected<GroupedClauses, QueryError> bind_grouped(const QueryEnv& env, std::span<const TableInScope> tables,
                                                       SelectClauses& clauses_in) {
  const std::vector<OutputItem>& outputs = clauses_in.outputs;
  const std::vector<OrderChoice>& order = clauses_in.order;
  const std::optional<Expr>& having = clauses_in.having;
  // One scope serves all the grouped expressions below, so the totals and windows they register
  // gather in one list each. The keys are moved into it, while `outputs`, `order` and `having`
  // remain references into `clauses_in`.
  GroupScope scope{{}, {}, tables, env, std::move(clauses_in.group_by), false};

  GroupedClauses clauses;
  UsedTables used;
  // Keys are computed from table rows, before there are groups, so they go through the row binder.
  // Their order matters: key i is position i of the grouped row.
  for (const Expr& key : scope.group_by) {
    auto bound = check_select_expr(key, tables, env, "GROUP BY", used);
    if (!bound) return std::unexpected(std::move(bound.error()));
    clauses.group_by.push_back(std::move(*bound));
  }
  // The flag is set for the SELECT list alone and cleared again before HAVING and ORDER BY, which
  // share the same scope.
  scope.windows_allowed = true;
  for (const OutputItem& item : outputs) {
    auto bound = check_grouped_expr(scope, item.expr);
    if (!bound) return std::unexpected(std::move(bound.error()));
    clauses.items.push_back(std::move(*bound));
  }
  scope.windows_allowed = false;
  if (having) {
    auto bound = check_grouped_expr(scope, *having);
    if (!bound) return std::unexpected(std::move(bound.error()));
    clauses.having = std::move(*bound);
  }
  auto order_by = bind_order_by(order, outputs, [&](const Expr& e) { return check_grouped_expr(scope, e); });
  if (!order_by) return std::unexpected(std::move(order_by.error()));
  clauses.order_by = std::move(*order_by);
  // Taken after the last expression is bound, because HAVING and ORDER BY can register totals that
  // the SELECT list does not contain.
  clauses.totals = std::move(scope.totals);
  clauses.windows = std::move(scope.windows);
  return clauses;
}

// The table in scope that holds scope-row position `index`, with the column's index in it.
std::optional<ColumnSource> source_of_position(std::span<const TableInScope> tables, std::size_t index) {
  // With tables of three and two columns, position 4 lies in table 1 at column 1. The comparison
  // with `first_column` has to come before the subtraction, which would wrap around for an earlier
  // position. A table without columns matches nothing.
  for (std::size_t t = 0; t < tables.size(); ++t) {
    const TableInScope& table = tables[t];
    if (index >= table.first_column && index - table.first_column < table.column_count) {
      return ColumnSource{t, index - table.first_column};
    }
  }
  return std::nullopt;
}

// The value kinds of a grouped row's positions that hold GROUP BY values and totals, as a table
// of its own, so that the kinds of the grouped SELECT list are worked out as any other.
TableInScope grouped_row_kinds(const GroupedClauses& clauses, std::span<const TableInScope> tables) {
  std::vector<ScopeColumn> columns;
  // Keys come first and totals after them, so one key and two totals take positions 0, 1 and 2.
  // The names stay empty, as these columns are found by position.
  for (const BoundExpr& key : clauses.group_by) columns.push_back({{}, expr_value_kind(key, tables)});
  for (const TotalSpec& total : clauses.totals) {
    // Mixed remains for a total that the function table does not list, and for one that has
    // neither a fixed result type nor an argument.
    ValueKind kind = ValueKind::Mixed;
    const formula::FunctionSpec* spec = formula::find_function(total.name);
    if (spec != nullptr) {
      if (const auto* fixed = std::get_if<formula::FixedType>(&spec->result_type)) {
        kind = value_kind_of(fixed->type);
      } else if (!total.arguments.empty()) {
        // Without a fixed result type the total takes the kind of its first argument. That
        // argument is read against the tables and not the grouped row, since totals are computed
        // from table rows.
        kind = expr_value_kind(total.arguments.front(), tables);
      }
    }
    columns.push_back({{}, kind});
  }
  TableInScope row;
  row.column_count = columns.size();
  row.columns = std::move(columns);
  return row;
}

void fill_result_columns(BoundSelect& bound, const std::vector<OutputItem>& outputs) {
  const std::span<const TableInScope> tables = bound.tables;
  const auto* grouped = std::get_if<GroupedClauses>(&bound.clauses);
  const std::vector<BoundExpr>& items = grouped ? grouped->items : std::get<UngroupedClauses>(bound.clauses).items;
  // Declared outside the branch because `kinds_over` is a view into it and is read throughout the
  // loop.
  std::vector<TableInScope> grouped_kinds;
  if (grouped) grouped_kinds.push_back(grouped_row_kinds(*grouped, tables));
  const std::span<const TableInScope> kinds_over = grouped ? std::span<const TableInScope>(grouped_kinds) : tables;

  for (std::size_t i = 0; i < items.size(); ++i) {
    // `outputs` and `items` run in parallel: both binders add one bound item per output, in order.
    ResultColumn column{outputs[i].name, std::nullopt, expr_value_kind(items[i], kinds_over)};
    std::optional<ColumnSource> source;
    // Over the grouped row a plain column is a GROUP BY value; it copies a table column only
    // when that GROUP BY expression is itself a plain column.
    const BoundExpr* plain = &items[i];
    if (grouped) {
      const auto* key = std::get_if<bound::Column>(&plain->node);
      // Take SELECT Region, SUM(Sales) with GROUP BY Region. Item 0 is position 0, which is below
      // the key count of 1, so `plain` becomes the bound key and leads on to the table column. The
      // total lies past the keys, so `plain` is null and the column gets neither source nor
      // origin.
      plain = key != nullptr && key->index < grouped->group_by.size() ? &grouped->group_by[key->index] : nullptr;
    }
    if (plain != nullptr) {
      if (const auto* c = std::get_if<bound::Column>(&plain->node)) {
        source = source_of_position(tables, c->index);
        column.origin = column_origin(tables, c->index);
      }
    }
    bound.columns.push_back(std::move(column));
    // Added for computed columns too, as an empty entry, which keeps this list aligned with
    // `columns`.
    bound.column_sources.push_back(source);
  }
}

}  // namespace

boost::asio::awaitable<std::expected<BoundSelect, QueryError>> bind_select(const QueryEnv& env, const Select& select,
                                                                           std::uint64_t depth) {
  BoundSelect bound;
  bound.top = select.top;
  bound.distinct = select.distinct;
  // Without a FROM the table list stays empty and the scope row has width 0; the other clauses are
  // still bound, against no tables.
  if (select.from) {
    auto tables = co_await bind_from(env, *select.from, depth);
    if (!tables) co_return std::unexpected(std::move(tables.error()));
    // The tables move into `bound` before anything is bound against them, so columns are marked as
    // used on the very tables that are returned.
    bound.tables = std::move(*tables);
    auto joins = bind_joins(env, *select.from, bound.tables);
    if (!joins) co_return std::unexpected(std::move(joins.error()));
    bound.joins = std::move(*joins);
  }
  for (const TableInScope& t : bound.tables) bound.scope_width += t.column_count;
  auto where = bind_where(env, select.where, bound.tables);
  if (!where) co_return std::unexpected(std::move(where.error()));
  bound.where = std::move(*where);

  auto clauses = expand_clauses(select, bound.tables);
  if (!clauses) co_return std::unexpected(std::move(clauses.error()));
  // Asked of the expanded clauses, so a total that comes in through an expanded calculation also
  // makes the SELECT grouped.
  if (clauses->grouped()) {
    auto grouped = bind_grouped(env, bound.tables, *clauses);
    if (!grouped) co_return std::unexpected(std::move(grouped.error()));
    bound.clauses = std::move(*grouped);
  } else {
    auto ungrouped = bind_ungrouped(env, bound.tables, clauses->outputs, clauses->order);
    if (!ungrouped) co_return std::unexpected(std::move(ungrouped.error()));
    bound.clauses = std::move(*ungrouped);
  }
  // Has to come last, because it reads the bound clauses and the tables from `bound`.
  fill_result_columns(bound, clauses->outputs);
  co_return bound;
}

}  // namespace tabrix::query
