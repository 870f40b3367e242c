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

  /// The positions a row spans; past them every position reads as a blank.
  std::size_t width = 0;
  std::size_t count = 0;
  /// `kBlockRows` rows each, the last maybe fewer (its cells past `count` unwritten).
  std::vector<std::unique_ptr<Cell[]>> blocks;
  std::vector<FormulaValue> others;
  /// Where a row holds only some of its positions (`hold`): the positions held, ascending, a cell
  /// each; a position not held reads as a blank. Empty: every position is held, cell p holding
  /// position p.
  std::vector<std::uint32_t> held;
  /// With `held`, per position below `width`, its cell, or `kNotHeld`.
  std::vector<std::uint32_t> cell_of_position;
  static constexpr std::size_t kNotHeld = SIZE_MAX;

  /// Makes the rows span `wanted.size()` positions and hold those whose entry is not 0, before
  /// the first row is appended: what nothing reads is then neither written nor carried.
  void hold(std::span<const std::uint8_t> wanted) {
    width = wanted.size();
    held.clear();
    cell_of_position.clear();
    if (std::ranges::all_of(wanted, [](std::uint8_t w) { return w != 0; })) return;
    cell_of_position.assign(width, static_cast<std::uint32_t>(UINT32_MAX));
    for (std::size_t p = 0; p < width; ++p) {
      if (wanted[p] == 0) continue;
      cell_of_position[p] = static_cast<std::uint32_t>(held.size());
      held.push_back(static_cast<std::uint32_t>(p));
    }
  }
  /// The cells a row has.
  [[nodiscard]] std::size_t cells() const noexcept {
    const std::size_t n = held.size();
    return n != 0 || !cell_of_position.empty() ? n : width;
  }
  /// The position cell `c` holds.
  [[nodiscard]] std::size_t position_of(std::size_t c) const noexcept { return held.empty() ? c : held[c]; }
  /// The cell position `p` is held in, or `kNotHeld`.
  [[nodiscard]] std::size_t cell_of(std::size_t p) const noexcept {
    if (cell_of_position.empty()) return p < width ? p : kNotHeld;
    const std::uint32_t c = p < cell_of_position.size() ? cell_of_position[p] : UINT32_MAX;
    return c == UINT32_MAX ? kNotHeld : c;
  }

  /// Appends `row`'s `width` values as the next row (`count` grows): `value_at(p)` is its value at
  /// position p, asked only for the positions held.
  template <class ValueAt>
  void append(const ValueAt& value_at) {
    Cell* const out = next_cells();
    const std::size_t n = cells();
    for (std::size_t c = 0; c < n; ++c) out[c] = cell_for(value_at(position_of(c)));
    ++count;
  }

  /// Moves `row`'s values (`width` of them) in as the next row and releases `row`.
  void append_moved(Row& row) {
    Cell* const out = next_cells();
    const std::size_t n = cells();
    for (std::size_t c = 0; c < n; ++c) out[c] = cell_for(std::move(row[position_of(c)]));
    ++count;
    Row().swap(row);
  }

  /// Appends rows `begin` to `end` of columns of doubles (`columns[p]` for position `p`; null:
  /// blank), as `append` appends each row of them.
  void append_numbers(std::span<const double* const> columns, std::size_t begin, std::size_t end) {
    const std::size_t n = cells();
    for (std::size_t r = begin; r < end;) {
      Cell* const out = next_cells();
      const std::size_t take = std::min(end - r, kBlockRows - count % kBlockRows);
      for (std::size_t c = 0; c < n; ++c) {
        const std::size_t p = position_of(c);
        const double* from = p < columns.size() ? columns[p] : nullptr;
        if (from == nullptr) {
          for (std::size_t i = 0; i < take; ++i) out[i * n + c] = Cell::blank();
          continue;
        }
        for (std::size_t i = 0; i < take; ++i) {
          const double x = from[r + i];
          if (Cell::holds(x)) [[likely]] {
            out[i * n + c] = Cell::of_number(x);
          } else {
            out[i * n + c] = Cell::of_other(others.size());
            others.push_back(FormulaValue::number(x));
          }
        }
      }
      r += take;
      count += take;
    }
  }

  /// Appends a row of one cell that holds `value` aside (in `others`), whatever it is: so that a
  /// number given as a value is told from one given among doubles.
  void append_aside(const FormulaValue& value) {
    others.push_back(value);
    *next_cells() = Cell::of_other(others.size() - 1);
    ++count;
  }
  /// Moves `other`'s rows in after these, in their order, and leaves `other` empty; both hold the
  /// same positions. Where these end on a block's end, `other`'s blocks are taken over as they
  /// are (a stored chunk is a whole number of blocks), else their cells are copied.
  void append_flat(FlatRows& other);

  /// Where `append_taken` takes a cell of the rows it appends: cell `cell` of the first part's row
  /// (`part` 0) or of the second's (`part` 1), or a blank (`part` 2).
  struct Take {
    std::uint32_t part = 2;
    std::uint32_t cell = 0;
  };
  /// Appends `n` rows, row i's cells taken as `takes` says (one per cell) from row `first_rows[i]`
  /// of `first` and row `second_rows[i]` of `second`; a value held aside is copied as a value. The
  /// second part's rows, a joined table's read at random, are asked for a few rows ahead, both
  /// cache lines the cells taken may lie across.
  // Not a copy call per part: the parts are a few cells, and the calls cost more than the copies.
  __attribute__((optimize("no-tree-loop-distribute-patterns"))) void append_taken(
      std::span<const Take> takes, const FlatRows& first, const std::uint32_t* first_rows, const FlatRows& second,
      const std::uint32_t* second_rows, std::size_t n) {
    constexpr std::size_t kAhead = 8;
    const std::size_t m = std::min(takes.size(), cells());
    std::size_t low = SIZE_MAX;
    std::size_t high = 0;
    for (std::size_t c = 0; c < m; ++c) {
      if (takes[c].part != 1) continue;
      low = std::min<std::size_t>(low, takes[c].cell);
      high = std::max<std::size_t>(high, takes[c].cell);
    }
    const bool second_read = low != SIZE_MAX && second.cells() != 0;
    const bool aside = !first.others.empty() || !second.others.empty();
    for (std::size_t i = 0; i < n;) {
      Cell* out = next_cells();
      const std::size_t take = std::min(n - i, kBlockRows - count % kBlockRows);
      for (const std::size_t stop = i + take; i < stop; ++i, out += m) {
        if (second_read && i + kAhead < n) {
          const Cell* ahead = second.row(second_rows[i + kAhead]);
          __builtin_prefetch(ahead + low);
          __builtin_prefetch(ahead + high);
        }
        const Cell* const parts[3] = {first.cells() != 0 ? first.row(first_rows[i]) : nullptr,
                                      second_read ? second.row(second_rows[i]) : nullptr, nullptr};
        for (std::size_t c = 0; c < m; ++c) {
          const Take t = takes[c];
          const Cell cell = t.part < 2 && parts[t.part] != nullptr ? parts[t.part][t.cell] : Cell::blank();
          if (aside && cell.is_other()) [[unlikely]] {
            out[c] = Cell::of_other(others.size());
            others.push_back((t.part == 0 ? first : second).others[cell.other()]);
          } else {
            out[c] = cell;
          }
        }
      }
      count += take;
    }
  }

  [[nodiscard]] const Cell* row(std::size_t r) const noexcept {
    return blocks[r / kBlockRows].get() + (r % kBlockRows) * cells();
  }

  /// Row `r`'s cell at position `p`: a blank where it is not held.
  [[nodiscard]] Cell cell(std::size_t r, std::size_t p) const noexcept {
    const std::size_t c = cell_of(p);
    return c == kNotHeld ? Cell::blank() : row(r)[c];
  }

  /// Value `p` of row `r` (a blank where it is not held); a number is written into `number_slot`
  /// and read from there.
  [[nodiscard]] const FormulaValue& value(std::size_t r, std::size_t p, FormulaValue& number_slot) const noexcept {
    const Cell c = cell(r, p);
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
  Cell cell_for(V&& v) {
    const double* x = std::get_if<double>(&v.v);
    if (x != nullptr && Cell::holds(*x)) return Cell::of_number(*x);
    if (v.is_blank()) return Cell::blank();
    others.push_back(std::forward<V>(v));
    return Cell::of_other(others.size() - 1);
  }

  /// Where row `count` goes, a new block begun when the last is full.
  Cell* next_cells() {
    const std::size_t n = cells();
    if (count % kBlockRows == 0) blocks.push_back(std::make_unique_for_overwrite<Cell[]>(kBlockRows * n));
    return blocks.back().get() + (count % kBlockRows) * n;
  }

  // Not a local static: reading one costs a guard test on every call.
  static inline const FormulaValue kBlankValue{};
};

}  // namespace tabrix::query
