#include "hash_join_probe.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "hash_join_build.hpp"
#include "select/rows/rows.hpp"
#include "select/run/eval.hpp"
#include "select/run/query_workers.hpp"

namespace tabrix::query {

namespace {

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


std::atomic<std::size_t> range_rows{kProbeRangeRows};

// `probe_in_parts` over one join: what its walks share, made once. The matched pairs wait for
// the sink in a run (`run_rows`, `run_origins`) that goes to it before anything else happens
// that it could see. A copy walks another range of the rows (`row_begin` to `row_end`) into
// another sink, the tables made for the join shared with the one it was copied from.
struct PartsProbe {
  static constexpr std::uint32_t kNone = UINT32_MAX;
  static constexpr std::size_t kAhead = 16;
  static constexpr std::size_t kRunPairs = 512;
  static constexpr std::size_t kBatch = 1024;

  const QueryEnv& env;
  const JoinSpec& join;
  std::size_t first_column;
  std::size_t scope_width;
  const FlatRows& rows;
  const FlatRows& table;
  std::span<const std::uint32_t> first;
  RowSink* sink;
  std::uint32_t blank_row;
  bool refused_pairs;

  std::shared_ptr<const std::vector<std::uint32_t>> chain_held;
  const std::uint32_t* chain_next = nullptr;
  const std::uint32_t* of_row;
  std::size_t keyed;
  std::shared_ptr<const std::vector<std::uint64_t>> meets_held;
  std::span<const std::uint64_t> meets;
  bool chained = false;  // some key meets more than one table row

  std::size_t own;
  ProbeCheck check;
  std::uint64_t handed_on = 0;
  std::array<std::uint32_t, kRunPairs> run_rows{};
  std::array<std::uint32_t, kRunPairs> run_origins{};
  std::size_t waiting = 0;

  std::uint64_t blank_bytes = 0;
  std::size_t own_positions = 0;
  std::uint64_t plain_own_bytes = 0;
  std::size_t rest_positions = 0;
  // The positions from `first_column` on of a row that meets no table row: blanks.
  std::uint64_t unmatched_rest_bytes = 0;
  // Per table row, the estimate of a joined row's positions from `first_column` on, plus 1 (0:
  // not made yet).
  // The table's own rows, before the blank row.
  std::size_t table_count = 0;
  // Filled as pairs come only where the rows are charged, which no copy walking a range is.
  std::shared_ptr<std::vector<std::uint64_t>> table_bytes_held = std::make_shared<std::vector<std::uint64_t>>();
  std::uint64_t* table_bytes = nullptr;
  // The one estimate of every table row plus 1, where they all have one, as rows of numbers do (0:
  // none): a pair's estimate then reads nothing at random.
  std::uint64_t same_bytes = 0;
  bool plain_pairs = false;
  // Scope rows without other values onto a table estimated up front, as a table of texts of a few
  // lengths is: a pair's estimate is one read, made in line too (out of line, the call cost a
  // tenth of such a join).
  bool plain_own = false;
  const std::uint64_t* known_table_bytes = nullptr;
  bool reads_at_head = false;

  const std::uint64_t* bits = nullptr;
  std::size_t keys = 0;
  bool keep_unmatched = false;
  Row unmatched;
  Row own_values;
  std::size_t row_begin = 0;
  std::size_t row_end = 0;

  PartsProbe(const QueryEnv& env, const JoinSpec& join, std::size_t first_column, std::size_t scope_width,
             const FlatRows& rows, const FlatRows& table, const LeftJoinKeys& left_keys,
             std::span<const std::uint32_t> first, std::span<const std::size_t> next, RowSink& sink,
             std::uint32_t blank_row, bool refused_pairs)
      : env(env),
        join(join),
        first_column(first_column),
        scope_width(scope_width),
        rows(rows),
        table(table),
        first(first),
        sink(&sink),
        blank_row(blank_row),
        refused_pairs(refused_pairs),
        own(std::min(rows.width, scope_width)),
        check(env, sink.holds_rows()) {
    find_meets(left_keys, next);
    estimate_table();
    bits = meets.data();
    keys = first.size();
    keep_unmatched = join.join_kind != JoinKind::Inner;
    unmatched = Row(scope_width);
    own_values = Row(rows.width);
    row_end = rows.count;
  }
  PartsProbe(const PartsProbe&) = default;
  PartsProbe& operator=(const PartsProbe&) = delete;

