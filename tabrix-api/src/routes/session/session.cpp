/*
 * Trades a signed report token for a session cookie, and clears that cookie on request. The
 * exchange verifies the token, claims its id once, passes the new identity to an open socket if
 * one is named, and then builds the answer. The claim is shared through the replay guard in the
 * API state, so it stands after the token checks and before anything that acts on the identity.
 * Setting and clearing share one attribute string and both forbid caching.
 */
#include "routes/session/session.hpp"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "credentials/auth_error.hpp"
#include "credentials/token_checks.hpp"
#include "routes/route_handlers.hpp"
#include "routes/steps.hpp"
#include "tabrix-api/credentials/request_credentials.hpp"
#include "http/error_response.hpp"
#include "tabrix-api/log_events.hpp"
#include "routes/api_route.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-auth/claims.hpp"
#include "tabrix-bus/bus.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-core/workspace/token_claims.hpp"
#include "ws/socket_auth.hpp"

namespace tabrix::api {

namespace asio = boost::asio;

// Named rather than anonymous: the sources of the library compile in batches.
namespace session_route {
constexpr std::string_view kErrorField[] = {"error"};
}  // namespace session_route

constexpr core::trace::EventDef kSessionClaimRedisFailed{core::trace::Level::Warn, "tabrix_api::routes::session",
                                                         "redis jti claim failed; using this replica's set",
                                                         session_route::kErrorField, __FILE__, __LINE__};

namespace session_route {

// Browsers match a cookie by name, domain, path and partition, so the clearing cookie must repeat
// this path and `Partitioned` or the session cookie would stay. `SameSite=None` and `Partitioned`
// are accepted only together with `Secure`.
constexpr std::string_view kCookieAttributes = "HttpOnly; Secure; SameSite=None; Partitioned; Path=/v1";

void no_store(http::Response& response) { response.fields.set("cache-control", std::string(kNoStore)); }

std::int64_t unix_seconds(const qvr::platform::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
}

// Everything after the body: the session's answer with its cookie.
asio::awaitable<ResponseAnswer> exchange_session(const ApiState& state, const CredentialServices* request_services,
                                                 core::SessionRequest body) {
  if (request_services == nullptr)
    co_return std::unexpected(ApiError{500, "internal", "this route has no credential services", {}});
  // The reload's result is dropped on purpose: the exchange goes on to verification whatever it
  // was.
  const CredentialServices& services = *request_services;
  (void)co_await reload_trust_blob_on_demand(*services.trust, *services.reload_throttle, services.bus,
                                             log_events::kSessionTrustBlobReadFailed);

  // The trimmed copy is both what gets verified and what goes into the cookie, so surrounding
  // white space in the body never reaches the header.
  const std::string token(core::trim_white_space(body.token));
  const TokenCheckState check{*services.trust, services.claims, *services.wall_clock};
  auto verified = verify_report_token(check, token);
  if (!verified) co_return std::unexpected(token_error_response(verified.error()));
  // A reference into `verified`, which lives in the coroutine frame and so stays valid across the
  // awaits below.
  core::Principal& person = *verified;
  // The one-time claim is keyed on the token's id: without one it could be exchanged again and again.
  if (core::is_blank(person.jti))
    co_return std::unexpected(token_error_response(auth::TokenError::invalid("a session token needs a jti")));
  if (auto cell = auth::check_session_cell(services.claims, person); !cell)
    co_return std::unexpected(token_error_response(cell.error()));

  const std::int64_t now = unix_seconds(*services.wall_clock);
  // One number serves as the claim's lifetime and the cookie's Max-Age: with `exp` 1000 and now
  // 940, both get 60 seconds.
  const std::int64_t remaining = person.exp - now;
  // Tested before the claim so that the replay guard is never handed a zero or negative lifetime.
  if (remaining <= 0) co_return std::unexpected(token_error_response(auth::TokenError::expired()));
  // Claiming only now means a token refused by the checks above has not used up its single
  // exchange.
  const bool claimed = co_await state.replay_guard->claim(person.jti, remaining, now, kSessionClaimRedisFailed);
  if (!claimed)
    co_return std::unexpected(ApiError{401, "replayed", "this token was already exchanged; fetch a new one", {}});

  // The conditions short-circuit: an absent or empty id touches no socket, and the bus is used
  // only when `reauth_socket` reports that it did not apply the identity here.
  if (body.connection_id && !body.connection_id->empty() &&
      !ws::reauth_socket(*state.hub, *body.connection_id, person)) {
    // The process holding the socket applies it; the answer waits only for the publication.
    core::BusMsg reauth{core::bus::Reauth{*body.connection_id, person}};
    co_await bus::publish_bus_message(state.bus, std::move(reauth));
  }

  core::json::Object answer;
  answer.insert("userId", person.user_id);
  answer.insert("expiresAt", person.exp);
  http::Response response = operation_response(core::json::Value(std::move(answer)));
  const std::string cookie = fmt::format("{}={}; {}; Max-Age={}", kSessionCookie, token, kCookieAttributes, remaining);
  if (auto set = set_session_cookie(response, cookie); !set) co_return std::unexpected(std::move(set.error()));
  co_return response;
}

}  // namespace session_route

// The text is checked before the response is touched, so a refusal leaves no partial headers
// behind.
std::expected<void, ApiError> set_session_cookie(http::Response& response, std::string_view cookie) {
  if (!http::is_header_value(cookie))
    return std::unexpected(ApiError{400, "invalid", "the token is not a valid cookie value", {}});
  // Added rather than set, so a "set-cookie" field already on the response is kept.
  response.fields.add("set-cookie", std::string(cookie));
  session_route::no_store(response);
  return {};
}

namespace handler {

boost::asio::awaitable<http::Response> post_session(ApiState state, RouteRequest& request) {
  auto body = co_await request_body<core::SessionRequest>(request);
  // The error is already a finished response, so it is returned as it is, without going through
  // `operation_response`.
  if (!body) co_return std::move(body.error());
  co_return operation_response(co_await session_route::exchange_session(state, request.services, std::move(*body)));
}

// Nothing to read and nothing to do on the server: the answer clears the cookie.
boost::asio::awaitable<http::Response> delete_session(ApiState /*state*/, RouteRequest& /*request*/) {
  http::Response response = http::empty_response(204);
  // An empty value with Max-Age=0 makes the browser drop the cookie at once.
  response.fields.set("set-cookie",
                      fmt::format("{}=; {}; Max-Age=0", kSessionCookie, session_route::kCookieAttributes));
  session_route::no_store(response);
  co_return response;
}

}  // namespace handler

}  // namespace tabrix::api
