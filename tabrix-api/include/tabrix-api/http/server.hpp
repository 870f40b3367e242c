#pragma once
// Serving a handler (handler.hpp: the API's application, or another program's) over HTTP/1.1 on a
// listening socket: each connection reads one request head at a time, hands it with its still
// unread body to the handler, writes the answer and
// keeps the connection for the next request while the client wants it. HTTP/2 is not served.
//
// A body the handler left unread is read and thrown away after the answer when it is at most
// `kDrainLimit` bytes (so the connection can carry on, and a client still sending sees the
// answer); a longer one, or one whose reading failed, ends the connection after the answer, and
// the server then reads and drops what the client still sends (up to 1 MiB, for up to 2 s) before
// closing, so that the closing does not reset the connection under the answer. A
// request that does not parse is answered 400 (431 for a head over 64 KiB) and ends its
// connection. "expect: 100-continue" is answered when the handler starts reading the body; a
// client that was never told to send it gets its answer and the connection ends.
//
// A streamed answer (`Response::stream`) goes out with "transfer-encoding: chunked", one HTTP chunk
// for each non-empty string received, each written as soon as it arrives, and the last chunk once
// the queue ends; the connection then carries on as after any answer. To HTTP/1.0 the body goes
// unframed and the connection closes after it. While a body streams the server watches the
// connection: when the client closes it (or just its sending side) or a write fails, the queue is
// closed at once, so that its senders see `is_closed()` and the work behind them can stop, and the
// connection ends. Bytes the client sends meanwhile are kept for the next request (up to
// `kHeaderLimit`). An answer to HEAD sends the head only, and an answer whose status has no body
// (1xx, 204, 304) is sent as an empty whole one; both drop the stream unread, which closes it.
//
// An answer "101 Switching Protocols" with a connection taker (a WebSocket upgrade of a GET over
// HTTP/1.1) is not written: the connection leaves the server and goes, unread bytes and all, to
// the taker (upgrade.hpp), and the server's `stop` reaches it only through the stop signal the
// taker is given. Any other answer's taker is dropped; a 101 without one is sent as it is.
//
// Time limits and the cap, from the application's settings (state/server_settings.hpp): a request
// head must arrive whole within `request_head_timeout` of the connection's start, or of the first
// byte of a later request; a kept connection waits `keep_alive_timeout` for that byte; a body read
// waits `body_progress_timeout` for each next byte, after which the body counts as broken off with
// "no byte of the body arrived in time" (an import answers "upload interrupted: " and that). A
// connection whose head or idle wait ran out is closed without an answer. Every write of an
// answer waits at most `write_progress_timeout` for the client to take a byte; past it the
// connection is reset (a client that stopped reading would otherwise hold the descriptor and the
// kernel's buffers for as long as it likes).
//
// The cap: `connection_cap` open connections, those handed over after an upgrade included until
// their socket goes. A new connection past it takes the place of the connection that has waited
// longest without a whole request head (a kept one idle between requests included), which is
// closed without an answer as its deadline would close it; only when every connection is busy
// with a request (or upgraded) is the new one closed as soon as it is accepted. So connections
// that never send keep no client that does from being served.
//
// Thread safety: the acceptor's work runs on a strand and each connection is one chain of
// operations on the acceptor's executor, so its context may run on any number of threads; `stop`
// may be called from any thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <unordered_set>

#include "tabrix-api/http/handler.hpp"
#include "tabrix-api/state/server_settings.hpp"

namespace tabrix::api::http {

/// The most bytes of an unread body thrown away to keep a connection.
inline constexpr std::uint64_t kDrainLimit = std::uint64_t{8} << 20;
/// The most bytes of a request head.
inline constexpr std::uint32_t kHeaderLimit = 64 * 1024;

/// The most connections a server of `settings` keeps open: `max_connections`, or else half the
/// process's soft open-file limit as it is now (at least 1; no limit, no cap).
[[nodiscard]] std::uint64_t connection_cap(const ServerSettings& settings);

class HttpServer : public std::enable_shared_from_this<HttpServer> {
 public:
  /// Serves `app` on `acceptor` (open and listening) from now on, on the acceptor's executor.
  /// The server keeps itself alive while it accepts or a connection is open.
  [[nodiscard]] static std::shared_ptr<HttpServer> start(boost::asio::ip::tcp::acceptor acceptor,
                                                         std::shared_ptr<const Handler> app);

  /// The port the acceptor is bound to.
  [[nodiscard]] std::uint16_t port() const noexcept { return port_; }

  /// Stops taking connections and closes those waiting for a request; a connection in the middle
  /// of a request finishes it and then closes. Once every connection has closed, nothing of the
  /// server is left on the executor. Safe to call more than once.
  void stop();

  struct Connection;

  HttpServer(boost::asio::ip::tcp::acceptor acceptor, std::shared_ptr<const Handler> app);
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

 private:
  friend struct ServerAccess;

  /// Marks a connection waiting for a request (or no longer); false, leaving it unmarked, once the
  /// server is stopping or the connection was closed to make room.
  bool set_idle(Connection& connection, bool idle);
  /// Under `mutex_`, with the cap reached: ends the connection that has waited longest for a
  /// request head and takes it out of the count; false when none waits.
  bool make_room();

  boost::asio::ip::tcp::acceptor acceptor_;
  /// Every use of the acceptor runs here, so that `stop` may come from any thread.
  boost::asio::strand<boost::asio::any_io_executor> accept_strand_;
  std::shared_ptr<const Handler> app_;
  /// `connection_cap` of the application's settings, fixed at the start.
  std::uint64_t connection_cap_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  /// Requested by `stop`: the signal of the connections handed over after an upgrade.
  std::stop_source upgraded_stop_;
  std::mutex mutex_;
  std::unordered_set<std::shared_ptr<Connection>> connections_;
  /// The connections waiting for a request head, the longest waiting first; under `mutex_`.
  std::list<Connection*> idle_;
  /// Connections handed over after an upgrade whose socket is still open; each holds a place
  /// (`UpgradedConnection::place`) that gives its count back when dropped.
  std::shared_ptr<std::atomic<std::uint64_t>> upgraded_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace tabrix::api::http
