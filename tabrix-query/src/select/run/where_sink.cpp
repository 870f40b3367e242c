/*
 * Filters rows by the WHERE conditions and passes the survivors to the next sink, counting rows in
 * and out. Single rows are tested one at a time; a run of joined pairs can be decided as pairs,
 * either by comparing leaf values directly or by evaluating compiled conditions over whole
 * columns. The constructor chooses between these once, and both end in `hand_on_kept`. A failure
 * in a batch is stored in the row test rather than returned, and the pairs kept before it still go
 * on.
 */
#include "select/run/where_sink.hpp"

#include <algorithm>
#include <numeric>
#include <span>
#include <utility>
#include <variant>

#include "tabrix-formula/eval.hpp"
#include "select/run/eval.hpp"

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

// `read_` becomes the sorted union of the positions the conditions read, and the four vectors
// sized from it run parallel to it. Conditions reading {4, 1} and {4} give `read_` = {1, 4} and
// two entries in each.
PairConditions::PairConditions(std::span<const BoundExpr> conditions) {
  for (const BoundExpr& condition : conditions) {
    compiled_.push_back(BatchExpr::compile(condition));
    read_.insert(read_.end(), compiled_.back().positions_read().begin(), compiled_.back().positions_read().end());
  }
  std::ranges::sort(read_);
  read_.erase(std::unique(read_.begin(), read_.end()), read_.end());
  values_.resize(read_.size());
  numbers_.resize(read_.size());
  value_spans_.resize(read_.size());
  number_spans_.resize(read_.size());
}

WhereSink::WhereSink(const QueryEnv& env, std::span<const BoundExpr> where, RowSink& next)
    : env_(env),
      test_(env, where),
      next_(next),
      pairs_tested_(compares_leaves(where)) {
  // Batches are compiled only when leaf comparisons don't already cover every condition; an empty
  // WHERE counts as covered. If neither way fits, `takes_joined` stays false.
  if (!pairs_tested_ && decides_pairs(where)) batched_.emplace(where);
}

bool WhereSink::compares_leaves(std::span<const BoundExpr> where) {
  return std::ranges::all_of(where, [](const BoundExpr& c) { return leaf_comparison(c) != nullptr; });
}

