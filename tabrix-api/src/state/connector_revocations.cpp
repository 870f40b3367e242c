#include "tabrix-api/state/connector_revocations.hpp"

#include <utility>

#include "tabrix-api/log_events.hpp"

namespace tabrix::api {

boost::asio::awaitable<std::shared_ptr<auth::ConnectorRevocationStore>> start_connector_revocations(
    boost::asio::any_io_executor executor, store::DocumentStore documents, ConnectorRevocationSettings settings,
    std::shared_ptr<qvr::platform::Clock> clock, std::stop_token stop) {
  auto revocations = std::make_shared<auth::ConnectorRevocationStore>(std::move(documents), std::move(settings.path));
  auto loaded = co_await auth::reload_connector_revocations(*revocations);
  if (!loaded) log_events::initial_connector_revocation_read_failed(loaded.error().to_string());
  auth::spawn_connector_revocation_refresh(executor, revocations, std::move(clock), settings.refresh_period,
                                           std::move(stop));
  co_return revocations;
}

}  // namespace tabrix::api
