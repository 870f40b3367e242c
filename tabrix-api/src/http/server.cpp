#include "tabrix-api/http/server.hpp"

#include <sys/resource.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <array>
#include <chrono>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <stop_token>
#include <variant>

#include "tabrix-api/http/upgrade.hpp"
#include "tabrix-api/http/download_channel.hpp"
#include "platform/continued.hpp"

namespace tabrix::api::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;

namespace {

// A connection's reads and writes follow each other: continuations (platform/continued.hpp).
constexpr auto kTuple = asio::as_tuple(qvr::platform::continued(asio::use_awaitable));
constexpr std::uint64_t kLingerBytes = std::uint64_t{1} << 20;
constexpr auto kLingerTime = std::chrono::seconds(2);
/// The most bytes one read of a kept connection's next request takes before its head is parsed.
constexpr std::size_t kReadStep = 4096;
/// The most bytes one read of a body takes, and the size up to which a piece of a streamed body
/// gathers more reads that need no wait: a piece is at most twice this, and a reader that passes
/// the pieces on, as the cloud proxy does, takes half as many steps as with a piece per read.
/// Beast sizes a read by the buffer's room, which the head leaves at about 512 bytes: a 50 MB
/// upload would arrive in 100,000 pieces, each a step of its reader's pipeline.
constexpr std::size_t kBodyReadStep = 64 * 1024;
/// The most a streamed body's piece holds: the bytes gathered up to a step, then one more read.
constexpr std::size_t kPieceBytes = 2 * kBodyReadStep;
/// Why a body read ended when its progress deadline passed; the import's answer carries it.
constexpr std::string_view kBodyStalled = "no byte of the body arrived in time";

/// A body that appends what arrives, without reserving the declared length up front (a client's
/// claim is no reason to hold memory; the route's limit is checked before reading).
struct GrowingBody {
  using value_type = std::string;

