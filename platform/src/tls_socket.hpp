#pragma once
// A TCP socket's buffered stream, plain (`BufferedSocket`) or as the TLS client's side
// (`TlsSocket`): Asio streams (read_some, write_some, and for TLS handshake and shutdown), the TLS
// one in place of Asio's own TLS stream. Internal to platform.
//
// Why not Asio's: its TLS engine passes bytes to the socket through a pair of fixed buffers of one
// record each, so every 16 KiB record costs a socket operation and a handler of its own, both
// ways, and a write of many small buffers (a WebSocket frame's header and its payload) leaves as
// as many records. Here OpenSSL writes its records straight into one growing buffer and reads them
// from one large buffer: a write leaves in one socket write however many records it makes, a read
// takes every record the socket had, and the buffers of one write are gathered into full records.
// The plain stream does the same without TLS: Beast reads a WebSocket's frames 1.5 KiB at a time
// and writes each frame on its own, so over a bare socket a run of small frames costs a system
// call per frame each way; here the reads come from one large buffer and held frames go out in
// one socket write.
//
// While sends are held (`hold_sends`), a write's bytes (records, for TLS) wait in that buffer and
// the write is done at once; the next write after the hold ends, or `async_flush`, sends them all
// with one socket write, as does a held write once the bytes that wait fill `kHeldBytes`. A
// failed socket write fails the operation that made it and every write and flush after it, so that
// bytes which waited and were lost fail whoever sends next.
//
// Contract, as Asio's TLS stream: one read and one write (or handshake, flush, shutdown) at a
// time, both on the socket's executor (a strand where the program runs many threads); every
// operation's handler runs there, never inside the call that starts it. The value may move while
// no operation runs. `seal` alone may run on another thread beside a socket write (see there).

#include <openssl/ssl.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvr::platform {

namespace asio = boost::asio;

namespace tls_socket {

using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

/// What a step of OpenSSL left to do.
enum class Want : unsigned char {
  done,     ///< the step is complete
  input,    ///< the step needs more of the peer's bytes
  failure,  ///< the step failed (its error is set)
};

/// The largest plaintext of one TLS record.
inline constexpr std::size_t kRecordBytes = 16U << 10U;
/// How much of the peer's bytes one socket read takes at most.
inline constexpr std::size_t kReadBytes = 64U << 10U;
/// How much plaintext one write takes at most, so that its records stay within a bounded buffer.
inline constexpr std::size_t kWriteBytes = 256U << 10U;
/// How many bytes of records wait while sends are held before they go out all the same: a long
/// run would otherwise hold its first frames until its last, and a peer that answers each frame
/// would take them in bursts rather than as they come.
inline constexpr std::size_t kHeldBytes = 16U << 10U;

/// A connection's state, at a fixed address for OpenSSL's BIO to find.
struct Core {
  /// A plain connection: no TLS, the buffers hold the socket's own bytes.
  explicit Core(tcp::socket&& s);
  /// A TLS client's connection with `context`'s settings.
  Core(tcp::socket&& s, asio::ssl::context& context);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  tcp::socket socket;
  /// None for a plain connection.
  SSL* ssl = nullptr;
  /// Records OpenSSL wrote (a plain connection's written bytes) that no socket write took yet.
  std::string out;
  /// Records a socket write is sending now, of which the first `wire_sent` bytes are sent.
  std::string wire;
  std::size_t wire_sent = 0;
  bool sending = false;
  bool held = false;
  /// The failure of a socket write: every later write and flush gives it.
  error_code write_failure;
  /// Cancelled when a socket write ends, for an operation waiting for the socket to be free.
  asio::steady_timer sent;
  /// The peer's bytes not yet read by OpenSSL (or by the reader of a plain connection):
  /// [in_begin, in_end) of `in`.
  std::vector<char> in;
  std::size_t in_begin = 0;
  std::size_t in_end = 0;
  /// The socket gave its end.
  bool ended = false;
  /// Plaintext buffers of a write gathered to fill records.
  std::string gather;
  /// Where OpenSSL's records go while a write is sealed apart from the socket (`seal`), in place
  /// of `out`.
  std::string* sealing = nullptr;

