#pragma once
// Grouping (`run_select_plan`'s stage 6 for a grouped SELECT): over listed rows, or folding the
// rows into groups as a stage makes them.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "tabrix-query/select/bind/bound_select.hpp"
#include "tabrix-query/select/rows/column_table.hpp"
#include "tabrix-query/select/rows/row_sink.hpp"
#include "tabrix-query/select/run/plan_nodes.hpp"
#include "tabrix-query/select/run/scan.hpp"

namespace tabrix::query {

/// A stage's result held by column, with its plan node.
struct TableColumns {
  ColumnTable table;
  PlanNode plan;
};

/// Groups the scope rows `rows`, computes the totals, filters by HAVING, sorts by the grouped
/// ORDER BY, computes the across-rows functions and evaluates the SELECT list; the result rows
/// under an "Aggregate" node over `plan`. With `shown`, only the first `shown` rows of the order
/// are projected and returned (`GroupForming::project_first`). Errors: evaluation,
/// cancellation, the memory budget.
[[nodiscard]] std::expected<TableRows, QueryError> run_grouping(const QueryEnv& env, const GroupedClauses& clauses,
                                                                std::vector<Row> rows, PlanNode plan,
                                                                std::optional<std::uint64_t> shown = std::nullopt);

/// Appends the scope positions a grouping of `clauses` reads from each row: its keys' and its
/// totals' arguments' (the SELECT list, HAVING, ORDER BY and across-rows functions read the
/// grouped rows instead).
void collect_grouped_columns(const GroupedClauses& clauses, std::vector<std::size_t>& out);

/// `run_grouping` with the scope rows taken one by one as a stage makes them: the groups form
/// as the rows come and hold only their keys and totals, so the rows are never listed. Adding
/// rows and then calling `finish` gives exactly what `run_grouping` gives over the same rows in
/// the same order, errors included: an evaluation error is held and reported by `finish` (the
/// rows after it are ignored), so an error of the stage that makes the rows, on a later row, still
/// comes first, as it does when that stage runs to the end before the grouping starts. Only the
/// host's `check_running` (every `kRowsPerRunningCheck` rows) fails `add` itself. `env` and
/// `clauses` must outlive the object. Not safe across threads.
class GroupForming final : public RowSink {
 public:
  /// With `charges_groups` false the grouping charges nothing of its own to the memory budget
  /// (a DISTINCT made of it, `DistinctForming`, charges as the listed rows it stands for).
  GroupForming(const QueryEnv& env, const GroupedClauses& clauses, bool charges_groups = true);
  ~GroupForming() override;
  GroupForming(const GroupForming&) = delete;
  GroupForming& operator=(const GroupForming&) = delete;

  [[nodiscard]] std::expected<void, QueryError> add(std::span<const FormulaValue> row) override;
  [[nodiscard]] std::expected<void, QueryError> add_columns(const ColumnRun& run) override;
  [[nodiscard]] std::expected<void, QueryError> add_from(std::span<const FormulaValue> row, std::size_t from,
                                                         std::uint32_t origin) override;
  [[nodiscard]] bool takes_joined() const override;
  /// False where the grouping charges its groups: the rows are folded into them.
  [[nodiscard]] bool holds_rows() const override;
  /// The positions its keys and its totals' arguments read.
  [[nodiscard]] bool reads_position(std::size_t position) const override;
  [[nodiscard]] std::expected<void, QueryError> add_joined_run(const JoinedRun& run) override;
  /// Has `finish` and `finish_table` evaluate the SELECT list on the first `n` rows of the order
  /// alone and return only those (`finish` counting the rest in `TableRows::rows_past`, and
  /// making no row for them where nothing sorts the groups); the "Aggregate" node still counts
  /// every row. For a TOP that no
  /// DISTINCT follows and a SELECT list that cannot fail (`can_fail`): the error an item would
  /// meet on a row left out would go unreported. Every key, total, HAVING, ORDER BY key and
  /// across-rows function is still worked out over every group.
  void project_first(std::uint64_t n) noexcept;
  /// Where every total is summed, counted or kept as it goes (COUNT, SUM, AVG, MIN, MAX and the
  /// like, none collected) and the grouping charges its groups: a morsel's groups then merge into
  /// these with their counts and states combined, a SUM adding the morsel's sum to the one so far,
  /// a DISTINCTCOUNT's values joining those so far. A grouping with DISTINCTCOUNT takes morsels
  /// only where `set_groupings_side_by_side` says so.
  [[nodiscard]] bool takes_morsels() const override;
  [[nodiscard]] std::unique_ptr<RowSink> morsel_sink() const override;
  /// The morsel's groups in the order they formed there, each found among these by its keys (the
  /// first row's keys stay a group's) or made after them.
  [[nodiscard]] std::expected<void, QueryError> merge_morsel(RowSink& morsel) override;
  [[nodiscard]] bool morsels_side_by_side() const override;
  [[nodiscard]] bool morsels_undecided() const override;
  /// Sets the morsel's SUMs and AVGs apart, added to those of the morsels before it.
  void end_morsel() override;
  /// Where the morsels may be read side by side and no total keeps its numbers in the order they
  /// came (MEDIAN and the like): each thread's groups then form once, over all of its morsels.
  [[nodiscard]] bool morsels_by_threads() const override;
  /// Per thread a grouping that notes, per morsel, each group's rows, SUMs and AVG totals and
  /// where MIN and MAX last changed. Merged, the threads' groups go in the order of their first
  /// morsel and their place there, each morsel's SUMs and AVG totals are added in morsel order,
  /// and of equal MINs or MAXes the earliest morsel's is kept.
  [[nodiscard]] std::uint64_t begin_thread_run(std::size_t count, std::span<RowSink*> threads) override;
  void end_thread_morsel(std::uint64_t k) override;
  /// The result rows under an "Aggregate" node over `plan`, as `run_grouping` makes them. Once.
  [[nodiscard]] std::expected<TableRows, QueryError> finish(PlanNode plan);

