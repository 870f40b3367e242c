/*
 * Lowers a run's query limits to Ask's, taking the smaller value each time, so a limit that is
 * already stricter stays as it is.
 */
#include "tabrix-query/run/ask_limits.hpp"

#include <algorithm>
#include <memory>

namespace tabrix::query {

QueryLimits cap_for_ask(QueryLimits limits, const AskLimits& ask) {
  limits.max_statement_rows_read = std::min(limits.max_statement_rows_read, kAskMaxRowsRead);
  limits.max_memory_bytes = std::min(limits.max_memory_bytes, kAskMaxMemoryBytes);
  limits.max_result_rows = std::min(limits.max_result_rows, kAskMaxResultRows);
  limits.max_joins = std::min(limits.max_joins, ask.max_joins);
  limits.max_nesting = std::min(limits.max_nesting, ask.max_subquery_depth);
  limits.max_set_selects = std::min(limits.max_set_selects, ask.max_union_selects);
  limits.max_run_rows_read = std::min(limits.max_run_rows_read, kAskMaxRowsRead);
  // A copy of its own, so the returned limits don't depend on how long `ask` lives.
  limits.ask = std::make_shared<const AskLimits>(ask);
  return limits;
}

}  // namespace tabrix::query