  /// The error for the socket's end met where OpenSSL wanted more: the peer closed TLS first
  /// (end of file), or did not (truncated), as Asio's TLS stream tells them apart; a plain
  /// connection's end is the end of file.
  [[nodiscard]] error_code end_failure() const;
  /// The error of OpenSSL's `result` for the step just made, taking it from OpenSSL's queue.
  [[nodiscard]] Want judge(int result, error_code& ec) const;
  /// Makes room for a socket read at the end of `in`.
  void make_room();
};

/// Whether a step's own records must be on the wire before it is done. A read's are not: it
/// leaves them to the write that runs, and sends them itself only when none does.
enum class Flush : unsigned char { before_done, when_free };

/// Runs `step` (`Want(Core&, error_code&, std::size_t&)`) until it is done: its records written,
/// the peer's bytes read as it wants them. Completes with (error) or, when `Sized`, with (error,
/// plaintext bytes taken).
template <class Step, bool Sized>
struct StepOp {
  StepOp(Core* c, Step s, Flush f) : core(c), step(std::move(s)), flush(f) {}
  Core* core;
  Step step;
  Flush flush;
  enum class Phase : unsigned char { start, writing, waiting, reading, deferred } phase = Phase::start;
  Want want = Want::done;
  error_code failure;
  std::size_t taken = 0;
  /// An operation of the socket or the timer ran: the handler may be called directly.
  bool waited = false;

  template <class Self>
  void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
    Core& c = *core;
    switch (phase) {
      case Phase::start:
        if (flush == Flush::before_done && c.write_failure) return finish(self, c.write_failure);
        break;
      case Phase::writing:
        c.wire_sent += n;
        if (!ec && c.wire_sent < c.wire.size()) return write_wire(self);
        c.sending = false;
        c.wire.clear();
        c.wire_sent = 0;
        c.sent.cancel();
        if (ec) {
          // The stream's records are cut off: no later write may look as if it went out.
          c.write_failure = ec;
          return finish(self, ec);
        }
        return after_step(self);
      case Phase::waiting:
        if (flush == Flush::before_done && c.write_failure) return finish(self, c.write_failure);
        // The operation whose write ended went on to send what waited, these records among them:
        // they are written, or fail, only when that write ends.
        if (c.out.empty() && c.sending) return c.sent.async_wait(std::move(self));
        return after_step(self);
      case Phase::reading:
        if (ec == asio::error::eof) {
          c.ended = true;
        } else if (ec) {
          return finish(self, ec);
        }
        c.in_end += n;
        break;
      case Phase::deferred:
        return complete(self);
    }
    want = step(c, failure, taken);
    after_step(self);
  }

 private:
  template <class Self>
  void after_step(Self& self) {
    Core& c = *core;
    if (!c.out.empty() && (!c.held || c.out.size() >= kHeldBytes)) {
      if (!c.sending) {
        c.wire.swap(c.out);
        c.sending = true;
        phase = Phase::writing;
        waited = true;
        return write_wire(self);
      }
      if (flush == Flush::before_done) {
        // Another operation's socket write runs; once it ends, that operation or this one sends
        // these records.
        phase = Phase::waiting;
        waited = true;
        return c.sent.async_wait(std::move(self));
      }
    }
    if (want == Want::failure) return finish(self, failure);
    if (want == Want::input) {
      if (c.ended) return finish(self, c.end_failure());
      c.make_room();
      phase = Phase::reading;
      waited = true;
      return c.socket.async_read_some(asio::buffer(c.in.data() + c.in_end, c.in.size() - c.in_end), std::move(self));
    }
    finish(self, {});
  }

  // Straight to the socket rather than through asio::async_write, which hands a stream 64 KiB at a
  // time: the records go in as few system calls as the socket takes them.
  template <class Self>
  void write_wire(Self& self) {
    Core& c = *core;
    c.socket.async_write_some(asio::buffer(c.wire.data() + c.wire_sent, c.wire.size() - c.wire_sent),
                              std::move(self));
  }

