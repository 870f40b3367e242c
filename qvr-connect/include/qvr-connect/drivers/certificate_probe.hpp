#pragma once
// Fetching the certificate a database server presents, so that the user can look at it before
// trusting it (pinning its thumbprint, or taking its PEM text as the CA). The probe connects,
// starts TLS the way the source's database expects, records the server's end-entity certificate
// as it arrives and breaks the handshake off right there: it trusts nothing, verifies nothing,
// signs in to nothing and sends no credential (it is never given one).
//
// The steps of `probe_server_certificate`:
//   1. the server name: the host trimmed of white space, then of every trailing "."; empty is
//      `invalidInput` "The server name is empty.";
//   2. the port: the connection's, or the source type's standard one for 0;
//   3. one resolution through the options' resolver; a failed one, or one without any address, is
//      `unreachable` "'{name}' could not be found from this computer.";
//   4. every address checked (`check_destination_address`); one refused refuses the probe
//      (`hostRefused`, the kind's sentence) before anything is connected;
//   5. by source type: Oracle and ODBC, whose client libraries make their TLS connections
//      themselves, are `operationNotAllowed` "This connection's client manages its own TLS.";
//      the others connect (`open_probe_socket`, to the checked addresses only) and then
//      - PostgreSQL: send the TLS request (00 00 00 08 04 D2 16 2F), read one byte; "S" starts
//        TLS on the socket, anything else is `tlsUntrusted` "The server does not offer TLS.";
//      - MySQL: read the server's greeting packet; one announced longer than `kMaxMySqlGreeting`,
//        or without the TLS capability (`mysql_greeting_offers_tls`), is `tlsUntrusted` "The
//        server does not offer TLS."; otherwise send the
//        36-byte TLS request (`kMySqlTlsRequest`) and start TLS on the socket;
//      - SQL Server: `probe_sql_server_certificate`.
//
// Time: the TCP connect, each wait for the server's answer before TLS (the PostgreSQL byte, the
// MySQL greeting, the PRELOGIN answer) and the TLS handshake are each bounded by the options'
// `limit` (15 s), on the options' clock. A server that accepts the connection and then says
// nothing therefore cannot hold the probe: the connect and the waits before TLS end as `timeout`
// "The database took too long to answer.", the handshake as "The server did not present a
// certificate.". A failed read or write before TLS, the end of the stream included, is
// `unreachable` "The server could not be reached from this computer.".
//
// Each probe owns its socket, its TLS state and the certificate it saw; nothing is kept between
// probes. One probe is one coroutine: it starts no other task and shares nothing, so probes may
// run at once on any executor.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"
#include "platform/host_resolver.hpp"
#include "qvr-connect/values/connector_error.hpp"
#include "qvr-connect/desktop/certificate_info.hpp"
#include "tabrix-core/source/source_connection.hpp"

