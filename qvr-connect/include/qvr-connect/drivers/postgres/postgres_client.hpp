#pragma once
// One open connection to a PostgreSQL server through libpq, and the text queries that the session
// operations run on it.
//
// libpq is used only through its non-blocking calls: every wait for the server is an Asio wait on
// the connection's socket, so no executor thread ever blocks on the network. Between operations
// the connection still watches its socket (`postgres_connection_task`): what the server sends
// unasked is read at once, so a server that ends the connection (a shutdown, a terminated backend,
// a lost network) is noticed while the session sits idle, and the end is logged.
//
// Threads: every libpq call on the connection runs on the client's strand; operations may be
// awaited from any executor of the runtime. One operation at a time, as the session's callers
// issue them; the client does not queue concurrent calls.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "platform/random.hpp"
#include "qvr-connect/drivers/postgres/postgres_errors.hpp"
#include "qvr-connect/drivers/source_session.hpp"
#include "qvr-connect/values/connector_error.hpp"

// libpq's own name for PGconn and PGresult, so that this header needs none of libpq's.
struct pg_conn;
struct pg_result;

namespace qvr::connect {

struct PostgresCancelTarget;

/// One result column of a prepared statement: its name and the server's type.
struct PostgresResultColumn {
  std::string name;
  std::uint32_t type_oid = 0;
  friend bool operator==(const PostgresResultColumn&, const PostgresResultColumn&) = default;
};

/// What `PostgresClient::run_prepared` learnt of a statement.
struct PostgresPrepared {
  std::vector<PostgresResultColumn> columns;
  std::vector<TextRow> rows;
  std::uint64_t affected = 0;
};

/// The handle of one connected libpq connection. Made by `open_postgres_session` once the
/// connection has signed in; owned by the session (the watch of its socket holds it only weakly,
/// and an operation while it runs), and closed (libpq's terminate message, then the socket) when
/// the last owner lets go, without a log event.
class PostgresClient : public std::enable_shared_from_this<PostgresClient> {
 public:
  /// Takes `conn`, connected and signed in, which it switches to libpq's non-blocking mode; its
  /// waits run on a strand of `executor`. The names of its kept statements are drawn from `names`.
  /// A cancel request waits at most `cancel_timeout` on `clock` for the server.
  [[nodiscard]] static std::shared_ptr<PostgresClient> adopt(pg_conn* conn, boost::asio::any_io_executor executor,
                                                             std::shared_ptr<platform::TokenSource> names,
                                                             std::shared_ptr<platform::Clock> clock,
                                                             std::chrono::milliseconds cancel_timeout);

  ~PostgresClient();
  PostgresClient(const PostgresClient&) = delete;
  PostgresClient& operator=(const PostgresClient&) = delete;

  /// Runs `sql`, one or more statements, as one simple query (one message to the server); the
  /// first failure, mapped by `postgres_error_to_connect_error`. Later statements do not run after
  /// a failure.
  [[nodiscard]] boost::asio::awaitable<std::expected<void, ConnectorError>> execute_batch(std::string sql);

  /// Prepares `sql` anew and runs it with `params` bound in order to $1, $2, … as text values; every
  /// result row, read whole before it returns. A cell is none for NULL and for a column whose type
  /// is not a text type (text, varchar, char, name), which callers cast to text.
  [[nodiscard]] boost::asio::awaitable<std::expected<std::vector<TextRow>, ConnectorError>> query_text(
      std::string sql, std::vector<std::string> params);

  /// Prepares `sql` (the unnamed statement) and compares the placeholders the server found with
  /// `params`: a different count is `invalidInput` "The statement's parameters do not match its
  /// text." and nothing runs. Then, when `execute`, runs it with `params` bound in order as text
  /// values (none as NULL). The result columns of the prepared statement, and when run its rows
  /// (cells as `query_text` reads them) and the rows it affected.
  [[nodiscard]] boost::asio::awaitable<std::expected<PostgresPrepared, ConnectorError>> run_prepared(
      std::string sql, std::vector<std::optional<std::string>> params, bool execute);

  /// Runs `sql` with `params` as `run_prepared` does (the same placeholder check), keeping the
  /// statement prepared under a name of its own: the same text run next skips preparing and
  /// describing it again, which a write that runs one statement per row relies on. A new text
  /// replaces the kept one (the old one is deallocated, a failure to do so ignored). The rows it
  /// affected.
  [[nodiscard]] boost::asio::awaitable<std::expected<std::uint64_t, ConnectorError>> execute_repeated(
      std::string sql, std::vector<std::optional<std::string>> params);

