#pragma once
// Rows held one after another in blocks instead of as a list of rows: what a join whose output is
// only handed on keeps of its two sides. A block never moves once filled, so a row's place is fixed
// while rows are added, and a million rows cost a few hundred allocations, not a million.

#include <cstddef>
#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "tabrix-query/select/run/host.hpp"

namespace tabrix::query {

/// Scope rows held one after another, `width` values each (`count` rows): all that a join whose
/// output is only handed on needs of them, without a list of rows; and a joined table's rows,
/// which a probe reads at random: held flat, a row costs one cache miss, not one for the row and
/// another for its values, and a few bytes a value. Numbers and blanks, most of
/// what such rows hold, are held in place in 8 bytes; other values in a list beside.
struct FlatRows {
  /// Rows per block: the rows grow a block at a time, never moving what they hold.
  static constexpr std::size_t kBlockRows = 4096;

  /// A number as its own bits; a blank, or the place of a value in `others`, as a NaN of a
  /// pattern no arithmetic makes (a signalling NaN with the place as payload). The rare number
  /// whose bits have that pattern is held in `others` too, so that every number keeps its bits.
  struct Cell {
    static constexpr std::uint64_t kTagMask = 0xFFFF'0000'0000'0000;
    static constexpr std::uint64_t kTag = 0x7FF5'0000'0000'0000;
    static constexpr std::uint64_t kBlankBits = kTag | ~kTagMask;

    // No initial value: a block's cells are written once, as rows come, not blanked first.
    std::uint64_t bits;

    [[nodiscard]] static Cell blank() noexcept { return Cell{kBlankBits}; }

    /// The cell of `x`, when it can be held in place (almost always).
    [[nodiscard]] static bool holds(double x) noexcept { return (std::bit_cast<std::uint64_t>(x) & kTagMask) != kTag; }
    [[nodiscard]] static Cell of_number(double x) noexcept { return Cell{std::bit_cast<std::uint64_t>(x)}; }
    [[nodiscard]] static Cell of_other(std::size_t at) noexcept { return Cell{kTag | at}; }

    [[nodiscard]] bool is_number() const noexcept { return (bits & kTagMask) != kTag; }
    [[nodiscard]] double number() const noexcept { return std::bit_cast<double>(bits); }
    [[nodiscard]] bool is_blank() const noexcept { return bits == kBlankBits; }
    /// Whether the value is in `others`, at `other()`.
    [[nodiscard]] bool is_other() const noexcept { return !is_number() && !is_blank(); }
    [[nodiscard]] std::size_t other() const noexcept { return static_cast<std::size_t>(bits & ~kTagMask); }
  };

  std::size_t width = 0;
  std::size_t count = 0;
  /// `kBlockRows` rows each, the last maybe fewer (its cells past `count` unwritten).
  std::vector<std::unique_ptr<Cell[]>> blocks;
  std::vector<FormulaValue> others;

  /// Appends `row`'s `width` values as the next row (`count` grows).
  template <class ValueAt>
  void append(const ValueAt& value_at) {
    Cell* const out = next_cells();
    for (std::size_t p = 0; p < width; ++p) out[p] = cell_of(value_at(p));
    ++count;
  }

  /// Moves `row`'s values (`width` of them) in as the next row and releases `row`.
  void append_moved(Row& row) {
    Cell* const out = next_cells();
    for (std::size_t p = 0; p < width; ++p) out[p] = cell_of(std::move(row[p]));
    ++count;
    Row().swap(row);
  }

  /// Appends rows `begin` to `end` of columns of doubles (`columns[p]` for position `p`; null:
  /// blank), as `append` appends each row of them.
  void append_numbers(std::span<const double* const> columns, std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end;) {
      Cell* const out = next_cells();
      const std::size_t take = std::min(end - r, kBlockRows - count % kBlockRows);
      for (std::size_t p = 0; p < width; ++p) {
        const double* from = p < columns.size() ? columns[p] : nullptr;
        if (from == nullptr) {
          for (std::size_t i = 0; i < take; ++i) out[i * width + p] = Cell::blank();
          continue;
        }
        for (std::size_t i = 0; i < take; ++i) {
          const double x = from[r + i];
          if (Cell::holds(x)) [[likely]] {
            out[i * width + p] = Cell::of_number(x);
          } else {
            out[i * width + p] = Cell::of_other(others.size());
            others.push_back(FormulaValue::number(x));
          }
        }
      }
      r += take;
      count += take;
    }
  }

  /// Appends a row whose value `p` is the one cell `cell_at(p)` gives, a `std::pair` of a cell
  /// and the rows it is a cell of (whose `others` it indexes): rows made of other rows' values
  /// copy their cells, and only a value held aside is copied as a value.
  template <class CellAt>
  void append_cells(const CellAt& cell_at) {
    Cell* const out = next_cells();
    for (std::size_t p = 0; p < width; ++p) {
      const auto [c, of] = cell_at(p);
      if (c.is_other()) {
        out[p] = Cell::of_other(others.size());
        others.push_back(of->others[c.other()]);
      } else {
        out[p] = c;
      }
    }
    ++count;
  }

