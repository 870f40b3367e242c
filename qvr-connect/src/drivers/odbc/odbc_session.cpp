/*
 * Runs catalogue listings, reads and writes over ODBC, in blocking jobs that the session's
 * coroutines hand to a thread pool and await. open_odbc_session builds the connection string, gets
 * the environment and runs OdbcConnectJob, whose connection the session then keeps. A job opens
 * its own OdbcStatement, executes, fetches blocks into bound buffers and frees the handle on
 * return. A driver's refusal comes back as a ConnectorError, while an answer outside ODBC's rules
 * throws through odbc_fault. Write sessions have autocommit off and need commit(); read sessions
 * have it on and ask for read-only mode.
 */
#include "drivers/odbc/odbc_session.hpp"

#include "drivers/odbc/odbc_environment.hpp"

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>
#include <variant>

#include "platform/secret_bytes.hpp"
#include "drivers/destination_check.hpp"
#include "qvr-connect/drivers/driver_values.hpp"
#include "qvr-connect/drivers/mysql/mysql_session.hpp"
#include "drivers/odbc/odbc_values.hpp"
#include "qvr-connect/drivers/postgres/postgres_session.hpp"
#include "qvr-connect/query/object_name.hpp"
#include "query/placeholders.hpp"
#include "text/trailing_semicolons.hpp"
#include "values/column_info.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-core/text/unicode.hpp"