namespace qvr::connect {

/// What a probe needs besides the connection.
struct ProbeOptions {
  /// How the host name is resolved; required (the program's is `platform::system_host_resolver`).
  std::shared_ptr<platform::HostResolver> resolver;
  /// The clock every limit runs on; the machine's when none.
  std::shared_ptr<platform::Clock> clock;
  /// The bound on the connect, on each wait before TLS and on the handshake.
  platform::Clock::duration limit = std::chrono::seconds(15);
};

/// The certificate the server of `spec` presents (steps and errors in the comment at the top).
/// Only `source_type`, `host` and `port` are read; the TLS settings are not.
[[nodiscard]] boost::asio::awaitable<std::expected<qvr::connect::CertificateInfo, ConnectorError>>
probe_server_certificate(tabrix::core::ConnectionSpec spec, ProbeOptions options);

/// A TCP connection to the first of `checked` (addresses already checked, in the resolver's
/// order) that accepts, with no delay on small writes. All attempts together have `limit`:
/// `timeout` "The database took too long to answer." when it passes; `unreachable` "The server
/// could not be reached from this computer." when every address failed or there is none.
[[nodiscard]] boost::asio::awaitable<std::expected<boost::asio::ip::tcp::socket, ConnectorError>>
open_probe_socket(const platform::ResolvedAddresses& checked, platform::Clock& clock,
                  platform::Clock::duration limit);

/// The name a probe's TLS client gives the server: the host as a DNS name when it is one
/// (labels of 1 to 63 ASCII letters, digits, "-" or "_", neither starting nor ending with "-",
/// at most 253 characters in all), as an IP address when it is an IPv4 or IPv6 literal (the
/// IPv6 one with or without "[…]"), else the DNS name "localhost". An IP address is sent no
/// server name indication.
struct TlsServerName {
  enum class Kind : std::uint8_t { dns, ip };
  Kind kind = Kind::dns;
  std::string text;  ///< the DNS name, or the address as written (without brackets)
  friend bool operator==(const TlsServerName&, const TlsServerName&) = default;
};
[[nodiscard]] TlsServerName server_name_for_host(std::string_view host);

/// The byte stream a TLS client of the probe runs over: the TCP connection itself (PostgreSQL,
/// MySQL), or the TLS records carried in PRELOGIN packets (SQL Server). One coroutine uses a
/// stream at a time; the stream does not bound its waits (the capture does).
class ProbeStream {
 public:
  virtual ~ProbeStream() = default;
  /// Writes all of `bytes`; false when the stream failed.
  [[nodiscard]] virtual boost::asio::awaitable<bool> write(std::span<const std::uint8_t> bytes) = 0;
  /// The next bytes the server sent (none at all is possible: an empty packet); nothing when the
  /// stream ended or failed.
  [[nodiscard]] virtual boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> read() = 0;
};

/// The TCP connection as a `ProbeStream`; `socket` is borrowed for the stream's life.
class SocketProbeStream final : public ProbeStream {
 public:
  explicit SocketProbeStream(boost::asio::ip::tcp::socket& socket) : socket_(socket) {}
  [[nodiscard]] boost::asio::awaitable<bool> write(std::span<const std::uint8_t> bytes) override;
  [[nodiscard]] boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> read() override;

 private:
  boost::asio::ip::tcp::socket& socket_;
};

/// The largest piece of the client's TLS bytes that goes into one PRELOGIN packet.
inline constexpr std::size_t kPreloginTlsChunk = 16 * 1024;

/// TLS records carried in PRELOGIN packets, as a SQL Server speaking TDS 7.x expects them before
/// its login: each write goes out as packets of at most `kPreloginTlsChunk` payload bytes
/// (`tesmark::prelogin_packet`), numbered from `first_id` on and from 0 again after 255; each
/// read takes one packet off the socket (its 8-byte header, then its length minus 8 payload
/// bytes, none when the length is below 8; the type and status are not checked) and gives its
/// payload. `socket` is borrowed for the stream's life.
class PreloginProbeStream final : public ProbeStream {
 public:
  explicit PreloginProbeStream(boost::asio::ip::tcp::socket& socket, std::uint8_t first_id = 2)
      : socket_(socket), next_id_(first_id) {}
  [[nodiscard]] boost::asio::awaitable<bool> write(std::span<const std::uint8_t> bytes) override;
  [[nodiscard]] boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> read() override;