  class reader {
   public:
    template <bool isRequest, class HeaderFields>
    reader(bhttp::header<isRequest, HeaderFields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class Buffers>
    std::size_t put(const Buffers& buffers, beast::error_code& ec) {
      // Appended rather than resized and copied over: a resize writes every new byte twice.
      std::size_t n = 0;
      for (const asio::const_buffer buffer : beast::buffers_range_ref(buffers)) {
        body_.append(static_cast<const char*>(buffer.data()), buffer.size());
        n += buffer.size();
      }
      ec = {};
      return n;
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using Parser = bhttp::request_parser<GrowingBody>;

/// Errors that only mean the client went away or the server is closing the connection.
bool is_quiet_end(const beast::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::operation_aborted ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe || ec == asio::error::bad_descriptor;
}

Request request_head(const Parser& parser) {
  const auto& message = parser.get();
  Request out;
  out.method = std::string(message.method_string());
  out.target = std::string(message.target());
  out.version = message.version();
  for (const auto& field : message) out.fields.add(field.name_string(), std::string(field.value()));
  return out;
}

/// Whether answers of `status` never carry a body.
bool is_bodiless(std::uint16_t status) { return status < 200 || status == 204 || status == 304; }

/// Drops the stream of an answer whose status has no body, which closes it: its producer learns at
/// once that nobody reads it. Such an answer goes out as an empty whole one.
void settle_stream(Response& response) {
  if (response.stream && is_bodiless(response.status)) response.stream.reset();
}

/// The head of `response` as the wire gets it; the framing fields are the server's own.
template <class Body>
bhttp::response<Body> wire_head(const Request& head, const Response& response) {
  bhttp::response<Body> out{static_cast<bhttp::status>(response.status), head.version == 10 ? 10u : 11u};
  for (const Field& field : response.fields) out.insert(field.name, field.value);
  out.erase(bhttp::field::content_length);
  out.erase(bhttp::field::transfer_encoding);
  return out;
}

}  // namespace

struct HttpServer::Connection : std::enable_shared_from_this<HttpServer::Connection> {
  Connection(tcp::socket s, std::chrono::milliseconds write_limit)
      : socket(std::move(s)), write_timeout(write_limit), deadline(socket.get_executor()) {}
  tcp::socket socket;
  /// How long each write may wait for the client to take a byte (`write_progress_timeout`).
  std::chrono::milliseconds write_timeout;
  beast::flat_buffer buffer;
  /// Its place in the server's list of connections waiting for a request head, while it waits;
  /// with `evicted`, read and written under the server's registry lock.
  std::optional<std::list<Connection*>::iterator> idle;
  /// Closed to make room for a new connection: it serves no further request.
  bool evicted = false;

  /// What a passed time limit stops: the reading side, or, for a write, the whole connection,
  /// reset when it closes, since the unsent bytes would otherwise keep it in the system.
  enum class Wait { Read, Write };

  /// The time limit of the read (or write) in progress. When it passes, the reading side is shut
  /// down (for a write, both sides: see `Wait`), as `stop` does: a system call, safe beside the
  /// connection's own work on another thread, which ends the read waiting and any later one with
  /// the end of the input, while the socket stays open for an answer. (Closing the socket, as Beast's stream expiry does, would free the
  /// descriptor while `stop` may still shut it down, and leave no way to answer a stalled body.)
  asio::steady_timer deadline;
  /// Counts the limits set, so that one that fires after it was cleared does nothing; with
  /// `deadline_passed`, guarded by `deadline_mutex`.
  std::uint64_t deadline_round = 0;
  bool deadline_passed = false;
  /// Closed to make room: every later limit counts as passed at once.
  bool cut_off = false;
  std::mutex deadline_mutex;

  /// Shuts the connection down for `wait` once `limit` has passed, unless `clear_deadline` comes
  /// first.
  void set_deadline(std::chrono::milliseconds limit, Wait wait = Wait::Read) {
    std::uint64_t round = 0;
    {
      std::lock_guard lock(deadline_mutex);
      round = ++deadline_round;
      deadline_passed = cut_off;
    }
    deadline.expires_after(limit);
    deadline.async_wait([weak = weak_from_this(), round, wait](const beast::error_code& ec) {
      const auto self = weak.lock();
      if (ec || !self) return;
      std::lock_guard lock(self->deadline_mutex);
      if (self->deadline_round != round) return;
      self->cut(wait);
    });
  }

  /// Ends the wait in progress as its deadline would; a later read finds the end of the input.
  void expire_now() {
    std::lock_guard lock(deadline_mutex);
    ++deadline_round;
    cut_off = true;
    cut(Wait::Read);
  }

  /// Under `deadline_mutex`. A write waiting for room wakes once the sending side is shut down
  /// too, and fails.
  void cut(Wait wait) {
    deadline_passed = true;
    const int fd = socket.native_handle();
    if (wait == Wait::Read) {
      ::shutdown(fd, SHUT_RD);
      return;
    }
    const ::linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::shutdown(fd, SHUT_RDWR);
  }

  /// Ends the limit set last; after this its timer no longer touches the socket. Whether it had
  /// passed already.
  bool clear_deadline() {
    bool passed = false;
    {
      std::lock_guard lock(deadline_mutex);
      ++deadline_round;
      passed = deadline_passed;
    }
    deadline.cancel();
    return passed;
  }
};

namespace {

/// Writes all of `buffers`. Each step waits at most the connection's write timeout for the client
/// to take a byte, so a slow reader is served and one that stopped reading is dropped.
template <class Buffers>
awaitable<bool> write_all(HttpServer::Connection& connection, const Buffers& buffers) {
  beast::buffers_suffix<Buffers> rest(buffers);
  while (beast::buffer_bytes(rest) > 0) {
    connection.set_deadline(connection.write_timeout, HttpServer::Connection::Wait::Write);
    auto [ec, n] = co_await connection.socket.async_write_some(rest, kTuple);
    connection.clear_deadline();
    if (ec) co_return false;
    rest.consume(n);
  }
  co_return true;
}

/// Writes what `serializer` gives (the head alone once it is split), under the same timeout.
template <class Serializer>
awaitable<bool> write_serialized(HttpServer::Connection& connection, Serializer& serializer) {
  const auto done = [&] { return serializer.is_done() || (serializer.split() && serializer.is_header_done()); };
  while (!done()) {
    connection.set_deadline(connection.write_timeout, HttpServer::Connection::Wait::Write);
    auto [ec, n] = co_await bhttp::async_write_some(connection.socket, serializer, kTuple);
    connection.clear_deadline();
    if (ec) co_return false;
  }
  co_return true;
}

/// The body of the request being served, read from its connection through its parser.
class ConnectionBody final : public RequestBody {
 public:
  ConnectionBody(HttpServer::Connection& connection, Parser& parser, unsigned version, bool expects_continue,
                 std::chrono::milliseconds progress_timeout)
      : connection_(connection),
        parser_(parser),
        version_(version),
        expects_continue_(expects_continue),
        progress_timeout_(progress_timeout) {}

  awaitable<std::expected<std::string, BodyRejection>> read_whole(std::uint64_t limit) override {
    if (parser_.is_done()) co_return std::move(parser_.get().body());
    if (const auto declared = parser_.content_length(); declared && *declared > limit)
      co_return std::unexpected(body_too_large());
    if (!co_await send_continue()) co_return std::unexpected(body_read_failed("the connection failed"));
    // A chunked body is held to the limit as its chunks arrive.
    parser_.body_limit(limit);
    while (!parser_.is_done()) {
      auto failed = co_await read_some();
      if (failed) {
        if (*failed == bhttp::error::body_limit) co_return std::unexpected(body_too_large());
        co_return std::unexpected(body_read_failed(failure_text(*failed)));
      }
    }
    co_return std::move(parser_.get().body());
  }

  awaitable<std::expected<std::optional<std::string>, std::string>> next_chunk() override {
    if (failure_) co_return std::unexpected(*failure_);
    if (parser_.is_done()) {
      if (std::exchange(rest_given_, true) || parser_.get().body().empty()) co_return std::nullopt;
      co_return std::optional<std::string>(std::move(parser_.get().body()));
    }
    if (!co_await send_continue()) co_return std::unexpected(std::string("the connection failed"));
    // The piece is handed on whole, so the next one starts empty: room for its most up front
    // (no more than the body has left) spares it the growth from nothing, a copy at each doubling.
    const auto left = parser_.content_length_remaining();
    parser_.get().body().reserve(left ? static_cast<std::size_t>(std::min<std::uint64_t>(*left, kPieceBytes)) : kPieceBytes);
    if (auto failed = co_await read_some()) co_return std::unexpected(failure_text(*failed));
    // The bytes gathered before a failed read go out first, as they would have in a piece of
    // their own; the failure answers the next call.
    while (!parser_.is_done() && parser_.get().body().size() <= kBodyReadStep && arrived()) {
      if (auto failed = co_await read_some()) {
        failure_ = failure_text(*failed);
        break;
      }
    }
    std::string chunk = std::move(parser_.get().body());
    parser_.get().body().clear();
    co_return std::optional<std::string>(std::move(chunk));
  }

  /// Whether what is left of an unread body can be thrown away to keep the connection.
  [[nodiscard]] bool can_drain() const {
    if (broken_ || (expects_continue_ && !continue_sent_)) return false;
    const auto left = parser_.content_length_remaining();
    return !left || *left <= kDrainLimit;
  }

  /// Reads the rest of the body and throws it away; false when that fails or passes the limit.
  awaitable<bool> drain() {
    std::uint64_t thrown = 0;
    while (!parser_.is_done()) {
      if (co_await read_some()) co_return false;
      thrown += parser_.get().body().size();
      parser_.get().body().clear();
      if (thrown > kDrainLimit) co_return false;
    }
    co_return true;
  }

 private:
  /// One read of the body under its progress deadline: nothing, or the error that ended it (the
  /// body is then broken).
  awaitable<std::optional<beast::error_code>> read_some() {
    connection_.buffer.reserve(kBodyReadStep);
    connection_.set_deadline(progress_timeout_);
    auto [ec, n] = co_await bhttp::async_read_some(connection_.socket, connection_.buffer, parser_, kTuple);
    stalled_ = connection_.clear_deadline() && ec;
    if (!ec) co_return std::nullopt;
    broken_ = true;
    co_return ec;
  }

  /// Whether bytes wait on the socket, so that a read of them takes no wait.
  [[nodiscard]] bool arrived() const {
    beast::error_code ec;
    return connection_.socket.available(ec) > 0 && !ec;
  }

  /// Why the body broke off, as its reader tells it.
  [[nodiscard]] std::string failure_text(const beast::error_code& ec) const {
    return stalled_ ? std::string(kBodyStalled) : ec.message();
  }

  awaitable<bool> send_continue() {
    if (!expects_continue_ || continue_sent_) co_return true;
    continue_sent_ = true;
    bhttp::response<bhttp::empty_body> proceed{bhttp::status::continue_, version_};
    auto [ec, n] = co_await bhttp::async_write(connection_.socket, proceed, kTuple);
    if (ec) broken_ = true;
    co_return !ec;
  }

  HttpServer::Connection& connection_;
  Parser& parser_;
  unsigned version_;
  bool expects_continue_;
  std::chrono::milliseconds progress_timeout_;
  bool stalled_ = false;
  bool continue_sent_ = false;
  bool rest_given_ = false;
  bool broken_ = false;
  /// A read that failed after a piece had gathered bytes: every later call answers it.
  std::optional<std::string> failure_;
};

}  // namespace

struct ServerAccess {
  static awaitable<void> accept_loop(std::shared_ptr<HttpServer> server);
  static awaitable<void> serve_connection(std::shared_ptr<HttpServer> server,
                                          std::shared_ptr<HttpServer::Connection> connection);
  static awaitable<void> linger(HttpServer::Connection& connection);
  static awaitable<bool> write_response(HttpServer::Connection& connection, const Request& head, Response response,
                                        bool keep_alive);
  static awaitable<bool> write_streamed(HttpServer::Connection& connection, const Request& head, Response response,
                                        bool keep_alive);
  static awaitable<bool> stream_body(HttpServer::Connection& connection, ChunkReceiver& chunks, bool chunked);
  static awaitable<bool> send_chunks(HttpServer::Connection& connection, ChunkReceiver& chunks, bool chunked,
                                     std::stop_token client_gone);
  static awaitable<void> watch_for_close(HttpServer::Connection& connection, asio::steady_timer& idle,
                                         const bool& stopping);
};

std::uint64_t connection_cap(const ServerSettings& settings) {
  if (settings.max_connections) return *settings.max_connections;
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY)
    return std::numeric_limits<std::uint64_t>::max();
  return std::max<std::uint64_t>(files.rlim_cur / 2, 1);
}

HttpServer::HttpServer(tcp::acceptor acceptor, std::shared_ptr<const Handler> app)
    : acceptor_(std::move(acceptor)),
      accept_strand_(asio::make_strand(acceptor_.get_executor())),
      app_(std::move(app)),
      connection_cap_(connection_cap(app_->settings())) {
  beast::error_code ec;
  const auto endpoint = acceptor_.local_endpoint(ec);
  if (!ec) port_ = endpoint.port();
}

std::shared_ptr<HttpServer> HttpServer::start(tcp::acceptor acceptor, std::shared_ptr<const Handler> app) {
  auto server = std::make_shared<HttpServer>(std::move(acceptor), std::move(app));
  asio::co_spawn(server->accept_strand_, ServerAccess::accept_loop(server), asio::detached);
  return server;
}

void HttpServer::stop() {
  if (stopping_.exchange(true)) return;
  upgraded_stop_.request_stop();
  asio::post(accept_strand_, [self = shared_from_this()] {
    beast::error_code ec;
    self->acceptor_.close(ec);
  });
  // Ending the reading side wakes a connection that waits for a request with the end of its
  // input. The system call is safe beside the connection's own work on any thread, and a
  // connection leaves the registry before it closes its socket, so the descriptor is still its.
  std::lock_guard lock(mutex_);
  for (const auto& connection : connections_)
    if (connection->idle) ::shutdown(connection->socket.native_handle(), SHUT_RD);
}

bool HttpServer::make_room() {
  if (idle_.empty()) return false;
  Connection* oldest = idle_.front();
  idle_.pop_front();
  oldest->idle.reset();
  oldest->evicted = true;
  // Still in the registry here, so its descriptor is still its own.
  oldest->expire_now();
  connections_.erase(oldest->shared_from_this());
  return true;
}

awaitable<void> ServerAccess::accept_loop(std::shared_ptr<HttpServer> server) {
  for (;;) {
    // Connections run on the context's executor, not on strands: each is one chain of operations,
    // and `stop` reaches them through the registry's lock only.
    auto [ec, socket] = co_await server->acceptor_.async_accept(server->acceptor_.get_executor(), kTuple);
    if (server->stopping_) co_return;
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      // Out of descriptors or a connection reset before it was taken: let the moment pass rather
      // than fail the same way at once.
      asio::steady_timer pause(server->acceptor_.get_executor(), std::chrono::milliseconds(50));
      co_await pause.async_wait(kTuple);
      continue;
    }
    auto connection =
        std::make_shared<HttpServer::Connection>(std::move(socket), server->app_->settings().write_progress_timeout);
    {
      std::lock_guard lock(server->mutex_);
      // Past the cap a connection would only hold a descriptor the store may need: one that
      // cannot be served now is closed before it costs more. A connection that sent no request
      // yet gives up its place first, so that idle sockets cannot keep every client out.
      if (server->connections_.size() + server->upgraded_->load() >= server->connection_cap_ &&
          !server->make_room()) {
        beast::error_code ignored;
        connection->socket.close(ignored);
        continue;
      }
      server->connections_.insert(connection);
    }
    const auto executor = connection->socket.get_executor();
    asio::co_spawn(executor, serve_connection(server, std::move(connection)), asio::detached);
  }
}

awaitable<void> ServerAccess::serve_connection(std::shared_ptr<HttpServer> server,
                                               std::shared_ptr<HttpServer::Connection> connection) {
  // Set when the connection ends with request bytes the server did not read: closing at once would
  // make the system reset the connection, and the client could lose the answer it was sent.
  bool unread_input = false;
  bool handed_over = false;
  const ServerSettings& settings = server->app_->settings();
  try {
    for (bool first = true;; first = false) {
      Parser parser;
      parser.header_limit(kHeaderLimit);
      // Bodies are held to their route's limit when read, not here.
      parser.body_limit(boost::none);
      if (!server->set_idle(*connection, true)) break;
      // A kept connection may wait longer for its next request to begin than a head may take.
      if (!first && connection->buffer.size() == 0) {
        connection->set_deadline(settings.keep_alive_timeout);
        auto [ec, n] = co_await connection->socket.async_read_some(connection->buffer.prepare(kReadStep), kTuple);
        connection->clear_deadline();
        if (ec) break;
        connection->buffer.commit(n);
      }
      connection->set_deadline(settings.request_head_timeout);
      auto [ec, n] = co_await bhttp::async_read_header(connection->socket, connection->buffer, parser, kTuple);
      const bool late = connection->clear_deadline();
      server->set_idle(*connection, false);
      // A head that did not arrive in time gets no answer: its client is not sending.
      if (ec && late) break;
      if (ec) {
        if (!is_quiet_end(ec)) {
          Request none;
          const std::uint16_t status = ec == bhttp::error::header_limit ? 431 : 400;
          co_await write_response(*connection, none, empty_response(status), false);
          unread_input = true;
        }
        break;
      }
      const Request head = request_head(parser);
      const auto expect = head.fields.first("expect");
      ConnectionBody body(*connection, parser, head.version, expect && equal_ignoring_ascii_case(*expect, "100-continue"),
                          settings.body_progress_timeout);
      Response response = co_await server->app_->serve(head, body);
      if (response.upgrade) {
        ConnectionTaker taker = std::exchange(response.upgrade, nullptr);
        // Only a GET over HTTP/1.1 that the parser read to its end can change protocols.
        if (response.status == 101 && head.version == 11 && head.method == "GET" && parser.is_done() &&
            !server->stopping_) {
          // Counted as upgraded before it leaves the registry, so that no accept in between sees
          // its place free.
          server->upgraded_->fetch_add(1);
          std::shared_ptr<void> place(nullptr, [count = server->upgraded_](void*) { count->fetch_sub(1); });
          {
            std::lock_guard lock(server->mutex_);
            server->connections_.erase(connection);
          }
          handed_over = true;
          taker(UpgradedConnection{std::move(connection->socket), head, std::move(response.fields),
                                   server->upgraded_stop_.get_token(), std::move(place)});
          break;
        }
        if (response.status == 101) response = empty_response(400);
      }
      settle_stream(response);
      bool keep_alive = parser.keep_alive() && !server->stopping_;
      // HTTP/1.0 has no chunks: a streamed body runs until the connection closes.
      if (response.stream && head.version == 10 && head.method != "HEAD") keep_alive = false;
      if (!parser.is_done() && !body.can_drain()) keep_alive = false;
      if (!co_await write_response(*connection, head, std::move(response), keep_alive)) break;
      if (!keep_alive) {
        unread_input = !parser.is_done();
        break;
      }
      if (!parser.is_done() && !co_await body.drain()) {
        unread_input = true;
        break;
      }
    }
  } catch (const std::exception&) {
    // A failure inside one connection ends that connection only.
  }
  if (handed_over) co_return;
  {
    std::lock_guard lock(server->mutex_);
    if (connection->idle) server->idle_.erase(*std::exchange(connection->idle, std::nullopt));
    server->connections_.erase(connection);
  }
  beast::error_code ec;
  connection->socket.shutdown(tcp::socket::shutdown_send, ec);
  if (unread_input) co_await linger(*connection);
  // No deadline may reach the descriptor once it is closed and the system may hand it out again.
  connection->clear_deadline();
  connection->socket.close(ec);
}

bool HttpServer::set_idle(Connection& connection, bool idle) {
  std::lock_guard lock(mutex_);
  if (idle && (stopping_ || connection.evicted)) return false;
  if (idle && !connection.idle) {
    connection.idle = idle_.insert(idle_.end(), &connection);
  } else if (!idle && connection.idle) {
    idle_.erase(*connection.idle);
    connection.idle.reset();
  }
  return true;
}

awaitable<void> ServerAccess::linger(HttpServer::Connection& connection) {
  // Reads what the client still sends until it closes, at most kLingerBytes or kLingerTime.
  connection.set_deadline(kLingerTime);
  std::array<char, 16 * 1024> sink{};
  std::uint64_t thrown = 0;
  while (thrown < kLingerBytes) {
    auto [ec, n] = co_await connection.socket.async_read_some(asio::buffer(sink), kTuple);
    if (ec) break;
    thrown += n;
  }
  connection.clear_deadline();
}

awaitable<bool> ServerAccess::write_response(HttpServer::Connection& connection, const Request& head,
                                             Response response, bool keep_alive) {
  if (response.stream) co_return co_await write_streamed(connection, head, std::move(response), keep_alive);
  auto out = wire_head<bhttp::string_body>(head, response);
  const std::size_t length = response.body.size();
  // A HEAD answer says how long the body would be and sends none.
  if (head.method != "HEAD") out.body() = std::move(response.body);
  out.content_length(length);
  out.keep_alive(keep_alive);
  bhttp::response_serializer<bhttp::string_body> serializer(out);
  co_return co_await write_serialized(connection, serializer);
}

awaitable<bool> ServerAccess::write_streamed(HttpServer::Connection& connection, const Request& head,
                                             Response response, bool keep_alive) {
  auto out = wire_head<bhttp::empty_body>(head, response);
  const bool chunked = head.version != 10;
  out.chunked(chunked);
  out.keep_alive(keep_alive);
  bhttp::response_serializer<bhttp::empty_body> serializer(out);
  serializer.split(true);
  const bool written = co_await write_serialized(connection, serializer);
  // A HEAD answer carries the framing a GET would get and no body. Then, or when the head failed,
  // the stream goes unread with `response`, which closes it.
  if (!written || head.method == "HEAD") co_return written;
  // Sending and watching for the client's end are two operations on the socket at once, so they
  // share a strand: the connection's own chain may run on any thread.
  auto streaming = asio::co_spawn(asio::make_strand(connection.socket.get_executor()),
                                  stream_body(connection, response.stream.receiver(), chunked), asio::use_awaitable);
  co_return co_await std::move(streaming);
}

awaitable<bool> ServerAccess::stream_body(HttpServer::Connection& connection, ChunkReceiver& chunks, bool chunked) {
  // The watch runs as a task of its own beside the sending, both on this strand; the watch ends
  // the sending's wait for chunks through a stop signal when the client goes, and the sending ends
  // the watch by cancelling what it waits on. Every step below runs on the strand, so the flags
  // need no lock. (Awaiting the two together as one parallel group crashed under load: a
  // cancellation reached the finished branch.)
  const auto executor = co_await asio::this_coro::executor;
  std::stop_source client_gone;
  bool stopping = false;
  bool watching = true;
  asio::steady_timer idle(executor, asio::steady_timer::time_point::max());
  asio::steady_timer watch_ended(executor, asio::steady_timer::time_point::max());
  asio::co_spawn(executor, watch_for_close(connection, idle, stopping), [&](std::exception_ptr) {
    watching = false;
    client_gone.request_stop();
    watch_ended.cancel();
  });
  const bool sent = co_await send_chunks(connection, chunks, chunked, client_gone.get_token());
  stopping = true;
  if (watching) {
    boost::system::error_code ignored;
    connection.socket.cancel(ignored);
    idle.cancel();
    co_await watch_ended.async_wait(kTuple);
  }
  // The producer must learn at once that nobody reads any more, so that its run can stop.
  if (!sent) chunks.close();
  co_return sent;
}

awaitable<bool> ServerAccess::send_chunks(HttpServer::Connection& connection, ChunkReceiver& chunks, bool chunked,
                                          std::stop_token client_gone) {
  for (;;) {
    std::optional<DownloadItem> item = co_await chunks.recv(client_gone);
    if (!item) break;
    // A failed body is cut short: the connection closes without the last chunk, so that the client
    // cannot take what it got for the whole body.
    if (item->error) co_return false;
    const std::string& chunk = item->chunk;
    // An empty chunk would end a chunked body early.
    if (chunk.empty()) continue;
    const asio::const_buffer bytes(chunk.data(), chunk.size());
    if (chunked) {
      const auto framed = bhttp::make_chunk(bytes);
      if (!co_await write_all(connection, framed)) co_return false;
    } else if (!co_await write_all(connection, bytes)) {
      co_return false;
    }
  }
  // Nothing without the end of the queue is a cancelled wait: the client went away.
  if (!chunks.ended()) co_return false;
  if (!chunked) co_return true;
  const auto last = bhttp::make_chunk_last();
  co_return co_await write_all(connection, last);
}

awaitable<void> ServerAccess::watch_for_close(HttpServer::Connection& connection, asio::steady_timer& idle,
                                              const bool& stopping) {
  // Ends when the client closes its side or the connection fails, or once the sending is over
  // (`stopping`, with the read cancelled). What a client sends meanwhile (a pipelined request, a
  // body the handler left unread) is kept in the connection's buffer for what follows, up to the
  // head limit; past that the watch only waits, and a failing write is what tells that the client
  // went away.
  while (!stopping && connection.buffer.size() < kHeaderLimit) {
    const auto space = connection.buffer.prepare(kReadStep);
    auto [ec, n] = co_await connection.socket.async_read_some(space, kTuple);
    if (ec) co_return;
    connection.buffer.commit(n);
  }
  if (!stopping) co_await idle.async_wait(kTuple);
}

}  // namespace tabrix::api::http
