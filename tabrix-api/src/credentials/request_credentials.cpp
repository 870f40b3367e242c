/*
 * Decides which credential a request carries, trying the sources in a fixed order: the launch key,
 * then the token kind named in the bearer, then the report session. parse_credentials drives this
 * and passes each case to a helper that returns a credential or the refusal. An embed token naming
 * an unknown key can trigger one reload of the trust blob, spaced by a throttle, with changes
 * announced on the bus. The services and request are held by reference across awaits, so the
 * caller must keep them alive until the result arrives.
 */
#include "tabrix-api/credentials/request_credentials.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include "credentials/auth_error.hpp"
#include "credentials/api_events.hpp"
#include "credentials/local_narrowing.hpp"
#include "credentials/request_readers.hpp"
#include "credentials/token_checks.hpp"
#include "tabrix-api/http/guards.hpp"
#include "tabrix-api/log_events.hpp"
#include "tabrix-auth/token_kinds.hpp"

namespace tabrix::api {
namespace {

namespace asio = boost::asio;

bool names_unknown_key(const std::expected<core::Principal, auth::TokenError>& verified) {
  return !verified && verified.error().kind == auth::TokenError::Kind::UnknownKey;
}

// A verified token's principal as the credential of its kind: a public link whenever it has a
// link scope.
template <class Otherwise>
CredentialOutcome principal_credential(std::expected<core::Principal, auth::TokenError> verified) {
  if (!verified) return token_error_response(verified.error());
  // The link is tested before the principal is moved, and it wins over the kind the caller asked
  // for.
  if (verified->link) return RequestCredential(credential::PublicLink{std::move(*verified)});
  return RequestCredential(Otherwise{std::move(*verified)});
}

// Steps 2.1 to 2.3: the launch key, narrowed by the front end's headers.
CredentialOutcome launch_key_credential(const RequestHead& head, core::Principal desktop) {
  // When both narrowing headers are present, this one wins and the write-back header is not read.
  // A refusal ends the attempt instead of falling back to the full launch key.
  if (const auto ask = head.first_header("x-qvr-ask")) {
    auto person = local_ask_scope(head, std::move(desktop), *ask);
    if (!person) return std::move(person.error());
    return RequestCredential(credential::AskToken{std::move(*person), true});
  }
  if (const auto writeback = head.first_header("x-qvr-writeback")) {
    // The claim check only borrows the principal, so it can still be moved into the credential
    // afterwards.
    auto claim = local_writeback_claim(head, desktop, *writeback);
    if (!claim) return std::move(claim.error());
    return RequestCredential(credential::WritebackDelegation{std::move(desktop), std::move(*claim), true});
  }
  return RequestCredential(credential::ServiceGrant{std::move(desktop)});
}

// Step 3 for the kinds this listener refuses; nothing for a typ that goes on to the session.
std::optional<ApiError> internal_only_refusal(std::string_view typ) {
  // These kinds are refused by name, before any verification, so the caller learns which listener
  // takes them instead of getting a session error.
  if (typ == "service")
    return grant_forbidden_error("a service grant is accepted only on the internal listener (/internal/v1/\u2026)");
  if (typ == "zororud-delegation")
    return delegation_forbidden_error(
        "an Ask Quorvia token is accepted only on the internal listener (/internal/v1/\u2026)");
  if (typ == "writeback-delegation")
    return writeback_forbidden_error(
        "a write-back delegation is accepted only on the internal listener (/internal/v1/\u2026)");
  return std::nullopt;
}

asio::awaitable<CredentialOutcome> embed_credential(const CredentialServices& services, const http::Request& request,
                                                    std::string_view token) {
  // The origin is checked first, so a refused origin costs neither a token check nor a reload.
  if (auto origin = check_origin(*services.settings, request.fields); !origin)
    co_return origin_forbidden_error(std::move(origin.error()));
  const TokenCheckState check{*services.trust, services.claims, *services.wall_clock};
  auto verified = verify_embed_token(check, token);
  // Other failures, such as an expired token, would not be cured by new keys, so they go straight
  // to the answer.
  if (names_unknown_key(verified)) {
    // The issuer may have added a key since the last refresh.
    const bool reloaded = co_await reload_trust_blob_on_demand(*services.trust, *services.reload_throttle, services.bus,
                                                               log_events::kMachineTrustBlobReadFailed);
    // Verified again at most once. If the throttle refused the reload, the first unknown-key error
    // stands.
    if (reloaded) verified = verify_embed_token(check, token);
  }
  co_return principal_credential<credential::EmbeddedReport>(std::move(verified));
}

}  // namespace

bool TrustReloadThrottle::allowed() {
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock_->now().time_since_epoch()).count();
  std::int64_t last = last_second_.load();
  // The never-reloaded marker is tested first, so it stays out of the subtraction and the first
  // call passes. With a spacing of 10 and a last reload at 100, second 109 is refused and 110 is
  // allowed.
  if (last != kNever && now - last < kTrustReloadSpacing.count()) return false;
  // Threads that read the same last second race here and only one swaps in its own, so one reload
  // starts. The strong form matters: a spurious failure would refuse a reload that was due.
  return last_second_.compare_exchange_strong(last, now);
}

