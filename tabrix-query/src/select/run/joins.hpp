#pragma once
// The joins of a SELECT (`run_select_plan`'s stages 1 and 3): their order, the keys pushed into
// each joined table, the hash join over listed rows or over rows held flat, and the WHERE kept
// above the joins as the last join hands its rows on.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-query/select/rows/flat_rows.hpp"
#include "select/run/hash_join.hpp"
#include "tabrix-query/select/run/select_plan.hpp"

namespace tabrix::query {

/// Keys an outer query pushed, turned into scan keys per table of `select` (`per_table` has one
/// list per table) and the notes about keys that could not go further.
struct PushedScanKeys {
  std::vector<std::vector<ScanKey>> per_table;
  std::vector<std::string> notes;
};
[[nodiscard]] PushedScanKeys keys_from_outside(const QueryEnv& env, const BoundSelect& select,
                                               std::span<const SubqueryKey> pushed);

/// The table of `select` whose scan a key set pushed through its result column `result_column`
/// filters (`keys_from_outside`), or null where none does: the column is no plain grouped column of
/// a table of its own, or that table is a subquery (keys go no deeper than a SELECT's own scans).
[[nodiscard]] const TableInScope* pushed_key_table(const BoundSelect& select, std::size_t result_column);

/// The order in which the joins run (indexes into `select.joins`): joins onto subqueries wait
/// until a later join reads them or is a FULL join, or until the end.
[[nodiscard]] std::vector<std::size_t> join_order(const BoundSelect& select);

/// Runs join `join` of `select` on the scope rows `rows` and the plan so far `plan`, replacing
/// both: key sets from `rows` pushed into the joined table (besides `outside_keys`, the table's
/// keys from `keys_from_outside`), the joined table read, a hash join built on it and probed by
/// `rows`. Errors: evaluation, the joined table's, cancellation, the memory budget.
/// With a `sink`, the joined rows go to it as `hash_join` makes them and `rows` is left empty.
[[nodiscard]] boost::asio::awaitable<std::expected<void, QueryError>> run_join(
    const QueryEnv& env, const BoundSelect& select, std::size_t join, std::vector<ScanKey> outside_keys,
    std::vector<Row>& rows, PlanNode& plan, RowSink* sink = nullptr);

/// The scope rows of a SELECT's FROM dataset as its scan hands them on, or those a join before
/// the last hands on, held flat, with the key texts and row keys of the next join's key (a column
/// of them) made as they come, as `run_join` makes them from the listed rows.
class FlatJoinRows final : public RowSink {
 public:
  /// Keeps the first `width` values of each row (the FROM table's part); the join key is the row's
  /// value at `key_column`, of `kind`.
  FlatJoinRows(std::size_t width, std::size_t key_column, ValueKind kind);
  /// The rows `join` of `select` probes with (`joins_flat`): the values before the joined table's
  /// own, keyed by the join's key. On several keys, each row's keys are evaluated as it comes, in
  /// `env`, and numbered key by key (`LeftJoinKeys::key_ids`); an evaluation error is held
  /// (`failure`). `env` and `join` must outlive the object. Where the rows the join hands on are
  /// not charged (`charged` false: they go to a sink that holds none), a position that nothing
  /// but the join's keys reads is not held.
  FlatJoinRows(const QueryEnv& env, const BoundSelect& select, const JoinSpec& join, bool charged = true);

  [[nodiscard]] std::expected<void, QueryError> add(std::span<const FormulaValue> row) override;
  [[nodiscard]] std::expected<void, QueryError> add_columns(const ColumnRun& run) override;
  [[nodiscard]] bool takes_joined() const override { return !several_keys_; }
  /// As `add` of each pair's row, its cells copied from the two parts.
  [[nodiscard]] std::expected<void, QueryError> add_joined_run(const JoinedRun& run) override;

