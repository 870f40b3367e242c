#pragma once
// One signed-in SQL Server connection, and `establish_connection`, the only way one comes into
// being. Establishment runs, in order: TLS first (strict mode only), the PRELOGIN exchange, the
// encryption decision, TLS inside PRELOGIN packets, the login message (or the integrated sign-in's
// three legs), and the login response. Each stage is logged at debug level under
// "tesmark::client::connection", so a stalled handshake shows its last stage.
//
// The encryption decision, from the configured mode and the server's PRELOGIN answer:
//
//   configured \ server   Off      On      NotSupported  Required  Strict
//   Off                   Off      On      On            On        On
//   On, Required          refused  On      refused       On        On
//   NotSupported          On       On      NotSupported  On        On
//   Strict                Strict (TLS ran before the first TDS byte, with ALPN "tds/8.0")
//
// `Off` encrypts the login message alone (TLS is dropped right after it), `On` and `Strict`
// everything, `NotSupported` nothing. A refusal is `Protocol` "Server does not allow the requested
// encryption level." before any TLS.
//
// The login response ends at its DONE: the first server ERROR fails the login with `Server`, else
// a routing request with `Routing` ("host:port", never followed here), else the login succeeded;
// an answer without DONE is `Protocol` "Never got DONE token.".
//
// A `Connection` is used by one task at a time; the result streams made on it borrow it until they
// are released. Dropping an establishment at any wait releases the socket and everything else.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "platform/clock.hpp"
#include "tesmark/client/config.hpp"
#include "tesmark/client/transport.hpp"
#include "tesmark/error.hpp"
#include "tesmark/tds/stream/message_transport.hpp"
#include "tesmark/tds/stream/transport_packet_reader.hpp"
#include "tesmark/tds/stream/token_stream.hpp"

namespace tesmark {

/// The encryption a connection ends up with; nothing when the server refuses the configured mode.
[[nodiscard]] std::optional<EncryptionMode> negotiate_encryption(EncryptionMode configured,
                                                                 EncryptionMode server) noexcept;

/// "MSSQLSvc/{host}:{port}": an absent host or "." is localhost; the port is the configured one,
/// else 1434 with an instance name, else 1433.
[[nodiscard]] std::string service_principal_name(const Config& config);

class Connection {
 public:
  Connection(Transport transport, std::string spn, bool lossy_text, std::shared_ptr<qvr::platform::Clock> clock);
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  [[nodiscard]] MessageTransport<Transport>& transport() noexcept { return *transport_; }
  /// The reader of the transport, for token streams; valid until the transport is replaced.
  [[nodiscard]] PacketReader& reader() noexcept { return *reader_; }
  /// TDS version, transaction descriptor and result metadata, kept across answers.
  [[nodiscard]] ConnectionContext& context() noexcept { return context_; }
  /// The id of the next message; each message takes one, wrapping from 255 to 0.
  [[nodiscard]] std::uint8_t take_packet_id() noexcept { return packet_id_++; }
  [[nodiscard]] const std::string& spn() const noexcept { return spn_; }
  /// Absent during establishment: no read of the handshake is bounded.
  [[nodiscard]] const std::optional<std::chrono::nanoseconds>& command_timeout() const noexcept {
    return command_timeout_;
  }
  void set_command_timeout(std::optional<std::chrono::nanoseconds> bound) noexcept { command_timeout_ = bound; }
  [[nodiscard]] const std::shared_ptr<qvr::platform::Clock>& clock() const noexcept { return clock_; }
  /// The negotiated encryption (`NotSupported` until the decision).
  [[nodiscard]] EncryptionMode encryption() const noexcept { return encryption_; }
  void set_encryption(EncryptionMode mode) noexcept { encryption_ = mode; }

  /// Takes the transport out; the packet framing's buffers are dropped with it.
  [[nodiscard]] Transport take_transport();
  /// A new packet framing with empty buffers over `transport`; the packet size and the guard
  /// flags (the shared out-of-sync cell among them) stay.
  void replace_transport(Transport transport);

 private:
  std::unique_ptr<MessageTransport<Transport>> transport_;
  std::unique_ptr<TransportPacketReader<Transport>> reader_;
  ConnectionContext context_;
  std::uint8_t packet_id_ = 0;
  std::string spn_;
  std::optional<std::chrono::nanoseconds> command_timeout_;
  std::shared_ptr<qvr::platform::Clock> clock_;
  EncryptionMode encryption_ = EncryptionMode::NotSupported;
};

/// Signs in over `stream`, already connected to the server. Takes both; the caller bounds the
/// call with `config.handshake_timeout` by dropping it.
boost::asio::awaitable<std::expected<Connection, TdsError>> establish_connection(Config config,
                                                                                 boost::asio::ip::tcp::socket stream);

}  // namespace tesmark
