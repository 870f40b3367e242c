#pragma once
// The HTTP application: every route of the table under "/v1", the health probe at "/health", and
// one fixed stack of layers that every request passes, outermost first:
//  1. strict-transport-security "max-age=31536000; includeSubDomains" on every response, when the
//     settings carry `transport_security` or set `force_transport_security`;
//  2. "referrer-policy: no-referrer" and 3. "x-content-type-options: nosniff" on every response;
//     these three replace any value set further in, and wrap everything, so refusals, preflight
//     answers and routing errors carry them too;
//  4. the front-door guard, only when the settings name a `front_door_id`;
//  5. CORS: answers every OPTIONS request itself (200, empty body), on any path; with an
//     allow-list, the preflight answer carries the allowed methods (GET, HEAD, POST, PUT, PATCH,
//     DELETE), the allowed request headers ("content-type", "x-requested-with", "authorization",
//     and with a desktop launch key "x-qvr-ask", "x-qvr-writeback", "if-match"; all joined by ","),
//     "access-control-max-age: 600" and "access-control-allow-credentials: true", and every other
//     response the credentials flag and "access-control-expose-headers: etag" (with a desktop
//     launch key "etag,x-next-cursor": the desktop's own pages are of another origin than the
//     API and page a dataset's history by that header). An "origin" equal
//     byte for byte to an entry (no case folding, no trimming) is echoed in
//     "access-control-allow-origin"; any other gets none. Every response names the three request
//     headers it varies by;
//  6. request tracing: debug events "started processing request" and "finished processing
//     request", an error event "response failed" for statuses 500 to 599 (log_events.hpp); the
//     events carry the method, target and version, never a header;
//  7. the browser-write guard (guards.hpp);
//  8. the routes: an unknown path answers 404 with an empty body, a known path with a method it
//     does not take 405 with "allow" (router.hpp);
//  9. a fresh read scope per request, handed to the handler;
// 10. authentication (`parse_credentials`) and the route layer (`admit_route_request`), which
//     holds the outcome against the route's policy: a refusal answers instead of the handler, a
//     credential that passes goes to the handler and its person into the scope's reader cell.
//     Authentication runs only for a request that found its route (never for "/health"), so an
//     unknown path or a method a path does not take is never a reason to read the trust blob;
// 11. the handler; bodies are read under each route's limit.
// The stack has no time-out, compression or application-wide body limit.
//
// Built once per server start and read-only afterwards: any number of requests may be served at
// once on any threads. Settings and the launch-key decision are fixed when it is built.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tabrix-api/credentials/request_credentials.hpp"
#include "tabrix-api/http/handler.hpp"
#include "tabrix-api/http/message.hpp"
#include "tabrix-api/http/request_body.hpp"
#include "tabrix-api/routes/route_table.hpp"
#include "tabrix-api/routes/router.hpp"
#include "tabrix-api/state/desktop_state.hpp"
#include "tabrix-api/state/server_settings.hpp"

namespace tabrix::engine {
class Engine;
}

namespace tabrix::api {

/// What the application is built from.
struct AppInputs {
  std::shared_ptr<const ServerSettings> settings;
  /// The desktop's launch key and principal; null for an API without a desktop.
  std::shared_ptr<const DesktopState> desktop;
  /// The route handlers that exist, mounted under "/v1" by the route table.
  RouteHandlers handlers;
  /// The trust keys that tokens are verified with; none: a store of the application's own over an
  /// empty in-memory store, so that nothing signed verifies (the desktop's case).
  std::shared_ptr<auth::TrustStore> trust{};
  /// The wall clock token expiry is checked against; none: the machine's.
  std::shared_ptr<const qvr::platform::Clock> wall_clock{};
  /// The throttle of trust-blob reads on demand; none: the process's own.
  std::shared_ptr<TrustReloadThrottle> reload_throttle{};
  /// Where the notices of those reads go; none: a local bus of the application's own.
  std::optional<bus::Bus> bus{};
  /// The engine whose caches' weight "/health?caches" tells (health.hpp); none, or once it is
  /// gone: no such header.
  std::weak_ptr<engine::Engine> engine{};
};

/// The CORS layer's settings, fixed when the application is built.
struct CorsSettings {
  /// Whether `allowed_origins` was given; without it CORS allows nothing.
  bool configured = false;
  /// The entries of `allowed_origins` that are valid header values, in order.
  std::vector<std::string> origins;
  /// The value of "access-control-allow-headers".
  std::string allow_headers;
  /// The value of "access-control-expose-headers".
  std::string expose_headers;
};

class App final : public http::Handler {
 public:
  /// One request through every layer; `request` and `body` are borrowed until the returned
  /// coroutine ends. Never fails: a handler's exception becomes 500 "internal".
  boost::asio::awaitable<http::Response> serve(const http::Request& request, http::RequestBody& body) const override;

  [[nodiscard]] const ServerSettings& settings() const override { return *settings_; }
  [[nodiscard]] const CorsSettings& cors() const { return cors_; }
  /// What authentication and the route layer work with.
  [[nodiscard]] const CredentialServices& credentials() const { return credentials_; }

 private:
  friend std::expected<std::shared_ptr<const App>, std::string> build_app(AppInputs inputs);
  App() = default;

  boost::asio::awaitable<http::Response> route(const http::Request& request, http::RequestBody& body) const;
  http::Response preflight(const http::Request& request) const;
  void add_cors_headers(const http::Request& request, http::Response& response) const;

  std::shared_ptr<const ServerSettings> settings_;
  std::shared_ptr<const DesktopState> desktop_;
  CredentialServices credentials_;
  CorsSettings cors_;
  bool transport_security_ = false;
  Router router_;
};

/// The application. Refused, so that the start stops with the message: an `allowed_origins`
/// entry "*" (credentials are allowed, so every origin must be named), a handler for a route the
/// table does not have, or one method registered twice on a path.
[[nodiscard]] std::expected<std::shared_ptr<const App>, std::string> build_app(AppInputs inputs);

}  // namespace tabrix::api
