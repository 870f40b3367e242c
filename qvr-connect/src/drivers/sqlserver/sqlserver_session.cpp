#include "qvr-connect/drivers/sqlserver/sqlserver_session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/deadline.hpp"
#include "platform/secret_bytes.hpp"
#include "qvr-connect/drivers/connect_source.hpp"
#include "qvr-connect/drivers/driver_values.hpp"
#include "drivers/sqlserver/sqlserver_catalog.hpp"
#include "drivers/sqlserver/sqlserver_rows.hpp"
#include "drivers/sqlserver/sqlserver_values.hpp"
#include "query/placeholders.hpp"
#include "qvr-connect/drivers/certificate_probe.hpp"
#include "values/column_info.hpp"
#include "tabrix-core/text/text.hpp"
#include "tesmark/client/operations.hpp"
#include "tesmark/client/run_query.hpp"
#include "tesmark/tds/codec/calendar.hpp"

namespace qvr::connect {

namespace {

namespace asio = boost::asio;
namespace core = tabrix::core;
using asio::ip::tcp;
using tesmark::ColumnValue;

template <class T>
using Expected = std::expected<T, ConnectorError>;

bool is_blank(const std::optional<std::string>& text) {
  return !text || core::trim_white_space(*text).empty();
}

ConnectorError no_list_parameters() {
  return invalid_value_error("SQL Server has no list parameters; send the list delimited.");
}

ConnectorError too_many_digits() { return invalid_value_error("The number has more than 38 digits."); }

// The NULL of the SQL type the kind's values are declared as, so that the server sees a NULL date
// as a date and not as a text.
ColumnValue typed_null(connect::ColumnKind kind) {
  switch (kind) {
    case connect::ColumnKind::Integer: return ColumnValue::null<std::int64_t>();
    case connect::ColumnKind::Decimal: return ColumnValue::null<tesmark::Numeric>();
    case connect::ColumnKind::Float: return ColumnValue::null<double>();
    case connect::ColumnKind::Boolean: return ColumnValue::null<bool>();
    case connect::ColumnKind::Date: return ColumnValue::null<tesmark::Date>();
    case connect::ColumnKind::DateTime: return ColumnValue::null<tesmark::DateTime2>();
    case connect::ColumnKind::DateTimeOffset: return ColumnValue::null<tesmark::DateTimeOffset>();
    case connect::ColumnKind::Time: return ColumnValue::null<tesmark::Time>();
    case connect::ColumnKind::Guid: return ColumnValue::null<tesmark::Guid>();
    case connect::ColumnKind::Text:
    case connect::ColumnKind::Unsupported: break;
  }
  return ColumnValue::null<std::string>();
}

// A decimal wider than the connector's own, in plain or exponent notation (as the write values
// accept it), as the server's numeric of at most 38 digits, exactly.
Expected<tesmark::Numeric> wide_numeric(std::string_view text) {
  std::size_t at = 0;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  std::string digits;
  std::int64_t fraction = 0;
  bool in_fraction = false;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '.' && !in_fraction) {
      in_fraction = true;
    } else if (c >= '0' && c <= '9') {
      digits.push_back(c);
      fraction += in_fraction ? 1 : 0;
    } else {
      break;
    }
  }
  std::int64_t exponent = 0;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    bool down = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) down = text[at++] == '-';
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
      exponent = exponent * 10 + (text[at] - '0');
      // Far beyond any 38-digit number: refused below, without overflowing here.
      if (exponent > 100'000) return std::unexpected(too_many_digits());
    }
    if (down) exponent = -exponent;
  }
  if (digits.empty() || at != text.size()) return std::unexpected(invalid_value_error("The number is not valid."));
  std::int64_t scale = fraction - exponent;
  const std::size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return tesmark::Numeric{0, 0};
  digits.erase(0, first);
  while (scale > 0 && digits.back() == '0') {
    digits.pop_back();
    --scale;
  }
  if (scale < 0) {
    if (-scale > 38) return std::unexpected(too_many_digits());
    digits.append(static_cast<std::size_t>(-scale), '0');
    scale = 0;
  }
  if (digits.size() > 38 || scale > 38) return std::unexpected(too_many_digits());
  __int128 value = 0;
  for (const char c : digits) value = value * 10 + (c - '0');
  return tesmark::Numeric{negative ? -value : value, static_cast<std::uint8_t>(scale)};
}

Expected<void> append_param(std::vector<ColumnValue>& values, const ParamValue& value) {
  if (const auto* single = std::get_if<SourceValue>(&value)) {
    bind_param_value(values, *single);
  } else if (const auto* null = std::get_if<TypedNull>(&value)) {
    values.push_back(typed_null(null->kind));
  } else if (const auto* wide = std::get_if<DecimalText>(&value)) {
    Expected<tesmark::Numeric> number = wide_numeric(wide->text);
    if (!number) return std::unexpected(std::move(number.error()));
    values.push_back(ColumnValue::of(*number));
  } else {
    return std::unexpected(no_list_parameters());
  }
  return {};
}

