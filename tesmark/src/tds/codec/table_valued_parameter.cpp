/*
 * Encodes a table-valued parameter: its type name, optional column descriptions, then the rows. A
 * column is written by encode_base_column, which hands its type to encode_column_type and from
 * there, for variable-length types, to encode_var_len_context. Names go through the counted
 * writers shared with the RPC encoder. Errors pass straight up and leave what was already appended
 * in the buffer, so a failed encoding has to be thrown away.
 */
#include "tesmark/tds/codec/table_valued_parameter.hpp"

#include <fmt/format.h>

#include "little_endian.hpp"
#include "tds/codec/login.hpp"
#include "tesmark/tds/codec/rpc.hpp"
#include "tds/codec/value_encoding.hpp"

namespace tesmark {
namespace {

using detail::append_le;

/// The width of the declared length by type: 4, 2, 1 or none.
std::size_t declared_length_width(VarLenCode type) {
  // The default takes in codes such as Intn, Bitn and Floatn, and would also take in a new code,
  // so one with a wider length must be listed above.
  switch (type) {
    case VarLenCode::Image:
    case VarLenCode::Text:
    case VarLenCode::SSVariant:
    case VarLenCode::NText: return 4;
    case VarLenCode::BigVarBin:
    case VarLenCode::BigVarChar:
    case VarLenCode::BigBinary:
    case VarLenCode::BigChar:
    case VarLenCode::NVarchar:
    case VarLenCode::NChar: return 2;
    case VarLenCode::Daten:
    case VarLenCode::Xml: return 0;
    default: return 1;
  }
}

}  // namespace

std::expected<void, TdsError> encode_var_len_context(const VarLenContext& context, std::vector<std::uint8_t>& out) {
  // A user-defined type is described by names, which encode_column_type writes from UdtInfo
  // instead.
  if (context.type == VarLenCode::Udt)
    return std::unexpected(TdsError::protocol(
        fmt::format("encoding a {} var-len context is not supported", var_len_code_name(context.type))));
  out.push_back(static_cast<std::uint8_t>(context.type));
  append_le(out, context.len, declared_length_width(context.type));
  // The reader takes five collation bytes after every text type and none after the others: a
  // description that disagrees would put every later byte of the request out of step.
  if (var_len_has_collation(context.type) != context.collation.has_value()) {
    const std::string_view name = var_len_code_name(context.type);
    return std::unexpected(TdsError::bulk_input(context.collation
                                                    ? fmt::format("a column of type {} takes no collation", name)
                                                    : fmt::format("a column of type {} needs its collation", name)));
  }
  if (context.collation) {
    append_le(out, context.collation->info, 4);
    out.push_back(context.collation->sort_id);
  }
  return {};
}

// The alternatives are tried in turn and the last is fetched with std::get, so a new one without
// its own branch would throw bad_variant_access there.
std::expected<void, TdsError> encode_column_type(const ColumnType& type, std::vector<std::uint8_t>& out) {
  if (const auto* code = std::get_if<FixedLenCode>(&type)) {
    out.push_back(static_cast<std::uint8_t>(*code));
    return {};
  }
  if (const auto* context = std::get_if<VarLenContext>(&type)) return encode_var_len_context(*context, out);
  if (const auto* p = std::get_if<VarLenSizedPrecision>(&type)) {
    // These types take four single bytes in this order, so the size is narrowed to one byte.
    out.insert(out.end(), {static_cast<std::uint8_t>(p->ty), static_cast<std::uint8_t>(p->size), p->precision,
                           p->scale});
    return {};
  }
  if (const auto* xml = std::get_if<XmlType>(&type)) {
    out.push_back(0xF1);
    // The byte after the type says whether schema names follow. Of the three names only the
    // collection has a two-byte count.
    if (!xml->schema) {
      out.push_back(0);
      return {};
    }
    out.push_back(1);
    if (auto r = write_b_varchar(xml->schema->db_name, out); !r) return r;
    if (auto r = write_b_varchar(xml->schema->owner, out); !r) return r;
    return write_us_varchar(xml->schema->collection, out);
  }
  const auto& udt = std::get<UdtInfo>(type);
  out.push_back(0xF0);
  append_le(out, udt.max_byte_size, 2);
  if (auto r = write_b_varchar(udt.db_name, out); !r) return r;
  if (auto r = write_b_varchar(udt.schema_name, out); !r) return r;
  if (auto r = write_b_varchar(udt.type_name, out); !r) return r;
  return write_us_varchar(udt.assembly_qualified_name, out);
}

// Flags come first, then the type. Only Image, Text and NText have a table name after it; for the
// others the description ends with the type.
std::expected<void, TdsError> encode_base_column(const BaseMetaDataColumn& column, std::vector<std::uint8_t>& out) {
  append_le(out, column.flags, 2);
  if (auto r = encode_column_type(column.ty, out); !r) return r;
  const auto* context = std::get_if<VarLenContext>(&column.ty);
  if (context == nullptr ||
      (context->type != VarLenCode::Image && context->type != VarLenCode::Text && context->type != VarLenCode::NText))
    return {};
  // With no table name the field is still sent, as a count of 0, because it belongs to these
  // types' layout. Otherwise only the first entry is written.
  const std::string_view name = column.table_name.empty() ? std::string_view() : column.table_name.front();
  if (auto written = append_counted_utf16(name, 2, 65'535, out); !written)
    return std::unexpected(TdsError::bulk_input(
        fmt::format("table name is too long ({} UTF-16 code units, max 65535)", written.error())));
  return {};
}

std::expected<void, TdsError> TableValuedParameter::encode(std::vector<std::uint8_t>& out) const {
  // The zero after the type byte is the empty database name that stands before the schema and type
  // names.
  out.insert(out.end(), {0xF3, 0x00});
  if (auto r = write_b_varchar(owning_schema, out); !r) return r;
  if (auto r = write_b_varchar(type_name, out); !r) return r;
  if (columns) {
    // 0xFFFF is the mark of no metadata.
    if (columns->size() >= 0xFFFF)
      return std::unexpected(TdsError::bulk_input(
          fmt::format("a table-valued parameter has {} columns, max 65534", columns->size())));
    append_le(out, columns->size(), 2);
    for (const MetaDataColumn& column : *columns) {
      append_le(out, 0, 4);
      if (auto r = encode_base_column(column.base, out); !r) return r;
      out.push_back(0);  // the name: never sent
    }
  } else {
    out.insert(out.end(), {0xFF, 0xFF});
  }
  // Ends the metadata, whether or not columns were sent, and the rows follow.
  out.push_back(0);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const auto& row = rows[r];
    // A row short of values would have the next row's marker read as its missing value.
    if (columns && row.size() != columns->size())
      return std::unexpected(TdsError::bulk_input(fmt::format(
          "table-valued parameter row {} has {} values for {} columns", r, row.size(), columns->size())));
    // Marks a row, while the 0 after the loop marks the end: two rows give the markers 1, 1, 0.
    out.push_back(1);
    for (std::size_t i = 0; i < row.size(); ++i) {
      // With columns, a value is encoded for the type its column declares, so it must match the
      // metadata already sent. Without them only the value itself is there to go by.
      auto written = columns ? encode_column_value(row[i], out, (*columns)[i].base.ty) : encode_column_value(row[i], out);
      if (!written) return written;
    }
  }
  out.push_back(0);
  return {};
}

}  // namespace tesmark
