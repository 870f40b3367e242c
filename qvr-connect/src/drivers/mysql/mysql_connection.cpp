/*
 * Runs SQL over one MySQL connection with the client library's blocking calls, either as text
 * whose results are discarded or as prepared statements whose rows come back as typed values. A
 * statement goes through prepare, execute and then repeated fetch: prepare records the columns,
 * execute binds the parameters and one reusable slot per column, and fetch turns the filled slots
 * into a row. Statements use their connection's handle, so a close can be queued under a lock and
 * carried out later by close_deferred. Abandoning a connection cancels its handle at once, but the
 * handle is closed only after the destructor posts that work to the pool.
 */
#include "mysql_connection.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <mutex>
#include <utility>

namespace qvr::connect {

namespace {

// Text and blob cells start in a buffer of at most this size; a longer one is fetched whole.
constexpr unsigned long kMySqlFirstCellBuffer = 4096;

ConnectorError mysql_parameters_do_not_match() {
  return connect_error(ConnectorErrorKind::invalidInput, "The statement's parameters do not match its text.");
}

// These types share one 64-bit slot when fetched; the column's unsigned flag, not its width,
// decides how the bits are read.
bool mysql_is_integer_type(unsigned type) {
  switch (type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return true;
    default:
      return false;
  }
}

// All of these are bound as DATETIME, so a plain DATE arrives with its time fields at zero.
bool mysql_is_date_type(unsigned type) {
  return type == MYSQL_TYPE_DATE || type == MYSQL_TYPE_DATETIME || type == MYSQL_TYPE_TIMESTAMP ||
         type == MYSQL_TYPE_NEWDATE;
}

MYSQL_TIME mysql_time_of(const MySqlDate& d) {
  MYSQL_TIME out{};
  out.year = d.year;
  out.month = d.month;
  out.day = d.day;
  out.hour = d.hour;
  out.minute = d.minute;
  out.second = d.second;
  out.second_part = d.microsecond;
  out.time_type = MYSQL_TIMESTAMP_DATETIME;
  return out;
}

MYSQL_TIME mysql_time_of(const MySqlTime& t) {
  MYSQL_TIME out{};
  // A parameter is a time of day: no days.
  out.day = static_cast<unsigned int>(t.days);
  out.hour = t.hours;
  out.minute = t.minutes;
  out.second = t.seconds;
  out.second_part = t.microseconds;
  out.neg = t.negative ? 1 : 0;
  out.time_type = MYSQL_TIMESTAMP_TIME;
  return out;
}

}  // namespace

// Must come before any other client call. A second caller waits until a set-up in progress has
// finished, and later calls return at once.
void mysql_library_ready() {
  // The set-up is not safe to run twice at once, and two openings may be the first together.
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// Closing can block on the network, so it runs on the pool. The task captures the raw handle, not
// `this`, because the object is gone by the time it runs.
MySqlConnection::~MySqlConnection() {
  MYSQL* mysql = mysql_;
  boost::asio::post(pool_.executor(), [mysql] { mysql_close(mysql); });
}

// The exchange lets only the first call cancel. Cancelling breaks the connection under a call that
// is still waiting on it, but does not free the handle, which the destructor still closes.
void MySqlConnection::abandon() {
  if (!abandoned_.exchange(true)) mariadb_cancel(mysql_);
}

ConnectorError mysql_connection_abandoned() {
  return connect_error(ConnectorErrorKind::unknown, "The connection was closed to stop a read that ended early; connect again.");
}

MySqlClientError MySqlConnection::last_error() const {
  return MySqlClientError{mysql_errno(mysql_), mysql_error(mysql_)};
}

// Runs the text and drains every result it produces, since the connection takes no new command
// while results are pending. For "SET ...; SELECT ..." the first pass finds no result set, the
// second stores and frees one, and then no result is left. The last is only reached if the earlier
// ones succeeded.
std::expected<void, ConnectorError> MySqlConnection::run_text(std::string_view sql) {
  if (mysql_real_query(mysql_, sql.data(), static_cast<unsigned long>(sql.size())) != 0) {
    return std::unexpected(mysql_error_after_handshake(last_error()));
  }
  for (;;) {
    MYSQL_RES* result = mysql_store_result(mysql_);
    if (result != nullptr) mysql_free_result(result);
    // A null result is normal for a statement that returns no rows; a non-zero field count means
    // rows were due and storing them failed.
    if (result == nullptr && mysql_field_count(mysql_) != 0) {
      return std::unexpected(mysql_error_after_handshake(last_error()));
    }
    // Zero means another result follows, a negative value that there is none, a positive one that
    // the next statement failed.
    const int next = mysql_next_result(mysql_);
    if (next > 0) return std::unexpected(mysql_error_after_handshake(last_error()));
    if (next < 0) return {};
  }
}

// Only queues the statement and makes no client call, so it neither waits on the network nor
// touches a handle in use. The shared slot keeps the statement alive until close_deferred empties
// it.
void MySqlConnection::defer_close(std::shared_ptr<std::unique_ptr<MySqlStatement>> slot, bool unfinished) {
  const std::lock_guard held(deferred_lock_);
  deferred_.push_back(Deferred{std::move(slot), unfinished});
}

// Makes client calls on the handle, so it must not run while another call is using the connection.
void MySqlConnection::close_deferred() {
  std::vector<Deferred> closing;
  {
    // The list is swapped out so that the lock is not held during the slow closes and defer_close
    // can go on queueing.
    const std::lock_guard held(deferred_lock_);
    closing.swap(deferred_);
  }
  for (const Deferred& d : closing) {
    // Closing a statement with unread rows would first read the rest of them, so the query is
    // stopped beforehand. An already emptied slot or an abandoned connection needs no stop.
    if (d.unfinished && *d.slot && !abandoned()) stop_query();
    d.slot->reset();
  }
}

// When the stopper reports success for this server thread id the connection stays usable; with no
// stopper, or if it fails, the whole connection is given up.
void MySqlConnection::stop_query() {
  if (stopper_ && stopper_(mysql_thread_id(mysql_))) return;
  abandon();
}

std::expected<std::unique_ptr<MySqlStatement>, ConnectorError> MySqlStatement::prepare(MySqlConnection& connection,
                                                                                     std::string_view sql,
                                                                                     std::size_t param_count) {
  MYSQL_STMT* stmt = mysql_stmt_init(connection.handle());
  if (stmt == nullptr) return std::unexpected(mysql_error_after_handshake(connection.last_error()));
  // Owned from here on, so each early return below closes the statement.
  std::unique_ptr<MySqlStatement> out(new MySqlStatement(connection.handle(), stmt));
  if (mysql_stmt_prepare(stmt, sql.data(), static_cast<unsigned long>(sql.size())) != 0) {
    return std::unexpected(out->error());
  }
  // execute does not compare the counts again, and the client reads as many binds as the statement
  // has parameters, so a shorter list must be refused here.
  if (mysql_stmt_param_count(stmt) != param_count) return std::unexpected(mysql_parameters_do_not_match());
  // No metadata means the statement returns no rows; fields_ then stays empty, which execute and
  // fetch rely on.
  if (MYSQL_RES* metadata = mysql_stmt_result_metadata(stmt)) {
    const unsigned count = mysql_num_fields(metadata);
    const MYSQL_FIELD* fields = mysql_fetch_fields(metadata);
    out->fields_.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
      out->fields_.push_back(MySqlField{std::string(fields[i].name, fields[i].name_length), fields[i].type,
                                        fields[i].flags, fields[i].length});
    }
    mysql_free_result(metadata);
  }
  return out;
}

MySqlStatement::~MySqlStatement() { mysql_stmt_close(stmt_); }

ConnectorError MySqlStatement::error() const {
  // An error the server sends amid the rows (a statement time limit, a kill) is kept on the
  // connection, not on the statement.
  if (mysql_stmt_errno(stmt_) == 0) return mysql_error_after_handshake(MySqlClientError{mysql_errno(mysql_), mysql_error(mysql_)});
  return mysql_error_after_handshake(MySqlClientError{mysql_stmt_errno(stmt_), mysql_stmt_error(stmt_)});
}

// Takes the parameters by value because the binds point into them: the client reads those buffers
// during mysql_stmt_execute, so they must stay in place until it returns.
std::expected<void, ConnectorError> MySqlStatement::execute(std::vector<MySqlValue> params) {
  std::vector<MYSQL_BIND> binds(params.size());
  // Sized up front so that the addresses put into the binds never move.
  std::vector<MYSQL_TIME> times(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    MYSQL_BIND& bind = binds[i];
    MySqlValue& value = params[i];
    if (std::holds_alternative<MySqlNull>(value)) {
      bind.buffer_type = MYSQL_TYPE_NULL;
    } else if (auto* bytes = std::get_if<std::string>(&value)) {
      bind.buffer_type = MYSQL_TYPE_STRING;
      bind.buffer = bytes->data();
      bind.buffer_length = static_cast<unsigned long>(bytes->size());
    } else if (auto* signed_value = std::get_if<std::int64_t>(&value)) {
      bind.buffer_type = MYSQL_TYPE_LONGLONG;
      bind.buffer = signed_value;
    } else if (auto* unsigned_value = std::get_if<std::uint64_t>(&value)) {
      bind.buffer_type = MYSQL_TYPE_LONGLONG;
      bind.buffer = unsigned_value;
      // Without this flag 18446744073709551615 would be sent as -1.
      bind.is_unsigned = 1;
    } else if (auto* single = std::get_if<float>(&value)) {
      bind.buffer_type = MYSQL_TYPE_FLOAT;
      bind.buffer = single;
    } else if (auto* real = std::get_if<double>(&value)) {
      bind.buffer_type = MYSQL_TYPE_DOUBLE;
      bind.buffer = real;
    } else if (auto* date = std::get_if<MySqlDate>(&value)) {
      times[i] = mysql_time_of(*date);
      bind.buffer_type = MYSQL_TYPE_DATETIME;
      bind.buffer = &times[i];
    } else if (auto* time = std::get_if<MySqlTime>(&value)) {
      times[i] = mysql_time_of(*time);
      bind.buffer_type = MYSQL_TYPE_TIME;
      bind.buffer = &times[i];
    }
  }
  if (!binds.empty() && mysql_stmt_bind_param(stmt_, binds.data()) != 0) return std::unexpected(error());
  if (mysql_stmt_execute(stmt_) != 0) return std::unexpected(error());
  executed_ = true;
  if (!fields_.empty()) bind_result_columns();
  if (!result_binds_.empty() && mysql_stmt_bind_result(stmt_, result_binds_.data()) != 0) {
    return std::unexpected(error());
  }
  return {};
}

// Both vectors get their full size before any address is taken; resizing slots_ later would leave
// the client writing through dangling pointers.
void MySqlStatement::bind_result_columns() {
  slots_.assign(fields_.size(), Slot{});
  result_binds_.assign(fields_.size(), MYSQL_BIND{});
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    const MySqlField& field = fields_[i];
    Slot& slot = slots_[i];
    MYSQL_BIND& bind = result_binds_[i];
    bind.is_null = &slot.is_null;
    bind.length = &slot.length;
    bind.error = &slot.truncated;
    if (mysql_is_integer_type(field.type)) {
      bind.buffer_type = MYSQL_TYPE_LONGLONG;
      bind.buffer = &slot.integer;
      bind.is_unsigned = (field.flags & UNSIGNED_FLAG) != 0 ? 1 : 0;
    } else if (field.type == MYSQL_TYPE_FLOAT) {
      bind.buffer_type = MYSQL_TYPE_FLOAT;
      bind.buffer = &slot.single;
    } else if (field.type == MYSQL_TYPE_DOUBLE) {
      bind.buffer_type = MYSQL_TYPE_DOUBLE;
      bind.buffer = &slot.real;
    } else if (mysql_is_date_type(field.type)) {
      bind.buffer_type = MYSQL_TYPE_DATETIME;
      bind.buffer = &slot.time;
    } else if (field.type == MYSQL_TYPE_TIME) {
      bind.buffer_type = MYSQL_TYPE_TIME;
      bind.buffer = &slot.time;
    } else {
      // Everything else arrives as bytes in the binary protocol (texts, blobs, decimals, JSON,
      // BIT, enumerations): copied as they are.
      slot.buffer.resize(std::clamp<unsigned long>(field.length, 1, kMySqlFirstCellBuffer));
      // A declared length of 0 gives a buffer of 1 byte, 20 gives 20 and 70000 gives 4096.
      bind.buffer_type = MYSQL_TYPE_BLOB;
      bind.buffer = slot.buffer.data();
      bind.buffer_length = static_cast<unsigned long>(slot.buffer.size());
    }
  }
}

