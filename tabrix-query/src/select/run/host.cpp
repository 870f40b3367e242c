/*
 * Holds defaults and small rules for running a query: value kinds for formula types, worker
 * counts, and when a run must stop. The two record counts finish without suspending and answer
 * nullopt, meaning no count rather than zero.
 */
#include "tabrix-query/select/run/host.hpp"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace tabrix::query {

ValueKind value_kind_of(formula::FormulaType type) noexcept {
  switch (type) {
    case formula::FormulaType::Text:
      return ValueKind::Text;
    case formula::FormulaType::Number:
      return ValueKind::Number;
    case formula::FormulaType::Date:
      return ValueKind::Date;
    case formula::FormulaType::Boolean:
      return ValueKind::Boolean;
    case formula::FormulaType::Blank:
      break;
  }
  // Blank arrives here, as does any value outside the enumerators, since the switch has no
  // default.
  return ValueKind::Mixed;
}

std::size_t default_query_workers() noexcept {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  std::size_t cores = 0;
  // Counts the CPUs the calling thread may run on, so one pinned to 2 of 16 cores counts 2.
  if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) cores = static_cast<std::size_t>(CPU_COUNT(&allowed));
  if (cores == 0) cores = std::thread::hardware_concurrency();
  // hardware_concurrency may itself return 0; the lower bound then gives one worker.
  return std::clamp<std::size_t>(cores, 1, kMostQueryWorkers);
}

std::size_t statement_workers(const QueryLimits& limits) noexcept {
  // A limit of 0 becomes 1, and clamping in 64 bits precedes the narrowing.
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(limits.workers, 1, kMostQueryWorkers));
}

boost::asio::awaitable<std::optional<std::uint64_t>> QueryHost::dataset_records(const DatasetTableView&) {
  co_return std::nullopt;
}

boost::asio::awaitable<std::optional<std::uint64_t>> QueryHost::temp_table_records(std::string) {
  co_return std::nullopt;
}

std::expected<void, QueryError> check_running_at(const QueryLimits& limits, bool cancelled,
                                                 std::chrono::steady_clock::time_point now) {
  // Tested first, so a cancelled query past its deadline reports cancellation.
  if (cancelled) return std::unexpected(QueryError::make("Query was cancelled", kScriptCancelled));
  if (now > limits.deadline)
    return std::unexpected(QueryError::make(
        "The script ran out of time. Narrow it with WHERE or TOP, or split it into smaller steps", kScriptTimedOut));
  return {};
}

}  // namespace tabrix::query