  /// Runs `sql` as `run_prepared` does (the same placeholder check), streaming its rows: each row
  /// is put on `rows` as it arrives, so that the server never waits for a batch to be asked for. A
  /// statement that `postgres_copy_query` takes, whose placeholders the server typed as text (their
  /// values written into the text), comes over through COPY (the same texts, without a libpq result
  /// per row); any other in libpq's single-row mode. A COPY the server refuses before its first row
  /// with a syntax or access error (SQLSTATE class 42) or as a feature it lacks (0A000) is sent
  /// again once, row by row, unless the refusal was raised inside a function the query calls or
  /// failed the transaction it ran in: then the refusal is the failure. A gone receiver cancels the
  /// query (a cancel request of the server's protocol, `send_postgres_cancel`) and the rest of its
  /// result is read and dropped, so that the connection is ready, and no cancel is left to reach a
  /// later query, once this returns. A cancel the server does not take within the cancel time
  /// limit (or that cannot be sent) closes the connection instead, which ends the query on the
  /// server too: the read and every later operation then fail with `timeout`. The rows handed
  /// over; the first failure, none for the cancel a gone receiver caused.
  ///
  /// Cells of columns of a type other than text are none, unless `as_text` is given: the same
  /// statement with each column cast to text. Then `sql` runs, its cells all texts, only where the
  /// server describes each of its columns as of a type whose output is the text its cast gives
  /// (`postgres_output_is_cast_text`); otherwise `as_text` is prepared and runs in its place.
  [[nodiscard]] boost::asio::awaitable<std::expected<std::uint64_t, ConnectorError>> stream_prepared(
      std::string sql, std::vector<std::optional<std::string>> params, RowSender& rows,
      std::optional<std::string> as_text = std::nullopt);

  /// Whether the connection is inside a transaction block (also a failed one); asked between
  /// operations.
  [[nodiscard]] bool in_transaction() const;
  /// Whether the connection is inside a transaction block that failed.
  [[nodiscard]] bool in_failed_transaction() const;

  /// Starts the watch of the socket between operations (see `postgres_connection_task`).
  void watch();

 private:
  PostgresClient(pg_conn* conn, boost::asio::any_io_executor executor, std::shared_ptr<platform::TokenSource> names,
                 std::shared_ptr<platform::Clock> clock, std::chrono::milliseconds cancel_timeout);

  using Strand = boost::asio::strand<boost::asio::any_io_executor>;

  // The bodies of the operations; they run on the strand.
  boost::asio::awaitable<std::expected<void, ConnectorError>> batch_on_strand(std::string sql);
  boost::asio::awaitable<std::expected<std::vector<TextRow>, ConnectorError>> query_on_strand(
      std::string sql, std::vector<std::string> params);
  boost::asio::awaitable<std::expected<PostgresPrepared, ConnectorError>> prepared_on_strand(
      std::string sql, std::vector<std::optional<std::string>> params, bool execute);
  /// Sends one request through `send` (libpq's send call, 0 on failure) and reads every result,
  /// handing each that succeeded to `take`; the first failure.
  boost::asio::awaitable<std::optional<PostgresClientError>> exchange(std::function<int(pg_conn*)> send,
                                                                      std::function<void(const pg_result*)> take);
  /// Reads every result of the request sent, as `exchange` does.
  boost::asio::awaitable<std::optional<PostgresClientError>> receive_results(
      const std::function<void(const pg_result*)>& take);
  /// Prepares `sql` as the statement `name` ("" the unnamed one) and checks that it has
  /// `param_count` placeholders; its result columns, and the server's types of its placeholders in
  /// `param_types` when given.
  boost::asio::awaitable<std::expected<std::vector<PostgresResultColumn>, ConnectorError>> prepare_checked(
      const std::string& sql, std::size_t param_count, const std::string& name = {},
      std::vector<std::uint32_t>* param_types = nullptr);
  boost::asio::awaitable<void> release_statement(std::string name);
  boost::asio::awaitable<std::expected<std::uint64_t, ConnectorError>> repeated_on_strand(
      std::string sql, std::vector<std::optional<std::string>> params);
  boost::asio::awaitable<std::expected<std::uint64_t, ConnectorError>> stream_on_strand(
      std::string sql, std::vector<std::optional<std::string>> params, RowSender& rows,
      std::optional<std::string> as_text);
  /// Asks the server to cancel what the connection runs, and returns once the request is through;
  /// closes the connection when the server did not take the request in time.
  boost::asio::awaitable<void> cancel_running();
  /// What an operation on a closed connection fails with.
  [[nodiscard]] PostgresClientError closed_error() const;
  /// Sends what libpq has buffered and reads until a whole result is in; false when the connection
  /// failed meanwhile.
  boost::asio::awaitable<bool> flush_and_read();
  /// Makes the operation the only reader of the socket until `finish_operation`.
  void begin_operation();
  void finish_operation();
  void arm_watch();
  void on_idle_readable(std::uint64_t generation);
  void end_with_error();
  void close_connection();

