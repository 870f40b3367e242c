/*
 * Opens Oracle sessions over TLS and runs reads, writes and catalog queries on them. Opening
 * checks the settings, writes a wallet if a certificate was chosen, builds a connect string for
 * each host to try and hands the blocking connect to the pool. After that, an operation that needs
 * the server packs its SQL and binds into a job, which the pool runs on the session's one shared
 * link while the coroutine awaits the outcome. The connect job and the session share the wallet
 * folder, so it lasts as long as either holds it. Client errors are translated before they reach
 * the caller.
 */
#include "qvr-connect/drivers/oracle/oracle_session.hpp"

#include <arpa/inet.h>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include <charconv>
#include <utility>

#include "platform/tls_trust.hpp"
#include "drivers/blocking_call.hpp"
#include "drivers/destination_check.hpp"
#include "qvr-connect/drivers/driver_values.hpp"
#include "qvr-connect/query/object_name.hpp"
#include "tls/certificate_description.hpp"
#include "qvr-connect/tls/tls_client_config.hpp"
#include "values/column_info.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-core/text/unicode.hpp"

namespace qvr::connect {

namespace asio = boost::asio;
namespace core = tabrix::core;

namespace {

using OracleOpened = std::expected<std::unique_ptr<OracleSession>, ConnectorError>;
using OracleConnected = std::expected<std::unique_ptr<OracleConnection>, ConnectorError>;

constexpr std::string_view kOracleCurrentUser = "SELECT USER FROM DUAL";
// Leaves out the schemas Oracle maintains itself and the BIN$ names of dropped tables in the
// recycle bin. The caller reads the columns by position: owner, name, type.
constexpr std::string_view kOracleObjects =
    "SELECT o.OWNER, o.OBJECT_NAME, o.OBJECT_TYPE FROM ALL_OBJECTS o WHERE o.OBJECT_TYPE IN ('TABLE', 'VIEW') AND "
    "o.OWNER NOT IN (SELECT u.USERNAME FROM ALL_USERS u WHERE u.ORACLE_MAINTAINED = 'Y') AND o.OBJECT_NAME NOT LIKE "
    "'BIN$%' ORDER BY o.OWNER, o.OBJECT_NAME";
// The bind names here and in the column query must match those describe_object passes, as it uses
// one parameter list for both.
constexpr std::string_view kOracleObjectType =
    "SELECT OBJECT_TYPE FROM ALL_OBJECTS WHERE OWNER = :owner AND OBJECT_NAME = :name AND OBJECT_TYPE IN ('TABLE', "
    "'VIEW')";
// oracle_column reads these by position, 0 to 6, so a change to the select list has to be made
// there too.
constexpr std::string_view kOracleColumns =
    "SELECT COLUMN_NAME, COLUMN_ID, DATA_TYPE, CHAR_LENGTH, DATA_PRECISION, DATA_SCALE, NULLABLE FROM "
    "ALL_TAB_COLUMNS WHERE OWNER = :owner AND TABLE_NAME = :name ORDER BY COLUMN_ID";


// Plain range tests do not depend on the locale and, unlike std::isalnum, are defined for negative
// char values.
bool is_ascii_alnum(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The host as the connect string writes it: a name as it is, an IPv6 literal (with or without its
// brackets; no zone) in brackets; none for anything else.
std::optional<std::string> connect_string_host(std::string_view host) {
  // An IPv4 literal is a DNS name too, and is written as it is.
  if (platform::is_dns_name(host, platform::TrailingDot::refused)) return std::string(host);
  std::string_view inner = host;
  // Only a matching pair of brackets is taken off, so "::1" and "[::1]" both come out as "[::1]",
  // while a lone bracket stays and fails the parse.
  if (inner.size() >= 2 && inner.front() == '[' && inner.back() == ']') inner = inner.substr(1, inner.size() - 2);
  in6_addr address{};
  const std::string literal(inner);
  // inet_pton stops at the first NUL, so text behind one would go unchecked into the result; hence
  // the search before it.
  if (literal.find('\0') != std::string::npos || ::inet_pton(AF_INET6, literal.c_str(), &address) != 1) return std::nullopt;
  return fmt::format("[{}]", literal);
}

// The name goes into the connect string unescaped. The set allowed here has none of the characters
// that divide that string, such as '/', '?', '&' and ':', so a name cannot add options of its own.
bool is_service_name(std::string_view service) noexcept {
  if (service.empty()) return false;
  for (const char c : service) {
    if (!is_ascii_alnum(c) && c != '.' && c != '_' && c != '-' && c != '$' && c != '#') return false;
  }
  return true;
}

// The certificate text the wallet holds, and whether it is the pin; none when no wallet is
// written. A blank choice writes none and does not fall back to the other text.
struct WalletChoice {
  std::string pem;
  // Decides more than the wallet's content: when it is true, the connect strings turn the name
  // check off and may use addresses.
  bool pinned = false;
};

// A pinned PEM must be the certificate its thumbprint names, and only that certificate is
// trusted: anything else the text holds stays out of the wallet.
std::expected<std::optional<WalletChoice>, ConnectorError> wallet_choice(const core::TlsSettings& tls) {
  // A pin counts only with both its PEM and its thumbprint; with either absent the CA text is the
  // one considered.
  const bool pinned = tls.pinned_pem.has_value() && tls.pinned_thumbprint.has_value();
  const std::optional<std::string>& chosen = pinned ? tls.pinned_pem : tls.ca_pem;
  if (!chosen || core::is_blank(*chosen)) return std::nullopt;
  if (!pinned) return WalletChoice{*chosen, false};
  std::expected<std::vector<std::uint8_t>, ConnectorError> certificate =
      pinned_certificate(*chosen, *tls.pinned_thumbprint);
  if (!certificate) return std::unexpected(std::move(certificate.error()));
  // The PEM is written anew from the one certificate that matched, which is what keeps the rest of
  // the pinned text out.
  return WalletChoice{certificate_pem(*certificate), true};
}

// The hosts the connect strings name, in the order they are tried: the checked addresses where
// no name is checked against the certificate and there are some, else the name.
std::vector<std::string> connect_hosts(const std::string& name, bool name_checked,
                                       const platform::ResolvedAddresses& addresses) {
  std::vector<std::string> hosts;
  if (!name_checked) {
    // The order of the addresses is kept, as the connect job tries them in turn.
    for (const auto& endpoint : addresses) {
      // An address with a zone cannot be written into a connect string; the next one is tried.
      if (auto host = connect_string_host(endpoint.address().to_string())) hosts.push_back(std::move(*host));
    }
  }
  // The list is never empty: with no addresses, or only ones that cannot be written, the name is
  // the single entry.
  if (hosts.empty()) hosts.push_back(name);
  return hosts;
}

// 32 lower-case hexadecimal digits of a new version-4 UUID.
std::string wallet_folder_name(platform::TokenSource& names) {
  std::string uuid = platform::secure_uuid(names);
  std::erase(uuid, '-');
  return "qvr-wallet-" + uuid;
}

// A signed 32-bit number written with an optional sign and decimal digits only; none otherwise.
std::optional<std::int32_t> cell_int32(const std::optional<std::string>& cell) {
  if (!cell) return std::nullopt;
  std::string_view digits = *cell;
  // from_chars takes a minus sign but no plus, so a plus is removed first; without the second test
  // "+-5" would then pass as -5.
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
    if (digits.starts_with('-')) return std::nullopt;
  }
  std::int32_t value = 0;
  const auto [end, failed] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Both tests are needed: "2147483648" and an empty cell fail with an error code, while "12.0"
  // parses as 12 and is caught by the digits left over.
  if (failed != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// A column beyond the end of the row reads the same as NULL, so callers need no check of the row's
// width.
std::optional<std::string> cell_at(const TextRow& row, std::size_t column) {
  return column < row.size() ? row[column] : std::nullopt;
}

connect::ColumnDescription oracle_column(const TextRow& row) {
  const std::string type = cell_at(row, 2).value_or("");
  const std::string lower = core::lower_case(type);
  std::optional<std::int32_t> length;
  // Large text types are given the length -1. For the others only a positive CHAR_LENGTH counts,
  // so a type that reports 0 has no length at all.
  if (lower == "clob" || lower == "nclob" || lower == "long") {
    length = -1;
  } else if (const auto chars = cell_int32(cell_at(row, 3)); chars && *chars > 0) {
    length = chars;
  }
  // A missing column number becomes 0, and a missing NULLABLE counts as not nullable, because only
  // "Y" compares equal.
  return column_info(core::SourceType::Oracle, cell_at(row, 0).value_or(""), cell_int32(cell_at(row, 1)).value_or(0),
                     type, length, cell_int32(cell_at(row, 4)), cell_int32(cell_at(row, 5)), cell_at(row, 6) == "Y");
}

// Owns its SQL and binds, since it runs on a pool thread apart from the coroutine that made it.
// The whole result is gathered in memory, and an error part-way discards the rows read so far.
struct OracleTextRowsJob {
  std::string sql;
  std::vector<OracleBind> params;

  std::expected<std::vector<TextRow>, ConnectorError> operator()(OracleLink& link) const {
    auto cursor = link.connection().query(sql, params);
    if (!cursor) return std::unexpected(oracle_error_to_connect_error(cursor.error()));
    std::vector<TextRow> rows;
    for (;;) {
      std::expected<bool, OracleClientError> more = (*cursor)->fetch();
      if (!more) return std::unexpected(oracle_error_to_connect_error(more.error()));
      if (!*more) return rows;
      rows.push_back(oracle_row_texts(**cursor, 0, (*cursor)->column_count()));
    }
  }
};

// Streams rows to a consumer instead of gathering them, so rows sent before an error stay sent. It
// is meant to run once, because the call moves the sender out of the job.
struct OracleReadJob {
  OracleStatement statement;
  std::uint64_t row_cap = 0;
  RowSender rows;

  std::expected<ReadOutcome, ConnectorError> operator()(OracleLink& link) {
    // The sender goes with the job, whichever way it ends, which ends the consumer.
    const RowSender sender = std::move(rows);
    auto cursor = link.connection().query(statement.sql, statement.binds);
    if (!cursor) return std::unexpected(oracle_error_to_connect_error(cursor.error()));
    std::uint64_t count = 0;
    for (;;) {
      std::expected<bool, OracleClientError> more = (*cursor)->fetch();
      if (!more) return std::unexpected(oracle_error_to_connect_error(more.error()));
      if (!*more) return ReadOutcome{count};
      // Counted before the send, so the outcome includes the row a departed consumer did not take.
      ++count;
      // A gone consumer ends the read; its row still counts as handed on.
      if (!sender.send_blocking(oracle_row_texts(**cursor, 0, (*cursor)->column_count()))) return ReadOutcome{count};
      // Tested after the send, so a cap of 3 returns on the third row without fetching a fourth. A
      // cap of 0 would let one row through here; run_read answers that case before it builds the
      // job.
      if (count >= row_cap) return ReadOutcome{count};
    }
  }
};

// Filled by position in open_oracle_session, so the order of the fields matters. It holds
// everything the connect needs, because the opening coroutine may be gone while the pool still
// runs it.
struct OracleConnectJob {
  std::shared_ptr<OracleBinding> binding;
  std::string user;
  platform::SecretBytes password;
  // Tried in turn while the server is unreachable.
  std::vector<std::string> connect_strings;
  bool writes_allowed = false;
  // Kept until the connect has returned, even when the opening was dropped meanwhile.
  std::shared_ptr<const platform::PrivateFolder> wallet;

  OracleConnected operator()() {
    // Let go before the answer is handed back, so that a failed opening leaves no folder behind
    // by the time its caller hears of it, a client that throws included.
    try {
      // This error stands if there is no connect string to try; otherwise the last attempt
      // replaces it.
      OracleConnected connected = std::unexpected(connect_error_from_kind(ConnectorErrorKind::unreachable));
      for (const std::string& connect_string : connect_strings) {
        // Each attempt gets its own copy of the password, because connect_oracle_blocking clears
        // the one it is given.
        connected = connect_oracle_blocking(*binding, user, platform::SecretBytes(password.view()), connect_string,
                                            writes_allowed);
        // Only an unreachable server leads to the next address. Any other error would be the
        // answer of a server that was reached, so a refused password is not sent again to the
        // rest.
        if (connected || connected.error().kind != ConnectorErrorKind::unreachable) break;
      }
      password.clear();
      wallet.reset();
      return connected;
    } catch (...) {
      password.clear();
      wallet.reset();
      throw;
    }
  }
};

// The client resolved the name itself where it was given one: the address it reached is the one
// to check.
bool peer_allowed(const OracleConnection& connection) {
  // A connection that cannot tell its peer's address is refused, the same as one to an address
  // that is not allowed.
  const std::optional<asio::ip::address> peer = connection.peer_address();
  return peer.has_value() && check_destination_address(*peer);
}

}  // namespace

// Checks both names with the same functions that later build the connect string, so what passes
// here can be written into it.
std::optional<ConnectorError> oracle_names_refusal(std::string_view host, std::string_view service) {
  if (connect_string_host(host) && is_service_name(service)) return std::nullopt;
  return connect_error(ConnectorErrorKind::invalidInput, "The Oracle host or service name is not valid.");
}

OracleConnected connect_oracle_blocking(OracleBinding& binding, const std::string& user,
                                        platform::SecretBytes password, const std::string& connect_string,
                                        bool writes_allowed) {
  auto connected = binding.connect(user, password, connect_string);
  // Cleared as soon as the client has returned, before the outcome is looked at, so that success
  // and failure both drop it.
  password.clear();
  if (!connected) return std::unexpected(oracle_error_to_connect_error(connected.error()));
  // Closed as it goes, before anything is sent on the session.
  if (!peer_allowed(**connected)) return std::unexpected(connect_error_from_kind(ConnectorErrorKind::hostRefused));
  for (const std::string_view statement : kOracleSessionStatements) {
    // A session that may write skips the statements starting with SET TRANSACTION, while a read
    // session runs the full list in order. The comparison is case-sensitive, so the list must
    // spell them in capitals.
    if (writes_allowed && statement.starts_with("SET TRANSACTION")) continue;
    auto ran = (*connected)->execute(statement, {});
    // The connection closes as it goes, before the error is handed back.
    if (!ran) return std::unexpected(oracle_error_to_connect_error(ran.error()));
  }
  return std::move(*connected);
}

OracleSession::OracleSession(std::shared_ptr<const platform::PrivateFolder> wallet, std::shared_ptr<OracleLink> link,
                             std::shared_ptr<platform::BlockingPool> pool)
    : wallet_(std::move(wallet)), pool_(std::move(pool)), link_(std::move(link)) {}

// The link moves into the posted function, so this session's share is released on a pool thread
// and the destroying thread does not wait. The executor must still accept work at that point.
OracleSession::~OracleSession() {
  // The close waits for the network: it runs on the pool, after any call still holding the
  // connection there.
  if (link_) asio::post(pool_->executor(), [link = std::move(link_)]() mutable { link.reset(); });
}

// None means the session was opened without a certificate of its own.
std::optional<std::filesystem::path> OracleSession::wallet_folder() const {
  if (!wallet_) return std::nullopt;
  return wallet_->path();
}

// The SQL and binds come by value so that they live in the coroutine. The session comes by
// reference and must outlive the start of the await, since its pool and link are read only then.
asio::awaitable<std::expected<std::vector<TextRow>, ConnectorError>> oracle_query_text_rows(
    OracleSession& session, std::string sql, std::vector<OracleBind> params) {
  auto running =
      run_locked_call<std::vector<TextRow>>(session.pool(), session.link(), OracleTextRowsJob{std::move(sql), std::move(params)});
  co_return co_await std::move(running);
}

SessionResult<std::string> OracleSession::current_user() {
  auto query = oracle_query_text_rows(*this, std::string(kOracleCurrentUser), {});
  std::expected<std::vector<TextRow>, ConnectorError> rows = co_await std::move(query);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  if (rows->empty()) co_return std::string();
  // No row and a NULL user both give an empty text, not an error.
  co_return cell_at(rows->front(), 0).value_or("");
}

// Succeeds with an empty list and asks the server nothing.
SessionResult<std::vector<std::string>> OracleSession::list_databases() { co_return std::vector<std::string>(); }

SessionResult<std::vector<SourceObject>> OracleSession::list_database_objects() {
  auto query = oracle_query_text_rows(*this, std::string(kOracleObjects), {});
  std::expected<std::vector<TextRow>, ConnectorError> rows = co_await std::move(query);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  std::vector<SourceObject> out;
  for (const TextRow& row : *rows) {
    const std::optional<std::string> owner = cell_at(row, 0);
    const std::optional<std::string> name = cell_at(row, 1);
    // A row without an owner or name, or with parts that do not form an object name, is left out;
    // it does not fail the listing.
    if (!owner || !name) continue;
    std::expected<ObjectName, ConnectorError> object = object_name_from_parts(*owner, *name);
    if (!object) continue;
    // The query admits only tables and views, so whatever is not "VIEW" is a table.
    const core::ObjectKind kind = cell_at(row, 2) == "VIEW" ? core::ObjectKind::View : core::ObjectKind::Table;
    out.push_back(SourceObject{fmt_object_name(*object), kind});
  }
  co_return out;
}

// Makes two round trips, first for the object's type and then for its columns. An object that
// cannot be described gives an empty optional, while a failed query gives an error, so callers can
// tell "not there" from "could not ask".
SessionResult<std::optional<connect::ObjectDescription>> OracleSession::describe_object(const core::ObjectRef& object,
                                                                                    core::ObjectKind kind) {
  using Described = std::optional<connect::ObjectDescription>;
  if (kind == core::ObjectKind::Procedure) co_return Described();
  std::optional<ObjectName> name = parse_object_name(object.name);
  // Without a schema there is no owner to bind, and no default one is assumed.
  if (!name || !name->schema) co_return Described();
  const std::vector<OracleBind> params = {{"owner", *name->schema}, {"name", name->name}};

  auto type_query = oracle_query_text_rows(*this, std::string(kOracleObjectType), params);
  std::expected<std::vector<TextRow>, ConnectorError> types = co_await std::move(type_query);
  if (!types) co_return std::unexpected(std::move(types.error()));
  // No row means that no such table or view is visible to this user.
  if (types->size() != 1) co_return Described();
  const std::optional<std::string> type = cell_at(types->front(), 0);
  // Compares two yes-or-no answers: a "TABLE" row for a requested view is false against true, so
  // nothing is described, and the same holds the other way round.
  if (!type || (*type == "VIEW") != (kind == core::ObjectKind::View)) co_return Described();

  auto column_query = oracle_query_text_rows(*this, std::string(kOracleColumns), params);
  std::expected<std::vector<TextRow>, ConnectorError> rows = co_await std::move(column_query);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  connect::ObjectDescription description;
  description.name = fmt_object_name(*name);
  description.type = kind;
  description.columns.reserve(rows->size());
  for (const TextRow& row : *rows) description.columns.push_back(oracle_column(row));
  co_return description;
}

SessionResult<ReadOutcome> OracleSession::run_read(const PreparedRead& read, RowSender rows) {
  // Held in an optional so that it can be let go before the coroutine ends. The consumer sees the
  // end of the rows only when no sender is left.
  std::optional<RowSender> sender(std::move(rows));
  std::expected<OracleStatement, ConnectorError> statement =
      oracle_statement_binds(read.statement, read.params, OracleBindUse::Read);
  // Binds that cannot be made fail the read here, before the pool or the connection is used, and
  // even when the cap is 0.
  if (!statement) co_return std::unexpected(std::move(statement.error()));
  // A cap is a cap: not even one row over it is handed on.
  if (read.row_cap == 0) co_return ReadOutcome{0};
  OracleReadJob job{std::move(*statement), read.row_cap, std::move(*sender)};
  // Drops the moved-from sender now, so that during the await below the job alone holds the
  // sending side.
  sender.reset();
  auto running = run_locked_call<ReadOutcome>(*pool_, link_, std::move(job));
  co_return co_await std::move(running);
}

// Nothing is sent, because Oracle starts a transaction by itself with the first statement that
// changes data.
SessionResult<void> OracleSession::begin_write() { co_return std::expected<void, ConnectorError>(); }

SessionResult<std::uint64_t> OracleSession::execute_statement(const std::string& sql, const std::vector<SqlParam>& params) {
  std::expected<OracleStatement, ConnectorError> statement = oracle_statement_binds(sql, params, OracleBindUse::Statement);
  if (!statement) co_return std::unexpected(std::move(statement.error()));
  // The statement is moved into the call, since the pool runs it on another thread. The answer is
  // the client's count of affected rows.
  auto call = [statement = std::move(*statement)](OracleLink& link) -> std::expected<std::uint64_t, ConnectorError> {
    auto affected = link.connection().execute(statement.sql, statement.binds);
    if (!affected) return std::unexpected(oracle_error_to_connect_error(affected.error()));
    return *affected;
  };
  auto running = run_locked_call<std::uint64_t>(*pool_, link_, std::move(call));
  co_return co_await std::move(running);
}

// Goes through the same link as execute_statement, so it ends the transaction which those
// statements opened on that connection.
SessionResult<void> OracleSession::commit() {
  auto call = [](OracleLink& link) -> std::expected<void, ConnectorError> {
    auto done = link.connection().commit();
    if (!done) return std::unexpected(oracle_error_to_connect_error(done.error()));
    return {};
  };
  auto running = run_locked_call<void>(*pool_, link_, std::move(call));
  co_return co_await std::move(running);
}

// The counterpart of commit on the same link; it waits its turn there, so it cannot overtake a
// statement still running.
SessionResult<void> OracleSession::rollback() {
  auto call = [](OracleLink& link) -> std::expected<void, ConnectorError> {
    auto done = link.connection().rollback();
    if (!done) return std::unexpected(oracle_error_to_connect_error(done.error()));
    return {};
  };
  auto running = run_locked_call<void>(*pool_, link_, std::move(call));
  co_return co_await std::move(running);
}

// The cheap refusals come first: nothing is written to disk until the credential, TLS settings,
// names, password and certificate have passed, and nothing goes to the server until the wallet is
// complete. The binding, token source and temporary folder have defaults, but the pool has none
// and must be given.
asio::awaitable<OracleOpened> open_oracle_session(const core::Connection& connection,
                                                  std::optional<std::span<const std::uint8_t>> secret,
                                                  bool writes_allowed, OracleOpenOptions options) {
  if (!options.pool) co_return OracleOpened(std::unexpect, connect_error_from_kind(ConnectorErrorKind::unknown));
  const auto* credential = std::get_if<core::PasswordCredential>(&connection.credential);
  if (credential == nullptr) {
    co_return OracleOpened(std::unexpect, connect_error(ConnectorErrorKind::operationNotAllowed,
                                                        "Oracle connections sign in with a user name and password."));
  }
  const core::ConnectionSpec& settings = connection.settings;
  if (settings.tls.trust_server_certificate) {
    co_return OracleOpened(std::unexpect,
                           connect_error(ConnectorErrorKind::operationNotAllowed,
                                         "Oracle's client always checks the server's certificate. Turn off Trust "
                                         "server certificate and trust the certificate the test shows instead."));
  }
  if (auto refused = oracle_names_refusal(settings.host, settings.database)) {
    co_return OracleOpened(std::unexpect, std::move(*refused));
  }
  // Cannot be empty, as the refusal test above accepts only hosts this function can write; it is
  // dereferenced below without a further check.
  const std::optional<std::string> host = connect_string_host(settings.host);
  std::expected<std::string, ConnectorError> password = require_password(connection.credential, secret);
  if (!password) co_return OracleOpened(std::unexpect, std::move(password.error()));
  platform::SecretBytes secret_password = platform::SecretBytes::take(*password);

  // Three outcomes: an error when the pin does not match, no choice when there is no certificate
  // text, and otherwise the text to write.
  std::expected<std::optional<WalletChoice>, ConnectorError> chosen = wallet_choice(settings.tls);
  if (!chosen) co_return OracleOpened(std::unexpect, std::move(chosen.error()));
  const std::optional<WalletChoice>& choice = *chosen;
  std::shared_ptr<const platform::PrivateFolder> wallet;
  if (choice) {
    const std::shared_ptr<platform::TokenSource> names = options.names ? options.names : platform::secure_token_source();
    const std::filesystem::path parent =
        options.temporary_folder ? *options.temporary_folder : std::filesystem::temp_directory_path();
    std::expected<platform::PrivateFolder, std::error_code> made =
        platform::PrivateFolder::create_named(wallet_folder_name(*names), parent);
    if (!made) co_return OracleOpened(std::unexpect, connect_error_from_kind(ConnectorErrorKind::unknown));
    auto folder = std::make_shared<const platform::PrivateFolder>(std::move(*made));
    // Must be written before the connect job starts, since the connect strings point the client at
    // this folder.
    if (!folder->write_file("ewallet.pem", choice->pem)) {
      co_return OracleOpened(std::unexpect, connect_error_from_kind(ConnectorErrorKind::unknown));
    }
    wallet = std::move(folder);
  }

  // Port 0 stands for "not set" and becomes 1521, the usual port of an Oracle listener.
  const std::uint16_t port = settings.port != 0 ? settings.port : std::uint16_t{1521};
  // With a pin the wallet trusts one certificate only, so the server is known by that and not by
  // its name. This allows connecting by address: two checked addresses give two connect strings,
  // whereas a checked name gives just one.
  const bool name_checked = !(choice && choice->pinned);
  std::vector<std::string> connect_strings;
  for (const std::string& to : connect_hosts(*host, name_checked, options.addresses)) {
    std::string connect_string = fmt::format("tcps://{}:{}/{}?ssl_server_dn_match={}", to, port, settings.database,
                                             name_checked ? "yes" : "no");
    if (wallet) connect_string += fmt::format("&wallet_location={}", wallet->path().string());
    connect_strings.push_back(std::move(connect_string));
  }

  // The wallet is copied into the job and not moved, because the session below takes its own
  // share. The password is moved, so the job holds the only one passed on.
  OracleConnectJob job{options.binding ? options.binding : unavailable_oracle_binding(),
                       credential->user,
                       std::move(secret_password),
                       std::move(connect_strings),
                       writes_allowed,
                       wallet};
  auto connecting = options.pool->run(std::move(job));
  std::expected<OracleConnected, platform::BlockingJobError> ran = co_await std::move(connecting);
  // The outcome has two layers: the outer one says whether the job ran at all, the inner one
  // whether Oracle accepted the connection. The connection itself is only reached after both
  // tests.
  if (!ran) co_return OracleOpened(std::unexpect, connect_error_from_kind(ConnectorErrorKind::unknown));
  if (!*ran) co_return OracleOpened(std::unexpect, std::move(ran->error()));
  auto link = std::make_shared<OracleLink>(std::move(**ran));
  co_return std::make_unique<OracleSession>(std::move(wallet), std::move(link), std::move(options.pool));
}

}  // namespace qvr::connect
