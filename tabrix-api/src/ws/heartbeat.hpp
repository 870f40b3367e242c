#pragma once
// The heartbeat of a socket: it renews the socket's edit locks and presence and answers the
// versions of everything the socket follows and may still see, so that a client that missed
// relayed messages notices it by comparing versions. Nothing of it is an error: a lock that cannot
// be renewed becomes a `lockChanged`, and any failed decision or read leaves its item out of the
// answer. Follows are never withdrawn here (that is the hub's access re-checks' work).

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>

#include "tabrix-api/state/api_state.hpp"
#include "tabrix-api/ws/hub.hpp"
#include "tabrix-core/workspace/principal.hpp"
#include "tabrix-engine/engine_error.hpp"

namespace tabrix::api::ws {

/// The current version of report `report` of `workspace`, none when it does not exist or its
/// current version is deleted; through the engine's short-lived report state cache, a miss reading
/// the report's pointer and current manifest and filling the cache.
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<std::uint64_t>, engine::EngineError>>
current_report_version(engine::Engine& engine, std::uint64_t workspace, std::uint64_t report);

/// `heartbeat`: renews the held locks, publishes the socket's presence on each followed report,
/// then sends `heartbeatAck` with, in ascending (workspace, id) order, each followed report the
/// credential may still open with its version, and each followed dataset with stored rows that it
/// may still read, with its generation. A directly followed dataset needs its own view decision;
/// one followed through reports is vouched for by any listed report of its workspace.
/// Borrows `state`, `socket` and `credential` until the coroutine ends.
[[nodiscard]] boost::asio::awaitable<void> socket_heartbeat(const ApiState& state, SocketHandle& socket,
                                                            const core::Principal& credential);

}  // namespace tabrix::api::ws
