#pragma once
// Rows held one after another in blocks instead of as a list of rows: what a join whose output is
// only handed on keeps of its two sides. A block never moves once filled, so a row's place is fixed
// while rows are added, and a million rows cost a few hundred allocations, not a million.

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "tabrix-query/select/records.hpp"

namespace tabrix::query {

/// Scope rows held one after another, `width` values each (`count` rows): all that a join whose
/// output is only handed on needs of them, without a list of rows. Numbers and blanks, most of
/// what such rows hold, are held in place in 16 bytes; other values in a list beside.
struct FlatRows {
  /// Rows per block: the rows grow a block at a time, never moving what they hold.
  static constexpr std::size_t kBlockRows = 4096;
  static constexpr std::uint64_t kNumber = UINT64_MAX;
  static constexpr std::uint64_t kBlank = UINT64_MAX - 1;

  /// A number (`other` is `kNumber`), a blank (`kBlank`) or the value at `other` in `others`.
  struct Cell {
    double number = 0;
    std::uint64_t other = kBlank;
  };

  std::size_t width = 0;
  std::size_t count = 0;
  std::vector<std::vector<Cell>> blocks;  ///< `kBlockRows` rows each, the last maybe fewer
  std::vector<FormulaValue> others;

  /// Appends `row`'s `width` values as the next row (`count` grows).
  template <class ValueAt>
  void append(const ValueAt& value_at) {
    if (count % kBlockRows == 0) blocks.emplace_back().reserve(kBlockRows * width);
    std::vector<Cell>& block = blocks.back();
    for (std::size_t p = 0; p < width; ++p) {
      const FormulaValue& v = value_at(p);
      if (const double* x = std::get_if<double>(&v.v)) {
        block.push_back(Cell{*x, kNumber});
      } else if (v.is_blank()) {
        block.push_back(Cell{0, kBlank});
      } else {
        block.push_back(Cell{0, others.size()});
        others.push_back(v);
      }
    }
    ++count;
  }

  /// Appends rows `begin` to `end` of columns of doubles (`columns[p]` for position `p`; null:
  /// blank), as `append` appends each row of them.
  void append_numbers(std::span<const double* const> columns, std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end;) {
      if (count % kBlockRows == 0) blocks.emplace_back().reserve(kBlockRows * width);
      std::vector<Cell>& block = blocks.back();
      const std::size_t take = std::min(end - r, kBlockRows - count % kBlockRows);
      const std::size_t at = block.size();
      block.resize(at + take * width);
      Cell* out = block.data() + at;
      for (std::size_t p = 0; p < width; ++p) {
        const double* from = p < columns.size() ? columns[p] : nullptr;
        if (from == nullptr) continue;  // the cells stay blank
        for (std::size_t i = 0; i < take; ++i) out[i * width + p] = Cell{from[r + i], kNumber};
      }
      r += take;
      count += take;
    }
  }

  [[nodiscard]] const Cell* row(std::size_t r) const noexcept {
    return blocks[r / kBlockRows].data() + (r % kBlockRows) * width;
  }

  /// Value `p` of row `r`; a number is written into `number_slot` and read from there.
  [[nodiscard]] const FormulaValue& value(std::size_t r, std::size_t p, FormulaValue& number_slot) const noexcept {
    const Cell& c = row(r)[p];
    if (c.other == kNumber) {
      if (double* y = std::get_if<double>(&number_slot.v)) {
        *y = c.number;
      } else {
        number_slot.v.emplace<double>(c.number);
      }
      return number_slot;
    }
    return c.other == kBlank ? kBlankValue : others[c.other];
  }

  /// Writes row r's values over the first `width` entries of `into`.
  void load(std::size_t r, FormulaValue* into) const {
    for (std::size_t p = 0; p < width; ++p) {
      const Cell& c = row(r)[p];
      FormulaValue& to = into[p];
      if (c.other == kBlank) {
        if (!to.is_blank()) to = FormulaValue{};
      } else if (c.other != kNumber) {
        to = others[c.other];
      } else {
        (void)value(r, p, to);
      }
    }
  }

 private:
  // Not a local static: reading one costs a guard test on every call.
  static inline const FormulaValue kBlankValue{};
};

/// Rows of `width` values each held one after another, `kBlockRows` to a block: a joined table's
/// rows, which a probe reads at random; held flat, a row costs one cache miss, not one for the row
/// and another for its values.
struct BlockRows {
  static constexpr std::size_t kBlockRows = 4096;

  std::size_t width = 0;
  std::size_t count = 0;
  std::vector<std::vector<FormulaValue>> blocks;

  /// Moves `row`'s values (`width` of them) in as the next row and releases `row`.
  void append_moved(Row& row) {
    if (count++ % kBlockRows == 0) blocks.emplace_back().reserve(kBlockRows * width);
    for (FormulaValue& v : row) blocks.back().push_back(std::move(v));
    Row().swap(row);
  }

  /// Copies `row`'s values (`width` of them) in as the next row.
  void append_copied(std::span<const FormulaValue> row) {
    if (count++ % kBlockRows == 0) blocks.emplace_back().reserve(kBlockRows * width);
    blocks.back().insert(blocks.back().end(), row.begin(), row.end());
  }

  [[nodiscard]] std::span<const FormulaValue> row(std::size_t k) const noexcept {
    return {blocks[k / kBlockRows].data() + (k % kBlockRows) * width, width};
  }
};

}  // namespace tabrix::query
