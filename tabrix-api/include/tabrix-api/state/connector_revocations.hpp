#pragma once
// The server state's start-up of the connector revocations (tabrix-auth's connector.hpp): build the
// store with an empty state, load the file once, then start its refresh task. Nothing enforces the
// entries (see connector.hpp); they are only kept current.
//
// A store failure on the first load does not stop the start: it is logged (ERROR
// `tabrix_api::state` "initial connector revocation file read failed", field `error`), the state
// stays empty, and the refresh task's first tick, which comes at once, tries again.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

#include "platform/clock.hpp"
#include "tabrix-auth/connector.hpp"
#include "tabrix-store/document_store.hpp"

namespace tabrix::api {

/// Where the file is and how often it is read again (`connector_revocations_path`,
/// `connector_revocation_refresh_interval` of the server settings).
struct ConnectorRevocationSettings {
  std::string path = std::string(core::kConnectorRevocationFileName);
  std::chrono::steady_clock::duration refresh_period = auth::kConnectorRevocationRefreshInterval;
};

/// The loaded store, its refresh task running on `executor` (timed on `clock`) until `stop` is
/// requested.
[[nodiscard]] boost::asio::awaitable<std::shared_ptr<auth::ConnectorRevocationStore>> start_connector_revocations(
    boost::asio::any_io_executor executor, store::DocumentStore documents, ConnectorRevocationSettings settings,
    std::shared_ptr<qvr::platform::Clock> clock, std::stop_token stop);

}  // namespace tabrix::api
