#include "tabrix-query/select/run/hash_join.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "tabrix-query/select/rows/row_keys.hpp"
#include "tabrix-query/select/rows/rows.hpp"
#include "tabrix-query/select/run/eval.hpp"
#include "tabrix-query/select/run/memory_budget.hpp"
#include "tabrix-query/select/run/where_sink.hpp"

namespace tabrix::query {

namespace {

constexpr std::size_t kNoRow = std::numeric_limits<std::size_t>::max();
// A key's first table row in 32 bits (`kNoFirst`: none), with `kOnlyRow` set when it is the key's
// only one: a probe then never reads the chain, most keys of a join onto a table of distinct keys.
constexpr std::uint32_t kNoFirst = UINT32_MAX;
constexpr std::uint32_t kOnlyRow = std::uint32_t{1} << 31;

// One side of every key of a join on `row`, as one string: the keys' `append_join_key` bytes one
// after another, equal for two rows exactly when their key texts are equal one by one. False
// when some key has no text: that row meets nothing.
std::expected<bool, QueryError> row_join_key(std::span<const JoinKey> keys, BoundExpr JoinKey::*side,
                                             std::span<const FormulaValue> row, const formula::EvalContext& context,
                                             std::string& out) {
  out.clear();
  EvalResult held;
  for (const JoinKey& key : keys) {
    const FormulaValue* value = eval_borrowed(key.*side, row, context, held);
    if (value == nullptr) return std::unexpected(std::move(held.error()));
    if (!append_join_key(out, *value, key.kind)) return false;
  }
  return true;
}

// Finds each of a joined table row's keys among the scope rows' numbers of that key into `ids`;
// whether all were found (a key no scope row has, or without a text, meets nothing).
std::expected<bool, QueryError> find_key_ids(const JoinSpec& join, std::span<const FormulaValue> row,
                                             const formula::EvalContext& context, const LeftJoinKeys& scope_keys,
                                             std::span<std::uint32_t> ids) {
  EvalResult held;
  for (std::size_t j = 0; j < ids.size(); ++j) {
    const FormulaValue* value = eval_borrowed(join.keys[j].right, row, context, held);
    if (value == nullptr) return std::unexpected(std::move(held.error()));
    ids[j] = scope_keys.key_numbers[j]->find(*value);
    if (ids[j] == JoinKeyNumbers::kNone) return false;
  }
  return true;
}

// The build side's rows per key, first to last, as a chain through `next`: one map entry per
// distinct key instead of one list per key.
struct Chain {
  std::size_t first = kNoRow;
  std::size_t last = kNoRow;
};

// The joined table's rows by key.
struct BuildSide {
  KeyIds chain_of;
  std::vector<Chain> chains;
  std::vector<std::size_t> next;  ///< per table row, the next of its key's rows
  /// The chains are those of the scope rows' distinct keys, by their numbers: `chain_of` is empty.
  bool by_scope_keys = false;
  /// With `by_scope_keys`, per table row its scope key's number (`JoinKeyNumbers::kNone`: none).
  std::vector<std::uint32_t> key_of_row;

  /// With the scope rows' keys numbered (a join on one key), each table row's key is found among
  /// them by its value, and the chains are the scope keys' own; a table row whose key no scope row
  /// has is in none, and no key is turned into bytes.
  std::expected<void, QueryError> make(const JoinSpec& join, std::span<const Row> table_rows,
                                       const formula::EvalContext& context, const LeftJoinKeys& scope_keys) {
    if (scope_keys.tuples && join.keys.size() == scope_keys.key_numbers.size()) {
      return make_by_tuples(join, table_rows, context, scope_keys);
    }
    if (!scope_keys.numbers || join.keys.size() != 1) return make(join, table_rows, context);
    const JoinKeyNumbers& numbers = *scope_keys.numbers;
    by_scope_keys = true;
    next.assign(table_rows.size(), kNoRow);
    chains.assign(scope_keys.count(), Chain{});
    key_of_row.assign(table_rows.size(), JoinKeyNumbers::kNone);
    EvalResult held;
    for (std::size_t k = 0; k < table_rows.size(); ++k) {
      const FormulaValue* value = eval_borrowed(join.keys.front().right, table_rows[k], context, held);
      if (value == nullptr) return std::unexpected(std::move(held.error()));
      const std::uint32_t id = numbers.find(*value);
      if (id < chains.size()) key_of_row[k] = id;
    }
    link();
    return {};
  }

  /// As above on several keys: each of a row's keys is found among the scope rows' values of that
  /// key, and the tuple of their numbers among the scope rows' tuples. A row one of whose keys no
  /// scope row has (or that has no key text) is in no chain.
  std::expected<void, QueryError> make_by_tuples(const JoinSpec& join, std::span<const Row> table_rows,
                                                 const formula::EvalContext& context, const LeftJoinKeys& scope_keys) {
    by_scope_keys = true;
    next.assign(table_rows.size(), kNoRow);
    chains.assign(scope_keys.count(), Chain{});
    key_of_row.assign(table_rows.size(), JoinKeyNumbers::kNone);
    std::vector<std::uint32_t> ids(join.keys.size());
    for (std::size_t k = 0; k < table_rows.size(); ++k) {
      auto found = find_key_ids(join, table_rows[k], context, scope_keys, ids);
      if (!found) return std::unexpected(std::move(found.error()));
      if (!*found) continue;
      if (const std::uint32_t id = scope_keys.tuples->find(ids); id < chains.size()) key_of_row[k] = id;
    }
    link();
    return {};
  }

