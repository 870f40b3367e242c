#pragma once
// Running a QVQL script for a caller: the script cut into GO batches, each batch's statements run
// one after another against the caller's host, everything they produce handed to its sink as it
// arises. The first failing statement ends its batch (its error goes to the sink); the next batch
// still runs; nothing already done is undone. Variables live for one batch; temp tables live in
// the host and outlive the run.
//
// A run is one asynchronous task: statements run strictly in turn and every host and planner
// step is awaited before the next, so the context needs no lock. Only the reading counters are
// shared, with the executor's threads (atomic additions). EXEC runs a replay query's statements
// through `run_statement` again, on the same context.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tabrix-query/run/run_host.hpp"
#include "tabrix-query/run/typed_values.hpp"
#include "tabrix-query/select/run/plan_nodes.hpp"
#include "tabrix-query/syntax/tree.hpp"

namespace tabrix::query {

/// The declared variables of the running batch (or replay body): their values, which queries
/// read, and their declared types, which SET converts to. Both maps share the lower-cased key.
struct RunVariables {
  QueryVariables values;
  std::unordered_map<std::string, TypeName> types;

  void clear() {
    values.clear();
    types.clear();
  }
  [[nodiscard]] bool contains(const std::string& key) const { return values.contains(key); }
};

/// A query's result as the run passes it on: its columns, its rows and the ids of the datasets it
/// read (ascending, without repeats; empty where nothing asks for them).
struct ResultSet {
  std::vector<ResultColumn> columns;
  std::vector<Row> rows;
  std::vector<std::uint64_t> dataset_ids;
  /// Rows of the result after `rows`, counted but not made: where the caller is shown only the
  /// first rows (`emit_result_set`), those past them.
  std::uint64_t rows_past = 0;

  /// The result's rows, made or counted.
  [[nodiscard]] std::uint64_t row_count() const noexcept { return rows.size() + rows_past; }
};

/// The state of one run, shared by all its statements (EXEC bodies included).
struct RunContext {
  RunContext(RunHost& run_host, RunSink& run_sink) : host(run_host), sink(run_sink) {}
  RunContext(const RunContext&) = delete;
  RunContext& operator=(const RunContext&) = delete;

  ClockTexts clock;  ///< today and now, fixed for the whole run
  /// One list per running EXEC: the temp tables its body made with SELECT … INTO.
  std::vector<std::vector<std::string>> temp_name_frames;
  /// While an INSERT … EXEC runs its replay query, result sets go here (each replacing the one
  /// before) instead of to the sink.
  bool capturing = false;
  std::optional<ResultSet> captured;
  RunHost& host;
  RunSink& sink;
  RunVariables variables;
  std::atomic<std::uint64_t> statement_memory{0};
  std::atomic<std::uint64_t> statement_rows_read{0};
  std::atomic<std::uint64_t> run_rows_read{0};
  std::uint64_t exec_depth = 0;
  std::uint64_t result_sets = 0;         ///< handed to the sink during the whole run
  std::uint64_t statements_started = 0;  ///< across batches
  bool include_plan = false;
  bool bind_only = false;
};

/// Runs `script` for the caller: a context with the host's clock texts, then `run_batches`.
/// Completes when every batch has run; all outcomes reach `sink`.
[[nodiscard]] boost::asio::awaitable<void> run_script(RunHost& host, RunSink& sink, std::string_view script,
                                                      bool include_plan);

/// Parses `script` into batches and runs each (a batch that does not parse reports its error
/// and runs nothing); the body of `run_script` for callers that built the context themselves.
[[nodiscard]] boost::asio::awaitable<void> run_batches(RunContext& run, std::string_view script);

/// Runs one batch: variables emptied, then each statement after the host's `check_running`
/// (and, in Ask runs, the Ask statement check); the first error goes to the sink, with the
/// statement's span when it has none, and ends the batch. In a bind-only run, queries are
/// planned and described (`statement_bound`) instead of run.
[[nodiscard]] boost::asio::awaitable<void> run_batch(RunContext& run, std::span<const Statement> statements);

/// Runs one statement; its error, if any (Part of no batch: the caller reports it).
[[nodiscard]] boost::asio::awaitable<std::expected<void, QueryError>> run_statement(RunContext& run,
                                                                                   const Statement& statement);

/// Hands the tab's temp tables, as the host lists them, to the sink; the host's error.
[[nodiscard]] boost::asio::awaitable<std::expected<void, QueryError>> report_temp_tables(RunContext& run);

/// The value of `expr` outside any row: variables may be used, columns may not ("This must be a
/// value, not a column", 50006 at [start, end)); binding and evaluation errors unchanged.
[[nodiscard]] std::expected<FormulaValue, QueryError> evaluate_value_expr(RunContext& run, const Expr& expr,
                                                                        std::uint64_t start, std::uint64_t end);

/// What typed values need of `run` (DECLARE, SET, EXEC's arguments and defaults): the variables
/// the run shows at the moment of the call, its list limit, and `evaluate_value_expr` at each
/// expression's own span. Borrows `run` for as long as the scope is used.
[[nodiscard]] TypedValueScope typed_value_scope(RunContext& run);

/// "({n} row affected)", "s" after "row" unless `n` is 1.
[[nodiscard]] std::string rows_affected_text(std::uint64_t n);

/// "{n} row" or "{n} rows": the count and its noun.
[[nodiscard]] std::string row_count_words(std::uint64_t n);

}  // namespace tabrix::query