  /// Whether `finish_table` can give the result of a grouping of `clauses`: one without
  /// across-rows functions.
  [[nodiscard]] static bool makes_table(const GroupedClauses& clauses);
  /// `finish`'s rows held by column, with the same plan and errors, charged alike: each group's
  /// keys and totals written column by column, without a row made per group. Once, instead of
  /// `finish`, and only where `makes_table`.
  [[nodiscard]] std::expected<TableColumns, QueryError> finish_table(PlanNode plan);

 private:
  struct State;
  /// `finish`, the rows written into `table` instead where it is given (none are then returned).
  [[nodiscard]] std::expected<TableRows, QueryError> finish_into(PlanNode plan, ColumnTable* table);
  [[nodiscard]] static std::expected<TableRows, QueryError> finish_table_rows(State& s, std::uint64_t rows_in,
                                                                             ColumnTable& table, PlanNode plan);
  std::unique_ptr<State> state_;
  std::vector<std::uint8_t> reads_;  ///< per scope position, 1 where a key or a total reads it
};

/// For tests: with `always`, a grouping by keys has a read's morsels read side by side however
/// few rows its groups have, each thread's into a grouping of its own where it can, and a grouping
/// with DISTINCTCOUNT takes morsels (`takes_morsels`), which it otherwise leaves to one thread.
void set_groupings_side_by_side(bool always) noexcept;

/// The rows of a SELECT DISTINCT without ORDER BY, taken one by one as a stage makes them: a
/// grouping by the SELECT list's items with no totals, each distinct row its first row's values,
/// in the order the rows first came. The items are worked out over column runs in batch where
/// they have a batch form, and their columns grouped as a plain column's values are. Adding rows
/// and then calling `finish` gives exactly the rows, errors and charges that projecting every row
/// and then `apply_distinct` give over the same rows (the scan charges for the rows it hands on;
/// nothing more is charged here). `env` and `items` must outlive the object.
class DistinctForming final : public RowSink {
 public:
  DistinctForming(const QueryEnv& env, std::span<const BoundExpr> items);
  ~DistinctForming() override;
  DistinctForming(const DistinctForming&) = delete;
  DistinctForming& operator=(const DistinctForming&) = delete;

  [[nodiscard]] std::expected<void, QueryError> add(std::span<const FormulaValue> row) override;
  [[nodiscard]] std::expected<void, QueryError> add_columns(const ColumnRun& run) override;
  /// The distinct rows under a "Distinct" node over a "Project" node over `plan`, as
  /// `apply_distinct` puts them: the first `made` of them, the rest counted in
  /// `TableRows::rows_past`. Once.
  [[nodiscard]] std::expected<TableRows, QueryError> finish(PlanNode plan, std::uint64_t made = UINT64_MAX);

 private:
  GroupedClauses clauses_;
  std::unique_ptr<GroupForming> forming_;
};

}  // namespace tabrix::query
