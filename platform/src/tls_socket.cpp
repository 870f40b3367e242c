/*
 * Moves bytes between OpenSSL, or a plain caller, and a connection's memory buffers; no function
 * here reads or writes the socket. A step works on what the buffers hold and tells by its Want
 * whether it is done, failed or needs input; StepOp does the socket work and runs it again after a
 * read. Incoming bytes go from in through bio_read and SSL_read to the caller. Outgoing ones go
 * through SSL_write and bio_write into out, or into a caller's string while sealing is set.
 */
#include "tls_socket.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace qvr::platform::tls_socket {

namespace {

// OpenSSL's records go to and come from the connection's own buffers, so that neither direction
// is cut into a socket operation per record.
int bio_write(BIO* bio, const char* data, int size) {
  // The target string grows as needed, so OpenSSL sees no short write and judge has no case for a
  // blocked one.
  auto* core = static_cast<Core*>(BIO_get_data(bio));
  (core->sealing != nullptr ? *core->sealing : core->out).append(data, static_cast<std::size_t>(size));
  return size;
}

int bio_read(BIO* bio, char* data, int size) {
  auto* core = static_cast<Core*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const std::size_t available = core->in_end - core->in_begin;
  if (available == 0) {
    // The retry flag makes SSL_get_error answer SSL_ERROR_WANT_READ, which judge turns into
    // Want::input; a bare -1 would count as a failure.
    BIO_set_retry_read(bio);
    return -1;
  }
  const std::size_t n = std::min(available, static_cast<std::size_t>(size));
  std::memcpy(data, core->in.data() + core->in_begin, n);
  core->in_begin += n;
  // Once drained, the buffer starts over, so the next socket read has its full length without
  // moving bytes.
  if (core->in_begin == core->in_end) core->in_begin = core->in_end = 0;
  return static_cast<int>(n);
}

long bio_ctrl(BIO* /*bio*/, int command, long /*number*/, void* /*pointer*/) {
  // OpenSSL flushes its BIO during a handshake and takes 0 as failure, though there is nothing to
  // do: StepOp sends the bytes.
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

BIO_METHOD* bio_method() {
  // Made once and shared by the connections; if making it throws, the next call tries again.
  static BIO_METHOD* method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "connection buffers");
    if (made == nullptr || BIO_meth_set_write(made, bio_write) != 1 || BIO_meth_set_read(made, bio_read) != 1 ||
        BIO_meth_set_ctrl(made, bio_ctrl) != 1)
      throw std::bad_alloc();
    return made;
  }();
  return method;
}

[[nodiscard]] error_code last_ssl_error() {
  const unsigned long code = ERR_get_error();
  // SSL_get_error looks at the thread's error queue, so a leftover entry would make a later call
  // seem to fail.
  ERR_clear_error();
  return {static_cast<int>(code), asio::error::get_ssl_category()};
}

}  // namespace

Core::Core(tcp::socket&& s)
    : socket(std::move(s)), sent(socket.get_executor(), asio::steady_timer::time_point::max()), in(kReadBytes) {}

Core::Core(tcp::socket&& s, asio::ssl::context& context) : Core(std::move(s)) {
  // The delegated constructor is done, so the destructor frees only what `ssl` holds.
  SSL* made = SSL_new(context.native_handle());
  BIO* bio = BIO_new(bio_method());
  if (made == nullptr || bio == nullptr) {
    // Both free functions accept null, so this covers either allocation failing.
    BIO_free(bio);
    SSL_free(made);
    throw std::bad_alloc();
  }
  // The BIO keeps this raw address, which is why Core can be neither copied nor moved.
  BIO_set_data(bio, this);
  BIO_set_init(bio, 1);
  // One BIO both ways, owned by the connection from here.
  ssl = made;
  SSL_set_bio(ssl, bio, bio);
  SSL_set_connect_state(ssl);
}

// Frees the BIO too; for a plain connection ssl is null and this does nothing.
Core::~Core() { SSL_free(ssl); }

error_code Core::end_failure() const {
  if (ssl == nullptr || (SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN) != 0) return asio::error::eof;
  return asio::ssl::error::stream_truncated;
}

Want Core::judge(int result, error_code& ec) const {
  if (result > 0) return Want::done;
  switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_WANT_READ:
      return Want::input;
    case SSL_ERROR_ZERO_RETURN:
      ec = asio::error::eof;
      return Want::failure;
    default:
      ec = last_ssl_error();
      // An empty queue gives code 0, which would read as success.
      if (!ec) ec = asio::ssl::error::unspecified_system_error;
      return Want::failure;
  }
}

void Core::make_room() {
  // Keeps space for a record behind in_end. With in_begin 60000 and in_end 64000 of 65536, 1536
  // bytes are free; moving the 4000 unread ones to the front leaves 61536.
  if (in_begin > 0 && in.size() - in_end < kRecordBytes) {
    std::memmove(in.data(), in.data() + in_begin, in_end - in_begin);
    in_end -= in_begin;
    in_begin = 0;
  }
}