  /// As above, with each table row's scope key number already found (`kNone`: none) among the
  /// `keys` scope keys.
  void make(std::vector<std::uint32_t> keys_of_rows, std::size_t keys) {
    by_scope_keys = true;
    key_of_row = std::move(keys_of_rows);
    next.assign(key_of_row.size(), kNoRow);
    chains.assign(keys, Chain{});
    link();
  }

  /// Chains the rows of `key_of_row` by their keys.
  void link() {
    // The chains are the scope keys', in the order the scope met them: the table's rows reach
    // them at random, so the reads a few rows ahead are started early.
    constexpr std::size_t kAhead = 16;
    for (std::size_t k = 0; k < key_of_row.size(); ++k) {
      if (k + kAhead < key_of_row.size() && key_of_row[k + kAhead] != JoinKeyNumbers::kNone) {
        __builtin_prefetch(&chains[key_of_row[k + kAhead]]);
      }
      if (key_of_row[k] != JoinKeyNumbers::kNone) append(chains[key_of_row[k]], k);
    }
  }

  /// With `by_scope_keys`: the table rows of each scope key one after another, key by key (each
  /// key's in table-row order), from `starts[id]` to `starts[id + 1]`. A probe then walks a
  /// key's rows in order instead of chasing a chain through the table.
  void cluster(std::span<const Row> table_rows, std::vector<std::span<const FormulaValue>>& clustered,
               std::vector<std::size_t>& starts) const {
    starts.assign(chains.size() + 1, 0);
    for (const std::uint32_t id : key_of_row) {
      if (id != JoinKeyNumbers::kNone) ++starts[id + 1];
    }
    for (std::size_t id = 0; id < chains.size(); ++id) starts[id + 1] += starts[id];
    clustered.resize(starts.back());
    std::vector<std::size_t> fill(starts.begin(), starts.end() - 1);
    for (std::size_t k = 0; k < key_of_row.size(); ++k) {
      if (key_of_row[k] != JoinKeyNumbers::kNone) clustered[fill[key_of_row[k]]++] = table_rows[k];
    }
  }

  std::expected<void, QueryError> make(const JoinSpec& join, std::span<const Row> table_rows,
                                       const formula::EvalContext& context) {
    std::string key;
    next.assign(table_rows.size(), kNoRow);
    for (std::size_t k = 0; k < table_rows.size(); ++k) {
      auto has_key = row_join_key(join.keys, &JoinKey::right, table_rows[k], context, key);
      if (!has_key) return std::unexpected(std::move(has_key.error()));
      if (!*has_key) continue;
      const auto [id, added] = chain_of.add(key);
      if (added) chains.emplace_back();
      append(chains[id], k);
    }
    return {};
  }

  void append(Chain& chain, std::size_t k) {
    if (chain.last == kNoRow) {
      chain.first = k;
    } else {
      next[chain.last] = k;
    }
    chain.last = k;
  }

  /// The first table row of each of `keys`' distinct keys (`kNoRow` for none).
  [[nodiscard]] std::vector<std::size_t> firsts(const LeftJoinKeys& keys) const {
    return per_scope_key<std::size_t>(keys, kNoRow, [](const Chain& chain) { return chain.first; });
  }

  /// As `firsts`, each in 32 bits and marked when its key has no other row (`kNoFirst` for none);
  /// the table has fewer than `kOnlyRow` rows.
  [[nodiscard]] std::vector<std::uint32_t> marked_firsts(const LeftJoinKeys& keys) const {
    return per_scope_key<std::uint32_t>(keys, kNoFirst, [](const Chain& chain) {
      return static_cast<std::uint32_t>(chain.first) | (chain.first == chain.last ? kOnlyRow : 0);
    });
  }

  /// Per distinct key of `keys`, `of(chain)` of its chain (`none` where it has none).
  template <class T, class Of>
  [[nodiscard]] std::vector<T> per_scope_key(const LeftJoinKeys& keys, T none, const Of& of) const {
    std::vector<T> out(keys.count(), none);
    for (std::size_t d = 0; d < out.size(); ++d) {
      if (by_scope_keys) {
        if (d < chains.size() && chains[d].first != kNoRow) out[d] = of(chains[d]);
      } else if (d >= keys.distinct.size()) {
        break;
      } else if (const auto id = chain_of.find(keys.distinct[d])) {
        out[d] = of(chains[*id]);
      }
    }
    return out;
  }
};

// The probe's periodic work: a cancellation check and the memory charge of the output rows
// added since the last charge, once every `kRowsPerRunningCheck` steps (rows probed or output).
// The rows of a charge are estimated as `estimate_rows_bytes` estimates them, from the first of
// them, whether they are listed or handed on.
class ProbeCheck {
 public:
  /// Charges the rows added only where `charged`: a sink that holds no rows (`RowSink::holds_rows`)
  /// is handed rows that cost nothing past the step.
  ProbeCheck(const QueryEnv& env, bool charged) : env_(env), charged_(charged) {}

  void added(std::span<const FormulaValue> row) {
    if (charged_) added_.add(row);
  }
  /// As `added`, with the row's estimate made only when it is sampled.
  template <class Bytes>
  void added_sized(const Bytes& bytes) {
    if (charged_) added_.add_sized(bytes);
  }

