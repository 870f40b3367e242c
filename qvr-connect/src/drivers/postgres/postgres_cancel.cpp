/*
 * Copies what a cancel request needs out of a live libpq connection, then sends the request over a
 * socket of its own. The target holds plain copies of the address, process id and key, so sending
 * it does not touch the connection, which may be busy with the query to be stopped. Sending is one
 * coroutine that connects, writes and waits for the close, run under a deadline.
 */
#include "postgres_cancel.hpp"

#include <libpq-fe.h>

#include <sys/socket.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstring>
#include <memory>

#include "platform/deadline.hpp"

namespace qvr::connect {

namespace asio = boost::asio;

namespace {

// libpq 15 keeps the backend's key only in its cancel handle, which begins, as its internal header
// lays it out from 9.x to 17, with the server's address, the backend's process id and the key. The
// process id, which libpq also gives through its interface, checks that the layout is that one.
struct LibpqCancelHead {
  struct {
    sockaddr_storage address;
    socklen_t size;
  } address;
  int backend_pid;
  int backend_key;
};

// Lets a `unique_ptr` free the handle on every early return.
struct CancelFree {
  void operator()(PGcancel* cancel) const noexcept { PQfreeCancel(cancel); }
};

// Shifting gives the same bytes on any host: 80877102 is 0x04D2162E and is written as 04 D2 16 2E.
void put_u32(std::uint8_t* at, std::uint32_t value) {
  at[0] = static_cast<std::uint8_t>(value >> 24);
  at[1] = static_cast<std::uint8_t>(value >> 16);
  at[2] = static_cast<std::uint8_t>(value >> 8);
  at[3] = static_cast<std::uint8_t>(value);
}

// `target` is held by reference, so the caller must keep it alive until the coroutine ends.
asio::awaitable<bool> cancel_exchange(const PostgresCancelTarget& target) {
  // The generic protocol takes the raw socket address, so IPv4, IPv6 and Unix sockets need no
  // separate code.
  const asio::generic::stream_protocol::endpoint endpoint(target.address.data(), target.address.size());
  asio::generic::stream_protocol::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return false;
  const std::array<std::uint8_t, 16> message = postgres_cancel_message(target.backend_pid, target.secret_key);
  co_await asio::async_write(socket, asio::buffer(message), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return false;
  std::array<std::uint8_t, 1> byte{};
  co_await socket.async_read_some(asio::buffer(byte), asio::redirect_error(asio::use_awaitable, ec));
  // A byte from the server leaves `ec` clear and a reset sets another error, so both give false.
  co_return ec == asio::error::eof;
}

}  // namespace

std::optional<PostgresCancelTarget> postgres_cancel_target(const pg_conn* conn) {
  const int version = PQlibVersion();
  // The version is tested before the handle's bytes are read, since the assumed layout holds only
  // from 9.0 up to, but not including, 18.
  if (conn == nullptr || version < 90000 || version >= 180000) return std::nullopt;
  const int pid = PQbackendPID(conn);
  const std::unique_ptr<PGcancel, CancelFree> handle(PQgetCancel(const_cast<pg_conn*>(conn)));
  if (!handle || pid <= 0) return std::nullopt;
  LibpqCancelHead head;
  std::memcpy(&head, handle.get(), sizeof head);
  if (head.backend_pid != pid) return std::nullopt;

  sockaddr_storage peer{};
  socklen_t size = sizeof peer;
  // `getpeername` reports the full length even when it had to cut the address, so a size above the
  // buffer's means an incomplete address.
  if (::getpeername(PQsocket(conn), reinterpret_cast<sockaddr*>(&peer), &size) != 0 || size > sizeof peer) {
    return std::nullopt;
  }
  PostgresCancelTarget out;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&peer);
  out.address.assign(bytes, bytes + size);
  out.backend_pid = static_cast<std::uint32_t>(pid);
  out.secret_key = static_cast<std::uint32_t>(head.backend_key);
  return out;
}

std::array<std::uint8_t, 16> postgres_cancel_message(std::uint32_t backend_pid, std::uint32_t secret_key) {
  constexpr std::uint32_t kCancelRequestCode = 80877102;
  std::array<std::uint8_t, 16> out{};
  put_u32(out.data(), 16);
  put_u32(out.data() + 4, kCancelRequestCode);
  put_u32(out.data() + 8, backend_pid);
  put_u32(out.data() + 12, secret_key);
  return out;
}

asio::awaitable<bool> send_postgres_cancel(const PostgresCancelTarget& target, platform::Clock& clock,
                                           std::chrono::milliseconds limit) {
  // An empty result, left when the deadline passes first, counts as unanswered.
  const std::optional<bool> answered =
      co_await platform::with_deadline(clock, clock.now() + limit, cancel_exchange(target));
  co_return answered.value_or(false);
}

}  // namespace qvr::connect