  pg_conn* conn_;
  /// The statement `execute_repeated` keeps: its text, its name and how many placeholders it has.
  struct RepeatedStatement {
    std::string sql;
    std::string name;
    std::size_t param_count = 0;
  };
  std::optional<RepeatedStatement> repeated_;
  std::uint64_t repeated_names_ = 0;
  /// Random, drawn from `names_` at the first name: a backend shared with another client (behind a
  /// pooler) fails to find this client's statement rather than running that client's of the same
  /// name. Odd once drawn.
  std::uint64_t repeated_token_ = 0;
  std::shared_ptr<platform::TokenSource> names_;
  /// Where a cancel request goes, read at adoption; none when libpq does not give it.
  std::shared_ptr<const PostgresCancelTarget> cancel_target_;
  std::shared_ptr<platform::Clock> clock_;
  std::chrono::milliseconds cancel_timeout_;
  /// Set when a cancel the server did not take closed the connection.
  bool cancel_unanswered_ = false;
  Strand strand_;
  /// Watches a copy of libpq's socket, closed when the connection ends.
  boost::asio::posix::stream_descriptor socket_;
  bool busy_ = false;
  bool ended_ = false;
  std::uint64_t watch_generation_ = 0;
};

/// Whether a value of the built-in server type `oid` is the same text through the type's output as
/// through its cast to text: the cast of a type without a cast function of its own goes through the
/// output. False for every other type (boolean, character, name, inet, ... and any type made later).
[[nodiscard]] bool postgres_output_is_cast_text(std::uint32_t oid);

/// The error of libpq's latest failure on `conn`: its message, and no SQLSTATE.
[[nodiscard]] PostgresClientError postgres_connection_error(const pg_conn* conn);

/// The error a result reports: the SQLSTATE of a server error (none for one libpq made itself) and
/// the result's message.
[[nodiscard]] PostgresClientError postgres_result_error(const pg_result* result);

/// `sql` run through `client` with `params` as text values: every row, each cell an optional text
/// (`PostgresClient::query_text`). For the small catalog queries of the session operations,
/// whose interesting columns are cast to text; the whole result is held in memory.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<TextRow>, ConnectorError>> query_text_rows(
    PostgresClient& client, std::string sql, std::vector<std::string> params);

/// The first cell of each row, in order; rows whose first cell is none are left out. Every row must
/// have a cell.
[[nodiscard]] std::vector<std::string> first_text_cells(std::vector<TextRow> rows);

/// Drives `client`'s connection between operations until it ends: the socket is watched for what
/// the server sends unasked (notices and parameter changes, read and dropped; an error report; the
/// end of the connection). An end because the session let go of the connection logs nothing. An
/// end with an error logs one debug event under "qvr_connect::drivers::postgres", "postgres
/// connection ended", whose `error` is libpq's text through `mask_secrets_in_text`; later
/// operations then fail as libpq reports the lost connection. Called once, by the opening.
void postgres_connection_task(const std::shared_ptr<PostgresClient>& client);

/// The record of a connection that ended with an error: when a debug record under
/// "qvr_connect::drivers::postgres" would be kept, one "postgres connection ended" whose `error` is
/// `error_text()` through `mask_secrets_in_text`; otherwise `error_text` is never called, so the
/// text of an end nobody logs is never built.
void log_postgres_connection_end(const std::function<std::string()>& error_text);

}  // namespace qvr::connect
