#pragma once
// Source types and the connector's column kinds, and the texts of typed values.
//
// Every column and parameter a driver describes gets its `ColumnKind` from the type name its
// database reports, through one table per database product (`tabrix_type_of`); a name the table
// does not hold is `Unsupported`, so that an unknown type is never read as a wrong one. Where a
// value travels as text (the items of a list sent as one text, a parameter written out for a
// log), it is written by `value_type_and_text`; SQL Server statement texts declare a described
// column's type with `sql_type_declaration`.
//
// Pure functions, safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qvr-connect/values/source_value.hpp"
#include "qvr-connect/desktop/connector_description.hpp"
#include "tabrix-core/source/source_connection.hpp"

namespace qvr::connect {

/// The kind of a source type: `type_name` is compared with White_Space trimmed and in lower case.
/// SQL Server, PostgreSQL and MySQL names map by their product's table. Oracle's NUMBER is
/// `Integer` only with a scale of 0 and a precision of 1 to 18 (a NUMBER without precision can
/// hold any value), else `Decimal`; its DATE carries a time of day and is `DateTime`; its
/// TIMESTAMP types are `DateTimeOffset` with a zone and `DateTime` with a local zone or none;
/// INTERVAL types are `Time`. For ODBC the name is the SQL data type number in decimal (-155 is
/// SQL Server's offset timestamp); a text that is no number is `Unsupported`. Never fails.
[[nodiscard]] qvr::connect::ColumnKind tabrix_type_of(tabrix::core::SourceType source,
                                                      std::string_view type_name,
                                                      std::optional<std::int32_t> precision,
                                                      std::optional<std::int32_t> scale);

/// A value's type word and its text.
struct ValueTypeAndText {
  std::string_view type;  ///< the alternative's word ("int", "datetimeoffset"); static storage
  std::string text;
  friend bool operator==(const ValueTypeAndText&, const ValueTypeAndText&) = default;
};

/// The type word of `value` (`source_value_word`) and its text: a text as it is; an int in
/// decimal digits; a decimal in its shortest plain text (`Decimal::to_text`: 12.50 is "12.5");
/// a float in its shortest plain digits ("NaN", "inf", "-inf"); "true" or "false"; a date
/// "YYYY-MM-DD"; a date-time "YYYY-MM-DDTHH:MM:SS" with the fewest of 3, 6 or 9 fraction digits
/// that are exact and none for a whole second; a date-time with offset as its local time in that
/// form followed by the offset "+HH:MM" ("-" when west of UTC, "+00:00" for UTC); a time
/// "HH:MM:SS" with the same fraction; a GUID as 36 lower-case hexadecimal digits in the groups
/// 8-4-4-4-12.
[[nodiscard]] ValueTypeAndText value_type_and_text(const SourceValue& value);

/// The type of a described column as a SQL Server statement declares it, by its (lower-case)
/// `data_type`: char, nchar, binary, varchar, nvarchar and varbinary with their length, or
/// "(max)" when the length is absent or -1; decimal and numeric with "(precision,scale)",
/// 18 and 0 when absent; any other name unchanged.
[[nodiscard]] std::string sql_type_declaration(const qvr::connect::ColumnDescription& column);

}  // namespace qvr::connect
