#pragma once
// The checks a socket command makes before it acts: whether the socket's credential still holds,
// which workspace a message means when it names none, who the credential is, whether it may act on
// a report at a level, and what a followed dataset shows its reader. They keep no state: they read
// the socket's state, the trust keys and the access decisions and caches of the API state.
//
// The socket's lock is held only to copy the credential; every store read and decision works on
// copies. Refusals are the texts the command handler sends as `error`; none closes the socket.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "tabrix-api/state/api_state.hpp"
#include "tabrix-api/ws/hub.hpp"
#include "tabrix-core/dataset/row_filter.hpp"
#include "tabrix-core/workspace/bus_msg.hpp"
#include "tabrix-core/workspace/principal.hpp"

namespace tabrix::api::ws {

/// Whether `credential` holds at `now_seconds` (whole seconds since the epoch): its user, and its
/// embed's client when it names one, has no revocation later than its `iat`, and `now_seconds` lies
/// before its `exp` (a credential is over in the second of its `exp`).
[[nodiscard]] bool credential_holds(const auth::TrustStore& trust, const core::Principal& credential,
                                    std::int64_t now_seconds);

/// A copy of the socket's credential while it holds (on the engine's wall clock, whole seconds);
/// none when the socket has none. An expired or revoked one starts the socket's token refresh
/// (`begin_token_refresh`, which queues `tokenRefresh` on every call) and gives none.
[[nodiscard]] std::optional<core::Principal> current_socket_credential(const ApiState& state, SocketHandle& socket);

/// The workspace a message means: `request_workspace` (routes/steps.hpp) of the credential
/// with the message's `ownerId` in the place of a route's `owner`; 0, which no credential is a
/// member of, is refused by the decision that follows.
[[nodiscard]] std::uint64_t message_workspace(std::optional<std::uint64_t> owner_id,
                                              const core::Principal& credential) noexcept;

/// The credential's person, with a copy of the name.
[[nodiscard]] core::UserRef credential_user_ref(const core::Principal& credential);

/// Whether `credential` may act on report `report` of `workspace` at `needed` (the access
/// decision, without the all-rows demand); a refusal is the decision's message text.
/// `state` and `credential` are borrowed until the coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> authorize_socket_report(
    const ApiState& state, const core::Principal& credential, std::uint64_t workspace, std::uint64_t report,
    core::AccessLevel needed);

/// The field names `rule` refers to, sorted, without repeats.
[[nodiscard]] std::vector<std::string> rule_field_names(const core::RowFilter& rule);

/// What dataset `dataset` of `workspace` shows the credential's reader: its row rule from the row
/// access lookup (every row for a reader no rule restricts), as `fields` the rule's memo (the
/// fields the rule names, by name, as the dataset's schema read fresh from the store types them;
/// read only when the rule names any; a name the schema lacks left out, so it matches nothing), and
/// whether the reader is exempt from row access (an admin or owner of the workspace, never through
/// an embed: an embed is judged by its rule whatever its person's role). A refusal of the lookup,
/// or the schema read's engine error, is its message text. Borrows like `authorize_socket_report`.
[[nodiscard]] boost::asio::awaitable<std::expected<FollowedDataset, std::string>> build_followed_dataset(
    const ApiState& state, const core::Principal& credential, std::uint64_t workspace, std::uint64_t dataset);

/// Sends `text` to the socket as an `error`: how every command refusal reaches its client.
void send_refusal(SocketHandle& socket, std::string text);

/// Publishes the socket's presence on report `report` of `workspace` (the credential's person
/// with `shown`'s mode and page), or its end without `shown`, and waits for the publish.
[[nodiscard]] boost::asio::awaitable<void> publish_presence(const ApiState& state, const SocketHandle& socket,
                                                            const core::Principal& credential,
                                                            std::uint64_t workspace, std::uint64_t report,
                                                            std::optional<FollowedReport> shown);

}  // namespace tabrix::api::ws
