#pragma once
// How the ODBC driver hands values to the driver manager and reads what it fetched.
//
// Parameters are bound by position, all as input: whole numbers as 64-bit integers, floats as
// doubles, NULL as a narrow NULL, and every other value as its text (`value_type_and_text`) in
// UTF-16, which the database converts to the column's type; a decimal is never bound as a double,
// so no digit is lost on the way.
//
// Results are fetched as narrow text into a column-wise buffer; a cell is absent for NULL and for
// bytes that are not UTF-8 (a driver delivering a single-byte code page), never replaced, so that a
// value is never stored changed.

#include <sql.h>
#include <sqlext.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <span>
#include <vector>

#include "qvr-connect/values/source_value.hpp"

namespace qvr::connect {

/// One bound input parameter: the value's own buffer, its C type and its length or indicator.
struct OdbcParameter {
  /// SQL_C_SBIGINT, SQL_C_DOUBLE, SQL_C_WCHAR, or SQL_C_CHAR for NULL.
  SQLSMALLINT c_type = SQL_C_CHAR;
  std::variant<std::int64_t, double, std::u16string> value;
  /// The bytes of a text, SQL_NULL_DATA for NULL, 0 otherwise.
  SQLLEN indicator = 0;
  /// The SQL type declared for it: SQL_BIGINT, SQL_DOUBLE, SQL_WVARCHAR (SQL_WLONGVARCHAR above
  /// 4,000 UTF-16 units), SQL_VARCHAR for NULL.
  SQLSMALLINT sql_type = SQL_VARCHAR;
  /// The column size declared: the text's UTF-16 units (1 for an empty one), 0 otherwise.
  SQLULEN column_size = 0;
  friend bool operator==(const OdbcParameter&, const OdbcParameter&) = default;
};

/// The NULL parameter: a narrow text with the NULL indicator.
[[nodiscard]] OdbcParameter odbc_null_parameter();

/// The parameter of one value, as described above.
[[nodiscard]] OdbcParameter odbc_value_parameter(const SourceValue& value);

/// One parameter per value of a write, in order; an absent value is the NULL parameter.
[[nodiscard]] std::vector<OdbcParameter> odbc_parameters_for_write(const std::vector<std::optional<SourceValue>>& values);

/// One parameter per value of a read (never NULL), in order.
[[nodiscard]] std::vector<OdbcParameter> odbc_parameters_for_read(const std::vector<SourceValue>& values);

/// `text` (UTF-8) in UTF-16; a malformed byte becomes U+FFFD.
[[nodiscard]] std::u16string odbc_wide_text(std::string_view text);

/// `units` (UTF-16) in UTF-8; none when they are not well-formed UTF-16.
[[nodiscard]] std::optional<std::string> odbc_narrow_text(std::u16string_view units);

/// The largest cell a read fetches, in bytes.
inline constexpr std::size_t kOdbcMaxCellBytes = 65536;

/// The room a read gives each cell of a result column, in bytes: by the SQL type the driver
/// describes (characters 4 × the declared length, numerics precision + 2, binaries 2 × the
/// length, dates 10, times and time stamps with their fraction digits, and so on; long character
/// and binary types the most, whatever length they declare); the driver's
/// display size for any other type and when that rule gives 0; then 65,536 when that is 0 or more.
[[nodiscard]] std::size_t odbc_cell_bytes(SQLSMALLINT sql_type, SQLULEN column_size, SQLSMALLINT decimal_digits,
                                          SQLLEN display_size) noexcept;

/// The rows a read fetches at a call: 1,000, fewer when cells of `widths` bytes would take more
/// than 64 MiB for them (a long text column takes 64 KiB a row), at least one.
[[nodiscard]] std::size_t odbc_read_block_rows(std::span<const std::size_t> widths) noexcept;

/// A block of rows fetched column-wise as narrow text: each column has `rows` cells of its width
/// plus a terminating zero, and one length or indicator per cell.
class OdbcTextRows {
 public:
  OdbcTextRows() = default;
  /// Room for `rows` rows of columns whose cells take `widths` bytes each.
  OdbcTextRows(std::vector<std::size_t> widths, std::size_t rows);

  [[nodiscard]] std::size_t columns() const noexcept { return columns_.size(); }
  [[nodiscard]] std::size_t capacity() const noexcept { return rows_; }
  /// A column's cell width in bytes, without the terminating zero.
  [[nodiscard]] std::size_t width(std::size_t column) const noexcept { return columns_[column].width; }
  /// What the driver binds: the column's buffer and its lengths.
  [[nodiscard]] char* data(std::size_t column) noexcept { return columns_[column].bytes.data(); }
  [[nodiscard]] SQLLEN* lengths(std::size_t column) noexcept { return columns_[column].lengths.data(); }

  /// The text of one cell: none for NULL and for bytes that are not UTF-8; otherwise the bytes the
  /// driver reported, cut to the cell's width (the whole width when it reported no total).
  /// Whether a length is one the driver may report is for the caller to check
  /// (`odbc_length_is_sound`).
  [[nodiscard]] std::optional<std::string> cell(std::size_t row, std::size_t column) const;

 private:
  struct Column {
    std::size_t width = 0;
    std::vector<char> bytes;
    std::vector<SQLLEN> lengths;
  };
  std::vector<Column> columns_;
  std::size_t rows_ = 0;
};

/// Whether a driver may report `length` for a fetched value: a length of 0 or more, NULL or "no
/// total".
[[nodiscard]] constexpr bool odbc_length_is_sound(SQLLEN length) noexcept {
  return length >= 0 || length == SQL_NULL_DATA || length == SQL_NO_TOTAL;
}

/// The texts of the columns `first` up to `end` (excluded) of `row`, each as `OdbcTextRows::cell`
/// reads it; `row` must be below the rows fetched and `end` at most the columns.
[[nodiscard]] std::vector<std::optional<std::string>> odbc_row_texts(const OdbcTextRows& rows, std::size_t row,
                                                                     std::size_t first, std::size_t end);

/// A catalog field the driver wrote into a buffer of `size` bytes (with `length` its reported
/// length) as a text: empty for NULL; otherwise at most `size` - 1 bytes (the whole buffer when
/// the driver left the last byte non-zero, `size` - 1 for "no total"), malformed UTF-8 replaced by
/// U+FFFD, trailing NUL characters removed.
[[nodiscard]] std::string odbc_catalog_text(const char* buffer, std::size_t size, SQLLEN length);

}  // namespace qvr::connect
