#pragma once
// What a route's handler is given: the request as the router matched it, with its path captures,
// its body still unread, the limit under which the body may be read whole, the route's credential
// policy, the credential that passed it and the request's own read scope.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tabrix-api/credentials/credential.hpp"
#include "tabrix-api/credentials/credential_policy.hpp"
#include "tabrix-api/http/message.hpp"
#include "tabrix-api/http/request_body.hpp"
#include "tabrix-engine/live/read_scope.hpp"
#include "tabrix-api/credentials/credential_policy.hpp"

namespace tabrix::api {

struct CredentialServices;  // credentials/request_credentials.hpp

/// One "{name}" segment of the route's path and the request's segment in its place,
/// percent-decoded.
struct PathCapture {
  std::string_view name;
  std::string value;
  friend bool operator==(const PathCapture&, const PathCapture&) = default;
};

/// One request as its handler sees it. Borrowed by the handler for the length of its call; the
/// head and the body belong to the server.
struct RouteRequest {
  const http::Request& head;
  /// The request's path without the prefix the route is nested under ("/v1").
  std::string_view path;
  std::vector<PathCapture> captures;
  http::RequestBody& body;
  /// The most bytes the body may be read whole: the route's own limit or the ordinary one.
  std::uint64_t body_limit = 0;
  const CredentialPolicy& policy;
  /// A fresh scope per request (`engine::ReadScope::for_request()`): live reads inside this request
  /// share its reader cell and nothing else. The route layer fills the cell with the person the
  /// credential acts for.
  engine::ReadScope scope;
  /// The credential that passed the route's policy; none when the request has none (read it with
  /// `credential_from_request` and `acting_person`, route_check.hpp).
  std::optional<RequestCredential> credential{};
  /// What authentication works with (trust keys, clocks, throttle, launch key); the application
  /// sets it, so that a self-authenticating route verifies with the same services. Null in tests
  /// that call a handler directly.
  const CredentialServices* services = nullptr;

  /// The capture named `name`; nothing when the route has none of that name.
  [[nodiscard]] std::optional<std::string_view> capture(std::string_view name) const;

  /// The body read whole under the route's limit as one T (request_body.hpp), or its refusal.
  template <class T>
  boost::asio::awaitable<std::expected<T, BodyRejection>> json_body() {
    return http::read_json_body<T>(head.fields, body, body_limit);
  }
};

/// A route's handler: the response to one request. Refusals are answered through
/// `api_error_response` and `body_rejection_response`.
using RouteHandler = std::function<boost::asio::awaitable<http::Response>(RouteRequest&)>;

}  // namespace tabrix::api
