#include "select/run/hash_join.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "hash_join_build.hpp"
#include "hash_join_probe.hpp"
#include "tabrix-query/select/rows/row_keys.hpp"
#include "select/rows/rows.hpp"
#include "select/run/eval.hpp"
#include "select/run/memory_budget.hpp"
#include "select/run/where_sink.hpp"

namespace tabrix::query {

std::expected<std::vector<Row>, QueryError> hash_join(const QueryEnv& env, const JoinSpec& join,
                                                      std::size_t first_column, std::size_t scope_width,
                                                      std::vector<Row> rows, std::span<const Row> table_rows) {
  return hash_join(env, join, first_column, scope_width, std::move(rows), table_rows, LeftJoinKeys{});
}

std::expected<std::vector<Row>, QueryError> hash_join(const QueryEnv& env, const JoinSpec& join,
                                                      std::size_t first_column, std::size_t scope_width,
                                                      std::vector<Row> rows, std::span<const Row> table_rows,
                                                      const LeftJoinKeys& left_keys, RowSink* sink) {
  const formula::EvalContext context = env.eval_context();
  std::string key;

  const bool keyed = left_keys.of_row.size() == rows.size();
  BuildSide build;
  if (auto built = keyed ? build.make(join, table_rows, context, left_keys) : build.make(join, table_rows, context);
      !built) {
    return std::unexpected(std::move(built.error()));
  }
  KeyIds& chain_of = build.chain_of;
  std::vector<Chain>& chains = build.chains;
  std::vector<std::size_t>& next = build.next;
  if (auto charged = charge_rows(env, table_rows); !charged) return std::unexpected(std::move(charged.error()));

  const bool keep_unmatched = join.join_kind != JoinKind::Inner;
  std::vector<std::uint8_t> matched(join.join_kind == JoinKind::Full ? table_rows.size() : 0, 0);
  std::vector<Row> out;
  // Most joins give about a row per probed row; growing to that by doubling moved every row
  // many times over.
  if (sink == nullptr) out.reserve(rows.size());
  ProbeCheck check(env, sink == nullptr || sink->holds_rows());
  // A row handed on stays the caller's; a listed one is moved into the list.
  const auto emit = [&](Row& joined) -> std::expected<void, QueryError> {
    check.added(joined);
    if (sink != nullptr) return sink->add(joined);
    out.push_back(std::move(joined));
    return {};
  };
  // A join on one key walks each scope key's table rows one after another (`BuildSide::cluster`);
  // the reads for the scope rows a few steps ahead are started early, so that their misses
  // overlap instead of queueing: a key's first place, then its rows, then their values.
  std::vector<std::span<const FormulaValue>> clustered;
  std::vector<std::size_t> starts;
  const bool walk_clustered = keyed && build.by_scope_keys && matched.empty();
  if (walk_clustered) build.cluster(table_rows, clustered, starts);
  // Otherwise each distinct scope key is looked up once, not once for every row that has it.
  const std::vector<std::size_t> first_of =
      keyed && !walk_clustered ? build.firsts(left_keys) : std::vector<std::size_t>{};
  constexpr std::size_t kAhead = 8;
  constexpr std::size_t kRowsAhead = 4;  // of a key's rows, the values fetched ahead
  const auto key_at = [&](std::size_t r) { return left_keys.of_row[r]; };
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (walk_clustered) {
      if (r + 2 * kAhead < rows.size() && key_at(r + 2 * kAhead) != LeftJoinKeys::kNoKey) {
        __builtin_prefetch(&starts[key_at(r + 2 * kAhead)]);
      }
      if (r + kAhead < rows.size() && key_at(r + kAhead) != LeftJoinKeys::kNoKey) {
        const std::uint32_t id = key_at(r + kAhead);
        if (starts[id] < starts[id + 1]) __builtin_prefetch(&clustered[starts[id]]);
      }
      if (r + kAhead / 2 < rows.size() && key_at(r + kAhead / 2) != LeftJoinKeys::kNoKey) {
        const std::uint32_t id = key_at(r + kAhead / 2);
        for (std::size_t p = starts[id]; p < starts[id + 1] && p < starts[id] + kRowsAhead; ++p) {
          prefetch_values(clustered[p]);
        }
      }
    }
    Row& row = rows[r];
    bool row_matched = false;
    std::size_t first = kNoRow;
    if (keyed && !walk_clustered) {
      const std::uint32_t id = left_keys.of_row[r];
      if (id != LeftJoinKeys::kNoKey) first = first_of[id];
    } else if (!keyed) {
      auto evaluated = row_join_key(join.keys, &JoinKey::left, row, context, key);
      if (!evaluated) return std::unexpected(std::move(evaluated.error()));
      if (*evaluated) {
        if (const auto id = chain_of.find(key)) first = chains[*id].first;
      }
    }
    // Rows handed on are joined in the scope row itself, which the join consumes anyway: a
    // joined row then costs no allocation and no copy of the scope row's values.
    std::size_t placed_end = first_column;
    // Joins the row with table row `table_row` (`k`: its place in the table, or `kNoRow` where
    // no FULL join needs it), `last` of the row's matches.
    const auto join_with = [&](std::span<const FormulaValue> table_row, std::size_t k,
                               bool last) -> std::expected<void, QueryError> {
      Row joined;
      if (sink != nullptr) {
        place_table_row(row, table_row, first_column, placed_end);
      } else {
        // The row's last match without a residual to test takes the row itself: most joins
        // match each row once, and copying it for that match doubled the join's time.
        joined = last && !join.residual ? joined_row(std::move(row), table_row, first_column)
                                        : joined_row(row, table_row, first_column);
      }
      if (join.residual) {
        auto holds =
            conditions_hold(std::span<const BoundExpr>(&*join.residual, 1), sink != nullptr ? row : joined, context);
        if (!holds) return std::unexpected(std::move(holds.error()));
        if (!*holds) return {};
      }
      if (!matched.empty()) matched[k] = 1;
      row_matched = true;
      if (auto ok = emit(sink != nullptr ? row : joined); !ok) return ok;
      return check.step();
    };
    if (walk_clustered) {
      const std::uint32_t id = key_at(r);
      const std::size_t begin = id == LeftJoinKeys::kNoKey ? 0 : starts[id];
      const std::size_t end = id == LeftJoinKeys::kNoKey ? 0 : starts[id + 1];
      for (std::size_t p = begin; p < end; ++p) {
        if (p + kRowsAhead < end) prefetch_values(clustered[p + kRowsAhead]);
        if (auto ok = join_with(clustered[p], kNoRow, p + 1 == end); !ok) return std::unexpected(std::move(ok.error()));
      }
    } else {
      for (std::size_t k = first; k != kNoRow; k = next[k]) {
        if (auto ok = join_with(table_rows[k], k, next[k] == kNoRow); !ok) {
          return std::unexpected(std::move(ok.error()));
        }
      }
    }
    if (!row_matched && keep_unmatched) {
      for (std::size_t p = first_column; p < placed_end; ++p) row[p] = FormulaValue{};
      if (auto ok = emit(row); !ok) return std::unexpected(std::move(ok.error()));
    }
    if (auto ok = check.step(); !ok) return std::unexpected(std::move(ok.error()));
  }
  for (std::size_t k = 0; k < matched.size(); ++k) {
    if (matched[k]) continue;
    Row unmatched = joined_row(blank_row(scope_width), table_rows[k], first_column);
    if (auto ok = emit(unmatched); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = check.step(); !ok) return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = check.charge_new(); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

namespace {

// `hash_join_flat`'s probe, with the table built on (`build`): its rows held flat in `table` or,
// when they are not all of one width, listed in `table_rows`.
std::expected<std::uint64_t, QueryError> probe_flat(const QueryEnv& env, const JoinSpec& join, std::size_t first_column,
                                                    std::size_t scope_width, const FlatRows& rows, FlatRows& table,
                                                    bool flat_table, std::span<const Row> table_rows,
                                                    const LeftJoinKeys& left_keys, const BuildSide& build,
                                                    RowSink& sink) {
  const formula::EvalContext context = env.eval_context();

  // A sink that takes joined rows in their parts reads the values where they stand: nothing is
  // copied into a row. A residual is tested over the pairs' values where they stand too.
  const std::span<const BoundExpr> residual =
      join.residual ? std::span<const BoundExpr>(&*join.residual, 1) : std::span<const BoundExpr>{};
  if (sink.takes_joined() && flat_table && table.count < kOnlyRow && rows.count < UINT32_MAX) {
    // The rows a LEFT join keeps unmatched pair with a row of blanks past the table's own, so that
    // they go to the sink in runs too. Its place is past every chain: no key meets it.
    std::uint32_t blank_row = UINT32_MAX;
    if (join.join_kind != JoinKind::Inner && rows.width <= first_column && table.count + 1 < kOnlyRow) {
      static const FormulaValue kBlank;
      blank_row = static_cast<std::uint32_t>(table.count);
      table.append([](std::size_t) -> const FormulaValue& { return kBlank; });
    }
    // A LEFT join under a WHERE that first tests IS NULL of one of the table's key columns keeps
    // only the rows nothing met: a pair's key there has a key text, so it is never blank.
    std::vector<std::size_t> key_positions;
    for (const JoinKey& key : join.keys) {
      if (key.right_is_column) key_positions.push_back(first_column + key.right_column);
    }
    const bool refused_pairs = join.join_kind == JoinKind::Left && residual.empty() && blank_row != UINT32_MAX &&
                               sink.refuses_rows_with(key_positions);
    return probe_in_parts(env, join, first_column, scope_width, rows, table, left_keys, build.marked_firsts(left_keys),
                          build.next, sink, residual, blank_row, refused_pairs);
  }

  const std::vector<std::size_t> first_of = build.firsts(left_keys);
  const bool keep_unmatched = join.join_kind != JoinKind::Inner;
  ProbeCheck check(env, sink.holds_rows());
  // One scope row serves every row: its own values are written over the last row's, and what
  // the last row's matches left past `first_column` is blanked or overwritten as a fresh scope
  // row's blanks would be.
  Row row(scope_width);
  const std::size_t own = std::min(rows.width, scope_width);
  Row own_values(rows.width);
  std::uint64_t handed_on = 0;
  std::size_t placed_end = first_column;
  // The build side is read at random, a row's key chain and then its values: the reads for the
  // rows a few steps ahead are started early, so that their misses overlap instead of queueing.
  constexpr std::size_t kAhead = 8;
  const auto key_of = [&](std::size_t r) {
    const std::uint32_t id = r < left_keys.of_row.size() ? left_keys.of_row[r] : LeftJoinKeys::kNoKey;
    return id == LeftJoinKeys::kNoKey ? kNoRow : first_of[id];
  };
  for (std::size_t r = 0; r < rows.count; ++r) {
    if (r + 2 * kAhead < left_keys.of_row.size() && left_keys.of_row[r + 2 * kAhead] != LeftJoinKeys::kNoKey) {
      __builtin_prefetch(&first_of[left_keys.of_row[r + 2 * kAhead]]);
    }
    if (const std::size_t k = key_of(r + kAhead); k != kNoRow) {
      __builtin_prefetch(&build.next[k]);
      __builtin_prefetch(flat_table ? static_cast<const void*>(table.row(k)) : table_rows[k].data());
    }
    const std::size_t first = key_of(r);
    rows.load(r, own_values.data());
    for (std::size_t p = 0; p < own; ++p) assign_value(row[p], own_values[p]);
    bool row_matched = false;
    for (std::size_t k = first; k != kNoRow; k = build.next[k]) {
      if (flat_table) {
        place_flat_row(row, table, k, first_column, placed_end);
      } else {
        place_table_row(row, table_rows[k], first_column, placed_end);
      }
      if (join.residual) {
        auto holds = conditions_hold(std::span<const BoundExpr>(&*join.residual, 1), row, context);
        if (!holds) return std::unexpected(std::move(holds.error()));
        if (!*holds) continue;
      }
      row_matched = true;
      check.added(row);
      // Past `first_column` the row holds table row k's values, then blanks.
      ++handed_on;
      if (auto ok = k < UINT32_MAX ? sink.add_from(row, first_column, static_cast<std::uint32_t>(k)) : sink.add(row);
          !ok) {
        return std::unexpected(std::move(ok.error()));
      }
      if (auto ok = check.step(); !ok) return std::unexpected(std::move(ok.error()));
    }
    if (!row_matched && keep_unmatched) {
      for (std::size_t p = first_column; p < placed_end; ++p) row[p] = FormulaValue{};
      placed_end = first_column;
      check.added(row);
      ++handed_on;
      if (auto ok = sink.add(row); !ok) return std::unexpected(std::move(ok.error()));
    }
    if (auto ok = check.step(); !ok) return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = check.charge_new(); !ok) return std::unexpected(std::move(ok.error()));
  return handed_on;
}

}  // namespace

std::expected<std::uint64_t, QueryError> hash_join_flat(const QueryEnv& env, const JoinSpec& join,
                                                        std::size_t first_column, std::size_t scope_width,
                                                        const FlatRows& rows, std::vector<Row> table_rows,
                                                        const LeftJoinKeys& left_keys, RowSink& sink) {
  BuildSide build;
  std::optional<LeftJoinKeys> by_table;
  if (!left_keys.key_ids.empty() && left_keys.key_ids.size() == join.keys.size()) {
    auto tuples = tuples_by_table(join, table_rows, env.eval_context(), left_keys, env.workers);
    if (!tuples) return std::unexpected(std::move(tuples.error()));
    by_table = std::move(tuples->keys);
    build.make(std::move(tuples->key_of_row), by_table->count());
  } else if (auto built = build.make(join, table_rows, env.eval_context(), left_keys); !built) {
    return std::unexpected(std::move(built.error()));
  }
  if (auto charged = charge_rows(env, table_rows); !charged) return std::unexpected(std::move(charged.error()));

  // The probe reads the table's rows at random: held flat, a match costs one miss, not a miss for
  // the row and another for its values. Each row is released as its values move, so the table is
  // never held twice.
  FlatRows table;
  table.width = table_rows.empty() ? 0 : table_rows.front().size();
  const bool flat_table = std::ranges::all_of(table_rows, [&](const Row& t) { return t.size() == table.width; });
  if (flat_table) {
    for (Row& t : table_rows) table.append_moved(t);
    table_rows = {};
  }
  return probe_flat(env, join, first_column, scope_width, rows, table, flat_table, table_rows,
                    by_table ? *by_table : left_keys, build, sink);
}

std::expected<std::uint64_t, QueryError> hash_join_flat_fed(const QueryEnv& env, const JoinSpec& join,
                                                            std::size_t first_column, std::size_t scope_width,
                                                            const FlatRows& rows, FedTableRows& table,
                                                            const LeftJoinKeys& left_keys, RowSink& sink) {
  if (table.failure) return std::unexpected(std::move(*table.failure));
  if (table.listed) {
    return hash_join_flat(env, join, first_column, scope_width, rows, std::move(*table.listed), left_keys, sink);
  }
  BuildSide build;
  // On several keys each scope row finds its tuple among the table's, as `tuples_by_table` has it.
  std::optional<LeftJoinKeys> by_table;
  if (table.tuples) {
    LeftJoinKeys& keys = by_table.emplace();
    const std::size_t n = left_keys.key_ids.empty() ? 0 : left_keys.key_ids.front().size();
    keys.of_row.resize(n);
    table.tuples->find_rows(left_keys.key_ids, n, keys.of_row.data(), env.workers);
    keys.key_numbers = left_keys.key_numbers;
    keys.tuples = table.tuples;
  }
  const LeftJoinKeys& probed = by_table ? *by_table : left_keys;
  build.make(std::move(table.key_of_row), probed.count());
  if (auto charged = charge_memory(env, table.rows_bytes()); !charged) {
    return std::unexpected(std::move(charged.error()));
  }
  return probe_flat(env, join, first_column, scope_width, rows, table.rows, true, {}, probed, build, sink);
}

TestedTableRows::TestedTableRows(const QueryEnv& env, const JoinSpec& join, std::size_t first_column,
                                 std::size_t scope_width, std::span<const BoundExpr> where,
                                 const LeftJoinKeys& left_keys)
    : join_(join),
      context_(env.eval_context()),
      first_column_(first_column),
      where_(where),
      left_keys_(left_keys),
      scratch_(scope_width),
      placed_end_(first_column),
      tuple_ids_(left_keys.tuples ? join.keys.size() : 0) {
  // The WHERE of IS NULL tests reads nothing of a row but whether each tested value is empty.
  constexpr std::size_t kMostTested = 8;
  for (const BoundExpr& condition : where) {
    const auto* test = std::get_if<bound::IsNull>(&condition.node);
    const auto* column = test != nullptr && test->operand ? std::get_if<bound::Column>(&test->operand->node) : nullptr;
    if (column == nullptr || column->index < first_column || tested_.size() == kMostTested) {
      tested_.clear();
      return;
    }
    tested_.push_back(column->index - first_column);
  }
  answers_.assign(std::size_t{1} << tested_.size(), -1);
}

template <class ValueAt, class RowOf>
std::expected<void, QueryError> TestedTableRows::take(const FormulaValue* key, std::uint32_t tuple, std::size_t width,
                                                      const ValueAt& value_at, const RowOf& row_of) {
  std::uint32_t id = tuple;
  if (key != nullptr) {
    if (!left_keys_.numbers) return {};
    id = kNotKept;
    if (!key->is_number()) {
      id = left_keys_.numbers->find(*key);
      if (id >= left_keys_.count()) return {};
    }
  } else if (id >= left_keys_.count()) {
    return {};
  }
  numbers_.push_back(key != nullptr && key->is_number() ? key->as_number() : 0);
  Keyed entry{id, static_cast<std::uint32_t>(width), kNotKept, 0};
  for (std::size_t i = 0; i < width && first_column_ + i < scratch_.size(); ++i) {
    entry.bytes += estimate_value_bytes(value_at(i));
  }
  std::size_t pattern = 0;
  for (std::size_t t = 0; t < tested_.size(); ++t) {
    if (tested_[t] >= width || value_at(tested_[t]).is_empty()) pattern |= std::size_t{1} << t;
  }
  std::int8_t unremembered = -1;
  std::int8_t& answer = answers_.empty() ? unremembered : answers_[pattern];
  if (answer < 0) {
    place_table_row(scratch_, row_of(), first_column_, placed_end_);
    auto holds = conditions_hold(where_, scratch_, context_);
    if (!holds) return std::unexpected(std::move(holds.error()));
    answer = *holds ? 1 : 0;
  }
  if (answer == 1) {
    entry.kept = static_cast<std::uint32_t>(kept_.size());
    const std::span<const FormulaValue> row = row_of();
    kept_.emplace_back(row.begin(), row.end());
  }
  keyed_.push_back(entry);
  return {};
}

std::expected<void, QueryError> TestedTableRows::add(std::span<const FormulaValue> row) {
  estimate_.add(row);
  const auto value_at = [&](std::size_t i) -> const FormulaValue& { return row[i]; };
  const auto row_of = [&] { return row; };
  EvalResult held;
  if (left_keys_.tuples) {
    // As `BuildSide::make_by_tuples` finds a row's chain.
    auto found = find_key_ids(join_, row, context_, left_keys_, tuple_ids_);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return {};
    return take(nullptr, left_keys_.tuples->find(tuple_ids_), row.size(), value_at, row_of);
  }
  // As `BuildSide::make` finds a row's chain (a row no scope key meets is in none), a number's
  // key later (`finish`).
  const FormulaValue* value = eval_borrowed(join_.keys.front().right, row, context_, held);
  if (value == nullptr) return std::unexpected(std::move(held.error()));
  return take(value, kNotKept, row.size(), value_at, row_of);
}

std::expected<void, QueryError> TestedTableRows::add_columns(const ColumnRun& run) {
  if (left_keys_.tuples) return RowSink::add_columns(run);
  const auto* key = std::get_if<bound::Column>(&join_.keys.front().right.node);
  if (key == nullptr || key->index >= run.width) return RowSink::add_columns(run);
  const ColumnRun::PositionColumns columns = run.position_columns();
  FormulaValue key_slot = FormulaValue::number(0);
  FormulaValue value_slot = FormulaValue::number(0);
  for (std::size_t r = run.begin; r < run.end; ++r) {
    bool made = false;
    const auto row_of = [&]() -> std::span<const FormulaValue> {
      if (!made) run.row_into(r, row_);
      made = true;
      return row_;
    };
    estimate_.add_sized([&] { return estimate_row_bytes(row_of()); });
    const FormulaValue& key_value = columns.at(r, key->index, key_slot);
    const auto value_at = [&](std::size_t p) -> const FormulaValue& { return columns.at(r, p, value_slot); };
    if (auto ok = take(&key_value, kNotKept, run.width, value_at, row_of); !ok) return ok;
  }
  return {};
}

void TestedTableRows::finish() {
  constexpr std::size_t kAhead = 16;
  const JoinKeyNumbers* numbers = left_keys_.numbers.get();
  std::size_t out = 0;
  for (std::size_t i = 0; i < keyed_.size(); ++i) {
    if (i + kAhead < keyed_.size() && keyed_[i + kAhead].key == kNotKept) {
      prefetch_line(numbers->small_slot(numbers_[i + kAhead]));
    }
    Keyed entry = keyed_[i];
    if (entry.key == kNotKept) {
      const double x = numbers_[i];
      entry.key = numbers->find_number(x);
      if (entry.key >= left_keys_.count()) continue;
    }
    keyed_[out++] = entry;
  }
  keyed_.resize(out);
  numbers_ = {};
}

std::uint64_t TestedTableRows::rows_bytes() const noexcept { return estimate_.bytes(); }

std::expected<TestedJoinCounts, QueryError> hash_join_tested(const QueryEnv& env, const JoinSpec& join,
                                                             std::size_t first_column, std::size_t scope_width,
                                                             std::span<const Row> rows, const TestedTableRows& table,
                                                             const LeftJoinKeys& left_keys, RowSink& sink) {
  // The table's rows were charged as `hash_join` charges them once built on.
  if (auto charged = charge_memory(env, table.rows_bytes()); !charged) return std::unexpected(std::move(charged.error()));
  // The table rows of each scope key one after another, in table order (`BuildSide::cluster`),
  // held by value: a key's rows are then read in one run.
  const std::span<const TestedTableRows::Keyed> keyed = table.keyed();
  std::vector<std::size_t> starts(left_keys.count() + 1, 0);
  for (const auto& k : keyed) ++starts[k.key + 1];
  for (std::size_t id = 0; id + 1 < starts.size(); ++id) starts[id + 1] += starts[id];
  std::vector<TestedTableRows::Keyed> clustered(keyed.size());
  {
    std::vector<std::size_t> fill(starts.begin(), starts.end() - 1);
    for (const auto& k : keyed) clustered[fill[k.key]++] = k;
  }

  static const FormulaValue kBlank;
  const std::uint64_t blank_bytes = estimate_value_bytes(kBlank);
  const bool keep_unmatched = join.join_kind != JoinKind::Inner;
  ProbeCheck check(env, sink.holds_rows());
  TestedJoinCounts counts;
  Row joined(scope_width);
  constexpr std::size_t kAhead = 8;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (r + 2 * kAhead < rows.size() && left_keys.of_row[r + 2 * kAhead] != LeftJoinKeys::kNoKey) {
      __builtin_prefetch(&starts[left_keys.of_row[r + 2 * kAhead]]);
    }
    if (r + kAhead < rows.size() && left_keys.of_row[r + kAhead] != LeftJoinKeys::kNoKey) {
      const std::size_t ahead = starts[left_keys.of_row[r + kAhead]];
      if (ahead < clustered.size()) __builtin_prefetch(&clustered[ahead]);
    }
    const Row& row = rows[r];
    const std::uint32_t id = left_keys.of_row[r];
    const std::size_t begin = id == LeftJoinKeys::kNoKey ? 0 : starts[id];
    const std::size_t end = id == LeftJoinKeys::kNoKey ? 0 : starts[id + 1];
    // Where the values placed so far end: past a pair's own values, the scope row holds blanks
    // up to there (`place_table_row`), its own values after.
    std::size_t placed_high = first_column;
    for (std::size_t p = begin; p < end; ++p) {
      const TestedTableRows::Keyed& k = clustered[p];
      const std::size_t stop = std::min(row.size(), first_column + k.width);
      const std::size_t blanks_end = std::max(placed_high, stop);
      check.added_sized([&] {
        std::uint64_t bytes = kEstimateRowBytes + k.bytes;
        for (std::size_t q = 0; q < row.size(); ++q) {
          if (q < first_column || q >= blanks_end) {
            bytes += estimate_value_bytes(row[q]);
          } else if (q >= stop) {
            bytes += blank_bytes;
          }
        }
        return bytes;
      });
      ++counts.joined;
      if (k.kept != TestedTableRows::kNotKept) {
        const Row& values = table.kept()[k.kept];
        for (std::size_t q = 0; q < row.size(); ++q) {
          if (q < first_column || q >= blanks_end) {
            assign_value(joined[q], row[q]);
          } else if (q < stop) {
            assign_value(joined[q], values[q - first_column]);
          } else {
            joined[q] = FormulaValue{};
          }
        }
        ++counts.passed;
        if (auto ok = sink.add(joined); !ok) return std::unexpected(std::move(ok.error()));
      }
      placed_high = blanks_end;
      if (auto ok = check.step(); !ok) return std::unexpected(std::move(ok.error()));
    }
    if (begin == end && keep_unmatched) {
      check.added(row);
      ++counts.joined;
      ++counts.passed;
      if (auto ok = sink.add(row); !ok) return std::unexpected(std::move(ok.error()));
    }
    if (auto ok = check.step(); !ok) return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = check.charge_new(); !ok) return std::unexpected(std::move(ok.error()));
  return counts;
}

}  // namespace tabrix::query
