#pragma once
// Running a whole bound query as a source of rows: a single SELECT or a set operation, then the
// query's own ORDER BY, with the keys an outer query pushes into it where they are sound.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "tabrix-query/select/run/select_plan.hpp"

namespace tabrix::query {

/// Why `query` cannot take join keys from outside (a note's words), or none when it can.
[[nodiscard]] std::optional<std::string_view> key_refusal(const BoundQuery& query);

/// Whether a key set pushed into `query` through its result column `result_column` filters some
/// scan's rows: where it does not, nothing reads it, and the join need not make it.
[[nodiscard]] bool subquery_takes_key(const BoundQuery& query, std::size_t result_column);

/// Runs a bound query: a single SELECT (with the pushed keys, unless the SELECT cannot take them:
/// then a note on its plan says why) or a set operation, then the query's own ORDER BY. With
/// `as_table`, a single SELECT's rows may come held by column (`run_select_plan`). A caller shown
/// only the first `shown` rows may get only the first of them made, as `run_select_plan` makes
/// them.
[[nodiscard]] boost::asio::awaitable<std::expected<SelectResult, QueryError>> run_subquery_source(
    std::vector<SubqueryKey> keys, const BoundQuery& query, const QueryEnv& env, bool as_table = false,
    std::uint64_t shown = kEveryRowShown);

}  // namespace tabrix::query