  void find_meets(const LeftJoinKeys& left_keys, std::span<const std::size_t> next) {
    // The chains as 32-bit row numbers (the table has fewer rows): half the bytes read at random.
    // They are read at random: the reads for the rows a few steps ahead are started early, so that
    // their misses overlap instead of queueing.
    auto chain = std::make_shared<std::vector<std::uint32_t>>(next.size());
    for (std::size_t i = 0; i < next.size(); ++i) (*chain)[i] = next[i] == kNoRow ? kNone : static_cast<std::uint32_t>(next[i]);
    chain_next = chain->data();
    chain_held = std::move(chain);
    of_row = left_keys.of_row.data();
    keyed = std::min(left_keys.of_row.size(), rows.count);
    // Which keys meet a table row, a bit each: most scope rows of a join onto a filtered table meet
    // none, and this small table tells them so from the cache, without reading `first` at random.
    auto met = std::make_shared<std::vector<std::uint64_t>>(first.size() / 64 + 1, 0);
    for (std::size_t id = 0; id < first.size(); ++id) {
      if (first[id] == kNoFirst) continue;
      (*met)[id / 64] |= std::uint64_t{1} << (id % 64);
      chained = chained || (first[id] & kOnlyRow) == 0;
    }
    meets = *met;
    meets_held = std::move(met);
  }

  void estimate_table() {
    // The estimate of a joined row is that of its positions before `first_column`, which are the
    // row's own, plus that of the rest, which are the table row's: each made once. Held in a cell,
    // a number or a blank is estimated as a blank is, so rows without other values all have the
    // estimate of their blanks.
    blank_bytes = estimate_value_bytes(FormulaValue{});
    own_positions = std::min(first_column, scope_width);
    plain_own_bytes = kEstimateRowBytes + blank_bytes * own_positions;
    rest_positions = scope_width - own_positions;
    unmatched_rest_bytes = blank_bytes * rest_positions;
    table_count = blank_row == kNone ? table.count : blank_row;
    // A table smaller than the scope is estimated row by row in order up front: made as pairs come,
    // each estimate first reads its row at random. Without values held aside, every row has the
    // estimate of its blanks, and none is read.
    std::vector<std::uint64_t>& bytes = *table_bytes_held;
    if (table.others.empty()) {
      if (table_count != 0) same_bytes = unmatched_rest_bytes + 1;
    } else {
      bytes.assign(table_count, 0);
    }
    if (table_count <= rows.count && !table.others.empty()) {
      for (std::size_t k = 0; k < table_count; ++k) bytes[k] = rest_bytes(k) + 1;
      if (table_count != 0 && std::ranges::all_of(bytes, [&](std::uint64_t b) { return b == bytes[0]; })) {
        same_bytes = bytes[0];
        bytes = {};
      }
    }
    table_bytes = bytes.empty() ? nullptr : bytes.data();
    plain_pairs = same_bytes != 0 && rows.others.empty();
    plain_own = same_bytes == 0 && rows.others.empty() && table_count <= rows.count;
    known_table_bytes = table_bytes;
    reads_at_head = chained || same_bytes == 0;
  }

  std::expected<void, QueryError> hand_on_run() {
    if (waiting == 0) return {};
    const JoinedRun run{rows,  table, std::span<const std::uint32_t>(run_rows.data(), waiting),
                        std::span<const std::uint32_t>(run_origins.data(), waiting),
                        own,   first_column, scope_width};
    waiting = 0;
    return sink->add_joined_run(run);
  }
  std::expected<void, QueryError> run_check() {
    if (auto ok = hand_on_run(); !ok) return ok;
    return check.run();
  }
  // The run handed on and the last rows charged at the end of a walk: how many rows it handed on.
  std::expected<std::uint64_t, QueryError> finish() {
    if (auto ok = hand_on_run(); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = check.charge_new(); !ok) return std::unexpected(std::move(ok.error()));
    return handed_on;
  }

