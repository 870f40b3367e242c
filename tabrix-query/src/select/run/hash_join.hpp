#pragma once
// The hash join of one JOIN, over rows already in memory: the joined table's rows are the build
// side, the scope rows joined so far probe it one by one.
//
// Two rows meet when the `join_key_text`s of their keys are equal byte for byte, key by key; a
// value without a key text (blank, the empty text) meets nothing, not even another blank. Rows
// are keyed by one canonical string per row (the keys' `append_join_key` bytes one after
// another), so a row key costs at most one allocation however many keys the join has, and a
// number is never printed; where the scope keys are numbered already (`LeftJoinKeys`: one key,
// or several as tuples of numbers), a table row is keyed by finding its values among them,
// without bytes.
//
// The output grows by the product of equal keys, so it is charged to the statement's memory
// budget while it grows, beside the cancellation check, and a join whose output does not fit
// fails long before it is built. Rows handed to a sink that holds none (`RowSink::holds_rows`: a
// grouping folds them into its groups, which it charges) are not charged: they are never held.

#include <cstddef>
#include <cstdint>
#include <variant>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-query/select/bind/bound_expr.hpp"
#include "tabrix-query/select/bind/join_bind.hpp"
#include "tabrix-query/select/rows/flat_rows.hpp"
#include "tabrix-query/select/rows/row_keys.hpp"
#include "tabrix-query/select/rows/row_sink.hpp"
#include "tabrix-query/select/run/host.hpp"
#include "tabrix-query/select/run/join_key_filter.hpp"
#include "select/run/memory_budget.hpp"

namespace tabrix::query {

/// Joins the scope rows `rows` (consumed) with the joined table's own rows `table_rows` by
/// `join`'s keys (`left` on a scope row, `right` on a table row), its residual and its kind.
/// A joined row is the scope row with the table row's values at `first_column` onwards; a pair
/// whose residual is not true is dropped and does not count as a match.
///
/// Output order: for each scope row in order, its joined rows in table-row order, or (LEFT and
/// FULL) the scope row itself when nothing matched; then, for FULL, each unmatched table row in
/// order as a row of `scope_width` blanks with its values at `first_column` onwards.
///
/// Charges: `table_rows` to the memory budget before probing; the output in batches of
/// `kRowsPerRunningCheck` as it grows (and what remains at the end), each batch beside a call of
/// the host's `check_running`. Errors: evaluation of the keys and the residual, the host's
/// cancellation, the memory budget's message (50004).
[[nodiscard]] std::expected<std::vector<Row>, QueryError> hash_join(const QueryEnv& env, const JoinSpec& join,
                                                                    std::size_t first_column, std::size_t scope_width,
                                                                    std::vector<Row> rows,
                                                                    std::span<const Row> table_rows);

/// The distinct tuples of key numbers (one `JoinKeyNumbers` number per key) of a join on several
/// keys, numbered 0, 1, … in the order first met: two rows meet exactly when their tuples are
/// equal, since each key's number is equal exactly when its key text is. A row's key then costs a
/// lookup of a few words, not its keys' bytes made and hashed.
class JoinKeyTuples {
 public:
  static constexpr std::uint32_t kNone = UINT32_MAX;