  template <class Self>
  void finish(Self& self, error_code ec) {
    failure = ec;
    if (!waited) {
      // Done without waiting for anything: the handler still runs after the call that started it.
      phase = Phase::deferred;
      waited = true;
      return asio::defer(core->socket.get_executor(), std::move(self));
    }
    complete(self);
  }

  template <class Self>
  void complete(Self& self) {
    if constexpr (Sized) {
      self.complete(failure, taken);
    } else {
      self.complete(failure);
    }
  }
};

template <bool Sized, class Step, class Token>
auto run_step(Core& core, Step step, Flush flush, Token&& token) {
  using Signature = std::conditional_t<Sized, void(error_code, std::size_t), void(error_code)>;
  StepOp<Step, Sized> op{&core, std::move(step), flush};
  return asio::async_compose<Token, Signature>(std::move(op), token, core.socket);
}

/// A read step: as much plaintext as the records already read give (the bytes already read, for a
/// plain connection), into the first buffer.
struct ReadStep {
  asio::mutable_buffer into;
  Want operator()(Core& c, error_code& ec, std::size_t& taken) const;
};

/// A write step: the plaintext of `buffers`, up to `kWriteBytes`, as records (as they are, for a
/// plain connection); all of it when the records go `into` a buffer of the caller's, which bounds
/// them by its own plaintext.
struct WriteStep {
  std::vector<asio::const_buffer> buffers;
  bool written = false;
  /// Where the records go, when not to `out`.
  std::string* into = nullptr;
  Want operator()(Core& c, error_code& ec, std::size_t& taken);

 private:
  [[nodiscard]] std::size_t limit() const noexcept { return into != nullptr ? SIZE_MAX : kWriteBytes; }
  Want seal(Core& c, error_code& ec, std::size_t& taken);
};

/// Records sealed apart (`BufferedSocket::seal`) put after those that wait, to go out with them.
struct AdoptStep {
  std::string* records;
  Want operator()(Core& c, error_code& /*ec*/, std::size_t& /*taken*/) const {
    if (c.out.empty()) {
      c.out.swap(*records);
    } else {
      c.out.append(*records);
    }
    records->clear();
    return Want::done;
  }
};

struct HandshakeStep {
  Want operator()(Core& c, error_code& ec, std::size_t& taken) const;
};

struct ShutdownStep {
  Want operator()(Core& c, error_code& ec, std::size_t& taken) const;
};

/// A flush: nothing of its own but the records that wait.
struct FlushStep {
  Want operator()(Core& /*c*/, error_code& /*ec*/, std::size_t& /*taken*/) const { return Want::done; }
};

}  // namespace tls_socket

class BufferedSocket {
 public:
  using executor_type = asio::ip::tcp::socket::executor_type;
  using next_layer_type = asio::ip::tcp::socket;
  using lowest_layer_type = asio::ip::tcp::socket::lowest_layer_type;
  using error_code = boost::system::error_code;

  /// The plain stream over `socket`, connected.
  explicit BufferedSocket(asio::ip::tcp::socket socket)
      : core_(std::make_unique<tls_socket::Core>(std::move(socket))) {}

  [[nodiscard]] executor_type get_executor() noexcept { return core_->socket.get_executor(); }
  [[nodiscard]] next_layer_type& next_layer() noexcept { return core_->socket; }
  [[nodiscard]] const next_layer_type& next_layer() const noexcept { return core_->socket; }
  [[nodiscard]] lowest_layer_type& lowest_layer() noexcept { return core_->socket.lowest_layer(); }

  /// While `held`, writes leave their bytes waiting up to `kHeldBytes` (see the header's
  /// comment); ending the hold sends nothing by itself: the next write or `async_flush` does.
  void hold_sends(bool held) noexcept { core_->held = held; }
  /// Whether bytes wait for a write or flush.
  [[nodiscard]] bool has_waiting_records() const noexcept { return !core_->out.empty(); }
  /// Whether sends are held.
  [[nodiscard]] bool sends_held() const noexcept { return core_->held; }
  /// Whether the bytes that wait have reached `kHeldBytes`, or sends are not held: then a flush
  /// is due.
  [[nodiscard]] bool flush_due() const noexcept { return !core_->held || core_->out.size() >= tls_socket::kHeldBytes; }

