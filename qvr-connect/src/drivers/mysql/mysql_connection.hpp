#pragma once
// Connector/C's connection and prepared statements, as the MySQL session uses them. Every
// function here blocks and runs on the runtime's pool (`MySqlOpenOptions::pool`), under the connection's lock
// (`MySqlConnection::lock`), which is what keeps two calls off one connection.

#include <mysql.h>

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/blocking_pool.hpp"
#include "qvr-connect/drivers/mysql/mysql_session.hpp"
#include "drivers/mysql/mysql_values.hpp"
#include "qvr-connect/drivers/source_session.hpp"

namespace qvr::connect {

/// The library's one-time set-up, run once before the first connection whichever thread asks.
void mysql_library_ready();

/// One connected `MYSQL` handle. Its last owner lets go of it on any thread, a pool thread
/// included; the close itself (the library's quit message) is posted to the pool. The pool is
/// borrowed, never owned: an owner here could be the last one, on one of the pool's own threads,
/// which cannot join themselves; the runtime that owns the pool joins it, which runs every close.
class MySqlStatement;

class MySqlConnection {
 public:
  MySqlConnection(MYSQL* mysql, platform::BlockingPool& pool) : mysql_(mysql), pool_(pool) {}
  ~MySqlConnection();
  MySqlConnection(const MySqlConnection&) = delete;
  MySqlConnection& operator=(const MySqlConnection&) = delete;

  [[nodiscard]] MYSQL* handle() const noexcept { return mysql_; }
  [[nodiscard]] std::mutex& lock() noexcept { return lock_; }
  [[nodiscard]] platform::BlockingPool& pool() const noexcept { return pool_; }

  /// The library's last error on the connection.
  [[nodiscard]] MySqlClientError last_error() const;
  /// Runs `sql` over the text protocol and drops whatever it answers.
  [[nodiscard]] std::expected<void, ConnectorError> run_text(std::string_view sql);

  /// Has the statement in `slot` closed before the next call on the connection runs, from any
  /// thread and without waiting for the call that may hold the lock now: a read's statement left
  /// with rows unread must be closed before another statement uses the connection. A statement
  /// whose result is `unfinished` has its query stopped first (`stop_query`).
  void defer_close(std::shared_ptr<std::unique_ptr<MySqlStatement>> slot, bool unfinished);
  /// Closes the statements `defer_close` was given; called under the lock.
  void close_deferred();

  /// How the query the connection runs is stopped on the server: a call, on the pool, that
  /// connects anew and kills the query of the thread it is given; true once it did.
  using QueryStopper = std::function<bool(unsigned long thread_id)>;
  /// Sets the stopper; called once, before the connection is shared.
  void set_query_stopper(QueryStopper stopper) { stopper_ = std::move(stopper); }
  /// Stops the running query through the stopper, or, without one or when it fails, abandons the
  /// connection; under the lock. Closing a statement whose result was left unread reads the rest,
  /// which the server goes on making: millions of rows read under the lock while every later call
  /// waits. Stopped, the server ends the result with an error soon after the rows already sent.
  void stop_query();

  /// Ends the connection's traffic at once, from any thread and without the lock: what the library
  /// reads or sends on it next fails, also in a call running now, and the server ends the query it
  /// was sending when its next send fails. Every later call is refused (`mysql_call`).
  void abandon();
  /// Whether `abandon` was called.
  [[nodiscard]] bool abandoned() const noexcept { return abandoned_.load(); }

