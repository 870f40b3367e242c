/*
 * Reduces a column's wire type to one flat SqlColumnType, and that to its name. column_type_of
 * visits the ColumnType variant, where most codes map one to one, but integers and floats of
 * variable length are resolved further by their declared length. Names come from a table indexed
 * by the enum's value, so the two must keep the same order.
 */
#include "tesmark/tds/codec/sql_column_type.hpp"

#include <array>

namespace tesmark {
namespace {

// A new enumerator needs its name at the matching position. Surplus names fail to compile, but
// missing ones would leave empty names at the end.
constexpr std::array<std::string_view, 35> kSqlColumnTypeNames{
    "Null",      "Bit",      "Int1",      "Int2",    "Int4",      "Int8",      "Datetime4",  "Float4",
    "Float8",    "Money",    "Datetime",  "Money4",  "Guid",      "Intn",      "Bitn",       "Decimaln",
    "Numericn",  "Floatn",   "Datetimen", "Daten",   "Timen",     "Datetime2", "DatetimeOffsetn",
    "BigVarBin", "BigVarChar", "BigBinary", "BigChar", "NVarchar", "NChar",    "Xml",        "Udt",
    "Text",      "Image",    "NText",     "SSVariant"};

// The return after the switch is for a value cast from a byte that matches no enumerator.
SqlColumnType sql_type_of_fixed(FixedLenCode code) noexcept {
  switch (code) {
    case FixedLenCode::Null: return SqlColumnType::Null;
    case FixedLenCode::Int1: return SqlColumnType::Int1;
    case FixedLenCode::Bit: return SqlColumnType::Bit;
    case FixedLenCode::Int2: return SqlColumnType::Int2;
    case FixedLenCode::Int4: return SqlColumnType::Int4;
    case FixedLenCode::Datetime4: return SqlColumnType::Datetime4;
    case FixedLenCode::Float4: return SqlColumnType::Float4;
    case FixedLenCode::Money: return SqlColumnType::Money;
    case FixedLenCode::Datetime: return SqlColumnType::Datetime;
    case FixedLenCode::Float8: return SqlColumnType::Float8;
    case FixedLenCode::Money4: return SqlColumnType::Money4;
    case FixedLenCode::Int8: return SqlColumnType::Int8;
  }
  return SqlColumnType::Null;
}

// Sees the code alone, so Intn and Floatn stay general here. Money gives the same result as the
// fixed Money code, so callers cannot tell the two apart.
SqlColumnType sql_type_of_var(VarLenCode code) noexcept {
  switch (code) {
    case VarLenCode::Image: return SqlColumnType::Image;
    case VarLenCode::Text: return SqlColumnType::Text;
    case VarLenCode::Guid: return SqlColumnType::Guid;
    case VarLenCode::Intn: return SqlColumnType::Intn;
    case VarLenCode::Daten: return SqlColumnType::Daten;
    case VarLenCode::Timen: return SqlColumnType::Timen;
    case VarLenCode::Datetime2: return SqlColumnType::Datetime2;
    case VarLenCode::DatetimeOffsetn: return SqlColumnType::DatetimeOffsetn;
    case VarLenCode::SSVariant: return SqlColumnType::SSVariant;
    case VarLenCode::NText: return SqlColumnType::NText;
    case VarLenCode::Bitn: return SqlColumnType::Bitn;
    case VarLenCode::Decimaln: return SqlColumnType::Decimaln;
    case VarLenCode::Numericn: return SqlColumnType::Numericn;
    case VarLenCode::Floatn: return SqlColumnType::Floatn;
    case VarLenCode::Money: return SqlColumnType::Money;
    case VarLenCode::Datetimen: return SqlColumnType::Datetimen;
    case VarLenCode::BigVarBin: return SqlColumnType::BigVarBin;
    case VarLenCode::BigVarChar: return SqlColumnType::BigVarChar;
    case VarLenCode::BigBinary: return SqlColumnType::BigBinary;
    case VarLenCode::BigChar: return SqlColumnType::BigChar;
    case VarLenCode::NVarchar: return SqlColumnType::NVarchar;
    case VarLenCode::NChar: return SqlColumnType::NChar;
    case VarLenCode::Udt: return SqlColumnType::Udt;
    case VarLenCode::Xml: return SqlColumnType::Xml;
  }
  return SqlColumnType::Null;
}

// std::visit needs a matching overload for each alternative of ColumnType, so a new alternative
// has to be handled here as well.
struct SqlColumnTypeOf {
  SqlColumnType operator()(FixedLenCode code) const noexcept { return sql_type_of_fixed(code); }
  SqlColumnType operator()(const VarLenContext& v) const noexcept {
    // An Intn of length 4 is reported as Int4, just like a fixed four-byte integer. An unexpected
    // length, such as 3, stays Intn.
    if (v.type == VarLenCode::Intn) {
      switch (v.len) {
        case 1: return SqlColumnType::Int1;
        case 2: return SqlColumnType::Int2;
        case 4: return SqlColumnType::Int4;
        case 8: return SqlColumnType::Int8;
        default: return SqlColumnType::Intn;
      }
    }
    // Lengths other than 4 and 8 fall through to plain Floatn. Money and Datetimen are not split
    // by length.
    if (v.type == VarLenCode::Floatn) {
      if (v.len == 4) return SqlColumnType::Float4;
      if (v.len == 8) return SqlColumnType::Float8;
    }
    return sql_type_of_var(v.type);
  }
  SqlColumnType operator()(const VarLenSizedPrecision& p) const noexcept { return sql_type_of_var(p.ty); }
  SqlColumnType operator()(const XmlType&) const noexcept { return SqlColumnType::Xml; }
  SqlColumnType operator()(const UdtInfo&) const noexcept { return SqlColumnType::Udt; }
};

}  // namespace

// The index is not checked, so the value must be a real enumerator.
std::string_view sql_column_type_name(SqlColumnType type) noexcept {
  return kSqlColumnTypeNames[static_cast<std::size_t>(type)];
}

SqlColumnType column_type_of(const ColumnType& type) noexcept { return std::visit(SqlColumnTypeOf{}, type); }

}  // namespace tesmark