namespace qvr::connect {

namespace asio = boost::asio;
namespace core = tabrix::core;

namespace {

using OdbcOpened = std::expected<std::unique_ptr<OdbcSession>, ConnectorError>;
using OdbcConnected = std::expected<std::shared_ptr<OdbcConnection>, ConnectorError>;


// Rows asked for per fetch in the two catalogue listings; the driver may settle on fewer, which
// fetch_blocks reports.
constexpr SQLULEN kOdbcTableBlockRows = 100;
constexpr SQLULEN kOdbcColumnBlockRows = 250;
// The object listing ends at this many entries and succeeds with those it has.
constexpr std::size_t kOdbcMaxObjects = 5000;

// SQL_SUCCESS_WITH_INFO means the call did its work and left a warning. SQL_NO_DATA is not a
// success here, so callers that can meet it test for it themselves.
bool succeeded(SQLRETURN r) noexcept { return r == SQL_SUCCESS || r == SQL_SUCCESS_WITH_INFO; }

// The driver answered outside what the call can handle: the call ends abnormally, which breaks the
// session's lock (`run_blocking`).
[[noreturn]] void odbc_fault(const char* what) { throw std::runtime_error(what); }

// Reads the first record's SQLSTATE only: five characters and a terminator, hence six units. The
// message is cut to fit its two units, which ODBC reports as SQL_SUCCESS_WITH_INFO, still a
// success here. None means that there was no record; a state that cannot be narrowed becomes an
// empty string.
std::optional<std::string> diagnostic_state(SQLSMALLINT type, SQLHANDLE handle) {
  std::array<SQLWCHAR, 6> state{};
  SQLINTEGER native = 0;
  std::array<SQLWCHAR, 2> message{};
  SQLSMALLINT length = 0;
  const SQLRETURN r = SQLGetDiagRecW(type, handle, 1, state.data(), &native, message.data(),
                                     static_cast<SQLSMALLINT>(message.size()), &length);
  if (!succeeded(r)) return std::nullopt;
  std::u16string units;
  for (std::size_t i = 0; i < 5 && state[i] != 0; ++i) units.push_back(static_cast<char16_t>(state[i]));
  return odbc_narrow_text(units).value_or(std::string());
}

// Has to follow the failed call directly, because the next ODBC call on the same handle clears its
// diagnostics. `type` must name the kind of `handle`.
ConnectorError odbc_error(SQLSMALLINT type, SQLHANDLE handle) {
  return odbc_or_oracle_error_to_connect_error(DiagnosticRecord{diagnostic_state(type, handle)});
}

// The cast converts nothing: it relies on SQLWCHAR being a 16-bit unit like char16_t. The pointer
// holds only while the string is neither changed nor moved.
const SQLWCHAR* wide_ptr(const std::u16string& units) { return reinterpret_cast<const SQLWCHAR*>(units.c_str()); }
SQLWCHAR* wide_ptr(std::u16string& units) { return reinterpret_cast<SQLWCHAR*>(units.data()); }

ConnectorError odbc_no_list_parameters() {
  return invalid_value_error("ODBC has no list parameters; send the list delimited.");
}

// One statement handle on the connection, freed when dropped.
class OdbcStatement {
 public:
  static std::expected<OdbcStatement, ConnectorError> open(OdbcConnection& connection) {
    SQLHSTMT handle = SQL_NULL_HSTMT;
    if (!succeeded(SQLAllocHandle(SQL_HANDLE_STMT, connection.handle(), &handle))) {
      // The error is read from the connection, as there is no statement handle yet to carry it.
      return std::unexpected(odbc_error(SQL_HANDLE_DBC, connection.handle()));
    }
    return OdbcStatement(handle);
  }
  // The source is left with a null handle so that only one of the two destructors frees it. The
  // move is needed to wrap a statement in std::expected.
  OdbcStatement(OdbcStatement&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  OdbcStatement& operator=(OdbcStatement&&) = delete;
  ~OdbcStatement() {
    if (handle_ != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, handle_);
  }
  [[nodiscard]] SQLHSTMT handle() const noexcept { return handle_; }
  [[nodiscard]] ConnectorError error() const { return odbc_error(SQL_HANDLE_STMT, handle_); }

  // Prepares `sql`, refuses it when the driver counts other than `params.size()` markers, binds
  // `params` (which must stay in place until the statement ran) and runs it.
  std::expected<void, ConnectorError> run(const std::u16string& sql, std::vector<OdbcParameter>& params) {
    // The length counts UTF-16 units without the terminator. The const_cast is there because
    // SQLPrepareW takes a non-const pointer to a text it only reads.
    if (!succeeded(SQLPrepareW(handle_, const_cast<SQLWCHAR*>(wide_ptr(sql)), static_cast<SQLINTEGER>(sql.size())))) {
      return std::unexpected(error());
    }
    SQLSMALLINT markers = 0;
    if (!succeeded(SQLNumParams(handle_, &markers))) return std::unexpected(error());
    // A question mark that the driver and the rewriting read differently shows up here as a wrong
    // count, before anything is bound or run.
    if (markers < 0 || static_cast<std::size_t>(markers) != params.size()) return std::unexpected(parameter_count_mismatch_error());
    for (std::size_t i = 0; i < params.size(); ++i) {
      OdbcParameter& p = params[i];
      SQLPOINTER value = nullptr;
      SQLLEN buffer = 0;
      // The pointer goes into the parameter itself, not a copy: SQLBindParameter only notes the
      // address, and SQLExecute reads through it later.
      if (auto* whole = std::get_if<std::int64_t>(&p.value)) {
        value = whole;
        buffer = sizeof(*whole);
      } else if (auto* real = std::get_if<double>(&p.value)) {
        value = real;
        buffer = sizeof(*real);
      } else {
        auto& units = std::get<std::u16string>(p.value);
        value = wide_ptr(units);
        // In bytes with the terminator: "ab" takes (2 + 1) × 2 = 6. How long the value is, or that
        // it is NULL, is told by p.indicator.
        buffer = static_cast<SQLLEN>((units.size() + 1) * sizeof(char16_t));
      }
      // ODBC numbers markers from 1, so element 0 is bound to marker 1.
      const SQLRETURN bound = SQLBindParameter(handle_, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, p.c_type,
                                               p.sql_type, p.column_size, 0, value, buffer, &p.indicator);
      if (!succeeded(bound)) return std::unexpected(error());
    }
    const SQLRETURN ran = SQLExecute(handle_);
    // A searched statement that changed nothing answers "no data"; it still ran.
    if (!succeeded(ran) && ran != SQL_NO_DATA) return std::unexpected(error());
    return {};
  }

  // 0 stands for a statement without a result set and also for a driver that would not say;
  // callers take both as nothing to fetch.
  [[nodiscard]] SQLSMALLINT result_columns() const {
    SQLSMALLINT columns = 0;
    if (!succeeded(SQLNumResultCols(handle_, &columns))) return 0;
    if (columns < 0) odbc_fault("negative column count");
    return columns;
  }

  // Sets the row array to `rows` (with column-wise binding when `row_size` is 0, else row-wise of
  // that size) and has the fetched count written to `fetched`; the size the driver chose.
  std::expected<SQLULEN, ConnectorError> fetch_blocks(SQLULEN rows, SQLULEN row_size, SQLULEN* fetched) {
    // With row-wise binding the driver finds row r at the bound address plus r × row_size, so a
    // caller binds only the fields of its first row.
    const SQLULEN binding = row_size == 0 ? SQL_BIND_BY_COLUMN : row_size;
    if (!succeeded(SQLSetStmtAttr(handle_, SQL_ATTR_ROW_BIND_TYPE, reinterpret_cast<SQLPOINTER>(binding), 0))) {
      return std::unexpected(error());
    }
    const SQLRETURN set = SQLSetStmtAttr(handle_, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(rows), 0);
    if (!succeeded(set)) return std::unexpected(error());
    SQLULEN chosen = rows;
    // The warning can mean that the driver put in a size of its own, so the real one is read back:
    // asked for 250, it may settle on 100. More than `rows` would overrun buffers made for that
    // many, and 0 would never deliver a row, so either is a fault.
    if (set == SQL_SUCCESS_WITH_INFO) {
      if (!succeeded(SQLGetStmtAttr(handle_, SQL_ATTR_ROW_ARRAY_SIZE, &chosen, 0, nullptr))) return std::unexpected(error());
      if (chosen == 0 || chosen > rows) odbc_fault("row array size out of range");
    }
    // The driver keeps this address and writes to it at each SQLFetch, so the caller's counter has
    // to live as long as the fetching goes on.
    if (!succeeded(SQLSetStmtAttr(handle_, SQL_ATTR_ROWS_FETCHED_PTR, fetched, 0))) return std::unexpected(error());
    return chosen;
  }

  // The next block: false once the rows have ended.
  std::expected<bool, ConnectorError> fetch(SQLULEN* fetched) {
    *fetched = 0;
    // The count is zeroed first, so that if the driver leaves it alone, the last block's count is
    // not taken for new rows.
    const SQLRETURN r = SQLFetch(handle_);
    if (r == SQL_NO_DATA) return false;
    if (!succeeded(r)) return std::unexpected(error());
    return true;
  }

 private:
  explicit OdbcStatement(SQLHSTMT handle) noexcept : handle_(handle) {}
  SQLHSTMT handle_;
};

// The statement's values bound by position: one value as its parameter, a typed NULL as the NULL
// parameter, a decimal wider than `Decimal` as its text; a list is refused.
std::expected<std::vector<OdbcParameter>, ConnectorError> odbc_bound_parameters(const std::vector<ParamValue>& values) {
  // Keeps the order of `values`, which is what ties element i to marker i + 1 in
  // OdbcStatement::run. One list among them refuses the whole set, before a statement is opened.
  std::vector<OdbcParameter> out;
  out.reserve(values.size());
  for (const ParamValue& value : values) {
    if (const auto* single = std::get_if<SourceValue>(&value)) {
      out.push_back(odbc_value_parameter(*single));
    } else if (std::holds_alternative<TypedNull>(value)) {
      out.push_back(odbc_null_parameter());
    } else if (const auto* wide = std::get_if<DecimalText>(&value)) {
      out.push_back(odbc_value_parameter(SourceValue(wide->text)));
    } else {
      return std::unexpected(odbc_no_list_parameters());
    }
  }
  return out;
}

// A whole information or attribute text the driver wrote into `units` (`bytes` long); a text that
// is not UTF-16 is an answer the call cannot handle.
std::string driver_text(const std::array<SQLWCHAR, 512>& units, SQLINTEGER bytes) {
  // The driver's count is held within the buffer at both ends: a negative one becomes 0, and one
  // above the buffer, as for a text that was cut, becomes 511 units. With 2-byte units, 20 bytes
  // are 10 units.
  const std::size_t count =
      std::min<std::size_t>(bytes < 0 ? 0 : static_cast<std::size_t>(bytes) / sizeof(SQLWCHAR), units.size() - 1);
  std::u16string text;
  // A terminator ends the text as well, so a count that runs past it adds nothing.
  for (std::size_t i = 0; i < count && units[i] != 0; ++i) text.push_back(static_cast<char16_t>(units[i]));
  std::optional<std::string> narrow = odbc_narrow_text(text);
  if (!narrow) odbc_fault("driver text not UTF-16");
  return std::move(*narrow);
}

// Called on a length before it is used to cut text out of a buffer; an unsound one ends the call
// instead of becoming a ConnectorError.
void check_length(SQLLEN length) {
  if (!odbc_length_is_sound(length)) odbc_fault("negative value length");
}

// One row as the driver writes it under row-wise binding: each buffer is followed by its length,
// and the struct's size is the step to the next row. It must stay plain data, as the driver writes
// raw bytes into it.
struct OdbcTableRow {
  char schema[128];
  SQLLEN schema_length;
  char name[255];
  SQLLEN name_length;
  char type[255];
  SQLLEN type_length;
};

// Laid out like OdbcTableRow. The numbers have length fields too, since that is where the driver
// marks a NULL.
struct OdbcColumnRow {
  char name[255];
  SQLLEN name_length;
  SQLSMALLINT data_type;
  SQLLEN data_type_length;
  char type_name[256];
  SQLLEN type_name_length;
  SQLINTEGER size;
  SQLLEN size_length;
  SQLSMALLINT digits;
  SQLLEN digits_length;
  SQLSMALLINT nullable;
  SQLLEN nullable_length;
};

// Binds the schema, name and type (columns 2, 3 and 4 of the result) to the first row once, then
// fetches each block into the same buffers. A row's texts are therefore copied out before the next
// fetch. The driver's order is kept.
std::expected<std::vector<SourceObject>, ConnectorError> odbc_list_objects(OdbcConnection& connection) {
  std::expected<OdbcStatement, ConnectorError> statement = OdbcStatement::open(connection);
  if (!statement) return std::unexpected(std::move(statement.error()));
  // One comma-separated list, as SQLTables expects. The null catalogue, schema and name leave the
  // listing unfiltered by them.
  std::u16string types = u"TABLE,VIEW";
  if (!succeeded(SQLTablesW(statement->handle(), nullptr, 0, nullptr, 0, nullptr, 0, wide_ptr(types), SQL_NTS))) {
    return std::unexpected(statement->error());
  }
  // Sized once and not resized afterwards: the driver holds addresses inside this storage until
  // the statement is freed.
  std::vector<OdbcTableRow> rows(kOdbcTableBlockRows, OdbcTableRow{});
  SQLULEN fetched = 0;
  std::expected<SQLULEN, ConnectorError> block = statement->fetch_blocks(kOdbcTableBlockRows, sizeof(OdbcTableRow), &fetched);
  if (!block) return std::unexpected(std::move(block.error()));
  SQLHSTMT h = statement->handle();
  const bool bound = succeeded(SQLBindCol(h, 2, SQL_C_CHAR, rows[0].schema, sizeof(rows[0].schema), &rows[0].schema_length)) &&
                     succeeded(SQLBindCol(h, 3, SQL_C_CHAR, rows[0].name, sizeof(rows[0].name), &rows[0].name_length)) &&
                     succeeded(SQLBindCol(h, 4, SQL_C_CHAR, rows[0].type, sizeof(rows[0].type), &rows[0].type_length));
  if (!bound) return std::unexpected(statement->error());
  std::vector<SourceObject> out;
  for (;;) {
    std::expected<bool, ConnectorError> more = statement->fetch(&fetched);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return out;
    // Capped by the agreed block size, so that a count too high cannot lead past the end of
    // `rows`.
    for (SQLULEN i = 0; i < std::min(fetched, *block); ++i) {
      const OdbcTableRow& row = rows[i];
      check_length(row.schema_length);
      check_length(row.name_length);
      check_length(row.type_length);
      const std::string schema = odbc_catalog_text(row.schema, sizeof(row.schema), row.schema_length);
      const std::string name = odbc_catalog_text(row.name, sizeof(row.name), row.name_length);
      const std::string type = odbc_catalog_text(row.type, sizeof(row.type), row.type_length);
      // An empty schema becomes no schema, rather than a name with an empty first part.
      std::expected<ObjectName, ConnectorError> object =
          object_name_from_parts(schema.empty() ? std::nullopt : std::optional<std::string_view>(schema), name);
      // A name that cannot be made into an ObjectName is left out; the rest of the listing goes
      // on.
      if (!object) continue;
      // Only "VIEW", in any letter case, makes a view; whatever else the driver calls a type
      // counts as a table.
      const core::ObjectKind kind =
          core::equal_ignoring_ascii_case(type, "VIEW") ? core::ObjectKind::View : core::ObjectKind::Table;
      out.push_back(SourceObject{fmt_object_name(*object), kind});
      // Leaving in the middle of a block needs no clean-up here, as freeing the statement handle
      // closes its cursor.
      if (out.size() == kOdbcMaxObjects) return out;
    }
  }
}

// An object the catalogue has no columns for gives an empty vector and no error; describe_object
// turns that into no description.
std::expected<std::vector<connect::ColumnDescription>, ConnectorError> odbc_list_columns(OdbcConnection& connection,
                                                                                    const ObjectName& object) {
  std::expected<OdbcStatement, ConnectorError> statement = OdbcStatement::open(connection);
  if (!statement) return std::unexpected(std::move(statement.error()));
  // Stays a local until SQLColumnsW has returned, as only a pointer to it is passed. Without a
  // schema the pointer is null and the search is not narrowed by one.
  std::optional<std::u16string> schema;
  if (object.schema) schema = odbc_wide_text(*object.schema);
  std::u16string name = odbc_wide_text(object.name);
  const SQLRETURN opened =
      SQLColumnsW(statement->handle(), nullptr, 0, schema ? wide_ptr(*schema) : nullptr,
                  schema ? static_cast<SQLSMALLINT>(schema->size()) : 0, wide_ptr(name), static_cast<SQLSMALLINT>(name.size()),
                  nullptr, 0);
  if (!succeeded(opened)) return std::unexpected(statement->error());
  std::vector<OdbcColumnRow> rows(kOdbcColumnBlockRows, OdbcColumnRow{});
  SQLULEN fetched = 0;
  std::expected<SQLULEN, ConnectorError> block = statement->fetch_blocks(kOdbcColumnBlockRows, sizeof(OdbcColumnRow), &fetched);
  if (!block) return std::unexpected(std::move(block.error()));
  SQLHSTMT h = statement->handle();
  OdbcColumnRow& r0 = rows[0];
  // The numbers are the positions ODBC fixes for this result: name, data type, type name, size,
  // decimal digits and nullability. Columns left unbound, such as 8 and 10, are not delivered.
  const bool bound = succeeded(SQLBindCol(h, 4, SQL_C_CHAR, r0.name, sizeof(r0.name), &r0.name_length)) &&
                     succeeded(SQLBindCol(h, 5, SQL_C_SSHORT, &r0.data_type, 0, &r0.data_type_length)) &&
                     succeeded(SQLBindCol(h, 6, SQL_C_CHAR, r0.type_name, sizeof(r0.type_name), &r0.type_name_length)) &&
                     succeeded(SQLBindCol(h, 7, SQL_C_SLONG, &r0.size, 0, &r0.size_length)) &&
                     succeeded(SQLBindCol(h, 9, SQL_C_SSHORT, &r0.digits, 0, &r0.digits_length)) &&
                     succeeded(SQLBindCol(h, 11, SQL_C_SSHORT, &r0.nullable, 0, &r0.nullable_length));
  if (!bound) return std::unexpected(statement->error());
  std::vector<connect::ColumnDescription> out;
  for (;;) {
    std::expected<bool, ConnectorError> more = statement->fetch(&fetched);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return out;
    for (SQLULEN i = 0; i < std::min(fetched, *block); ++i) {
      const OdbcColumnRow& row = rows[i];
      check_length(row.name_length);
      check_length(row.type_name_length);
      const std::string code = std::to_string(row.data_type);
      // For a NULL the driver need not write the number, which may then still be an earlier row's,
      // so the length field is asked first.
      const std::optional<std::int32_t> size =
          row.size_length == SQL_NULL_DATA ? std::nullopt : std::optional<std::int32_t>(row.size);
      const std::optional<std::int32_t> digits =
          row.digits_length == SQL_NULL_DATA ? std::nullopt : std::optional<std::int32_t>(row.digits);
      // The ordinal follows the list built so far and runs on across blocks: after a full block of
      // 250, the next column is 251. Only 0 means not nullable, so ODBC's "unknown" counts as
      // nullable.
      connect::ColumnDescription column =
          column_info(core::SourceType::Odbc, odbc_catalog_text(row.name, sizeof(row.name), row.name_length),
                      static_cast<std::int32_t>(out.size() + 1), code, size, size, digits, row.nullable != 0);
      const std::string type_name = odbc_catalog_text(row.type_name, sizeof(row.type_name), row.type_name_length);
      // The driver's own type name replaces the text column_info chose: VARCHAR with the code 12
      // reads "varchar (12)". Without a name, that earlier text stays.
      if (!type_name.empty()) column.data_type = fmt::format("{} ({})", core::lower_case(type_name), code);
      out.push_back(std::move(column));
    }
  }
}

// One read, from preparing to the last row, on a pool thread. Rows are sent on as they are
// fetched, so an error can follow rows already delivered. It serves a single call, since the call
// moves the sender out.
struct OdbcReadJob {
  std::u16string sql;
  std::vector<OdbcParameter> params;
  // Must be above 0: the cap is tested after a row is sent, so 0 would let one through. run_read
  // answers that case itself.
  std::uint64_t row_cap = 0;
  RowSender rows;