  /// The number of `ids` (one per key, as many each time), numbering it when new.
  [[nodiscard]] std::uint32_t add(std::span<const std::uint32_t> ids) {
    for (std::size_t j = 0; j < ids.size(); ++j) mark_met(j, ids[j]);
    if (ids.size() != 2) return tuples_.add(bytes_of(ids)).first;
    return pairs_.add(word_of(ids), static_cast<std::uint32_t>(pairs_.size())).first;
  }
  /// `add` of the tuple of each of `n` rows into `out`, row `i`'s key `j` being `ids[j][i]`, in
  /// row order; `kNone` for a row one of whose keys is `kNone`. Two keys' slots are looked up a
  /// few rows ahead, so that their reads overlap.
  void add_rows(std::span<const std::vector<std::uint32_t>> ids, std::size_t n, std::uint32_t* out);
  /// As `add_rows`, with `find` in place of `add`: a tuple never added, or one with a `kNone`
  /// key, is `kNone`. On up to `threads` of the query's workers, in ranges of `kProbeRangeRows`.
  void find_rows(std::span<const std::vector<std::uint32_t>> ids, std::size_t n, std::uint32_t* out,
                 std::size_t threads = 1) const;
  /// The number of `ids` when it was added; `kNone` otherwise.
  [[nodiscard]] std::uint32_t find(std::span<const std::uint32_t> ids) const {
    for (std::size_t j = 0; j < ids.size(); ++j) {
      if (!met(j, ids[j])) return kNone;
    }
    if (ids.size() == 2) return pairs_.find(word_of(ids)).value_or(kNone);
    return tuples_.find(bytes_of(ids)).value_or(kNone);
  }
  [[nodiscard]] std::size_t size() const noexcept { return pairs_.size() + tuples_.size(); }

 private:
  /// `find_rows` of rows `from` to `to` on the calling thread.
  void find_range(std::span<const std::vector<std::uint32_t>> ids, std::size_t from, std::size_t to,
                  std::uint32_t* out) const;
  static std::string_view bytes_of(std::span<const std::uint32_t> ids) noexcept {
    return {reinterpret_cast<const char*>(ids.data()), ids.size_bytes()};
  }
  static std::uint64_t word_of(std::span<const std::uint32_t> ids) noexcept {
    return std::uint64_t{ids[0]} << 32 | ids[1];
  }
  /// Whether some tuple added has `id` as its key `j`.
  [[nodiscard]] bool met(std::size_t j, std::uint32_t id) const noexcept {
    return j < met_.size() && id / 64 < met_[j].size() && ((met_[j][id / 64] >> (id % 64)) & 1) != 0;
  }
  void mark_met(std::size_t j, std::uint32_t id) {
    if (id == kNone) return;
    if (j >= met_.size()) met_.resize(j + 1);
    std::vector<std::uint64_t>& bits = met_[j];
    if (id / 64 >= bits.size()) bits.resize(std::max<std::size_t>(id / 64 + 1, 2 * bits.size()), 0);
    bits[id / 64] |= std::uint64_t{1} << (id % 64);
  }

  // Two keys, most joins on several, make one word; more, their bytes.
  WordIds pairs_;
  /// Per key, a bit per key number that some tuple holds: a row of the scope whose key number no
  /// table row shares, most of a join onto a filtered or smaller table, is refused from these few
  /// bytes, which the cache holds, without its tuple hashed and looked up in slots it does not.
  std::vector<std::vector<std::uint64_t>> met_;
  KeyIds tuples_;
  std::vector<std::uint64_t> hashes_;  ///< `add_rows`' room
};

/// The scope rows' keys of a join, made once: each distinct row key (the `append_join_key` bytes
/// of every key's `left`, in order) and which of them each row has.
struct LeftJoinKeys {
  static constexpr std::uint32_t kNoKey = UINT32_MAX;  ///< the row has a key without a text
  /// May be left empty where `numbers` is set: a join on one key finds the table rows' keys by
  /// their numbers and never reads the bytes.
  std::vector<std::string> distinct;
  std::vector<std::uint32_t> of_row;  ///< per scope row, an index into `distinct` or `kNoKey`
  /// For a join on one key, what numbered the keys (a key's number is its index in `distinct`):
  /// the joined table's rows are then keyed by finding their keys among the scope rows' own, and
  /// a row whose key no scope row has is left out of the build side at once.
  std::shared_ptr<const JoinKeyNumbers> numbers;
  /// For a join on several keys whose right sides are columns, what numbered each key's values
  /// (as `numbers` does for one) and the rows' tuples of those numbers, by which a row's key is
  /// numbered (`distinct` is left empty): the joined table's rows are keyed by finding each of
  /// their keys among the scope rows' and then their tuple.
  std::vector<std::shared_ptr<const JoinKeyNumbers>> key_numbers;
  std::shared_ptr<const JoinKeyTuples> tuples;
  /// Instead of `tuples` and `of_row` (left empty), for scope rows held flat: per key, each row's
  /// number among `key_numbers` of that key (`JoinKeyNumbers::kNone`: no text). The tuples are
  /// then those of the joined table's rows, numbered as the table is built on, and each scope row
  /// finds its own among them: a table smaller than the scope, as joined tables mostly are, is
  /// hashed instead of every distinct tuple of the scope.
  std::vector<std::vector<std::uint32_t>> key_ids;

