/*
 * Reads a column's type description from the packet stream into a BaseMetaDataColumn.
 * read_base_column takes a fixed head, turns its last byte into a type code and then runs the
 * reader for that family: nothing more for fixed-length types, and separate routines for XML, UDT
 * and the rest. The fields have no markers between them, so each step must consume exactly its own
 * bytes, in stream order, before the next can start. The first failed read ends the chain and its
 * error goes up unchanged.
 */
#include "tesmark/tds/codec/type_info.hpp"

#include <fmt/format.h>

#include <array>

#include "tesmark/tds/codec/packet_reader.hpp"

namespace tesmark {

namespace asio = boost::asio;

bool var_len_has_collation(VarLenCode code) noexcept {
  switch (code) {
    case VarLenCode::Text:
    case VarLenCode::NText:
    case VarLenCode::BigVarChar:
    case VarLenCode::BigChar:
    case VarLenCode::NVarchar:
    case VarLenCode::NChar: return true;
    default: return false;
  }
}

namespace {

// The width of the length field after the type byte: 0 for Daten (always 3).
std::size_t length_width(VarLenCode code) {
  // Xml and Udt would fall to the default, but read_base_column sends them to readers of their
  // own.
  switch (code) {
    case VarLenCode::Daten: return 0;
    case VarLenCode::BigVarBin:
    case VarLenCode::BigBinary:
    case VarLenCode::BigVarChar:
    case VarLenCode::BigChar:
    case VarLenCode::NVarchar:
    case VarLenCode::NChar: return 2;
    case VarLenCode::Image:
    case VarLenCode::Text:
    case VarLenCode::NText:
    case VarLenCode::SSVariant: return 4;
    default: return 1;
  }
}

asio::awaitable<std::expected<ColumnType, TdsError>> read_xml_type(PacketReader& reader) {
  auto flag = co_await read_uint_le(reader, 1);
  if (!flag) co_return std::unexpected(std::move(flag.error()));
  XmlType xml;
  // Only a flag of 1 is followed by schema names; with another value nothing more is read and the
  // schema stays empty.
  if (*flag != 1) co_return ColumnType(std::move(xml));
  XmlSchema schema;
  auto db = co_await read_counted_text(reader, 1);
  if (!db) co_return std::unexpected(std::move(db.error()));
  schema.db_name = std::move(*db);
  auto owner = co_await read_counted_text(reader, 1);
  if (!owner) co_return std::unexpected(std::move(owner.error()));
  schema.owner = std::move(*owner);
  auto collection = co_await read_counted_text(reader, 2);
  if (!collection) co_return std::unexpected(std::move(collection.error()));
  schema.collection = std::move(*collection);
  // Shared and const, so copies of the column type can refer to one schema instead of copying
  // three strings.
  xml.schema = std::make_shared<const XmlSchema>(std::move(schema));
  co_return ColumnType(std::move(xml));
}

asio::awaitable<std::expected<ColumnType, TdsError>> read_udt_type(PacketReader& reader) {
  UdtInfo udt;
  auto size = co_await read_uint_le(reader, 2);
  if (!size) co_return std::unexpected(std::move(size.error()));
  udt.max_byte_size = static_cast<std::uint16_t>(*size);
  std::string* const texts[] = {&udt.db_name, &udt.schema_name, &udt.type_name, &udt.assembly_qualified_name};
  // The first three names have a 1-byte count; the last, the assembly-qualified name, has a 2-byte
  // one. The array order is the wire order.
  for (std::size_t i = 0; i < 4; ++i) {
    auto text = co_await read_counted_text(reader, i == 3 ? 2 : 1);
    if (!text) co_return std::unexpected(std::move(text.error()));
    *texts[i] = std::move(*text);
  }
  co_return ColumnType(std::move(udt));
}

asio::awaitable<std::expected<ColumnType, TdsError>> read_var_len_type(PacketReader& reader, VarLenCode code) {
  std::uint64_t len = 3;
  if (const std::size_t width = length_width(code); width > 0) {
    auto read = co_await read_uint_le(reader, width);
    if (!read) co_return std::unexpected(std::move(read.error()));
    len = *read;
  }
  // The collation follows the length for character types only. It stays nullopt for the others,
  // and narrow text cannot be encoded for a column without it.
  std::optional<Collation> collation;
  if (var_len_has_collation(code)) {
    auto read = co_await read_collation(reader);
    if (!read) co_return std::unexpected(std::move(read.error()));
    collation = *read;
  }
  if (code == VarLenCode::Decimaln || code == VarLenCode::Numericn) {
    std::array<std::uint8_t, 2> ps{};
    auto read = co_await read_exact(reader, ps);
    if (!read) co_return std::unexpected(std::move(read.error()));
    // Precision 38 with scale 38 passes; precision 39, or scale 6 with precision 5, is refused.
    if (ps[0] > 38 || ps[1] > ps[0]) {
      co_return std::unexpected(
          TdsError::protocol(fmt::format("decimal/numeric: invalid precision {} / scale {}", ps[0], ps[1])));
    }
    co_return ColumnType(VarLenSizedPrecision{code, len, ps[0], ps[1]});
  }
  co_return ColumnType(VarLenContext{code, len, collation});
}

// A table name's parts, read so that the column name after them is where the stream stands.
asio::awaitable<std::expected<void, TdsError>> skip_table_name(PacketReader& reader) {
  auto parts = co_await read_uint_le(reader, 1);
  if (!parts) co_return std::unexpected(std::move(parts.error()));
  for (std::uint64_t i = 0; i < *parts; ++i) {
    // Each part is read and dropped, but an error in one still fails the whole column.
    auto part = co_await read_counted_text(reader, 2);
    if (!part) co_return std::unexpected(std::move(part.error()));
  }
  co_return std::expected<void, TdsError>{};
}

}  // namespace

asio::awaitable<std::expected<Collation, TdsError>> read_collation(PacketReader& reader) {
  std::array<std::uint8_t, 5> bytes{};
  auto read = co_await read_exact(reader, bytes);
  if (!read) co_return std::unexpected(std::move(read.error()));
  co_return Collation::from_bytes(bytes);
}

asio::awaitable<std::expected<BaseMetaDataColumn, TdsError>> read_base_column(PacketReader& reader) {
  std::array<std::uint8_t, 7> head{};  // user type, flags, type byte
  auto read = co_await read_exact(reader, head);
  if (!read) co_return std::unexpected(std::move(read.error()));
  BaseMetaDataColumn column;
  // Bytes 0 to 3, the user type, are dropped. The flags are little-endian, so 0x09 0x00 is read as
  // 0x0009, and bits outside kKnown are cleared.
  column.flags = static_cast<std::uint16_t>((head[4] | (head[5] << 8)) & column_flag::kKnown);
  const std::uint8_t byte = head[6];
  // Fixed-length types are tried first and have nothing after the type byte, so the column is
  // complete here.
  if (const auto fixed = fixed_len_code_from_byte(byte)) {
    column.ty = *fixed;
    co_return column;
  }
  const auto code = var_len_code_from_byte(byte);
  if (!code) {
    co_return std::unexpected(TdsError::protocol(fmt::format("invalid or unsupported column type: {}", byte)));
  }
  std::expected<ColumnType, TdsError> ty;
  if (*code == VarLenCode::Xml) {
    ty = co_await read_xml_type(reader);
  } else if (*code == VarLenCode::Udt) {
    ty = co_await read_udt_type(reader);
  } else {
    ty = co_await read_var_len_type(reader, *code);
  }
  if (!ty) co_return std::unexpected(std::move(ty.error()));
  column.ty = std::move(*ty);
  // The table name comes after the length and collation, so it can only be skipped once the type
  // has been read.
  if (*code == VarLenCode::Text || *code == VarLenCode::NText || *code == VarLenCode::Image) {
    auto skipped = co_await skip_table_name(reader);
    if (!skipped) co_return std::unexpected(std::move(skipped.error()));
  }
  co_return column;
}

}  // namespace tesmark
