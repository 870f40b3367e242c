#pragma once
// An open session on one source database, whatever its driver. The opening (`connect_source`) is
// the one place that looks at the source type; everything after it goes through `SourceSession`,
// so the import, the previews and tests of a connection and the write-back run never know which
// driver they talk to.
//
// Ownership and calling order: the caller that opened a session owns it alone and drops it to
// close the connection (there is no close operation). It issues one operation at a time and starts
// the next only once the previous one completed; the session does not queue concurrent calls. A
// session and its operations may move between the threads of the runtime. Dropping an operation
// before it completes abandons it; what that leaves on the connection is the driver's business.
//
// A write is one transaction: `begin_write`, `execute_statement` once per statement, then
// `commit`, or `rollback` on the first failure and at the end of a trial run. Only a session opened
// with writes allowed is used for writes.
//
// `run_read` runs beside the consumer of its rows; the two meet only at the bounded channel of its
// `RowSender`: a full channel holds the read back, a gone receiver ends the read quietly, and the
// read's end (its sender dropped) ends the consumer.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bounded_channel.hpp"
#include "qvr-connect/query/object_name.hpp"
#include "qvr-connect/query/prepared_read.hpp"
#include "qvr-connect/values/connector_error.hpp"
#include "qvr-connect/desktop/connector_description.hpp"
#include "tabrix-core/source/source_connection.hpp"
#include "tabrix-core/source/source_query.hpp"

namespace qvr::connect {

/// The source's standard port: 1433, 5432, 3306, 1521; none for ODBC, whose data source or
/// connection string says where it is. A connection's port of 0 stands for this one.
[[nodiscard]] std::optional<std::uint16_t> default_port(tabrix::core::SourceType type);

/// How messages to the user name the source type: "SQL Server", "PostgreSQL", "MySQL / MariaDB",
/// "Oracle", "ODBC".
[[nodiscard]] std::string_view display_label(tabrix::core::SourceType type);

/// One object a listing offers, as the desktop shows it.
struct SourceObject {
  /// The object's display name: the schema, a dot and the name (the name alone without a schema),
  /// each part quoted only when it is not a plain word.
  std::string name;
  tabrix::core::ObjectKind kind = tabrix::core::ObjectKind::Table;
  friend bool operator==(const SourceObject&, const SourceObject&) = default;
};

/// One row of a read: a cell per result column, in column order; none for NULL. Turning the texts
/// into values happens outside the drivers.
using TextRow = std::vector<std::optional<std::string>>;

/// The read's half of the row channel. A send waits while the channel is full and hands the row
/// back once the consumer is gone; dropping the last sender ends the consumer's receive.
using RowSender = platform::BoundedSender<TextRow>;
/// The consumer's half of the row channel; dropping it makes every later send fail.
using RowReceiver = platform::BoundedReceiver<TextRow>;

/// How a read went: the rows it put on its `RowSender`.
struct ReadOutcome {
  std::uint64_t rows = 0;
  friend bool operator==(const ReadOutcome&, const ReadOutcome&) = default;
};

/// What every operation completes with: its result, or the connector's error for the user.
template <class T>
using SessionResult = boost::asio::awaitable<std::expected<T, ConnectorError>>;

/// An open session on one source database. The ten operations stand in their fixed order; every
/// driver supplies them in this order.
class SourceSession {
 public:
  SourceSession() = default;
  SourceSession(const SourceSession&) = delete;
  SourceSession& operator=(const SourceSession&) = delete;
  /// Closes the connection. A driver whose calls run on the blocking pool lets a call already
  /// started there finish first.
  virtual ~SourceSession() = default;

  /// The user name the session signed in as; "" when the source answers nothing.
  virtual SessionResult<std::string> current_user() = 0;

  /// The databases the account can open, in the source's order; ODBC and Oracle answer none at
  /// once.
  virtual SessionResult<std::vector<std::string>> list_databases() = 0;

  /// The tables, views and procedures the account can read; entries that cannot be turned into a
  /// valid object name are left out.
  virtual SessionResult<std::vector<SourceObject>> list_database_objects() = 0;

  /// The object `object` names, taken as a `kind`; none (not an error) when no single object of
  /// that name and kind is visible to the account. `object` is borrowed until completion.
  virtual SessionResult<std::optional<qvr::connect::ObjectDescription>> describe_object(
      const tabrix::core::ObjectRef& object, tabrix::core::ObjectKind kind) = 0;

  /// Runs `read`, putting its rows on `rows` and stopping once `read.row_cap` rows were handed
  /// over; `rows` is dropped when the read ends, in success or failure, which ends the consumer.
  /// `read` is borrowed until completion.
  virtual SessionResult<ReadOutcome> run_read(const PreparedRead& read, RowSender rows) = 0;

  /// Starts the write transaction (ODBC and Oracle succeed at once without asking the database).
  virtual SessionResult<void> begin_write() = 0;

  /// Runs one statement of the write with its named parameters; the rows it affected. Both
  /// arguments are borrowed until completion.
  virtual SessionResult<std::uint64_t> execute_statement(const std::string& sql,
                                                         const std::vector<SqlParam>& params) = 0;

  virtual SessionResult<void> commit() = 0;
  virtual SessionResult<void> rollback() = 0;

  /// The columns the text's first result would have (empty for a statement without one), or none
  /// when this driver cannot describe a query text. The default, for drivers without a
  /// description, answers none at once and touches neither the session nor its arguments.
  virtual SessionResult<std::optional<std::vector<qvr::connect::ColumnDescription>>> describe_query(
      const std::string& sql, const std::vector<SqlParam>& params);

  /// What names in SQL built for an ODBC session are quoted with: the driver's quote, learnt when
  /// the session opened. Other sessions' SQL is quoted by their type, and they keep the default.
  [[nodiscard]] virtual OdbcQuote odbc_quote() const noexcept { return {}; }
};

}  // namespace qvr::connect
