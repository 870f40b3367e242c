#pragma once
// Who a socket belongs to: the `auth` message that installs or renews a socket's credential, and
// the re-authentication that the session exchange (here or, through the bus, in another process)
// applies to a socket of this process.
//
// `authenticate_socket`, in this order (every refusal is one `error` message; three also close):
// 1. The desktop launch key (compared in constant time) gives the desktop principal; no same-user
//    check applies to it. Go to 4.
// 2. Otherwise the token's "typ", read from its payload as the verifiers compare it, decides: an
//    embed token is "embed"; any other token is taken only with `report_session_from_header` (also
//    called `accept_bearer_sessions`) on, else `kAuthNotAccepted` and the socket stays as it was,
//    with no trust-blob read.
// 3. The trust blob is read again through the process's throttled `reload_trust_blob_on_demand`
//    (a caller without a credential must not make every message read the store; a failed read is
//    WARN `tabrix_api::ws` "trust blob read on socket auth failed"), then the token is
//    verified as an embed or a report token. A failure sends "auth failed: " and the token
//    failure's message, and closes ("auth failed") only a socket that never had a credential: a
//    socket waiting for its refresh keeps waiting.
// 4. A socket that has a credential keeps its user, and an embed its report
//    (`may_replace_credential`): otherwise `kCannotChangeUser` and close "user changed".
// 5. The first credential takes one of its user's socket places; none left: the limit's text and
//    close "socket limit". An embed socket thus takes its place only here.
// 6. `set_socket_credential` installs it (the refresh hold ends, `authenticated` follows).
//
// Runs inside the socket's own command handling, one message of a socket at a time.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tabrix-api/credentials/request_credentials.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-api/state/limits.hpp"
#include "tabrix-api/ws/hub.hpp"
#include "tabrix-core/trace.hpp"
#include "tabrix-core/workspace/principal.hpp"

namespace tabrix::api::ws {

/// A socket's place in its user's allowance of open sockets; one at most, kept until the session
/// ends.
using PermitSlot = std::optional<SocketPermit>;

/// What a socket's tasks work with besides the connection: the API state, the authentication
/// services the application verifies with, and the state's hub as the registry it is.
struct SocketContext {
  ApiState state;
  CredentialServices services;
  std::shared_ptr<WsHub> hub;
};

inline constexpr std::string_view kAuthNotAccepted =
    "the auth message is not accepted; the session cookie authenticates the socket, and POST /v1/session "
    "with its connectionId re-authenticates it";
inline constexpr std::string_view kCannotChangeUser = "a socket cannot change user, or an embed its report";

/// DEBUG `tabrix_api::ws::hub` "re-auth for another user's socket ignored": user.
extern const core::trace::EventDef kReauthIgnored;

/// Whether `fresh` may take the place of `held` on one socket: the same user, and either no embed
/// scope on both or embed scopes of the same workspace and report.
[[nodiscard]] bool may_replace_credential(const core::Principal& held, const core::Principal& fresh) noexcept;

/// Carries out one `auth` message of `socket` as the header describes. `context`, `socket` and
/// `permit` are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<void> authenticate_socket(const SocketContext& context, SocketHandle& socket,
                                                               PermitSlot& permit, std::string token);

/// Applies `principal` to this process's socket `connection_id` when `may_replace_credential`
/// allows it (a socket that never authenticated takes none; `kReauthIgnored` is logged otherwise).
/// True when the socket lives in this process, whether or not it took the principal; false, with
/// nothing logged, when it does not.
bool reauth_socket(const WsHub& hub, const std::string& connection_id, const core::Principal& principal);

}  // namespace tabrix::api::ws
