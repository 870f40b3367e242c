#pragma once
// INSERT into a temp table or a dataset, from a query, a replay query (INSERT … EXEC) or VALUES.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>

#include "tabrix-query/run/runner.hpp"

namespace tabrix::query {

/// Runs an INSERT statement at [start, end): the source rows in full first, then the target.
[[nodiscard]] boost::asio::awaitable<std::expected<void, QueryError>> run_insert(RunContext& run,
                                                                                const stmt::Insert& insert,
                                                                                std::uint64_t start, std::uint64_t end);

}  // namespace tabrix::query
