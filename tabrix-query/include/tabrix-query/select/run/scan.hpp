#pragma once
// Table scans: the rows of one dataset or temp table of a SELECT, with the table's own conditions
// and the join keys pushed into it already applied, so that only rows that can matter leave the
// scan.
//
// A dataset is not read here: the scan hands the host a `DatasetReadRequest` (the stored columns
// to load, the index conditions, the pushed keys and a row builder) and the host's read calls the
// builder for every record it decodes, possibly from several threads at once. The builder turns
// a record into a table row (stored values, hidden identity columns, the calculated columns the
// SELECT uses) and tests it. The scan then charges what was read against the read limits and the
// memory budget and builds the "Scan" plan node with its index advice.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tabrix-query/calc/calculated_columns.hpp"
#include "tabrix-query/select/bind/scope_tables.hpp"
#include "tabrix-query/select/rows/row_keys.hpp"
#include "tabrix-query/select/rows/row_sink.hpp"
#include "tabrix-query/select/run/plan_nodes.hpp"

namespace tabrix::query {

class PreparedConditions;
class ConditionMemo;

/// A set of join key texts (`join_key_text`), shared read-only between the step that built it
/// and the scans or subqueries that read it.
using KeySet = std::shared_ptr<const std::unordered_set<std::string>>;

class JoinKeyFilter;
/// The same keys as a `KeySet` beside it, in the form a row is tested against (by its bytes, not
/// its text); none: the texts are tested.
using KeyFilter = std::shared_ptr<const JoinKeyFilter>;

/// One join key pushed into a scan: its keys as texts, as bytes (`filter`) or both. A scan tests
/// rows by the bytes where it has them; the texts are there at least where an index may answer
/// the key (`use_index`), and always without bytes.
struct ScanKey {
  std::string column;  ///< the scanned table's column the key constrains
  KeySet keys;
  bool use_index = false;  ///< at most `max_join_key_values` keys: an index may answer it
  ValueKind kind = ValueKind::Text;
  KeyFilter filter = nullptr;  ///< the same keys of `kind` as bytes, or none
  /// The keys hold the key of every value the scan can meet in the column: an index may still
  /// answer them, but no row is tested against them in memory.
  bool refuses_nothing = false;
};

/// A `ScanKey` whose column was found in the table: `position` in the table row.
struct ResolvedScanKey {
  std::size_t position = 0;
  std::string column;
  KeySet keys;
  bool use_index = false;
  ValueKind kind = ValueKind::Text;
  KeyFilter filter = nullptr;
};

/// What a table row must meet to leave the scan: every pushed key, then every condition, in
/// order. Conditions are evaluated with the clock texts copied once per scan.
struct RowFilter {
  ClockTexts clock;
  std::vector<ResolvedScanKey> keys;
  std::shared_ptr<const std::vector<BoundExpr>> conditions;
  /// `conditions` read once for the scan (`PreparedConditions`); none: they are evaluated as
  /// written. Either way a row passes alike.
  std::shared_ptr<const PreparedConditions> prepared;
};

/// The statement's memory budget charged while a dataset read runs: the builder counts the rows it
/// keeps (`estimate_row_bytes`) and charges every whole `kBatchBytes` as it is reached, so that a
/// read too large for the budget fails before it holds every row. Rows reach the count through a
/// `ScanBatch`, a few dozen kilobytes at a time, so a batch is charged at most that late. What the
/// read delivered beyond the batches charged is the scan's to charge once the read ends. Safe
/// from any number of threads at once; keeps copies of the environment's references, which
/// outlive the statement.
class ScanCharge {
 public:
  static constexpr std::uint64_t kBatchBytes = std::uint64_t{1} << 20;

  explicit ScanCharge(const QueryEnv& env) : env_(env) {}

  /// Counts `bytes` of kept rows; the budget's error when a batch they complete pushes the
  /// statement's counter above the budget.
  [[nodiscard]] std::expected<void, QueryError> keep(std::uint64_t bytes);
  /// Bytes charged so far: a whole number of batches.
  [[nodiscard]] std::uint64_t charged() const noexcept;

