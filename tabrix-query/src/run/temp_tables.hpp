#pragma once
// SELECT … INTO #name: a query's result stored as a new temp table of the tab.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>

#include "tabrix-query/run/runner.hpp"

namespace tabrix::query {

/// Nothing when the tab has no temp table `name` (without "#"); else "There is already a temp table
/// named #{}. Use DROP TABLE IF EXISTS #{} first" (2714) at [start, end). SELECT … INTO asks this
/// before it makes the table, in bind-only runs too.
[[nodiscard]] boost::asio::awaitable<std::expected<void, QueryError>> require_new_temp_name(RunContext& run,
                                                                                          std::string name,
                                                                                          std::uint64_t start,
                                                                                          std::uint64_t end);

/// Stores `result` as the temp table `name` (without "#") after the Ask rules (own session,
/// quota), the column-name check and the row limit; names it in the innermost EXEC frame, if
/// any; writes the row-count line and reports the temp tables. Errors at [start, end) (the
/// host's unchanged); nothing is stored when one of the checks fails.
[[nodiscard]] boost::asio::awaitable<std::expected<void, QueryError>> create_temp_table_from_result(
    RunContext& run, ResultSet result, std::string name, std::uint64_t start, std::uint64_t end);

}  // namespace tabrix::query
