#pragma once
// UPDATE and DELETE of a temp table or a dataset, with joins: the joined rows that pass the
// WHERE are read by the query engine, with hidden identity columns of the target, and become
// one change per target row.

#include <boost/asio/awaitable.hpp>

#include <expected>

#include "tabrix-query/run/runner.hpp"

namespace tabrix::query {

/// Runs an UPDATE or DELETE statement (any other statement is refused). The verb comes from the
/// statement's kind; an UPDATE without assignments is refused, never run as a DELETE.
[[nodiscard]] boost::asio::awaitable<std::expected<void, QueryError>> run_change_statement(RunContext& run,
                                                                                          const Statement& statement);

}  // namespace tabrix::query
