/*
 * Turns the text of a support-copy grant into a verified grant or an authentication error. The
 * signature check runs first and, if it meets an unknown key, once more after a reload of the
 * trust store. Only a verified payload goes on to the claim checks, which read it twice: as an
 * envelope to settle the token's kind, then as the grant's own claims. Token errors are converted
 * to authentication errors at the point where each is returned.
 */
#include "credentials/support_copies.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <utility>

#include "tabrix-api/log_events.hpp"
#include "tabrix-auth/token_kinds.hpp"
#include "tabrix-auth/verify.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-core/workspace/token_claims.hpp"

namespace tabrix::api {
namespace {

namespace asio = boost::asio;

using GrantResult = std::expected<auth::SupportCopyGrant, AuthError>;

constexpr const auth::TokenKindRule& kGrantRule = auth::kSupportCopyGrantRule;

// Trust store and clock are read afresh on each call, which is what lets the second call after a
// reload see newly installed keys.
std::expected<core::json::Object, auth::TokenError> verify_grant(const SupportCopyGrantState& state,
                                                                 std::string_view token) {
  return auth::verify_token_with_trust_keys(*state.trust, token, auth::build_token_validation(kGrantRule),
                                            auth::KeyUse::Report, *state.clock);
}

// Steps 3 to 7: the verified payload read and checked as a grant.
GrantResult grant_from_payload(const SupportCopyGrantState& state, const core::json::Value& payload) {
  auto envelope = core::read_token_claims<core::Envelope>(payload);
  if (!envelope) return std::unexpected(AuthError::invalid(std::move(envelope.error())));
  // The kind is settled before the grant's claims are read, so a token of another kind is refused
  // for its kind and not for claims it lacks.
  if (auto kind = auth::check_token_kind(kGrantRule, *envelope); !kind)
    return std::unexpected(auth_error_from_token_error(kind.error()));
  auto claims = core::read_token_claims<core::SupportCopyClaims>(payload);
  if (!claims) return std::unexpected(AuthError::invalid(std::move(claims.error())));
  auto grant = auth::support_copy_grant_from_claims(std::move(*claims), *envelope, *state.trust, state.claims);
  if (!grant) return std::unexpected(auth_error_from_token_error(grant.error()));
  return std::move(*grant);
}

}  // namespace

// Both parameters are taken by value so that the coroutine frame owns them across the suspension;
// the trimmed token is a view into grant_text and is used again after the reload.
asio::awaitable<GrantResult> check_support_copy_grant(SupportCopyGrantState state, std::string grant_text) {
  const std::string_view token = core::trim_white_space(grant_text);
  auto verified = verify_grant(state, token);
  // Other failures, such as a bad signature or an expired token, skip the reload, since new keys
  // would not change them.
  if (!verified && verified.error().kind == auth::TokenError::Kind::UnknownKey) {
    // The issuer may have added a key since the last refresh: read the blob now rather than wait.
    auto reloaded = co_await auth::reload_trust_blob(*state.trust);
    if (!reloaded)
      log_events::support_copy_trust_blob_read_failed(reloaded.error().to_string());
    else if (*reloaded && state.announce)
      // The announcer goes with its task, which may outlive this check.
      asio::co_spawn(
          co_await asio::this_coro::executor,
          [announce = state.announce, changes = std::move(**reloaded)]() mutable -> asio::awaitable<void> {
            co_await announce(std::move(changes));
          },
          asio::detached);
    // Runs whether or not the reload succeeded or changed anything. There is no loop, so one check
    // causes at most one reload.
    verified = verify_grant(state, token);
  }
  if (!verified) co_return std::unexpected(auth_error_from_token_error(verified.error()));
  const core::json::Value payload(std::move(*verified));
  co_return grant_from_payload(state, payload);
}

}  // namespace tabrix::api