 private:
  QueryEnv env_;
  std::atomic<std::uint64_t> kept_bytes_{0};
};

/// ORDER BY … TOP over one table's scan, applied as its rows are read: a row is left out when
/// `keep` rows already kept come strictly before it under the order, so it could never be among
/// the first `keep`. The rows are compared on the leading keys whose values are all finite
/// numbers or empty (the compared keys), which order totally (by `compare_order_numbers`); a row
/// tied with the kept rows on them is kept, whatever its later keys hold, so the stable sort that
/// follows still sees every row that could come first. A later key's values need not be numbers,
/// but over the rows kept they must order totally as the sort orders them (all numbers, all texts
/// that are no dates, all dates or all truth values, blanks beside any), so that the sort of the
/// kept rows puts the first ones where the sort of every row would. A value that breaks either
/// rule spoils the filter, which from then on leaves nothing out, and a read it had already left
/// rows out of must be read again without it (`must_reread`); a compared key whose values were
/// all blank until a text came is compared no more, if nothing could have been left out yet.
/// Without keys (a TOP with no ORDER BY) the order is the order the rows are read in: the first
/// `keep` rows admitted are kept and every row after them is left out, so the rows must be
/// admitted in that order (a read on one thread).
/// Safe from any number of threads at once.
class ScanTopFilter {
 public:
  /// Keys beyond this many are not filtered on.
  static constexpr std::size_t kMaxKeys = 8;

  /// `positions`: each key's column in the table row; `descending` per key. Rows are compared on
  /// `kMaxKeys` keys at most.
  ScanTopFilter(std::vector<std::size_t> positions, std::vector<bool> descending, std::size_t keep);

  /// Whether a row that met the scan's keys and conditions may still come among the first. The
  /// caller counts the rows refused and hands the count to `add_left_out`.
  [[nodiscard]] bool admit(std::span<const FormulaValue> row);
  /// Whether `admit` would refuse a row whose first key's `order_number` is `first_key`, told
  /// without the lock and without changing the filter: true only once `keep` rows are held, when
  /// that key comes strictly after what the last of the best rows held, whatever the row's other
  /// keys hold. A row refused so need not be built; any other goes to `admit`.
  [[nodiscard]] bool refuses_past_bound(double first_key) const noexcept;
  /// Whether the filter has no keys and holds its `keep` rows: `admit` then refuses every row.
  [[nodiscard]] bool full_without_keys() const noexcept {
    return positions_.empty() && bounded_.load(std::memory_order_acquire);
  }
  /// A key value as the filter orders it: NaN for a blank (null: past the row), the number for a
  /// finite one; none for any other, which spoils the filter.
  [[nodiscard]] static std::optional<double> order_number(const FormulaValue* v) noexcept;
  /// Each key's column in the table row, in order.
  [[nodiscard]] std::span<const std::size_t> positions() const noexcept { return positions_; }
  void add_left_out(std::uint64_t rows) noexcept { left_out_.fetch_add(rows, std::memory_order_relaxed); }
  /// Rows `admit` refused, as counted so far.
  [[nodiscard]] std::uint64_t left_out() const noexcept { return left_out_.load(std::memory_order_relaxed); }
  /// Rows were left out before a key that does not order totally came (once the read's batches
  /// are finished).
  [[nodiscard]] bool must_reread() const noexcept {
    return spoiled_.load(std::memory_order_relaxed) && left_out() != 0;
  }

 private:
  using Keys = std::array<double, kMaxKeys>;
  /// What a later key's values were over the rows kept: the sort orders them totally only while
  /// they are all of one such kind (blanks go with any).
  enum class Kind : std::uint8_t { Blank, Numbers, Texts, Dates, Truth };
  [[nodiscard]] std::weak_ordering compare(const Keys& a, const Keys& b) const noexcept;
  // The row's key values past the compared keys, told as the rows kept before them were: false
  // where one breaks the order, which the caller spoils. Under the lock.
  [[nodiscard]] bool later_keys_agree(std::span<const FormulaValue> row);
  void spoil() noexcept { spoiled_.store(true, std::memory_order_relaxed); }

