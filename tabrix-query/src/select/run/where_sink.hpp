#pragma once
// The WHERE across tables between a SELECT's last join and a step that folds the rows it keeps
// (a grouping): each joined row is tested as the join makes it and, when it is kept, handed on,
// so the kept rows are never listed.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "tabrix-query/select/rows/row_sink.hpp"
#include "select/run/batch_eval.hpp"
#include "select/run/joins.hpp"

namespace tabrix::query {

/// Conditions tested over a run of joined pairs at once, on the columns they read gathered once
/// from the pairs' two parts: what a WHERE above a join and a join's residual ask of each pair.
/// Exactly what `conditions_hold` answers pair by pair. `conditions` must outlive the object.
class PairConditions {
 public:
  explicit PairConditions(std::span<const BoundExpr> conditions);

  /// Into `kept`, the pairs of `run` (their places in it, ascending) on which every condition is
  /// true, each condition evaluated over the pairs the ones before it kept. When some pair fails
  /// to evaluate, the lowest such pair and its error, and no pair from it on kept: testing pair
  /// by pair stops there.
  [[nodiscard]] std::optional<std::pair<std::uint32_t, QueryError>> keep(const JoinedRun& run,
                                                                         const formula::EvalContext& context,
                                                                         std::vector<std::uint32_t>& kept);

 private:
  // The pairs' values at position `p` into column `c` of the gathered run: doubles when they are
  // all numbers, values otherwise.
  void gather(const JoinedRun& run, std::size_t c, std::size_t p);

  std::vector<BatchExpr> compiled_;
  std::vector<std::size_t> read_;  ///< the positions the conditions read, ascending
  std::vector<std::vector<FormulaValue>> values_;
  std::vector<std::vector<double>> numbers_;
  std::vector<std::span<const FormulaValue>> value_spans_;
  std::vector<std::span<const double>> number_spans_;
  BatchScratch scratch_;
  BatchColumn column_;
};

/// Hands on to `next`, in order, the rows that `WhereRows` would keep of the same rows: the next
/// step sees what it sees when the kept rows are listed first. An evaluation error is held (the
/// rows after it are neither tested nor handed on) and given by `failure`, so that an error of
/// the join, on a later row, still comes first; `next` holds its own errors as a grouping does.
/// Takes joined rows in their parts when `next` does and `decides_pairs(where)`: a condition that
/// compares two columns or constants is decided where the pair's values stand, and never fails;
/// any other is evaluated over a run's pairs at once, on the columns it reads gathered from the
/// two parts. `where`, the environment and `next` must outlive the object.
class WhereSink final : public RowSink {
 public:
  WhereSink(const QueryEnv& env, std::span<const BoundExpr> where, RowSink& next);

  /// Whether every condition of `where` compares two columns or constants: what the sink
  /// decides on a pair where its values stand.
  [[nodiscard]] static bool compares_leaves(std::span<const BoundExpr> where);
  /// Whether the sink decides `where` on joined rows given in their parts: every condition
  /// compares two leaves (`compares_leaves`), or every one has a batch form
  /// (`BatchExpr::fully_batched`).
  [[nodiscard]] static bool decides_pairs(std::span<const BoundExpr> where);

  [[nodiscard]] std::expected<void, QueryError> add(std::span<const FormulaValue> row) override;
  [[nodiscard]] std::expected<void, QueryError> add_from(std::span<const FormulaValue> row, std::size_t from,
                                                         std::uint32_t origin) override;
  [[nodiscard]] bool takes_joined() const override;
  [[nodiscard]] bool holds_rows() const override { return next_.holds_rows(); }
  /// True where the first condition is IS NULL of one of `positions`: it is tested first and
  /// refuses such a row, so nothing after it is evaluated there.
  [[nodiscard]] bool refuses_rows_with(std::span<const std::size_t> positions) const override;
  /// Counts the rows as tested, unless an error is held: testing stops at it.
  void add_refused(std::uint64_t rows) override {
    if (!test_.failure) test_.rows_in += rows;
  }
  [[nodiscard]] std::expected<void, QueryError> add_joined_run(const JoinedRun& run) override;

  // A join's probe ranges side by side where `next` takes morsels: each range's sink tests the
  // WHERE into `next`'s morsel sink, and is merged as if its rows had come after those before;
  // past a range that held an error, nothing more is merged, as nothing more is tested.
  [[nodiscard]] bool takes_morsels() const override { return next_.takes_morsels(); }
  [[nodiscard]] std::unique_ptr<RowSink> morsel_sink() const override;
  [[nodiscard]] std::expected<void, QueryError> merge_morsel(RowSink& morsel) override;
  [[nodiscard]] bool morsels_side_by_side() const override { return next_.morsels_side_by_side(); }
  [[nodiscard]] bool morsels_undecided() const override { return next_.morsels_undecided(); }
  void end_morsel() override { next_.end_morsel(); }

  /// The rows tested so far (up to an error), and those of them handed on.
  [[nodiscard]] std::uint64_t rows_in() const noexcept { return test_.rows_in; }
  [[nodiscard]] std::uint64_t rows_out() const noexcept { return rows_out_; }
  /// The first evaluation error, taken out; none when every row was tested.
  [[nodiscard]] std::optional<QueryError> failure() { return std::exchange(test_.failure, std::nullopt); }

 private:
  // Whether the row meets the WHERE; false once an error is held.
  bool kept(std::span<const FormulaValue> row);

  // Into `kept_rows_` and `kept_origins_`, the pairs of `run` that meet every condition; the
  // lowest failing pair's error held.
  void keep_by_batches(const JoinedRun& run);
  // Counts `run`'s pairs and hands on those kept, as a run of their own.
  [[nodiscard]] std::expected<void, QueryError> hand_on_kept(const JoinedRun& run);

  const QueryEnv& env_;
  WhereTest test_;
  /// A morsel's sink owns the morsel sink of `next` it hands on to.
  std::unique_ptr<RowSink> owned_next_;
  RowSink& next_;
  bool pairs_tested_ = false;  ///< every condition compares two leaves
  // Where the conditions are not all leaf comparisons but all have a batch form.
  std::optional<PairConditions> batched_;
  std::vector<std::uint32_t> selection_;
  std::uint64_t rows_out_ = 0;
  std::vector<std::uint32_t> kept_rows_;
  std::vector<std::uint32_t> kept_origins_;
};

}  // namespace tabrix::query
