/*
 * Holds rows column by column, each column as plain doubles until a value that is not a number
 * arrives and as full values from then on. `as_values` says which of a column's two vectors is in
 * use, so code that reads or reshapes a column branches on it first. The row count is kept apart
 * from the vectors, and each method that adds or removes rows must update both.
 */
#include "tabrix-query/select/rows/column_table.hpp"

#include <algorithm>
#include <numeric>
#include <utility>
#include <variant>

#include "select/rows/rows.hpp"
#include "select/run/memory_budget.hpp"

namespace tabrix::query {

namespace {

// Column `column` turned into values: a value that is not a number came.
void to_values(ColumnTable::Column& column) {
  // Carries over the space reserved for the doubles, with room for at least the value that forced
  // the change.
  column.values.reserve(std::max(column.numbers.capacity(), column.numbers.size() + 1));
  for (const double x : column.numbers) column.values.push_back(FormulaValue::number(x));
  column.numbers = {};
  column.as_values = true;
}

// Appends `v` (copied or moved, as `V` is) to `column`.
template <class V>
void push_value(ColumnTable::Column& column, V&& v) {
  // The change goes one way: after 1, 2 and a text, a following 3 is stored as a value too, which
  // keeps the column in one vector, indexed by row.
  if (!column.as_values) {
    if (const double* x = std::get_if<double>(&v.v)) {
      column.numbers.push_back(*x);
      return;
    }
    to_values(column);
  }
  column.values.push_back(std::forward<V>(v));
}

// `items` reordered to hold `items[at[i]]` at `i`.
template <class T>
void gather(std::vector<T>& items, std::span<const std::size_t> at) {
  // Moves items out, so `at` should name an index once at most; indices it omits are dropped.
  std::vector<T> kept;
  kept.reserve(at.size());
  for (const std::size_t r : at) kept.push_back(std::move(items[r]));
  items.swap(kept);
}

}  // namespace

// `row` must hold at least one value per column, since its size is not checked.
void ColumnTable::append_moved(std::span<FormulaValue> row) {
  for (std::size_t c = 0; c < columns.size(); ++c) push_value(columns[c], std::move(row[c]));
  ++count;
}

void ColumnTable::value_into(std::size_t r, std::size_t c, FormulaValue& to) const {
  const Column& column = columns[c];
  if (column.as_values) {
    assign_value(to, column.values[r]);
  } else {
    assign_number(to, column.numbers[r]);
  }
}

void ColumnTable::row_into(std::size_t r, Row& row) const {
  row.resize(columns.size());
  for (std::size_t c = 0; c < columns.size(); ++c) value_into(r, c, row[c]);
}

std::vector<Row> ColumnTable::take_rows() {
  std::vector<Row> rows(count);
  for (Row& row : rows) row.reserve(columns.size());
  for (Column& column : columns) {
    for (std::size_t r = 0; r < count; ++r) {
      if (column.as_values) {
        rows[r].push_back(std::move(column.values[r]));
      } else {
        rows[r].push_back(FormulaValue::number(column.numbers[r]));
      }
    }
    // Frees each column once its values are in the rows, so the table is not held twice over in
    // full.
    column = {};
  }
  count = 0;
  return rows;
}

void ColumnTable::keep(std::span<const std::size_t> at) {
  for (Column& column : columns) {
    if (column.as_values) {
      gather(column.values, at);
    } else {
      gather(column.numbers, at);
    }
  }
  count = at.size();
}

void ColumnTable::truncate(std::size_t n) {
  if (n >= count) return;
  for (Column& column : columns) {
    if (column.as_values) {
      column.values.resize(n);
    } else {
      column.numbers.resize(n);
    }
  }
  count = n;
}

void ColumnTable::reorder_columns(std::span<const std::size_t> order) {
  std::vector<Column> reordered;
  reordered.reserve(order.size());
  // A column missing from `order` is dropped, and one named twice would be moved from twice.
  for (const std::size_t c : order) reordered.push_back(std::move(columns[c]));
  columns.swap(reordered);
}

std::uint64_t ColumnTable::estimate_bytes() const {
  if (count == 0) return 0;
  const std::size_t m = std::min(count, kEstimateSampledRows);
  std::uint64_t s = m * kEstimateRowBytes;
  for (const Column& column : columns) {
    if (!column.as_values) {
      // Numbers are charged alike, so a column of doubles is costed without reading it.
      s += m * estimate_value_bytes(FormulaValue::number(0));
      continue;
    }
    for (std::size_t r = 0; r < m; ++r) s += estimate_value_bytes(column.values[r]);
  }
  // The average is rounded down before scaling: 4 sampled rows totalling 1001 bytes in a table of
  // 10 give 10 * 250 = 2500.
  return static_cast<std::uint64_t>(count) * (s / m);
}

ColumnTableRuns::ColumnTableRuns(const ColumnTable& table) : positions_(table.width()) {
  std::iota(positions_.begin(), positions_.end(), std::size_t{0});
  for (const ColumnTable::Column& column : table.columns) {
    // Both vectors are entered for every column, even the one not in use, so that a column has the
    // same index in both lists.
    values_.emplace_back(column.values);
    numbers_.emplace_back(column.numbers);
  }
}

ColumnRun ColumnTableRuns::run(std::size_t begin, std::size_t end) const {
  return ColumnRun{values_, numbers_, positions_, positions_.size(), begin, end};
}

}  // namespace tabrix::query