  std::uint64_t own_bytes(std::size_t r) const {
    if (rows.others.empty()) return plain_own_bytes;
    return kEstimateRowBytes + flat_row_bytes(rows, r, own, own_positions);
  }
  std::uint64_t rest_bytes(std::size_t k) const { return flat_row_bytes(table, k, table.width, rest_positions); }
  // Pairs of rows without other values, most pairs, are estimated in line, the rest out of line:
  // made in line, the estimate kept counting each pair listed from being inlined where pairs are
  // listed.
  [[gnu::noinline]] std::uint64_t other_pair_bytes(std::size_t r, std::uint32_t k) {
    if (same_bytes != 0) return own_bytes(r) + same_bytes - 1;
    if (table_bytes[k] == 0) table_bytes[k] = rest_bytes(k) + 1;
    return own_bytes(r) + table_bytes[k] - 1;
  }
  [[gnu::always_inline]] std::uint64_t pair_bytes(std::size_t r, std::uint32_t k) {
    if (plain_pairs) return plain_own_bytes + same_bytes - 1;
    if (plain_own) return plain_own_bytes + known_table_bytes[k] - 1;
    return other_pair_bytes(r, k);
  }
  // Starts the reads that row's pairs with its key's table rows from `head` (a `first` entry) on
  // make: the chain past the first, unless that is the only one, and the first's estimate.
  void prefetch_head(std::uint32_t head) const {
    if (head == kNoFirst) return;
    const std::uint32_t k = head & ~kOnlyRow;
    if ((head & kOnlyRow) == 0) __builtin_prefetch(&chain_next[k]);
    if (same_bytes == 0) __builtin_prefetch(&table_bytes[k]);
  }

  // Row r's pairs with its key's table rows from `head` on, each a step of the periodic check.
  // Inlined: the probe's every match goes through it.
  // Lists the pair of row r and table row k among those waiting for the sink, its estimate added.
  // `bytes()` is the pair's estimate.
  template <class Bytes>
  [[gnu::always_inline]] void list_pair_as(std::size_t r, std::uint32_t k, const Bytes& bytes) {
    check.added_sized(bytes);
    ++handed_on;
    run_rows[waiting] = static_cast<std::uint32_t>(r);
    run_origins[waiting] = k;
    ++waiting;
  }
  [[gnu::always_inline]] void list_pair(std::size_t r, std::uint32_t k) {
    list_pair_as(r, k, [&] { return pair_bytes(r, k); });
  }
  [[gnu::always_inline]] std::expected<void, QueryError> add_pairs(std::size_t r, std::uint32_t head) {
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
  }
  // Where the sink refuses every pair (`refused_pairs`), a row's pairs from `head` on are only
  // counted, as handed on and as refused, each a step of the periodic check: an anti-join makes
  // no pair of the rows that meet a table row.
  std::expected<void, QueryError> refuse_pairs(std::uint32_t head) {
    std::uint64_t pairs = 0;
    const bool only = (head & kOnlyRow) != 0;
    for (std::uint32_t k = head & ~kOnlyRow;;) {
      ++pairs;
      ++handed_on;
      if (check.due()) {
        sink->add_refused(std::exchange(pairs, 0));
        if (auto ok = run_check(); !ok) return ok;
      }
      if (only || (k = chain_next[k]) == kNone) break;
    }
    sink->add_refused(pairs);
    return {};
  }
  // The row's own step of the periodic check, after its pairs.
  std::expected<void, QueryError> row_step() {
    if (check.due()) return run_check();
    return {};
  }

  // Whether key `id` meets a table row (`kNone` and ids past the keys meet none).
  bool meets_key(std::uint32_t id) const { return id < keys && ((bits[id / 64] >> (id % 64)) & 1) != 0; }
  std::uint32_t head_of(std::size_t r) const {
    const std::uint32_t id = r < keyed ? of_row[r] : kNone;
    return meets_key(id) ? first[id] : kNoFirst;
  }

  // A row that meets no table row (or none on which the residual holds) in a LEFT join stands for
  // itself, with blanks from `first_column` on: its pair with the blank row, in the run beside the
  // others (an anti-join hands on little else), or alone.
  std::expected<void, QueryError> hand_on_unmatched(std::size_t r) {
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
    return sink->add(unmatched);
  }

