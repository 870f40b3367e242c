#pragma once
// The one value order of every query sort, and the stable sorts built on it.
//
// ORDER BY puts empty values (blank and the empty text) first and equal to each other; every
// other pair is ordered by the formula language's comparison, whose "not comparable" counts as
// equal. That order is not transitive for columns that mix numbers and non-numeric texts (the
// number 10 after the text "9" as numbers, "9" after "10a" and "10a" after 10 as texts), so the
// sorts here sort such keys with the formula language's one stable merge sort
// (`formula::stable_merge_sort`, which its across-rows functions use too): it always finishes,
// keeps every row, and keeps rows that compare equal in their input order. The comparison is
// never handed to `std::sort`.
//
// Each value's comparison form is worked out before sorting, never inside the comparison: a
// `FormulaSortKey` once per distinct value of a key. A key whose values do order totally (all
// empty or finite numbers; all texts that are not dates, or all dates; all booleans) becomes one
// word per row, numbers by value and other values by their rank among the distinct values, and
// rows whose keys are all such words are radix sorted: for a total order every stable sort
// gives the same rows in the same order, so that is the merge sort's answer too. All functions are pure and safe to call from any thread on data
// the caller owns.

#include <compare>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "tabrix-formula/sort_key.hpp"
#include "tabrix-formula/value.hpp"
#include "tabrix-query/select/bind/bound_expr.hpp"
#include "tabrix-query/select/rows/column_table.hpp"
#include "tabrix-query/select/rows/row_sink.hpp"
#include "tabrix-query/select/run/plan_nodes.hpp"

namespace tabrix::query {

/// The ORDER BY order of two values: both empty equal; an empty value before any other; else
/// `compare_formula_values`, with "not comparable" as equal. Never fails.
[[nodiscard]] std::weak_ordering compare_for_order(const formula::FormulaValue& a, const formula::FormulaValue& b);

/// The same order over the values' precomputed keys; answers exactly what the overload above
/// answers for the values the keys were made from.
[[nodiscard]] std::weak_ordering compare_for_order(const formula::FormulaSortKey& a,
                                                   const formula::FormulaSortKey& b) noexcept;

/// The same order for two values that are each a finite number or empty, given as the number or
/// NaN for empty: empty first and equal to each other, then by value. A strict weak ordering.
[[nodiscard]] std::weak_ordering compare_order_numbers(double a, double b) noexcept;

/// Sorts `rows` in place, stably, by the values at the keys' columns, the first key first;
/// descending keys reverse `compare_for_order`. Requires every key's column to lie inside every
/// row (the binder only makes keys for existing result columns). An empty key list and fewer
/// than two rows leave the rows as they are.
void sort_rows_by_columns(std::vector<Row>& rows, std::span<const OrderKey> keys);

/// A row's ORDER BY key values (one per item, computed before sorting) and its input position.
struct KeyedRow {
  std::vector<formula::FormulaValue> keys;
  std::uint64_t position = 0;
};

/// The order of two keyed rows: keys compared pairwise while both rows and `descending` have
/// one (`descending[i]` reverses key i); when all of those are equal, the smaller input
/// position first.
[[nodiscard]] std::weak_ordering compare_order_keys(const KeyedRow& a, const KeyedRow& b,
                                                    std::span<const bool> descending);

/// The input positions of `rows` in `compare_order_keys` order: the permutation that
/// `sort_rows_by_keys` applies to the rows. Stable; rows need not be given in position order.
[[nodiscard]] std::vector<std::uint64_t> order_keyed_rows(std::span<const KeyedRow> rows,
                                                          std::span<const bool> descending);

/// One ORDER BY item of a SELECT: an expression over the rows being sorted and its direction.
struct BoundOrderItem {
  BoundExpr expr;
  bool desc = false;
};

/// Sorts `rows` in place by `items`: each row's keys are evaluated once, in row and item order,
/// then the rows are put in `compare_order_keys` order (stable). The first evaluation error ends
/// the sort and leaves the rows as they were; a single row's keys are still evaluated. Long
/// sorts ask `QueryHost::check_running` as they go and stop with its error.
[[nodiscard]] std::expected<void, QueryError> sort_rows_by_keys(std::vector<Row>& rows,
                                                                std::span<const BoundOrderItem> items,
                                                                const QueryEnv& env);

/// As `sort_rows_by_keys` where only the first `first` rows of the order matter (ORDER BY with
/// TOP): those come first, in order, and the rest follow in no particular order. The same keys are
/// evaluated with the same errors; when every key is empty (blank or empty text) or a finite
/// number the first rows are chosen without sorting the rest.
[[nodiscard]] std::expected<void, QueryError> sort_first_rows_by_keys(std::vector<Row>& rows,
                                                                      std::span<const BoundOrderItem> items,
                                                                      std::size_t first, const QueryEnv& env);

/// The positions of `rows` in the order `sort_rows_by_keys` puts them in, the rows left as they
/// are: the same keys evaluated with the same errors, the same checks of the host.
[[nodiscard]] std::expected<std::vector<std::size_t>, QueryError> order_rows_by_keys(
    const std::vector<Row>& rows, std::span<const BoundOrderItem> items, const QueryEnv& env);

/// `order_rows_by_keys` over the rows of `table`: the same keys evaluated with the same errors.
[[nodiscard]] std::expected<std::vector<std::size_t>, QueryError> order_table_by_keys(
    const ColumnTable& table, std::span<const BoundOrderItem> items, const QueryEnv& env);

/// The positions of `table`'s rows in the order `sort_rows_by_columns` puts them in.
[[nodiscard]] std::vector<std::size_t> order_table_by_columns(const ColumnTable& table,
                                                              std::span<const OrderKey> keys);

/// Replaces `rows` by their projections through `items` (`eval_list`), listed in `order` (which
/// names each position once). The rows are projected and freed in input order and the projected
/// rows made in `order`: each list is walked in the order its memory was handed out, where
/// projecting sorted rows read and freed a million blocks in no order at all. The first error
/// ends it and leaves `rows` partly consumed: for items that cannot fail (`can_fail`), or a
/// caller that drops the rows on an error.
[[nodiscard]] std::expected<void, QueryError> project_rows_in_order(std::vector<Row>& rows,
                                                                    std::span<const std::size_t> order,
                                                                    std::span<const BoundExpr> items,
                                                                    const formula::EvalContext& context);

/// The ORDER BY and the SELECT list of a SELECT that is not grouped, with rows taken one by one as
/// a stage makes them: each row's keys go straight into their comparison forms and its projection
/// into rows held flat, so the scope rows are never listed. Only for a SELECT list that cannot
/// fail (`can_fail`), since rows are projected in the order they come. Adding rows and then
/// calling `finish` gives exactly the rows that `order_rows_by_keys` and then
/// `project_rows_in_order` give over the same rows in the same order,
/// errors included: an evaluation error is held and given by `finish` (the rows after it are
/// ignored), so that an error of the stage that makes the rows, on a later row, still comes first,
/// as it does when that stage runs to the end before the sort. Only the host's `check_running`
/// (every `kRowsPerRunningCheck` rows) fails `add` itself. `items`, `order_by` and the environment
/// must outlive the object. A key or item that is neither a column nor a constant is worked out
/// over each run in batch (`BatchExpr`) where it has a batch form, and its column read as a
/// column's is.
///
/// With `first` (a TOP n), `finish` gives only the first n rows of that order. While every key
/// value met is empty or a finite number, only the best n rows so far are held (a bounded heap
/// over the keys' words, each row with the values its SELECT list reads) and the SELECT list is
/// worked out for the n rows held at the end alone; when a value of another kind comes
/// after a row was dropped, nothing more is taken and `must_reread` says that the rows must be
/// given again to an `OrderForming` without `first`.
///
/// A read's morsels may fill sinks of their own side by side (`morsel_sink`), merged in morsel
/// order into the one the read began with: with a TOP, each morsel's best n rows folded into the
/// heap with their places offset by the rows taken before them; without, each morsel's keys and
/// projected rows appended. What `finish` gives, and whether the rows must be read again, is what
/// taking every row here in order would have given.
class OrderForming final : public RowSink {
 public:
  OrderForming(const QueryEnv& env, std::span<const BoundOrderItem> order_by, std::span<const BoundExpr> items,
               std::optional<std::uint64_t> first = std::nullopt);
  ~OrderForming() override;
  OrderForming(const OrderForming&) = delete;
  OrderForming& operator=(const OrderForming&) = delete;

