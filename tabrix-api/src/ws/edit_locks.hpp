#pragma once
// A report's edit lock over sockets: a socket takes it, renews it with each heartbeat, gives it
// back, asks its holder to hand it over, or (an admin) breaks it. The lock document of the engine
// (reports/edit_locks.hpp) is the only arbiter, so sockets of every process see one lock; each
// change is published on the bus, whose relay turns it into `lockChanged` for every follower of the
// report and into every process's lock mirror. The asking socket hears its own success through
// that relay like every other follower; it is answered directly only when nothing changed.
//
// A socket's `held_locks` only steers which locks its heartbeat renews; the document decides.
// The socket's lock is held only to test or change its follows and held locks, never across a
// store read or write or a publish.
//
// Every operation borrows `state`, `socket` and `credential` until its coroutine ends. The caller
// has checked the credential and refused an embed's.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>

#include "tabrix-api/state/api_state.hpp"
#include "tabrix-api/ws/hub.hpp"
#include "tabrix-core/report/edit_lock.hpp"
#include "tabrix-core/workspace/principal.hpp"

namespace tabrix::api::ws {

/// The live holder of the report's lock; a failed read counts as none.
[[nodiscard]] boost::asio::awaitable<std::optional<core::LockDoc>> current_lock_or_none(const ApiState& state,
                                                                                        std::uint64_t workspace,
                                                                                        std::uint64_t report);

/// Tells this socket alone who holds the report's lock (no broken flag).
void send_lock_holder(SocketHandle& socket, std::uint64_t workspace, std::uint64_t report,
                      const std::optional<core::LockDoc>& holder);

/// How a lock command takes the lock.
enum class LockTake : std::uint8_t {
  /// `lockRequest`: needs edit; another user's live lock stays, and the socket is told its holder.
  Request,
  /// `lockBreak`: needs admin; another user's live lock is displaced and its connection named
  /// broken in the notice.
  Break,
};

/// `lockRequest` or `lockBreak` of report `report` in `workspace`: refused with "subscribe to the
/// report first" unless the socket follows the report, then the access decision, then the take.
[[nodiscard]] boost::asio::awaitable<void> take_socket_lock(const ApiState& state, SocketHandle& socket,
                                                            const core::Principal& credential,
                                                            std::uint64_t workspace, std::uint64_t report,
                                                            LockTake how);

/// `lockRelease`: forgets the held lock whatever follows, then clears the document if this user
/// holds it through this connection and announces the free lock; otherwise answers nothing. Only
/// the holder's own connection can release, so no access decision is made.
[[nodiscard]] boost::asio::awaitable<void> release_socket_lock(const ApiState& state, SocketHandle& socket,
                                                               const core::Principal& credential,
                                                               std::uint64_t workspace, std::uint64_t report);

/// `editRequest`: with edit access, asks the live holder's socket (through the bus) to hand the
/// report over; with no live holder the socket is told the lock is free.
[[nodiscard]] boost::asio::awaitable<void> request_socket_edit(const ApiState& state, SocketHandle& socket,
                                                               const core::Principal& credential,
                                                               std::uint64_t workspace, std::uint64_t report);

/// The heartbeat's renewal: each held lock, one after the other, is renewed while this user holds
/// it live through this connection. One that is not (expired, taken by another connection, a lost
/// write, any failure) leaves `held_locks`, and the socket is told the lock's current holder.
[[nodiscard]] boost::asio::awaitable<void> renew_held_locks(const ApiState& state, SocketHandle& socket,
                                                            const core::Principal& credential);

}  // namespace tabrix::api::ws