  std::expected<void, QueryError> step() {
    if (!due()) return {};
    return run();
  }
  /// Counts `steps` steps at once, none of which adds a row; how many of them `run` falls due on.
  std::size_t skip(std::size_t steps) {
    if (steps < until_due_) {
      until_due_ -= steps;
      return 0;
    }
    const std::size_t past = steps - until_due_;
    until_due_ = kRowsPerRunningCheck - past % kRowsPerRunningCheck;
    return 1 + past / kRowsPerRunningCheck;
  }
  /// Counts a step; whether `run` is due (every `kRowsPerRunningCheck` steps).
  /// Steps that can be counted before `run` falls due (at least 1).
  [[nodiscard]] std::size_t steps_left() const noexcept { return until_due_; }
  bool due() {
    if (--until_due_ != 0) return false;
    until_due_ = kRowsPerRunningCheck;
    return true;
  }
  std::expected<void, QueryError> run() {
    if (auto ok = env_.host.check_running(); !ok) return ok;
    return charge_new();
  }

  std::expected<void, QueryError> charge_new() {
    if (added_.rows() == 0) return {};
    const std::uint64_t bytes = added_.bytes();
    added_ = {};
    return charge_memory(env_, bytes);
  }

 private:
  const QueryEnv& env_;
  bool charged_;
  std::size_t until_due_ = kRowsPerRunningCheck;
  RowsEstimate added_;  ///< of the output rows since the last charge
};

// Starts the reads of all of a row's values: a row of a few values spans several cache lines.
void prefetch_values(std::span<const FormulaValue> values) {
  const char* const begin = reinterpret_cast<const char*>(values.data());
  const char* const end = reinterpret_cast<const char*>(values.data() + values.size());
  for (const char* at = begin; at < end; at += 64) __builtin_prefetch(at);
}

// Puts a table row of `width` values into a scope row at `offset` in place (`put(to, j)` writes
// value j over `to`), blanking what an earlier table row of the same scope row left past them;
// `end` is where the values written so far end.
template <class Put>
void place_values(Row& row, std::size_t width, std::size_t offset, std::size_t& end, const Put& put) {
  const std::size_t stop = offset >= row.size() ? row.size() : std::min(row.size(), offset + width);
  for (std::size_t p = offset; p < stop; ++p) put(row[p], p - offset);
  for (std::size_t p = stop; p < end; ++p) row[p] = FormulaValue{};
  end = std::max(stop, offset);
}

void place_table_row(Row& row, std::span<const FormulaValue> table_row, std::size_t offset, std::size_t& end) {
  place_values(row, table_row.size(), offset, end,
               [&](FormulaValue& to, std::size_t j) { assign_value(to, table_row[j]); });
}

// `place_table_row` of row `k` of a table held flat.
void place_flat_row(Row& row, const FlatRows& table, std::size_t k, std::size_t offset, std::size_t& end) {
  place_values(row, table.width, offset, end, [&](FormulaValue& to, std::size_t j) { table.value_into(k, j, to); });
}

// The estimate of `positions` values of row `r` of `rows`, of which the first `held` are the
// row's own and the rest blanks. Held in a cell, a number or a blank is estimated as a blank is,
// as is a position the rows do not hold.
std::uint64_t flat_row_bytes(const FlatRows& rows, std::size_t r, std::size_t held, std::size_t positions) {
  const std::uint64_t blank_bytes = estimate_value_bytes(FormulaValue{});
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < positions; ++i) {
    const FlatRows::Cell cell = i < held ? rows.cell(r, i) : FlatRows::Cell::blank();
    bytes += cell.is_other() ? estimate_value_bytes(rows.others[cell.other()]) : blank_bytes;
  }
  return bytes;
}

// Writes to `picked` the rows from `begin` to `end` whose key (`of_row`) is one of the `keys` keys
// with its bit set in `meets`, in order; how many. Apart from the probe, so that its few values
// stay in registers.
[[gnu::noinline]] std::size_t pick_meeting(const std::uint32_t* of_row, std::size_t begin, std::size_t end,
                                           std::span<const std::uint64_t> meets, std::size_t keys,
                                           std::uint32_t* picked) {
  const std::uint64_t* const bits = meets.data();
  std::size_t n = 0;
  for (std::size_t q = begin; q < end; ++q) {
    const std::uint32_t id = of_row[q];
    const std::uint32_t at = id < keys ? id : 0;
    picked[n] = static_cast<std::uint32_t>(q);
    n += static_cast<std::size_t>(id < keys) & static_cast<std::size_t>((bits[at / 64] >> (at % 64)) & 1);
  }
  return n;
}

// `hash_join_flat`'s probe for a sink that takes joined rows in their parts: the matched pairs go
// to it in runs, and nothing is copied into a row but an unmatched row of a LEFT join. The pairs
// waiting for the sink go to it before anything else happens that it could see (a row handed on
// alone, the host's check, the end), so it sees what it would see pair by pair.
std::expected<std::uint64_t, QueryError> probe_in_parts(const QueryEnv& env, const JoinSpec& join,
                                                        std::size_t first_column, std::size_t scope_width,
                                                        const FlatRows& rows, const FlatRows& table,
                                                        const LeftJoinKeys& left_keys,
                                                        std::span<const std::uint32_t> first,
                                                        std::span<const std::size_t> next, RowSink& sink,
                                                        PairConditions* residual, std::uint32_t blank_row,
                                                        bool refused_pairs) {
  // The chains as 32-bit row numbers (the table has fewer rows): half the bytes read at random.
  // They are read at random: the reads for the rows a few steps ahead are started early, so that
  // their misses overlap instead of queueing.
  constexpr std::uint32_t kNone = UINT32_MAX;
  constexpr std::size_t kAhead = 16;
  std::vector<std::uint32_t> chain_next(next.size());
  for (std::size_t i = 0; i < next.size(); ++i) chain_next[i] = next[i] == kNoRow ? kNone : static_cast<std::uint32_t>(next[i]);
  const std::uint32_t* const of_row = left_keys.of_row.data();
  const std::size_t keyed = std::min(left_keys.of_row.size(), rows.count);
  // Which keys meet a table row, a bit each: most scope rows of a join onto a filtered table meet
  // none, and this small table tells them so from the cache, without reading `first` at random.
  std::vector<std::uint64_t> meets(first.size() / 64 + 1, 0);
  bool chained = false;  // some key meets more than one table row
  for (std::size_t id = 0; id < first.size(); ++id) {
    if (first[id] == kNoFirst) continue;
    meets[id / 64] |= std::uint64_t{1} << (id % 64);
    chained = chained || (first[id] & kOnlyRow) == 0;
  }

  const std::size_t own = std::min(rows.width, scope_width);
  ProbeCheck check(env, sink.holds_rows());
  std::uint64_t handed_on = 0;

  constexpr std::size_t kRunPairs = 512;
  std::array<std::uint32_t, kRunPairs> run_rows{};
  std::array<std::uint32_t, kRunPairs> run_origins{};
  std::size_t waiting = 0;
  const auto hand_on_run = [&]() -> std::expected<void, QueryError> {
    if (waiting == 0) return {};
    const JoinedRun run{rows,  table, std::span<const std::uint32_t>(run_rows.data(), waiting),
                        std::span<const std::uint32_t>(run_origins.data(), waiting),
                        own,   first_column, scope_width};
    waiting = 0;
    return sink.add_joined_run(run);
  };
  const auto run_check = [&]() -> std::expected<void, QueryError> {
    if (auto ok = hand_on_run(); !ok) return ok;
    return check.run();
  };

  // The estimate of a joined row is that of its positions before `first_column`, which are the
  // row's own, plus that of the rest, which are the table row's: each made once. Held in a cell,
  // a number or a blank is estimated as a blank is, so rows without other values all have the
  // estimate of their blanks.
  const std::uint64_t blank_bytes = estimate_value_bytes(FormulaValue{});
  const std::size_t own_positions = std::min(first_column, scope_width);
  const std::uint64_t plain_own_bytes = kEstimateRowBytes + blank_bytes * own_positions;
  const auto own_bytes = [&](std::size_t r) {
    if (rows.others.empty()) return plain_own_bytes;
    return kEstimateRowBytes + flat_row_bytes(rows, r, own, own_positions);
  };
  const std::size_t rest_positions = scope_width - own_positions;
  // The positions from `first_column` on of a row that meets no table row: blanks.
  const std::uint64_t unmatched_rest_bytes = blank_bytes * rest_positions;
  const auto rest_bytes = [&](std::size_t k) { return flat_row_bytes(table, k, table.width, rest_positions); };
  // Per table row, the estimate of a joined row's positions from `first_column` on, plus 1 (0:
  // not made yet).
  // The table's own rows, before the blank row.
  const std::size_t table_count = blank_row == kNone ? table.count : blank_row;
  std::vector<std::uint64_t> table_bytes;
  // The one estimate of every table row plus 1, where they all have one, as rows of numbers do (0:
  // none): a pair's estimate then reads nothing at random.
  std::uint64_t same_bytes = 0;
  // A table smaller than the scope is estimated row by row in order up front: made as pairs come,
  // each estimate first reads its row at random. Without values held aside, every row has the
  // estimate of its blanks, and none is read.
  if (table.others.empty()) {
    if (table_count != 0) same_bytes = unmatched_rest_bytes + 1;
  } else {
    table_bytes.assign(table_count, 0);
  }
  if (table_count <= rows.count && !table.others.empty()) {
    for (std::size_t k = 0; k < table_count; ++k) table_bytes[k] = rest_bytes(k) + 1;
    if (table_count != 0 && std::ranges::all_of(table_bytes, [&](std::uint64_t b) { return b == table_bytes[0]; })) {
      same_bytes = table_bytes[0];
      table_bytes = {};
    }
  }
  // Pairs of rows without other values, most pairs, are estimated in line, the rest out of line:
  // made in line, the estimate kept counting each pair listed from being inlined where pairs are
  // listed.
  const auto other_pair_bytes = [&](std::size_t r, std::uint32_t k) __attribute__((noinline)) {
    if (same_bytes != 0) return own_bytes(r) + same_bytes - 1;
    if (table_bytes[k] == 0) table_bytes[k] = rest_bytes(k) + 1;
    return own_bytes(r) + table_bytes[k] - 1;
  };
  const bool plain_pairs = same_bytes != 0 && rows.others.empty();
  // Scope rows without other values onto a table estimated up front, as a table of texts of a few
  // lengths is: a pair's estimate is one read, made in line too (out of line, the call cost a
  // tenth of such a join).
  const bool plain_own = same_bytes == 0 && rows.others.empty() && table_count <= rows.count;
  const std::uint64_t* const known_table_bytes = table_bytes.data();
  const auto pair_bytes = [&](std::size_t r, std::uint32_t k) __attribute__((always_inline)) {
    if (plain_pairs) return plain_own_bytes + same_bytes - 1;
    if (plain_own) return plain_own_bytes + known_table_bytes[k] - 1;
    return other_pair_bytes(r, k);
  };
  // Starts the reads that row's pairs with its key's table rows from `head` (a `first` entry) on
  // make: the chain past the first, unless that is the only one, and the first's estimate.
  const bool reads_at_head = chained || same_bytes == 0;
  const auto prefetch_head = [&](std::uint32_t head) {
    if (head == kNoFirst) return;
    const std::uint32_t k = head & ~kOnlyRow;
    if ((head & kOnlyRow) == 0) __builtin_prefetch(&chain_next[k]);
    if (same_bytes == 0) __builtin_prefetch(&table_bytes[k]);
  };
  // Row r's pairs with its key's table rows from `head` on, each a step of the periodic check.
  // Inlined: the probe's every match goes through it.
  // Lists the pair of row r and table row k among those waiting for the sink, its estimate added.
  // `bytes()` is the pair's estimate.
  const auto list_pair_as = [&](std::size_t r, std::uint32_t k, const auto& bytes) __attribute__((always_inline)) {
    check.added_sized(bytes);
    ++handed_on;
    run_rows[waiting] = static_cast<std::uint32_t>(r);
    run_origins[waiting] = k;
    ++waiting;
  };
  const auto list_pair = [&](std::size_t r, std::uint32_t k) __attribute__((always_inline)) {
    list_pair_as(r, k, [&] { return pair_bytes(r, k); });
  };
  const auto add_pairs = [&](std::size_t r, std::uint32_t head) __attribute__((always_inline)) -> std::expected<void, QueryError> {
    const bool only = (head & kOnlyRow) != 0;
    for (std::uint32_t k = head & ~kOnlyRow;;) {
      list_pair(r, k);
      if (check.due()) {
        if (auto ok = run_check(); !ok) return ok;
      } else if (waiting == kRunPairs) {
        if (auto ok = hand_on_run(); !ok) return ok;
      }
      if (only || (k = chain_next[k]) == kNone) return {};
    }
  };
  // Where the sink refuses every pair (`refused_pairs`), a row's pairs from `head` on are only
  // counted, as handed on and as refused, each a step of the periodic check: an anti-join makes
  // no pair of the rows that meet a table row.
  const auto refuse_pairs = [&](std::uint32_t head) -> std::expected<void, QueryError> {
    std::uint64_t pairs = 0;
    const bool only = (head & kOnlyRow) != 0;
    for (std::uint32_t k = head & ~kOnlyRow;;) {
      ++pairs;
      ++handed_on;
      if (check.due()) {
        sink.add_refused(std::exchange(pairs, 0));
        if (auto ok = run_check(); !ok) return ok;
      }
      if (only || (k = chain_next[k]) == kNone) break;
    }
    sink.add_refused(pairs);
    return {};
  };
  // The row's own step of the periodic check, after its pairs.
  const auto row_step = [&]() -> std::expected<void, QueryError> {
    if (check.due()) return run_check();
    return {};
  };

  const std::uint64_t* const bits = meets.data();
  const std::size_t keys = first.size();
  // Whether key `id` meets a table row (`kNone` and ids past the keys meet none).
  const auto meets_key = [&](std::uint32_t id) { return id < keys && ((bits[id / 64] >> (id % 64)) & 1) != 0; };
  const bool keep_unmatched = join.join_kind != JoinKind::Inner;
  Row unmatched(scope_width);
  Row own_values(rows.width);
  // A row that meets no table row (or none on which the residual holds) in a LEFT join stands for
  // itself, with blanks from `first_column` on: its pair with the blank row, in the run beside the
  // others (an anti-join hands on little else), or alone.
  const auto hand_on_unmatched = [&](std::size_t r) -> std::expected<void, QueryError> {
    if (blank_row != kNone) {
      list_pair_as(r, blank_row, [&] { return own_bytes(r) + unmatched_rest_bytes; });
      if (waiting == kRunPairs) return hand_on_run();
      return {};
    }
    if (auto ok = hand_on_run(); !ok) return ok;
    check.added_sized([&] { return own_bytes(r) + unmatched_rest_bytes; });
    rows.load(r, own_values.data());
    for (std::size_t p = 0; p < own; ++p) assign_value(unmatched[p], own_values[p]);
    ++handed_on;
    return sink.add(unmatched);
  };

  if (residual != nullptr) {
    const formula::EvalContext context = env.eval_context();
    // The residual is tested over the candidate pairs of many rows at once, and the pairs on which
    // it holds are then walked in order as pairs without a residual are: a pair it refuses is no
    // step of the periodic check and no match, as when each pair is tested as it comes. A row's
    // candidates may span two batches. At the lowest pair that fails to evaluate, the pairs before
    // it are handed on and the join ends with its error.
    constexpr std::size_t kCandidates = 1024;
    std::vector<std::uint32_t> candidate_rows;
    std::vector<std::uint32_t> candidate_origins;
    std::vector<std::uint32_t> holds;
    candidate_rows.reserve(kCandidates);
    candidate_origins.reserve(kCandidates);
    std::size_t collected = 0;     // the rows below this have all their candidates collected
    std::uint32_t resume = kNone;  // where row `collected`'s chain goes on, past a batch's end
    std::size_t walked = 0;        // the rows below this are walked
    bool walked_matched = false;   // row `walked` has a pair on which the residual holds
    const auto head_of = [&](std::size_t r) {
      const std::uint32_t id = r < keyed ? of_row[r] : kNone;
      return meets_key(id) ? first[id] : kNoFirst;
    };
    while (walked < rows.count) {
      candidate_rows.clear();
      candidate_origins.clear();
      while (collected < rows.count && candidate_rows.size() < kCandidates) {
        std::uint32_t k = resume;
        if (k == kNone) {
          const std::uint32_t head = head_of(collected);
          k = head == kNoFirst ? kNone : head & ~kOnlyRow;
          if (head != kNoFirst && (head & kOnlyRow) != 0) {
            candidate_rows.push_back(static_cast<std::uint32_t>(collected));
            candidate_origins.push_back(k);
            k = kNone;
          }
        }
        for (; k != kNone && candidate_rows.size() < kCandidates; k = chain_next[k]) {
          candidate_rows.push_back(static_cast<std::uint32_t>(collected));
          candidate_origins.push_back(k);
        }
        resume = k;
        if (k != kNone) break;
        ++collected;
      }
      std::optional<std::pair<std::uint32_t, QueryError>> failed;
      if (!candidate_rows.empty()) {
        const JoinedRun candidates{rows, table, candidate_rows, candidate_origins, own, first_column, scope_width};
        failed = residual->keep(candidates, context, holds);
      } else {
        holds.clear();
      }
      const std::size_t stop = failed ? failed->first : candidate_rows.size();
      std::size_t h = 0;
      for (std::size_t c = 0;;) {
        // The pairs of row `walked` in this batch; then the row itself, once all are walked.
        for (; c < candidate_rows.size() && candidate_rows[c] == walked; ++c) {
          if (c == stop) {
            if (auto ok = hand_on_run(); !ok) return std::unexpected(std::move(ok.error()));
            return std::unexpected(std::move(failed->second));
          }
          if (h == holds.size() || holds[h] != c) continue;
          ++h;
          walked_matched = true;
          list_pair(walked, candidate_origins[c]);
          if (check.due()) {
            if (auto ok = run_check(); !ok) return std::unexpected(std::move(ok.error()));
          } else if (waiting == kRunPairs) {
            if (auto ok = hand_on_run(); !ok) return std::unexpected(std::move(ok.error()));
          }
        }
        if (walked >= collected) break;
        if (!walked_matched && keep_unmatched) {
          if (auto ok = hand_on_unmatched(walked); !ok) return std::unexpected(std::move(ok.error()));
        }
        if (auto ok = row_step(); !ok) return std::unexpected(std::move(ok.error()));
        ++walked;
        walked_matched = false;
      }
    }
    if (auto ok = hand_on_run(); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = check.charge_new(); !ok) return std::unexpected(std::move(ok.error()));
    return handed_on;
  }
  constexpr std::size_t kBatch = 1024;
  constexpr std::size_t kPickBlock = 64;
  std::vector<std::uint32_t> picked(kBatch);
  // Picking rows pays where most rows meet nothing; where most meet a table row, as the first rows
  // tell, they are walked in order.
  const bool pick = join.join_kind == JoinKind::Inner &&
                    2 * pick_meeting(of_row, 0, std::min(keyed, kBatch), meets, keys, picked.data()) < std::min(keyed, kBatch);
  if (pick) {
    // A row whose key meets no table row hands nothing on: the rows that meet one are picked out
    // a batch at a time, without a branch per row that guesses wrong a third of the time, and
    // only they are walked, their first table rows looked up a few picks ahead. The rows between
    // count as steps of the periodic check all at once, each check falling where it falls when
    // they are counted one by one.
    std::size_t counted = 0;  // the rows before this one are counted as steps
    const auto count_up_to = [&](std::size_t r) -> std::expected<void, QueryError> {
      for (std::size_t due = check.skip(r - counted); due != 0; --due) {
        if (auto ok = run_check(); !ok) return ok;
      }
      counted = r;
      return {};
    };
    for (std::size_t base = 0; base < keyed; base += kBatch) {
      const std::size_t end = std::min(keyed, base + kBatch);
      const std::size_t n = pick_meeting(of_row, base, end, meets, keys, picked.data());
      for (std::size_t j = 0; j < std::min(n, kAhead); ++j) __builtin_prefetch(&first[of_row[picked[j]]]);
      for (std::size_t j = 0; j < std::min(n, kAhead / 2) && reads_at_head; ++j) prefetch_head(first[of_row[picked[j]]]);
      for (std::size_t j = 0; j < n;) {
        // Where each key has one table row, a block of picks over which no periodic check falls
        // due and the pairs waiting do not fill is listed at once: its rows, each a step, and
        // its pairs, each one more, counted together.
        const std::size_t block_end = std::min(n, j + kPickBlock);
        const std::size_t block = block_end - j;
        if (!chained && (picked[block_end - 1] + 1 - counted) + block < check.steps_left() &&
            waiting + block < kRunPairs) {
          for (; j < block_end; ++j) {
            if (j + kAhead < n) __builtin_prefetch(&first[of_row[picked[j + kAhead]]]);
            list_pair(picked[j], first[of_row[picked[j]]] & ~kOnlyRow);
          }
          (void)check.skip(picked[block_end - 1] + 1 - counted + block);  // fewer than the steps left
          counted = picked[block_end - 1] + 1;
          continue;
        }
        for (; j < block_end; ++j) {
          if (j + kAhead < n) __builtin_prefetch(&first[of_row[picked[j + kAhead]]]);
          if (reads_at_head && j + kAhead / 2 < n) prefetch_head(first[of_row[picked[j + kAhead / 2]]]);
          const std::size_t r = picked[j];
          if (auto ok = count_up_to(r); !ok) return std::unexpected(std::move(ok.error()));
          if (auto ok = add_pairs(r, first[of_row[r]]); !ok) return std::unexpected(std::move(ok.error()));
          if (auto ok = row_step(); !ok) return std::unexpected(std::move(ok.error()));
          counted = r + 1;
        }
      }
    }
    if (auto ok = count_up_to(rows.count); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = hand_on_run(); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = check.charge_new(); !ok) return std::unexpected(std::move(ok.error()));
    return handed_on;
  }

  if (join.join_kind == JoinKind::Inner && !chained) {
    // Each key meets at most one table row, and a row that meets none hands nothing on: a row is
    // one step of the periodic check, and its pair one more. A block of rows over which no check
    // falls due and the pairs waiting do not fill is walked without testing for either at each
    // row; the others row by row, as below.
    constexpr std::size_t kBlock = 64;
    const auto head_of = [&](std::size_t r) {
      const std::uint32_t id = r < keyed ? of_row[r] : kNone;
      return meets_key(id) ? first[id] : kNoFirst;
    };
    // Each key's pair estimate, where the table's are known up front: read a few rows ahead beside
    // the key's table row, not at random as each pair comes. Only where keys are few beside the
    // rows: made for every key, the estimates would cost more than the pairs read of them.
    std::vector<std::uint64_t> key_bytes;
    if (plain_own && keys * 4 <= rows.count) {
      key_bytes.assign(keys, 0);
      for (std::size_t id = 0; id < keys; ++id) {
        if (first[id] != kNoFirst) key_bytes[id] = pair_bytes(0, first[id] & ~kOnlyRow);  // the same for every row
      }
    }
    const bool by_key = !key_bytes.empty();
    for (std::size_t base = 0; base < rows.count; base += kBlock) {
      const std::size_t end = std::min(rows.count, base + kBlock);
      const std::size_t n = end - base;
      // A block that would fill the pairs waiting hands them on first, cutting the run short, and
      // is listed as a whole: walked row by row, the eighth block of each run cost as much as
      // the other seven.
      if (waiting + n >= kRunPairs) {
        if (auto ok = hand_on_run(); !ok) return std::unexpected(std::move(ok.error()));
      }
      if (2 * n >= check.steps_left()) {
        for (std::size_t r = base; r < end; ++r) {
          if (const std::uint32_t head = head_of(r); head != kNoFirst) {
            if (auto ok = add_pairs(r, head); !ok) return std::unexpected(std::move(ok.error()));
          }
          if (auto ok = row_step(); !ok) return std::unexpected(std::move(ok.error()));
        }
        continue;
      }
      std::size_t pairs = 0;
      for (std::size_t r = base; r < end; ++r) {
        if (r + kAhead < keyed && of_row[r + kAhead] < keys) {
          __builtin_prefetch(&first[of_row[r + kAhead]]);
          if (by_key) __builtin_prefetch(&key_bytes[of_row[r + kAhead]]);
        }
        const std::uint32_t head = head_of(r);
        if (head == kNoFirst) continue;
        if (by_key) {
          list_pair_as(r, head & ~kOnlyRow, [&] { return key_bytes[of_row[r]]; });
        } else {
          list_pair(r, head & ~kOnlyRow);
        }
        ++pairs;
      }
      (void)check.skip(n + pairs);  // fewer than the steps left: none falls due
    }
    if (auto ok = hand_on_run(); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = check.charge_new(); !ok) return std::unexpected(std::move(ok.error()));
    return handed_on;
  }

  // Each row's first table row is found in two steps ahead of the row, each read once: `2 *
  // kAhead` rows ahead whether its key meets any (its `first` then read early), `kAhead` rows
  // ahead that first row (its chain's and estimate's reads then started). Held in rings.
  constexpr std::size_t kRing = 4 * kAhead;
  std::array<std::uint32_t, kRing> ahead_key{};
  std::array<std::uint32_t, kRing> ahead_head{};
  const auto find_key = [&](std::size_t q) {
    const std::uint32_t id = of_row[q];
    const bool meets = meets_key(id);
    ahead_key[q % kRing] = meets ? id : kNone;
    if (meets) __builtin_prefetch(&first[id]);
  };
  const auto find_head = [&](std::size_t q) {
    const std::uint32_t id = ahead_key[q % kRing];
    const std::uint32_t head = id == kNone ? kNoFirst : first[id];
    ahead_head[q % kRing] = head;
    prefetch_head(head);
  };
  for (std::size_t q = 0; q < std::min(keyed, 2 * kAhead); ++q) find_key(q);
  for (std::size_t q = 0; q < std::min(keyed, kAhead); ++q) find_head(q);
  for (std::size_t r = 0; r < rows.count; ++r) {
    if (r + 2 * kAhead < keyed) find_key(r + 2 * kAhead);
    if (r + kAhead < keyed) find_head(r + kAhead);
    const std::uint32_t head = r < keyed ? ahead_head[r % kRing] : kNoFirst;
    if (head != kNoFirst && refused_pairs) {
      if (auto ok = refuse_pairs(head); !ok) return std::unexpected(std::move(ok.error()));
    } else if (head != kNoFirst) {
      if (auto ok = add_pairs(r, head); !ok) return std::unexpected(std::move(ok.error()));
    } else if (keep_unmatched) {
      if (auto ok = hand_on_unmatched(r); !ok) return std::unexpected(std::move(ok.error()));
    }
    if (auto ok = row_step(); !ok) return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = hand_on_run(); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = check.charge_new(); !ok) return std::unexpected(std::move(ok.error()));
  return handed_on;
}

}  // namespace

