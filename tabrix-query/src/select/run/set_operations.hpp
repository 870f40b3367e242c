#pragma once
// The set operations of a query: its SELECTs combined by UNION, UNION ALL and EXCEPT and sorted by
// its ORDER BY.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>

#include "tabrix-query/select/run/select_plan.hpp"

namespace tabrix::query {

/// The SELECTs of a set operation (two or more) run in order and combined, then sorted by the
/// query's ORDER BY, under a "SetOp" node. With `streamed`, the SELECTs up to the last UNION or
/// EXCEPT that `streams_into_set` accepts hand their rows to a `SetRows` as they are read, and
/// the others' rows go to it once listed; without, every SELECT's rows are listed and combined
/// as lists. Both give the same rows, plan, charges and errors. A caller shown only the first
/// `shown` rows may get only the first of them made, as `run_select_plan` makes them.
[[nodiscard]] boost::asio::awaitable<std::expected<SelectResult, QueryError>> run_set_operation(
    const BoundQuery& query, const QueryEnv& env, bool streamed, std::uint64_t shown = kEveryRowShown);

}  // namespace tabrix::query