  [[nodiscard]] const FlatRows& rows() const noexcept { return rows_; }
  /// From here on (before any row), holds each key that is a whole number as itself as it comes,
  /// and numbers the keys once all are taken (at `keys()`): as themselves where they fill a
  /// quarter of their range or more, else one by one in row order, as when each is numbered as it
  /// comes. On one key of the number kind; for the FROM rows, whose numbering as they come would
  /// look each key up at random.
  void hold_keys_as_themselves() { from_scan_ = raw_ = !several_keys_ && keys_.of_row.empty() && !probed(0); }
  /// Holding the FROM rows' keys as themselves (`hold_keys_as_themselves`), a read's morsels go
  /// to sinks of their own, which hold their rows and each row's key as it stands; merged in
  /// order, the keys are numbered and pushed here as if each morsel's rows had come here: so on
  /// a key of the number kind. On a key of another kind, whose text is keyed once per distinct
  /// text as the rows come (which a morsel holding each row's text would undo), each morsel's sink
  /// numbers its own keys as it meets them and keeps their bytes; merged in order, its keys are
  /// numbered and pushed here in the order it numbered them, the order one thread meets them in.
  [[nodiscard]] bool takes_morsels() const override { return from_scan_ && !morsel_; }
  /// Off the number kind, only where the first morsel met few distinct keys (one in
  /// `kMostCodedShare` rows): each morsel's keys are numbered again at the merge, on one thread.
  [[nodiscard]] bool morsels_side_by_side() const override {
    return numbers_->kind() == ValueKind::Number || numbers_->size() * kMostCodedShare <= keys_.of_row.size();
  }
  [[nodiscard]] std::unique_ptr<RowSink> morsel_sink() const override;
  [[nodiscard]] std::expected<void, QueryError> merge_morsel(RowSink& morsel) override;
  /// The rows' keys, numbered (the keys' numbers are made here where they were held as they came).
  [[nodiscard]] const LeftJoinKeys& keys() const {
    settle();
    return keys_;
  }
  /// The keys of the rows so far, as bytes: one set per key of the join, in order; null for a
  /// probed key (`probed_numbers`), whose set nothing would read.
  [[nodiscard]] std::vector<KeyFilter> key_filters() const;
  /// Says that the rows are every row of the dataset numbered `dataset`, as its scan read them,
  /// with nothing left out: `columns` names, per key of the join, the dataset's stored column its
  /// left side is (empty where it is none).
  void hold_whole_dataset(std::uint64_t dataset, std::vector<std::string> columns) {
    whole_dataset_ = dataset;
    whole_columns_ = std::move(columns);
  }
  /// Whether key `j`'s set holds the key of every value of the dataset's stored column `column`
  /// numbered `dataset`: the rows are every row of that dataset, key `j` is that column, and
  /// every row's value of it has a key. Pushed into a read of that column, the set refuses
  /// nothing, and testing each row against it is work for nothing.
  [[nodiscard]] bool keys_every_value_of(std::size_t j, std::uint64_t dataset, std::string_view column) const;
  /// Per key of the join, where the key is probed, the numbers its rows' keys are found among, for
  /// the joined table's rows to number their own keys in (`FedTableRows`); null for the others.
  /// A key is probed where the set of its keys pushed into the joined table would filter nothing
  /// (a subquery's column that no scan of it reads): its rows' numbers are then not numbered as
  /// they come, each looked up among all the scope's distinct numbers so far, but found among the
  /// table's keys once the table is read (`find_probed`), as a hash join on the smaller side
  /// finds them. A number whose key the table lacks meets nothing, as before.
  [[nodiscard]] std::vector<JoinKeyNumbers*> probed_numbers() const;
  /// Once the joined table's rows have numbered their keys in `probed_numbers`, finds each row's
  /// number of each probed key among them (`JoinKeyNumbers::kNone`: the table lacks it).
  void find_probed();
  /// The error that evaluating the keys over every row key by key, as `run_join` does, meets
  /// first (the first failing row of the first key that fails); none when none fails.
  [[nodiscard]] std::optional<QueryError> failure() const;

 private:
  /// The key number of a row whose key is `value` (`LeftJoinKeys::kNoKey` for a key without a
  /// text), numbering it when new.
  [[nodiscard]] std::uint32_t key_id(const FormulaValue& value);
  /// `key_id` of the number `x`, without a value made where its key is the number itself.
  [[nodiscard]] std::uint32_t number_key_id(double x);