 private:
  MYSQL* mysql_;
  platform::BlockingPool& pool_;
  std::mutex lock_;
  std::mutex deferred_lock_;
  struct Deferred {
    std::shared_ptr<std::unique_ptr<MySqlStatement>> slot;
    bool unfinished = false;
  };
  std::vector<Deferred> deferred_;
  QueryStopper stopper_;
  std::atomic<bool> abandoned_ = false;
};

/// What a call on a connection that `abandon` ended fails with: `unknown` "The connection was
/// closed to stop a read that ended early; connect again.".
[[nodiscard]] ConnectorError mysql_connection_abandoned();

/// A result column as the prepare described it.
struct MySqlField {
  std::string name;  ///< its bytes as the server sent them
  unsigned type = 0;  ///< the protocol's type code
  unsigned flags = 0;
  unsigned long length = 0;  ///< the column's greatest length in bytes
};

/// One prepared statement on a connection, closed (also on the server) when dropped, which must
/// happen under the connection's lock.
class MySqlStatement {
 public:
  /// Prepares `sql` and refuses it when the server counts other than `param_count` markers:
  /// `invalidInput` "The statement's parameters do not match its text.".
  [[nodiscard]] static std::expected<std::unique_ptr<MySqlStatement>, ConnectorError> prepare(
      MySqlConnection& connection, std::string_view sql, std::size_t param_count);
  ~MySqlStatement();
  MySqlStatement(const MySqlStatement&) = delete;
  MySqlStatement& operator=(const MySqlStatement&) = delete;

  /// The result's columns as the prepare described them; empty for a statement without a result.
  [[nodiscard]] const std::vector<MySqlField>& fields() const noexcept { return fields_; }

  /// Runs the statement with `params` bound to its markers in order, and makes the result ready
  /// to be fetched row by row (nothing is buffered).
  [[nodiscard]] std::expected<void, ConnectorError> execute(std::vector<MySqlValue> params);
  /// The next row's cells, none after the last.
  [[nodiscard]] std::expected<std::optional<std::vector<MySqlValue>>, ConnectorError> fetch();
  /// The rows the server reported the statement changed (matched, in a write session); 0 when it
  /// reported none.
  [[nodiscard]] std::uint64_t affected_rows() const;

 private:
  MySqlStatement(MYSQL* mysql, MYSQL_STMT* stmt) : mysql_(mysql), stmt_(stmt) {}
  [[nodiscard]] ConnectorError error() const;
  void bind_result_columns();

  struct Slot {
    std::vector<char> buffer;
    unsigned long length = 0;
    my_bool is_null = 0;
    my_bool truncated = 0;
    MYSQL_TIME time{};
    std::int64_t integer = 0;
    float single = 0;
    double real = 0;
  };

  MYSQL* mysql_;
  MYSQL_STMT* stmt_;
  std::vector<MySqlField> fields_;
  std::vector<MYSQL_BIND> result_binds_;
  std::vector<Slot> slots_;
  bool executed_ = false;
};

/// Runs `call(connection)` on the pool under the connection's lock; a call that throws is
/// `unknown` "The MySQL client failed unexpectedly.".
template <class T, class F>
boost::asio::awaitable<std::expected<T, ConnectorError>> mysql_call(std::shared_ptr<MySqlConnection> connection,
                                                                    F call) {
  platform::BlockingPool& pool = connection->pool();
  auto job = [connection = std::move(connection), call = std::move(call)]() mutable -> std::expected<T, ConnectorError> {
    const std::lock_guard held(connection->lock());
    connection->close_deferred();
    if (connection->abandoned()) return std::expected<T, ConnectorError>(std::unexpect, mysql_connection_abandoned());
    return call(*connection);
  };
  auto running = pool.run(std::move(job));
  std::expected<std::expected<T, ConnectorError>, platform::BlockingJobError> ran = co_await std::move(running);
  if (!ran) {
    co_return std::expected<T, ConnectorError>(
        std::unexpect, connect_error(ConnectorErrorKind::unknown, "The MySQL client failed unexpectedly."));
  }
  co_return std::move(*ran);
}

/// Every row of `sql` run with `params`, each cell as its text.
[[nodiscard]] std::expected<std::vector<TextRow>, ConnectorError> mysql_query_rows(MySqlConnection& connection,
                                                                                 std::string_view sql,
                                                                                 std::vector<MySqlValue> params);

}  // namespace qvr::connect
