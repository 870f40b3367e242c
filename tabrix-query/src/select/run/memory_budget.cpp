/*
 * Turns lists of rows into byte estimates and adds them to the counter a statement's threads
 * share, failing once the total passes the host's limit. The list estimates share one sampling
 * helper and differ in how many columns and rows they count. Both row charges end in the same
 * atomic addition.
 */
#include "select/run/memory_budget.hpp"

#include <algorithm>
#include <limits>
#include <string>

namespace tabrix::query {

std::uint64_t estimate_row_bytes(std::span<const FormulaValue> row) {
  std::uint64_t s = kEstimateRowBytes;
  for (const FormulaValue& v : row) s += estimate_value_bytes(v);
  return s;
}

std::uint64_t estimate_rows_bytes(std::span<const Row> rows) {
  return estimate_rows_bytes(rows, std::numeric_limits<std::size_t>::max());
}

namespace {

std::uint64_t sampled_bytes(std::span<const Row> rows, std::size_t columns, std::uint64_t count) {
  if (rows.empty()) return 0;
  // At least 1 once empty input has returned, so the division below has a divisor.
  const std::size_t m = std::min(rows.size(), kEstimateSampledRows);
  std::uint64_t s = 0;
  // The clamp matters because `first` must not ask for more values than a row has.
  for (const Row& row : rows.first(m)) s += estimate_row_bytes(std::span<const FormulaValue>(row).first(std::min(row.size(), columns)));
  // Sampled rows of 40 and 61 bytes have mean 50, so a count of 10 gives 500.
  return count * (s / m);
}

}  // namespace

std::uint64_t estimate_rows_bytes(std::span<const Row> rows, std::size_t columns) {
  return sampled_bytes(rows, columns, rows.size());
}

std::uint64_t estimate_counted_rows_bytes(std::span<const Row> first, std::uint64_t count) {
  return sampled_bytes(first, std::numeric_limits<std::size_t>::max(), count);
}

std::uint64_t rows_made_of(std::uint64_t shown) noexcept { return std::max<std::uint64_t>(shown, kEstimateSampledRows); }

std::expected<void, QueryError> charge_memory(const QueryEnv& env, std::uint64_t bytes) {
  const std::uint64_t limit = env.host.limits().max_memory_bytes;
  // `fetch_add` returns the earlier total, so adding `bytes` again gives the total right after
  // this charge, whatever other threads add.
  const std::uint64_t after = env.memory_bytes.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  if (after <= limit) return {};
  return std::unexpected(QueryError::make("The query needs more than " + std::to_string(limit / 1'048'576) +
                                              " MB of memory. Add a WHERE, join on fewer rows, or group more coarsely",
                                          kQueryLimit));
}

std::expected<void, QueryError> charge_rows(const QueryEnv& env, std::span<const Row> rows) {
  return charge_memory(env, estimate_rows_bytes(rows));
}

std::expected<void, QueryError> charge_rows(const QueryEnv& env, std::span<const Row> first, std::uint64_t count) {
  return charge_memory(env, estimate_counted_rows_bytes(first, count));
}

}  // namespace tabrix::query
