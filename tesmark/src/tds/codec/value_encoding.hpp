#pragma once
// Values on their way to the server. A procedure-call parameter travels self-described: the type
// description its kind is sent as, then the value in that type's form (texts always as nvarchar,
// so no code page can refuse a character; long texts and byte strings as one PLP chunk). A value
// bound to a declared column (the rows of a table-valued parameter) travels bare, in the form the
// column's type dictates: converted to the column's code page, to money, or to its scale.
//
// Every function appends to `out`. After an error `out` may hold part of the value: callers drop
// the whole message, so nothing half-written ever reaches the server.

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "tesmark/error.hpp"
#include "tesmark/tds/codec/column_value.hpp"
#include "tesmark/tds/codec/type_info.hpp"

namespace tesmark {

/// A text of more UTF-8 bytes than this travels in the large form.
inline constexpr std::size_t kShortTextLimit = 4'000;
/// A byte string of more bytes than this travels in the large form.
inline constexpr std::size_t kShortBinaryLimit = 8'000;
/// The server's largest precision: a value needing more digits has no numeric type to go in.
inline constexpr std::uint8_t kMaxNumericPrecision = 38;

/// The value's precision, refused with `Conversion` "numeric: precision {} is above 38" when no
/// SQL Server numeric type can declare it.
[[nodiscard]] std::expected<std::uint8_t, TdsError> declarable_precision(const Numeric& value);

/// The type description and the value (a typed NULL for the integer, float, bit and GUID kinds,
/// the single byte 0x1F for every other NULL). Fails only for a numeric above 38 digits, a date or
/// time its encoder refuses, or a text or byte string of 2^32 bytes or more (no single chunk can
/// announce it).
[[nodiscard]] std::expected<void, TdsError> encode_column_value(const ColumnValue& value,
                                                                std::vector<std::uint8_t>& out);

/// The value as a column of type `column` holds it, without a type description. A kind the
/// column cannot take, and a NULL for a fixed-length column, is `BulkInput` "invalid data type,
/// expecting Some({column}) but found {value}"; texts too long for the column, money out of
/// range and numeric overflow are refused with their own texts (value_encoding.cpp lists them).
[[nodiscard]] std::expected<void, TdsError> encode_column_value(const ColumnValue& value,
                                                                std::vector<std::uint8_t>& out,
                                                                const ColumnType& column);

/// The large form of the document's text, UTF-16LE; the schema is never sent.
[[nodiscard]] std::expected<void, TdsError> encode_xml_data(const XmlData& xml, std::vector<std::uint8_t>& out);

/// `amount` ten-thousandths as smallmoney (`width` 4) or money (8, high half first), after the
/// length byte when `with_length`. Out of range: `BulkInput` naming `value_text`.
[[nodiscard]] std::expected<void, TdsError> write_money(__int128 amount, std::uint8_t width, bool with_length,
                                                        std::string_view value_text, std::vector<std::uint8_t>& out);
/// `value` rounded to ten-thousandths, halves away from zero; NaN and infinities are refused.
[[nodiscard]] std::expected<void, TdsError> money_from_f64(double value, std::uint8_t width, bool with_length,
                                                           std::vector<std::uint8_t>& out);
/// `value` brought to four places, ties away from zero.
[[nodiscard]] std::expected<void, TdsError> money_from_numeric(const Numeric& value, std::uint8_t width,
                                                               bool with_length, std::vector<std::uint8_t>& out);

/// The body of a sql_variant value: base type, property count, properties, data. A NULL is an
/// empty body; texts and byte strings above 8,000 bytes and any XML document are refused
/// (`Conversion`).
[[nodiscard]] std::expected<std::vector<std::uint8_t>, TdsError> sql_variant_body(const ColumnValue& value);

}  // namespace tesmark
