/*
 * Builds the HTTP application and carries each request through its layers to a response.
 * `build_app` checks the settings, prepares CORS and the credential services, mounts the routes
 * and hands the result out as const. `serve` then picks one of three paths, a front-door refusal,
 * a preflight answer or the traced route, and puts the common headers on whatever comes back.
 * Inside the traced path, `route` goes from the browser-write guard through lookup and
 * authentication to the handler, and can answer early at each of these steps.
 */
#include "tabrix-api/server/app.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>

#include "platform/blocking_pool.hpp"
#include "routes/health.hpp"
#include "http/error_response.hpp"
#include "tabrix-api/http/guards.hpp"
#include "tabrix-api/log_events.hpp"
#include "routes/route_check.hpp"
#include "tabrix-engine/engine.hpp"

namespace tabrix::api {
namespace {

using boost::asio::awaitable;

// The age is in seconds: 365 days of 86400 seconds make 31536000.
constexpr std::string_view kTransportSecurity = "max-age=31536000; includeSubDomains";
constexpr std::string_view kAllowMethods = "GET,HEAD,POST,PUT,PATCH,DELETE";
// The CORS answer depends on the request's origin, so a shared cache must not hand one origin's
// copy to another.
constexpr std::string_view kCorsVary = "origin, access-control-request-method, access-control-request-headers";

/// "/health" sits outside "/v1": it is never authenticated, and no route-level credential check
/// applies to it.
constexpr CredentialPolicy kUncheckedPolicy{{}, "forbidden", kWrongCredential, false};

// The number is ten times the major version plus the minor one: 11 reads as 1.1.
std::string_view version_text(unsigned version) {
  switch (version) {
    case 10: return "HTTP/1.0";
    case 11: return "HTTP/1.1";
    default: return "HTTP/?";
  }
}

// The log text for a failed response: 503 gives "Status code: 503 Service Unavailable", and a
// status without a case, such as 507, gives just "Status code: 507".
std::string status_classification(std::uint16_t status) {
  std::string out = "Status code: " + std::to_string(status);
  switch (status) {
    case 500: out += " Internal Server Error"; break;
    case 501: out += " Not Implemented"; break;
    case 502: out += " Bad Gateway"; break;
    case 503: out += " Service Unavailable"; break;
    case 504: out += " Gateway Timeout"; break;
    default: break;
  }
  return out;
}

/// The handler's own failure, never expected: the request still gets an answer.
http::Response handler_failure(std::string_view what) {
  return api_error_response(ApiError{500, "internal", std::string(what), {}});
}

}  // namespace

// Fails with a text instead of a half-built application: missing settings, a wildcard origin and a
// route that cannot be registered all end here. The handlers, settings and services are taken out
// of `inputs` as it goes, so each of them is used once.
std::expected<std::shared_ptr<const App>, std::string> build_app(AppInputs inputs) {
  if (!inputs.settings) return std::unexpected("the application needs its settings");
  std::shared_ptr<App> app(new App());
  app->settings_ = std::move(inputs.settings);
  app->desktop_ = std::move(inputs.desktop);
  const ServerSettings& settings = *app->settings_;

  // 1. CORS settings. The launch key is asked for once, here: the allowed headers do not change
  //    for a key stored after the build.
  if (settings.allowed_origins) {
    CorsSettings& cors = app->cors_;
    // Set even when the list of origins is empty: CORS headers are then still sent, but no origin
    // matches.
    cors.configured = true;
    cors.allow_headers = "content-type,x-requested-with,authorization";
    cors.expose_headers = "etag";
    if (app->desktop_ && app->desktop_->has_launch_key()) {
      cors.allow_headers += ",x-qvr-ask,x-qvr-writeback,if-match";
      cors.expose_headers += ",x-next-cursor";
    }
    for (const std::string& origin : *settings.allowed_origins) {
      // Browsers do not accept a wildcard origin on a request with credentials, and this
      // application always allows credentials once CORS is configured.
      if (origin == "*")
        return std::unexpected(
            "allowed_origins may not hold \"*\": credentials are allowed, so every allowed origin must be named");
      // These entries are later echoed as a header's value, so one that cannot be such a value is
      // left out and the build goes on.
      if (http::is_header_value(origin)) cors.origins.push_back(origin);
    }
  }
  app->transport_security_ = settings.transport_security.has_value() || settings.force_transport_security;

  // Authentication's services.
  CredentialServices& credentials = app->credentials_;
  credentials.settings = app->settings_;
  credentials.desktop = app->desktop_;
  // Without a trust store from the caller, an in-memory one with a pool of one thread stands in,
  // so `credentials.trust` is set either way.
  credentials.trust = inputs.trust ? std::move(inputs.trust)
                                   : std::make_shared<auth::TrustStore>(store::DocumentStore::memory(
                                         std::make_shared<qvr::platform::BlockingPool>(1)));
  credentials.claims = auth::set_served_cell({}, settings.served_cell);
  credentials.wall_clock = inputs.wall_clock ? std::move(inputs.wall_clock) : qvr::platform::real_clock();
  credentials.reload_throttle =
      inputs.reload_throttle ? std::move(inputs.reload_throttle) : process_trust_reload_throttle();
  if (inputs.bus) credentials.bus = std::move(*inputs.bus);

  // 2. The route table under "/v1"; 3. "/health" beside it.
  auto table = build_route_table(inputs.handlers, settings.ordinary_body_limit);
  if (!table) return std::unexpected(std::move(table.error()));
  std::shared_ptr<const ServerSettings> shared = app->settings_;
  // The handler is stored in the application's own router, so it captures the settings and not
  // `app`: a shared pointer back to its owner would keep both alive for good. The engine is held
  // weakly, so this route does not prolong its life.
  RouteHandler health_handler = [shared, weighed = std::move(inputs.engine)](
                                     RouteRequest& r) -> awaitable<http::Response> {
    // `held` keeps the engine alive while `health` reads its caches. With another query, or once
    // the engine is gone, the health answer is made without them.
    const std::shared_ptr<engine::Engine> held = r.head.query() == kCacheWeightQuery ? weighed.lock() : nullptr;
    co_return health(*shared, held ? &held->caches() : nullptr);
  };
  if (auto added = app->router_.add("/health", kUncheckedPolicy, {Method::Get, std::nullopt, std::move(health_handler)});
      !added)
    return std::unexpected(std::move(added.error()));
  if (auto nested = app->router_.nest("/v1", std::move(*table)); !nested) return std::unexpected(std::move(nested.error()));
  return app;
}

// `request` and `body` are held by reference across suspensions, so the caller must keep both
// until the awaitable has finished.
awaitable<http::Response> App::serve(const http::Request& request, http::RequestBody& body) const {
  http::Response response;
  // 4. The front door.
  if (auto refused = require_front_door(*settings_, request)) {
    // This path skips tracing and the CORS headers; only the security headers at the end are
    // added.
    response = api_error_response(std::move(*refused));
  } else if (request.method == "OPTIONS") {
    // 5. CORS answers every OPTIONS itself, before tracing and the routes.
    response = preflight(request);
  } else {
    // 6. Tracing.
    const std::string_view version = version_text(request.version);
    // A steady clock, so that a change of the system time cannot distort the latency.
    const auto started = std::chrono::steady_clock::now();
    log_events::started_processing_request(request.method, request.target, version);
    response = co_await route(request, body);
    const auto latency_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    log_events::finished_processing_request(request.method, request.target, version, response.status, latency_ms);
    // The level is asked first, so the status text is built only when the event will be written.
    if (response.status >= 500 && response.status <= 599 && core::trace::enabled(log_events::kResponseFailed))
      log_events::response_failed(request.method, request.target, version, status_classification(response.status),
                                  latency_ms);
    // After the route, so that refusals such as 401, 404 and 405 carry the CORS headers too;
    // without them a browser hides the answer from the page.
    add_cors_headers(request, response);
  }
  // 3, 2, 1: the header layers, outermost.
  response.fields.set("x-content-type-options", "nosniff");
  response.fields.set("referrer-policy", "no-referrer");
  if (transport_security_) response.fields.set("strict-transport-security", std::string(kTransportSecurity));
  co_return response;
}

awaitable<http::Response> App::route(const http::Request& request, http::RequestBody& body) const {
  // 7. Browser writes. Browsers name the page's origin on every write and upgrade, so a caller
  // that names none while it presents the launch key is a program of this computer's user (curl,
  // a script), not a page the origin rule guards against; what a browser sends is judged as ever.
  if (auto refused = require_browser_write_headers(*settings_, request)) {
    // The presence of the desktop state is tested before it is dereferenced. A request that does
    // name an origin keeps its refusal even with the right launch key.
    const bool keyed_program = !request.fields.contains("origin") && credentials_.desktop &&
                               launch_key_principal(*credentials_.desktop, request);
    if (!keyed_program) co_return api_error_response(std::move(*refused));
  }
  // 8. The routes.
  auto match = router_.find(request.path());
  // Lookup comes before authentication, so an unknown path is 404 and a wrong method 405 whatever
  // credential is sent.
  if (!match) co_return http::empty_response(404);
  const Endpoint& endpoint = *match->endpoint;
  const RegisteredRoute* route = endpoint.route_for(request.method);
  if (route == nullptr) {
    http::Response refused = http::empty_response(405);
    refused.fields.add("allow", endpoint.allow());
    co_return refused;
  }
  // 9. The request's own read scope.
  RouteRequest routed{request,
                      request.path().substr(endpoint.prefix),
                      std::move(match->captures),
                      body,
                      route->route.body_limit.value_or(settings_->ordinary_body_limit),
                      *route->policy,
                      engine::ReadScope::for_request(),
                      std::nullopt,
                      &credentials_};
  // 10. Authentication and the route layer; "/health" is nobody's business.
  if (route->policy != &kUncheckedPolicy) {
    // Policies are compared by address, so a route is exempt only by using `kUncheckedPolicy`
    // itself, not one with equal fields. The outcome, a failure included, goes to
    // `admit_route_request`, which judges it for this route.
    CredentialOutcome outcome = co_await parse_credentials(credentials_, request);
    if (auto refused = admit_route_request(credentials_, routed, std::move(outcome)))
      co_return api_error_response(std::move(*refused));
  }
  // 11. The handler.
  std::string failure = "the route's handler failed";
  try {
    // Awaited inside the `try`, so that an exception thrown after the handler has suspended is
    // caught here as well.
    co_return co_await route->route.handler(routed);
  } catch (const std::exception& e) {
    // A standard exception saying "disk full" gives "the route's handler failed: disk full";
    // anything else thrown leaves the text as it was.
    failure += ": ";
    failure += e.what();
  } catch (...) {
  }
  co_return handler_failure(failure);
}

// Answers 200 without looking the path up. An origin that is not listed still gets the other
// headers but no allowed origin, and that is what makes the browser refuse the call.
http::Response App::preflight(const http::Request& request) const {
  http::Response out = http::empty_response(200);
  if (cors_.configured) {
    const auto origin = request.fields.first("origin");
    if (origin && std::ranges::find(cors_.origins, *origin) != cors_.origins.end())
      out.fields.add("access-control-allow-origin", std::string(*origin));
    out.fields.add("access-control-allow-credentials", "true");
    out.fields.add("access-control-allow-methods", std::string(kAllowMethods));
    out.fields.add("access-control-allow-headers", cors_.allow_headers);
    // Seconds: a browser may reuse this answer for ten minutes.
    out.fields.add("access-control-max-age", "600");
  }
  out.fields.add("vary", std::string(kCorsVary));
  return out;
}

void App::add_cors_headers(const http::Request& request, http::Response& response) const {
  if (cors_.configured) {
    // The request's origin is compared as exact text with the configured list. When it is absent
    // or not listed, an allowed origin that a handler put on the response is taken off again.
    const auto origin = request.fields.first("origin");
    if (origin && std::ranges::find(cors_.origins, *origin) != cors_.origins.end())
      response.fields.set("access-control-allow-origin", std::string(*origin));
    else
      response.fields.remove("access-control-allow-origin");
    response.fields.set("access-control-allow-credentials", "true");
    response.fields.set("access-control-expose-headers", cors_.expose_headers);
  }
  // Added even without CORS settings, and added rather than set so that a `vary` from the handler
  // stays.
  response.fields.add("vary", std::string(kCorsVary));
}

}  // namespace tabrix::api
