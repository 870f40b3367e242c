#include "tabrix-query/select/run/subquery_source.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "select/run/joins.hpp"
#include "tabrix-query/select/run/ordering.hpp"
#include "select/run/set_operations.hpp"

namespace tabrix::query {

// Keys filter the rows a SELECT reads, so they are only sound where dropping non-matching input
// rows cannot change the matching output rows: not across UNION or EXCEPT (the other SELECTs' rows
// would still be compared against unfiltered ones), not under TOP or DISTINCT (which pick among all
// rows), and not under RANK, PERCENTOFTOTAL, RUNNINGTOTAL or PREVIOUS (computed over all the
// groups).
std::optional<std::string_view> key_refusal(const BoundQuery& query) {
  if (query.selects.size() != 1) return "it uses UNION or EXCEPT";
  const BoundSelect& select = query.selects.front().second;
  if (select.top) return "it uses TOP";
  if (select.distinct) return "it uses DISTINCT";
  if (const auto* grouped = std::get_if<GroupedClauses>(&select.clauses); grouped && !grouped->windows.empty()) {
    return "it uses an across-rows function";
  }
  return std::nullopt;
}

bool subquery_takes_key(const BoundQuery& query, std::size_t result_column) {
  return !key_refusal(query) && pushed_key_table(query.selects.front().second, result_column) != nullptr;
}

boost::asio::awaitable<std::expected<SelectResult, QueryError>> run_subquery_source(std::vector<SubqueryKey> keys,
                                                                                   const BoundQuery& query,
                                                                                   const QueryEnv& env,
                                                                                   bool as_table,
                                                                                   std::uint64_t shown) {
  std::vector<std::string> notes;
  if (!keys.empty()) {
    if (auto reason = key_refusal(query)) {
      notes.push_back("Join keys weren't pushed into the subquery: " + std::string(*reason));
      keys.clear();
    }
  }

  if (query.selects.size() == 1) {
    // The query's ORDER BY sorts every row the SELECT makes.
    if (!query.order_by.empty()) shown = kEveryRowShown;
    auto result = co_await run_select_step(env, query.selects.front().second, std::move(keys), as_table, shown);
    if (!result) co_return result;
    for (std::string& note : notes) result->plan.notes.push_back(std::move(note));
    if (result->table) {
      if (!query.order_by.empty()) result->table->keep(order_table_by_columns(*result->table, query.order_by));
    } else {
      sort_rows_by_columns(result->rows, query.order_by);
    }
    co_return result;
  }

  auto result = co_await run_set_operation(query, env, true, shown);
  if (!result) co_return result;
  for (std::string& note : notes) result->plan.notes.push_back(std::move(note));
  co_return result;
}

}  // namespace tabrix::query
