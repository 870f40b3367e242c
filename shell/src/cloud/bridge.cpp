/*
 * Answers the web view's report socket requests and carries each accepted one to the cloud. A
 * route picks the target URL, the upgrade step checks the caller and answers 101 with a callback,
 * and that callback moves the page's socket to the bridges' executor and starts a coroutine there.
 * The coroutine accepts the page's handshake, opens the cloud's socket with its own headers and
 * relays until the end. The shared proxy state is held all the way through, so it outlives the
 * request that began it.
 */
#include "cloud/bridge.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <utility>

#include "cloud/cloud_log.hpp"
#include "platform/serial_context.hpp"
#include "platform/websocket_client.hpp"
#include "cloud/forward.hpp"
#include "cloud/relay.hpp"
#include "cloud/url.hpp"
#include "tabrix-core/trace.hpp"

namespace qvr::shell::cloud {

namespace {

namespace asio = boost::asio;
namespace http = tabrix::api::http;
namespace trace = tabrix::core::trace;

constexpr trace::EventDef kCloudWebSocketFailed{trace::Level::Warn, detail::kCloudLogTarget, "cloud websocket failed",
                                                detail::kCloudErrorField, __FILE__, __LINE__};

bool is_websocket_url(const boost::urls::url& url) { return url.scheme() == "ws" || url.scheme() == "wss"; }

}  // namespace

http::Response ws_report_route(std::shared_ptr<const CloudProxyState> state, const http::Request& request) {
  // Copied out before the state is moved: arguments are evaluated in no fixed order, so reading it
  // inside the call could meet an emptied pointer.
  std::string target = state->bases.report_ws;
  return upgrade_to_cloud_bridge(std::move(state), request, std::move(target));
}

http::Response ws_cell_report_route(std::shared_ptr<const CloudProxyState> state, const http::Request& request,
                                    std::string_view cell) {
  if (state->reports_off) return not_available_answer(*state, request);
  auto target = resolve_cell_url(state->cells, cell, state->bases.report_ws);
  if (!target) return cell_refusal_answer(*state, request, std::move(target.error()));
  return upgrade_to_cloud_bridge(std::move(state), request, std::move(*target));
}

http::Response upgrade_to_cloud_bridge(std::shared_ptr<const CloudProxyState> state, const http::Request& request,
                                       std::string target) {
  LocalCaller caller = check_local_caller(*state, request);
  // The caller is checked before the report mode, so a refused caller does not learn whether
  // reports are off.
  if (!caller) return std::move(caller.error());
  if (state->reports_off) return http::text_response(503, http::kPlainText, std::string(kNotAvailable));
  http::Response answer = http::empty_response(101);
  answer.upgrade = [state = std::move(state), target = std::move(target)](http::UpgradedConnection&& connection) {
    // The two directions and the cloud's connection all run on the bridges' one thread, which
    // also keeps them to one strand as the sockets' contract asks.
    const asio::any_io_executor serial = state->bridges->executor();
    boost::system::error_code ec;
    // The protocol is read while the socket is still open, since it cannot be asked of the socket
    // once the handle is released.
    const auto protocol = connection.socket.local_endpoint(ec).protocol();
    if (ec) return;
    // An asio socket stays bound to the executor it was made with, so changing threads means
    // releasing the native handle and wrapping it in a new socket.
    const auto native = connection.socket.release(ec);
    if (ec) return;
    connection.socket = asio::ip::tcp::socket(serial, protocol, native);
    // The coroutine takes its arguments by value, so they live in its frame after this callback
    // has returned.
    asio::co_spawn(serial, bridge_cloud_websocket(state, std::move(connection), target), asio::detached);
  };
  return answer;
}

std::vector<platform::HttpHeader> cloud_websocket_headers(const CloudProxyState& state, std::string_view target) {
  std::vector<platform::HttpHeader> headers;
  if (http::is_header_value(state.bases.site_origin)) headers.push_back({"origin", state.bases.site_origin});
  auto url = parse_url(target);
  // Without a readable target or a cookie jar, the origin alone is sent, if it passed its own
  // check.
  if (!url || !state.cookie_jar) return headers;
  platform::CookieUrl cookie_url{url->scheme() == "wss" ? "https" : "http", std::string(url->encoded_host()),
                                 port_or_default(*url), std::string(url->encoded_path())};
  if (cookie_url.path.empty()) cookie_url.path = "/";
  auto cookie = state.cookie_jar->cookie_header(cookie_url);
  if (cookie && http::is_header_value(*cookie)) headers.push_back({"cookie", std::move(*cookie)});
  return headers;
}

asio::awaitable<void> bridge_cloud_websocket(std::shared_ptr<const CloudProxyState> state,
                                             http::UpgradedConnection connection, std::string target) {
  // Held to the bridge's end: the server counts the connection against its cap until then.
  const std::shared_ptr<void> place = std::move(connection.place);
  std::vector<platform::HttpHeader> request_fields;
  for (const http::Field& field : connection.request.fields) request_fields.push_back({field.name, field.value});
  std::vector<platform::HttpHeader> answer_fields;
  for (const http::Field& field : connection.fields) answer_fields.push_back({field.name, field.value});
  // The page's handshake completes before the cloud is tried, so a cloud failure reaches the page
  // as a dropped open socket, not as a refused handshake.
  auto browser = co_await platform::accept_websocket(std::move(connection.socket), connection.request.target,
                                                     request_fields, answer_fields);
  if (!browser) co_return;

  auto url = parse_url(target);
  if (!url || !is_websocket_url(*url)) co_return;
  auto cloud = co_await platform::connect_websocket(target, cloud_websocket_headers(*state, target),
                                                    state->http_client->options());
  if (!cloud) {
    trace::emit_values(kCloudWebSocketFailed, std::string_view(cloud.error().message));
    co_return;
  }
  co_await relay_websockets(std::move(*browser), std::move(*cloud));
}

}  // namespace qvr::shell::cloud