  std::expected<ReadOutcome, ConnectorError> operator()(OdbcConnection& connection) {
    // The sender goes with the job, whichever way it ends, which ends the consumer.
    const RowSender sender = std::move(rows);
    std::expected<OdbcStatement, ConnectorError> statement = OdbcStatement::open(connection);
    if (!statement) return std::unexpected(std::move(statement.error()));
    SQLHSTMT h = statement->handle();
    // Set ahead of the execution it is to limit. A driver that refuses it ends the read here, so
    // the statement is not started without the limit.
    if (!succeeded(SQLSetStmtAttr(h, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(kOdbcReadTimeoutSeconds), 0))) {
      return std::unexpected(statement->error());
    }
    if (auto ran = statement->run(sql, params); !ran) return std::unexpected(std::move(ran.error()));
    const SQLSMALLINT columns = statement->result_columns();
    // The statement has run all the same; there are just no rows to hand on.
    if (columns == 0) return ReadOutcome{0};
    // All widths are gathered before any buffer is made, because the number of rows in a block is
    // worked out from them.
    std::vector<std::size_t> widths;
    widths.reserve(static_cast<std::size_t>(columns));
    for (SQLUSMALLINT c = 1; c <= static_cast<SQLUSMALLINT>(columns); ++c) {
      SQLSMALLINT type = 0;
      SQLULEN size = 0;
      SQLSMALLINT digits = 0;
      SQLSMALLINT nullable = 0;
      SQLSMALLINT name_length = 0;
      // The column's name is not wanted, so a null buffer of length 0 is passed.
      if (!succeeded(SQLDescribeColW(h, c, nullptr, 0, &name_length, &type, &size, &digits, &nullable))) {
        return std::unexpected(statement->error());
      }
      SQLLEN display = 0;
      // A driver that cannot tell the display size does not fail the read; 0 is passed on beside
      // the type, size and digits.
      if (!succeeded(SQLColAttributeW(h, c, SQL_DESC_DISPLAY_SIZE, nullptr, 0, nullptr, &display))) display = 0;
      widths.push_back(odbc_cell_bytes(type, size, digits, display));
    }
    const SQLULEN block_rows = odbc_read_block_rows(widths);
    OdbcTextRows block(std::move(widths), block_rows);
    SQLULEN fetched = 0;
    // A row size of 0 chooses column-wise binding: one array of cells per column, with an array of
    // lengths beside it.
    std::expected<SQLULEN, ConnectorError> chosen = statement->fetch_blocks(block_rows, 0, &fetched);
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    for (std::size_t c = 0; c < block.columns(); ++c) {
      // The driver steps from row to row by the buffer length given here, the width plus one for
      // the terminator: at width 10, row index 3 starts at byte 33. The cells in `block` have to
      // lie at that same step. SQL_C_CHAR makes the driver convert each column to text.
      const SQLRETURN bound = SQLBindCol(h, static_cast<SQLUSMALLINT>(c + 1), SQL_C_CHAR, block.data(c),
                                         static_cast<SQLLEN>(block.width(c) + 1), block.lengths(c));
      if (!succeeded(bound)) return std::unexpected(statement->error());
    }
    std::uint64_t count = 0;
    for (;;) {
      std::expected<bool, ConnectorError> more = statement->fetch(&fetched);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return ReadOutcome{count};
      const SQLULEN got = std::min(fetched, *chosen);
      for (SQLULEN r = 0; r < got; ++r) {
        // The whole row's lengths are checked before it is counted or any of its text is built.
        for (std::size_t c = 0; c < block.columns(); ++c) check_length(block.lengths(c)[r]);
        ++count;
        // A gone consumer ends the read; its row still counts as handed on.
        if (!sender.send_blocking(odbc_row_texts(block, r, 0, block.columns()))) return ReadOutcome{count};
        // Tested after the send: with a cap of 3 the third row is delivered, and the read ends
        // without looking for a fourth.
        if (count >= row_cap) return ReadOutcome{count};
      }
    }
  }
};

// Runs one write and answers with the rows it affected. It does not commit: on a write session the
// change waits in the open transaction for commit() or rollback().
struct OdbcStatementJob {
  std::u16string sql;
  std::vector<OdbcParameter> params;

