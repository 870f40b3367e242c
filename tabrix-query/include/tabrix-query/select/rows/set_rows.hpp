#pragma once
// The rows of a set operation gathered as its SELECTs' scans read them. Listing a million rows of
// one key only to find them a few hundred thousand distinct keys cost most of a UNION or EXCEPT:
// a heap block per row, and key bytes made and compared for each; so did a SELECT DISTINCT. Here a
// SELECT that only copies columns out of one dataset hands each row it reads to the set: the
// row's key is looked up where its values stand, a row is built only for a key met for the first
// time, and an EXCEPT's rows only mark the kept rows they remove. Rows of one value look numbers
// up as numbers (`NumberIds`), without key bytes.
//
// Two rows are the same exactly when their `row_key_bytes` are, as for `dedup_rows`: the set
// keeps the same first rows in the same order as listing every row and de-duplicating them.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-query/select/bind/bound_select.hpp"
#include "tabrix-query/select/rows/row_keys.hpp"
#include "tabrix-query/select/rows/row_sink.hpp"
#include "tabrix-query/select/run/host.hpp"

namespace tabrix::query {

/// Whether `select` may hand its rows to a `SetRows` as its scan reads them
/// (`run_select_into_set`): a SELECT list of plain columns over one dataset with nothing between
/// the scan and the list (no join, WHERE above joins, grouping, DISTINCT, TOP or ORDER BY).
[[nodiscard]] bool streams_into_set(const BoundSelect& select);

/// Whether a SELECT DISTINCT may keep its distinct rows in a `SetRows` as its scan reads them:
/// the SELECT of `streams_into_set` but DISTINCT (and still without TOP). Listing every row
/// only to drop the rows of keys met before cost most of such a SELECT.
[[nodiscard]] bool distinct_into_set(const BoundSelect& select);

/// The scope positions whose values the SELECT list of such a SELECT copies, in its order: where
/// a `SetRows` finds each result value in the rows the scan hands it.
[[nodiscard]] std::vector<std::size_t> copied_positions(const BoundSelect& select);

/// The distinct rows of a set operation so far, in the order their keys first came, each the
/// first row of its key. Takes one SELECT's rows at a time (`begin`), as scope rows whose
/// result values stand at given positions. Not safe across threads, but for `morsel_sink`.
///
/// Rows of several values may come in a read's morsels side by side: each morsel keeps its own
/// first rows, merged once the rows are wanted (`take_rows`, a `begin` of rows that remove) by
/// the keys' hash partitions on the workers (`set_workers`), a row kept where its key came in no
/// morsel before its own, so that the rows and their order are those of one thread. The rows
/// kept are held as values in blocks, the rows made only by `take_rows`, so that morsels keeping
/// nearly every row they take go side by side as well as those keeping few.
class SetRows final : public RowSink {
 public:
  /// What a SELECT's rows do to the set.
  enum class Mode : std::uint8_t {
    Keep,    ///< UNION: a row whose key is new is kept
    Remove,  ///< EXCEPT: a kept row whose key comes is removed (`end_removal`)
  };

  /// Rows of `width` values.
  explicit SetRows(std::size_t width);

  /// Starts taking a SELECT's rows: result value i of a row taken stands at `positions[i]` of it
  /// (blank past the row's end).
  void begin(Mode mode, std::vector<std::size_t> positions);

  [[nodiscard]] std::expected<void, QueryError> add(std::span<const FormulaValue> row) override;
  [[nodiscard]] std::expected<void, QueryError> add_columns(const ColumnRun& run) override;

  /// Rows that UNION or DISTINCT keep (`Mode::Keep`) of several values each, on more than one
  /// worker: a morsel's are looked up among its own (a row of one number among numbers, which
  /// partitions nothing). On one, the read goes on as it did, morsel by morsel or not.
  [[nodiscard]] bool takes_morsels() const override { return workers_ > 1 && mode_ == Mode::Keep && width_ > 1; }
  /// Safe beside `merge_morsel` and other calls of itself.
  [[nodiscard]] std::unique_ptr<RowSink> morsel_sink() const override;
  /// Holds the morsel's first rows until the rows are wanted.
  [[nodiscard]] std::expected<void, QueryError> merge_morsel(RowSink& morsel) override;
  /// The threads that merge the morsels held (1 unless set).
  void set_workers(std::size_t workers) noexcept { workers_ = workers; }

