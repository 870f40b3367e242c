/*
 * Opens a client connection: establish_connection runs TLS, prelogin, encryption negotiation and
 * login, and hands back a Connection ready for commands. The Connection owns the transport and the
 * packet reader built over it, and the helpers here read and write through those. The encryption
 * mode agreed in prelogin decides whether TLS is added before the login and dropped after it.
 * Changing the stream means take_transport followed by replace_transport, which carries the
 * framing state over. A failed step returns its error, and the half-open Connection is destroyed.
 */
#include "tesmark/client/connection.hpp"

#include <fmt/format.h>

#include "client/tls_stream/tls_channel.hpp"
#include "tabrix-core/trace.hpp"
#include "client/security_context.hpp"
#include "client/tls_stream/tls_handshake.hpp"
#include "tds/codec/login.hpp"
#include "tesmark/tds/codec/prelogin.hpp"
#include "tesmark/tds/codec/tokens/done.hpp"

namespace tesmark {
namespace {

namespace trace = tabrix::core::trace;
using qvr::platform::SecretBytes;

constexpr std::string_view kConnectionTarget = "tesmark::client::connection";
constexpr std::string_view kModeField[] = {"encryption"};
constexpr std::string_view kSspiField[] = {"sspi_response_len"};
constexpr trace::EventDef kStrictTls{trace::Level::Debug, kConnectionTarget, "Performing a TLS handshake (TDS 8.0 strict)", {},
                                     __FILE__, __LINE__};
constexpr trace::EventDef kTlsDone{trace::Level::Debug, kConnectionTarget, "TLS handshake successful", {}, __FILE__, __LINE__};
constexpr trace::EventDef kSendingPrelogin{trace::Level::Debug, kConnectionTarget, "Handshake stage: sending TDS prelogin", {},
                                           __FILE__, __LINE__};
constexpr trace::EventDef kNegotiated{trace::Level::Debug, kConnectionTarget, "Handshake stage: prelogin complete, negotiated encryption",
                                      kModeField, __FILE__, __LINE__};
constexpr trace::EventDef kUnencrypted{
    trace::Level::Warn, kConnectionTarget,
    "TLS encryption is not enabled. All traffic including the login credentials are not encrypted.", {}, __FILE__,
    __LINE__};
constexpr trace::EventDef kAlreadyTls{trace::Level::Trace, kConnectionTarget,
                                      "Already in a TLS stream (TDS 8.0 strict), skipping handshake.", {}, __FILE__,
                                      __LINE__};
constexpr trace::EventDef kPerformingTls{trace::Level::Debug, kConnectionTarget, "Performing a TLS handshake", {}, __FILE__,
                                         __LINE__};
constexpr trace::EventDef kSendingLogin{trace::Level::Debug, kConnectionTarget, "Handshake stage: sending login", {}, __FILE__,
                                        __LINE__};
constexpr trace::EventDef kLoginDone{trace::Level::Debug, kConnectionTarget, "Handshake stage: login complete", {}, __FILE__,
                                     __LINE__};
constexpr trace::EventDef kTlsOff{trace::Level::Warn, kConnectionTarget,
                                  "Turning TLS off after a login. All traffic from here on is not encrypted.", {},
                                  __FILE__, __LINE__};
constexpr trace::EventDef kSspiAnswer{trace::Level::Trace, kConnectionTarget, "Sending the SSPI answer", kSspiField, __FILE__,
                                      __LINE__};

constexpr std::string_view kRefusedEncryption = "Server does not allow the requested encryption level.";

PacketHeader message_header(PacketType type, std::uint8_t id) {
  PacketHeader header;
  header.ty = type;
  header.id = id;
  return header;
}

/// With login-only encryption both sides stop using TLS once the login message is out.
void drop_tls_after_login(Connection& connection) {
  if (connection.encryption() != EncryptionMode::Off) return;
  trace::emit_if_enabled(kTlsOff);
  // The order matters: the bare socket is taken out of the TLS channel first, then wrapped in a
  // plain Transport. replace_transport still finds the old packet size and guards, since only the
  // stream was moved out.
  Transport old = connection.take_transport();
  connection.replace_transport(Transport(std::move(old).take_socket()));
}

// Ownership of the buffer goes from the caller into send_message_wiped, so callers must move it in
// and not use it afterwards.
boost::asio::awaitable<std::expected<void, TdsError>> send_secret(Connection& connection, PacketType type,
                                                                  SecretBytes bytes) {
  const PacketHeader header = message_header(type, connection.take_packet_id());
  co_return co_await connection.transport().send_message_wiped(header, std::move(bytes));
}

/// The server's challenge: the first SSPI token of its answer. An ERROR before it is dropped.
boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, TdsError>> await_sspi_token(Connection& connection) {
  TokenStream tokens(connection.reader(), connection.context());
  // Only the first ERROR is held, because the wait goes on after it: a token that still arrives
  // wins, and the held ERROR is returned only if the stream ends or closes with its Server error.
  // Other stream errors are returned as they come.
  std::optional<TdsError> held;
  for (;;) {
    TokenStream::Item item = co_await tokens.next();
    if (!item) {
      if (held) co_return std::unexpected(std::move(*held));
      co_return std::unexpected(TdsError::protocol(std::string(kNeverGotSspiToken)));
    }
    if (!*item) {
      // The stream's closing `Server` error repeats an ERROR this loop has seen.
      if (item->error().kind() == TdsError::Kind::Server && held) co_return std::unexpected(std::move(*held));
      co_return std::unexpected(std::move(item->error()));
    }
    if (const auto* error = (*item)->get_if<StreamToken::Kind::Error>()) {
      if (!held) held = TdsError::server(*error);
    } else if (auto* sspi = (*item)->get_if<StreamToken::Kind::Sspi>()) {
      co_return std::move(sspi->bytes);
    }
  }
}

// Sends the login with the security package's first token, then answers one challenge from the
// server. Success means only that the answer was sent; the server's verdict is read by
// await_login_done.
boost::asio::awaitable<std::expected<void, TdsError>> integrated_sign_in(Connection& connection, const Config& config,
                                                                        LoginMessage login) {
  if (!config.security_provider) {
    co_return std::unexpected(TdsError::io(IoErrorKind::Unsupported,
                                           "integrated sign-in needs a security package, and this platform has none"));
  }
  // Destroying the context releases its handles, on every path out of here.
  auto context = config.security_provider(connection.spn());
  if (!context) co_return std::unexpected(std::move(context.error()));
  auto first = (*context)->next_token(std::nullopt);
  if (!first) co_return std::unexpected(std::move(first.error()));
  login.set_integrated_security(std::move(*first));
  auto sent = co_await send_secret(connection, PacketType::TDSv7Login, std::move(login).encode());
  if (!sent) co_return sent;
  // This must come before the challenge is read: with login-only encryption the server's reply to
  // the login already arrives outside TLS.
  drop_tls_after_login(connection);
  auto challenge = co_await await_sspi_token(connection);
  if (!challenge) co_return std::unexpected(std::move(challenge.error()));
  auto answer = (*context)->next_token(std::span<const std::uint8_t>(*challenge));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // Here the server is waiting for an answer, so a context that yields no token and one that
  // yields an empty token are both errors.
  if (!*answer || (*answer)->empty()) co_return std::unexpected(TdsError::protocol(std::string(kNoChallengeResponse)));
  trace::emit_if_enabled(kSspiAnswer, static_cast<std::uint64_t>((*answer)->size()));
  SecretBytes payload(std::string_view(reinterpret_cast<const char*>((*answer)->data()), (*answer)->size()));
  co_return co_await send_secret(connection, PacketType::Sspi, std::move(payload));
}

/// The login answer up to its DONE: the first ERROR wins over a routing request.
boost::asio::awaitable<std::expected<void, TdsError>> await_login_done(Connection& connection) {
  TokenStream tokens(connection.reader(), connection.context());
  // Neither an ERROR nor a routing change ends the loop; both are kept until DONE. With a routing
  // change followed by two ERRORs, the first ERROR is returned and the route is discarded. Of
  // several routing changes the last one counts.
  std::optional<TokenError> first_error;
  std::optional<EnvRouting> routing;
  for (;;) {
    TokenStream::Item item = co_await tokens.next();
    if (!item) co_return std::unexpected(TdsError::protocol("Never got DONE token."));
    if (!*item) co_return std::unexpected(std::move(item->error()));
    const StreamToken& token = **item;
    if (const auto* error = token.get_if<StreamToken::Kind::Error>()) {
      if (!first_error) first_error = *error;
    } else if (const auto* change = token.get_if<StreamToken::Kind::EnvChange>()) {
      if (const auto* route = std::get_if<EnvRouting>(change)) routing = *route;
    } else if (token.kind() == StreamToken::Kind::Done) {
      if (first_error) co_return std::unexpected(TdsError::server(std::move(*first_error)));
      // Routing travels as an error because this connection is not the one to use: the caller
      // finds in it the host and port to connect to.
      if (routing) co_return std::unexpected(TdsError::routing(routing->host, routing->port));
      co_return std::expected<void, TdsError>{};
    }
  }
}

/// The pre-login answer, its packets joined up to the one ending the message or the stream's end.
boost::asio::awaitable<std::expected<PreloginMessage, TdsError>> collect_prelogin(Connection& connection) {
  std::vector<std::uint8_t> reply;
  for (;;) {
    auto packet = co_await connection.transport().next_packet();
    if (!packet) co_return std::unexpected(std::move(packet.error()));
    if (!*packet) break;
    reply.insert(reply.end(), (*packet)->payload.begin(), (*packet)->payload.end());
    if ((*packet)->header.status == PacketStatus::EndOfMessage) break;
  }
  co_return PreloginMessage::decode(reply);
}

}  // namespace

// Combines the two sides' modes into the one to use, or nullopt when the client insists on
// encryption and the server declines it. On means TLS for the whole session, Off means TLS for the
// login alone.
std::optional<EncryptionMode> negotiate_encryption(EncryptionMode configured, EncryptionMode server) noexcept {
  using M = EncryptionMode;
  switch (configured) {
    case M::Strict:
      return M::Strict;
    case M::Off:
      // Off survives only if both sides say it: a server answering Required raises the session to
      // On.
      return server == M::Off ? M::Off : M::On;
    case M::NotSupported:
      return server == M::NotSupported ? M::NotSupported : M::On;
    case M::On:
    case M::Required:
      if (server == M::Off || server == M::NotSupported) return std::nullopt;
      return M::On;
  }
  return std::nullopt;
}

// Builds the name the security provider is given for this server. A missing host or "." becomes
// localhost, and an explicit port wins over the defaults: host db1 alone gives MSSQLSvc/db1:1433,
// and host "." with an instance name and no port gives MSSQLSvc/localhost:1434.
std::string service_principal_name(const Config& config) {
  const std::string host = !config.host || *config.host == "." ? std::string("localhost") : *config.host;
  const std::uint16_t port = config.port.value_or(config.instance_name ? 1434 : 1433);
  return fmt::format("MSSQLSvc/{}:{}", host, port);
}

Connection::Connection(Transport transport, std::string spn, bool lossy_text,
                       std::shared_ptr<qvr::platform::Clock> clock)
    : spn_(std::move(spn)), clock_(std::move(clock)) {
  context_.value_options.lenient_utf16 = lossy_text;
  // transport_ is still null here, so replace_transport starts with fresh framing: no packet size
  // or guards to carry over and no answer expected.
  replace_transport(std::move(transport));
}

// The transport is a heap object, so a move leaves it at its address, and the reader built over it
// still refers to the right one.
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

// Moves only the stream out. The emptied MessageTransport stays in place for its packet size and
// guards, and nothing may read or write through it until replace_transport has been called.
Transport Connection::take_transport() {
  Transport transport = std::move(transport_->stream());
  return transport;
}

void Connection::replace_transport(Transport transport) {
  auto next = std::make_unique<MessageTransport<Transport>>(std::move(transport));
  // Packet size and guards belong to the session, not to the stream, so a switch to or from TLS
  // keeps them; a poisoned connection stays poisoned.
  if (transport_) {
    (void)next->set_packet_size(transport_->packet_size());
    next->guards() = transport_->guards();
    // A new framing comes between a request and its answer: the answer is still to be read.
    next->expect_response();
  }
  // The reader was built over the old transport, so it goes before that transport is destroyed,
  // and a new one is made over the new transport.
  reader_.reset();
  transport_ = std::move(next);
  reader_ = std::make_unique<TransportPacketReader<Transport>>(*transport_);
}

boost::asio::awaitable<std::expected<Connection, TdsError>> establish_connection(Config config,
                                                                                 boost::asio::ip::tcp::socket stream) {
  const bool strict = config.encryption == EncryptionMode::Strict;
  std::optional<Transport> first;
  if (strict) {
    trace::emit_if_enabled(kStrictTls);
    // In strict mode TLS starts directly on the socket, ahead of any TDS packet, so framing is off
    // here; the later handshake runs inside prelogin packets and passes true.
    auto channel = co_await open_tls_channel(config, PreloginTlsStream(std::move(stream), false), true);
    if (!channel) co_return std::unexpected(std::move(channel.error()));
    trace::emit_if_enabled(kTlsDone);
    first.emplace(std::move(*channel));
  } else {
    first.emplace(std::move(stream));
  }
  Connection connection(std::move(*first), service_principal_name(config), config.lossy_text, config.clock);

  trace::emit_if_enabled(kSendingPrelogin);
  PreloginMessage prelogin;
  prelogin.encryption = config.encryption;
  prelogin.instance_name = config.instance_name;
  prelogin.fed_auth_required = config.sign_in && std::holds_alternative<FederatedToken>(*config.sign_in);
  {
    const PacketHeader header = message_header(PacketType::PreLogin, connection.take_packet_id());
    auto sent = co_await connection.transport().send_message(header, prelogin);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
  }
  auto reply = co_await collect_prelogin(connection);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (config.instance_name && reply->instance_name) {
    co_return std::unexpected(TdsError::protocol(
        fmt::format("server rejected the requested instance {} (INSTOPT validity byte was non-zero, got {})",
                    *config.instance_name, *reply->instance_name)));
  }
  const std::optional<EncryptionMode> decision = negotiate_encryption(config.encryption, reply->encryption);
  if (!decision) co_return std::unexpected(TdsError::protocol(std::string(kRefusedEncryption)));
  // drop_tls_after_login reads this value later, so it has to be stored before the login goes out.
  connection.set_encryption(*decision);
  trace::emit_if_enabled(kNegotiated, encryption_mode_name(*decision));

  if (*decision == EncryptionMode::NotSupported) {
    trace::emit_if_enabled(kUnencrypted);
  } else if (*decision == EncryptionMode::Strict) {
    trace::emit_if_enabled(kAlreadyTls);
  } else {
    // Off arrives here as well as On: login-only encryption needs the handshake too.
    trace::emit_if_enabled(kPerformingTls);
    PreloginTlsStream framing(connection.take_transport().take_socket(), true);
    auto channel = co_await open_tls_channel(config, std::move(framing), false);
    if (!channel) co_return std::unexpected(std::move(channel.error()));
    // The handshake travelled inside prelogin packets. That wrapping has to end before the login,
    // whose packets go inside the TLS records instead.
    prelogin_stream(**channel).finish_handshake();
    trace::emit_if_enabled(kTlsDone);
    connection.replace_transport(Transport(std::move(*channel)));
  }

  trace::emit_if_enabled(kSendingLogin);
  LoginMessage login = LoginMessage::create();
  if (config.database) login.db_name = *config.database;
  if (config.host) login.server_name = *config.host;
  if (config.app_name) login.app_name = *config.app_name;
  if (config.client_host_name) login.hostname = *config.client_host_name;
  login.set_read_only(config.read_only_intent);
  if (config.packet_size) login.packet_size = *config.packet_size;

  std::expected<void, TdsError> signed_in;
  if (!config.sign_in) {
    signed_in = co_await send_secret(connection, PacketType::TDSv7Login, std::move(login).encode());
    if (signed_in) drop_tls_after_login(connection);
  } else if (auto* sql = std::get_if<SqlServerLogin>(&*config.sign_in)) {
    login.set_user_name(sql->user_name);
    login.set_password(sql->password.view());
    SecretBytes encoded = std::move(login).encode();
    // login was given a view of the password, so it is cleared only after encode() has built the
    // message, and before the send can wait.
    sql->password.clear();
    signed_in = co_await send_secret(connection, PacketType::TDSv7Login, std::move(encoded));
    if (signed_in) drop_tls_after_login(connection);
  } else if (auto* federated = std::get_if<FederatedToken>(&*config.sign_in)) {
    login.set_fed_auth_token(federated->token.view(), reply->fed_auth_required, reply->nonce);
    SecretBytes encoded = std::move(login).encode();
    signed_in = co_await send_secret(connection, PacketType::TDSv7Login, std::move(encoded));
    // Runs whether or not the send succeeded, so a failed send clears the token too.
    federated->token.clear();
    if (signed_in) drop_tls_after_login(connection);
  } else {
    signed_in = co_await integrated_sign_in(connection, config, std::move(login));
  }
  if (!signed_in) co_return std::unexpected(std::move(signed_in.error()));

  auto done = co_await await_login_done(connection);
  if (!done) co_return std::unexpected(std::move(done.error()));
  trace::emit_if_enabled(kLoginDone);
  // Set last, so the time limit covers commands and not the sign-in above.
  connection.set_command_timeout(config.command_timeout);
  co_return std::move(connection);
}

}  // namespace tesmark