  std::expected<std::uint64_t, ConnectorError> operator()(OdbcConnection& connection) {
    std::expected<OdbcStatement, ConnectorError> statement = OdbcStatement::open(connection);
    if (!statement) return std::unexpected(std::move(statement.error()));
    SQLHSTMT h = statement->handle();
    // A new handle has no parameters bound and a set size of 1 already, so these two calls restate
    // the defaults and their results are not looked at.
    SQLFreeStmt(h, SQL_RESET_PARAMS);
    SQLSetStmtAttr(h, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(SQLULEN{1}), 0);
    if (auto ran = statement->run(sql, params); !ran) return std::unexpected(std::move(ran.error()));
    // A write that returns rows leaves a cursor open. Its rows are not read, only the cursor is
    // closed.
    if (statement->result_columns() > 0 && !succeeded(SQLCloseCursor(h))) odbc_fault("result not closed");
    SQLLEN affected = 0;
    if (!succeeded(SQLRowCount(h, &affected))) return std::unexpected(statement->error());
    if (affected < -1) odbc_fault("affected rows below -1");
    // ODBC answers -1 when the number of rows is not known; that is reported as 0.
    return affected < 0 ? 0 : static_cast<std::uint64_t>(affected);
  }
};

// Given a connection handle, SQLEndTran ends this connection's transaction only; an environment
// handle would reach all the connections on it.
std::expected<void, ConnectorError> odbc_end_transaction(OdbcConnection& connection, SQLSMALLINT how) {
  if (!succeeded(SQLEndTran(SQL_HANDLE_DBC, connection.handle(), how))) {
    return std::unexpected(odbc_error(SQL_HANDLE_DBC, connection.handle()));
  }
  return {};
}

// A driver that does not answer, or answers anything but one ASCII character, keeps the standard
// double quote. The text's end is told by its terminator, not its length, which drivers count in
// bytes or in characters.
OdbcQuote driver_quote(SQLHDBC handle) {
  std::array<SQLWCHAR, 8> units{};
  SQLSMALLINT length = 0;
  // The size is in bytes and leaves one unit out: with 2-byte units 7 × 2 = 14, so the last of the
  // eight zeroed units stays a terminator.
  const SQLRETURN asked = SQLGetInfoW(handle, SQL_IDENTIFIER_QUOTE_CHAR, units.data(),
                                      static_cast<SQLSMALLINT>(sizeof(units) - sizeof(SQLWCHAR)), &length);
  // Accepts one ASCII unit with the end of the text right behind it. The 0x7F limit is what lets
  // the cast to char below lose nothing.
  if (!succeeded(asked) || units[0] == 0 || units[0] > 0x7F || units[1] != 0) return {};
  return odbc_quote_of(std::string(1, static_cast<char>(units[0])));
}

// The statement that makes a session of the product the driver names read-only on the server,
// for the products the program also reaches without ODBC; none for any other.
std::string_view odbc_read_only_statement(SQLHDBC handle) {
  std::array<SQLWCHAR, 128> units{};
  SQLSMALLINT bytes = 0;
  // An empty view, here as at the end, tells odbc_make_read_only that there is nothing to run.
  if (!succeeded(SQLGetInfoW(handle, SQL_DBMS_NAME, units.data(), sizeof(units), &bytes))) return {};
  std::u16string name;
  for (std::size_t i = 0; i + 1 < units.size() && units[i] != 0; ++i) name.push_back(static_cast<char16_t>(units[i]));
  const std::string product = odbc_narrow_text(name).value_or(std::string());
  // The product's name is compared whole, ignoring case, so a longer name that merely contains it
  // does not match.
  if (core::equal_ignoring_ascii_case(product, "PostgreSQL")) {
    // The loop below only shortens this view; the constant behind it is untouched.
    std::string_view statement = kPostgresReadOnlyStatement;
    while (!statement.empty() && (statement.back() == ' ' || statement.back() == ';')) statement.remove_suffix(1);
    return statement;
  }
  if (core::equal_ignoring_ascii_case(product, "MySQL") || core::equal_ignoring_ascii_case(product, "MariaDB")) {
    return kMySqlReadOnlyStatement;
  }
  return {};
}

// A read session asks the driver for a connection that changes nothing. Drivers may take the mode
// as a hint only (psqlODBC, for one, takes it and stays read-write), so where the driver does
// not report the mode back, the server is told itself, for the products whose statement for it is
// known. A read works whatever comes of either: failures are not looked at.
void odbc_make_read_only(SQLHDBC handle) {
  SQLSetConnectAttrW(handle, SQL_ATTR_ACCESS_MODE, reinterpret_cast<SQLPOINTER>(SQL_MODE_READ_ONLY), 0);
  // Starts as read-write, so a driver that reports success without writing the mode is not taken
  // to have accepted it.
  SQLUINTEGER mode = SQL_MODE_READ_WRITE;
  if (succeeded(SQLGetConnectAttrW(handle, SQL_ATTR_ACCESS_MODE, &mode, 0, nullptr)) && mode == SQL_MODE_READ_ONLY) {
    return;
  }
  const std::string_view statement = odbc_read_only_statement(handle);
  if (statement.empty()) return;
  SQLHSTMT run = SQL_NULL_HSTMT;
  // Without a handle there is nothing to free, so this return is complete; past it, the one way
  // out frees the handle, whatever the execution gave.
  if (!succeeded(SQLAllocHandle(SQL_HANDLE_STMT, handle, &run))) return;
  std::u16string units = odbc_wide_text(statement);
  SQLExecDirectW(run, wide_ptr(units), static_cast<SQLINTEGER>(units.size()));
  SQLFreeHandle(SQL_HANDLE_STMT, run);
}

// Opens one connection on a pool thread and readies it: options, sign-in, quote character,
// autocommit, then read-only mode. The call empties `text`, which holds the password, so a job
// serves once.
struct OdbcConnectJob {
  SQLHENV environment = SQL_NULL_HENV;
  platform::SecretBytes text;
  bool writes_allowed = false;

