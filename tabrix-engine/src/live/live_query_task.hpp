#pragma once
// The task that runs one Workbench query for the query route. The route spawns it as a task of
// its own, so it must not read through the scope of the request that spawned it: that request
// may fill its reader cell, or end, while the query still runs, and two queries spawned by one
// request must not share one reader. The task therefore reads in a scope of its own, made when it
// is spawned.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <utility>

#include "tabrix-core/workspace/principal.hpp"
#include "tabrix-engine/live/read_scope.hpp"

namespace tabrix::engine {

/// The scope a query task reads in: a new reader cell holding `record` (empty when null), at the
/// depth of `spawned_from` (0 for a default scope), with no share and no pinned version — a query
/// run names the versions it reads itself, and a share belongs to the report read that set it.
[[nodiscard]] ReadScope live_query_task_scope(const ReadScope& spawned_from,
                                              std::shared_ptr<const core::Principal> record);

/// The body of the task the query route spawns for one run: `run` (the Workbench query run, its
/// inputs bound in) called with `live_query_task_scope(spawned_from, record)`, its result passed
/// through unchanged. `spawned_from` is taken when the task is made, so the depth it carries is the
/// one visible then; `run` is kept in the task until the run ends, so whatever it captures by
/// value lives as long.
template <class Run>
auto run_live_query_task(std::shared_ptr<const core::Principal> record, ReadScope spawned_from, Run run)
    -> decltype(run(std::declval<ReadScope>())) {
  co_return co_await run(live_query_task_scope(spawned_from, std::move(record)));
}

}  // namespace tabrix::engine