  /// As `append_cells` of a row made of two rows' parts: `own`'s first `own_end` cells (cells of
  /// `own_rows`), blanks up to `from`, then `table`'s cells (of `table_rows`) from `from` up to
  /// `table_end`, blanks past it (`own_end` at most `from` and `width`, `table_end` at most
  /// `width`). A part without values held aside is copied whole.
  void append_parts(const Cell* own, std::size_t own_end, const FlatRows& own_rows, const Cell* table,
                    std::size_t from, std::size_t table_end, const FlatRows& table_rows) {
    Cell* const out = next_cells();
    const auto copy = [&](const Cell* in, std::size_t begin, std::size_t end, const FlatRows& of) {
      if (of.others.empty()) {
        std::copy(in, in + (end - begin), out + begin);
        return;
      }
      for (std::size_t p = begin; p < end; ++p) {
        const Cell c = in[p - begin];
        if (c.is_other()) {
          out[p] = Cell::of_other(others.size());
          others.push_back(of.others[c.other()]);
        } else {
          out[p] = c;
        }
      }
    };
    copy(own, 0, own_end, own_rows);
    std::size_t done = std::min(std::max(own_end, from), width);
    std::fill(out + own_end, out + done, Cell::blank());
    if (table_end > from) {
      copy(table, from, table_end, table_rows);
      done = table_end;
    }
    std::fill(out + done, out + width, Cell::blank());
    ++count;
  }

  /// `append_parts` of each pair `i` of row `own_rows[i]` of `own` and row `origins[i]` of
  /// `table`, with `own_end`, `from` and `table_end` as there, where neither holds values aside
  /// (`others` empty): the cells copied a block's worth of rows at a time, in place. The table's
  /// rows, read at random, are asked for a few pairs ahead, both cache lines a part may lie across.
  // Not a copy call per part: the parts are a few cells, and the calls cost more than the copies.
  __attribute__((optimize("no-tree-loop-distribute-patterns"))) void append_pairs(
      const FlatRows& own, std::span<const std::uint32_t> own_rows, std::size_t own_end, const FlatRows& table,
      std::span<const std::uint32_t> origins, std::size_t from, std::size_t table_end) {
    constexpr std::size_t kAhead = 8;
    const std::size_t n = std::min(own_rows.size(), origins.size());
    const bool table_part = table_end > from && table.width != 0;
    const std::size_t blanks_end = table_part ? from : width;
    const std::size_t last = table_part ? table_end - from - 1 : 0;
    for (std::size_t i = 0; i < n;) {
      Cell* out = next_cells();
      const std::size_t take = std::min(n - i, kBlockRows - count % kBlockRows);
      for (const std::size_t stop = i + take; i < stop; ++i, out += width) {
        if (table_part && i + kAhead < n) {
          const Cell* ahead = table.row(origins[i + kAhead]);
          __builtin_prefetch(ahead);
          __builtin_prefetch(ahead + last);
        }
        const Cell* in = own.row(own_rows[i]);
        std::size_t p = 0;
        for (; p < own_end; ++p) out[p] = in[p];
        for (; p < blanks_end; ++p) out[p] = Cell::blank();
        if (table_part) {
          in = table.row(origins[i]);
          for (; p < table_end; ++p) out[p] = in[p - from];
          for (; p < width; ++p) out[p] = Cell::blank();
        }
      }
      count += take;
    }
  }

  [[nodiscard]] const Cell* row(std::size_t r) const noexcept {
    return blocks[r / kBlockRows].get() + (r % kBlockRows) * width;
  }

  /// Value `p` of row `r`; a number is written into `number_slot` and read from there.
  [[nodiscard]] const FormulaValue& value(std::size_t r, std::size_t p, FormulaValue& number_slot) const noexcept {
    const Cell c = row(r)[p];
    if (c.is_number()) {
      if (double* y = std::get_if<double>(&number_slot.v)) {
        *y = c.number();
      } else {
        number_slot.v.emplace<double>(c.number());
      }
      return number_slot;
    }
    return c.is_blank() ? kBlankValue : others[c.other()];
  }

  /// Value `p` of row `r` written over `to`, which a number is written into in place.
  void value_into(std::size_t r, std::size_t p, FormulaValue& to) const {
    const FormulaValue& v = value(r, p, to);
    if (&v != &to) to = v;
  }

  /// Writes row r's values over the first `width` entries of `into`.
  void load(std::size_t r, FormulaValue* into) const {
    for (std::size_t p = 0; p < width; ++p) value_into(r, p, into[p]);
  }

 private:
  /// The cell of `v`, which is copied or moved (as `V` is) into `others` when it is held there.
  template <class V>
  Cell cell_of(V&& v) {
    const double* x = std::get_if<double>(&v.v);
    if (x != nullptr && Cell::holds(*x)) return Cell::of_number(*x);
    if (v.is_blank()) return Cell::blank();
    others.push_back(std::forward<V>(v));
    return Cell::of_other(others.size() - 1);
  }

  /// Where row `count` goes, a new block begun when the last is full.
  Cell* next_cells() {
    if (count % kBlockRows == 0) blocks.push_back(std::make_unique_for_overwrite<Cell[]>(kBlockRows * width));
    return blocks.back().get() + (count % kBlockRows) * width;
  }

  // Not a local static: reading one costs a guard test on every call.
  static inline const FormulaValue kBlankValue{};
};

}  // namespace tabrix::query
