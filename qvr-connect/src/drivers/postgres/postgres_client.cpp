#include "qvr-connect/drivers/postgres/postgres_client.hpp"

#include <fmt/format.h>

#include <libpq-fe.h>

#include <fcntl.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <functional>
#include <span>
#include <string_view>
#include <utility>

#include "postgres_cancel.hpp"
#include "drivers/postgres/postgres_copy_text.hpp"
#include "values/secret_masking.hpp"
#include "tabrix-core/trace.hpp"

namespace qvr::connect {

namespace asio = boost::asio;
namespace trace = tabrix::core::trace;

namespace {

constexpr std::string_view kConnectionEndedFields[] = {"error"};
constexpr trace::EventDef kConnectionEnded{trace::Level::Debug, "qvr_connect::drivers::postgres",
                                           "postgres connection ended", kConnectionEndedFields, __FILE__, __LINE__};
constexpr std::string_view kCancelUnansweredFields[] = {"timeout_ms"};
constexpr trace::EventDef kCancelUnanswered{trace::Level::Warn, "qvr_connect::drivers::postgres",
                                            "postgres cancel unanswered; connection closed", kCancelUnansweredFields,
                                            __FILE__, __LINE__};

// The server's notices (and the error report of a backend that is ending) would otherwise be
// printed on the program's standard error by libpq.
void drop_notice(void*, const char*) {}

struct ResultFree {
  void operator()(PGresult* r) const noexcept { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultFree>;

// The types libpq hands over as the texts the catalog queries want.
bool is_text_type(Oid type) {
  constexpr std::array<Oid, 5> kTextTypes{25 /* text */, 1043 /* varchar */, 1042 /* bpchar */, 19 /* name */,
                                          18 /* char */};
  for (Oid t : kTextTypes) {
    if (t == type) return true;
  }
  return false;
}

}  // namespace

bool postgres_output_is_cast_text(std::uint32_t oid) {
  // bytea, int8, int2, int4, text, oid, json, float4, float8, varchar, date, time, timestamp,
  // timestamptz, interval, timetz, numeric, uuid, jsonb.
  constexpr std::array<std::uint32_t, 19> kTypes{17,   20,   21,   23,   25,   26,   114,  700,  701, 1043,
                                                 1082, 1083, 1114, 1184, 1186, 1266, 1700, 2950, 3802};
  return std::find(kTypes.begin(), kTypes.end(), oid) != kTypes.end();
}

namespace {

// Whether an error that ended a COPY before its rows is the server refusing `COPY (query)` itself.
// An error raised inside a function the query calls (it has a context) is not: the planner may have
// run that function already, and reading again would run its side effects twice.
bool copy_refused(const PGresult* result) {
  const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  if (state == nullptr) return false;
  const char* context = PQresultErrorField(result, PG_DIAG_CONTEXT);
  if (context != nullptr && *context != '\0') return false;
  const std::string_view code(state);
  return code.starts_with("42") || code == "0A000";
}

// Which columns of `result` are of a text type.
std::vector<bool> text_columns(const PGresult* result) {
  const int columns = PQnfields(result);
  std::vector<bool> out(static_cast<std::size_t>(columns));
  for (int c = 0; c < columns; ++c) out[static_cast<std::size_t>(c)] = is_text_type(PQftype(result, c));
  return out;
}

// Row `r` of `result`, each cell a text of a text-typed column, none otherwise.
TextRow text_row(const PGresult* result, int r, const std::vector<bool>& text_column) {
  TextRow row(text_column.size());
  for (std::size_t c = 0; c < text_column.size(); ++c) {
    const int column = static_cast<int>(c);
    if (!text_column[c] || PQgetisnull(result, r, column) != 0) continue;
    row[c].emplace(PQgetvalue(result, r, column), static_cast<std::size_t>(PQgetlength(result, r, column)));
  }
  return row;
}

void append_text_rows(const PGresult* result, std::vector<TextRow>& rows) {
  const std::vector<bool> text_column = text_columns(result);
  const int count = PQntuples(result);
  rows.reserve(rows.size() + static_cast<std::size_t>(count));
  for (int r = 0; r < count; ++r) rows.push_back(text_row(result, r, text_column));
}

// Most rows of a burst a read hands over at once.
constexpr std::size_t kRowBurst = 256;

// Hands `burst` over in order, waiting while the queue is full, and empties it; false once the
// receiver is gone (the rest are dropped).
asio::awaitable<bool> hand_over_rows(RowSender& rows, std::vector<TextRow>& burst, std::uint64_t& sent) {
  std::size_t at = 0;
  while (at < burst.size()) {
    const std::size_t taken = rows.try_send_some(std::span(burst).subspan(at));
    at += taken;
    sent += taken;
    if (at == burst.size()) break;
    asio::awaitable<std::expected<void, platform::Undelivered<TextRow>>> send = rows.send(std::move(burst[at]));
    std::expected<void, platform::Undelivered<TextRow>> delivered = co_await std::move(send);
    if (!delivered) {
      burst.clear();
      co_return false;
    }
    ++at;
    ++sent;
  }
  burst.clear();
  co_return true;
}

std::uint64_t affected_rows(const PGresult* result) {
  const char* text = PQcmdTuples(const_cast<PGresult*>(result));
  std::uint64_t n = 0;
  for (; text != nullptr && *text >= '0' && *text <= '9'; ++text) n = n * 10 + static_cast<std::uint64_t>(*text - '0');
  return n;
}

std::string trimmed_message(const char* message) {
  std::string text = message != nullptr ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

PostgresClientError postgres_connection_error(const pg_conn* conn) {
  return {std::nullopt, trimmed_message(PQerrorMessage(conn))};
}

PostgresClientError postgres_result_error(const pg_result* result) {
  PostgresClientError out{std::nullopt, trimmed_message(PQresultErrorMessage(result))};
  // libpq marks the errors it makes itself (a lost connection) with no state of the server's.
  if (const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE); state != nullptr && *state != '\0') {
    out.sqlstate = state;
  }
  return out;
}

std::shared_ptr<PostgresClient> PostgresClient::adopt(pg_conn* conn, asio::any_io_executor executor,
                                                      std::shared_ptr<platform::TokenSource> names,
                                                      std::shared_ptr<platform::Clock> clock,
                                                      std::chrono::milliseconds cancel_timeout) {
  return std::shared_ptr<PostgresClient>(
      new PostgresClient(conn, std::move(executor), std::move(names), std::move(clock), cancel_timeout));
}

PostgresClient::PostgresClient(pg_conn* conn, asio::any_io_executor executor,
                               std::shared_ptr<platform::TokenSource> names, std::shared_ptr<platform::Clock> clock,
                               std::chrono::milliseconds cancel_timeout)
    : conn_(conn),
      names_(std::move(names)),
      clock_(std::move(clock)),
      cancel_timeout_(cancel_timeout),
      strand_(asio::make_strand(std::move(executor))),
      socket_(strand_) {
  PQsetNoticeProcessor(conn_, drop_notice, nullptr);
  if (std::optional<PostgresCancelTarget> target = postgres_cancel_target(conn_)) {
    cancel_target_ = std::make_shared<const PostgresCancelTarget>(std::move(*target));
  }
  // Sends then never block: what does not fit the socket waits in libpq's buffer for `PQflush`.
  PQsetnonblocking(conn_, 1);
  // A copy of libpq's socket, so that the reactor never holds a descriptor number that libpq has
  // closed (and the system may have given to someone else) when it sees the connection end.
  const int copy = ::fcntl(PQsocket(conn_), F_DUPFD_CLOEXEC, 0);
  boost::system::error_code ignored;
  if (copy >= 0) socket_.assign(copy, ignored);
}

PostgresClient::~PostgresClient() { close_connection(); }

void PostgresClient::close_connection() {
  if (conn_ == nullptr) return;
  boost::system::error_code ignored;
  socket_.close(ignored);
  PQfinish(conn_);
  conn_ = nullptr;
  ended_ = true;
}

void PostgresClient::watch() {
  asio::dispatch(strand_, [self = shared_from_this()] { self->arm_watch(); });
}

void PostgresClient::arm_watch() {
  if (busy_ || ended_ || !socket_.is_open()) return;
  const std::uint64_t generation = ++watch_generation_;
  // The wait holds the client only weakly: a session that lets go of it closes the connection even
  // while its socket is watched.
  socket_.async_wait(asio::posix::descriptor_base::wait_read,
                     asio::bind_executor(strand_, [weak = weak_from_this(), generation](boost::system::error_code ec) {
                       if (ec) return;
                       if (auto self = weak.lock()) self->on_idle_readable(generation);
                     }));
}

void PostgresClient::on_idle_readable(std::uint64_t generation) {
  // A wait that completed just before an operation took the socket, or a stale one, reads nothing:
  // the operation's own reads must see every byte.
  if (busy_ || ended_ || generation != watch_generation_) return;
  if (PQconsumeInput(conn_) == 0) {
    end_with_error();
    return;
  }
  while (PGnotify* note = PQnotifies(conn_)) PQfreemem(note);
  if (PQstatus(conn_) == CONNECTION_BAD) {
    end_with_error();
    return;
  }
  arm_watch();
}

void PostgresClient::end_with_error() {
  ended_ = true;
  log_postgres_connection_end([this] { return postgres_connection_error(conn_).text; });
  // libpq keeps the connection, so that later operations fail with its own report of the loss.
  boost::system::error_code ignored;
  socket_.close(ignored);
}

void PostgresClient::begin_operation() {
  busy_ = true;
  if (socket_.is_open()) socket_.cancel();
}

void PostgresClient::finish_operation() {
  busy_ = false;
  if (conn_ != nullptr && PQstatus(conn_) == CONNECTION_BAD) {
    // Lost while the operation ran: the same end, logged once, as one the watch sees.
    if (!ended_) end_with_error();
    return;
  }
  arm_watch();
}

asio::awaitable<bool> PostgresClient::flush_and_read() {
  boost::system::error_code ec;
  for (;;) {
    const int flushed = PQflush(conn_);
    if (flushed < 0) co_return false;
    if (flushed == 0) break;
    // What the server sent meanwhile is read as well, as libpq asks of a caller whose flush waits.
    co_await socket_.async_wait(asio::posix::descriptor_base::wait_write, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    if (PQconsumeInput(conn_) == 0) co_return false;
  }
  while (PQisBusy(conn_) != 0) {
    co_await socket_.async_wait(asio::posix::descriptor_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    if (PQconsumeInput(conn_) == 0) co_return false;
  }
  co_return true;
}

asio::awaitable<std::expected<void, ConnectorError>> PostgresClient::execute_batch(std::string sql) {
  asio::awaitable<std::expected<void, ConnectorError>> op = batch_on_strand(std::move(sql));
  co_return co_await asio::co_spawn(strand_, std::move(op), asio::use_awaitable);
}

asio::awaitable<std::expected<std::vector<TextRow>, ConnectorError>> PostgresClient::query_text(
    std::string sql, std::vector<std::string> params) {
  asio::awaitable<std::expected<std::vector<TextRow>, ConnectorError>> op =
      query_on_strand(std::move(sql), std::move(params));
  co_return co_await asio::co_spawn(strand_, std::move(op), asio::use_awaitable);
}

asio::awaitable<std::optional<PostgresClientError>> PostgresClient::exchange(std::function<int(pg_conn*)> send,
                                                                             std::function<void(const pg_result*)> take) {
  const auto keep = shared_from_this();
  if (conn_ == nullptr) co_return closed_error();
  begin_operation();
  std::optional<PostgresClientError> failure;
  if (send(conn_) == 0) {
    failure = postgres_connection_error(conn_);
  } else {
    failure = co_await receive_results(take);
  }
  finish_operation();
  co_return failure;
}

asio::awaitable<std::optional<PostgresClientError>> PostgresClient::receive_results(
    const std::function<void(const pg_result*)>& take) {
  std::optional<PostgresClientError> failure;
  // Every result is read, also after a failure, so that the connection is ready for the next
  // operation.
  for (;;) {
    if (!co_await flush_and_read()) {
      if (!failure) failure = postgres_connection_error(conn_);
      break;
    }
    ResultPtr result(PQgetResult(conn_));
    if (!result) break;
    if (failure) continue;
    const ExecStatusType status = PQresultStatus(result.get());
    if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
      take(result.get());
    } else if (status != PGRES_EMPTY_QUERY) {
      failure = postgres_result_error(result.get());
    }
  }
  co_return failure;
}

asio::awaitable<std::expected<void, ConnectorError>> PostgresClient::batch_on_strand(std::string sql) {
  std::function<int(pg_conn*)> send = [&sql](pg_conn* conn) { return PQsendQuery(conn, sql.c_str()); };
  std::function<void(const pg_result*)> take = [](const pg_result*) {};
  std::optional<PostgresClientError> failure = co_await exchange(std::move(send), std::move(take));
  if (failure) co_return std::unexpected(postgres_error_to_connect_error(*failure));
  co_return std::expected<void, ConnectorError>{};
}

asio::awaitable<std::expected<std::vector<TextRow>, ConnectorError>> PostgresClient::query_on_strand(
    std::string sql, std::vector<std::string> params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const std::string& p : params) values.push_back(p.c_str());
  // Parameters without a stated type are sent as text and typed by the server from the statement;
  // all travel and come back in the text format.
  std::function<int(pg_conn*)> send = [&sql, &values](pg_conn* conn) {
    return PQsendQueryParams(conn, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                             nullptr, 0);
  };
  std::vector<TextRow> rows;
  std::function<void(const pg_result*)> take = [&rows](const pg_result* result) { append_text_rows(result, rows); };
  std::optional<PostgresClientError> failure = co_await exchange(std::move(send), std::move(take));
  if (failure) co_return std::unexpected(postgres_error_to_connect_error(*failure));
  co_return rows;
}

asio::awaitable<std::expected<PostgresPrepared, ConnectorError>> PostgresClient::run_prepared(
    std::string sql, std::vector<std::optional<std::string>> params, bool execute) {
  asio::awaitable<std::expected<PostgresPrepared, ConnectorError>> op =
      prepared_on_strand(std::move(sql), std::move(params), execute);
  co_return co_await asio::co_spawn(strand_, std::move(op), asio::use_awaitable);
}

bool PostgresClient::in_transaction() const {
  if (conn_ == nullptr) return false;
  const PGTransactionStatusType status = PQtransactionStatus(conn_);
  return status == PQTRANS_INTRANS || status == PQTRANS_INERROR;
}

asio::awaitable<std::expected<std::vector<PostgresResultColumn>, ConnectorError>> PostgresClient::prepare_checked(
    const std::string& sql, std::size_t param_count, const std::string& name, std::vector<std::uint32_t>* param_types) {
  using Result = std::expected<std::vector<PostgresResultColumn>, ConnectorError>;
  std::function<int(pg_conn*)> prepare = [&sql, &name](pg_conn* conn) {
    return PQsendPrepare(conn, name.c_str(), sql.c_str(), 0, nullptr);
  };
  std::function<void(const pg_result*)> ignore = [](const pg_result*) {};
  std::optional<PostgresClientError> failure = co_await exchange(std::move(prepare), std::move(ignore));
  if (failure) co_return Result(std::unexpect, postgres_error_to_connect_error(*failure));

  std::vector<PostgresResultColumn> out;
  int expected_params = 0;
  std::function<int(pg_conn*)> describe = [&name](pg_conn* conn) { return PQsendDescribePrepared(conn, name.c_str()); };
  std::function<void(const pg_result*)> described = [&out, &expected_params, param_types](const pg_result* result) {
    expected_params = PQnparams(result);
    if (param_types != nullptr) {
      for (int p = 0; p < expected_params; ++p) param_types->push_back(static_cast<std::uint32_t>(PQparamtype(result, p)));
    }
    const int columns = PQnfields(result);
    for (int c = 0; c < columns; ++c) {
      out.push_back({PQfname(result, c), static_cast<std::uint32_t>(PQftype(result, c))});
    }
  };
  failure = co_await exchange(std::move(describe), std::move(described));
  if (failure) co_return Result(std::unexpect, postgres_error_to_connect_error(*failure));
  // The server's count of placeholders is the truth: a value bound beside one the text lacks
  // would move every later value, or fail in the protocol with a message the user cannot act on.
  if (static_cast<std::size_t>(expected_params) != param_count) {
    co_return Result(std::unexpect, connect_error(ConnectorErrorKind::invalidInput,
                                                  "The statement's parameters do not match its text."));
  }
  co_return out;
}

namespace {

std::vector<const char*> param_pointers(const std::vector<std::optional<std::string>>& params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const std::optional<std::string>& p : params) values.push_back(p ? p->c_str() : nullptr);
  return values;
}

}  // namespace

bool PostgresClient::in_failed_transaction() const {
  return conn_ != nullptr && PQtransactionStatus(conn_) == PQTRANS_INERROR;
}

asio::awaitable<std::expected<PostgresPrepared, ConnectorError>> PostgresClient::prepared_on_strand(
    std::string sql, std::vector<std::optional<std::string>> params, bool execute) {
  using Result = std::expected<PostgresPrepared, ConnectorError>;
  std::expected<std::vector<PostgresResultColumn>, ConnectorError> prepared =
      co_await prepare_checked(sql, params.size());
  if (!prepared) co_return Result(std::unexpect, std::move(prepared.error()));
  PostgresPrepared out;
  out.columns = std::move(*prepared);
  if (!execute) co_return out;

  const std::vector<const char*> values = param_pointers(params);
  std::function<int(pg_conn*)> run = [&values](pg_conn* conn) {
    return PQsendQueryPrepared(conn, "", static_cast<int>(values.size()), values.data(), nullptr, nullptr, 0);
  };
  std::function<void(const pg_result*)> take = [&out](const pg_result* result) {
    append_text_rows(result, out.rows);
    out.affected += affected_rows(result);
  };
  std::optional<PostgresClientError> failure = co_await exchange(std::move(run), std::move(take));
  if (failure) co_return Result(std::unexpect, postgres_error_to_connect_error(*failure));
  co_return out;
}

asio::awaitable<std::expected<std::uint64_t, ConnectorError>> PostgresClient::execute_repeated(
    std::string sql, std::vector<std::optional<std::string>> params) {
  asio::awaitable<std::expected<std::uint64_t, ConnectorError>> op =
      repeated_on_strand(std::move(sql), std::move(params));
  co_return co_await asio::co_spawn(strand_, std::move(op), asio::use_awaitable);
}

// A statement left allocated costs the server memory only; it never runs again, so the outcome
// is not looked at.
asio::awaitable<void> PostgresClient::release_statement(std::string name) {
  const std::string release = "DEALLOCATE " + name;
  std::function<int(pg_conn*)> send = [&release](pg_conn* conn) { return PQsendQuery(conn, release.c_str()); };
  std::function<void(const pg_result*)> ignore = [](const pg_result*) {};
  std::optional<PostgresClientError> ignored = co_await exchange(std::move(send), std::move(ignore));
  (void)ignored;
}

asio::awaitable<std::expected<std::uint64_t, ConnectorError>> PostgresClient::repeated_on_strand(
    std::string sql, std::vector<std::optional<std::string>> params) {
  using Result = std::expected<std::uint64_t, ConnectorError>;
  if (!repeated_ || repeated_->sql != sql) {
    if (repeated_) {
      std::string name = std::move(repeated_->name);
      repeated_.reset();
      co_await release_statement(std::move(name));
    }
    if (repeated_token_ == 0) {
      std::array<std::uint8_t, 8> bytes{};
      names_->fill(bytes);
      for (const std::uint8_t b : bytes) repeated_token_ = (repeated_token_ << 8) | b;
      repeated_token_ |= 1;
    }
    // A fresh name each time: a name whose deallocation failed is never prepared again.
    RepeatedStatement statement{sql, fmt::format("qvr_repeated_{:016x}_{}", repeated_token_, ++repeated_names_),
                                params.size()};
    std::expected<std::vector<PostgresResultColumn>, ConnectorError> prepared =
        co_await prepare_checked(statement.sql, statement.param_count, statement.name);
    if (!prepared) {
      // The server may hold the name already (a text refused for its placeholder count).
      co_await release_statement(std::move(statement.name));
      co_return Result(std::unexpect, std::move(prepared.error()));
    }
    repeated_ = std::move(statement);
  } else if (repeated_->param_count != params.size()) {
    co_return Result(std::unexpect, connect_error(ConnectorErrorKind::invalidInput,
                                                  "The statement's parameters do not match its text."));
  }
  const std::vector<const char*> values = param_pointers(params);
  const std::string& name = repeated_->name;
  std::function<int(pg_conn*)> run = [&values, &name](pg_conn* conn) {
    return PQsendQueryPrepared(conn, name.c_str(), static_cast<int>(values.size()), values.data(), nullptr, nullptr,
                               0);
  };
  std::uint64_t affected = 0;
  std::function<void(const pg_result*)> take = [&affected](const pg_result* result) {
    affected += affected_rows(result);
  };
  std::optional<PostgresClientError> failure = co_await exchange(std::move(run), std::move(take));
  if (failure) co_return Result(std::unexpect, postgres_error_to_connect_error(*failure));
  co_return affected;
}

asio::awaitable<std::expected<std::uint64_t, ConnectorError>> PostgresClient::stream_prepared(
    std::string sql, std::vector<std::optional<std::string>> params, RowSender& rows,
    std::optional<std::string> as_text) {
  asio::awaitable<std::expected<std::uint64_t, ConnectorError>> op =
      stream_on_strand(std::move(sql), std::move(params), rows, std::move(as_text));
  co_return co_await asio::co_spawn(strand_, std::move(op), asio::use_awaitable);
}

asio::awaitable<void> PostgresClient::cancel_running() {
  const std::shared_ptr<const PostgresCancelTarget> target = cancel_target_;
  const bool taken = target && co_await send_postgres_cancel(*target, *clock_, cancel_timeout_);
  if (taken || conn_ == nullptr) co_return;
  // Reading on would wait for the rest of a query the server was never told to stop, for as
  // long as it runs: a closed connection ends it on the server as soon as it sends again.
  trace::emit_if_enabled(kCancelUnanswered, static_cast<std::uint64_t>(cancel_timeout_.count()));
  cancel_unanswered_ = true;
  close_connection();
}

PostgresClientError PostgresClient::closed_error() const {
  if (cancel_unanswered_) {
    return {std::nullopt, "the server did not take the cancel of a stopped read in time (timed out); the "
                          "connection was closed"};
  }
  return {std::nullopt, "connection closed"};
}

asio::awaitable<std::expected<std::uint64_t, ConnectorError>> PostgresClient::stream_on_strand(
    std::string sql, std::vector<std::optional<std::string>> params, RowSender& rows,
    std::optional<std::string> as_text) {
  using Result = std::expected<std::uint64_t, ConnectorError>;
  const auto keep = shared_from_this();
  if (conn_ == nullptr) {
    co_return Result(std::unexpect, postgres_error_to_connect_error(closed_error()));
  }
  std::vector<std::uint32_t> param_types;
  std::expected<std::vector<PostgresResultColumn>, ConnectorError> prepared =
      co_await prepare_checked(sql, params.size(), {}, &param_types);
  if (!prepared) co_return Result(std::unexpect, std::move(prepared.error()));
  const auto output_is_cast_text = [](const PostgresResultColumn& column) {
    return postgres_output_is_cast_text(column.type_oid);
  };
  // Read as given, every column is a text; cast, every column is of type text.
  const bool all_texts = as_text.has_value();
  if (as_text && !std::all_of(prepared->begin(), prepared->end(), output_is_cast_text)) {
    sql = std::move(*as_text);
    param_types.clear();
    prepared = co_await prepare_checked(sql, params.size(), {}, &param_types);
    if (!prepared) co_return Result(std::unexpect, std::move(prepared.error()));
  }
  std::vector<bool> text_column;
  text_column.reserve(prepared->size());
  for (const PostgresResultColumn& column : *prepared)
    text_column.push_back(all_texts || is_text_type(column.type_oid));

  begin_operation();
  // A query comes over as COPY sends it, one message per row, rather than as a result libpq builds
  // and frees for every row. COPY takes no parameters: a row cap is written into its text, which
  // keeps its meaning only where the server typed each placeholder as text (as the session's are).
  // Only where the server reads the text as the lexer does: in UTF-8 (in a client encoding such as
  // SJIS a backslash byte can end a character, so neither COPY's escapes nor a string's end could be
  // trusted) and with standard_conforming_strings on (off, a backslash escapes a quote in any
  // string). COPY goes as an extended-protocol statement, which the server refuses to split into two.
  constexpr std::uint32_t kTextOid = 25;
  const bool text_params = std::all_of(param_types.begin(), param_types.end(), [](std::uint32_t t) { return t == kTextOid; });
  const char* conforming = PQparameterStatus(conn_, "standard_conforming_strings");
  const bool copy_reads_alike = PQclientEncoding(conn_) == pg_char_to_encoding("UTF8") && conforming != nullptr &&
                                std::string_view(conforming) == "on";
  const std::optional<std::string> copy =
      copy_reads_alike && text_params && !prepared->empty() ? postgres_copy_query(sql, params) : std::nullopt;
  const std::vector<const char*> values = param_pointers(params);
  const int sent_query = copy ? PQsendQueryParams(conn_, copy->c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0)
                              : PQsendQueryPrepared(conn_, "", static_cast<int>(values.size()), values.data(),
                                                    nullptr, nullptr, 0);
  if (sent_query == 0) {
    const PostgresClientError failure = postgres_connection_error(conn_);
    finish_operation();
    co_return Result(std::unexpect, postgres_error_to_connect_error(failure));
  }
  if (!copy) PQsetSingleRowMode(conn_);
  std::optional<PostgresClientError> failure;
  std::uint64_t sent = 0;
  bool stopped = false;
  // A server that speaks the protocol without taking `COPY (query)` refuses it before any row, as
  // a syntax error or a feature it lacks: the statement is then read once more row by row, unless
  // the refusal failed the transaction it ran in (which only the caller may end) or came from
  // inside a function (`copy_refused`).
  bool copy_answered = !copy.has_value();
  std::optional<PostgresClientError> copy_refusal;
  // The rows libpq holds already go over together, before a wait for more or once there are
  // enough of them, so that neither side makes a task or a wake-up per row.
  std::vector<TextRow> burst;
  burst.reserve(kRowBurst);
  const auto hand_over = [&]() -> asio::awaitable<void> {
    if (burst.empty() || stopped) co_return;
    if (co_await hand_over_rows(rows, burst, sent)) co_return;
    // Nobody takes the rest: the server is asked to stop making it, and what it made meanwhile
    // is read and dropped.
    stopped = true;
    co_await cancel_running();
  };
  const auto take_copy_rows = [&]() -> asio::awaitable<bool> {
    boost::system::error_code ec;
    // Whether the socket was read since libpq last gave a row: what arrived while the rows before
    // were handled is read at once, without a round through the reactor, which under load costs
    // more than reading the few kilobytes a wait would bring.
    bool read_ahead = false;
    for (;;) {
      if (conn_ == nullptr) co_return false;
      char* line = nullptr;
      const int length = PQgetCopyData(conn_, &line, 1);
      if (length > 0) {
        read_ahead = false;
        const std::unique_ptr<char, decltype(&PQfreemem)> owned(line, &PQfreemem);
        if (failure || stopped) continue;
        burst.emplace_back();
        if (!parse_postgres_copy_row(std::string_view(line, static_cast<std::size_t>(length)), text_column,
                                     burst.back())) {
          burst.pop_back();
          failure = PostgresClientError{std::nullopt, "the server sent a row of another shape than its columns"};
          stopped = true;
          co_await cancel_running();
          continue;
        }
        if (burst.size() >= kRowBurst) co_await hand_over();
        continue;
      }
      // The end of the rows; the result that follows says how the statement ended.
      if (length == -1) co_return true;
      if (length < -1) co_return false;
      if (!read_ahead) {
        read_ahead = true;
        if (PQconsumeInput(conn_) == 0) co_return false;
        continue;
      }
      read_ahead = false;
      co_await hand_over();
      co_await socket_.async_wait(asio::posix::descriptor_base::wait_read,
                                  asio::redirect_error(asio::use_awaitable, ec));
      if (ec || PQconsumeInput(conn_) == 0) co_return false;
    }
  };
  // Every result is read, also after a failure or a stop, so that the connection is ready and the
  // query is over on the server before the next operation.
  // A connection closed for a cancel the server did not take ends the read at once.
  const auto lost = [this] { return conn_ != nullptr ? postgres_connection_error(conn_) : closed_error(); };
  for (;;) {
    if (conn_ == nullptr) break;
    const bool ready = PQflush(conn_) == 0 && PQisBusy(conn_) == 0;
    if (!ready) co_await hand_over();
    if (conn_ == nullptr) break;
    if (!ready && !co_await flush_and_read()) {
      if (!failure) failure = lost();
      break;
    }
    ResultPtr result(PQgetResult(conn_));
    if (!result && copy_refusal) {
      if (PQtransactionStatus(conn_) == PQTRANS_INERROR) {
        failure = std::move(copy_refusal);
        break;
      }
      copy_refusal.reset();
      if (PQsendQueryParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                            nullptr, 0) == 0) {
        failure = postgres_connection_error(conn_);
        break;
      }
      PQsetSingleRowMode(conn_);
      continue;
    }
    if (!result) break;
    const ExecStatusType status = PQresultStatus(result.get());
    const bool first_answer = !std::exchange(copy_answered, true);
    if (first_answer && status == PGRES_FATAL_ERROR && copy_refused(result.get())) {
      copy_refusal = postgres_result_error(result.get());
      continue;
    }
    if (status == PGRES_COPY_OUT) {
      if (!co_await take_copy_rows()) {
        if (!failure) failure = lost();
        break;
      }
      continue;
    }
    if (failure || stopped) continue;
    if (status == PGRES_SINGLE_TUPLE) {
      burst.push_back(text_row(result.get(), 0, text_column));
      if (burst.size() >= kRowBurst) co_await hand_over();
    } else if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK && status != PGRES_EMPTY_QUERY) {
      failure = postgres_result_error(result.get());
    }
  }
  co_await hand_over();
  if (conn_ == nullptr && !failure) failure = closed_error();
  finish_operation();
  if (failure) co_return Result(std::unexpect, postgres_error_to_connect_error(*failure));
  co_return sent;
}

asio::awaitable<std::expected<std::vector<TextRow>, ConnectorError>> query_text_rows(PostgresClient& client,
                                                                                   std::string sql,
                                                                                   std::vector<std::string> params) {
  co_return co_await client.query_text(std::move(sql), std::move(params));
}

std::vector<std::string> first_text_cells(std::vector<TextRow> rows) {
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (TextRow& row : rows) {
    if (row.front()) out.push_back(std::move(*row.front()));
  }
  return out;
}

void postgres_connection_task(const std::shared_ptr<PostgresClient>& client) { client->watch(); }

void log_postgres_connection_end(const std::function<std::string()>& error_text) {
  if (!trace::enabled(kConnectionEnded)) return;
  const std::string text = mask_secrets_in_text(error_text());
  trace::emit_values(kConnectionEnded, std::string_view(text));
}

}  // namespace qvr::connect