namespace {

// `of(tuple)` of each of `n` rows' tuples into `out` (row `i`'s key `j` being `ids[j][i]`), or
// `JoinKeyTuples::kNone` for a row one of whose keys is `kNone`.
template <class Of>
void each_tuple(std::span<const std::vector<std::uint32_t>> ids, std::size_t n, std::uint32_t* out, const Of& of) {
  std::vector<std::uint32_t> tuple(ids.size());
  for (std::size_t i = 0; i < n; ++i) {
    bool keyed = true;
    for (std::size_t j = 0; j < ids.size(); ++j) {
      tuple[j] = ids[j][i];
      keyed = keyed && tuple[j] != JoinKeyTuples::kNone;
    }
    out[i] = keyed ? of(std::span<const std::uint32_t>(tuple)) : JoinKeyTuples::kNone;
  }
}

}  // namespace

void JoinKeyTuples::add_rows(std::span<const std::vector<std::uint32_t>> ids, std::size_t n, std::uint32_t* out) {
  if (ids.size() != 2) {
    each_tuple(ids, n, out, [&](std::span<const std::uint32_t> tuple) { return add(tuple); });
    return;
  }
  const std::uint32_t* const first = ids[0].data();
  const std::uint32_t* const second = ids[1].data();
  const auto word = [&](std::size_t i) { return std::uint64_t{first[i]} << 32 | second[i]; };
  for (std::size_t i = 0; i < n; ++i) {
    if (first[i] == kNone || second[i] == kNone) continue;
    mark_met(0, first[i]);
    mark_met(1, second[i]);
  }
  hashes_.resize(n);
  for (std::size_t i = 0; i < n; ++i) hashes_[i] = pairs_.hash(word(i));
  constexpr std::size_t kAhead = 8;
  for (std::size_t i = 0; i < std::min(n, kAhead); ++i) pairs_.prefetch(hashes_[i]);
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) pairs_.prefetch(hashes_[i + kAhead]);
    out[i] = first[i] == kNone || second[i] == kNone
                 ? kNone
                 : pairs_.add(word(i), static_cast<std::uint32_t>(pairs_.size()), hashes_[i]).first;
  }
}

