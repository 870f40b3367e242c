#pragma once
// Closing a refresh run: its outcome goes into the dataset's refresh state ("refresh.json") and one
// entry into the library's run log. Both the scheduled runner and a refresh on request end here.
//
// The refresh state is changed through the engine's `update_refresh_state` (conditional writes,
// eight attempts), so a recording that loses a race re-applies itself to the newer state and never
// erases a claim another computer took meanwhile: only this computer's own claim is released. The
// run-log entry is written whatever became of the state, so every run leaves exactly one entry.
// Nothing here fails its caller: a write that cannot be made is a warning
// (`qvr_desktop_core::background`, fields `tenant`, `dataset`, `error`).

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "qvr-desktop-core/refresh/refresh_read.hpp"
#include "tabrix-core/desktop/refresh_state.hpp"
#include "tabrix-core/desktop/run_log.hpp"
#include "tabrix-core/time/rfc3339.hpp"

namespace tabrix::engine {
class Engine;
}  // namespace tabrix::engine

namespace qvr::desktop {

/// The change a recording makes to a refresh state, the run having finished at `finished_at`:
/// `lastRunAt` the finish; a success sets `lastStatus` ok, empties `lastMessage`, sets `lastRows`
/// to the rows read and drops `sourceChangedAt` and `refreshRequestedAt`; a failure sets
/// `lastStatus` failed and `lastMessage` to its message and keeps the rest. A claim whose
/// `claimedBy` is exactly `computer_id` is removed; another's stays. `nextDueAt` and
/// `reloadSinceAt` are never touched.
void apply_refresh_recording(tabrix::core::RefreshState& state, const tabrix::core::UtcDateTime& finished_at,
                             std::string_view computer_id, const RefreshOutcome& outcome);

/// The run-log entry of one refresh run of dataset `dataset` in library `library`: kind refresh,
/// source "query", report 0, the given user (0 for the scheduler) and times; outcome ok with the
/// rows read, the rows removed and the reload kind for a success, outcome failed with none of the
/// three for a failure; the outcome's message (the summary of a success). `runLogId` 0, so the
/// append assigns it.
[[nodiscard]] tabrix::core::RunLog refresh_run_entry(std::uint64_t library, std::uint64_t dataset,
                                                     const tabrix::core::UtcDateTime& started_at,
                                                     const tabrix::core::UtcDateTime& finished_at,
                                                     const RefreshOutcome& outcome, std::uint64_t user_id);

/// Records the run that started at `started_at`: takes the finish time from the engine's clock,
/// applies `apply_refresh_recording` through `update_refresh_state` (with the jobs sync), then
/// appends `refresh_run_entry` through `create_run_record`. A state that cannot be written is the
/// warning "the refresh state couldn't be written", an entry that cannot be appended "the run log
/// couldn't be written"; the entry is appended after a failed state write all the same.
///
/// `engine` is borrowed until the returned coroutine ends; `outcome` and `computer_id` are copied.
[[nodiscard]] boost::asio::awaitable<void> record_refresh(tabrix::engine::Engine& engine, std::uint64_t library,
                                                          std::uint64_t dataset, tabrix::core::UtcDateTime started_at,
                                                          std::string computer_id, RefreshOutcome outcome,
                                                          std::uint64_t user_id);

}  // namespace qvr::desktop