// An empty optional means the end of the rows, or a statement that was not executed or has no
// columns; a failure comes back as the error.
std::expected<std::optional<std::vector<MySqlValue>>, ConnectorError> MySqlStatement::fetch() {
  if (!executed_ || fields_.empty()) return std::nullopt;
  const int status = mysql_stmt_fetch(stmt_);
  if (status == MYSQL_NO_DATA) return std::nullopt;
  // Truncation is no failure here: a cell longer than its first buffer is fetched again below.
  if (status != 0 && status != MYSQL_DATA_TRUNCATED) return std::unexpected(error());
  std::vector<MySqlValue> row;
  row.reserve(fields_.size());
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    Slot& slot = slots_[i];
    const MYSQL_BIND& bind = result_binds_[i];
    // Tested first, because the slot of a NULL cell may still hold an earlier row's value.
    if (slot.is_null != 0) {
      row.emplace_back(MySqlNull{});
      continue;
    }
    // The type chosen when binding, not the column's own type, tells which member of the slot was
    // filled.
    switch (bind.buffer_type) {
      case MYSQL_TYPE_LONGLONG:
        if (bind.is_unsigned != 0) {
          row.emplace_back(static_cast<std::uint64_t>(slot.integer));
        } else {
          row.emplace_back(slot.integer);
        }
        break;
      case MYSQL_TYPE_FLOAT: row.emplace_back(slot.single); break;
      case MYSQL_TYPE_DOUBLE: row.emplace_back(slot.real); break;
      case MYSQL_TYPE_DATETIME:
        row.emplace_back(MySqlDate{static_cast<std::uint16_t>(slot.time.year), static_cast<std::uint8_t>(slot.time.month),
                                   static_cast<std::uint8_t>(slot.time.day), static_cast<std::uint8_t>(slot.time.hour),
                                   static_cast<std::uint8_t>(slot.time.minute),
                                   static_cast<std::uint8_t>(slot.time.second),
                                   static_cast<std::uint32_t>(slot.time.second_part)});
        break;
      case MYSQL_TYPE_TIME:
        row.emplace_back(mysql_time_cell(slot.time.neg != 0, slot.time.day, slot.time.hour, slot.time.minute,
                                         slot.time.second, slot.time.second_part));
        break;
      default: {
        // The length is that of the full cell, even when the buffer took only part of it. With a
        // 4096-byte buffer, a cell of 3000 bytes is copied from it, while one of 10000 takes the
        // path below.
        if (slot.length <= slot.buffer.size()) {
          row.emplace_back(std::string(slot.buffer.data(), slot.length));
          break;
        }
        std::string whole(slot.length, '\0');
        MYSQL_BIND column{};
        unsigned long length = 0;
        column.buffer_type = MYSQL_TYPE_BLOB;
        column.buffer = whole.data();
        column.buffer_length = static_cast<unsigned long>(whole.size());
        column.length = &length;
        // Offset 0 reads the cell again from its start; this works only while its row is the
        // current one, before the next fetch.
        if (mysql_stmt_fetch_column(stmt_, &column, static_cast<unsigned>(i), 0) != 0) {
          return std::unexpected(error());
        }
        whole.resize(std::min<std::size_t>(length, whole.size()));
        row.emplace_back(std::move(whole));
        break;
      }
    }
  }
  return row;
}

