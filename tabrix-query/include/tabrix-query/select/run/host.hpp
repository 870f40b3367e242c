#pragma once
// What the request that runs a query hands the engine, and the records all steps share: the
// environment of one statement, the interface to the request, the request's limits, the error,
// temp tables and scans as the host delivers them (the dataset tables, rows and clock texts are
// under table/).
//
// Nothing here does work beyond construction, copying and release.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "tabrix-formula/functions.hpp"
#include "tabrix-formula/value.hpp"
#include "tabrix-query/script_error.hpp"
#include "tabrix-query/select/bind/index_keys.hpp"
#include "tabrix-query/syntax/tree.hpp"
#include "tabrix-query/table/dataset_table.hpp"

namespace tabrix::query {

using formula::FormulaValue;

/// Every step of binding and running a query reports this one error record: message, span of the
/// syntax node concerned (0..0 when no query text is concerned) and number.
using QueryError = ScriptError;

/// Numbers of the query engine's own errors, beside those of `ScriptErrorNumber`.
enum QueryErrorNumber : std::uint32_t {
  kQueryMisplacedTotal = 147,        ///< a total or across-rows function where it cannot stand
  kQueryAmbiguousColumn = 209,       ///< a column name found in more than one table
  kQueryUnknownTable = 4104,         ///< a qualifier naming no table; an ON reading a later table
  kQueryNotGrouped = 8120,           ///< a column neither grouped nor inside a total
  kQueryPersonalData = 50003,        ///< a column withheld as personal data
  kQueryLimit = 50004,               ///< a limit or the memory budget exceeded
  kQueryCannotRun = 50006,           ///< a statement that cannot run as written
};

/// What a column or an expression holds. The codes are those the planner's join keys use.
enum class ValueKind : std::uint8_t { Text = 0, Number = 1, Date = 2, Boolean = 3, Mixed = 4 };

/// The value kind of a formula field type (any is mixed).
[[nodiscard]] ValueKind value_kind_of(formula::FormulaType type) noexcept;

struct AskLimits;
class TempRows;

/// The request's limits. Fields keep their positions in the record the request handlers build;
/// the query engine reads `max_statement_rows_read`, `max_memory_bytes`, `max_joins`,
/// `max_nesting`, `max_join_key_values`, `max_set_selects`, `max_run_rows_read` and the script
/// runner `workers`. The defaults
/// are those of the query routes.
struct QueryLimits {
  std::uint64_t max_statement_rows_read = 50'000'000;           ///< 1: records one statement decodes
  std::uint64_t max_memory_bytes = 536'870'912;                  ///< 2: a statement's memory budget
  std::uint64_t max_result_rows = 2'000'000;                     ///< 3: rows shown per result set
  std::uint64_t max_result_sets = 50;                            ///< 4
  std::uint64_t max_joins = 8;                                   ///< 5: JOINs in one SELECT
  std::uint64_t max_nesting = 3;                                 ///< 6: subquery nesting
  std::uint64_t max_exec_depth = 4;                              ///< 7
  std::uint64_t max_list_values = 1'000;                         ///< 8
  std::uint64_t max_join_key_values = 50'000;                    ///< 9: key set a scan answers by index
  std::uint64_t max_rows_changed = 10'000;                       ///< 10
  std::uint64_t max_temp_table_rows = 2'000'000;                 ///< 11
  std::uint64_t max_set_selects = std::numeric_limits<std::uint64_t>::max();    ///< 12
  std::uint64_t max_run_rows_read = std::numeric_limits<std::uint64_t>::max();  ///< 13
  /// 14: the question's limits when the run answers an Ask question (`cap_for_ask`); none
  /// otherwise.
  std::shared_ptr<const AskLimits> ask;
  /// 15: when the run must stop, on the monotonic clock, so that setting the machine's clock
  /// neither ends a run early nor lets it run on; `time_point::max()` for a run without one. The
  /// host's `check_running` compares against it (`check_running_at`).
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  /// 16: how many threads may do one statement's work at once (`QueryEnv::workers`, as
  /// `statement_workers` reads it). One unless the request handlers set it: the query routes give
  /// the server's `query_workers` setting; one is kept for tests and one-thread comparisons.
  std::uint64_t workers = 1;
};

/// What a host's `check_running` answers at `now`: "Query was cancelled" (50008) when the run is
/// `cancelled`; else, once `now` is later than `limits.deadline` (the deadline itself is still in
/// time), "The script ran out of time. Narrow it with WHERE or TOP, or split it into smaller steps"
/// (50004); else nothing. Both errors have the span 0..0.
[[nodiscard]] std::expected<void, QueryError> check_running_at(const QueryLimits& limits, bool cancelled,
                                                               std::chrono::steady_clock::time_point now);

// ---- Datasets and temp tables as the host delivers them ----

/// Where a column's values come from: a column of a stored dataset.
struct ColumnOrigin {
  std::string column;
  std::uint64_t dataset = 0;

