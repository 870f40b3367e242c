/*
 * Fetches the certificate a database server presents, without logging in. The probe resolves and
 * checks the host, opens a socket, speaks just enough of the SQL Server, PostgreSQL or MySQL
 * protocol to reach the point where TLS starts, and then runs an OpenSSL handshake that is refused
 * on purpose once the certificate has been copied. OpenSSL works on memory buffers; a ProbeStream
 * carries their bytes, either raw or wrapped in TDS packets. Connecting, negotiating and the
 * handshake each get a deadline of their own from the same limit.
 */
#include "qvr-connect/drivers/certificate_probe.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <utility>

#include "platform/deadline.hpp"
#include "platform/tls_offer.hpp"
#include "platform/tls_trust.hpp"
#include "qvr-connect/drivers/connect_source.hpp"
#include "drivers/destination_check.hpp"
#include "qvr-connect/drivers/source_session.hpp"
#include "tls/certificate_description.hpp"
#include "qvr-connect/tls/tls_client_config.hpp"
#include "tesmark/tds/codec/packet.hpp"
#include "tesmark/tds/codec/prelogin_packet.hpp"

namespace qvr::connect {

namespace {

namespace asio = boost::asio;
namespace core = tabrix::core;
using K = ConnectorErrorKind;
using tcp = asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
using Probed = std::expected<connect::CertificateInfo, ConnectorError>;

constexpr std::string_view kNoTls = "The server does not offer TLS.";
// Also the answer when the handshake breaks off or runs out of time before a certificate was
// captured.
constexpr std::string_view kNoCertificate = "The server did not present a certificate.";

ConnectorError no_tls() { return connect_error(K::tlsUntrusted, std::string(kNoTls)); }

/// How a bounded exchange before TLS ended.
enum class Exchange { done, failed, late };

// Meant for late and failed; callers test for done first, which would otherwise come out as
// unreachable.
ConnectorError exchange_error(Exchange how) {
  return connect_error_from_kind(how == Exchange::late ? K::timeout : K::unreachable);
}

// True only when the whole of out was filled; a stream that ends early counts as a failure. The
// memory behind out has to live until the read is over.
asio::awaitable<bool> read_exactly(tcp::socket& socket, std::span<std::uint8_t> out) {
  boost::system::error_code ec;
  co_await asio::async_read(socket, asio::buffer(out.data(), out.size()), asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

asio::awaitable<bool> write_all(tcp::socket& socket, std::span<const std::uint8_t> bytes) {
  boost::system::error_code ec;
  co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

/// `op` (a read or write giving whether it worked) ended by `deadline` on `clock`.
asio::awaitable<Exchange> bounded(platform::Clock& clock, platform::Clock::time_point deadline, asio::awaitable<bool> op) {
  // Two layers of result: an empty optional means the deadline passed, a false inside it means the
  // read or write itself failed. They are kept apart because the user gets timeout for one and
  // unreachable for the other.
  const std::optional<bool> worked = co_await platform::with_deadline(clock, deadline, std::move(op));
  if (!worked) co_return Exchange::late;
  co_return *worked ? Exchange::done : Exchange::failed;
}

// Takes a point in time and not a duration, so several calls in a row can share one time budget.
asio::awaitable<Exchange> read_bounded(tcp::socket& socket, std::span<std::uint8_t> out, platform::Clock& clock,
                                       platform::Clock::time_point deadline) {
  auto op = read_exactly(socket, out);
  co_return co_await bounded(clock, deadline, std::move(op));
}

asio::awaitable<Exchange> write_bounded(tcp::socket& socket, std::span<const std::uint8_t> bytes,
                                        platform::Clock& clock, platform::Clock::time_point deadline) {
  auto op = write_all(socket, bytes);
  co_return co_await bounded(clock, deadline, std::move(op));
}

/// One TDS packet off `socket`: its status byte and its payload (none for a length below 8; the
/// type is not looked at); nothing when a read failed or the stream ended.
asio::awaitable<std::optional<std::pair<std::uint8_t, Bytes>>> read_packet(tcp::socket& socket) {
  std::array<std::uint8_t, tesmark::kPacketHeaderLength> header{};
  const bool head = co_await read_exactly(socket, header);
  if (!head) co_return std::nullopt;
  // The length is big-endian and counts the 8 header bytes too: 0x01 0x08 is 264, which leaves 256
  // bytes of payload. The test on the next line keeps a length below 8 from wrapping around in the
  // unsigned subtraction.
  const std::size_t length = (std::size_t{header[2]} << 8) | header[3];
  Bytes payload(length > tesmark::kPacketHeaderLength ? length - tesmark::kPacketHeaderLength : 0);
  if (!payload.empty()) {
    const bool body = co_await read_exactly(socket, payload);
    if (!body) co_return std::nullopt;
  }
  co_return std::pair{header[1], std::move(payload)};
}

/// The payloads of the packets up to the one whose status has the end-of-message bit, joined: a
/// server may split its answer, and what follows its last packet is no longer the answer.
asio::awaitable<std::optional<Bytes>> read_message(tcp::socket& socket) {
  constexpr auto kEndOfMessage = static_cast<std::uint8_t>(tesmark::PacketStatus::EndOfMessage);
  Bytes message;
  for (;;) {
    std::optional<std::pair<std::uint8_t, Bytes>> packet = co_await read_packet(socket);
    // A stream that ends between packets discards the parts gathered so far; half an answer is
    // never returned.
    if (!packet) co_return std::nullopt;
    message.insert(message.end(), packet->second.begin(), packet->second.end());
    if ((packet->first & kEndOfMessage) != 0) co_return message;
  }
}

// ----------------------------------------------------------------------------- capture

/// What the client's certificate check saw; written by the check, read after the handshake, both
/// on the probe's one coroutine.
struct Captured {
  // Set only from a non-empty encoding, so an empty optional is the one sign that nothing was
  // captured.
  std::optional<Bytes> der;
};

// Called instead of OpenSSL's chain verification: the end-entity certificate is all the user is
// shown, and failing here ends the handshake before the client sends anything of its own.
int capture_certificate(X509_STORE_CTX* store, void* argument) {
  auto& captured = *static_cast<Captured*>(argument);
  Bytes der = platform::certificate_der(X509_STORE_CTX_get0_cert(store));
  if (!der.empty()) captured.der = std::move(der);
  // Returning 0 is what refuses the certificate; the error code set here gives OpenSSL the reason
  // for it.
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

struct ContextFree {
  void operator()(SSL_CTX* context) const noexcept { SSL_CTX_free(context); }
};
// Once SSL_set_bio has run, SSL_free releases the two memory BIOs as well.
struct SslFree {
  void operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
};

// ----------------------------------------------------------------------------- negotiation

asio::awaitable<Probed> probe_postgres(tcp::socket& socket, const std::string& host, platform::Clock& clock,
                                       platform::Clock::duration limit) {
  const auto deadline = clock.now() + limit;
  const Exchange sent = co_await write_bounded(socket, kPostgresTlsRequest, clock, deadline);
  if (sent != Exchange::done) co_return std::unexpected(exchange_error(sent));
  // Reads a single byte, because that is the server's whole reply to the TLS request: 'S' for yes.
  // Whatever follows on the socket belongs to the handshake.
  std::array<std::uint8_t, 1> answer{};
  const Exchange read = co_await read_bounded(socket, answer, clock, deadline);
  if (read != Exchange::done) co_return std::unexpected(exchange_error(read));
  if (answer[0] != 'S') co_return std::unexpected(no_tls());
  SocketProbeStream stream(socket);
  // The handshake starts with a fresh limit, so this probe can take up to twice the limit after
  // connecting.
  const auto handshake_deadline = clock.now() + limit;
  co_return co_await capture_server_certificate(stream, host, clock, handshake_deadline);
}

asio::awaitable<Probed> probe_mysql(tcp::socket& socket, const std::string& host, platform::Clock& clock,
                                    platform::Clock::duration limit) {
  const auto deadline = clock.now() + limit;
  std::array<std::uint8_t, 4> header{};
  const Exchange head = co_await read_bounded(socket, header, clock, deadline);
  if (head != Exchange::done) co_return std::unexpected(exchange_error(head));
  // The first three bytes are the payload length, lowest byte first: 4A 00 00 is 74. The fourth is
  // the packet's sequence number and is not needed. The length comes from the server, so it is
  // held against kMaxMySqlGreeting before any memory is set aside for it.
  const std::size_t length = std::size_t{header[0]} | (std::size_t{header[1]} << 8) | (std::size_t{header[2]} << 16);
  if (length > kMaxMySqlGreeting) co_return std::unexpected(no_tls());
  Bytes greeting(length);
  const Exchange body = co_await read_bounded(socket, greeting, clock, deadline);
  if (body != Exchange::done) co_return std::unexpected(exchange_error(body));
  // MySQL speaks first, and the client may ask for TLS only if the greeting offered it; hence the
  // greeting is read in full before anything is sent.
  if (!mysql_greeting_offers_tls(greeting)) co_return std::unexpected(no_tls());

  const Exchange sent = co_await write_bounded(socket, kMySqlTlsRequest, clock, deadline);
  if (sent != Exchange::done) co_return std::unexpected(exchange_error(sent));
  SocketProbeStream stream(socket);
  const auto handshake_deadline = clock.now() + limit;
  co_return co_await capture_server_certificate(stream, host, clock, handshake_deadline);
}

}  // namespace

// ----------------------------------------------------------------------------- streams

asio::awaitable<bool> SocketProbeStream::write(std::span<const std::uint8_t> bytes) {
  co_return co_await write_all(socket_, bytes);
}

// Gives whatever has arrived, up to one chunk, without waiting for the chunk to fill. The end of
// the stream counts as an error here and gives nothing.
asio::awaitable<std::optional<Bytes>> SocketProbeStream::read() {
  Bytes buffer(kPreloginTlsChunk);
  boost::system::error_code ec;
  const std::size_t n =
      co_await socket_.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::nullopt;
  buffer.resize(n);
  co_return buffer;
}

asio::awaitable<bool> PreloginProbeStream::write(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    // Each piece travels in a packet of its own with at most kPreloginTlsChunk bytes of TLS data.
    // The server joins the pieces again, so the cuts need not match TLS record boundaries.
    const std::size_t take = std::min(bytes.size(), kPreloginTlsChunk);
    const Bytes packet = tesmark::prelogin_packet(bytes.first(take), next_id_);
    ++next_id_;  // an 8-bit id: 255 is followed by 0
    const bool written = co_await write_all(socket_, packet);
    if (!written) co_return false;
    bytes = bytes.subspan(take);
  }
  co_return true;
}

asio::awaitable<std::optional<Bytes>> PreloginProbeStream::read() {
  std::optional<std::pair<std::uint8_t, Bytes>> packet = co_await read_packet(socket_);
  if (!packet) co_return std::nullopt;
  // The status byte is dropped, since the TLS records carry their own lengths and OpenSSL puts
  // split ones together. The payload may be empty; the handshake loop copes with that.
  co_return std::move(packet->second);
}

// ----------------------------------------------------------------------------- the probe

TlsServerName server_name_for_host(std::string_view host) {
  // Brackets are taken off only to test for an address, so "[::1]" gives the ip "::1". The DNS
  // test sees the host as written. A host that is neither, such as a name with a trailing dot,
  // falls back to "localhost"; that does not affect the capture, as capture_certificate compares
  // no names.
  std::string_view bare = host;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  if (platform::is_ip_literal(bare)) return {TlsServerName::Kind::ip, std::string(bare)};
  if (platform::is_dns_name(host, platform::TrailingDot::refused)) return {TlsServerName::Kind::dns, std::string(host)};
  return {TlsServerName::Kind::dns, "localhost"};
}

// Drives OpenSSL by hand: step the handshake, send what it produced, feed it what the server
// answered, and repeat until it wants no more input. How the loop ended does not decide the
// result; only whether the callback stored a certificate does. host is last used before the first
// wait, whereas stream and clock must live until the end.
asio::awaitable<Probed> capture_server_certificate(ProbeStream& stream, std::string_view host, platform::Clock& clock,
                                                   platform::Clock::time_point deadline) {
  install_default_provider();
  std::unique_ptr<SSL_CTX, ContextFree> context(SSL_CTX_new(TLS_client_method()));
  if (!context || !platform::apply_tls_offer(context.get())) {
    ERR_clear_error();
    co_return std::unexpected(connect_error_from_kind(K::tlsUntrusted));
  }
  Captured captured;
  // With peer verification on, the callback's refusal ends the handshake; with SSL_VERIFY_NONE a
  // client would carry on in spite of it.
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  // OpenSSL keeps the bare pointer to captured, which stays valid because it lives in this
  // coroutine's frame and is declared before ssl, so it is destroyed after it.
  SSL_CTX_set_cert_verify_callback(context.get(), capture_certificate, &captured);
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(context.get()));
  BIO* incoming = BIO_new(BIO_s_mem());
  BIO* outgoing = BIO_new(BIO_s_mem());
  if (!ssl || incoming == nullptr || outgoing == nullptr) {
    // Until SSL_set_bio has run, the SSL does not own the buffers, so they are freed by hand.
    // BIO_free accepts null, so it does not matter which of the allocations failed.
    BIO_free(incoming);
    BIO_free(outgoing);
    ERR_clear_error();
    co_return std::unexpected(connect_error_from_kind(K::tlsUntrusted));
  }
  // An empty incoming buffer means "wait for the server", not the end of the stream.
  BIO_set_mem_eof_return(incoming, -1);
  SSL_set_bio(ssl.get(), incoming, outgoing);  // the SSL owns both from here
  const TlsServerName name = server_name_for_host(host);
  (void)set_tls_server_name(ssl.get(), name.text);
  // SSL_do_handshake fails unless the SSL has first been told which side it plays.
  SSL_set_connect_state(ssl.get());

  Bytes chunk(kPreloginTlsChunk);
  for (;;) {
    const int step = SSL_do_handshake(ssl.get());
    // The reason is taken before the queue is cleared, because SSL_get_error looks at that queue.
    const int reason = step == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl.get(), step);
    // The refused handshake leaves its errors on this thread's queue, where any other TLS user
    // resumed during the waits below would read them as its own.
    ERR_clear_error();
    bool stream_failed = false;
    // Output is sent before waiting for input: the opening message sits in the memory buffer until
    // then, and the server would have nothing to answer. It is also sent after a refusal, so that
    // the closing alert gets its chance to go out.
    while (BIO_ctrl_pending(outgoing) > 0) {
      const int n = BIO_read(outgoing, chunk.data(), static_cast<int>(chunk.size()));
      if (n <= 0) break;
      auto op = stream.write(std::span<const std::uint8_t>(chunk.data(), static_cast<std::size_t>(n)));
      const std::optional<bool> written = co_await platform::with_deadline(clock, deadline, std::move(op));
      if (!written || !*written) {
        stream_failed = true;
        break;
      }
    }
    // Wanting more input is the one reason to go round again. A failed write ends the loop too,
    // but a certificate captured by then is still returned.
    if (stream_failed || reason != SSL_ERROR_WANT_READ) break;
    auto op = stream.read();
    std::optional<std::optional<Bytes>> got = co_await platform::with_deadline(clock, deadline, std::move(op));
    if (!got || !*got) break;
    const Bytes& bytes = **got;
    // An empty packet is skipped rather than treated as a failure; the next step simply asks for
    // input again.
    if (!bytes.empty() && BIO_write(incoming, bytes.data(), static_cast<int>(bytes.size())) <= 0) break;
  }
  ERR_clear_error();
  if (!captured.der) co_return std::unexpected(connect_error(K::tlsUntrusted, std::string(kNoCertificate)));
  co_return describe_certificate(*captured.der);
}

// The greeting is a version byte, the server version ending in a zero, 4 bytes of thread id, 8 of
// salt, a filler and the low capability bytes. With the zero at p, the second capability byte is
// at p + 15, and its bit 0x08 is the TLS flag. For version "8.0" the zero is at 4, so byte 19 is
// tested and at least 20 bytes are needed. An empty payload gives false.
bool mysql_greeting_offers_tls(std::span<const std::uint8_t> payload) noexcept {
  const auto zero = payload.empty() ? payload.end() : std::find(payload.begin() + 1, payload.end(), 0);
  const std::size_t p = zero == payload.end() ? 0 : static_cast<std::size_t>(zero - payload.begin());
  return payload.size() >= p + 16 && (payload[p + 15] & 0x08) != 0;
}

// Walks the option table at the front of the answer: 5 bytes an entry, made of a token, a
// big-endian offset and a big-endian length, closed by 0xFF. Token 0x01 is encryption, and its
// value 0x02 means not supported. The entry 01 00 11 00 01 points at byte 17 with length 1, so the
// payload must hold at least 18 bytes. An entry that is empty or points past the end, or a table
// without one, counts as no offer.
bool prelogin_answer_offers_encryption(std::span<const std::uint8_t> payload) noexcept {
  for (std::size_t at = 0; at + 5 <= payload.size(); at += 5) {
    const std::uint8_t token = payload[at];
    if (token == 0xFF) return false;
    if (token != 0x01) continue;
    const std::size_t offset = (std::size_t{payload[at + 1]} << 8) | payload[at + 2];
    const std::size_t length = (std::size_t{payload[at + 3]} << 8) | payload[at + 4];
    return length != 0 && offset + length <= payload.size() && payload[offset] != 0x02;
  }
  return false;
}

asio::awaitable<Probed> probe_sql_server_certificate(tcp::socket& socket, std::string_view host, platform::Clock& clock,
                                                     platform::Clock::duration limit) {
  // Copied into this coroutine's frame, so the caller's text need not last through the waits
  // below.
  const std::string name(host);
  const auto deadline = clock.now() + limit;
  const Bytes request = tesmark::prelogin_packet(kProbePreloginPayload, 1);
  const Exchange sent = co_await write_bounded(socket, request, clock, deadline);
  if (sent != Exchange::done) co_return std::unexpected(exchange_error(sent));
  // The deadline spans the whole message, however many packets it is split into, and is the one
  // the request was already sent under.
  auto reading = read_message(socket);
  const std::optional<std::optional<Bytes>> answer =
      co_await platform::with_deadline(clock, deadline, std::move(reading));
  if (!answer) co_return std::unexpected(exchange_error(Exchange::late));
  if (!*answer) co_return std::unexpected(exchange_error(Exchange::failed));
  if (!prelogin_answer_offers_encryption(**answer)) {
    co_return std::unexpected(connect_error(K::tlsUntrusted, "The server does not support encryption."));
  }
  PreloginProbeStream stream(socket);
  const auto handshake_deadline = clock.now() + limit;
  co_return co_await capture_server_certificate(stream, name, clock, handshake_deadline);
}

// Tries the addresses in order and returns the first socket that connects. All attempts share one
// deadline: a refused address leads to the next, while running out of time ends the search with
// timeout. An empty list gives unreachable.
asio::awaitable<std::expected<tcp::socket, ConnectorError>> open_probe_socket(const platform::ResolvedAddresses& checked,
                                                                              platform::Clock& clock,
                                                                              platform::Clock::duration limit) {
  const auto executor = co_await asio::this_coro::executor;
  const auto deadline = clock.now() + limit;
  for (const tcp::endpoint& endpoint : checked) {
    tcp::socket socket(executor);
    // The lambda captures nothing and takes what it needs as parameters, because the lambda object
    // is gone before the coroutine runs; parameters are kept in the coroutine's own frame.
    auto attempt = [](tcp::socket& s, tcp::endpoint to) -> asio::awaitable<bool> {
      boost::system::error_code ec;
      co_await s.async_connect(to, asio::redirect_error(asio::use_awaitable, ec));
      co_return !ec;
    }(socket, endpoint);
    const std::optional<bool> connected = co_await platform::with_deadline(clock, deadline, std::move(attempt));
    if (!connected) co_return std::unexpected(connect_error_from_kind(K::timeout));
    if (!*connected) continue;
    boost::system::error_code ignored;
    // Failure to set the option is ignored: it affects only how soon small writes leave, not
    // whether the probe works.
    socket.set_option(tcp::no_delay(true), ignored);
    co_return std::move(socket);
  }
  co_return std::unexpected(connect_error_from_kind(K::unreachable));
}

// Picks the negotiation by source type, after the host has been checked. options.resolver must be
// set, as it is dereferenced without a test; a missing clock is replaced by the real one, and port
// 0 by the type's default port.
asio::awaitable<Probed> probe_server_certificate(core::ConnectionSpec spec, ProbeOptions options) {
  const std::shared_ptr<platform::Clock> clock = options.clock ? options.clock : platform::real_clock();
  const std::string name(trimmed_server_name(spec.host));
  if (name.empty()) co_return std::unexpected(connect_error(K::invalidInput, "The server name is empty."));
  const std::uint16_t port = spec.port != 0 ? spec.port : default_port(spec.source_type).value_or(0);
  // The socket is later opened to the addresses this returns, not to the name, so the name is not
  // looked up a second time after the check.
  auto resolving = resolve_checked_addresses(name, port, *options.resolver);
  auto checked = co_await std::move(resolving);
  if (!checked) co_return std::unexpected(std::move(checked.error()));

  const core::SourceType type = spec.source_type;
  // Refused before a socket is opened, but after the host check, so a host that fails the check
  // reports that error first, even for these types.
  if (type == core::SourceType::Oracle || type == core::SourceType::Odbc) {
    co_return std::unexpected(connect_error(K::operationNotAllowed, "This connection's client manages its own TLS."));
  }
  auto opening = open_probe_socket(*checked, *clock, options.limit);
  auto socket = co_await std::move(opening);
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  switch (type) {
    case core::SourceType::SqlServer:
      co_return co_await probe_sql_server_certificate(*socket, name, *clock, options.limit);
    case core::SourceType::PostgreSql:
      co_return co_await probe_postgres(*socket, name, *clock, options.limit);
    case core::SourceType::MySql:
      co_return co_await probe_mysql(*socket, name, *clock, options.limit);
    case core::SourceType::Oracle:
    case core::SourceType::Odbc:
      break;
  }
  co_return std::unexpected(connect_error(K::operationNotAllowed, "This connection's client manages its own TLS."));
}

}  // namespace qvr::connect