  /// The number of distinct keys.
  [[nodiscard]] std::size_t count() const noexcept {
    return numbers ? numbers->size() : tuples ? tuples->size() : distinct.size();
  }
};

/// As above with the scope rows' keys already made. The keys are then not evaluated again, so
/// evaluating them must have succeeded on every row, and each distinct key is looked up once.
/// `left_keys` whose `of_row` has another length than `rows` are ignored and the keys evaluated.
/// With a `sink`, the joined rows go to it in the output order and none are returned; they are
/// charged as the output would be where the sink holds rows, and the sink's errors end the join.
[[nodiscard]] std::expected<std::vector<Row>, QueryError> hash_join(const QueryEnv& env, const JoinSpec& join,
                                                                    std::size_t first_column, std::size_t scope_width,
                                                                    std::vector<Row> rows,
                                                                    std::span<const Row> table_rows,
                                                                    const LeftJoinKeys& left_keys,
                                                                    RowSink* sink = nullptr);

/// `hash_join` with a `sink` over scope rows held flat (`table_rows` consumed): scope row r is
/// `rows`' row r with blanks up to `scope_width`. The same rows go to the sink in the same order,
/// charged and checked as there, with the same errors; the number of rows handed on. To a sink
/// that takes joined rows in parts, a row a LEFT join keeps unmatched comes in a run too, as a
/// pair with a row of blanks added past the table's own (no key meets it, and the table part of
/// every such pair is blank). On several keys (`LeftJoinKeys::key_ids`), the tuples are made
/// from `table_rows` and each scope row's found among them.
/// `left_keys.of_row` must have a key per row. Not for FULL joins.
[[nodiscard]] std::expected<std::uint64_t, QueryError> hash_join_flat(const QueryEnv& env, const JoinSpec& join,
                                                                      std::size_t first_column,
                                                                      std::size_t scope_width, const FlatRows& rows,
                                                                      std::vector<Row> table_rows,
                                                                      const LeftJoinKeys& left_keys, RowSink& sink);

/// The joined table's rows of a flat join (`hash_join_flat_fed`) as its scan hands them on (as the
/// scan's sink), so that no list of them is made: held flat as they come, each row's key found
/// among the scope rows' numbered keys, and the estimate `charge_rows` makes of the listed rows
/// sampled from the same rows. Rows of more than one width are listed instead. `join` (one key
/// whose right side is a column, numbered in `left_keys`, or several whose right sides are columns,
/// numbered key by key in `left_keys.key_numbers`) and `env` must outlive the object. On several
/// keys a row's keys are found key by key, read where they stand in a run, and the rows' tuples
/// numbered as they come, as `hash_join_flat` numbers those of listed rows: a grouped subquery's
/// result is keyed straight from its columns.
class FedTableRows final : public RowSink {
 public:
  /// `probed`: per key, where the scope rows' numbers of that key are found among the table's
  /// (`FlatJoinRows::probed_numbers`), the numbers each row's key is numbered in instead of found
  /// (null, or past its end: found among the scope's); they must outlive the object.
  FedTableRows(const QueryEnv& env, const JoinSpec& join, const LeftJoinKeys& left_keys,
               std::vector<JoinKeyNumbers*> probed = {});