  std::vector<std::size_t> positions_;
  std::vector<bool> descending_;
  std::size_t keep_;
  std::atomic<std::uint64_t> left_out_{0};
  std::atomic<bool> spoiled_{false};
  /// The first key of the last of the best rows once `keep` rows are held: it only ever moves
  /// forward in the order, so a row whose first key comes strictly after any value it held comes
  /// after the last best row too, and is refused without the lock.
  std::atomic<double> first_key_bound_{0};
  std::atomic<bool> bounded_{false};
  std::mutex mutex_;
  /// How many leading keys rows are compared on (at most `kMaxKeys`). Under the lock.
  std::size_t compared_ = 0;
  /// Per compared key, whether a number came in it. Under the lock.
  std::array<bool, kMaxKeys> numbered_{};
  /// Per key, the kind its values past the compared keys were over the rows kept. Under the lock.
  std::vector<Kind> kinds_;
  std::vector<Keys> kept_;  ///< the best rows' keys so far, a heap with the last of them in front
};

/// A dataset read whose kept rows go to a `RowSink` as they are read instead of into the read's
/// result. Each `ScanBatch` gathers a run of kept rows and hands the run on in one call under the
/// feed's lock, so the sink sees one row at a time however many threads read, and a row costs no
/// lock of its own. With one reading thread the sink sees the rows in the order the read would
/// have returned them. Keeps copies of the first `kEstimateSampledRows` rows it hands on: the
/// scan's memory estimate samples them as it would sample the returned rows. Safe from any
/// number of threads at once.
class ScanFeed {
 public:
  /// Feeds `sink`, which must outlive the feed. Without `samples` no row is copied: a morsel's
  /// feed whose rows come after enough that were copied.
  explicit ScanFeed(RowSink& sink, bool samples = true) noexcept : sink_(&sink), samples_(samples) {}

  /// Hands `rows` on in order; the sink's first error, after which the rest are not handed on.
  [[nodiscard]] std::expected<void, QueryError> take(std::span<const Row> rows);
  /// As above, rows given column by column (`RowSink::add_columns`).
  [[nodiscard]] std::expected<void, QueryError> take_columns(const ColumnRun& run);
  /// Rows handed on so far.
  [[nodiscard]] std::uint64_t taken() const;
  /// Copies of the first rows handed on, in order.
  [[nodiscard]] std::vector<Row> sample() const;
  /// Whether the copies are all taken: no row handed on from now on is copied.
  [[nodiscard]] bool sampled() const;
  /// The sink's `reads_position`.
  [[nodiscard]] bool reads_position(std::size_t position) const { return sink_->reads_position(position); }
  /// Counts `rows` handed on past this feed, to a sink merged into this one's (a morsel's), with
  /// copies of the first of them, as if this feed had handed them on.
  void count_taken(std::uint64_t rows, std::span<const Row> sample);