  std::size_t key_column_;
  FlatRows rows_;
  mutable LeftJoinKeys keys_;
  /// While every key taken (on one key of the number kind) is a whole number below
  /// `JoinKeyNumbers::kSmallKeys`: `keys_.of_row` holds the keys themselves, not yet numbered, and
  /// `raw_top_` is one past the largest. Keys of a range they fill enough of are then numbered as
  /// themselves once all are taken, and no key is looked up as it comes.
  mutable bool raw_ = false;
  std::uint32_t raw_top_ = 0;
  std::size_t raw_rows_ = 0;  ///< the rows first in `keys_.of_row` whose keys are held as themselves
  /// Numbers the keys held as themselves in row order, as they would have been numbered as they
  /// came; after it, keys are numbered as they come.
  void leave_raw() const;
  /// Numbers the keys held as themselves: as themselves where they fill a quarter of their range,
  /// else as `leave_raw`.
  void settle() const;
  /// The keys of the `n` rows next to come, numbers at `x`, as a run of doubles takes them: held
  /// as themselves while every key so far is, else numbered one by one.
  void add_number_keys(const double* x, std::size_t n);
  /// In a morsel's sink, rows `begin` to `end` of `run`'s key (its values or doubles; neither: a
  /// blank) held as they stand, and as themselves while every key so far is a small whole number.
  void hold_morsel_keys(const FormulaValue* values, const double* numbers, std::size_t begin, std::size_t end);
  bool from_scan_ = false;  ///< the FROM rows, whose read's morsels it takes
  /// A morsel's sink on a key of another kind than the number: it numbers its keys itself.
  [[nodiscard]] bool numbers_own_keys() const noexcept { return morsel_ && numbers_->kind() != ValueKind::Number; }
  /// A morsel's sink: `raw_` says whether every key so far is held as itself (`keys_` then holds
  /// them, `filter_` their bits), and `morsel_keys_` holds each row's key in one cell.
  bool morsel_ = false;
  FlatRows morsel_keys_;
  std::shared_ptr<JoinKeyFilter> filter_;
  std::shared_ptr<JoinKeyNumbers> numbers_;  ///< the keys' numbers, shared with `keys_`
  std::vector<std::uint32_t> missed_;        ///< the places of a run's keys not found at once
  /// Where the key is a joined table's value: per row of that table (`origin_keys_of_`), its
  /// key's number once a pair has met it (`kUnknownKey` before).
  static constexpr std::uint32_t kUnknownKey = UINT32_MAX - 1;
  const FlatRows* origin_keys_of_ = nullptr;
  std::vector<std::uint32_t> origin_keys_;
  std::vector<FlatRows::Take> takes_;  ///< per cell of a joined run's rows, where it is taken from

  /// Numbers each of `row`'s keys on several keys into `LeftJoinKeys::key_ids` (`kNone` where
  /// it has no text or fails), holding each key's first error.
  void add_key_ids(std::span<const FormulaValue> row);
  /// The number of key `j`'s `value` (none: its evaluation failed with `held`'s error, which is
  /// held when it is the key's first), numbering it and its pushed key when new.
  [[nodiscard]] std::uint32_t key_number(std::size_t j, const FormulaValue* value,
                                         std::expected<FormulaValue, QueryError>& held);
  /// `add_key_ids` of the rows of `run`, each key numbered over the whole run in turn: a key that is
  /// a column read where it stands, any other evaluated over the run at once.
  void add_run_tuples(const ColumnRun& run);
  /// Writes the `n` keys at `x` into `ids` as themselves and pushes them, where each is a whole
  /// number below `JoinKeyNumbers::kSmallKeys`; false (nothing pushed) otherwise.
  bool keys_held_as_themselves(const double* x, std::size_t n, std::uint32_t* ids);
  /// Appends the rows of `run`, the kept values read where they stand.
  void append_run(const ColumnRun& run);

  // On several keys: the join's keys, each key's numbers and pushed keys, and each key's first
  // error.
  std::span<const JoinKey> join_keys_;
  std::optional<formula::EvalContext> context_;
  std::vector<std::shared_ptr<JoinKeyNumbers>> key_numbers_;
  std::vector<std::shared_ptr<JoinKeyFilter>> filters_;
  bool several_keys_ = false;
  std::vector<std::optional<QueryError>> failures_;
  std::vector<std::vector<std::uint32_t>> run_ids_;  ///< per key, its numbers over a run
  struct RunKeys;
  std::shared_ptr<RunKeys> run_keys_;  ///< the keys compiled for runs, and their room

