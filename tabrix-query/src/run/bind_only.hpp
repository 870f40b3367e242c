#pragma once
// A statement of a bind-only run: checked and described without reading or changing data.

#include <boost/asio/awaitable.hpp>

#include <expected>

#include "tabrix-query/run/runner.hpp"

namespace tabrix::query {

/// Binds `statement` as a bind-only run does and hands its `StatementBinding` (numbered by the
/// run's statements-started counter) to the sink: a query is planned, never run; DECLARE and SET
/// run; EXEC only finds its replay query; INSERT … SELECT plans its query; UPDATE and DELETE bind
/// their FROM; the rest is only printed. The statement's error instead of a binding.
[[nodiscard]] boost::asio::awaitable<std::expected<void, QueryError>> bind_statement(RunContext& run,
                                                                                    const Statement& statement);

}  // namespace tabrix::query