  [[nodiscard]] std::expected<void, QueryError> add(std::span<const FormulaValue> row) override;
  /// As `add` of each row, the key and the values read where they stand.
  [[nodiscard]] std::expected<void, QueryError> add_columns(const ColumnRun& run) override;

  /// What `estimate_rows_bytes` gives for the rows taken.
  [[nodiscard]] std::uint64_t rows_bytes() const noexcept;

  FlatRows rows;
  /// Per row of `rows`, its key's number among the scope keys (on several keys, its tuple's in
  /// `tuples`), or `JoinKeyNumbers::kNone`.
  std::vector<std::uint32_t> key_of_row;
  /// On several keys, the tuples of the rows' key numbers, numbered in the order first met.
  std::shared_ptr<JoinKeyTuples> tuples;
  /// All the rows taken, once one of them had another width than the first.
  std::optional<std::vector<Row>> listed;
  /// The first key that failed to evaluate; the rows after it are ignored.
  std::optional<QueryError> failure;

 private:
  /// On several keys, the numbers of key `j`'s values of the `n` rows of `run` from its column
  /// at `p` into `ids`: a text met before in the run's column found by its own bytes, without its
  /// key text made again.
  void find_key_column(std::size_t j, const ColumnRun::PositionColumns& columns, std::size_t p, std::size_t begin,
                       std::size_t n, std::uint32_t* ids);

  const JoinSpec& join_;
  formula::EvalContext context_;
  /// Key `j`'s number of `value`: numbered where the key is probed, else found among the scope's.
  [[nodiscard]] std::uint32_t key_number(std::size_t j, const formula::FormulaValue& value);
  /// `key_number` of each probed key of a row taken whole, whose keys are found later.
  void number_probed(std::span<const formula::FormulaValue> row);

  const LeftJoinKeys& left_keys_;
  std::vector<JoinKeyNumbers*> probed_;
  RowsEstimate estimate_;  ///< of every row taken
  std::vector<std::uint32_t> row_ids_;               ///< a row's keys' numbers, on several keys
  std::vector<std::vector<std::uint32_t>> run_ids_;  ///< per key, its numbers over a run
  std::vector<TextKeyMemo> text_memo_;  ///< per key, the texts found so far
  std::vector<TextKeyMemo::Look> looks_;
};

/// `hash_join_flat` over the joined table's rows as `table` took them from the scan: the same
/// rows go to the sink in the same order, charged and checked as there, with the same errors.
/// `table.rows` may gain the row of blanks a LEFT join's unmatched rows pair with.
[[nodiscard]] std::expected<std::uint64_t, QueryError> hash_join_flat_fed(const QueryEnv& env, const JoinSpec& join,
                                                                          std::size_t first_column,
                                                                          std::size_t scope_width,
                                                                          const FlatRows& rows, FedTableRows& table,
                                                                          const LeftJoinKeys& left_keys,
                                                                          RowSink& sink);

/// The joined table's rows as a join whose WHERE reads nothing but them needs them
/// (`hash_join_tested`): per row that some scope row's key meets, its key's number, what its values
/// add to a joined row's estimate and whether the WHERE holds on a joined row with its values;
/// only the rows on which it holds are kept whole. The rows come as the scan would return them
/// (as its sink), so the estimates sample the same rows. `join` (one key numbered in `left_keys`,
/// or several whose right sides are columns, numbered there as tuples), `where` and `env` must
/// outlive the object; the WHERE must read only the table's
/// positions of the scope row and never fail to evaluate.
class TestedTableRows final : public RowSink {
 public:
  TestedTableRows(const QueryEnv& env, const JoinSpec& join, std::size_t first_column, std::size_t scope_width,
                  std::span<const BoundExpr> where, const LeftJoinKeys& left_keys);