 private:
  mutable std::mutex mutex_;
  RowSink* sink_;
  bool samples_ = true;
  std::uint64_t taken_ = 0;
  std::vector<Row> sample_;
};

/// The function object a dataset read calls once per decoded record. Read-only once built; safe
/// to call from any number of threads at once.
struct ScanRowBuilder {
  std::optional<std::size_t> id_position;       ///< the NUL "id" column, if the table has one
  std::optional<std::size_t> version_position;  ///< the NUL "version" column, if any
  /// The NUL "generation" column, if any: the generation of the read, the same for every record.
  std::optional<std::size_t> generation_position;
  /// Row position of each loaded stored column: value i of a record goes to `needed[i]`.
  std::vector<std::size_t> needed;
  std::vector<std::size_t> calc_wanted;  ///< calculated fields the SELECT uses, ascending
  RowFilter filter;
  std::shared_ptr<const CalcPlan> calc;
  std::size_t width = 0;  ///< entries of the table's columns
  /// Entries of the rows built, blank past `width`: the FROM table's rows are built as wide as
  /// their scope so that they need no second, wider copy. At most `width` (0 too) means `width`.
  std::size_t row_width = 0;
  /// Charged with every row kept; none charges nothing (rows built outside a scan).
  std::shared_ptr<ScanCharge> charge;
  /// Asked last, after the charge: a row it refuses is charged as if kept but never built further.
  std::shared_ptr<ScanTopFilter> top;
  /// Where kept rows go instead of the read's result; none: they are returned. Not with `top`.
  std::shared_ptr<ScanFeed> feed;
};

class ScanMorsels;

/// A dataset read asked of the host.
struct DatasetReadRequest {
  std::vector<std::string> stored_columns;  ///< to load, in ascending stored-column order
  std::vector<IndexCondition> index_conditions;
  std::vector<ScanKey> keys;
  std::uint64_t view_handle = 0;
  std::shared_ptr<const ScanRowBuilder> row_builder;
  /// The read appends each record's id, its version and the generation read after its stored
  /// values.
  bool with_identity = false;
  /// Where a read that holds its records in chunks may have its chunks read side by side
  /// (`ScanMorsels::run`) instead of one after another through `row_builder`; none: one after
  /// another. Either way the read gives the same rows and statistics.
  std::shared_ptr<ScanMorsels> morsels;
};

/// What one thread of a dataset read gathers over a run of records for the builder's shared
/// counters (the memory charge, the TOP filter's rows left out) and its feed (the kept rows), so
/// that a kept row costs no write to memory that other threads share. A host that reads on several threads gives each its
/// own batch; every batch is finished before the read returns. Not safe across threads itself.
class ScanBatch {
 public:
  /// Gathered bytes are handed on once this many are held.
  static constexpr std::uint64_t kFlushBytes = std::uint64_t{64} << 10;

  /// Kept rows gathered for the builder's feed before they are handed on.
  static constexpr std::size_t kFeedRows = 256;
  /// Kept rows of a run of columns handed on to the feed at once, at most about: a run's rows are
  /// handed on where rows gathered one by one would be, but taken together, so that a sink's work
  /// per run spreads over many rows. A sink's error may then come this many rows later in the read.
  static constexpr std::size_t kRunRows = 4096;

  /// Gathers for `builder`, which must outlive the batch.
  explicit ScanBatch(const ScanRowBuilder& builder) noexcept : builder_(&builder) {}
  ScanBatch(const ScanBatch&) = delete;
  ScanBatch& operator=(const ScanBatch&) = delete;

  /// Hands on everything gathered; the memory budget's error when a batch of the charge that
  /// this completes does not fit. The batch may gather again afterwards.
  [[nodiscard]] std::expected<void, QueryError> finish();

  /// Gathers for `builder` from now on, keeping the buffers it has: a worker reads morsel after
  /// morsel of one read through one batch, whose rows and runs then allocate nothing after the
  /// first. `builder` must test rows as the one before did (a copy of it with a feed of its own).
  /// Call once `finish` has handed everything on.
  void reuse_for(const ScanRowBuilder& builder) noexcept {
    builder_ = &builder;
    for (CodeMemo& memo : coded_) memo.forget();
    kept_bytes_ = 0;
    left_out_ = 0;
    fed_count_ = 0;
  }

 private:
  friend struct ScanRowAssembly;
  friend std::expected<void, QueryError> build_scan_rows(const ScanRowBuilder& builder,
                                                         std::span<const std::span<const FormulaValue>> columns,
                                                         std::span<const std::span<const double>> numbers,
                                                         std::size_t count, ScanBatch& batch, std::vector<Row>& kept,
                                                         std::uint64_t& parsed, std::span<const ValueCodes> codes);
  [[nodiscard]] std::expected<void, QueryError> hand_on();

