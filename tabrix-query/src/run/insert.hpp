#pragma once
// INSERT into a temp table or a dataset, from a query, a replay query (INSERT … EXEC) or VALUES.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>

#include "tabrix-query/run/runner.hpp"

namespace tabrix::query {

/// Runs an INSERT statement at [start, end). The source is worked out in full first (a query,
/// whose rows, notes and plan are not shown; a replay query's last result set, captured; or
/// VALUES rows, which must all have as many values as the first), then the target:
/// - a temp table: extended by the new rows (named columns filled, every other one blank) and
///   stored back whole, then "({} row{} affected)" and the tab's temp tables. A missing table is
///   made from an EXEC source as SELECT … INTO makes one, and refused for any other source (208).
///   Nothing is stored when any row fails or the table would pass the run's temp-table rows.
/// - a dataset (a bare name is one outside any folder): refused before any value is looked at
///   when the caller may not change it (50003); otherwise one batch of record inserts over the
///   stored columns the caller sees, each row's fields in mapping order.
/// Errors of the host, the planner, EXEC and the evaluator are passed on unchanged.
[[nodiscard]] boost::asio::awaitable<std::expected<void, QueryError>> run_insert(RunContext& run,
                                                                                const stmt::Insert& insert,
                                                                                std::uint64_t start, std::uint64_t end);

}  // namespace tabrix::query
