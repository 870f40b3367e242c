#pragma once
// One call of the web view relayed to the cloud by the proxy on loopback, and the answers the
// proxy gives of its own.
//
// The caller is checked first (`check_local_caller`): an "origin" header, when there is a usable
// one, must equal one of the web view's origins byte for byte (else 403 "origin not allowed", no
// CORS headers); then, but for a preflight, the launch key must be presented, in "x-qvr-key" (when
// it holds only tabs and visible ASCII) or else as the first "qvr_key=" piece of the query, taken
// as sent with no percent-decoding, and it must equal the state's key over every byte (else 401
// "missing launch key" with CORS headers). A well-formed header wins over the query even when it
// is wrong. The key in a query is accepted because the bridge's sockets cannot carry a header, and
// it is stripped from what the cloud gets; no request URI is ever logged.
//
// `forward_to_cloud` then answers a preflight itself (204 with the three preflight headers), or
// resolves the route's rest against the base as a browser resolves a link, rebuilds the query
// without empty and "qvr_key=" pieces, refuses a URL whose host or port is not the base's (403
// "host not allowed", nothing sent), and sends the call with the listed headers of the page, the
// base's site origin as "origin" and "referer", the state's client (its cookie jar, user agent and
// pins) and the page's body streamed as it arrives. The cloud's status, headers (but the withheld
// ones, and the "location" of a 3xx answer, which the page's fetch would follow with the launch
// key) and body, streamed as it arrives, are the answer, with CORS headers for the caller's
// origin. The client follows no redirect itself. A call that fails is logged once (WARN `quorvia_desktop::cloud` "cloud request failed"
// {error}) and answered 502 "the cloud could not be reached". An answer that set cookies starts a
// save of the session file on the blocking pool, not awaited.
//
// Every refusal is plain text ("text/plain; charset=utf-8"). The functions read the state's fixed
// fields without a lock and are safe from any number of tasks at once; `forward_to_cloud` borrows
// the request and its body until its coroutine ends, and its answer's stream holds what it needs.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/cloud_proxy_state.hpp"
#include "tabrix-api/http/message.hpp"
#include "tabrix-api/http/request_body.hpp"

namespace qvr::shell::cloud {

/// What a report route or socket answers while the cloud report mode is off.
inline constexpr std::string_view kNotAvailable =
    "Not available in this version of the app: it works with the reports on this computer.";

/// The value of the request's "origin" header; none when it is absent or holds a byte other than a
/// tab or visible ASCII. An empty header is the empty text.
[[nodiscard]] std::optional<std::string> request_origin(const tabrix::api::http::Fields& fields);

/// The caller's origin (none when it sent no usable one), or the refusal that answers the request.
using LocalCaller = std::expected<std::optional<std::string>, tabrix::api::http::Response>;

/// Checks the caller as the head comment says. "host" and "referer" play no part.
[[nodiscard]] LocalCaller check_local_caller(const CloudProxyState& state, const tabrix::api::http::Request& request);

/// `answer` with "access-control-allow-origin" (the origin), "vary: origin" and
/// "access-control-expose-headers: *" in place of any earlier values; unchanged without an origin.
[[nodiscard]] tabrix::api::http::Response with_cors(tabrix::api::http::Response answer,
                                                    const std::optional<std::string>& origin);

/// The answer of a report route while the cloud report mode is off: the caller's refusal, or 503
/// "Not available in this version of the app: it works with the reports on this computer." with
/// CORS headers.
[[nodiscard]] tabrix::api::http::Response not_available_answer(const CloudProxyState& state,
                                                               const tabrix::api::http::Request& request);

/// The answer of a cell route's refusal, given before any key is looked at: its status and text,
/// with CORS headers only when the caller's origin is one of the web view's.
[[nodiscard]] tabrix::api::http::Response cell_refusal_answer(const CloudProxyState& state,
                                                              const tabrix::api::http::Request& request,
                                                              CellRefusal refusal);

/// The query the cloud gets for the page's `query`: its "&"-separated pieces without the empty
/// ones and those that begin with "qvr_key=", each kept byte for byte, joined by "&"; empty when
/// none is left (the URL then has no "?").
[[nodiscard]] std::string forwarded_query(std::string_view query);

/// Relays `request` to `base` resolved with `rest` (the route's path parameter, percent-decoded).
[[nodiscard]] boost::asio::awaitable<tabrix::api::http::Response> forward_to_cloud(
    std::shared_ptr<const CloudProxyState> state, const tabrix::api::http::Request& request,
    tabrix::api::http::RequestBody& body, std::string base, std::string rest);

}  // namespace qvr::shell::cloud
