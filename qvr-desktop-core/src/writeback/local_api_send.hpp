#pragma once
// The web view's commands' edge of the desktop's one API client (qvr-connect's api_client.hpp):
// a request built with `qvr::connect::local_api_request` (desktop_state.hpp's `local_api_client`)
// sent through `qvr::connect::call_api`, its failure as a `CmdError` a user can read. Write-back
// reaches the engine's datasets this way, never by calling the engine directly, so the API's own
// checks apply to it as to any client.
//
// No answer at all (nothing listening, a broken connection, the client's limits) is "unreachable"
// "The app's local store did not answer.", the transport's text dropped. A body that is empty or
// no JSON is null. A status outside 200-299 takes its code from the body's `detail.code`, then
// `error`, else "refused", and its message from `message`, else "The local store refused the
// request.". Nothing is retried; the caller decides what a failure means.
//
// Each call owns its request and answer; any number may run at once over the shared client.

#include <boost/asio/awaitable.hpp>

#include <expected>

#include "platform/http_client.hpp"
#include "qvr-connect/api/api_client.hpp"
#include "qvr-connect/desktop/command_result.hpp"
#include "tabrix-core/json/value.hpp"

namespace qvr::desktop {

/// Sends `request` through `client`'s HTTP client within `client.limits`.
[[nodiscard]] boost::asio::awaitable<std::expected<tabrix::core::json::Value, qvr::connect::CmdError>>
send_local_api_request(qvr::platform::HttpRequest request, qvr::connect::ApiClient client);

/// The command error of `failure`, as described above.
[[nodiscard]] qvr::connect::CmdError local_api_refusal(const qvr::connect::ApiFailure& failure);

}  // namespace qvr::desktop