// The client reports "no count" as -1, which is the largest value in its unsigned type; that
// becomes 0 rather than a huge number.
std::uint64_t MySqlStatement::affected_rows() const {
  const my_ulonglong affected = mysql_stmt_affected_rows(stmt_);
  return affected == static_cast<my_ulonglong>(-1) ? 0 : static_cast<std::uint64_t>(affected);
}

// Collects the whole result in memory as text, so it suits small results. An error midway discards
// the rows already read, and the statement is closed on every return.
std::expected<std::vector<TextRow>, ConnectorError> mysql_query_rows(MySqlConnection& connection,
                                                                   std::string_view sql,
                                                                   std::vector<MySqlValue> params) {
  std::expected<std::unique_ptr<MySqlStatement>, ConnectorError> statement =
      MySqlStatement::prepare(connection, sql, params.size());
  if (!statement) return std::unexpected(std::move(statement.error()));
  if (auto executed = (*statement)->execute(std::move(params)); !executed) {
    return std::unexpected(std::move(executed.error()));
  }
  std::vector<TextRow> rows;
  for (;;) {
    std::expected<std::optional<std::vector<MySqlValue>>, ConnectorError> row = (*statement)->fetch();
    if (!row) return std::unexpected(std::move(row.error()));
    // The outer value says the fetch succeeded, the inner one whether there was a row; an empty
    // inner value ends the loop.
    if (!*row) return rows;
    TextRow texts;
    texts.reserve((*row)->size());
    for (MySqlValue& cell : **row) texts.push_back(mysql_value_text(std::move(cell)));
    rows.push_back(std::move(texts));
  }
}

}  // namespace qvr::connect