// A wait that the command time-out ended is the server being slow, not the connection lost; the
// deadline alone leaves the connection out of sync, which tells it from the socket's own time-out.
ConnectorError session_error(tesmark::Connection& connection, tesmark::TdsError error) {
  const bool deadline_passed = error.kind() == tesmark::TdsError::Kind::Io &&
                               error.io_kind() == tesmark::IoErrorKind::TimedOut &&
                               *connection.transport().guards().out_of_sync;
  if (deadline_passed) return connect_error_from_kind(ConnectorErrorKind::timeout);
  return sqlserver_error_to_connect_error(std::move(error));
}

// Sends `text` as a batch and reads its whole answer, dropping any rows.
asio::awaitable<Expected<void>> run_batch(tesmark::Connection& connection, std::string_view text) {
  auto sending = tesmark::batch_query(connection, text);
  std::expected<tesmark::ResultStream, tesmark::TdsError> stream = co_await std::move(sending);
  if (!stream) co_return std::unexpected(session_error(connection, std::move(stream.error())));
  auto reading = tesmark::collect_result_sets(*stream);
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(session_error(connection, std::move(read.error())));
  co_return Expected<void>{};
}

// Most rows a read takes from the stream and hands over at once: few enough that the batch's
// values stay in the first-level cache (a batch of 256 four-column rows read slower than one of 32).
constexpr std::size_t kSqlServerRowBurst = 32;

// Hands `burst` over in order, waiting while the queue is full, and empties it; false once the
// consumer is gone. Each row offered counts in `taken`, the one a gone consumer refused too.
asio::awaitable<bool> hand_over_cells(RowSender& rows, std::vector<TextRow>& burst, std::uint64_t& taken) {
  bool open = true;
  for (std::size_t at = 0; at < burst.size();) {
    const std::size_t queued = rows.try_send_some(std::span(burst).subspan(at));
    at += queued;
    taken += queued;
    if (at == burst.size()) break;
    ++taken;
    auto handing = rows.send(std::move(burst[at++]));
    if (!co_await std::move(handing)) {
      open = false;
      break;
    }
  }
  burst.clear();
  co_return open;
}

// Rows of the first result set onto `rows`, those received already by the batch and the others
// one at a time, until the set ends, the cap is reached after a row, or the consumer is gone.
asio::awaitable<Expected<ReadOutcome>> stream_sqlserver_read(tesmark::Connection& connection,
                                                             const PreparedRead& read, RowSender rows) {
  Expected<tesmark::Query> query = sqlserver_statement(read.statement, read.params);
  if (!query) co_return std::unexpected(std::move(query.error()));
  auto sending = tesmark::run_query(std::move(*query), connection);
  std::expected<tesmark::ResultStream, tesmark::TdsError> stream = co_await std::move(sending);
  if (!stream) co_return std::unexpected(session_error(connection, std::move(stream.error())));

  std::uint64_t taken = 0;
  std::size_t result_sets = 0;
  tesmark::ResultRead item;
  tesmark::ResultRowBatch batch;
  std::vector<TextRow> burst;
  for (;;) {
    // Rows already received are taken without a wait, by the batch (only the first result set's
    // rows come before the loop ends); only a row still on the wire is awaited.
    const auto most = static_cast<std::size_t>(std::min<std::uint64_t>(kSqlServerRowBurst, read.row_cap - taken));
    if (try_next_result_rows(*stream, batch, most) != 0) {
      for (const tesmark::TokenRow& row : batch.taken()) burst.push_back(tds_row_to_cells(batch.columns, row.data));
      auto handing = hand_over_cells(rows, burst, taken);
      // A gone consumer ends the read quietly.
      if (!co_await std::move(handing)) break;
      if (taken >= read.row_cap) break;
      continue;
    }
    if (!try_next_result_item(*stream, item)) {
      auto next = tesmark::next_result_item(*stream);
      item = co_await std::move(next);
    }
    if (!item) co_return std::unexpected(session_error(connection, std::move(item.error())));
    if (!item->has_value()) break;
    if (std::holds_alternative<tesmark::ResultSetStart>(**item)) {
      if (++result_sets == 2) break;
      continue;
    }
    TextRow cells = tds_row_to_cells(std::get<tesmark::ResultRow>(**item));
    ++taken;
    auto handing = rows.send(std::move(cells));
    auto handed = co_await std::move(handing);
    // A gone consumer ends the read quietly; the row offered to it still counts.
    if (!handed) break;
    if (taken >= read.row_cap) break;
  }
  co_return ReadOutcome{taken};
}