void JoinKeyTuples::find_rows(std::span<const std::vector<std::uint32_t>> ids, std::size_t n,
                              std::uint32_t* out) const {
  if (ids.size() != 2) {
    each_tuple(ids, n, out, [&](std::span<const std::uint32_t> tuple) { return find(tuple); });
    return;
  }
  const std::uint32_t* const first = ids[0].data();
  const std::uint32_t* const second = ids[1].data();
  const auto word = [&](std::size_t i) { return std::uint64_t{first[i]} << 32 | second[i]; };
  // Hashed a block at a time and looked up a few ahead, as `add_rows` does, without a list of
  // every row's hash; only the rows whose two numbers some tuple holds are looked up. Where
  // nearly every row's are, as in a join back onto a grouping of the same rows, the test is
  // skipped for the next blocks: it would refuse nothing.
  constexpr std::size_t kBlock = 256;
  constexpr std::size_t kAhead = 8;
  constexpr std::size_t kUntestedBlocks = 16;
  std::array<std::uint64_t, kBlock> hashes{};
  std::array<std::uint32_t, kBlock> looked{};
  std::size_t untested = 0;
  for (std::size_t base = 0; base < n; base += kBlock) {
    const std::size_t m = std::min(kBlock, n - base);
    std::size_t k = 0;
    if (untested != 0) {
      --untested;
      for (std::size_t i = 0; i < m; ++i) looked[k++] = static_cast<std::uint32_t>(base + i);
    } else {
      for (std::size_t i = 0; i < m; ++i) {
        const std::size_t r = base + i;
        out[r] = kNone;
        looked[k] = static_cast<std::uint32_t>(r);
        k += static_cast<std::size_t>(met(0, first[r]) && met(1, second[r]));
      }
      if (10 * k >= 9 * m) untested = kUntestedBlocks;
    }
    for (std::size_t i = 0; i < k; ++i) hashes[i] = pairs_.hash(word(looked[i]));
    for (std::size_t i = 0; i < std::min(k, kAhead); ++i) pairs_.prefetch(hashes[i]);
    for (std::size_t i = 0; i < k; ++i) {
      if (i + kAhead < k) pairs_.prefetch(hashes[i + kAhead]);
      // A row with a key of `kNone` is looked up unrefused only in untested blocks: no tuple
      // added holds `kNone`, so none is found.
      out[looked[i]] = pairs_.find(word(looked[i]), hashes[i]).value_or(kNone);
    }
  }
}

