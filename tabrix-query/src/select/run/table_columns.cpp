/*
 * Answers questions about columns from spans the caller passes in: the kind of value at a
 * position, the positions in use, and the names that match a table's columns or lack an index. The
 * functions share no state and don't call each other. A kind comes from a table's columns, a
 * function's fixed type or the caller's callback, with mixed or number as the fallback.
 */
#include "select/run/table_columns.hpp"

#include "tabrix-formula/functions.hpp"

namespace tabrix::query {

// The last table starting at or before the position wins, so tables are expected in ascending
// `first_column` order. With tables starting at 0 and 3, the second two columns wide, position 4
// gives its column 1 and position 5 is mixed.
ValueKind combined_column_kind(std::span<const TableInScope> tables, std::size_t position) {
  if (tables.empty()) return ValueKind::Mixed;
  const TableInScope* table = &tables.front();
  for (const TableInScope& t : tables) {
    if (t.first_column <= position) table = &t;
  }
  // Reached only when no table starts early enough; without it the unsigned subtraction below
  // would wrap.
  if (position < table->first_column) return ValueKind::Mixed;
  const std::size_t c = position - table->first_column;
  return c < table->columns.size() ? table->columns[c].kind : ValueKind::Mixed;
}

ValueKind grouped_column_kind(std::span<const BoundExpr> group_keys, std::span<const TotalKindInput> totals,
                              std::size_t position, const std::function<ValueKind(const BoundExpr&)>& expr_kind) {
  if (position < group_keys.size()) return expr_kind(group_keys[position]);
  const std::size_t t = position - group_keys.size();
  if (t >= totals.size()) return ValueKind::Number;
  const TotalKindInput& total = totals[t];
  // A fixed result type settles the kind before the argument is looked at.
  if (const formula::FunctionSpec* spec = formula::find_function(total.name)) {
    if (const auto* fixed = std::get_if<formula::FixedType>(&spec->result_type)) return value_kind_of(fixed->type);
  }
  return total.first_argument ? expr_kind(*total.first_argument) : ValueKind::Number;
}

std::vector<std::size_t> used_column_positions(std::span<const std::uint8_t> flags, std::size_t begin,
                                               std::size_t end, std::size_t offset) {
  std::vector<std::size_t> out;
  for (std::size_t p = begin; p < end; ++p) {
    if (p + offset < flags.size() && flags[p + offset] != 0) out.push_back(p);
  }
  return out;
}

std::vector<std::string> column_names_at(std::span<const ScopeColumn> columns, std::span<const std::size_t> positions) {
  std::vector<std::string> out;
  out.reserve(positions.size());
  for (const std::size_t p : positions) out.push_back(columns[p].name);
  return out;
}

std::vector<std::pair<std::size_t, std::size_t>> match_table_columns(std::span<const std::string> names,
                                                                     std::span<const ScopeColumn> columns) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    for (std::size_t c = 0; c < columns.size(); ++c) {
      if (columns[c].name == names[i]) {
        out.emplace_back(i, c);
        break;
      }
    }
  }
  return out;
}

std::vector<std::string> unindexed_filter_columns(std::span<const std::string> condition_columns,
                                                  std::span<const std::string> index_texts) {
  std::vector<std::string> out;
  for (const std::string& column : condition_columns) {
    bool covered = false;
    for (const std::string& text : index_texts) {
      // The length test keeps `text[column.size()]` in range, and the space stops column `a` from
      // matching an index on `ab`.
      if (text.size() > column.size() && text.starts_with(column) && text[column.size()] == ' ') {
        covered = true;
        break;
      }
    }
    // Compares with the last name put out only: uncovered a, a, b, a gives a, b, a.
    if (covered || (!out.empty() && out.back() == column)) continue;
    out.push_back(column);
  }
  return out;
}

}  // namespace tabrix::query
