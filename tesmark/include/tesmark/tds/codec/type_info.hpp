#pragma once
// How the server describes a result column before any row: its flags, its type (the type byte
// with the length, collation, precision or schema that follow it) and, for TEXT, NTEXT and
// IMAGE, a table name that is read only to keep the stream in step. COLMETADATA, ALTMETADATA and
// RETURNVALUE share the description; the value decoders choose their layout from `ColumnType`.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tesmark/error.hpp"
#include "tesmark/tds/codec/collation.hpp"
#include "tesmark/tds/codec/column_value.hpp"
#include "tesmark/tds/codec/type_codes.hpp"

namespace tesmark {

class PacketReader;

/// The flag bits a column description keeps; the others are dropped, never refused.
namespace column_flag {
inline constexpr std::uint16_t Nullable = 0x0001;
inline constexpr std::uint16_t CaseSensitive = 0x0002;
inline constexpr std::uint16_t Updateable = 0x0004;
inline constexpr std::uint16_t UpdateableUnknown = 0x0008;
inline constexpr std::uint16_t Identity = 0x0010;
inline constexpr std::uint16_t Computed = 0x0020;
inline constexpr std::uint16_t FixedLenClrType = 0x0100;
inline constexpr std::uint16_t SparseColumnSet = 0x0400;
inline constexpr std::uint16_t Encrypted = 0x0800;
inline constexpr std::uint16_t Hidden = 0x2000;
inline constexpr std::uint16_t Key = 0x4000;
inline constexpr std::uint16_t NullableUnknown = 0x8000;
inline constexpr std::uint16_t kKnown = 0xED3F;
}  // namespace column_flag

/// A variable-length type as declared: its code, its length (the scale for time, datetime2 and
/// datetimeoffset; 0xFFFF on the two-byte-length types means values travel as PLP) and the
/// collation of character types.
struct VarLenContext {
  VarLenCode type = VarLenCode::Intn;
  std::uint64_t len = 0;
  std::optional<Collation> collation;
  friend bool operator==(const VarLenContext&, const VarLenContext&) = default;
};

/// A decimal or numeric column.
struct VarLenSizedPrecision {
  VarLenCode ty = VarLenCode::Decimaln;
  std::uint64_t size = 0;
  std::uint8_t precision = 0;
  std::uint8_t scale = 0;
  friend bool operator==(const VarLenSizedPrecision&, const VarLenSizedPrecision&) = default;
};

/// An XML column: its schema collection, shared with every value read for it. Values always
/// travel as PLP of unknown length.
struct XmlType {
  std::shared_ptr<const XmlSchema> schema;
  std::uint64_t size = 0xFFFF'FFFF'FFFF'FFFE;
  friend bool operator==(const XmlType& a, const XmlType& b) {
    return a.size == b.size && (a.schema == b.schema || (a.schema && b.schema && *a.schema == *b.schema));
  }
};

struct UdtInfo {
  std::uint16_t max_byte_size = 0;
  std::string db_name;
  std::string schema_name;
  std::string type_name;
  std::string assembly_qualified_name;
  friend bool operator==(const UdtInfo&, const UdtInfo&) = default;
};

/// A column's type: fixed-length, variable-length, decimal/numeric, XML or a user type.
using ColumnType = std::variant<FixedLenCode, VarLenContext, VarLenSizedPrecision, XmlType, UdtInfo>;

struct BaseMetaDataColumn {
  /// Masked with `column_flag::kKnown`.
  std::uint16_t flags = 0;
  ColumnType ty = FixedLenCode::Null;
  /// Always empty: TEXT, NTEXT and IMAGE table names are read and dropped.
  std::vector<std::string> table_name;
  friend bool operator==(const BaseMetaDataColumn&, const BaseMetaDataColumn&) = default;
};

struct MetaDataColumn {
  BaseMetaDataColumn base;
  std::string col_name;
  friend bool operator==(const MetaDataColumn&, const MetaDataColumn&) = default;
};

/// One column description up to, not including, its name: user type (dropped), flags, type.
/// Refuses, as protocol errors, "invalid or unsupported column type: {byte in decimal}" and
/// "decimal/numeric: invalid precision {} / scale {}" (precision above 38 or scale above it);
/// a short or long text that is no UTF-16 is `Io` `InvalidData` "Invalid UTF-16 data."; the
/// stream ending inside is `Io` `UnexpectedEof`. An abandoned or failed read keeps nothing.
boost::asio::awaitable<std::expected<BaseMetaDataColumn, TdsError>> read_base_column(PacketReader& reader);

/// Whether a column of `code` carries a collation after its length (the text types).
[[nodiscard]] bool var_len_has_collation(VarLenCode code) noexcept;

/// A collation's five bytes: `info` little-endian, then `sort_id`.
boost::asio::awaitable<std::expected<Collation, TdsError>> read_collation(PacketReader& reader);

}  // namespace tesmark
