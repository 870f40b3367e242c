/*
 * Awaits one load before it spawns the refresh, so that the caller resumes with the entries
 * already read when the store answers, and with the refresh running either way.
 */
#include "state/connector_revocations.hpp"

#include <utility>

#include "tabrix-api/log_events.hpp"

namespace tabrix::api {

boost::asio::awaitable<void> start_connector_revocations(boost::asio::any_io_executor executor,
                                                         std::shared_ptr<auth::ConnectorRevocationStore> revocations,
                                                         std::chrono::steady_clock::duration refresh_period,
                                                         std::shared_ptr<qvr::platform::Clock> clock,
                                                         std::stop_token stop) {
  auto loaded = co_await auth::reload_connector_revocations(*revocations);
  if (!loaded) log_events::initial_connector_revocation_read_failed(loaded.error().to_string());
  // The store pointer is moved only here, since the load above still reads through it.
  auth::spawn_connector_revocation_refresh(executor, std::move(revocations), std::move(clock), refresh_period,
                                           std::move(stop));
}

}  // namespace tabrix::api