namespace {

// The tuples of `scope`'s keys (`LeftJoinKeys::key_ids`) that some row of `table_rows` has, each
// table row's tuple (`JoinKeyNumbers::kNone`: none) and each scope row's among them: the scope
// keys as the probe reads them.
struct TableTuples {
  LeftJoinKeys keys;
  std::vector<std::uint32_t> key_of_row;
};

std::expected<TableTuples, QueryError> tuples_by_table(const JoinSpec& join, std::span<const Row> table_rows,
                                                       const formula::EvalContext& context,
                                                       const LeftJoinKeys& scope) {
  TableTuples out;
  auto tuples = std::make_shared<JoinKeyTuples>();
  out.key_of_row.assign(table_rows.size(), JoinKeyNumbers::kNone);
  std::vector<std::uint32_t> ids(join.keys.size());
  for (std::size_t k = 0; k < table_rows.size(); ++k) {
    auto found = find_key_ids(join, table_rows[k], context, scope, ids);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found) out.key_of_row[k] = tuples->add(ids);
  }
  const std::size_t n = scope.key_ids.empty() ? 0 : scope.key_ids.front().size();
  out.keys.of_row.resize(n);
  tuples->find_rows(scope.key_ids, n, out.keys.of_row.data());
  out.keys.key_numbers = scope.key_numbers;
  out.keys.tuples = std::move(tuples);
  return out;
}

}  // namespace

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
    std::optional<PairConditions> tested;
    if (!residual.empty()) tested.emplace(residual);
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
                          build.next, sink, tested ? &*tested : nullptr, blank_row, refused_pairs);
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
    auto tuples = tuples_by_table(join, table_rows, env.eval_context(), left_keys);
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
    table.tuples->find_rows(left_keys.key_ids, n, keys.of_row.data());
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