// The session once signed in; a plain value, so that a deadline can race it.
asio::awaitable<std::expected<std::unique_ptr<SqlServerSession>, tesmark::TdsError>> establish(tesmark::Config config,
                                                                                               tcp::socket socket) {
  auto establishing = tesmark::establish_connection(std::move(config), std::move(socket));
  std::expected<tesmark::Connection, tesmark::TdsError> connection = co_await std::move(establishing);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  co_return std::make_unique<SqlServerSession>(std::move(*connection), co_await asio::this_coro::executor);
}

// `operation` run on `strand` and awaited, its caller's cancellation passed on.
template <class T>
asio::awaitable<T> on_strand(const asio::strand<asio::any_io_executor>& strand, asio::awaitable<T> operation) {
  co_return co_await asio::co_spawn(strand, std::move(operation), asio::use_awaitable);
}

asio::awaitable<Expected<ReadOutcome>> read_in_session(tesmark::Connection& connection, const PreparedRead& read,
                                                       RowSender rows) {
  // The cap holds at 0 too: no row to hand over, so nothing is asked of the server.
  if (read.row_cap == 0) co_return ReadOutcome{0};
  if (!read.roll_back) {
    auto reading = stream_sqlserver_read(connection, read, std::move(rows));
    co_return co_await std::move(reading);
  }
  {
    auto beginning = run_batch(connection, kSqlServerBeginRead);
    Expected<void> begun = co_await std::move(beginning);
    // No read runs and no rollback is sent; the sender goes with this frame, ending the consumer.
    if (!begun) co_return std::unexpected(std::move(begun.error()));
  }
  auto reading = stream_sqlserver_read(connection, read, std::move(rows));
  Expected<ReadOutcome> outcome = co_await std::move(reading);
  auto rolling = run_batch(connection, kSqlServerRollback);
  Expected<void> rolled = co_await std::move(rolling);
  // The read's own failure says more than the rollback's that may follow from it.
  if (!outcome) co_return outcome;
  if (!rolled) co_return std::unexpected(std::move(rolled.error()));
  co_return outcome;
}

asio::awaitable<Expected<std::uint64_t>> execute_in_session(tesmark::Connection& connection, const std::string& sql,
                                                            const std::vector<SqlParam>& params) {
  Expected<tesmark::Query> query = sqlserver_statement(sql, params);
  if (!query) co_return std::unexpected(std::move(query.error()));
  auto running = tesmark::execute(connection, std::move(query->text), std::move(query->values));
  std::expected<std::uint64_t, tesmark::TdsError> count = co_await std::move(running);
  if (!count) co_return std::unexpected(session_error(connection, std::move(count.error())));
  co_return *count;
}

}  // namespace

std::expected<tesmark::Config, ConnectorError> sqlserver_config(const core::Connection& connection,
                                                                std::optional<std::span<const std::uint8_t>> secret,
                                                                bool writes_allowed) {
  const core::ConnectionSpec& settings = connection.settings;
  tesmark::Config config;
  config.host = std::string(trimmed_server_name(settings.host));
  config.port = settings.port != 0 ? settings.port : std::uint16_t{1433};
  if (!settings.database.empty()) config.database = settings.database;
  config.app_name = std::string(kSqlServerApplicationName);
  config.encryption = tesmark::EncryptionMode::Required;
  config.read_only_intent = !writes_allowed;

  const core::TlsSettings& tls = settings.tls;
  if (tls.trust_server_certificate) {
    (void)config.trust_cert();
  } else if (!is_blank(tls.pinned_thumbprint)) {
    config.pin_server_certificate(*tls.pinned_thumbprint);
  } else if (!is_blank(tls.ca_pem)) {
    // Added to the system's roots, not in their place; nothing else was trusted yet, so it is taken.
    (void)config.trust_cert_ca_bundle(std::vector<std::uint8_t>(tls.ca_pem->begin(), tls.ca_pem->end()));
  }

  if (std::holds_alternative<core::NoCredential>(connection.credential)) {
    return std::unexpected(connect_error(ConnectorErrorKind::invalidInput, "SQL Server needs a sign-in."));
  }
  if (std::holds_alternative<core::IntegratedCredential>(connection.credential)) {
    // Integrated sign-in needs the operating system's security package, which only Windows has.
    return std::unexpected(connect_error(ConnectorErrorKind::operationNotAllowed,
                                         "Integrated sign-in to SQL Server needs Windows; sign in with a user name "
                                         "and password."));
  }
  std::expected<std::string, ConnectorError> password = require_password(connection.credential, secret);
  if (!password) return std::unexpected(std::move(password.error()));
  config.sign_in = tesmark::SqlServerLogin{std::get<core::PasswordCredential>(connection.credential).user,
                                           platform::SecretBytes::take(*password)};
  return config;
}