  [[nodiscard]] std::expected<void, QueryError> add(std::span<const FormulaValue> row) override;
  [[nodiscard]] std::expected<void, QueryError> add_columns(const ColumnRun& run) override;
  [[nodiscard]] bool takes_morsels() const override { return true; }
  [[nodiscard]] std::unique_ptr<RowSink> morsel_sink() const override;
  [[nodiscard]] std::expected<void, QueryError> merge_morsel(RowSink& morsel) override;
  /// Not while a TOP's heap could still be given up for the full sort (no row dropped yet): a
  /// morsel's own heap would have dropped rows the full sort needs.
  [[nodiscard]] bool morsels_side_by_side() const override;
  void end_morsel() override;
  /// The rows taken so far.
  [[nodiscard]] std::uint64_t rows_in() const noexcept;
  /// Whether the rows taken could not be ordered by the bounded heap of a TOP after some were
  /// dropped: `finish` would then be wrong, and the rows are to be taken again without `first`.
  [[nodiscard]] bool must_reread() const noexcept;
  /// How many rows `finish` gives without a bound (once every row is taken).
  [[nodiscard]] std::uint64_t rows_out() const noexcept;
  /// The first `at_most` projected rows in ORDER BY order, or the first evaluation error; the
  /// sort asks the host as `order_rows_by_keys` does. The rows past them are sorted but never
  /// made. Once.
  [[nodiscard]] std::expected<std::vector<Row>, QueryError> finish(std::uint64_t at_most = UINT64_MAX);

 private:
  struct State;
  explicit OrderForming(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tabrix::query