  /// Rows taken since `begin`.
  [[nodiscard]] std::uint64_t taken() const noexcept { return taken_; }
  /// `estimate_rows_bytes` of the rows taken since `begin`, as their result rows.
  [[nodiscard]] std::uint64_t taken_bytes() const;

  /// Drops the rows that the rows taken since `begin` removed; with `again`, numbers the keys of
  /// the rows left, so that more rows may be taken.
  void end_removal(bool again);

  /// How many rows are kept: as many as `take_rows` would give without a bound.
  [[nodiscard]] std::uint64_t kept_rows();

  /// The first `at_most` of the rows kept, in order, the rest let go unmade; leaves the set empty.
  [[nodiscard]] std::vector<Row> take_rows(std::uint64_t at_most = UINT64_MAX);

 private:
  /// Takes one result row whose value i is `value(i)`.
  template <class Value>
  void take(const Value& value);
  /// Counts a row taken, and samples it among the first.
  template <class Value>
  void count(const Value& value);
  /// What `take` does with a row whose `row_key_bytes` are `key`, hashing as `hash` in `keys_`.
  template <class Value>
  void take_key(std::string_view key, std::uint64_t hash, const Value& value);
  /// Takes a row of one number.
  void take_number(double x);
  void number_keys();
  /// Merges the segments held and the rows taken since; with `keyed`, numbers the keys of the
  /// rows kept, as rows that look every key up may come.
  void settle(bool keyed);
  /// Where segments are held, holds the rows taken since the last as one more.
  void close_segment();

  /// Rows of `stride` values each, in blocks of `kBlockRows` rows: a row is made only once the
  /// rows are wanted (`take_rows`), where a heap block per kept row made as its key came held a
  /// read's morsels on one thread, and the blocks after the first are made whole, so that what is
  /// held never moves as it grows. A block is 5 MB and more: the serving programs keep blocks of
  /// 4 MB and more from one query to the next, where the C library maps smaller large ones anew
  /// each time, and a set of a million rows in blocks of a third of a megabyte took half again
  /// its time.
  class HeldValues {
   public:
    static constexpr std::size_t kBlockRows = 131'072;
    explicit HeldValues(std::size_t stride) : stride_(stride) {}
    [[nodiscard]] std::size_t rows() const noexcept { return rows_; }
    /// Row r's `stride` values (r < `rows()`), valid until the next `begin_row` or `resize`.
    [[nodiscard]] FormulaValue* row(std::size_t r) noexcept {
      return blocks_[r / kBlockRows].data() + r % kBlockRows * stride_;
    }
    /// Readies a row more at the end, whose `stride` values `push` then appends in order.
    void begin_row();
    void push(const FormulaValue& value) { blocks_.back().push_back(value); }
    /// Keeps the first `rows` rows, blank ones added past the end.
    void resize(std::size_t rows);
    [[nodiscard]] std::size_t blocks() const noexcept { return blocks_.size(); }
    /// Lets block b's values go; its rows are not read again. Safe beside another block's.
    void drop_block(std::size_t b) noexcept { blocks_[b] = {}; }

   private:
    std::size_t stride_;
    std::size_t rows_ = 0;
    std::vector<std::vector<FormulaValue>> blocks_;
  };

  /// Rows distinct within themselves (a morsel's first rows, or those taken here between morsels)
  /// and their keys, `keys` numbering the rows in order.
  struct Held {
    HeldValues values;
    KeyIds keys;
  };
  /// The segments since the rows were last settled, in order; the rows taken here since the last
  /// of them are distinct among themselves only.
  std::vector<Held> held_;
  std::size_t workers_ = 1;

  std::size_t width_;
  Mode mode_ = Mode::Keep;
  std::vector<std::size_t> positions_;
  /// Values held per kept row: its values, or one blank for rows of none.
  std::size_t stride_;
  HeldValues values_;  ///< the kept rows
  [[nodiscard]] std::size_t kept() const noexcept { return values_.rows(); }
  std::vector<std::uint8_t> removed_;  ///< per kept row, whether the rows taken remove it
  /// With rows of one value, its numbers, numbered as the rows they keep.
  NumberIds numbers_;
  /// How every key is hashed, in this set and in its morsels' (`keys_` and the segments' keys).
  KeyTextsHash hasher_;
  /// The other keys by their `row_key_bytes`, and the kept row of each key number.
  KeyIds keys_;
  std::vector<std::uint32_t> key_rows_;
  std::string key_;
  std::uint64_t taken_ = 0;
  std::vector<Row> sample_;  ///< the first result rows taken since `begin`, for `taken_bytes`
};

}  // namespace tabrix::query