  friend bool operator==(const ColumnOrigin&, const ColumnOrigin&) = default;
};

/// A column of a temp table, with the dataset column it passes on unchanged, if any.
struct TempColumn {
  std::string name;
  ValueKind kind = ValueKind::Mixed;
  std::optional<ColumnOrigin> origin;
};

/// A temp table of the tab, as binding sees it (the rows come through `read_temp_table`).
struct TempTableInfo {
  std::string name;  ///< without "#"
  std::vector<TempColumn> columns;
};

// ---- Scans ----

namespace index_condition {
/// Either bound may be missing; each says whether it is inclusive.
struct Range {
  std::optional<IndexKey> lower;
  bool lower_inclusive = false;
  std::optional<IndexKey> upper;
  bool upper_inclusive = false;
};
/// The column equals one of the keys.
struct Equals {
  IndexKeys keys;
};
struct IsBlank {};
/// The column's text starts with `prefix`.
struct Prefix {
  std::string prefix;
};
}  // namespace index_condition

/// A condition on one stored column of a dataset that a field index can answer.
struct IndexCondition {
  std::string column;
  std::variant<index_condition::Range, index_condition::Equals, index_condition::IsBlank,
               index_condition::Prefix>
      test;
};

/// What one dataset read reports. Member order is that of its JSON form.
struct ScanStats {
  std::string dataset;
  /// One text per index lookup, each starting with the column's name and a space.
  std::vector<std::string> indexes;
  std::optional<std::uint64_t> candidates;
  std::uint64_t chunks_read = 0;
  std::uint64_t chunks_total = 0;
  std::uint64_t rows_parsed = 0;
  std::uint64_t rows_out = 0;
  std::uint64_t manifest_version = 0;
};

/// A dataset read's request; defined with the scan, which alone builds one.
struct DatasetReadRequest;

/// A dataset read's answer: what it reports and the rows the scan's row builder kept.
struct DatasetReadResult {
  ScanStats stats;
  std::vector<Row> rows;
};

// ---- The host ----

/// A declared variable's value: a scalar or a list of scalars.
using DeclaredValue = std::variant<FormulaValue, std::vector<FormulaValue>>;
/// The run's declared variables by lower-cased name.
using QueryVariables = std::unordered_map<std::string, DeclaredValue>;

/// The interface through which the query engine reaches the request that runs it. One object per
/// request; it outlives every statement of the run. `clock_texts`, `limits`, `check_running` and
/// `table_filter` may be called from any thread; the asynchronous operations are awaited on the
/// run's executor, one at a time per statement.
class QueryHost {
 public:
  virtual ~QueryHost() = default;

  /// Slot 0: copies of the run's clock texts.
  [[nodiscard]] virtual ClockTexts clock_texts() const = 0;
  /// Slot 1: the request's limits, the same record for the whole run.
  [[nodiscard]] virtual const QueryLimits& limits() const = 0;
  /// Slot 2: nothing while the run may go on; the host's cancellation or deadline error (span
  /// 0..0) otherwise.
  [[nodiscard]] virtual std::expected<void, QueryError> check_running() const = 0;
  /// Slot 3: the datasets of this name that the caller can open (any folder).
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<std::vector<DatasetTableView>, QueryError>>
  open_dataset(std::string name) = 0;
  /// Slot 4: reads a dataset for a scan; the request's row builder may be called from several
  /// threads at once.
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<DatasetReadResult, QueryError>>
  read_dataset_rows(std::shared_ptr<DatasetReadRequest> request) = 0;
  /// Slot 5: a temp table's rows (name without "#"), a copy that shares the stored blocks; none
  /// when it is gone.
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<std::optional<TempRows>, QueryError>>
  read_temp_table(std::string name) = 0;
  /// Slot 6: a temp table's columns for binding; none when the tab has none of that name.
  [[nodiscard]] virtual boost::asio::awaitable<std::optional<TempTableInfo>> temp_table(std::string name) = 0;
  /// Slot 14: a copy of the run's table filter for the dataset with this number, if any.
  [[nodiscard]] virtual std::optional<Expr> table_filter(std::uint64_t dataset) const = 0;
  /// How many records the dataset `view` (as `open_dataset` gave it) holds, as the host knows
  /// without reading them, for the engine's estimates alone: a read may give other rows (a row
  /// filter, the caller's restrictions). None where the host does not know, as by default. Awaited
  /// on the run's executor; `view` must outlive the call.
  [[nodiscard]] virtual boost::asio::awaitable<std::optional<std::uint64_t>> dataset_records(const DatasetTableView& view);
  /// As `dataset_records`, the rows of the temp table `name` (without "#"), where the host knows
  /// them without reading the table; none by default.
  [[nodiscard]] virtual boost::asio::awaitable<std::optional<std::uint64_t>> temp_table_records(std::string name);
};

/// The most threads one statement's work runs on.
inline constexpr std::size_t kMostQueryWorkers = 8;

/// The threads a statement runs on unless told otherwise: the cores this process may run on (its
/// CPU affinity), at least 1 and at most `kMostQueryWorkers`.
[[nodiscard]] std::size_t default_query_workers() noexcept;

/// The threads a statement of a run under `limits` runs on: `limits.workers`, at least 1 and at
/// most `kMostQueryWorkers`.
[[nodiscard]] std::size_t statement_workers(const QueryLimits& limits) noexcept;

/// The environment of one query statement, built by the script runner and handed by reference to
/// every step; the steps never change it. Everything referenced outlives the statement. The
/// counters are shared with the run and only grow while the statement runs.
struct QueryEnv {
  ClockTexts clock;
  QueryHost& host;
  const QueryVariables& variables;
  std::atomic<std::uint64_t>& memory_bytes;         ///< the statement's memory estimate
  std::atomic<std::uint64_t>& statement_rows_read;  ///< records this statement decoded
  std::atomic<std::uint64_t>& run_rows_read;        ///< records the whole run decoded
  /// How many threads may do the statement's work at once, the statement's own among them (at
  /// most `kMostQueryWorkers` are used). At 1 every step runs on the statement's thread. The
  /// answers, errors and charges are the same at any number.
  std::size_t workers = 1;
  /// Whether the filtered tables of a SELECT's INNER joins prune the reads of the tables they join
  /// onto before those are read (the answer is the same either way); off only to compare with the
  /// joins run as written.
  bool prune_joins = true;

  [[nodiscard]] formula::EvalContext eval_context() const noexcept { return clock.eval_context(); }
};

}  // namespace tabrix::query