  const ScanRowBuilder* builder_;
  std::uint64_t kept_bytes_ = 0;
  std::uint64_t left_out_ = 0;
  /// Where the next row is built; a row returned leaves it empty, a row fed leaves it the fed row
  /// it was swapped with, whose values (texts with their capacity) are overwritten in place.
  Row row_;
  /// Per position of `row_`, whether every record fills it, so that it needs no blanking first.
  std::vector<std::uint8_t> filled_;
  std::vector<Row> fed_;  ///< kept rows for the feed; the first `fed_count_` are waiting
  std::size_t fed_count_ = 0;
  std::vector<std::size_t> walked_;  ///< columns of values whose charge is read value by value
  std::vector<std::uint8_t> keyed_;   ///< per record of a run, whether it meets the pushed keys
  std::vector<CodeMemo> coded_;       ///< per pushed key, what a run's numbered values met of it
  std::vector<ValueCodes> walked_codes_;  ///< per column measured, its values' numbers if any
  std::vector<CodeMemo> charge_memos_;    ///< per column measured, what its numbered values cost
  std::vector<std::uint64_t> row_charges_;  ///< per record of a run, what its row is charged
  std::shared_ptr<ConditionMemo> memo_;  ///< for the filter's prepared conditions, made when first needed
  struct SievedRun;
  std::shared_ptr<SievedRun> sieved_;  ///< the rows of a run that met the conditions, made when first needed
};

/// One morsel of a dataset read (one of its stored chunks) as a worker reads it: the builder to
/// hand its records to (the request's, or one that feeds the rows on to a sink of the morsel's
/// own), the batch that gathers for that builder, and where the morsel's returned rows and its
/// count of records examined go (as `build_scan_rows` takes them). Borrowed for one morsel.
struct ScanMorsel {
  const ScanRowBuilder& builder;
  ScanBatch& batch;
  std::vector<Row>& kept;
  std::uint64_t& parsed;
};

/// Reads morsel `k` into `morsel`: every record of the read's k-th chunk that the read examines,
/// in order, handed to `morsel.builder` through `morsel.batch`; the first error ends it.
using ScanMorselRead = std::function<std::expected<void, QueryError>(std::size_t k, ScanMorsel& morsel)>;

/// What the morsels of a read gave: the rows returned, morsel after morsel, and the records
/// examined in all.
struct ScanMorselRows {
  std::vector<Row> rows;
  std::uint64_t parsed = 0;
};

/// The scan's workers, lent to a dataset read for its chunks (`DatasetReadRequest::morsels`). The
/// read tells how many morsels it has and how to read one; the scan reads them on up to
/// `QueryEnv::workers` threads, the caller's among them, taking them in order as threads come
/// free, each with a batch of its own and, where the scan feeds a sink that takes morsels
/// (`RowSink::takes_morsels`), a sink of its own merged in morsel order. The rows returned, the
/// sink's rows and the charges are those of the morsels read one after another; the error is
/// the first in morsel order (the morsels after it are not read, those before it are), or the
/// host's `check_running` error met between morsels. `read` is called from several threads at
/// once and must read only what stays put during the read. Returns once no thread reads a
/// morsel any more. A read may hand its morsels over in several runs, one after another, each
/// numbering its own from 0, as long as none follows a run that failed: together they give what
/// one run over all of them in that order gives.
class ScanMorsels {
 public:
  virtual ~ScanMorsels() = default;
  [[nodiscard]] virtual std::expected<ScanMorselRows, QueryError> run(std::size_t count,
                                                                      const ScanMorselRead& read) = 0;
};

/// The table row of one record (its `stored_columns` values in order, then with identity its id,
/// version and generation; `row_width` entries when that is wider, the memory budget charged for
/// the table's own columns only): blank when the record leaves the row out or the builder feeds it on
/// (handed on by the time the batch is finished); a condition's evaluation error, or the
/// memory budget's error when the row completes a batch that the budget cannot hold.
/// Counted through `batch`, which must gather for `builder`; the budget's error may come from a
/// row that hands the batch's bytes on.
[[nodiscard]] std::expected<std::optional<Row>, QueryError> build_scan_row(const ScanRowBuilder& builder,
                                                                           std::span<const FormulaValue> record,
                                                                           ScanBatch& batch);
/// As above, a batch of this one record.
[[nodiscard]] std::expected<std::optional<Row>, QueryError> build_scan_row(const ScanRowBuilder& builder,
                                                                           std::span<const FormulaValue> record);

/// Records given column by column, as a reader holds them: value i of record r is
/// `columns[i][r]` for `count` records (every column at least that long), what `build_scan_row`
/// takes as one record; or, where `numbers[i]` is not empty (`numbers` may be shorter than
/// `columns`), `FormulaValue::number(numbers[i][r])`, and `columns[i]` is not read
/// (`ColumnRun::numbers`).
/// Builds the records' rows in order as `build_scan_row` does, appending the rows it returns to
/// `kept` and counting each record in `parsed` before its row is built; the first error ends the
/// run. A builder that only feeds its rows on (no keys, conditions, calculated fields, TOP filter
/// or identity) hands them on column by column (`RowSink::add_columns`), without a row built for
/// each, in the same runs and with the same charges as row by row; the charge of a run of
/// columns of doubles reads none of them. So does one with conditions where the prepared
/// conditions settle every record of the run on its columns (`PreparedConditions::sieve`): the
/// records that meet them are handed on as such columns of their own. `codes`, where given, numbers
/// column i's values by identity (`ValueCodes`, `codes[i]` indexed as `columns[i]`), which the
/// pushed keys and the sinks read in place of each row's value where they can.
[[nodiscard]] std::expected<void, QueryError> build_scan_rows(const ScanRowBuilder& builder,
                                                              std::span<const std::span<const FormulaValue>> columns,
                                                              std::span<const std::span<const double>> numbers,
                                                              std::size_t count, ScanBatch& batch,
                                                              std::vector<Row>& kept, std::uint64_t& parsed,
                                                              std::span<const ValueCodes> codes = {});

/// Whether `row` meets every key and condition of `filter`; the first condition's evaluation
/// error. A blank key value and an empty key set pass no row. A key with a `KeyFilter` is tested
/// by it, which answers as its texts would.
[[nodiscard]] std::expected<bool, QueryError> row_passes(const RowFilter& filter, std::span<const FormulaValue> row);
/// As above, the prepared conditions' answers for texts kept in `memo` (may be null), which is
/// used with this filter only.
[[nodiscard]] std::expected<bool, QueryError> row_passes(const RowFilter& filter, std::span<const FormulaValue> row,
                                                         ConditionMemo* memo);

/// In a scan's row layout: a table column that no step reads, left out of the rows.
inline constexpr std::size_t kUnreadColumn = static_cast<std::size_t>(-1);

/// The rows of a table and the plan node of the operator that produced them.
struct TableRows {
  std::vector<Row> rows;
  PlanNode plan;
  /// Rows that met the table's keys and conditions but that a `ScanTopFilter` left out: they count
  /// in the plan (`rows_out`) as the rows a later step would have cut.
  std::uint64_t left_out = 0;
  /// Rows of a stage's result after `rows`, counted but not made (`SelectResult::rows_past`).
  std::uint64_t rows_past = 0;
};

/// Scans a dataset or temp table of a SELECT with the keys pushed into it. A dataset's rows come
/// with `row_width` entries when that is wider than the table (blanks past its columns), charged
/// as the table's own rows; a temp table's rows always at the table's width. A dataset read with
/// `top` leaves out the rows it refuses (read again without it when it must be); the memory
/// budget is charged for every row that met the keys and conditions all the same, the estimate
/// sampled from the rows kept. With a `layout` (the row position of each table column, or
/// `kUnreadColumn`; only for a dataset's stored columns, without identity columns), a dataset's
/// rows hold only the columns it places (then blanks up to `row_width`), charged as rows of those
/// columns, and the pushed keys' columns must be among them; the conditions must then be written
/// over those rows. Errors: the host's
/// (`check_running`, the read), "#{} no longer exists" (208), "The statement read more than {}
/// rows. Add a WHERE an index can answer", "The run read more than {} rows. Add a WHERE an index
/// can answer" and the memory budget's message (50004, span 0..0).
/// With a `sink` (not with `top`), the rows go to it as they are read (as `ScanFeed` hands them
/// on; a temp table's in order) and none are returned; everything else, the plan node and the
/// charges included, is as without it. The sink's errors end the scan.
[[nodiscard]] boost::asio::awaitable<std::expected<TableRows, QueryError>> run_table_scan(const QueryEnv& env,
                                                                                         const TableInScope& table,
                                                                                         std::vector<ScanKey> keys,
                                                                                         std::size_t row_width = 0,
                                                                                         std::shared_ptr<ScanTopFilter> top = {},
                                                                                         std::span<const std::size_t> layout = {},
                                                                                         RowSink* sink = nullptr);

}  // namespace tabrix::query