  OdbcConnected operator()() {
    SQLHDBC handle = SQL_NULL_HDBC;
    if (!succeeded(SQLAllocHandle(SQL_HANDLE_DBC, environment, &handle))) {
      return std::unexpected(odbc_error(SQL_HANDLE_ENV, environment));
    }
    // Set before the connection exists, so that nothing of the sign-in is ever traced.
    SQLSetConnectAttrW(handle, SQL_ATTR_TRACE, reinterpret_cast<SQLPOINTER>(SQL_OPT_TRACE_OFF), 0);
    // The limit has to be in place before connecting. Neither this result nor the one above is
    // looked at, so a driver without these options can still connect.
    SQLSetConnectAttrW(handle, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(kOdbcLoginTimeoutSeconds), 0);
    platform::SecretBytes wide;
    // The UTF-16 form holds the password too: wiped before its room is let go.
    std::u16string units = odbc_wide_text(text.view());
    for (const char16_t unit : units) {
      // Low byte first, as UTF-16 lies in memory on a little-endian machine: U+0041 becomes 41 00.
      const std::array<char, 2> bytes{static_cast<char>(unit & 0xFF), static_cast<char>(unit >> 8)};
      wide.append(std::string_view(bytes.data(), bytes.size()));
    }
    platform::wipe_secret(units.data(), units.size() * sizeof(char16_t));
    // Two zero bytes make one UTF-16 terminator. The length is spelled out because a view built
    // from the literal alone would end at the first zero.
    wide.append(std::string_view("\0\0", 2));
    // Each form of the secret goes as soon as the next step no longer needs it: this one once
    // `wide` is complete, `wide` right after the connect call, whether that worked or not.
    text.clear();
    SQLSMALLINT out_length = 0;
    // The length is in units without the terminator: 40 units take 82 bytes with it, and 82 / 2 -
    // 1 = 40. SQL_DRIVER_NOPROMPT makes the driver fail when something is missing instead of
    // opening a dialog.
    const SQLRETURN connected =
        SQLDriverConnectW(handle, nullptr, reinterpret_cast<SQLWCHAR*>(const_cast<char*>(wide.c_str())),
                          static_cast<SQLSMALLINT>(wide.size() / 2 - 1), nullptr, 0, &out_length, SQL_DRIVER_NOPROMPT);
    wide.clear();
    if (!succeeded(connected)) {
      // Read before the handle goes, since the diagnostics go with it. No OdbcConnection owns the
      // handle yet, so it is freed by hand.
      ConnectorError error = odbc_error(SQL_HANDLE_DBC, handle);
      SQLFreeHandle(SQL_HANDLE_DBC, handle);
      return std::unexpected(std::move(error));
    }
    // From here the connection object owns the handle, and a later return with an error
    // disconnects and frees it through the destructor.
    auto connection = std::make_shared<OdbcConnection>(handle, driver_quote(handle));
    const SQLRETURN mode = SQLSetConnectAttrW(
        handle, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(writes_allowed ? SQL_AUTOCOMMIT_OFF : SQL_AUTOCOMMIT_ON),
        SQL_IS_UINTEGER);
    // A read session works whatever the driver's mode; a write session would commit each
    // statement alone.
    if (writes_allowed && !succeeded(mode)) return std::unexpected(odbc_error(SQL_HANDLE_DBC, handle));
    // Comes after autocommit is switched on, so that a statement sent to the server stands by
    // itself and not in a transaction that a later rollback would undo.
    if (!writes_allowed) odbc_make_read_only(handle);
    return connection;
  }
};

}  // namespace

ConnectorError odbc_driver_manager_missing() {
  return connect_error(ConnectorErrorKind::clientMissing,
                       "No ODBC driver manager is installed (on macOS and Linux, install unixODBC).");
}


OdbcConnection::~OdbcConnection() {
  // A transaction left open is rolled back: the driver refuses to disconnect in the middle of one,
  // and a write that was not committed must leave nothing behind.
  SQLEndTran(SQL_HANDLE_DBC, handle_, SQL_ROLLBACK);
  // The order is ODBC's: a connection handle can be freed only once it is disconnected. The
  // results are dropped, as a destructor has no one to report them to.
  SQLDisconnect(handle_);
  SQLFreeHandle(SQL_HANDLE_DBC, handle_);
}

// Expects a pool that is not null, because the destructor posts to it without a test;
// open_odbc_session refuses options without one.
OdbcSession::OdbcSession(std::shared_ptr<OdbcConnection> connection, std::shared_ptr<platform::BlockingPool> pool)
    : connection_(std::move(connection)), pool_(std::move(pool)) {}

// The posted closure takes over the session's reference. If a job still holds another, the reset
// drops only this one and the last holder disconnects.
OdbcSession::~OdbcSession() {
  // The disconnect waits for the network: it runs on the pool, after any call still holding the
  // connection there.
  if (connection_) asio::post(pool_->executor(), [connection = std::move(connection_)]() mutable { connection.reset(); });
}

// Answers with what the session is connected to, not with a login: the product's name, followed by
// the current catalogue in brackets when there is one, as in "PostgreSQL (sales)".
SessionResult<std::string> OdbcSession::current_user() {
  auto call = [](OdbcConnection& c) -> std::expected<std::string, ConnectorError> {
    std::array<SQLWCHAR, 512> units{};
    SQLSMALLINT bytes = 0;
    if (!succeeded(SQLGetInfoW(c.handle(), SQL_DBMS_NAME, units.data(), sizeof(units), &bytes))) {
      return std::unexpected(odbc_error(SQL_HANDLE_DBC, c.handle()));
    }
    std::string product = driver_text(units, bytes);
    // The buffer is used again, so it is zeroed: driver_text stops at the first zero, and the end
    // of a longer product name must not trail a shorter catalogue.
    units.fill(0);
    SQLINTEGER catalog_bytes = 0;
    std::string catalog;
    // A driver that cannot name the catalogue does not fail the call; the product stands alone
    // then.
    if (succeeded(SQLGetConnectAttrW(c.handle(), SQL_ATTR_CURRENT_CATALOG, units.data(), sizeof(units), &catalog_bytes))) {
      catalog = driver_text(units, catalog_bytes);
    }
    return catalog.empty() ? product : fmt::format("{} ({})", product, catalog);
  };
  auto running = run_blocking<std::string>(*this, std::move(call));
  co_return co_await std::move(running);
}

// Succeeds with an empty list without asking the driver.
SessionResult<std::vector<std::string>> OdbcSession::list_databases() { co_return std::vector<std::string>(); }

SessionResult<std::vector<SourceObject>> OdbcSession::list_database_objects() {
  auto running = run_blocking<std::vector<SourceObject>>(*this, odbc_list_objects);
  co_return co_await std::move(running);
}

SessionResult<std::optional<connect::ObjectDescription>> OdbcSession::describe_object(const core::ObjectRef& object,
                                                                                  core::ObjectKind kind) {
  using Described = std::optional<connect::ObjectDescription>;
  // A procedure, like a name that cannot be parsed below, is answered as "no description" without
  // a trip to the pool.
  if (kind == core::ObjectKind::Procedure) co_return Described();
  std::optional<ObjectName> name = parse_object_name(object.name);
  if (!name) co_return Described();
  // The job gets its own copy of the name, as it runs on another thread; the local one is still
  // needed for the description.
  auto call = [name = *name](OdbcConnection& c) { return odbc_list_columns(c, name); };
  auto running = run_blocking<std::vector<connect::ColumnDescription>>(*this, std::move(call));
  std::expected<std::vector<connect::ColumnDescription>, ConnectorError> columns = co_await std::move(running);
  if (!columns) co_return std::unexpected(std::move(columns.error()));
  if (columns->empty()) co_return Described();
  connect::ObjectDescription description;
  // Rebuilt from the parsed parts, which gives the same form as the names in
  // list_database_objects.
  description.name = fmt_object_name(*name);
  description.type = kind;
  description.columns = std::move(*columns);
  co_return description;
}

SessionResult<ReadOutcome> OdbcSession::run_read(const PreparedRead& read, RowSender rows) {
  using Result = std::expected<ReadOutcome, ConnectorError>;
  // Held in an optional so that reset() can end it before the wait. The job's sender is then the
  // one that decides when the consumer sees the end. On an early return it goes with the
  // coroutine, and the consumer ends without a row.
  std::optional<RowSender> sender(std::move(rows));
  const std::string text = strip_trailing_semicolons(core::SourceType::Odbc, read.statement);
  // Text and values come out of the same rewriting, which keeps the question marks and the
  // parameters equal in number, as OdbcStatement::run demands.
  RewrittenStatement rewritten = rewrite_named_parameters(core::SourceType::Odbc, text, '@', read.params, PlaceholderStyle::Question);
  std::expected<std::vector<OdbcParameter>, ConnectorError> params = odbc_bound_parameters(rewritten.values);
  if (!params) co_return Result(std::unexpect, std::move(params.error()));
  // Tested after the parameters, so a list parameter is refused even when no rows are wanted.
  if (read.row_cap == 0) co_return ReadOutcome{0};
  OdbcReadJob job{odbc_wide_text(rewritten.text), std::move(*params), read.row_cap, std::move(*sender)};
  sender.reset();
  auto running = run_blocking<ReadOutcome>(*this, std::move(job));
  co_return co_await std::move(running);
}

OdbcQuote OdbcSession::odbc_quote() const noexcept { return connection_ ? connection_->quote() : OdbcQuote{}; }

// ODBC has no call that begins a transaction: with autocommit off, the first statement opens one
// by itself.
SessionResult<void> OdbcSession::begin_write() { co_return std::expected<void, ConnectorError>(); }

// Unlike run_read, this leaves trailing semicolons in place; only the parameters are rewritten.
SessionResult<std::uint64_t> OdbcSession::execute_statement(const std::string& sql, const std::vector<SqlParam>& params) {
  RewrittenStatement rewritten = rewrite_named_parameters(core::SourceType::Odbc, sql, '@', params, PlaceholderStyle::Question);
  std::expected<std::vector<OdbcParameter>, ConnectorError> bound = odbc_bound_parameters(rewritten.values);
  if (!bound) co_return std::unexpected(std::move(bound.error()));
  auto running = run_blocking<std::uint64_t>(*this, OdbcStatementJob{odbc_wide_text(rewritten.text), std::move(*bound)});
  co_return co_await std::move(running);
}

// Autocommit stays off, so the next statement opens a new transaction and the session can go on
// writing.
SessionResult<void> OdbcSession::commit() {
  auto running = run_blocking<void>(*this, [](OdbcConnection& c) { return odbc_end_transaction(c, SQL_COMMIT); });
  co_return co_await std::move(running);
}

// Undoes what ran since the last commit() and keeps the connection, where dropping the session
// would roll back and disconnect.
SessionResult<void> OdbcSession::rollback() {
  auto running = run_blocking<void>(*this, [](OdbcConnection& c) { return odbc_end_transaction(c, SQL_ROLLBACK); });
  co_return co_await std::move(running);
}

// What can fail without the network comes first: the connection string, the pool, the environment.
// Only the connecting itself goes to the pool.
asio::awaitable<OdbcOpened> open_odbc_session(const core::Connection& connection,
                                              std::optional<std::span<const std::uint8_t>> secret, bool writes_allowed,
                                              OdbcOpenOptions options) {
  std::expected<platform::SecretBytes, ConnectorError> text = build_odbc_connection_string(connection, secret);
  if (!text) co_return OdbcOpened(std::unexpect, std::move(text.error()));
  if (!options.pool) co_return OdbcOpened(std::unexpect, connect_error_from_kind(ConnectorErrorKind::unknown));
  OdbcEnvironment& environment = options.environment != nullptr ? *options.environment : OdbcEnvironment::process();
  std::expected<SQLHENV, ConnectorError> handle = environment.get();
  if (!handle) co_return OdbcOpened(std::unexpect, std::move(handle.error()));
  // The string is moved into the job, which wipes it once the driver has been given its wide form.
  auto connecting = options.pool->run(OdbcConnectJob{*handle, std::move(*text), writes_allowed});
  std::expected<OdbcConnected, platform::BlockingJobError> ran = co_await std::move(connecting);
  // Two layers of failure: the outer one says that the job did not run to its end and carries no
  // diagnostics, the inner one is the error OdbcConnectJob returned.
  if (!ran) co_return OdbcOpened(std::unexpect, connect_error_from_kind(ConnectorErrorKind::unknown));
  if (!*ran) co_return OdbcOpened(std::unexpect, std::move(ran->error()));
  co_return std::make_unique<OdbcSession>(std::move(**ran), std::move(options.pool));
}

}  // namespace qvr::connect
