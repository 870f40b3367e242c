#pragma once
// What a script run reaches beyond the query engine: the caller's environment (`RunHost`: temp
// tables, replay queries, dataset changes, read estimates, besides everything a query reads
// through `QueryHost`) and the receiver of everything the run produces (`RunSink`). Every caller
// of a run (a Workbench tab, an Ask question, a query dataset's refresh, a write-back run, the
// query routes) implements both; the runner holds them by reference for one run and never
// releases them.
//
// The executor's names stand for the run's operations of the same meaning: `check_running` is
// the check before each statement, `open_dataset` finds the datasets of a name, `temp_table`
// finds a temp table for reading and binding, `limits` gives the run's limits.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tabrix-core/json/value.hpp"
#include "tabrix-query/run/dataset_reads.hpp"
#include "tabrix-query/select/bind/bound_expr.hpp"
#include "tabrix-query/select/rows/temp_rows.hpp"
#include "tabrix-query/select/run/plan_nodes.hpp"
#include "tabrix-query/syntax/tree.hpp"

namespace tabrix::query {

/// A temp table as the host stores it: its columns and its rows (shared blocks; see `TempRows`).
struct TempTable {
  std::vector<ResultColumn> columns;
  TempRows rows;
};

/// The tab's temp tables as the host summarises them; the runner hands the value to the sink
/// unread.
using TempTableList = core::json::Value;

/// A stored replay query as `find_replay` gives it.
struct ReplayQuery {
  std::string name;
  std::optional<std::string> folder;
  std::string text;  ///< the whole CREATE REPLAY … END statement
  /// Neither its body nor any replay query it runs changes a dataset (the store keeps this
  /// current when a replay query it runs changes).
  bool read_only = false;
  std::uint64_t id = 0;
  std::vector<std::string> parameters;  ///< the host's summaries, in declared order; not read by the run
};

/// What CREATE [OR ALTER] REPLAY asks the host to store.
struct ReplaySaveRequest {
  std::string name;
  std::vector<Param> params;
  std::string text;  ///< the statement's whole source text, CREATE to END
  std::optional<std::string> folder;
  bool or_alter = false;
  /// What the run found: the body changes no dataset and every replay query it runs was found
  /// read-only. The store makes it transitive for callees saved later.
  bool read_only = false;
};

/// Where the host saved a replay query.
struct SavedReplay {
  std::string name;
  std::optional<std::string> folder;
};

/// A (column name, value) pair of a record edit, in the statement's order.
using EditField = std::pair<std::string, FormulaValue>;

namespace record_edit {
struct Insert {
  std::vector<EditField> fields;
};
// A record's id belongs to the generation it was read in: once a replacing import publishes
// another, the same id names another record, so the edit names the generation it was read in.
struct Update {
  std::vector<EditField> fields;
  std::uint64_t record = 0;
  std::uint64_t version = 0;     ///< as the statement read it
  std::uint32_t generation = 0;  ///< of the dataset read the statement found the record in
};
struct Delete {
  std::uint64_t record = 0;
  std::uint64_t version = 0;
  std::uint32_t generation = 0;
};
}  // namespace record_edit

/// One change of one dataset record; a statement's edits go to the host as one batch.
using RecordEdit = std::variant<record_edit::Insert, record_edit::Update, record_edit::Delete>;

/// The host's answer to a batch of record edits.
struct ChangeOutcome {
  /// Groups of records left alone: (reason, count), in the host's order.
  std::vector<std::pair<std::string, std::uint64_t>> not_changed;
  std::string commit;           ///< names the commit that holds the changes
  std::uint64_t changed = 0;    ///< records changed
  std::uint64_t unchanged = 0;  ///< records that already held the new values
  std::uint64_t version = 0;    ///< the dataset's version once the commit was made
};

/// The host's estimate for reading one table of a dataset under the planner's conditions.
struct ReadEstimate {
  bool known = false;
  std::uint64_t rows = 0;
  std::vector<std::string> indexes;  ///< indexes that could serve the read
};

/// The environment of a run (see the header comment for the operations it shares with the
/// executor). Awaitable operations are awaited one at a time from the run's task.
class RunHost : public QueryHost {
 public:
  /// A temp table (name without "#") as a copy to change; none when the tab has none.
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<std::optional<TempTable>, QueryError>> get_temp_table(
      std::string name) = 0;
  /// Creates or replaces a temp table. `dataset_ids` lists the datasets its rows were read from
  /// when SELECT … INTO makes it, and is empty when a change stores it back.
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<void, QueryError>> put_temp_table(
      std::string name, TempTable table, std::vector<std::uint64_t> dataset_ids) = 0;
  /// Removes a temp table; whether it existed.
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<bool, QueryError>> drop_temp_table(std::string name) = 0;
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<TempTableList, QueryError>> list_temp_tables() = 0;
  /// The replay query an EXEC names, among those the caller may run; none when there is none.
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<std::optional<ReplayQuery>, QueryError>> find_replay(
      ReplayName name) = 0;
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<SavedReplay, QueryError>> save_replay(
      ReplaySaveRequest request) = 0;
  /// Removes a replay query; whether it existed.
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<bool, QueryError>> drop_replay(ReplayName name) = 0;
  /// Commits one statement's edits of the dataset numbered `dataset`; refuses callers that may
  /// only view it.
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<ChangeOutcome, QueryError>> apply_record_edits(
      std::uint64_t dataset, std::vector<RecordEdit> edits) = 0;
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<ReadEstimate, QueryError>> estimate_read(
      std::uint64_t dataset, std::vector<BoundExpr> conditions) = 0;
};

/// The index names a bind-only run found for one dataset.
struct DatasetIndexes {
  std::vector<std::string> names;
  std::uint64_t dataset = 0;
};

/// One statement as a bind-only run describes it. Member order is that of its report.
struct StatementBinding {
  /// The read estimates of the datasets the query reads, summed; only when each gave one (0 for
  /// a query over no dataset); none for other statements.
  std::optional<std::uint64_t> estimated_rows;
  std::string canonical_text;
  std::vector<DatasetRead> reads;
  std::vector<ResultColumn> columns;
  std::vector<DatasetIndexes> indexes;
  std::uint64_t statement = 0;  ///< the statement's number in the run, from 1
  bool row_level = false;       ///< some SELECT block neither groups nor totals
};

/// Everything a run produces, in the order it arises. Calls never fail; what they are handed is
/// borrowed for the call.
class RunSink {
 public:
  virtual ~RunSink() = default;
  virtual void result_start(std::span<const ResultColumn> columns) = 0;
  virtual void result_row(std::span<const FormulaValue> row) = 0;
  virtual void result_end(std::uint64_t rows_shown, bool truncated) = 0;
  virtual void message(std::string_view text) = 0;
  virtual void plan(const PlanNode& plan) = 0;
  virtual void temp_tables(const TempTableList& tables) = 0;
  /// Batch `number` (from 1) begins at UTF-16 offset `start` of the script.
  virtual void batch_start(std::uint64_t number, std::uint64_t start) = 0;
  virtual void error(const QueryError& error) = 0;
  virtual void statement_bound(const StatementBinding& binding) = 0;
  /// Whether the sink holds output its reader has not made room for yet: the runner then awaits
  /// `wait_for_room` before it hands on more rows, so that a slow reader slows the run instead of
  /// letting its output pile up. Never, by default.
  [[nodiscard]] virtual bool backlogged() const { return false; }
  /// Waits until the reader has made room for what the sink holds; at once by default.
  [[nodiscard]] virtual boost::asio::awaitable<void> wait_for_room() { co_return; }
};

}  // namespace tabrix::query