 private:
  boost::asio::ip::tcp::socket& socket_;
  std::uint8_t next_id_;
};

/// Runs a TLS client handshake over `stream`, which must be ready for the server's TLS, with
/// `server_name_for_host(host)` as server name and the program's TLS offer (TLS 1.3 and 1.2). The
/// client's certificate check records the server's end-entity certificate (its DER bytes; the
/// intermediates are not kept) and fails the handshake, so the handshake never completes and
/// nothing but handshake records and the closing alert is sent. The handshake ends at `deadline`
/// on `clock` at the latest, or when the stream ends or fails; how it ended (always a failure) is
/// dropped. `stream`, `host` and `clock` are borrowed until completion.
/// Gives `describe_certificate` of the recorded certificate; without one `tlsUntrusted` "The
/// server did not present a certificate."; when OpenSSL refuses the offer `tlsUntrusted` with the
/// kind's sentence.
[[nodiscard]] boost::asio::awaitable<std::expected<qvr::connect::CertificateInfo, ConnectorError>>
capture_server_certificate(ProbeStream& stream, std::string_view host, platform::Clock& clock,
                           platform::Clock::time_point deadline);

/// The PostgreSQL request to start TLS: length 8 and the code 80877103, both big-endian.
inline constexpr std::array<std::uint8_t, 8> kPostgresTlsRequest = {0x00, 0x00, 0x00, 0x08, 0x04, 0xD2, 0x16, 0x2F};

/// The MySQL TLS request packet: payload length 32 and sequence number 1, the capabilities
/// protocol 4.1, TLS, secure connection and plug-in authentication (0x00088A00), the largest
/// packet 16 MiB, character set 33 (utf8_general_ci), 23 reserved zero bytes; all little-endian.
inline constexpr std::array<std::uint8_t, 36> kMySqlTlsRequest = {
    0x20, 0x00, 0x00, 0x01, 0x00, 0x8A, 0x08, 0x00, 0x00, 0x00, 0x00, 0x01, 0x21, 0, 0, 0, 0, 0,
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0, 0, 0};

/// The largest MySQL greeting the probe takes: a server's handshake packet is a few hundred bytes,
/// so a longer one announced in the packet header is no greeting, and the probe does not wait
/// for, or make room for, what a server merely claims it will send.
inline constexpr std::size_t kMaxMySqlGreeting = 64 * 1024;

/// Whether a MySQL greeting's payload (the packet without its 4-byte header) offers TLS: after
/// the protocol version byte, the server's version text ends at the first zero byte; the
/// connection id (4 bytes), the first scramble part (8) and a filler byte follow, then the low
/// capability word, little-endian, whose 0x0800 is TLS. A payload without such a zero byte is
/// read as if the version text were empty; one too short for the word offers nothing.
[[nodiscard]] bool mysql_greeting_offers_tls(std::span<const std::uint8_t> payload) noexcept;

/// The 18-byte PRELOGIN payload the probe sends: VERSION 16.0.0.0 and ENCRYPTION on.
inline constexpr std::array<std::uint8_t, 18> kProbePreloginPayload = {
    0x00, 0x00, 0x0B, 0x00, 0x06, 0x01, 0x00, 0x11, 0x00, 0x01, 0xFF, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};

/// Whether a PRELOGIN answer's payload offers encryption: its option list (5-byte entries of
/// token, offset and length, both 16-bit big-endian, walked while a whole entry fits, 0xFF ending
/// it) holds an ENCRYPTION entry (token 0x01, the first one counts) whose data lies within the
/// payload, is not empty and is not 0x02 (not supported). Off (0x00), on and required all offer it.
[[nodiscard]] bool prelogin_answer_offers_encryption(std::span<const std::uint8_t> payload) noexcept;

/// The SQL Server branch of the probe over `socket`, connected to the server: the PRELOGIN
/// request (the 26 bytes of `kProbePreloginPayload` framed with packet id 1), the answer read
/// within `limit` as one message, the payloads of its packets joined up to the one whose status
/// has the end-of-message bit 0x01, however many there are (`timeout` when the limit passes;
/// `unreachable` when a read or the request's write fails), `tlsUntrusted` "The server does not
/// support encryption." unless that message offers it (`prelogin_answer_offers_encryption`), then `capture_server_certificate` over a
/// `PreloginProbeStream` (packet ids from 2) with `limit` for the handshake. A failed read or
/// write while the TLS bytes are carried ends the handshake and leaves the result to what was
/// captured by then.
[[nodiscard]] boost::asio::awaitable<std::expected<qvr::connect::CertificateInfo, ConnectorError>>
probe_sql_server_certificate(boost::asio::ip::tcp::socket& socket, std::string_view host, platform::Clock& clock,
                             platform::Clock::duration limit);

}  // namespace qvr::connect
