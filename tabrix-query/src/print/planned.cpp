/*
 * Turns a parsed query into the text of what its plan runs, by editing a copy of the tree and
 * collecting conditions for the printer to add. The walk takes a query's SELECT blocks in turn,
 * then each block's tables, and re-enters itself for a subquery. Walk and printer are tied only by
 * block number, so the lists must be appended in the order the printer counts: a block's own
 * before those of its subqueries.
 */
#include "print/planned.hpp"

#include <memory>
#include <optional>
#include <utility>
#include <variant>

namespace tabrix::query {
namespace {

// `Where` and `JoinOn` leave the tree alone and become extra conditions that the printer joins
// with AND; `Wrap` changes the table reference itself.
enum class Placement : std::uint8_t { Where, JoinOn, Wrap };

/// Where table `position` of a block takes its filter: the FROM table into WHERE, unless a FULL
/// JOIN could bring back its rows, when only a subquery around it filters before the join; a
/// joined table by its join's kind.
Placement placement_of(const From& from, std::size_t position) {
  if (position == 0) {
    for (const Join& join : from.joins)
      if (join.kind == JoinKind::Full) return Placement::Wrap;
    return Placement::Where;
  }
  switch (from.joins[position - 1].kind) {
    case JoinKind::Left:
      // In WHERE the filter would also be tested on the rows a LEFT JOIN fills with nulls for lack
      // of a match, and could drop them; in ON it only decides what matches.
      return Placement::JoinOn;
    case JoinKind::Full:
      return Placement::Wrap;
    case JoinKind::Inner:
      break;
  }
  return Placement::Where;
}

/// `SELECT * FROM <source> WHERE <filter>`, the subquery a wrapped table becomes.
std::unique_ptr<Query> filtered_table(TableSource source, Expr filter) {
  auto query = std::make_unique<Query>();
  query->first.items.push_back(SelectItem{item::Star{}});
  query->first.from = From{TableRef{std::move(source), std::nullopt}, {}};
  query->first.where = std::move(filter);
  return query;
}

void rewrite_table(TableRef& table, const TableInScope& binding, const From& from, std::size_t position,
                   const QueryEnv& env, std::vector<std::vector<ExtraCondition>>& extra_conditions,
                   std::size_t block_list) {
  if (auto* subquery = std::get_if<source::Subquery>(&table.source)) {
    const auto* planned = std::get_if<SubquerySource>(&binding.source);
    if (planned != nullptr && planned->query && subquery->query)
      rewrite_for_plan(*subquery->query, *planned->query, env, extra_conditions);
    return;
  }
  auto* dataset = std::get_if<source::Dataset>(&table.source);
  const auto* planned = std::get_if<DatasetTableView>(&binding.source);
  if (dataset == nullptr || planned == nullptr) return;
  dataset->folder = planned->folder;
  dataset->name = planned->name;

  std::optional<Expr> filter = env.host.table_filter(planned->number);
  if (!filter) return;
  // Read before `Wrap` moves the source out of `table`, since that case still needs it as the
  // subquery's alias.
  const std::string qualifier = table_ref_text(table).value_or(planned->name);
  switch (placement_of(from, position)) {
    case Placement::Where:
      // A block of one table needs no qualifier; with joins the table's fields must name it.
      if (!from.joins.empty()) qualify_fields(*filter, qualifier);
      extra_conditions[block_list].push_back(ExtraCondition{ExtraConditionKind::Where, 0, std::move(*filter)});
      break;
    case Placement::JoinOn:
      qualify_fields(*filter, qualifier);
      // `position` counts the FROM table as 0, and the printer compares it with `j + 1`: a filter
      // for `joins[1]` has position 2 and lands in the second ON.
      extra_conditions[block_list].push_back(ExtraCondition{ExtraConditionKind::JoinOn, position, std::move(*filter)});
      break;
    case Placement::Wrap:
      // The filter stays unqualified here, because the inner block has a single table and no
      // alias.
      table.source = source::Subquery{filtered_table(std::move(table.source), std::move(*filter))};
      table.alias = qualifier;
      extra_conditions.emplace_back();  // the new block, numbered here, adds nothing
      break;
  }
}

}  // namespace

void qualify_fields(Expr& e, std::string_view qualifier) {
  if (auto* f = std::get_if<expr::Field>(&e.node)) {
    f->dataset = std::string(qualifier);
    return;
  }
  // A child may be missing in a tree built by hand.
  auto walk = [&](std::unique_ptr<Expr>& child) {
    if (child) qualify_fields(*child, qualifier);
  };
  std::visit(
      [&](auto& node) {
        using Node = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<Node, expr::Unary> || std::is_same_v<Node, expr::IsNull>) {
          walk(node.arg);
        } else if constexpr (std::is_same_v<Node, expr::Binary>) {
          walk(node.left);
          walk(node.right);
        } else if constexpr (std::is_same_v<Node, expr::In>) {
          walk(node.arg);
          walk(node.list);
        } else if constexpr (std::is_same_v<Node, expr::Between>) {
          walk(node.arg);
          walk(node.low);
          walk(node.high);
        } else if constexpr (std::is_same_v<Node, expr::Call>) {
          for (Expr& a : node.args) qualify_fields(a, qualifier);
        } else if constexpr (std::is_same_v<Node, expr::Array>) {
          for (Expr& a : node.items) qualify_fields(a, qualifier);
        }
      },
      e.node);
}

void rewrite_for_plan(Query& query, const BoundQuery& plan, const QueryEnv& env,
                      std::vector<std::vector<ExtraCondition>>& extra_conditions) {
  std::vector<Select*> blocks{&query.first};
  for (SetBlock& b : query.rest) blocks.push_back(&b.select);
  for (std::size_t i = 0; i < blocks.size() && i < plan.selects.size(); ++i) {
    Select& block = *blocks[i];
    const BoundSelect& planned = plan.selects[i].second;
    // Kept as an index, not a reference: rewriting a subquery or wrapping a table appends to the
    // outer vector, which may reallocate it.
    const std::size_t block_list = extra_conditions.size();
    extra_conditions.emplace_back();
    // A block without FROM keeps its empty list, because the printer numbers it all the same.
    if (!block.from) continue;
    From& from = *block.from;
    const std::size_t tables = std::min(from.joins.size() + 1, planned.tables.size());
    for (std::size_t p = 0; p < tables; ++p) {
      TableRef& table = p == 0 ? from.table : from.joins[p - 1].table;
      rewrite_table(table, planned.tables[p], from, p, env, extra_conditions, block_list);
    }
  }
}

std::string print_planned_statement(const Statement& statement, const BoundQuery& plan, const QueryEnv& env) {
  const auto* q = std::get_if<stmt::Query>(&statement.node);
  if (q == nullptr) return print_statement(statement);
  Query copy = copy_query(q->query);
  PrintContext context;
  // The lists must be complete before printing, which looks them up by block number and takes one
  // past the end as empty.
  rewrite_for_plan(copy, plan, env, context.extra_conditions);
  return print_query(copy, context);
}

}  // namespace tabrix::query
