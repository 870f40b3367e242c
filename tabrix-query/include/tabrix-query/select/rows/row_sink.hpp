#pragma once
// The step that takes a stage's rows one at a time instead of as a whole list. A stage whose next
// step only folds rows (grouping keeps per group its keys and its totals, never the rows) hands
// each row over as it is made, so the rows never exist side by side: no list, no allocation per
// row, and the values are read while they are still in the cache.
//
// The stage decides nothing by handing rows on: the step sees the same rows in the same order it
// would have seen in the list.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "tabrix-query/select/rows/flat_rows.hpp"
#include "tabrix-query/select/rows/row_keys.hpp"
#include "tabrix-query/select/run/host.hpp"

namespace tabrix::query {

/// A run of rows given column by column, as a reader holds them: value `c` of row `r` is
/// `columns[c][r]`, and in the row it stands at `positions[c]` of `width` entries (blank where no
/// column goes; a position at or past `width` is left out). Rows `begin` to `end` are meant.
///
/// A column whose values are all numbers may come as plain doubles instead: where `numbers[c]` is
/// not empty, value `c` of row `r` is `FormulaValue::number(numbers[c][r])`, whatever double it
/// holds (NaN, the infinities and -0 alike), and `columns[c]` is not read (it may be empty).
/// `numbers` may be shorter than `columns`, or empty: the columns past it come as values.
struct ColumnRun {
  std::span<const std::span<const FormulaValue>> columns;
  std::span<const std::span<const double>> numbers;
  std::span<const std::size_t> positions;
  std::size_t width = 0;
  std::size_t begin = 0;
  std::size_t end = 0;
  /// Per column, the numbers of its values (`ValueCodes`), indexed as `columns[c]`; may be
  /// shorter than `columns`, or empty: the columns past it come without.
  std::span<const ValueCodes> codes = {};

  /// Column `c`'s doubles, or null when it comes as values.
  [[nodiscard]] const double* numbers_of(std::size_t c) const noexcept {
    return c < numbers.size() && !numbers[c].empty() ? numbers[c].data() : nullptr;
  }
  /// Column `c`'s numbers of its values; none (`present` false) where it comes without, or as
  /// doubles.
  [[nodiscard]] ValueCodes codes_of(std::size_t c) const noexcept {
    return c < codes.size() && numbers_of(c) == nullptr ? codes[c] : ValueCodes{};
  }

  /// Row `r` of the run as a row of `width` entries, written over `row`.
  void row_into(std::size_t r, Row& row) const;

  /// Per row position below `width`, where its values stand: a column's values, or its doubles
  /// (`numbers_of`), neither for a blank; a later column at a position stands over earlier ones,
  /// as in `row_into`.
  struct PositionColumns {
    std::vector<const FormulaValue*> values;
    std::vector<const double*> numbers;
    std::vector<ValueCodes> codes;  ///< per position with values, their numbers where given

    /// Row r's value at position p (below the run's width): a double is written into `slot`,
    /// which holds a number, and read from there.
    [[nodiscard]] const FormulaValue& at(std::size_t r, std::size_t p, FormulaValue& slot) const noexcept {
      if (numbers[p] != nullptr) {
        std::get<double>(slot.v) = numbers[p][r];
        return slot;
      }
      return values[p] != nullptr ? values[p][r] : kBlank;
    }

   private:
    static inline const FormulaValue kBlank{};
  };
  [[nodiscard]] PositionColumns position_columns() const;
};

/// Joined rows given in their two parts, pair by pair: pair `i` is row `own_rows[i]` of `own` (its
/// first `own_width` values) at positions 0 onwards and row `origins[i]` of the joined table
/// `table` at `from` onwards, blanks elsewhere, `width` entries in all (a part past `width` is
/// cut). Every pair with the same origin has the same joined part. `table` holds every position
/// of its rows (`FlatRows::held` empty); `own` may hold only some.
struct JoinedRun {
  const FlatRows& own;
  const FlatRows& table;
  std::span<const std::uint32_t> own_rows;
  std::span<const std::uint32_t> origins;
  std::size_t own_width = 0;
  std::size_t from = 0;
  std::size_t width = 0;

  /// The value at position `i` of pair `pair`'s row (blank past `width`); a number is written
  /// into `number_slot` and read from there.
  [[nodiscard]] const FormulaValue& at(std::size_t pair, std::size_t i, FormulaValue& number_slot) const noexcept {
    if (i >= width) return kBlank;
    if (i >= from) return i - from < table.width ? table.value(origins[pair], i - from, number_slot) : kBlank;
    return i < own_width ? own.value(own_rows[pair], i, number_slot) : kBlank;
  }
  /// Where `at` reads position `i` of pair `pair`'s row, for a prefetch; null where it reads
  /// nothing held.
  [[nodiscard]] const void* address(std::size_t pair, std::size_t i) const noexcept {
    if (i >= width) return nullptr;
    if (i >= from) return i - from < table.width ? table.row(origins[pair]) + (i - from) : nullptr;
    const std::size_t c = i < own_width ? own.cell_of(i) : FlatRows::kNotHeld;
    return c != FlatRows::kNotHeld ? own.row(own_rows[pair]) + c : nullptr;
  }

  /// Pair `pair`'s row, written over `row`.
  void row_into(std::size_t pair, Row& row) const;

