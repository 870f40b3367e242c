/*
 * Builds and reshapes lists of rows, and turns runs held by column or by joined pair back into
 * rows. The `RowSink` methods here unpack a run through its `row_into` into one reused row, pass
 * each on in order, and stop at the first error. `FlatRows::append_flat` joins two block-wise
 * lists, taking over whole blocks where it can.
 */
#include "select/rows/rows.hpp"

#include "tabrix-query/select/rows/flat_rows.hpp"
#include "tabrix-query/select/rows/row_sink.hpp"

#include <algorithm>
#include <iterator>
#include <memory>
#include <utility>

namespace tabrix::query {

Row clone_row(const Row& row) { return row; }

Row blank_row(std::size_t n) { return Row(n); }

std::vector<Row> repeat_row(Row row, std::size_t n) {
  std::vector<Row> out;
  // Without this return the final push would still add one row.
  if (n == 0) return out;
  out.reserve(n);
  for (std::size_t i = 1; i < n; ++i) out.push_back(row);
  out.push_back(std::move(row));
  return out;
}

std::vector<Row> widen_rows(std::vector<Row> rows, std::size_t width, std::size_t offset) {
  for (Row& row : rows) {
    if (offset == 0 && row.size() == width) continue;
    Row wide(width);
    // The test on `offset` keeps the subtraction from wrapping. With width 5, offset 3 and a row
    // of 4 values, 2 fit and land at 3 and 4.
    const std::size_t fit = offset >= width ? 0 : std::min(row.size(), width - offset);
    std::move(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(fit),
              wide.begin() + static_cast<std::ptrdiff_t>(std::min(offset, width)));
    row = std::move(wide);
  }
  return rows;
}

Row joined_row(const Row& scope_row, std::span<const FormulaValue> table_row, std::size_t offset) {
  return joined_row(Row(scope_row), table_row, offset);
}

Row joined_row(Row&& scope_row, std::span<const FormulaValue> table_row, std::size_t offset) {
  for (std::size_t i = 0; i < table_row.size() && offset + i < scope_row.size(); ++i) {
    scope_row[offset + i] = table_row[i];
  }
  return std::move(scope_row);
}

void ColumnRun::row_into(std::size_t r, Row& row) const {
  // Blanks everything first, so positions that no column fills do not keep values from the row
  // before.
  row.assign(width, FormulaValue{});
  for (std::size_t c = 0; c < columns.size() && c < positions.size(); ++c) {
    if (positions[c] >= width) continue;
    if (const double* x = numbers_of(c)) {
      row[positions[c]].v.emplace<double>(x[r]);
    } else {
      row[positions[c]] = columns[c][r];
    }
  }
}

// Sorts the columns by result position once, so callers need not do it per row. At most one of
// `numbers` and `values` is set for a position; neither means blank. The pointers look into the
// run and last only as long as its data.
ColumnRun::PositionColumns ColumnRun::position_columns() const {
  PositionColumns out{std::vector<const FormulaValue*>(width, nullptr), std::vector<const double*>(width, nullptr),
                      std::vector<ValueCodes>(width)};
  for (std::size_t c = 0; c < columns.size() && c < positions.size(); ++c) {
    const std::size_t p = positions[c];
    if (p >= width) continue;
    out.numbers[p] = numbers_of(c);
    out.values[p] = out.numbers[p] == nullptr ? columns[c].data() : nullptr;
    out.codes[p] = codes_of(c);
  }
  return out;
}

void JoinedRun::row_into(std::size_t pair, Row& row) const {
  row.assign(width, FormulaValue{});
  for (std::size_t i = 0; i < width; ++i) {
    const FormulaValue& v = at(pair, i, row[i]);
    // `at` is lent `row[i]` as room for a value; if the result is that very place, there is
    // nothing to copy.
    if (&v != &row[i]) row[i] = v;
  }
}

std::expected<void, QueryError> RowSink::add_joined_run(const JoinedRun& run) {
  Row row;
  for (std::size_t i = 0; i < run.origins.size(); ++i) {
    run.row_into(i, row);
    if (auto ok = add_from(row, run.from, run.origins[i]); !ok) return ok;
  }
  return {};
}

std::expected<void, QueryError> RowSink::add_columns(const ColumnRun& run) {
  Row row;
  for (std::size_t r = run.begin; r < run.end; ++r) {
    run.row_into(r, row);
    if (auto ok = add(row); !ok) return ok;
  }
  return {};
}

void truncate_rows(std::vector<Row>& rows, std::size_t n) {
  if (rows.size() > n) rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(n), rows.end());
}

void FlatRows::append_flat(FlatRows& other) {
  const std::size_t n = cells();
  // Read before the move below, as it is the amount by which the other list's references shift.
  const std::size_t offset = others.size();
  std::move(other.others.begin(), other.others.end(), std::back_inserter(others));
  // A value held aside moves to its place among these rows' own.
  const auto moved = [offset](Cell cell) { return cell.is_other() ? Cell::of_other(cell.other() + offset) : cell; };
  // With the last block full, or none yet, the other blocks can follow as they are; otherwise rows
  // would no longer sit at their computed places.
  if (count % kBlockRows == 0) {
    for (std::unique_ptr<Cell[]>& block : other.blocks) {
      // Moving the elements out left `other.others` at its old length, so this test still tells
      // whether there were any.
      if (offset != 0 && !other.others.empty()) {
        // The last block may be partly filled, and only its rows in use are rewritten.
        const std::size_t rows = std::min(kBlockRows, other.count - (&block - other.blocks.data()) * kBlockRows);
        for (std::size_t i = 0; i < rows * n; ++i) block[i] = moved(block[i]);
      }
      blocks.push_back(std::move(block));
    }
    count += other.count;
  } else {
    for (std::size_t r = 0; r < other.count;) {
      Cell* const out = next_cells();
      // Takes no more than the current block has room for, so `out` stays within one block.
      const std::size_t take = std::min(other.count - r, kBlockRows - count % kBlockRows);
      for (std::size_t i = 0; i < take; ++i) {
        const Cell* const from = other.row(r + i);
        for (std::size_t c = 0; c < n; ++c) out[i * n + c] = moved(from[c]);
      }
      r += take;
      count += take;
    }
  }
  other.blocks.clear();
  other.others.clear();
  other.count = 0;
}

}  // namespace tabrix::query
