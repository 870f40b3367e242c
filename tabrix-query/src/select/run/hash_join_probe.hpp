#pragma once
// What the probes of a hash join share: the periodic check of a probe and how a table row's
// values are placed into a scope row. hash_join.cpp probes row by row; hash_join_parts.cpp
// probes for a sink that takes joined rows in their parts (`probe_in_parts`).

#include <algorithm>
#include <cstdint>
#include <expected>
#include <span>

#include "select/rows/rows.hpp"
#include "select/run/hash_join.hpp"
#include "select/run/memory_budget.hpp"
#include "select/run/where_sink.hpp"

namespace tabrix::query {

// The probe's periodic work: a cancellation check and the memory charge of the output rows
// added since the last charge, once every `kRowsPerRunningCheck` steps (rows probed or output).
// The rows of a charge are estimated as `estimate_rows_bytes` estimates them, from the first of
// them, whether they are listed or handed on.
class ProbeCheck {
 public:
  /// Charges the rows added only where `charged`: a sink that holds no rows (`RowSink::holds_rows`)
  /// is handed rows that cost nothing past the step.
  ProbeCheck(const QueryEnv& env, bool charged) : env_(env), charged_(charged) {}

  /// Whether the rows added are charged.
  [[nodiscard]] bool charged() const noexcept { return charged_; }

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
inline void prefetch_values(std::span<const FormulaValue> values) {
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

inline void place_table_row(Row& row, std::span<const FormulaValue> table_row, std::size_t offset, std::size_t& end) {
  place_values(row, table_row.size(), offset, end,
               [&](FormulaValue& to, std::size_t j) { assign_value(to, table_row[j]); });
}

// `place_table_row` of row `k` of a table held flat.
inline void place_flat_row(Row& row, const FlatRows& table, std::size_t k, std::size_t offset, std::size_t& end) {
  place_values(row, table.width, offset, end, [&](FormulaValue& to, std::size_t j) { table.value_into(k, j, to); });
}

// The rows of each range a probe side is cut into where the joined rows feed a grouping that
// folds morsels apart (`RowSink::takes_morsels`): the ranges are probed on the workers and merged
// in range order, at one worker too, so that sums are added alike at any number of workers.
inline constexpr std::size_t kProbeRangeRows = std::size_t{1} << 16;
// Sets the rows of each range (`kProbeRangeRows` until set): fewer cut a few thousand rows into
// many ranges. For tests.
void set_probe_range_rows(std::size_t rows) noexcept;
// The rows of each range, as last set.
[[nodiscard]] std::size_t probe_range_rows() noexcept;

// `hash_join_flat`'s probe for a sink that takes joined rows in their parts: the matched pairs go
// to it in runs, and nothing is copied into a row but an unmatched row of a LEFT join. The pairs
// waiting for the sink go to it before anything else happens that it could see (a row handed on
// alone, the host's check, the end), so it sees what it would see pair by pair.
// `first` is each scope key's first table row (`BuildSide::marked_firsts`), `next` the chains,
// `residual` the conditions a pair must meet beside the keys (none: none);
// `blank_row` (`UINT32_MAX`: none) a row of blanks past the table's own that an unmatched row
// pairs with, and `refused_pairs` whether the sink refuses every pair.
std::expected<std::uint64_t, QueryError> probe_in_parts(const QueryEnv& env, const JoinSpec& join,
                                                        std::size_t first_column, std::size_t scope_width,
                                                        const FlatRows& rows, const FlatRows& table,
                                                        const LeftJoinKeys& left_keys,
                                                        std::span<const std::uint32_t> first,
                                                        std::span<const std::size_t> next, RowSink& sink,
                                                        std::span<const BoundExpr> residual, std::uint32_t blank_row,
                                                        bool refused_pairs);

}  // namespace tabrix::query
