#pragma once
// The cancel request of a PostgreSQL connection, sent by the program itself rather than by
// libpq: libpq 15's cancel call blocks its thread with no time limit, so a server (or a pooler in
// front of it) that takes the request's connection and never closes it would hold that thread,
// and the read waiting for the cancel, for ever. Here the request's connect, its 16 bytes and the
// wait for the server to close the connection are Asio operations on the caller's executor under
// one time limit: no thread waits for the server, and a cancel that gets no answer ends.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/clock.hpp"

struct pg_conn;

namespace qvr::connect {

/// Where a connection's cancel request goes and what it says.
struct PostgresCancelTarget {
  /// The server's socket address, as the connection's socket reports its peer.
  std::vector<std::uint8_t> address;
  std::uint32_t backend_pid = 0;
  std::uint32_t secret_key = 0;
};

/// The cancel target of `conn`, connected; none when libpq does not give the backend's key in the
/// form this program knows (a libpq other than 9.x to 17), or the socket has no peer.
[[nodiscard]] std::optional<PostgresCancelTarget> postgres_cancel_target(const pg_conn* conn);

/// The CancelRequest message: its length 16, the code 80877102, the process id and the key, each
/// a 32-bit integer in network order.
[[nodiscard]] std::array<std::uint8_t, 16> postgres_cancel_message(std::uint32_t backend_pid, std::uint32_t secret_key);

/// Sends `target`'s cancel request and waits until the server closes the request's connection,
/// which it does once it has passed the request on; all within `limit` on `clock`. True when the
/// server closed it in time; false when the connect failed, the connection broke, the server sent
/// something, or the time ran out.
[[nodiscard]] boost::asio::awaitable<bool> send_postgres_cancel(const PostgresCancelTarget& target,
                                                               platform::Clock& clock,
                                                               std::chrono::milliseconds limit);

}  // namespace qvr::connect