bool WhereSink::decides_pairs(std::span<const BoundExpr> where) {
  return compares_leaves(where) ||
         std::ranges::all_of(where, [](const BoundExpr& c) { return BatchExpr::compile(c).fully_batched(); });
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

std::unique_ptr<RowSink> WhereSink::morsel_sink() const {
  std::unique_ptr<RowSink> next = next_.morsel_sink();
  if (!next) return nullptr;
  auto part = std::make_unique<WhereSink>(env_, test_.where, *next);
  // The part already refers to `*next`; moving the pointer leaves the object in place, so the
  // reference holds while the part lives.
  part->owned_next_ = std::move(next);
  return part;
}

// `morsel` must come from `morsel_sink`, as the cast is unchecked. Once a failure is held, later
// parts are dropped whole, counts included, so the first failure in merge order stands. The
// failing part itself is still merged, with the rows it kept.
std::expected<void, QueryError> WhereSink::merge_morsel(RowSink& morsel) {
  if (test_.failure) return {};
  auto& part = static_cast<WhereSink&>(morsel);
  test_.rows_in += part.test_.rows_in;
  rows_out_ += part.rows_out_;
  test_.failure = std::move(part.test_.failure);
  return next_.merge_morsel(part.next_);
}

bool WhereSink::takes_joined() const { return (pairs_tested_ || batched_) && next_.takes_joined(); }

// Loads position `p` of every pair into slot `c`, as plain numbers if all cells are numbers, else
// as values, and empties the span of the other form. For cells 1, 2, text, 3 the first loop stops
// at `i` = 2, the two numbers are copied over, and the rest go through `run.at`.
void PairConditions::gather(const JoinedRun& run, std::size_t c, std::size_t p) {
  const std::size_t n = run.origins.size();
  std::vector<double>& numbers = numbers_[c];
  std::vector<FormulaValue>& values = values_[c];
  numbers.resize(n);
  // The part the position lies in, found once: a pair's cell there is then one read.
  const FlatRows* part = nullptr;
  std::span<const std::uint32_t> part_rows;
  std::size_t at = 0;
  // With `from` = 3 and a table two columns wide, position 4 is table cell 1. A position found in
  // neither part leaves `part` null, so each pair is read through `run.at`.
  if (p < run.width && p >= run.from && p - run.from < run.table.width) {
    part = &run.table;
    part_rows = run.origins;
    at = p - run.from;
  } else if (p < run.width && p < run.from && p < run.own_width && run.own.cell_of(p) != FlatRows::kNotHeld) {
    part = &run.own;
    part_rows = run.own_rows;
    at = run.own.cell_of(p);
  }
  std::size_t i = 0;
  for (; part != nullptr && i < n; ++i) {
    const FlatRows::Cell cell = part->row(part_rows[i])[at];
    if (!cell.is_number()) break;
    numbers[i] = cell.number();
  }
  if (i == n) {
    number_spans_[c] = numbers;
    value_spans_[c] = {};
    return;
  }
  values.resize(n);
  for (std::size_t k = 0; k < i; ++k) values[k] = FormulaValue::number(numbers[k]);
  FormulaValue slot = FormulaValue::number(0);
  for (; i < n; ++i) {
    const FormulaValue& v = run.at(i, p, slot);
    values[i] = v;
  }
  number_spans_[c] = {};
  value_spans_[c] = values;
}

// Narrows `kept` one condition at a time, so each sees only the pairs the earlier ones let
// through. If the first condition fails on pair 7, only kept pairs below 7 go on; if the second
// then fails on pair 3, that error is returned and `kept` ends below 3.
std::optional<std::pair<std::uint32_t, QueryError>> PairConditions::keep(const JoinedRun& run,
                                                                         const formula::EvalContext& context,
                                                                         std::vector<std::uint32_t>& kept) {
  const std::size_t n = run.origins.size();
  for (std::size_t c = 0; c < read_.size(); ++c) gather(run, c, read_[c]);
  const ColumnRun columns{value_spans_, number_spans_, read_, run.width, 0, n};
  kept.resize(n);
  std::iota(kept.begin(), kept.end(), std::uint32_t{0});
  std::optional<std::pair<std::uint32_t, QueryError>> failed;
  for (const BatchExpr& condition : compiled_) {
    if (kept.empty()) break;
    condition.evaluate(columns, kept, context, scratch_, column_);
    // A failing pair is below every pair an earlier condition failed on: only the pairs before
    // those reach this one.
    const std::size_t stop = column_.first_error ? column_.first_error->first : n;
    std::size_t out = 0;
    if (column_.form == BatchColumn::Form::Truth) {
      // Never blank: the mask itself, without a call per pair.
      for (std::size_t e = 0; e < kept.size() && kept[e] < stop; ++e) {
        // Written first and counted only if true; in place, as `out` never passes `e`. Kept 2, 5,
        // 9 with truth 1, 0, 1 becomes 2, 9.
        kept[out] = kept[e];
        out += column_.truth[e] != 0 ? 1 : 0;
      }
    } else {
      for (std::size_t e = 0; e < kept.size() && kept[e] < stop; ++e) {
        if (column_.truthy(e)) kept[out++] = kept[e];
      }
    }
    kept.resize(out);
    if (column_.first_error) failed = std::move(column_.first_error);
  }
  return failed;
}

void WhereSink::keep_by_batches(const JoinedRun& run) {
  if (auto failed = batched_->keep(run, test_.context, selection_)) test_.failure = std::move(failed->second);
  for (const std::uint32_t pair : selection_) {
    kept_rows_.push_back(run.own_rows[pair]);
    kept_origins_.push_back(run.origins[pair]);
  }
}

// True only if the first condition is a plain IS NULL on a column in `positions`. Later conditions
// aren't looked at, so false doesn't mean that such rows are kept.
bool WhereSink::refuses_rows_with(std::span<const std::size_t> positions) const {
  if (test_.where.empty()) return false;
  const auto* test = std::get_if<bound::IsNull>(&test_.where.front().node);
  const auto* column = test != nullptr && !test->negated && test->operand
                           ? std::get_if<bound::Column>(&test->operand->node)
                           : nullptr;
  return column != nullptr && std::ranges::find(positions, column->index) != positions.end();
}

std::expected<void, QueryError> WhereSink::add_joined_run(const JoinedRun& run) {
  if (!takes_joined() || test_.failure) return RowSink::add_joined_run(run);
  // The pairs kept go on as a run of their own, in order.
  kept_rows_.clear();
  kept_origins_.clear();
  const std::size_t n = run.origins.size();
  if (batched_) {
    keep_by_batches(run);
    return hand_on_kept(run);
  }
  // No condition here can fail.
  FormulaValue left_slot;
  // Each side has its own slot because both references are in use at once during the comparison.
  FormulaValue right_slot;
  // The joined rows are read at random: the reads for the pairs a few steps ahead are started
  // early, so that their misses overlap instead of queueing.
  constexpr std::size_t kAhead = 8;
  for (std::size_t i = 0; i < n; ++i) {
    // Near the end there is no pair to look ahead to: with 20 pairs the last early read starts at
    // `i` = 11. A table without columns has no last cell to fetch.
    if (i + kAhead < n && run.table.width != 0) {
      const FlatRows::Cell* ahead = run.table.row(run.origins[i + kAhead]);
      __builtin_prefetch(ahead);
      __builtin_prefetch(ahead + run.table.width - 1);
    }
    const bool holds = std::ranges::all_of(test_.where, [&](const BoundExpr& condition) {
      const auto& b = std::get<bound::Binary>(condition.node);
      // The dereference relies on the constructor's check that each condition is a leaf
      // comparison.
      return *values_compared(b.op, leaf_in_pair(*b.left, run, i, left_slot), leaf_in_pair(*b.right, run, i, right_slot));
    });
    if (!holds) continue;
    kept_rows_.push_back(run.own_rows[i]);
    kept_origins_.push_back(run.origins[i]);
  }
  return hand_on_kept(run);
}

std::expected<void, QueryError> WhereSink::hand_on_kept(const JoinedRun& run) {
  test_.rows_in += run.origins.size();
  rows_out_ += kept_rows_.size();
  if (kept_rows_.empty()) return {};
  // The kept lists are cleared and refilled by the next run, so the next sink must be done with
  // them when it returns.
  const JoinedRun kept{run.own, run.table, kept_rows_, kept_origins_, run.own_width, run.from, run.width};
  return next_.add_joined_run(kept);
}

}  // namespace tabrix::query