 private:
  // Not a local static: reading one costs a guard test on every call.
  static inline const FormulaValue kBlank{};
};

/// Takes rows one by one. Not safe across threads unless an implementation says so; a stage that
/// makes rows on several threads serialises its calls (`ScanFeed`).
class RowSink {
 public:
  virtual ~RowSink() = default;
  /// Takes the next row. The row stays the caller's and may change once the call returns, so the
  /// sink copies what it keeps. An error ends the stage that hands the rows on with that error.
  [[nodiscard]] virtual std::expected<void, QueryError> add(std::span<const FormulaValue> row) = 0;
  /// Takes the rows of `run` in order, exactly as `add` would take each of them built (errors
  /// included): a sink that reads a few columns of each row reads them where they stand, without
  /// a row built for each. By default, builds each row and hands it to `add`.
  [[nodiscard]] virtual std::expected<void, QueryError> add_columns(const ColumnRun& run);
  /// Whether the sink takes joined rows in their parts (`add_joined_run`).
  [[nodiscard]] virtual bool takes_joined() const { return false; }
  /// Whether the rows handed on are held as rows, by the sink or a step after it: a join charges
  /// its output to the memory budget only then. A sink that folds the rows into what it charges
  /// of its own (a grouping's groups) holds none.
  [[nodiscard]] virtual bool holds_rows() const { return true; }
  /// Whether anything the sink works out reads the rows' value at `position`: a stage may hand
  /// on a blank there instead of the value where it does not. By default, every position.
  [[nodiscard]] virtual bool reads_position(std::size_t position) const {
    (void)position;
    return true;
  }
  /// Whether the sink, before anything else it tests, refuses every row with a value (neither
  /// blank nor empty) at some position of `positions`: a LEFT join whose table keys stand there
  /// may then count each pair it makes (`add_refused`) instead of handing it on, and hand on only
  /// the rows nothing met. By default, false.
  [[nodiscard]] virtual bool refuses_rows_with(std::span<const std::size_t> positions) const {
    (void)positions;
    return false;
  }
  /// Counts `rows` rows handed on without being given, each of which the sink would have refused
  /// (`refuses_rows_with`). By default, nothing.
  virtual void add_refused(std::uint64_t rows) { (void)rows; }
  /// Takes the rows of `run` in order, as `add_from` would take each of them built with their
  /// origins. Only where `takes_joined`; by default, builds each row and hands it to `add_from`.
  [[nodiscard]] virtual std::expected<void, QueryError> add_joined_run(const JoinedRun& run);
  /// As `add`, for a row that shares values with others: every row the stage hands on with the
  /// same `origin` holds the same values from position `from` on (a joined table's row, say),
  /// so a sink that reads only those may reuse what it found for the first of them. By default,
  /// `add`.
  [[nodiscard]] virtual std::expected<void, QueryError> add_from(std::span<const FormulaValue> row,
                                                                 std::size_t from, std::uint32_t origin) {
    (void)from;
    (void)origin;
    return add(row);
  }

  // ---- Morsels: a read's rows taken on several threads ----

  /// Whether the sink can take a read's morsels (runs of its rows, each a stored chunk's) side by
  /// side: each morsel's rows go to a sink of its own (`morsel_sink`), which `merge_morsel` folds
  /// into this one in morsel order. By default, false: the sink takes its rows on one thread.
  [[nodiscard]] virtual bool takes_morsels() const { return false; }
  /// An empty sink of the same kind for one morsel's rows, which may fill on any thread while
  /// others fill theirs; none unless `takes_morsels`. Calls to it may come from several threads
  /// at once. The morsel's sink borrows what this one borrows and must not outlive it.
  [[nodiscard]] virtual std::unique_ptr<RowSink> morsel_sink() const { return nullptr; }
  /// Folds in `morsel`, made by `morsel_sink` and filled since, as if its rows had come here after
  /// every row taken so far: morsels are merged one at a time, in their order, so that what the
  /// sink works out (its groups' order, its sums) is the same at any number of threads. The
  /// morsel's held error becomes this sink's when it holds none. By default, nothing.
  [[nodiscard]] virtual std::expected<void, QueryError> merge_morsel(RowSink& morsel) {
    (void)morsel;
    return {};
  }
  /// Whether the read's other morsels may be read side by side, each into a sink of its own,
  /// asked once the read's first morsel went straight into this sink (`end_morsel`); either way
  /// the sink works out the same. By default, true.
  [[nodiscard]] virtual bool morsels_side_by_side() const { return true; }
  /// Whether the rows taken so far are too few for `morsels_side_by_side` to tell by: the read
  /// then hands its next morsels straight to this sink too, one after another, before it asks.
  /// By default, false.
  [[nodiscard]] virtual bool morsels_undecided() const { return false; }
  /// Where the morsels are read one after another straight into this sink: the rows of one
  /// morsel are all taken, so that what the sink works out is what merging each morsel's own sink
  /// in turn would have worked out. By default, nothing.
  virtual void end_morsel() {}
  /// Whether, where the morsels are read side by side (`morsels_side_by_side`), each thread may
  /// read all of its morsels into one sink of its own (`begin_thread_run`) rather than one per
  /// morsel. By default, false.
  [[nodiscard]] virtual bool morsels_by_threads() const { return false; }
  /// Readies a run of `count` morsels read on `threads.size()` threads, where
  /// `morsels_by_threads`: sets `threads[i]` to the sink that thread i reads its morsels into, held
  /// by this one and merged into it before it takes rows of its own or works anything out, and
  /// returns the number of the run's first morsel among all those held so. A thread tells its sink
  /// where each of its morsels ends (`end_thread_morsel`, morsel k of the run numbered the
  /// returned number + k), in rising order; what this sink works out is what taking every morsel
  /// in its order, each one's end told (`end_morsel`), would have. By default, no sinks.
  [[nodiscard]] virtual std::uint64_t begin_thread_run(std::size_t count, std::span<RowSink*> threads) {
    (void)count;
    std::ranges::fill(threads, nullptr);
    return 0;
  }
  /// In a thread's sink: the rows of morsel `k` are all taken.
  virtual void end_thread_morsel(std::uint64_t k) { (void)k; }
};

}  // namespace tabrix::query
