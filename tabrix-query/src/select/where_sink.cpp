#include "tabrix-query/select/where_sink.hpp"

#include <algorithm>
#include <span>
#include <utility>
#include <variant>

#include "tabrix-formula/eval.hpp"
#include "tabrix-query/select/eval.hpp"

namespace tabrix::query {

namespace {

bool is_leaf(const BoundExpr& e) {
  return std::holds_alternative<bound::Column>(e.node) || std::holds_alternative<bound::Const>(e.node);
}

// A comparison of two leaves, which `condition_holds` decides from the two values alone.
const bound::Binary* leaf_comparison(const BoundExpr& condition) {
  const auto* b = std::get_if<bound::Binary>(&condition.node);
  if (b == nullptr || !formula::comparison_holds(b->op, formula::ValueOrder::Equal)) return nullptr;
  return is_leaf(*b->left) && is_leaf(*b->right) ? b : nullptr;
}

// A leaf's value in pair `pair` of `run`, as `eval_borrowed` finds it in the row built of the pair.
const FormulaValue& leaf_in_pair(const BoundExpr& leaf, const JoinedRun& run, std::size_t pair, FormulaValue& slot) {
  if (const auto* c = std::get_if<bound::Const>(&leaf.node)) return c->value;
  return run.at(pair, std::get<bound::Column>(leaf.node).index, slot);
}

}  // namespace

WhereSink::WhereSink(const QueryEnv& env, std::span<const BoundExpr> where, RowSink& next)
    : test_(env, where),
      next_(next),
      pairs_tested_(compares_leaves(where)) {}

bool WhereSink::compares_leaves(std::span<const BoundExpr> where) {
  return std::ranges::all_of(where, [](const BoundExpr& c) { return leaf_comparison(c) != nullptr; });
}

bool WhereSink::kept(std::span<const FormulaValue> row) {
  if (!test_.kept(row)) return false;
  ++rows_out_;
  return true;
}

std::expected<void, QueryError> WhereSink::add(std::span<const FormulaValue> row) {
  if (!kept(row)) return {};
  return next_.add(row);
}

std::expected<void, QueryError> WhereSink::add_from(std::span<const FormulaValue> row, std::size_t from,
                                                    std::uint32_t origin) {
  if (!kept(row)) return {};
  return next_.add_from(row, from, origin);
}

bool WhereSink::takes_joined() const { return pairs_tested_ && next_.takes_joined(); }

std::expected<void, QueryError> WhereSink::add_joined_run(const JoinedRun& run) {
  if (!takes_joined() || test_.failure) return RowSink::add_joined_run(run);
  // The pairs kept go on as a run of their own, in order; no condition here can fail.
  kept_rows_.clear();
  kept_origins_.clear();
  FormulaValue left_slot;
  FormulaValue right_slot;
  const std::size_t n = run.origins.size();
  // The joined rows are read at random: the reads for the pairs a few steps ahead are started
  // early, so that their misses overlap instead of queueing.
  constexpr std::size_t kAhead = 8;
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kAhead < n && run.table.width != 0) {
      const FlatRows::Cell* ahead = run.table.row(run.origins[i + kAhead]);
      __builtin_prefetch(ahead);
      __builtin_prefetch(ahead + run.table.width - 1);
    }
    const bool holds = std::ranges::all_of(test_.where, [&](const BoundExpr& condition) {
      const auto& b = std::get<bound::Binary>(condition.node);
      return *values_compared(b.op, leaf_in_pair(*b.left, run, i, left_slot), leaf_in_pair(*b.right, run, i, right_slot));
    });
    if (!holds) continue;
    kept_rows_.push_back(run.own_rows[i]);
    kept_origins_.push_back(run.origins[i]);
  }
  test_.rows_in += n;
  rows_out_ += kept_rows_.size();
  if (kept_rows_.empty()) return {};
  const JoinedRun kept{run.own, run.table, kept_rows_, kept_origins_, run.own_width, run.from, run.width};
  return next_.add_joined_run(kept);
}

}  // namespace tabrix::query
