/*
 * Decides which credential a socket may hold and installs it. Both ways in, a token sent over the
 * socket and a principal handed over by the session exchange, use `may_replace_credential` and end
 * in `set_socket_credential`. Only the first can give a socket its first credential, and it takes
 * the user's socket place before installing it.
 */
#include "ws/socket_auth.hpp"

#include <utility>

#include "credentials/auth_error.hpp"
#include "credentials/token_checks.hpp"
#include "tabrix-api/log_events.hpp"
#include "tabrix-auth/token_kinds.hpp"

namespace tabrix::api::ws {
namespace {

constexpr std::string_view kUserField[] = {"user"};

}  // namespace

constexpr core::trace::EventDef kReauthIgnored{core::trace::Level::Debug, "tabrix_api::ws::hub",
                                               "re-auth for another user's socket ignored", kUserField, __FILE__,
                                               __LINE__};

// Other claims, such as the expiry and issue times, may differ, which is what lets a renewal
// through. For example, user 7 without an embed scope cannot become user 7 with one. Once the
// second check has passed, both scopes are set or both are empty, so testing `held` alone is
// enough before reading either.
bool may_replace_credential(const core::Principal& held, const core::Principal& fresh) noexcept {
  if (held.user_id != fresh.user_id) return false;
  if (held.embed.has_value() != fresh.embed.has_value()) return false;
  return !held.embed || (held.embed->tenant_id == fresh.embed->tenant_id && held.embed->report_id == fresh.embed->report_id);
}

boost::asio::awaitable<void> authenticate_socket(const SocketContext& context, SocketHandle& socket,
                                                 PermitSlot& permit, std::string token) {
  const CredentialServices& services = context.services;
  std::optional<core::Principal> fresh;
  if (services.desktop) fresh = services.desktop->match_desktop_launch_key(token);
  const bool launch_key = fresh.has_value();
  if (!launch_key) {
    // This type is read before anything is verified, so it only picks the verifier, which must
    // still accept the token.
    const std::optional<std::string> typ = auth::peek_token_typ(token);
    const bool embed = typ && *typ == "embed";
    if (!embed && !services.settings->report_session_from_header) {
      socket.send_message(ServerMsg{server::Error{std::string(kAuthNotAccepted)}});
      co_return;
    }
    (void)co_await reload_trust_blob_on_demand(*services.trust, *services.reload_throttle, services.bus,
                                               log_events::kSocketTrustBlobReadFailed);
    // Comes after the reload so that the check sees what the reload brought in. The reload's
    // result is dropped: after a failed read, the token is judged by the trust data already held.
    const TokenCheckState check{*services.trust, services.claims, *services.wall_clock};
    auto verified = embed ? verify_embed_token(check, token) : verify_report_token(check, token);
    if (!verified) {
      socket.send_message(ServerMsg{server::Error{"auth failed: " + token_error_response(verified.error()).message}});
      if (!socket.socket_user_id()) socket.close_socket(std::string(close_reason::kAuthFailed));
      co_return;
    }
    fresh = std::move(*verified);
  }
  if (!launch_key)
    if (const std::optional<core::Principal> held = socket.socket_credential();
        held && !may_replace_credential(*held, *fresh)) {
      socket.send_message(ServerMsg{server::Error{std::string(kCannotChangeUser)}});
      socket.close_socket(std::string(close_reason::kUserChanged));
      co_return;
    }
  // A renewal arrives with the slot filled and so does not count twice against the limit. The user
  // id is read here, before `fresh` is moved from below.
  if (!permit) {
    auto taken = context.state.limits->take_socket_permit(fresh->user_id);
    if (!taken) {
      socket.send_message(ServerMsg{server::Error{std::move(taken.error().message)}});
      socket.close_socket(std::string(close_reason::kSocketLimit));
      co_return;
    }
    permit.emplace(std::move(*taken));
  }
  socket.set_socket_credential(std::move(*fresh));
}

bool reauth_socket(const WsHub& hub, const std::string& connection_id, const core::Principal& principal) {
  // The shared pointer keeps the socket alive for the rest of the call, even if the hub lets go of
  // it meanwhile.
  const std::shared_ptr<SocketHandle> socket = hub.find_socket(connection_id);
  if (!socket) return false;
  const std::optional<core::Principal> held = socket->socket_credential();
  if (held && may_replace_credential(*held, principal))
    socket->set_socket_credential(principal);
  else
    core::trace::emit_if_enabled(kReauthIgnored, principal.user_id);
  return true;
}

}  // namespace tabrix::api::ws