std::shared_ptr<TrustReloadThrottle> process_trust_reload_throttle() {
  // One instance serves the whole process, so the spacing holds across all callers that use it;
  // its initialisation on first use is thread-safe.
  static const std::shared_ptr<TrustReloadThrottle> throttle =
      std::make_shared<TrustReloadThrottle>(qvr::platform::real_clock());
  return throttle;
}

asio::awaitable<bool> reload_trust_blob_on_demand(auth::TrustStore& trust, TrustReloadThrottle& throttle,
                                                  const bus::Bus& bus, const core::trace::EventDef& failed_read) {
  // The slot is taken before the read, so a failed read also uses up the spacing.
  if (!throttle.allowed()) co_return false;
  auto reloaded = co_await auth::reload_trust_blob(trust);
  // Three outcomes: a failed read is logged, an empty result means there is nothing to announce,
  // and changes are published before returning.
  if (!reloaded) {
    core::trace::emit_if_enabled(failed_read, reloaded.error().to_string());
  } else if (*reloaded) {
    auth::TrustChanges changes = std::move(**reloaded);
    co_await publish_api_event(bus, std::move(changes));
  }
  // True means that a reload was tried, even if the read failed; false means only that the
  // throttle refused it.
  co_return true;
}

std::optional<core::Principal> launch_key_principal(const DesktopState& desktop, const http::Request& request) {
  const std::optional<std::string_view> bearer = bearer_token(HttpRequestHead(request));
  // An empty bearer counts as none and is not compared with the launch key.
  if (!bearer || bearer->empty()) return std::nullopt;
  return desktop.match_desktop_launch_key(*bearer);
}

asio::awaitable<CredentialOutcome> parse_credentials(const CredentialServices& services,
                                                     const http::Request& request) {
  const HttpRequestHead head(request);
  std::optional<std::string_view> bearer = bearer_token(head);
  // Cleared so that an empty token cannot stand in for the session below and the cookie is still
  // tried.
  if (bearer && bearer->empty()) bearer.reset();
  if (bearer) {
    // The launch key is matched before the bearer is looked at as a token, and a match ends the
    // search.
    if (services.desktop)
      if (auto desktop = launch_key_principal(*services.desktop, request))
        co_return launch_key_credential(head, std::move(*desktop));
    // The kind read here only picks the path. A bearer with no readable kind, or one not named
    // here, goes on to the session step.
    if (const auto typ = auth::peek_token_typ(*bearer)) {
      if (*typ == "embed") co_return co_await embed_credential(services, request, *bearer);
      if (auto refused = internal_only_refusal(*typ)) co_return std::move(*refused);
    }
  }
  std::optional<std::string_view> session;
  // With this setting on, a bearer takes precedence over the cookie, and a bad one is refused
  // without trying the cookie. With it off, a bearer that got this far is ignored.
  if (services.settings->report_session_from_header) session = bearer;
  if (!session) session = request_cookie(head, kSessionCookie);
  // No session at all is its own outcome, distinct from a token that fails its check.
  if (!session) co_return NoCredential{};
  const TokenCheckState check{*services.trust, services.claims, *services.wall_clock};
  co_return principal_credential<credential::Person>(verify_report_token(check, *session));
}

}  // namespace tabrix::api
