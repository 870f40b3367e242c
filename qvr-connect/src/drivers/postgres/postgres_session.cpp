#include "qvr-connect/drivers/postgres/postgres_session.hpp"

#include <libpq-fe.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "platform/deadline.hpp"
#include "platform/private_folder.hpp"
#include "platform/secret_bytes.hpp"
#include "tls/certificate_description.hpp"
#include "values/column_info.hpp"

namespace qvr::connect {

namespace asio = boost::asio;
namespace core = tabrix::core;

namespace {

struct ConnFinish {
  void operator()(PGconn* conn) const noexcept { PQfinish(conn); }
};
using ConnPtr = std::unique_ptr<PGconn, ConnFinish>;

ConnectorError root_file_unwritable() {
  return connect_error(ConnectorErrorKind::unknown,
                       "The trusted certificates could not be written to a private temporary folder.");
}

enum class SocketWait : std::uint8_t { ready, failed, timed_out };

asio::awaitable<boost::system::error_code> await_socket(asio::posix::stream_descriptor& socket,
                                                        asio::posix::descriptor_base::wait_type type) {
  boost::system::error_code ec;
  co_await socket.async_wait(type, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

// libpq's socket, watched but never closed here: let go of also when the wait's frame is destroyed
// without resuming (a runtime shut down mid-connect), since libpq closes it itself.
struct BorrowedSocket {
  explicit BorrowedSocket(const asio::any_io_executor& executor) : socket(executor) {}
  asio::posix::stream_descriptor socket;
  BorrowedSocket(const BorrowedSocket&) = delete;
  BorrowedSocket& operator=(const BorrowedSocket&) = delete;
  ~BorrowedSocket() {
    if (socket.is_open()) socket.release();
  }
};

// Waits until libpq's socket is ready as `polling` asks, or the deadline passes. The descriptor
// does not own the socket and lets go of it before libpq's next poll, which may close that socket
// and open another (libpq's next attempt) under the same number.
asio::awaitable<SocketWait> wait_for_socket(PGconn* conn, PostgresPollingStatusType polling, platform::Clock& clock,
                                            platform::Clock::time_point deadline) {
  const int fd = PQsocket(conn);
  if (fd < 0) co_return SocketWait::failed;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  BorrowedSocket borrowed(executor);
  boost::system::error_code ec;
  borrowed.socket.assign(fd, ec);
  if (ec) co_return SocketWait::failed;
  const auto type = polling == PGRES_POLLING_READING ? asio::posix::descriptor_base::wait_read
                                                     : asio::posix::descriptor_base::wait_write;
  asio::awaitable<boost::system::error_code> wait = await_socket(borrowed.socket, type);
  std::optional<boost::system::error_code> waited = co_await platform::with_deadline(clock, deadline, std::move(wait));
  if (!waited) co_return SocketWait::timed_out;
  co_return *waited ? SocketWait::failed : SocketWait::ready;
}

ConnectorError pin_mismatch(PGconn* conn) {
  ConnectorError error = connect_error_from_kind(ConnectorErrorKind::tlsUntrusted);
  const auto* ssl = static_cast<const ssl_st*>(PQsslStruct(conn, "OpenSSL"));
  const std::vector<std::uint8_t> der = ssl != nullptr ? peer_certificate_der(ssl) : std::vector<std::uint8_t>{};
  if (!der.empty()) error.certificate = describe_certificate(der);
  return error;
}

bool pin_matches(PGconn* conn, const std::string& pin) {
  const auto* ssl = static_cast<const ssl_st*>(PQsslStruct(conn, "OpenSSL"));
  return ssl != nullptr && peer_matches_pin(ssl, pin);
}

// A server's refusal during the connect reaches libpq's connection message only, as text; with
// the verbosity the opening sets, that text ends in "SEVERITY:  SQLSTATE" and nothing of the
// server's wording, which could hold any word (a database name that says "ssl").
PostgresClientError connect_failure(const PGconn* conn) {
  PostgresClientError error = postgres_connection_error(conn);
  const std::string_view text = error.text;
  constexpr std::size_t kState = 5;
  if (text.size() >= kState + 3 && text.substr(text.size() - kState - 3, 3) == ":  ") {
    const std::string_view state = text.substr(text.size() - kState);
    if (std::all_of(state.begin(), state.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); })) {
      error.sqlstate = std::string(state);
    }
  }
  return error;
}

struct ConnectAttempt {
  const std::vector<PostgresOption>& options;
  const platform::SecretBytes& password;
  const std::string* pin;  ///< none: no pin to compare
  platform::Clock& clock;
  std::chrono::milliseconds timeout;
};

// One connect to one address, driven by waits on libpq's socket: TCP, the TLS request and
// handshake, then the startup and sign-in.
asio::awaitable<std::expected<ConnPtr, ConnectorError>> connect_once(const ConnectAttempt& attempt) {
  std::vector<const char*> keys;
  std::vector<const char*> values;
  for (const PostgresOption& option : attempt.options) {
    keys.push_back(option.first.c_str());
    values.push_back(option.second.c_str());
  }
  keys.push_back("password");
  values.push_back(attempt.password.c_str());
  keys.push_back(nullptr);
  values.push_back(nullptr);
  // expand_dbname 0: a database name is a name, never a connection text with keywords of its own.
  ConnPtr conn(PQconnectStartParams(keys.data(), values.data(), 0));
  if (!conn) co_return std::unexpected(postgres_error_to_connect_error({std::nullopt, "out of memory"}));
  if (PQstatus(conn.get()) == CONNECTION_BAD) {
    co_return std::unexpected(postgres_error_to_connect_error(connect_failure(conn.get())));
  }
  PQsetErrorVerbosity(conn.get(), PQERRORS_SQLSTATE);
  const auto deadline = attempt.clock.now() + attempt.timeout;
  bool pin_checked = attempt.pin == nullptr;
  PostgresPollingStatusType polling = PGRES_POLLING_WRITING;
  for (;;) {
    // libpq comes back to this state once the TLS handshake is done and before it sends the
    // startup packet: the last moment at which the server has seen no user name and no password.
    if (!pin_checked && PQsslInUse(conn.get()) != 0 &&
        (PQstatus(conn.get()) == CONNECTION_MADE || polling == PGRES_POLLING_OK)) {
      pin_checked = true;
      if (!pin_matches(conn.get(), *attempt.pin)) co_return std::unexpected(pin_mismatch(conn.get()));
    }
    if (polling == PGRES_POLLING_OK) break;
    if (polling == PGRES_POLLING_FAILED) {
      co_return std::unexpected(postgres_error_to_connect_error(connect_failure(conn.get())));
    }
    const SocketWait waited = co_await wait_for_socket(conn.get(), polling, attempt.clock, deadline);
    // libpq's own words for its connect time limit.
    if (waited == SocketWait::timed_out) {
      co_return std::unexpected(postgres_error_to_connect_error({std::nullopt, "timeout expired"}));
    }
    if (waited == SocketWait::failed) {
      co_return std::unexpected(postgres_error_to_connect_error(connect_failure(conn.get())));
    }
    polling = PQconnectPoll(conn.get());
  }
  // TLS is required; a connection that came up without it (which libpq's mode already refuses)
  // is not used.
  if (!pin_checked || PQsslInUse(conn.get()) == 0) {
    co_return std::unexpected(connect_error_from_kind(ConnectorErrorKind::tlsUntrusted));
  }
  co_return std::move(conn);
}

// The root file of `trust` for libpq: none for the modes that verify no chain.
std::expected<std::string, ConnectorError> root_file_text(const TlsTrust& trust) {
  if (const auto* roots = std::get_if<CaRoots>(&trust)) return roots_pem_text(*roots);
  if (std::holds_alternative<SystemRoots>(trust)) return system_roots_pem();
  return std::string();
}

}  // namespace

PostgresSession::PostgresSession(std::shared_ptr<PostgresClient> client) : client_(std::move(client)) {}

PostgresSession::~PostgresSession() = default;

asio::awaitable<std::expected<std::unique_ptr<PostgresSession>, ConnectorError>> open_postgres_session(
    const core::Connection& connection, std::optional<std::span<const std::uint8_t>> secret, bool writes_allowed,
    platform::ResolvedAddresses addresses, PostgresOpenOptions options) {
  using Result = std::expected<std::unique_ptr<PostgresSession>, ConnectorError>;
  const auto* password_credential = std::get_if<core::PasswordCredential>(&connection.credential);
  if (password_credential == nullptr) {
    co_return Result(std::unexpect, connect_error(ConnectorErrorKind::operationNotAllowed,
                                                  "PostgreSQL connections sign in with a user name and password."));
  }
  std::expected<std::string, ConnectorError> password_text = require_password(connection.credential, secret);
  if (!password_text) co_return Result(std::unexpect, std::move(password_text.error()));
  const platform::SecretBytes password = platform::SecretBytes::take(*password_text);

  const core::ConnectionSpec& settings = connection.settings;
  std::expected<TlsTrust, ConnectorError> trust = tls_client_config(settings.tls);
  if (!trust) co_return Result(std::unexpect, std::move(trust.error()));
  if (addresses.empty()) {
    co_return Result(std::unexpect, connect_error(ConnectorErrorKind::unreachable,
                                                  fmt::format("'{}' could not be found from this computer.", settings.host)));
  }
  const auto* pinned = std::get_if<PinnedCertificate>(&*trust);

  std::optional<platform::PrivateFolder> folder;
  std::string root_file;
  {
    std::expected<std::string, ConnectorError> roots = root_file_text(*trust);
    if (!roots) co_return Result(std::unexpect, std::move(roots.error()));
    if (!roots->empty()) {
      std::expected<platform::PrivateFolder, std::error_code> made = platform::PrivateFolder::create("qvr-pg-");
      if (!made) co_return Result(std::unexpect, root_file_unwritable());
      std::expected<std::filesystem::path, std::error_code> written = made->write_file("root.crt", *roots);
      if (!written) co_return Result(std::unexpect, root_file_unwritable());
      root_file = written->string();
      folder.emplace(std::move(*made));
    }
  }

  const std::shared_ptr<platform::Clock> clock = options.clock ? options.clock : platform::real_clock();
  ConnPtr conn;
  ConnectorError last_error = connect_error_from_kind(ConnectorErrorKind::unreachable);
  for (const asio::ip::tcp::endpoint& endpoint : addresses) {
    const std::vector<PostgresOption> libpq_options =
        postgres_connect_options(settings, password_credential->user, endpoint.address().to_string(),
                                 postgres_ssl_mode(*trust), root_file, options.connect_timeout);
    const ConnectAttempt attempt{libpq_options, password, pinned != nullptr ? &pinned->pin : nullptr, *clock,
                                 options.connect_timeout};
    std::expected<ConnPtr, ConnectorError> connected = co_await connect_once(attempt);
    if (connected) {
      conn = std::move(*connected);
      break;
    }
    last_error = std::move(connected.error());
  }
  // The root file was read by the TLS set-up of the connect: it is not kept.
  folder.reset();
  if (!conn) co_return Result(std::unexpect, std::move(last_error));

  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::shared_ptr<PostgresClient> client =
      PostgresClient::adopt(conn.release(), executor, options.names ? options.names : platform::secure_token_source(),
                            clock, options.cancel_timeout);
  postgres_connection_task(client);
  const std::string batch = postgres_session_batch(writes_allowed);
  std::expected<void, ConnectorError> set = co_await client->execute_batch(batch);
  if (!set) co_return Result(std::unexpect, std::move(set.error()));
  co_return std::make_unique<PostgresSession>(std::move(client));
}

}  // namespace qvr::connect
