/*
 * Records opens in a detached coroutine, so the caller neither waits for the write nor learns of
 * its failure, which shows only as a log event.
 */
#include "activity.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <utility>

#include "tabrix-api/log_events.hpp"
#include "tabrix-engine/catalog/activity.hpp"
#include "tabrix-engine/engine.hpp"

namespace tabrix::api {
namespace {

// Takes its arguments by value because it outlives the call that starts it; they stay in its frame
// until the write ends.
boost::asio::awaitable<void> record_opens_task(std::shared_ptr<engine::Engine> engine, std::uint64_t tenant,
                                               core::LatestTimes reports, core::LatestTimes datasets) {
  auto recorded = co_await engine::record_opens(*engine, tenant, reports, datasets);
  // Testing the level first avoids building the error text for an event nobody records.
  if (!recorded && core::trace::enabled(log_events::kRecordingOpensFailed)) {
    log_events::recording_opens_failed(tenant, recorded.error().to_string());
  }
}

}  // namespace

void record_opens_in_background(boost::asio::any_io_executor executor, std::shared_ptr<engine::Engine> engine,
                                std::uint64_t tenant, core::LatestTimes reports, core::LatestTimes datasets) {
  if (reports.empty() && datasets.empty()) return;
  boost::asio::co_spawn(std::move(executor),
                        record_opens_task(std::move(engine), tenant, std::move(reports), std::move(datasets)),
                        boost::asio::detached);
}

}  // namespace tabrix::api
