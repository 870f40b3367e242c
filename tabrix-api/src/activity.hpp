#pragma once
// Recording opens in the background: when people open reports and datasets, the API collects the
// opens it accepts and hands them to one detached task that merges them into the workspace's
// activity document (engine::record_opens). Recording an open never delays or fails the request
// that caused it: nobody waits for the task, and a failure is only logged as the warning
// "recording opens failed" (target `tabrix_api::activity`, fields `tenant` and `error`).

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <memory>

#include "tabrix-core/workspace/latest_times.hpp"

namespace tabrix::engine {
class Engine;
}

namespace tabrix::api {

/// Starts the task on `executor` and returns at once. The task owns the maps and keeps `engine`
/// alive until it ends, after one `record_opens` call (at most 10 reads and 10 writes). With both
/// maps empty, no task starts and the store is not touched. The executor's context must run until
/// the task ends for the opens to be recorded.
void record_opens_in_background(boost::asio::any_io_executor executor, std::shared_ptr<engine::Engine> engine,
                                std::uint64_t tenant, core::LatestTimes reports, core::LatestTimes datasets);

}  // namespace tabrix::api
