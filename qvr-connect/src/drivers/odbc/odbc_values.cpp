/*
 * Turns source values into ODBC input parameters, sizes the buffers a result is fetched into, and
 * reads the fetched bytes back as text. On the way out a value becomes an integer, a double or
 * UTF-16 text. On the way back, the cell widths worked out from the column descriptions decide
 * both how many rows fit a block and how the block is laid out, so both steps need the same
 * widths. No driver call is made here: the caller binds the buffers and fills them.
 */
#include "drivers/odbc/odbc_values.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "values/type_words.hpp"
#include "tabrix-core/text/utf8.hpp"

namespace qvr::connect {

namespace {

// Above this many UTF-16 units a text is declared as the long wide type, which drivers take for
// texts a variable one cannot hold.
constexpr std::size_t kOdbcLongTextUnits = 4000;

// Stops at the largest size_t instead of wrapping, so a huge declared length ends at the cell cap
// and not at a tiny buffer. Dividing the maximum keeps the test itself from overflowing; the
// factor must not be 0.
std::size_t saturating_times(SQLULEN size, std::size_t factor) noexcept {
  if (size > std::numeric_limits<std::size_t>::max() / factor) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(size) * factor;
}

// The 1 is the decimal point, present only when fraction digits follow: a base of 19 with 6 digits
// gives 26, with 0 digits 19.
std::size_t plus_digits(std::size_t base, SQLSMALLINT digits) noexcept {
  return digits > 0 ? base + 1 + static_cast<std::size_t>(digits) : base;
}

}  // namespace

OdbcParameter odbc_null_parameter() {
  OdbcParameter p;
  p.c_type = SQL_C_CHAR;
  // The variant would otherwise hold its first alternative, an integer. The text is not read, as
  // the indicator alone makes the parameter NULL.
  p.value = std::u16string();
  p.indicator = SQL_NULL_DATA;
  p.sql_type = SQL_VARCHAR;
  p.column_size = 1;
  return p;
}

// Only integers and doubles keep a binary form; every other alternative of the variant falls
// through to the text branch.
OdbcParameter odbc_value_parameter(const SourceValue& value) {
  OdbcParameter p;
  if (const auto* whole = std::get_if<std::int64_t>(&value)) {
    p.c_type = SQL_C_SBIGINT;
    p.value = *whole;
    p.sql_type = SQL_BIGINT;
    return p;
  }
  if (const auto* real = std::get_if<double>(&value)) {
    p.c_type = SQL_C_DOUBLE;
    p.value = *real;
    p.sql_type = SQL_DOUBLE;
    return p;
  }
  std::u16string units = odbc_wide_text(value_type_and_text(value).text);
  p.c_type = SQL_C_WCHAR;
  // The indicator counts bytes, the column size UTF-16 units: U+1F600 alone is two units, so 4 and
  // 2. Both are taken before the text is moved into the parameter.
  p.indicator = static_cast<SQLLEN>(units.size() * sizeof(char16_t));
  p.sql_type = units.size() > kOdbcLongTextUnits ? SQL_WLONGVARCHAR : SQL_WVARCHAR;
  p.column_size = std::max<SQLULEN>(1, units.size());
  p.value = std::move(units);
  return p;
}

std::vector<OdbcParameter> odbc_parameters_for_write(const std::vector<std::optional<SourceValue>>& values) {
  std::vector<OdbcParameter> out;
  out.reserve(values.size());
  for (const std::optional<SourceValue>& value : values) {
    out.push_back(value ? odbc_value_parameter(*value) : odbc_null_parameter());
  }
  return out;
}

std::vector<OdbcParameter> odbc_parameters_for_read(const std::vector<SourceValue>& values) {
  std::vector<OdbcParameter> out;
  out.reserve(values.size());
  for (const SourceValue& value : values) out.push_back(odbc_value_parameter(value));
  return out;
}

std::u16string odbc_wide_text(std::string_view text) {
  std::u16string out;
  // Enough for the whole result, since a UTF-8 sequence never gives more UTF-16 units than it has
  // bytes.
  out.reserve(text.size());
  while (!text.empty()) {
    const tabrix::core::utf8::Unit unit = tabrix::core::utf8::decode(text);
    const char32_t c = unit.well_formed ? unit.value : U'\uFFFD';
    if (c < 0x10000) {
      out.push_back(static_cast<char16_t>(c));
    } else {
      // U+1F600 leaves 0xF600 after the subtraction: its upper bits, 0x3D, give D83D and its lower
      // ten, 0x200, give DE00.
      out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    }
    // Malformed input is stepped over as well; the loop ends only because each decoded unit covers
    // at least one byte.
    text.remove_prefix(unit.size);
  }
  return out;
}

std::optional<std::string> odbc_narrow_text(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    // A high surrogate takes its low one along below, so a low one met here stands alone and the
    // whole text is refused.
    if (c >= 0xDC00 && c <= 0xDFFF) return std::nullopt;
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return std::nullopt;
      // The increment consumes the low surrogate. D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
      // 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      // U+20AC takes this branch and becomes E2 82 AC: four bits in the lead byte, then six in
      // each of the two that follow.
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::size_t odbc_cell_bytes(SQLSMALLINT sql_type, SQLULEN column_size, SQLSMALLINT decimal_digits,
                            SQLLEN display_size) noexcept {
  std::size_t bytes = 0;
  switch (sql_type) {
    case SQL_CHAR: case SQL_VARCHAR: case SQL_WCHAR: case SQL_WVARCHAR:
      // A character takes at most four bytes in UTF-8: a length of 50 gives 200 bytes, one of
      // 20,000 gives 80,000 and is cut to the cap below.
      bytes = saturating_times(column_size, 4);
      break;
    // A long type's declared length is the driver's nominal one (psqlODBC's 8,190 for text), no
    // bound on its values: sized by it, a 40,000-byte text would be cut at 32,760.
    case SQL_LONGVARCHAR: case SQL_WLONGVARCHAR: case SQL_LONGVARBINARY: bytes = kOdbcMaxCellBytes; break;
    case SQL_NUMERIC: case SQL_DECIMAL: bytes = column_size == 0 ? 0 : saturating_times(column_size, 1) + 2; break;
    // The integer widths are those of the longest text with its sign, here the 11 characters of
    // -2147483648.
    case SQL_INTEGER: bytes = 11; break;
    case SQL_SMALLINT: bytes = 6; break;
    case SQL_TINYINT: bytes = 4; break;
    case SQL_BIGINT: bytes = 20; break;
    case SQL_BIT: bytes = 1; break;
    case SQL_REAL: bytes = 14; break;
    case SQL_FLOAT: case SQL_DOUBLE: bytes = 24; break;
    // Binary data fetched as characters arrives as two hexadecimal digits a byte.
    case SQL_BINARY: case SQL_VARBINARY: bytes = saturating_times(column_size, 2); break;
    case SQL_TYPE_DATE: case SQL_DATE: bytes = 10; break;
    case SQL_TYPE_TIME: case SQL_TIME: bytes = plus_digits(8, decimal_digits); break;
    case SQL_TYPE_TIMESTAMP: case SQL_TIMESTAMP: bytes = plus_digits(19, decimal_digits); break;
    default: break;
  }
  if (bytes == 0 && display_size > 0) bytes = static_cast<std::size_t>(display_size);
  // The result is never 0, so a column of unknown size gets the full cap and not an empty cell.
  return bytes == 0 || bytes > kOdbcMaxCellBytes ? kOdbcMaxCellBytes : bytes;
}

std::size_t odbc_read_block_rows(std::span<const std::size_t> widths) noexcept {
  constexpr std::size_t kRows = 1000;
  constexpr std::size_t kBlockBytes = std::size_t{64} << 20;
  std::size_t row_bytes = 0;
  // The 1 is each cell's terminating zero, as in the layout of OdbcTextRows.
  for (const std::size_t width : widths) row_bytes += width + 1;
  if (row_bytes == 0) return kRows;
  // Two columns of 65,536 bytes take 131,074 a row, which gives 511 rows; a row larger than the
  // whole block still gets one.
  return std::clamp<std::size_t>(kBlockBytes / row_bytes, 1, kRows);
}

OdbcTextRows::OdbcTextRows(std::vector<std::size_t> widths, std::size_t rows) : rows_(rows) {
  columns_.reserve(widths.size());
  for (const std::size_t width : widths) {
    Column column;
    column.width = width;
    column.bytes.resize((width + 1) * rows);
    // Cells start as NULL, so one the driver never filled reads as absent.
    column.lengths.resize(rows, SQL_NULL_DATA);
    columns_.push_back(std::move(column));
  }
}

std::optional<std::string> OdbcTextRows::cell(std::size_t row, std::size_t column) const {
  const Column& c = columns_[column];
  const SQLLEN length = c.lengths[row];
  if (length == SQL_NULL_DATA) return std::nullopt;
  // A reported length may exceed the cell when the driver cut the value: 12 in a cell of 10 reads
  // 10 bytes. Row 2 of that column starts at byte 22, because the stride includes the terminating
  // zero.
  const std::size_t size =
      length == SQL_NO_TOTAL || length < 0 ? c.width : std::min(static_cast<std::size_t>(length), c.width);
  const std::string_view bytes(c.bytes.data() + row * (c.width + 1), size);
  if (!tabrix::core::utf8::is_well_formed(bytes)) return std::nullopt;
  return std::string(bytes);
}

std::vector<std::optional<std::string>> odbc_row_texts(const OdbcTextRows& rows, std::size_t row, std::size_t first,
                                                       std::size_t end) {
  std::vector<std::optional<std::string>> out;
  // The test keeps the unsigned subtraction from wrapping when the range is empty or reversed.
  out.reserve(end > first ? end - first : 0);
  for (std::size_t column = first; column < end; ++column) out.push_back(rows.cell(row, column));
  return out;
}

std::string odbc_catalog_text(const char* buffer, std::size_t size, SQLLEN length) {
  if (length == SQL_NULL_DATA || size == 0) return {};
  std::size_t used = size - 1;
  // A non-zero last byte means the field fills the buffer without a terminator, so the reported
  // length is not consulted. Otherwise a length of 200 in a buffer of 129 is held to 128.
  if (buffer[size - 1] != '\0') {
    used = size;
  } else if (length != SQL_NO_TOTAL && length >= 0) {
    used = std::min(static_cast<std::size_t>(length), size - 1);
  }
  std::string text = tabrix::core::utf8::replace_malformed(std::string_view(buffer, used));
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

}  // namespace qvr::connect
