#pragma once
// A stage's result rows held column by column: what a grouped subquery hands the SELECT that
// reads it. A join or a filter over the result reads a few columns of every row; held by column,
// a column of numbers is a run of doubles that a join keys without a value made per row, and no
// row exists until a consumer that needs rows asks for one.
//
// Owns its values. Not safe across threads while written; any number of readers once written.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tabrix-query/select/rows/row_sink.hpp"
#include "tabrix-query/select/run/host.hpp"

namespace tabrix::query {

/// `count` rows of `columns.size()` values each, stored per column: as plain doubles while every
/// value of the column is a number (any double, NaN and -0 included, its bits kept), else as
/// values. Row `r` reads, column by column, what was appended as row `r`.
struct ColumnTable {
  struct Column {
    std::vector<double> numbers;        ///< while `!as_values`
    std::vector<FormulaValue> values;   ///< once some value was not a number
    bool as_values = false;
  };

  std::vector<Column> columns;
  std::size_t count = 0;

  ColumnTable() = default;
  explicit ColumnTable(std::size_t width) : columns(width) {}

  [[nodiscard]] std::size_t width() const noexcept { return columns.size(); }

  /// Appends `row` (`width()` values, moved out of it; the row keeps its length) as row `count`.
  void append_moved(std::span<FormulaValue> row);

  /// Value `c` of row `r` written over `to` (a number in place, as `assign_number` writes it).
  void value_into(std::size_t r, std::size_t c, FormulaValue& to) const;
  /// Row `r` written over `row` (`width()` values).
  void row_into(std::size_t r, Row& row) const;
  /// The rows as a list, in order; the table is left empty.
  [[nodiscard]] std::vector<Row> take_rows();

  /// Keeps the rows at `at`, in that order (each below `count`, none twice).
  void keep(std::span<const std::size_t> at);
  /// Keeps the first `n` rows; a table of `n` rows or fewer is unchanged.
  void truncate(std::size_t n);
  /// Makes column `i` the one that was column `order[i]` (`order` names each column once).
  void reorder_columns(std::span<const std::size_t> order);

  /// What `estimate_rows_bytes` gives for the rows as a list.
  [[nodiscard]] std::uint64_t estimate_bytes() const;
};

/// Column runs over a table's rows, position `c` of the run's rows being the table's column `c`.
/// Borrows the table, which must outlive it and stay unchanged.
class ColumnTableRuns {
 public:
  explicit ColumnTableRuns(const ColumnTable& table);
  /// Rows `begin` to `end` of the table.
  [[nodiscard]] ColumnRun run(std::size_t begin, std::size_t end) const;

 private:
  std::vector<std::span<const FormulaValue>> values_;
  std::vector<std::span<const double>> numbers_;
  std::vector<std::size_t> positions_;
};

}  // namespace tabrix::query