  /// A row's number of a probed key not yet found (`find_probed`).
  static constexpr std::uint32_t kProbed = UINT32_MAX - 1;
  [[nodiscard]] bool probed(std::size_t j) const noexcept { return j < probed_.size() && probed_[j] != 0; }
  /// Holds the number `x` as row `row`'s key `j`, found once the table is read; `kProbed`.
  std::uint32_t probe_later(std::size_t j, std::size_t row, double x);
  std::vector<std::uint8_t> probed_;          ///< per key, whether it is probed
  std::vector<std::vector<double>> probed_x_;  ///< per probed key, per row, its number where `kProbed`
  Row row_;                                          ///< a row of a run, for keys that are no column
  /// With `hold_whole_dataset`: the dataset the rows are every row of, and per key its column.
  std::optional<std::uint64_t> whole_dataset_;
  std::vector<std::string> whole_columns_;
};

/// The WHERE kept above a SELECT's joins, tested on joined rows one at a time: how many were
/// tested, and the first evaluation error, after which none is. `where` and the environment must
/// outlive the object.
struct WhereTest {
  WhereTest(const QueryEnv& env, std::span<const BoundExpr> where);
  /// Whether `row` meets the WHERE (counted in `rows_in`); false once an error is held.
  [[nodiscard]] bool kept(std::span<const FormulaValue> row);

  std::span<const BoundExpr> where;
  formula::EvalContext context;
  std::uint64_t rows_in = 0;
  std::optional<QueryError> failure;
};

/// The rows a SELECT's last join hands on that meet its WHERE kept above the joins: what listing
/// the joined rows and then keeping those that meet the WHERE keeps, without listing the rows it
/// drops. An evaluation error is held (the rows after it are ignored) and given by `finish`, so
/// that an error of the join itself, on a later row, still comes first, as when the join runs to
/// the end before the filter. `where` and the environment must outlive the object.
class WhereRows final : public RowSink {
 public:
  WhereRows(const QueryEnv& env, std::span<const BoundExpr> where);

  [[nodiscard]] std::expected<void, QueryError> add(std::span<const FormulaValue> row) override;
  /// The rows handed on so far, kept or not.
  [[nodiscard]] std::uint64_t rows_in() const noexcept { return test_.rows_in; }
  /// Counts `rows` rows handed on that are known to fail the WHERE without being evaluated.
  void add_refused(std::uint64_t rows) noexcept { test_.rows_in += rows; }
  /// The rows kept, in the order handed on, or the first evaluation error. Once.
  [[nodiscard]] std::expected<std::vector<Row>, QueryError> finish();

 private:
  WhereTest test_;
  std::vector<Row> kept_;
};

/// Whether a SELECT with joins in `order` may hold its FROM rows flat (`FlatJoinRows`) and join
/// them with `run_join_flat`, each join but the last handing its rows on held flat to the next: a
/// FROM dataset and INNER or LEFT joins, in the order the tables are written, each onto a dataset,
/// temp table or subquery on one key whose sides are columns (the left one of the tables before),
/// or on several keys whose right sides are columns.
[[nodiscard]] bool joins_flat(const BoundSelect& select, std::span<const std::size_t> order);

/// Whether a SELECT's WHERE, kept above its joins, may be tested on the joined table's rows of
/// `join` alone (`run_join_where`): an INNER or LEFT join onto a dataset, temp table or subquery
/// on keys whose right sides are columns, without a residual, and a WHERE whose every part is
/// IS [NOT] NULL of one of that table's columns.
[[nodiscard]] bool join_where_tested(const BoundSelect& select, std::size_t join);

/// `run_join` of the last join of a SELECT that `join_where_tested` allows, with the WHERE's
/// `where` as its sink: the same scan, the same rows kept by the WHERE in the same order, the
/// same plan, charges and errors; a joined row the WHERE drops for its table row is never made.
/// Falls back to `run_join` where a scope row has another width or values at the table's place.
[[nodiscard]] boost::asio::awaitable<std::expected<void, QueryError>> run_join_where(
    const QueryEnv& env, const BoundSelect& select, std::size_t join, std::vector<ScanKey> outside_keys,
    std::vector<Row>& rows, PlanNode& plan, WhereRows& where);

/// `run_join` of such a SELECT's join over its FROM rows held flat, with a sink: the same scan of
/// the joined table, the same rows handed on, the same plan and errors.
[[nodiscard]] boost::asio::awaitable<std::expected<void, QueryError>> run_join_flat(
    const QueryEnv& env, const BoundSelect& select, std::size_t join, std::vector<ScanKey> outside_keys,
    FlatJoinRows& rows, PlanNode& plan, RowSink& sink);

}  // namespace tabrix::query
