/*
 * Recognises bound conditions that can be written as a test on one stored column of a dataset
 * table: equality with a set of keys, a range, a blank test or a text prefix. index_condition_of
 * finds the test by column position through column_test, then swaps the position for the column's
 * name. A shape it cannot express gives none, and bind_where keeps the full condition either way.
 * Separately, column_origin follows a column of the combined scope row back to the dataset column
 * behind it.
 */
#include "tabrix-query/select/bind/index_conditions.hpp"

#include <string_view>
#include <utility>
#include <variant>

#include "tabrix-query/select/bind/bound_select.hpp"
#include "tabrix-query/select/bind/value_list.hpp"

namespace tabrix::query {

namespace {

using formula::BinaryOp;

// The stored column a bound operand reads, when it is a plain column below `stored_count`.
std::optional<std::size_t> stored_column(const BoundExpr* e, std::size_t stored_count) {
  if (e == nullptr) return std::nullopt;
  const auto* column = std::get_if<bound::Column>(&e->node);
  // Positions count within the table's own row, so callers must have moved the condition there
  // first. With 3 stored columns, position 2 passes and 3 gives none.
  if (column == nullptr || column->index >= stored_count) return std::nullopt;
  return column->index;
}

// The returned pointer points into the expression, so it is valid only while that node lives and
// stays unchanged.
const FormulaValue* constant(const BoundExpr* e) {
  if (e == nullptr) return nullptr;
  const auto* c = std::get_if<bound::Const>(&e->node);
  return c == nullptr ? nullptr : &c->value;
}

// A blank constant gives none just as a non-constant does, because index_key_of has no key for it.
std::optional<IndexKey> key_of(const BoundExpr* e) {
  const FormulaValue* value = constant(e);
  return value == nullptr ? std::nullopt : index_key_of(*value);
}

// "k < column" reads as "column > k".
BinaryOp mirrored(BinaryOp op) {
  switch (op) {
    case BinaryOp::Less: return BinaryOp::Greater;
    case BinaryOp::LessOrEqual: return BinaryOp::GreaterOrEqual;
    case BinaryOp::Greater: return BinaryOp::Less;
    case BinaryOp::GreaterOrEqual: return BinaryOp::LessOrEqual;
    // Equal reads the same from both sides, so it passes through unchanged.
    default: return op;
  }
}

// Holds the column by position until index_condition_of replaces it with a name.
struct ColumnTest {
  std::size_t column;
  decltype(IndexCondition::test) test;
};

std::optional<ColumnTest> comparison_test(const bound::Binary& b, std::size_t stored_count) {
  BinaryOp op = b.op;
  // The left side is tried as the column first. When both sides are columns, the right one yields
  // no key and the whole test is none.
  std::optional<std::size_t> column = stored_column(b.left.get(), stored_count);
  std::optional<IndexKey> key;
  if (column) {
    key = key_of(b.right.get());
  } else {
    column = stored_column(b.right.get(), stored_count);
    if (!column) return std::nullopt;
    key = key_of(b.left.get());
    // For "5 < column" the operator becomes Greater, which gives a range with an excluded low end
    // of 5 and no high end.
    op = mirrored(op);
  }
  if (!key) return std::nullopt;
  using index_condition::Range;
  // A Range lists the low key, whether it is included, the high key, whether it is included.
  // "column >= 5" gives {5, true, none, false}.
  switch (op) {
    case BinaryOp::Equal: return ColumnTest{*column, index_condition::Equals{std::vector<IndexKey>{std::move(*key)}}};
    case BinaryOp::Less: return ColumnTest{*column, Range{std::nullopt, false, std::move(key), false}};
    case BinaryOp::LessOrEqual: return ColumnTest{*column, Range{std::nullopt, false, std::move(key), true}};
    case BinaryOp::Greater: return ColumnTest{*column, Range{std::move(key), false, std::nullopt, false}};
    case BinaryOp::GreaterOrEqual: return ColumnTest{*column, Range{std::move(key), true, std::nullopt, false}};
    default: return std::nullopt;
  }
}

std::optional<ColumnTest> column_test(const BoundExpr& condition, std::size_t stored_count) {
  if (const auto* b = std::get_if<bound::Binary>(&condition.node)) return comparison_test(*b, stored_count);
  if (const auto* in = std::get_if<bound::In>(&condition.node)) {
    const auto column = stored_column(in->tested.get(), stored_count);
    if (in->negated || !column) return std::nullopt;
    // One item that is not a constant, or is blank, refuses the whole IN: a key list lacking that
    // item would not stand for the condition.
    auto keys = collect_in_keys(in->items);
    if (!keys) return std::nullopt;
    if (!in->values) return ColumnTest{*column, index_condition::Equals{std::move(*keys)}};
    // The value list's own values are the rest of the keys, unless one is blank.
    for (std::size_t i = 0; i < in->values->size(); ++i)
      if (in->values->kind(i) == formula::ValueKind::Blank) return std::nullopt;
    // The listed keys come first and the value list's values follow, the order in which
    // IndexKeys::operator[] reads them.
    return ColumnTest{*column, index_condition::Equals{IndexKeys(std::move(*keys), in->values)}};
  }
  if (const auto* between = std::get_if<bound::Between>(&condition.node)) {
    const auto column = stored_column(between->tested.get(), stored_count);
    if (between->negated || !column) return std::nullopt;
    auto low = key_of(between->low.get());
    auto high = key_of(between->high.get());
    if (!low || !high) return std::nullopt;
    // Both ends are included, so BETWEEN 2 AND 5 gives {2, true, 5, true}.
    return ColumnTest{*column, index_condition::Range{std::move(low), true, std::move(high), true}};
  }
  if (const auto* is_null = std::get_if<bound::IsNull>(&condition.node)) {
    const auto column = stored_column(is_null->operand.get(), stored_count);
    if (is_null->negated || !column) return std::nullopt;
    return ColumnTest{*column, index_condition::IsBlank{}};
  }
  if (const auto* call = std::get_if<bound::Call>(&condition.node)) {
    if (call->name != "STARTSWITH" || call->args.size() != 2) return std::nullopt;
    const auto column = stored_column(&call->args[0], stored_count);
    const FormulaValue* prefix = constant(&call->args[1]);
    // Only a text constant can serve as a prefix; a number, a blank or a computed argument gives
    // none.
    if (!column || prefix == nullptr || !prefix->is_text()) return std::nullopt;
    return ColumnTest{*column, index_condition::Prefix{prefix->as_text()}};
  }
  return std::nullopt;
}

}  // namespace

std::optional<IndexKey> index_key_of(const FormulaValue& value) {
  switch (value.kind()) {
    case formula::ValueKind::Number: return IndexKey{value.as_number()};
    case formula::ValueKind::Boolean: return IndexKey{value.as_boolean()};
    case formula::ValueKind::Text: return IndexKey{value.as_text()};
    case formula::ValueKind::Blank: break;
  }
  return std::nullopt;
}

// Keeps the items' order and any duplicates. An empty span gives an empty list, which differs from
// none: none means that some item has no key.
std::optional<std::vector<IndexKey>> collect_in_keys(std::span<const BoundExpr> items) {
  std::vector<IndexKey> keys;
  keys.reserve(items.size());
  for (const BoundExpr& item : items) {
    auto key = key_of(&item);
    if (!key) return std::nullopt;
    keys.push_back(std::move(*key));
  }
  return keys;
}

std::optional<std::string> stored_column_name(std::size_t stored_count, const TableInScope& table, std::size_t i) {
  // Both bounds matter: the first keeps to stored columns, the second guards the access below.
  if (i >= stored_count || i >= table.columns.size()) return std::nullopt;
  return table.columns[i].name;
}

std::optional<IndexCondition> index_condition_of(const BoundExpr& condition, const TableInScope& table) {
  const DatasetTableView* view = table.dataset();
  if (view == nullptr) return std::nullopt;
  const std::size_t stored_count = view->stored_columns.size();
  auto found = column_test(condition, stored_count);
  if (!found) return std::nullopt;
  auto name = stored_column_name(stored_count, table, found->column);
  if (!name) return std::nullopt;
  return IndexCondition{std::move(*name), std::move(found->test)};
}

// Searching from the back finds the last table that starts at or before `index`, so the tables
// must be in ascending order of first_column. With tables starting at 0, 3 and 7, index 5 falls in
// the second one at position 2.
std::optional<ColumnOrigin> column_origin(std::span<const TableInScope> tables, std::size_t index) {
  const TableInScope* table = nullptr;
  for (auto it = tables.rbegin(); it != tables.rend(); ++it) {
    if (it->first_column <= index) {
      table = &*it;
      break;
    }
  }
  if (table == nullptr) return std::nullopt;
  const std::size_t i = index - table->first_column;
  // Reached when `index` lies past the end of the table found, for example beyond the last table
  // of the scope.
  if (i >= table->column_count) return std::nullopt;
  if (const DatasetTableView* view = table->dataset()) {
    if (i >= table->columns.size()) return std::nullopt;
    const std::string& name = table->columns[i].name;
    // NUL-led names are the engine's own (the hidden id and version), which no dataset column
    // passes on.
    if (!name.empty() && name.front() == '\0') return std::nullopt;
    return ColumnOrigin{name, view->number};
  }
  if (const auto* temp = std::get_if<TempSource>(&table->source)) {
    if (i >= temp->table.columns.size()) return std::nullopt;
    return temp->table.columns[i].origin;
  }
  // Whatever is neither a dataset nor a temp table is taken to be a subquery; std::get throws if
  // the source holds another alternative.
  const auto& subquery = std::get<SubquerySource>(table->source);
  if (subquery.query == nullptr || i >= subquery.query->columns.size()) return std::nullopt;
  return subquery.query->columns[i].origin;
}

}  // namespace tabrix::query
