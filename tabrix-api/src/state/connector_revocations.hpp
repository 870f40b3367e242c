#pragma once
// The server state's start-up of the connector revocations (tabrix-auth's connector.hpp): load the
// file once into the API state's store, then start its refresh task. Nothing enforces the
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

#include "platform/clock.hpp"
#include "tabrix-auth/connector.hpp"

namespace tabrix::api {

/// Loads `revocations` once, then starts its refresh task on `executor`: every `refresh_period`
/// (the settings' `connector_refresh_period`) on `clock`, the first tick at once, until `stop` is
/// requested.
[[nodiscard]] boost::asio::awaitable<void> start_connector_revocations(
    boost::asio::any_io_executor executor, std::shared_ptr<auth::ConnectorRevocationStore> revocations,
    std::chrono::steady_clock::duration refresh_period, std::shared_ptr<qvr::platform::Clock> clock,
    std::stop_token stop);

}  // namespace tabrix::api
