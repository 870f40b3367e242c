#pragma once
// The proxy's two socket routes: the web view opens a WebSocket on "/ws/report" or
// "/ws/cell/{cell}/report", and the proxy opens the cloud's own report socket with the session's
// cookies and the site's origin, then relays both ways (relay.hpp) until either side closes. The
// page cannot open the cloud's socket itself: the cookies live in the program, and its origin is
// not the cloud's.
//
// The cloud socket's URL is `reportWs` (or a registered cell's host on it) and nothing else: the
// page's path, query and headers never travel, so the launch key that the page has to send in the
// query (a browser socket cannot carry a header) never reaches the cloud, and nothing of the
// request is logged.
//
// Each bridge is a task of its own on a strand of the proxy's executor; it holds the state, the
// server's connection place and both sockets until both directions have stopped. No timer runs:
// an idle bridge lasts as long as both ends keep their sockets.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/cloud_proxy_state.hpp"
#include "tabrix-api/http/message.hpp"
#include "tabrix-api/http/upgrade.hpp"

namespace qvr::shell::cloud {

/// "/ws/report": `upgrade_to_cloud_bridge` with `reportWs`.
[[nodiscard]] tabrix::api::http::Response ws_report_route(std::shared_ptr<const CloudProxyState> state,
                                                          const tabrix::api::http::Request& request);

/// "/ws/cell/{cell}/report" (`cell` percent-decoded): while the report mode is off
/// `not_available_answer`; else the cell's refusal (`resolve_cell_url` on `reportWs`), answered
/// before any caller check with CORS only for one of the web view's origins; else
/// `upgrade_to_cloud_bridge` with the cell's URL.
[[nodiscard]] tabrix::api::http::Response ws_cell_report_route(std::shared_ptr<const CloudProxyState> state,
                                                               const tabrix::api::http::Request& request,
                                                               std::string_view cell);

/// The caller check's refusal; while the report mode is off 503 with the not-available text and
/// no CORS headers; else 101 with a taker that accepts the page's socket with no subprotocol and
/// runs `bridge_cloud_websocket` over it. A request that is no opening handshake is refused by the
/// socket's accept with its own 4xx answer, and no bridge runs.
[[nodiscard]] tabrix::api::http::Response upgrade_to_cloud_bridge(std::shared_ptr<const CloudProxyState> state,
                                                                  const tabrix::api::http::Request& request,
                                                                  std::string target);

/// The opening handshake's extra headers for `target`: "origin" (`siteOrigin` as stored) and
/// "cookie" (the jar's cookies for the target with "wss" read as "https", else "http"), each only
/// when it is a header value that may be sent, the cookie only when one matches.
[[nodiscard]] std::vector<platform::HttpHeader> cloud_websocket_headers(const CloudProxyState& state,
                                                                        std::string_view target);

/// One bridge over the upgraded page connection: the page's socket is accepted; a target that is
/// no ws or wss URL then drops it with nothing logged; else the cloud's socket is opened through
/// the proxy client's options (its pins and resolver; TLS with the system's trust for "wss"), and
/// the two relayed. A cloud socket that cannot be had logs WARN `quorvia_desktop::cloud` "cloud
/// websocket failed" {error} (the client's sentence: no path, no query) and drops the page's
/// socket without a close frame.
[[nodiscard]] boost::asio::awaitable<void> bridge_cloud_websocket(std::shared_ptr<const CloudProxyState> state,
                                                                  tabrix::api::http::UpgradedConnection connection,
                                                                  std::string target);

}  // namespace qvr::shell::cloud
