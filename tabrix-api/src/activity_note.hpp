#pragma once
// Noting that people opened reports and datasets (a report route's report and its datasets, the
// records route's dataset) in the workspace's activity document, at most once an hour per item:
// the API state's `ActivityThrottle` decides on the request's path, in memory only; what it lets
// by is written by `record_opens_in_background`, which nobody waits for and whose failure is only
// logged. A report and a dataset with the same id are separate items, as is one dataset in two
// workspaces. Both the throttle's instants and the notes' times come from the engine's clock.

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <span>

namespace tabrix::api {

struct ApiState;

/// Notes `reports` and `datasets` of `workspace` as opened now, each the throttle lets by (an id
/// given twice is noted once); starts the background write on `executor` when any was, and returns
/// at once. Never reads the store itself, never fails.
void note_recent_activity(boost::asio::any_io_executor executor, const ApiState& state, std::uint64_t workspace,
                          std::span<const std::uint64_t> reports, std::span<const std::uint64_t> datasets);

}  // namespace tabrix::api