  /// Takes `bytes` (at most `kWriteBytes`) as a write would, at once and without the socket:
  /// sealed into records for TLS, else as they are, they wait with what waits until a write or
  /// flush sends them. May run while another operation runs, and keeps the order of what each
  /// step took. Gives the failure of an earlier socket write, which every later write gives, or
  /// OpenSSL's.
  [[nodiscard]] error_code write_now(std::string_view bytes);

  /// Seals all of `buffers` into records appended to `records`, as a write
  /// would but apart from the socket and the stream's own buffers, so that it may run on another
  /// thread while a socket write of this stream runs (`async_send_records`, `async_flush`): the
  /// next chunk of a body is sealed while the one before it is being sent. No other operation that
  /// uses TLS (a read, a write, a handshake, a shutdown, `write_now`) may run meanwhile. Gives
  /// OpenSSL's failure, if any; a failed socket write is given by the next send instead.
  template <class Buffers>
  [[nodiscard]] error_code seal(const Buffers& buffers, std::string& records) {
    tls_socket::WriteStep step;
    step.into = &records;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it)
      step.buffers.emplace_back(*it);
    error_code ec;
    std::size_t taken = 0;
    if (step(*core_, ec, taken) == tls_socket::Want::failure) return ec ? ec : asio::ssl::error::unspecified_system_error;
    return {};
  }

  /// Sends `records` (from `seal`) after the bytes that wait, as a write sends its own: done once
  /// they are written, or with the failure of that socket write or an earlier one. `records` is
  /// left empty when the call returns, with room of the stream's own to seal into next.
  template <class Token>
  auto async_send_records(std::string& records, Token&& token) {
    return tls_socket::run_step<false>(*core_, tls_socket::AdoptStep{&records}, tls_socket::Flush::before_done,
                                       std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    asio::mutable_buffer first;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      first = *it;
      if (first.size() != 0) break;
    }
    return tls_socket::run_step<true>(*core_, tls_socket::ReadStep{first}, tls_socket::Flush::when_free,
                                      std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    tls_socket::WriteStep step;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it)
      step.buffers.emplace_back(*it);
    return tls_socket::run_step<true>(*core_, std::move(step), tls_socket::Flush::before_done,
                                      std::forward<Token>(token));
  }

  /// Sends the bytes that wait; done once they are written (or at once when none wait).
  template <class Token>
  auto async_flush(Token&& token) {
    return tls_socket::run_step<false>(*core_, tls_socket::FlushStep{}, tls_socket::Flush::before_done,
                                       std::forward<Token>(token));
  }

 protected:
  explicit BufferedSocket(std::unique_ptr<tls_socket::Core> core) : core_(std::move(core)) {}

  std::unique_ptr<tls_socket::Core> core_;
};

class TlsSocket : public BufferedSocket {
 public:
  /// A client's TLS over `socket`, connected, with `context`'s settings (which must outlive the
  /// value only until this constructor returns: the connection keeps its own reference).
  TlsSocket(asio::ip::tcp::socket socket, asio::ssl::context& context)
      : BufferedSocket(std::make_unique<tls_socket::Core>(std::move(socket), context)) {}

  [[nodiscard]] SSL* native_handle() const noexcept { return core_->ssl; }

  template <class Token>
  auto async_handshake(asio::ssl::stream_base::handshake_type /*client only*/, Token&& token) {
    return tls_socket::run_step<false>(*core_, tls_socket::HandshakeStep{}, tls_socket::Flush::before_done,
                                       std::forward<Token>(token));
  }

  /// Sends TLS's close and waits for the peer's.
  template <class Token>
  auto async_shutdown(Token&& token) {
    return tls_socket::run_step<false>(*core_, tls_socket::ShutdownStep{}, tls_socket::Flush::before_done,
                                       std::forward<Token>(token));
  }
};

}  // namespace qvr::platform