  [[nodiscard]] std::expected<void, QueryError> add(std::span<const FormulaValue> row) override;
  /// As `add` of each row, the key and the values read where they stand: a row is made only
  /// where it is sampled, tested or kept.
  [[nodiscard]] std::expected<void, QueryError> add_columns(const ColumnRun& run) override;

  /// What `estimate_rows_bytes` gives for the rows taken.
  [[nodiscard]] std::uint64_t rows_bytes() const noexcept;

  /// A taken row that a scope key meets, in the order taken (before `finish`: every row taken).
  struct Keyed {
    std::uint32_t key = 0;      ///< its key's number among the scope keys (`kNotKept` before `finish`: a number)
    std::uint32_t width = 0;    ///< its values
    std::uint32_t kept = 0;     ///< its place in `kept`, or `kNotKept` when the WHERE is false on it
    std::uint64_t bytes = 0;    ///< the estimate of its values placed from `first_column` on
  };
  static constexpr std::uint32_t kNotKept = UINT32_MAX;

  /// Finds the keys of the rows taken whose key is a number, all at once: one by one as they
  /// came, each waited for its own read at random. Once, after the last row is taken.
  void finish();

  /// With `finish` done.
  [[nodiscard]] std::span<const Keyed> keyed() const noexcept { return keyed_; }
  [[nodiscard]] std::span<const Row> kept() const noexcept { return kept_; }

 private:
  /// What `add` does with a row of `width` values whose key is `key` (none: on several keys,
  /// whose tuple's number is `tuple`): `value_at(i)` is its value i, `row_of()` the row itself.
  template <class ValueAt, class RowOf>
  std::expected<void, QueryError> take(const FormulaValue* key, std::uint32_t tuple, std::size_t width,
                                       const ValueAt& value_at, const RowOf& row_of);

  const JoinSpec& join_;
  formula::EvalContext context_;
  std::size_t first_column_;
  std::span<const BoundExpr> where_;
  const LeftJoinKeys& left_keys_;
  Row scratch_;  ///< a scope row of blanks with a row taken placed at `first_column`
  std::size_t placed_end_;
  /// The table positions the WHERE's IS NULL tests read; its answer per pattern of which of them
  /// are empty, found by evaluating it on the first row of each pattern (none: no memo).
  std::vector<std::size_t> tested_;
  std::vector<std::int8_t> answers_;
  RowsEstimate estimate_;  ///< of every row taken
  std::vector<Keyed> keyed_;
  std::vector<double> numbers_;  ///< per entry of `keyed_`, its key where that is a number not yet found
  std::vector<Row> kept_;
  Row row_;  ///< a row of a run, made where one is needed
  std::vector<std::uint32_t> tuple_ids_;  ///< on several keys, a row's keys' numbers
};

/// What `hash_join_tested` handed on: every joined row, and those of them given to the sink.
struct TestedJoinCounts {
  std::uint64_t joined = 0;
  std::uint64_t passed = 0;
};

/// `hash_join` with a sink that is a WHERE reading only the joined table's values (a LEFT JOIN
/// … WHERE table IS NULL, say), over `table` taken from the joined table's scan: the same joined
/// rows in the same order, the same charges and checks, but a pair whose table row fails the
/// WHERE is only counted, never made. The pairs on which the WHERE holds, and the unmatched scope
/// rows of a LEFT join, go to `sink`. Every scope row must have `scope_width` values;
/// `left_keys.of_row` a key per row. Not for FULL joins nor joins with a residual.
[[nodiscard]] std::expected<TestedJoinCounts, QueryError> hash_join_tested(const QueryEnv& env, const JoinSpec& join,
                                                                           std::size_t first_column,
                                                                           std::size_t scope_width,
                                                                           std::span<const Row> rows,
                                                                           const TestedTableRows& table,
                                                                           const LeftJoinKeys& left_keys,
                                                                           RowSink& sink);

}  // namespace tabrix::query
