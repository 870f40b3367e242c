#pragma once
// The statement's memory budget: an estimate of what a list of rows holds and the charge of
// such estimates against `QueryLimits::max_memory_bytes`.
//
// The statement's counter (`QueryEnv::memory_bytes`) only grows while the statement runs: every
// scan, join build side, join output that is held as rows, grouping, set operation and final row
// list adds to it, also for lists no longer held, and a charge that fails stays added. Charges
// are one atomic addition each, so the scan's threads may charge at once.

#include <cstdint>
#include <expected>
#include <span>

#include "tabrix-query/select/run/host.hpp"

namespace tabrix::query {

/// Estimated bytes of one row: 24, and per value 32 plus the text's length for a text, 16 for
/// anything else.
[[nodiscard]] std::uint64_t estimate_row_bytes(std::span<const FormulaValue> row);

/// The parts of `estimate_row_bytes`: the row itself, and each value.
inline constexpr std::uint64_t kEstimateRowBytes = 24;
[[nodiscard]] inline std::uint64_t estimate_value_bytes(const FormulaValue& v) noexcept {
  return v.is_text() ? 32 + v.as_text().size() : 16;
}

/// Rows an estimate of many rows looks at.
inline constexpr std::size_t kEstimateSampledRows = 1000;

/// The estimate `estimate_rows_bytes` makes, of rows met one at a time and not listed for it: the
/// first `kEstimateSampledRows` are measured and every row counts at their mean (rounded down).
class RowsEstimate {
 public:
  void add(std::span<const FormulaValue> row) {
    add_sized([row] { return estimate_row_bytes(row); });
  }
  /// As `add`, the row's bytes asked of `bytes()` only when the row is among those measured.
  template <class Bytes>
  void add_sized(const Bytes& bytes) {
    ++rows_;
    if (sampled_ < kEstimateSampledRows) {
      sampled_bytes_ += bytes();
      ++sampled_;
    }
  }
  [[nodiscard]] std::uint64_t rows() const noexcept { return rows_; }
  /// 0 for no rows.
  [[nodiscard]] std::uint64_t bytes() const noexcept {
    return sampled_ == 0 ? 0 : rows_ * (sampled_bytes_ / sampled_);
  }

 private:
  std::uint64_t rows_ = 0;
  std::uint64_t sampled_ = 0;
  std::uint64_t sampled_bytes_ = 0;
};

/// Estimated bytes of `rows`: from the first 1,000 rows at most (`kEstimateSampledRows`), 24 per row and per value 32 plus
/// the text's length for a text, 16 for anything else; scaled to all rows (n × mean, the mean
/// rounded down). 0 for no rows.
[[nodiscard]] std::uint64_t estimate_rows_bytes(std::span<const Row> rows);
/// As above over the first `columns` values of each row only: rows built wider than the table they
/// hold (blanks past it) cost what the table's own rows would.
[[nodiscard]] std::uint64_t estimate_rows_bytes(std::span<const Row> rows, std::size_t columns);

/// `estimate_rows_bytes` of `count` rows whose first are `first`: all of them, or at least the
/// `kEstimateSampledRows` the estimate samples, so that rows counted but not made cost what they
/// would have made.
[[nodiscard]] std::uint64_t estimate_counted_rows_bytes(std::span<const Row> first, std::uint64_t count);

/// How many rows a stage makes of a result whose caller is shown its first `shown` rows
/// (`kEveryRowShown`: all of them): at least the rows an estimate samples, so that the charge of
/// the whole result is the charge of every row made.
[[nodiscard]] std::uint64_t rows_made_of(std::uint64_t shown) noexcept;

/// Adds `bytes` to the statement's counter and fails when the counter is then above the budget:
/// "The query needs more than {} MB of memory. Add a WHERE, join on fewer rows, or group more
/// coarsely" ({} = the budget in whole MiB), number 50004, span 0..0.
[[nodiscard]] std::expected<void, QueryError> charge_memory(const QueryEnv& env, std::uint64_t bytes);

/// `charge_memory` of `estimate_rows_bytes(rows)`.
[[nodiscard]] std::expected<void, QueryError> charge_rows(const QueryEnv& env, std::span<const Row> rows);
/// `charge_memory` of `estimate_counted_rows_bytes(first, count)`.
[[nodiscard]] std::expected<void, QueryError> charge_rows(const QueryEnv& env, std::span<const Row> first,
                                                          std::uint64_t count);

}  // namespace tabrix::query
