#include "select/run/grouping.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "grouping_state.hpp"
#include "tabrix-formula/across_rows.hpp"
#include "tabrix-formula/eval.hpp"
#include "tabrix-formula/js.hpp"
#include "tabrix-formula/value.hpp"
#include "select/bind/bind.hpp"
#include "tabrix-query/select/bind/grouped_bind.hpp"
#include "tabrix-query/select/rows/row_keys.hpp"
#include "select/rows/rows.hpp"
#include "select/run/batch_eval.hpp"
#include "select/run/distinct_top.hpp"
#include "select/run/eval.hpp"
#include "select/run/memory_budget.hpp"
#include "tabrix-query/select/run/ordering.hpp"
#include "select/run/row_eval.hpp"

namespace tabrix::query {

namespace {

// Appends the group's totals to `row`: `sums` and `running` hold the group's sums and other
// states of its totals, `count` its rows. What the group collected for them is let go.
void append_totals(Group& group, std::span<const double> sums, std::span<const formula::SummaryAccumulator> running,
                   std::uint64_t count, std::span<const TotalSpec> totals, const TotalPlan& plan,
                   DistinctWords& distinct, Row& row) {
  for (std::size_t t = 0; t < totals.size(); ++t) {
    const TotalSpec& total = totals[t];
    if (total.arguments.empty()) {
      row.push_back(FormulaValue::number(static_cast<double>(count)));
      continue;
    }
    std::optional<FormulaValue> extra;
    if (!total.parameters.empty()) extra = total.parameters.front();
    if (plan.start[t] && plan.summed[t] != 0) {
      const formula::SummaryAccumulator state{formula::summary::Sum{sums[plan.place[t]]}};
      row.push_back(formula::finish_summary(state, extra.value_or(FormulaValue{})));
      continue;
    }
    if (plan.start[t]) {
      row.push_back(formula::finish_summary(running[plan.place[t]], extra.value_or(FormulaValue{})));
      continue;
    }
    if (plan.distinct[t]) {
      row.push_back(group.distinct[t].finish(distinct));
      group.distinct[t] = {};
      continue;
    }
    row.push_back(formula::aggregate_by_name(total.name, group.collected[t], extra));
    group.collected[t] = {};
  }
}

std::expected<void, QueryError> add_window_columns(const QueryEnv& env, const GroupedClauses& clauses,
                                                   std::size_t base, std::vector<Row>& grouped) {
  const formula::EvalContext context = env.eval_context();
  for (const WindowSpec& window : clauses.windows) {
    auto values = eval_list_over_rows(resolve_window_refs(window.argument, base), grouped, context);
    if (!values) return std::unexpected(std::move(values.error()));
    std::optional<std::vector<FormulaValue>> order;
    if (window.second) {
      auto second = eval_list_over_rows(resolve_window_refs(*window.second, base), grouped, context);
      if (!second) return std::unexpected(std::move(second.error()));
      order = std::move(*second);
    }
    std::optional<FormulaValue> direction;
    if (!window.parameters.empty()) direction = FormulaValue::text(window.parameters.front());
    std::optional<std::span<const FormulaValue>> order_view;
    if (order) order_view = std::span<const FormulaValue>(*order);
    std::vector<FormulaValue> results = formula::across_rows_values(window.name, *values, order_view, direction);
    for (std::size_t i = 0; i < grouped.size(); ++i) {
      grouped[i].push_back(i < results.size() ? std::move(results[i]) : FormulaValue());
    }
  }
  return {};
}

}  // namespace

std::expected<void, QueryError> GroupForming::State::fail(QueryError error) {
  failure = std::move(error);
  group_keys.clear();
  groups.clear();
  sums.clear();
  running.clear();
  counts.clear();
  key_ids.assign(key_ids.size(), KeyValueIds{});
  key_pairs.assign(key_pairs.size(), PairIds{});
  distinct_keys.clear();
  sums_before = {};
  means_before = {};
  return {};
}


void collect_grouped_columns(const GroupedClauses& clauses, std::vector<std::size_t>& out) {
  for (const BoundExpr& key : clauses.group_by) collect_columns(key, out);
  for (const TotalSpec& total : clauses.totals) {
    for (const BoundExpr& argument : total.arguments) collect_columns(argument, out);
  }
}

GroupForming::GroupForming(const QueryEnv& env, const GroupedClauses& clauses, bool charges_groups)
    : state_(std::make_unique<State>(env, clauses)) {
  state_->charges_groups = charges_groups;
  std::vector<std::size_t> read;
  collect_grouped_columns(clauses, read);
  for (const std::size_t p : read) {
    if (p >= reads_.size()) reads_.resize(p + 1, 0);
    reads_[p] = 1;
  }
}

GroupForming::~GroupForming() = default;

void GroupForming::State::renumber_keys() {
  keys_stale = false;
  key_ids.assign(key_ids.size(), KeyValueIds{});
  key_pairs.assign(key_pairs.size(), PairIds{});
  for (Batched& b : batched) b.text_keys.clear();
  group_of_origin.clear();
  const std::size_t key_count = clauses.group_by.size();
  for (std::uint32_t g = 0; g < counts.size(); ++g) {
    for (std::size_t k = 0; k < key_count; ++k) row_ids[k] = key_ids[k].add(group_keys[g * key_count + k]);
    (void)group_of_ids([&](std::size_t k) { return row_ids[k]; }, g);
  }
}

GroupForming::State& GroupForming::State::rows_into() {
  if (!thread_parts.empty()) settle_threads();
  if (keys_stale) renumber_keys();
  if (!parts_handed.load(std::memory_order_relaxed)) return *this;
  if (!own_rows) {
    own_rows = std::make_unique<State>(env, clauses);
    own_rows->is_part = true;
    own_rows->partition_groups.resize(kPartitions);
  }
  return *own_rows;
}

std::expected<void, QueryError> GroupForming::add(std::span<const FormulaValue> row) {
  return state_->rows_into().add(row);
}

std::expected<void, QueryError> GroupForming::add_from(std::span<const FormulaValue> row, std::size_t from,
                                                       std::uint32_t origin) {
  return state_->rows_into().add_from(row, from, origin);
}

bool GroupForming::takes_joined() const { return state_->plain; }

bool GroupForming::holds_rows() const { return !state_->charges_groups; }

bool GroupForming::reads_position(std::size_t position) const {
  return position < reads_.size() && reads_[position] != 0;
}

std::expected<void, QueryError> GroupForming::add_joined_run(const JoinedRun& run) {
  if (!state_->plain) return RowSink::add_joined_run(run);
  return state_->rows_into().add_joined_run(run);
}

bool GroupForming::State::merges() const {
  // A list collected per group keeps its values in the order they came; a DISTINCTCOUNT's words
  // are counted in any order.
  if (!charges_groups || how.collects) return false;
  return std::ranges::all_of(how.start, [](const std::optional<formula::SummaryAccumulator>& start) {
    return !start || !std::holds_alternative<formula::summary::Distinct>(start->state);
  });
}

void merge_summary(formula::SummaryAccumulator& into, const formula::SummaryAccumulator& part) {
  namespace summary = formula::summary;
  std::visit(
      [&]<class S>(S& s) {
        const S& p = std::get<S>(part.state);
        if constexpr (std::is_same_v<S, summary::Sum>) {
          s.total += p.total;
        } else if constexpr (std::is_same_v<S, summary::Mean>) {
          s.count += p.count;  // its total is set apart with the morsel's
        } else if constexpr (std::is_same_v<S, summary::Extreme>) {
          // The later best replaces the earlier only where it beats it, as each later value did.
          if (!p.best.is_blank()) formula::add_to_summary(into, p.best);
        } else if constexpr (std::is_same_v<S, summary::CountValues> || std::is_same_v<S, summary::CountRows>) {
          s.count += p.count;
        } else if constexpr (std::is_same_v<S, summary::Numbers>) {
          s.list.insert(s.list.end(), p.list.begin(), p.list.end());
        }
      },
      into.state);
}

void GroupForming::State::merge(State& part) {
  if (failure) return;
  if (keys_stale) renumber_keys();
  if (part.failure) {
    (void)fail(std::move(*part.failure));
    return;
  }
  if (how.counts_distinct) part.words_there = distinct_keys.take_keys(part.distinct_keys);
  for (std::size_t g = 0; g < part.counts.size(); ++g) (void)merge_group(part, g);
  rows += part.rows;
}

bool GroupForming::State::merge_group(State& part, std::size_t g) {
  const std::size_t key_count = clauses.group_by.size();
  const auto keys = part.group_keys.begin() + static_cast<std::ptrdiff_t>(g * key_count);
  for (std::size_t k = 0; k < key_count; ++k) row_ids[k] = key_ids[k].add(keys[static_cast<std::ptrdiff_t>(k)]);
  const auto [at, added] = group_of_ids([&](std::size_t k) { return row_ids[k]; });
  merge_group_into(part, g, at, added);
  return added;
}

void GroupForming::State::merge_group_into(State& part, std::size_t g, std::size_t at, bool added) {
  const std::size_t key_count = clauses.group_by.size();
  const std::size_t sum_width = how.sum_width;
  const std::size_t state_width = how.state_width;
  const auto keys = part.group_keys.begin() + static_cast<std::ptrdiff_t>(g * key_count);
  if (added) new_group([&](std::size_t k) -> FormulaValue&& { return std::move(keys[static_cast<std::ptrdiff_t>(k)]); });
  counts[at] += part.counts[g];
  sums_before.resize(sums.size(), 0.0);
  means_before.resize(running.size(), 0.0);
  for (std::size_t p = 0; p < sum_width; ++p) sums_before[at * sum_width + p] += part.sums[g * sum_width + p];
  for (std::size_t p = 0; p < state_width; ++p) {
    const formula::SummaryAccumulator& later = part.running[g * state_width + p];
    if (const auto* mean = std::get_if<formula::summary::Mean>(&later.state)) {
      means_before[at * state_width + p] += mean->total;
    }
    merge_summary(running[at * state_width + p], later);
  }
  if (how.counts_distinct) {
    std::vector<DistinctValues>& into = groups[at].distinct;
    std::vector<DistinctValues>& from = part.groups[g].distinct;
    for (std::size_t t = 0; t < into.size(); ++t) {
      if (how.distinct[t] != 0) into[t].take(from[t], part.words_there, &distinct_words);
    }
  }
}

void GroupForming::State::end_morsel() {
  if (failure) return;
  if (how.sum_width != 0) {
    sums_before.resize(sums.size(), 0.0);
    for (std::size_t i = 0; i < sums.size(); ++i) sums_before[i] += std::exchange(sums[i], 0.0);
  }
  // Only the AVG totals' states are visited: with several other totals, looking at every state of
  // every group at each morsel's end cost a twentieth of a grouping of thousands of groups.
  std::vector<std::size_t> means;
  for (std::size_t t = 0; t < how.start.size(); ++t) {
    if (how.start[t] && std::holds_alternative<formula::summary::Mean>(how.start[t]->state)) means.push_back(how.place[t]);
  }
  if (means.empty()) return;
  means_before.resize(running.size(), 0.0);
  const std::size_t width = how.state_width;
  for (std::size_t g = 0; g < counts.size(); ++g) {
    for (const std::size_t p : means) {
      auto* mean = std::get_if<formula::summary::Mean>(&running[g * width + p].state);
      if (mean != nullptr) means_before[g * width + p] += std::exchange(mean->total, 0.0);
    }
  }
}

void GroupForming::State::settle_morsels() {
  // A sum begun at 0 is never -0, so a SUM or AVG that no morsel set apart is left as it is.
  for (std::size_t i = 0; i < sums_before.size() && i < sums.size(); ++i) sums[i] = sums_before[i] + sums[i];
  for (std::size_t i = 0; i < means_before.size() && i < running.size(); ++i) {
    if (auto* mean = std::get_if<formula::summary::Mean>(&running[i].state)) mean->total = means_before[i] + mean->total;
  }
  sums_before = {};
  means_before = {};
}

void GroupForming::end_morsel() {
  state_->settle_threads();
  // Rows taken since morsels were handed over are a morsel handed over after them.
  if (state_->parts_handed.load(std::memory_order_relaxed)) {
    state_->hand_own_rows();
    return;
  }
  state_->end_morsel();
}

namespace {

std::atomic<bool> side_by_side_always{false};

}  // namespace

bool GroupForming::takes_morsels() const {
  // Each thread's DISTINCTCOUNT lists, and the texts the batch kernels work out for them, grow
  // block by block on the heap: through the serving program, whose threads share two heaps, four
  // workers took longer than one over most such groupings of the benchmarks (a million
  // rows in 1,000 groups: 153 ms against 142, 34 against 24; joined, 157 against 90), though in
  // the engine, each thread on a heap of its own, they took half the time. Such a grouping reads
  // on one thread unless told otherwise.
  const State& s = *state_;
  return s.merges() && (!s.how.counts_distinct || side_by_side_always.load(std::memory_order_relaxed));
}

std::unique_ptr<RowSink> GroupForming::morsel_sink() const {
  if (!state_->merges()) return nullptr;
  // Between its morsels, a thread merges what it can of those before.
  state_->help_merge();
  auto part = std::make_unique<GroupForming>(state_->env, state_->clauses);
  part->state_->is_part = true;
  part->state_->partition_groups.resize(State::kPartitions);
  return part;
}

std::expected<void, QueryError> GroupForming::merge_morsel(RowSink& morsel) {
  state_->settle_threads();
  state_->hand_own_rows();
  state_->take_part(std::move(static_cast<GroupForming&>(morsel).state_));
  return {};
}

void set_groupings_side_by_side(bool always) noexcept { side_by_side_always.store(always, std::memory_order_relaxed); }

bool GroupForming::morsels_side_by_side() const {
  // Each morsel forms its groups anew, and merging them costs about what forming them did: where
  // the rows taken so far fell into more than one group in 64, reading side by side took up
  // to twice one thread's time.
  const State& state = *state_;
  if (state.clauses.group_by.empty() || side_by_side_always.load(std::memory_order_relaxed)) return true;
  if (state.counts.size() * 64 <= std::max<std::uint64_t>(state.rows, 64)) return true;
  // A thread's groups form once over all of its morsels: that pays while they stay well fewer
  // than the rows of a morsel.
  return morsels_by_threads() && state.counts.size() * kThreadRows <= state.rows * kThreadGroups;
}

bool GroupForming::morsels_undecided() const {
  const State& state = *state_;
  return !state.clauses.group_by.empty() && !side_by_side_always.load(std::memory_order_relaxed) &&
         state.rows < kJudgedRows;
}

std::expected<void, QueryError> GroupForming::add_columns(const ColumnRun& run) {
  State& into = state_->rows_into();
  if (!into.takes_columns(run)) return RowSink::add_columns(run);
  return into.add_columns(run);
}

namespace {

PlanNode aggregate_node(const GroupedClauses& clauses, std::uint64_t rows_in, std::size_t rows_out, PlanNode plan) {
  PlanNode node = new_plan_node(
      "Aggregate", clauses.group_by.empty() ? std::string("one group")
                                            : fmt::format("{} group keys", clauses.group_by.size()));
  node.rows_in = rows_in;
  node.rows_out = rows_out;
  node.children.push_back(std::move(plan));
  return node;
}

}  // namespace

std::expected<TableRows, QueryError> GroupForming::finish(PlanNode plan) { return finish_into(std::move(plan), nullptr); }

void GroupForming::project_first(std::uint64_t n) noexcept { state_->shown = n; }

bool GroupForming::makes_table(const GroupedClauses& clauses) { return clauses.windows.empty(); }

std::expected<TableColumns, QueryError> GroupForming::finish_table(PlanNode plan) {
  TableColumns out{ColumnTable(state_->clauses.group_by.size() + state_->clauses.totals.size()), {}};
  auto done = finish_into(std::move(plan), &out.table);
  if (!done) return std::unexpected(std::move(done.error()));
  out.plan = std::move(done->plan);
  return out;
}

std::expected<TableRows, QueryError> GroupForming::finish_into(PlanNode plan, ColumnTable* table) {
  State& s = *state_;
  s.settle_threads();
  if (s.parts_handed.load(std::memory_order_relaxed)) {
    s.hand_own_rows();
    s.settle_parts();
  }
  if (s.failure) return std::unexpected(std::move(*s.failure));
  const GroupedClauses& clauses = s.clauses;
  const QueryEnv& env = s.env;
  const formula::EvalContext& context = s.context;
  const std::uint64_t rows_in = s.rows;
  std::vector<FormulaValue> group_keys = std::move(s.group_keys);
  std::vector<Group> groups = std::move(s.groups);
  s.settle_morsels();
  std::vector<double> sums = std::move(s.sums);
  std::vector<formula::SummaryAccumulator> running = std::move(s.running);
  std::vector<std::uint64_t> counts = std::move(s.counts);
  s.key_ids = {};
  s.key_pairs = {};
  s.distinct_keys.clear();
  const bool lists = s.how.lists();
  if (counts.empty() && clauses.group_by.empty()) {
    if (lists) groups.push_back(s.how.new_group());
    s.how.start_running(sums, running);
    counts.push_back(0);
  }

  const std::uint64_t per_row = std::max<std::uint64_t>(clauses.totals.size(), 1) * kCollectedValueBytes;
  if (s.charges_groups) {
    if (auto ok = charge_memory(env, rows_in * per_row); !ok) return std::unexpected(std::move(ok.error()));
  }

  std::vector<Row> grouped;
  DistinctWords distinct;
  const std::size_t width = clauses.totals.size();
  const std::size_t sum_width = s.how.sum_width;
  const std::size_t state_width = s.how.state_width;
  const std::size_t key_count = clauses.group_by.size();
  // The HAVING is tested on a row reused from group to group, holding the group's totals and
  // the keys it reads: a row is made only for a group that passes, and of a large grouping most
  // may not.
  std::vector<std::uint8_t> having_reads;
  if (clauses.having) {
    std::vector<std::size_t> read;
    collect_columns(*clauses.having, read);
    having_reads.resize(key_count, 0);
    for (const std::size_t p : read) {
      if (p < key_count) having_reads[p] = 1;
    }
  } else if (table == nullptr) {
    grouped.reserve(counts.size());
  }
  Row tested;
  Group no_lists;
  // Groups in no order but their first rows' are projected in the order they formed: those past
  // the projected ones are counted, not made.
  const bool unsorted = clauses.order_by.empty() && clauses.windows.empty();
  std::uint64_t unmade = 0;
  // A result row of the group's keys, with room for its totals.
  const auto keys_row = [&](std::size_t g) {
    Row row;
    row.reserve(key_count + width);
    const auto keys = group_keys.begin() + static_cast<std::ptrdiff_t>(g * key_count);
    std::move(keys, keys + static_cast<std::ptrdiff_t>(key_count), std::back_inserter(row));
    return row;
  };
  for (std::size_t g = 0; g < counts.size(); ++g) {
    const auto group_sums = std::span<const double>(sums).subspan(g * sum_width, sum_width);
    const auto states = std::span<const formula::SummaryAccumulator>(running).subspan(g * state_width, state_width);
    Group& group = lists ? groups[g] : no_lists;
    if (table != nullptr) {
      // The same values as the row below, written by column into a row reused from group to group.
      tested.resize(key_count);
      for (std::size_t k = 0; k < key_count; ++k) tested[k] = std::move(group_keys[g * key_count + k]);
      append_totals(group, group_sums, states, counts[g], clauses.totals, s.how, distinct, tested);
      if (clauses.having) {
        auto keep = condition_holds(*clauses.having, tested, context);
        if (!keep) return std::unexpected(std::move(keep.error()));
        if (!*keep) continue;
      }
      table->append_moved(tested);
      continue;
    }
    if (unsorted && grouped.size() == s.shown && !clauses.having) {
      ++unmade;
      continue;
    }
    if (!clauses.having) {
      Row row = keys_row(g);
      append_totals(group, group_sums, states, counts[g], clauses.totals, s.how, distinct, row);
      grouped.push_back(std::move(row));
      continue;
    }
    tested.resize(key_count);
    for (std::size_t k = 0; k < key_count; ++k) {
      if (having_reads[k] != 0) tested[k] = group_keys[g * key_count + k];
    }
    append_totals(group, group_sums, states, counts[g], clauses.totals, s.how, distinct, tested);
    auto keep = condition_holds(*clauses.having, tested, context);
    if (!keep) return std::unexpected(std::move(keep.error()));
    if (!*keep) continue;
    if (unsorted && grouped.size() == s.shown) {
      ++unmade;
      continue;
    }
    Row row = keys_row(g);
    std::move(tested.begin() + static_cast<std::ptrdiff_t>(key_count), tested.end(), std::back_inserter(row));
    grouped.push_back(std::move(row));
  }
  group_keys.clear();
  groups.clear();
  sums.clear();
  running.clear();

  if (table != nullptr) return finish_table_rows(s, rows_in, *table, std::move(plan));

  const std::size_t count = grouped.size() + unmade;
  const std::size_t shown = static_cast<std::size_t>(std::min<std::uint64_t>(s.shown, count));
  if (!clauses.order_by.empty()) {
    // The across-rows functions read every row in order; without them the first rows alone are.
    auto ok = shown < count && clauses.windows.empty()
                  ? sort_first_rows_by_keys(grouped, clauses.order_by, shown, env)
                  : sort_rows_by_keys(grouped, clauses.order_by, env);
    if (!ok) return std::unexpected(std::move(ok.error()));
  }

  const std::size_t base = clauses.group_by.size() + clauses.totals.size();
  if (auto ok = add_window_columns(env, clauses, base, grouped); !ok) return std::unexpected(std::move(ok.error()));
  if (shown < count) truncate_rows(grouped, shown);

  std::vector<BoundExpr> items;
  items.reserve(clauses.items.size());
  for (const BoundExpr& item : clauses.items) items.push_back(resolve_window_refs(item, base));
  // A SELECT list of the keys and totals themselves, as most are, only moves the values of each
  // grouped row: a result row is not made and the grouped one freed for each of the groups.
  const std::optional<std::vector<std::size_t>> reordered =
      grouped.empty() ? std::nullopt : column_order(items, grouped.front().size());
  std::vector<FormulaValue> held;
  std::vector<Row> result;
  result.reserve(grouped.size());
  for (Row& row : grouped) {
    if (reordered && row.size() == reordered->size()) {
      reorder_columns(row, *reordered, held);
      result.push_back(std::move(row));
      continue;
    }
    auto values = eval_list(items, row, context);
    if (!values) return std::unexpected(std::move(values.error()));
    result.push_back(std::move(*values));
  }

  PlanNode node = aggregate_node(clauses, rows_in, count, std::move(plan));
  const std::uint64_t past = count - result.size();
  return TableRows{std::move(result), std::move(node), 0, past};
}

// The grouped ORDER BY and the SELECT list over the groups' rows held by column, as `finish`
// sorts and projects them listed: the same keys and items evaluated in the same order, the rows
// moved by a permutation and a SELECT list of the keys and totals themselves by moving columns.
std::expected<TableRows, QueryError> GroupForming::finish_table_rows(State& s, std::uint64_t rows_in,
                                                                      ColumnTable& table, PlanNode plan) {
  const GroupedClauses& clauses = s.clauses;
  const std::size_t count = table.count;
  const std::size_t shown = static_cast<std::size_t>(std::min<std::uint64_t>(s.shown, count));
  if (!clauses.order_by.empty()) {
    auto order = order_table_by_keys(table, clauses.order_by, s.env);
    if (!order) return std::unexpected(std::move(order.error()));
    order->resize(shown);
    table.keep(*order);
  } else if (shown < count) {
    table.truncate(shown);
  }
  if (const auto reordered = column_order(clauses.items, table.width())) {
    table.reorder_columns(*reordered);
  } else {
    ColumnTable projected(clauses.items.size());
    Row row;
    for (std::size_t r = 0; r < table.count; ++r) {
      table.row_into(r, row);
      auto values = eval_list(clauses.items, row, s.context);
      if (!values) return std::unexpected(std::move(values.error()));
      projected.append_moved(*values);
    }
    table = std::move(projected);
  }
  return TableRows{{}, aggregate_node(clauses, rows_in, count, std::move(plan))};
}

namespace {

GroupedClauses distinct_clauses(std::span<const BoundExpr> items) {
  GroupedClauses clauses;
  for (std::size_t i = 0; i < items.size(); ++i) {
    clauses.group_by.push_back(items[i]);
    clauses.items.push_back(BoundExpr::column(i));
  }
  return clauses;
}

}  // namespace

DistinctForming::DistinctForming(const QueryEnv& env, std::span<const BoundExpr> items)
    : clauses_(distinct_clauses(items)), forming_(std::make_unique<GroupForming>(env, clauses_, false)) {}

DistinctForming::~DistinctForming() = default;

std::expected<void, QueryError> DistinctForming::add(std::span<const FormulaValue> row) { return forming_->add(row); }

std::expected<void, QueryError> DistinctForming::add_columns(const ColumnRun& run) { return forming_->add_columns(run); }

std::expected<TableRows, QueryError> DistinctForming::finish(PlanNode plan, std::uint64_t made) {
  forming_->project_first(made);
  auto grouped = forming_->finish(PlanNode{});
  if (!grouped) return std::unexpected(std::move(grouped.error()));
  PlanNode project = new_plan_node("Project", std::to_string(clauses_.items.size()) + " columns");
  project.rows_out = grouped->plan.rows_in.value_or(0);
  project.children.push_back(std::move(plan));
  PlanNode node = distinct_node(std::move(project), grouped->rows.size() + grouped->rows_past);
  return TableRows{std::move(grouped->rows), std::move(node), 0, grouped->rows_past};
}

std::expected<TableRows, QueryError> run_grouping(const QueryEnv& env, const GroupedClauses& clauses,
                                                  std::vector<Row> rows, PlanNode plan,
                                                  std::optional<std::uint64_t> shown) {
  GroupForming forming(env, clauses);
  if (shown) forming.project_first(*shown);
  for (const Row& row : rows) {
    if (auto ok = forming.add(row); !ok) return std::unexpected(std::move(ok.error()));
  }
  rows = {};
  return forming.finish(std::move(plan));
}

}  // namespace tabrix::query