  std::expected<std::uint64_t, QueryError> walk_tested(PairConditions& residual);
  std::expected<std::uint64_t, QueryError> walk_picked(std::vector<std::uint32_t>& picked);
  std::expected<std::uint64_t, QueryError> walk_single();
  std::expected<std::uint64_t, QueryError> walk_ahead();
};

// With a residual: the pairs are tested a batch at a time.
std::expected<std::uint64_t, QueryError> PartsProbe::walk_tested(PairConditions& residual) {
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
  std::size_t collected = row_begin;  // the rows below this have all their candidates collected
  std::uint32_t resume = kNone;       // where row `collected`'s chain goes on, past a batch's end
  std::size_t walked = row_begin;     // the rows below this are walked
  bool walked_matched = false;        // row `walked` has a pair on which the residual holds
  while (walked < row_end) {
    candidate_rows.clear();
    candidate_origins.clear();
    while (collected < row_end && candidate_rows.size() < kCandidates) {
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
      failed = residual.keep(candidates, context, holds);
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
  return finish();
}

// An INNER join most of whose rows meet nothing: only the rows that meet a table row are walked.
std::expected<std::uint64_t, QueryError> PartsProbe::walk_picked(std::vector<std::uint32_t>& picked) {
  constexpr std::size_t kPickBlock = 64;
  // A row whose key meets no table row hands nothing on: the rows that meet one are picked out
  // a batch at a time, without a branch per row that guesses wrong a third of the time, and
  // only they are walked, their first table rows looked up a few picks ahead. The rows between
  // count as steps of the periodic check all at once, each check falling where it falls when
  // they are counted one by one.
  std::size_t counted = row_begin;  // the rows before this one are counted as steps
  const auto count_up_to = [&](std::size_t r) -> std::expected<void, QueryError> {
    for (std::size_t due = check.skip(r - counted); due != 0; --due) {
      if (auto ok = run_check(); !ok) return ok;
    }
    counted = r;
    return {};
  };
  const std::size_t keyed_end = std::min(keyed, row_end);
  for (std::size_t base = row_begin; base < keyed_end; base += kBatch) {
    const std::size_t end = std::min(keyed_end, base + kBatch);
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
  if (auto ok = count_up_to(row_end); !ok) return std::unexpected(std::move(ok.error()));
  return finish();
}

// An INNER join in which each key meets at most one table row.
std::expected<std::uint64_t, QueryError> PartsProbe::walk_single() {
  // Each key meets at most one table row, and a row that meets none hands nothing on: a row is
  // one step of the periodic check, and its pair one more. A block of rows over which no check
  // falls due and the pairs waiting do not fill is walked without testing for either at each
  // row; the others row by row, as below.
  constexpr std::size_t kBlock = 64;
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
  for (std::size_t base = row_begin; base < row_end; base += kBlock) {
    const std::size_t end = std::min(row_end, base + kBlock);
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
  return finish();
}

// Any other join: every row in order, its first table row looked up ahead of it.
std::expected<std::uint64_t, QueryError> PartsProbe::walk_ahead() {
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
  for (std::size_t q = row_begin; q < std::min(keyed, row_begin + 2 * kAhead); ++q) find_key(q);
  for (std::size_t q = row_begin; q < std::min(keyed, row_begin + kAhead); ++q) find_head(q);
  for (std::size_t r = row_begin; r < row_end; ++r) {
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
  return finish();
}

// The ranges of `whole`'s rows (`probe.row_begin` to `probe.row_end` of each copy), probed by
// `walk` into a sink each (`RowSink::morsel_sink`) on up to `env.workers` threads and merged
// into `sink` in range order; on one thread probed straight into `sink`, which is told where
// each ends. The first error in range order is the probe's: no range past one that failed is
// begun, and cancellation is asked before each.
template <class Walk>
std::expected<std::uint64_t, QueryError> probe_ranges(const QueryEnv& env, const PartsProbe& whole, RowSink& sink,
                                                      std::size_t per_range, const Walk& walk) {
  const std::size_t count = (whole.rows.count + per_range - 1) / per_range;
  const std::size_t threads = std::min({std::max<std::size_t>(env.workers, 1), kMostQueryWorkers, count});
  const auto walk_range = [&](std::size_t k, RowSink& into) -> std::expected<std::uint64_t, QueryError> {
    if (auto running = env.host.check_running(); !running) return std::unexpected(std::move(running.error()));
    PartsProbe probe(whole);
    probe.sink = &into;
    probe.row_begin = k * per_range;
    probe.row_end = std::min(whole.rows.count, probe.row_begin + per_range);
    return walk(probe);
  };
  std::uint64_t handed_on = 0;
  if (threads <= 1) {
    for (std::size_t k = 0; k < count; ++k) {
      auto walked = walk_range(k, sink);
      if (!walked) return walked;
      handed_on += *walked;
      sink.end_morsel();
    }
    return handed_on;
  }
  struct Slot {
    std::unique_ptr<RowSink> part;
    std::expected<std::uint64_t, QueryError> walked{0};
    bool done = false;  // under `mutex`
  };
  std::vector<Slot> slots(count);
  std::atomic<std::size_t> stop{count};  // the lowest range that failed; `count` while none has
  std::mutex mutex;
  std::size_t merged = 0;  // under `mutex`: the ranges before it are merged
  std::optional<QueryError> failure;
  const auto fail_from = [&](std::size_t k) {
    std::size_t at = stop.load(std::memory_order_relaxed);
    while (k < at && !stop.compare_exchange_weak(at, k, std::memory_order_relaxed)) {
    }
  };
  run_parts(threads, count, [&](std::size_t k) {
    Slot& slot = slots[k];
    if (k <= stop.load(std::memory_order_relaxed)) {
      slot.part = sink.morsel_sink();
      slot.walked = walk_range(k, *slot.part);
      if (!slot.walked) fail_from(k);
    }
    const std::lock_guard lock(mutex);
    slot.done = true;
    for (; merged < count && slots[merged].done; ++merged) {
      Slot& next = slots[merged];
      if (!next.part || !next.walked) {
        // A range left unwalked lies past one that failed, which is merged first.
        if (!next.walked) failure = std::move(next.walked.error());
        merged = count;
        fail_from(0);
        return;
      }
      if (auto ok = sink.merge_morsel(*next.part); !ok) {
        failure = std::move(ok.error());
        merged = count;
        fail_from(0);
        return;
      }
      handed_on += *next.walked;
      next.part.reset();
    }
  });
  if (failure) return std::unexpected(std::move(*failure));
  return handed_on;
}

}  // namespace

void set_probe_range_rows(std::size_t rows) noexcept {
  range_rows.store(std::max<std::size_t>(rows, 1), std::memory_order_relaxed);
}

std::size_t probe_range_rows() noexcept { return range_rows.load(std::memory_order_relaxed); }

std::expected<std::uint64_t, QueryError> probe_in_parts(const QueryEnv& env, const JoinSpec& join,
                                                        std::size_t first_column, std::size_t scope_width,
                                                        const FlatRows& rows, const FlatRows& table,
                                                        const LeftJoinKeys& left_keys,
                                                        std::span<const std::uint32_t> first,
                                                        std::span<const std::size_t> next, RowSink& sink,
                                                        std::span<const BoundExpr> residual, std::uint32_t blank_row,
                                                        bool refused_pairs) {
  PartsProbe probe(env, join, first_column, scope_width, rows, table, left_keys, first, next, sink, blank_row,
                   refused_pairs);
  // Picking rows pays where most rows meet nothing; where most meet a table row, as the first rows
  // tell, they are walked in order.
  const std::size_t sampled = std::min(probe.keyed, PartsProbe::kBatch);
  std::vector<std::uint32_t> sample(PartsProbe::kBatch);
  const bool pick = join.join_kind == JoinKind::Inner &&
                    2 * pick_meeting(probe.of_row, 0, sampled, probe.meets, probe.keys, sample.data()) < sampled;
  const auto walk = [&](PartsProbe& p) {
    if (!residual.empty()) {
      // Each range tests the residual with values of its own.
      PairConditions tested(residual);
      return p.walk_tested(tested);
    }
    if (pick) {
      std::vector<std::uint32_t> picked(PartsProbe::kBatch);
      return p.walk_picked(picked);
    }
    if (join.join_kind == JoinKind::Inner && !p.chained) return p.walk_single();
    return p.walk_ahead();
  };
  // Into a grouping that folds morsels apart, the rows are probed in ranges of a fixed size, so
  // that its sums are added range by range alike at any number of workers. Its groups are charged
  // when it finishes: the ranges charge nothing (a copy of the probe fills no estimate).
  const std::size_t per_range = range_rows.load(std::memory_order_relaxed);
  if (!refused_pairs && !probe.check.charged() && sink.takes_morsels() && rows.count > per_range) {
    return probe_ranges(env, probe, sink, per_range, walk);
  }
  return walk(probe);
}

}  // namespace tabrix::query