Want ReadStep::operator()(Core& c, error_code& ec, std::size_t& taken) const {
  auto* at = static_cast<char*>(into.data());
  std::size_t room = into.size();
  // Asking for nothing is done at once, rather than waiting for input.
  if (room == 0) return Want::done;
  if (c.ssl == nullptr) {
    const std::size_t n = std::min(room, c.in_end - c.in_begin);
    if (n == 0) return Want::input;
    std::memcpy(at, c.in.data() + c.in_begin, n);
    c.in_begin += n;
    if (c.in_begin == c.in_end) c.in_begin = c.in_end = 0;
    taken = n;
    return Want::done;
  }
  // Every record already read goes to the caller at once, rather than one per operation.
  while (room > 0) {
    const int n = SSL_read(c.ssl, at, static_cast<int>(std::min<std::size_t>(room, INT32_MAX)));
    if (n <= 0) {
      const Want want = c.judge(n, ec);
      // Plaintext already copied is delivered as a success, and the outcome of the last SSL_read
      // is dropped with its error.
      if (taken > 0) {
        ec = {};
        ERR_clear_error();
        return Want::done;
      }
      return want;
    }
    taken += static_cast<std::size_t>(n);
    at += n;
    room -= static_cast<std::size_t>(n);
  }
  return Want::done;
}

Want WriteStep::operator()(Core& c, error_code& ec, std::size_t& taken) {
  std::string& target = into != nullptr ? *into : c.out;
  if (c.ssl == nullptr) {
    for (const asio::const_buffer& buffer : buffers) {
      const std::size_t size = std::min(buffer.size(), limit() - taken);
      target.append(static_cast<const char*>(buffer.data()), size);
      taken += size;
    }
    return Want::done;
  }
  // Set just around seal, so that records made afterwards, by a read or a shutdown for instance,
  // go to out again.
  c.sealing = into;
  const Want want = seal(c, ec, taken);
  c.sealing = nullptr;
  return want;
}

Want WriteStep::seal(Core& c, error_code& ec, std::size_t& taken) {
  const auto put = [&](const char* data, std::size_t size) {
    if (size == 0) return true;
    const int n = SSL_write(c.ssl, data, static_cast<int>(size));
    if (n > 0) return true;
    (void)c.judge(n, ec);
    // judge sets no error when OpenSSL wants input; a write does not wait for that, so it too
    // becomes a failure.
    if (!ec) ec = asio::ssl::error::unspecified_system_error;
    return false;
  };
  // Records go out full but for the last: small buffers (a frame's header, a chunk's size line)
  // and the ends of large ones are gathered into the next record rather than sent as their own.
  c.gather.clear();
  for (const asio::const_buffer& buffer : buffers) {
    if (taken >= limit()) break;
    const char* data = static_cast<const char*>(buffer.data());
    std::size_t size = std::min(buffer.size(), limit() - taken);
    taken += size;
    if (!c.gather.empty()) {
      // Take a 10-byte header and a 40000-byte payload: 16374 payload bytes fill the header's
      // record, 16384 go straight from the caller's memory, and the last 7242 stay in gather for
      // the final put.
      const std::size_t top = std::min(size, kRecordBytes - c.gather.size());
      c.gather.append(data, top);
      data += top;
      size -= top;
      if (c.gather.size() < kRecordBytes) continue;
      if (!put(c.gather.data(), c.gather.size())) return Want::failure;
    }
    const std::size_t whole = size - size % kRecordBytes;
    if (!put(data, whole)) return Want::failure;
    // Also replaces a gathered record that was just written, so it is not sent twice.
    c.gather.assign(data + whole, size - whole);
  }
  if (!put(c.gather.data(), c.gather.size())) return Want::failure;
  return Want::done;
}

Want HandshakeStep::operator()(Core& c, error_code& ec, std::size_t& /*taken*/) const {
  // Runs again after each socket read; OpenSSL keeps its place in the handshake between calls.
  return c.judge(SSL_do_handshake(c.ssl), ec);
}

Want ShutdownStep::operator()(Core& c, error_code& ec, std::size_t& /*taken*/) const {
  // With no close from the peer in the buffer, the second call fails wanting input, so the step
  // runs again once more bytes arrive.
  int result = SSL_shutdown(c.ssl);
  // 0: our close is sent, the peer's is awaited.
  if (result == 0) result = SSL_shutdown(c.ssl);
  if (result == 1) return Want::done;
  return c.judge(result, ec);
}

}  // namespace qvr::platform::tls_socket

namespace qvr::platform {

BufferedSocket::error_code BufferedSocket::write_now(std::string_view bytes) {
  tls_socket::Core& c = *core_;
  // Checked first, so that bytes are not queued behind records that were lost.
  if (c.write_failure) return c.write_failure;
  tls_socket::WriteStep step;
  // The bytes are not copied here; the step reads them before this call returns.
  step.buffers.emplace_back(bytes.data(), bytes.size());
  error_code ec;
  std::size_t taken = 0;
  if (step(c, ec, taken) == tls_socket::Want::failure) return ec ? ec : asio::ssl::error::unspecified_system_error;
  return {};
}

}  // namespace qvr::platform