std::expected<tesmark::Query, ConnectorError> sqlserver_statement(std::string_view sql,
                                                                 std::span<const SqlParam> params) {
  RewrittenStatement rewritten = rewrite_named_parameters(core::SourceType::SqlServer, sql, '@', params, PlaceholderStyle::SqlServer);
  tesmark::Query query{std::move(rewritten.text), {}};
  query.values.reserve(rewritten.values.size());
  for (const ParamValue& value : rewritten.values) {
    Expected<void> appended = append_param(query.values, value);
    if (!appended) return std::unexpected(std::move(appended.error()));
  }
  return query;
}

SqlServerSession::SqlServerSession(tesmark::Connection connection, asio::any_io_executor executor)
    : connection_(std::move(connection)), strand_(asio::make_strand(std::move(executor))) {}

SqlServerSession::~SqlServerSession() = default;

SessionResult<std::string> SqlServerSession::current_user() {
  co_return co_await on_strand(strand_, sqlserver_current_user(connection_));
}

SessionResult<std::vector<std::string>> SqlServerSession::list_databases() {
  co_return co_await on_strand(strand_, sqlserver_list_databases(connection_));
}

SessionResult<std::vector<SourceObject>> SqlServerSession::list_database_objects() {
  co_return co_await on_strand(strand_, sqlserver_list_database_objects(connection_));
}

SessionResult<std::optional<connect::ObjectDescription>> SqlServerSession::describe_object(const core::ObjectRef& object,
                                                                                       core::ObjectKind kind) {
  co_return co_await on_strand(strand_, sqlserver_describe_object(connection_, object, kind));
}

SessionResult<std::optional<std::vector<connect::ColumnDescription>>> SqlServerSession::describe_query(
    const std::string& sql, const std::vector<SqlParam>& params) {
  co_return co_await on_strand(strand_, sqlserver_describe_query(connection_, sql, params));
}

SessionResult<ReadOutcome> SqlServerSession::run_read(const PreparedRead& read, RowSender rows) {
  co_return co_await on_strand(strand_, read_in_session(connection_, read, std::move(rows)));
}

SessionResult<void> SqlServerSession::begin_write() {
  co_return co_await on_strand(strand_, run_batch(connection_, kSqlServerBeginWrite));
}

SessionResult<std::uint64_t> SqlServerSession::execute_statement(const std::string& sql,
                                                                 const std::vector<SqlParam>& params) {
  co_return co_await on_strand(strand_, execute_in_session(connection_, sql, params));
}

SessionResult<void> SqlServerSession::commit() {
  co_return co_await on_strand(strand_, run_batch(connection_, kSqlServerCommit));
}

SessionResult<void> SqlServerSession::rollback() {
  co_return co_await on_strand(strand_, run_batch(connection_, kSqlServerRollback));
}

asio::awaitable<std::expected<std::unique_ptr<SqlServerSession>, ConnectorError>> open_sqlserver_session(
    const core::Connection& connection, std::optional<std::span<const std::uint8_t>> secret, bool writes_allowed,
    platform::ResolvedAddresses addresses, SqlServerOpenOptions options) {
  using Result = std::expected<std::unique_ptr<SqlServerSession>, ConnectorError>;
  std::expected<tesmark::Config, ConnectorError> config = sqlserver_config(connection, secret, writes_allowed);
  if (!config) co_return Result(std::unexpect, std::move(config.error()));
  const std::shared_ptr<platform::Clock> clock = options.clock ? options.clock : platform::real_clock();
  config->clock = clock;

  auto connecting =
      open_probe_socket(addresses, *clock, std::chrono::duration_cast<platform::Clock::duration>(options.connect_timeout));
  std::expected<tcp::socket, ConnectorError> connected = co_await std::move(connecting);
  if (!connected) co_return Result(std::unexpect, std::move(connected.error()));
  tcp::socket socket = std::move(*connected);

  const std::chrono::nanoseconds handshake = config->handshake_timeout.value_or(std::chrono::seconds(15));
  const platform::Clock::time_point handshake_by =
      clock->now() + std::chrono::duration_cast<platform::Clock::duration>(handshake);
  auto establishing = platform::with_deadline(*clock, handshake_by, establish(std::move(*config), std::move(socket)));
  std::optional<std::expected<std::unique_ptr<SqlServerSession>, tesmark::TdsError>> established =
      co_await std::move(establishing);
  // An unfinished handshake is the server not answering as a SQL Server would: unreachable.
  if (!established) co_return Result(std::unexpect, connect_error_from_kind(ConnectorErrorKind::unreachable));
  if (!*established) co_return Result(std::unexpect, sqlserver_error_to_connect_error(std::move(established->error())));
  co_return std::move(**established);
}

}  // namespace qvr::connect
