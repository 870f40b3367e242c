#pragma once
// The type a result column reports to its reader: the type code of its description, with the
// nullable integer and float codes resolved to the fixed codes their declared width stands for,
// so a reader sees one name for an `int` column whether the server sent it as fixed or nullable.

#include <cstdint>
#include <string_view>

#include "tesmark/tds/codec/type_info.hpp"

namespace tesmark {

/// One value per type code of a column description.
enum class SqlColumnType : std::uint8_t {
  Null,
  Bit,
  Int1,
  Int2,
  Int4,
  Int8,
  Datetime4,
  Float4,
  Float8,
  Money,
  Datetime,
  Money4,
  Guid,
  Intn,
  Bitn,
  Decimaln,
  Numericn,
  Floatn,
  Datetimen,
  Daten,
  Timen,
  Datetime2,
  DatetimeOffsetn,
  BigVarBin,
  BigVarChar,
  BigBinary,
  BigChar,
  NVarchar,
  NChar,
  Xml,
  Udt,
  Text,
  Image,
  NText,
  SSVariant,
};

/// The member's name ("Int4", "NVarchar").
[[nodiscard]] std::string_view sql_column_type_name(SqlColumnType type) noexcept;

/// A fixed code gives its own name; `Intn` of length 1, 2, 4 or 8 gives `Int1` … `Int8` and
/// `Floatn` of length 4 or 8 gives `Float4` or `Float8` (other lengths keep the nullable code);
/// the nullable money code is `Money` whatever its length; decimal and numeric keep their codes;
/// XML and user types give `Xml` and `Udt`.
[[nodiscard]] SqlColumnType column_type_of(const ColumnType& type) noexcept;

}  // namespace tesmark
