/*
 * Writes the body of a remote procedure call, and the SQL type texts that declare its parameters.
 * A request goes out as the headers block, the procedure as a number or a name, the option flags,
 * then the parameters in order. Everything is appended to one buffer owned by the caller. The
 * first failure ends the work and leaves the bytes written so far in place, so after an error the
 * buffer holds no usable request.
 */
#include "tesmark/tds/codec/rpc.hpp"

#include <fmt/format.h>

#include "little_endian.hpp"
#include "tds/codec/login.hpp"
#include "tds/codec/value_encoding.hpp"

namespace tesmark {
namespace {

using detail::append_le;

// Turns the bare unit count that append_counted_utf16 returns on failure into a protocol error
// naming the form.
std::expected<void, TdsError> write_counted_text(std::string_view text, std::size_t width, std::size_t max,
                                                 std::string_view form, std::vector<std::uint8_t>& out) {
  if (auto written = append_counted_utf16(text, width, max, out); !written)
    return std::unexpected(TdsError::protocol(
        fmt::format("string is too long for a {} ({} UTF-16 code units, max {})", form, written.error(), max)));
  return {};
}

}  // namespace

// The length is checked before anything is appended, so a refused text leaves the buffer as it
// was. It counts UTF-16 units, so a character beyond U+FFFF counts as 2. The max passed in must
// fit in width bytes.
std::expected<void, std::size_t> append_counted_utf16(std::string_view text, std::size_t width, std::size_t max,
                                                      std::vector<std::uint8_t>& out) {
  const std::size_t units = utf16_length(text);
  if (units > max) return std::unexpected(units);
  append_le(out, units, width);
  append_utf16le(text, out);
  return {};
}

// Both lengths include themselves: 18 is its own 4 bytes plus fields of 2, 8 and 4, and 22 adds
// the outer length's 4. A field added or widened here must change both.
void write_all_headers(std::uint64_t transaction_descriptor, std::vector<std::uint8_t>& out) {
  append_le(out, 22, 4);
  append_le(out, 18, 4);
  append_le(out, 2, 2);
  append_le(out, transaction_descriptor, 8);
  append_le(out, 1, 4);
}

std::expected<void, TdsError> write_b_varchar(std::string_view text, std::vector<std::uint8_t>& out) {
  return write_counted_text(text, 1, 255, "B_VARCHAR", out);
}

std::expected<void, TdsError> write_us_varchar(std::string_view text, std::vector<std::uint8_t>& out) {
  return write_counted_text(text, 2, 65'535, "US_VARCHAR", out);
}

std::expected<void, TdsError> encode_rpc_parameter(const RpcParameter& parameter, std::vector<std::uint8_t>& out) {
  if (auto name = write_b_varchar(parameter.name, out); !name) return name;
  out.push_back(parameter.status);
  if (const auto* table = std::get_if<TableValuedParameter>(&parameter.value)) return table->encode(out);
  return encode_column_value(std::get<ColumnValue>(parameter.value), out);
}

std::expected<void, TdsError> encode_rpc_request(const RpcRequest& request, std::vector<std::uint8_t>& out) {
  write_all_headers(request.transaction_descriptor, out);
  if (const auto* id = std::get_if<std::uint16_t>(&request.procedure)) {
    // In the place of a name's length, 0xFFFF says that a procedure number follows instead of
    // text.
    append_le(out, 0xFFFF, 2);
    append_le(out, *id, 2);
  } else {
    if (auto name = append_counted_utf16(std::get<std::string>(request.procedure), 2, 65'535, out); !name)
      return std::unexpected(TdsError::protocol(
          fmt::format("RPC procedure name is too long ({} UTF-16 code units, max 65535)", name.error())));
  }
  append_le(out, request.option_flags, 2);
  for (const RpcParameter& parameter : request.parameters)
    if (auto written = encode_rpc_parameter(parameter, out); !written) return written;
  return {};
}

std::expected<void, TdsError> RpcRequest::encode(std::vector<std::uint8_t>& out) const {
  return encode_rpc_request(*this, out);
}

// A text never has more UTF-16 units than UTF-8 bytes, so a byte count within the limit bounds the
// units too.
std::string_view text_sql_type_name(std::size_t utf8_bytes) noexcept {
  // No "ntext(max)" exists: a text of any length past the short form is nvarchar(max).
  return utf8_bytes <= kShortTextLimit ? "nvarchar(4000)" : "nvarchar(max)";
}

std::string sql_type_name(const ColumnValue& value) {
  using K = ColumnValue::Kind;
  switch (value.kind()) {
    case K::U8: return "tinyint";
    case K::I16: return "smallint";
    case K::I32: return "int";
    case K::I64: return "bigint";
    case K::F32: return "float(24)";
    case K::F64: return "float(53)";
    case K::Bit: return "bit";
    case K::String: {
      // The kind is already known, so the pointer needs no check; what may be empty is the
      // optional inside. Null text counts as empty and gets the short form, while null binary
      // below gets varbinary(max).
      const auto& text = *value.get_if<std::string>();
      return std::string(text_sql_type_name(text ? text->size() : 0));
    }
    case K::Guid: return "uniqueidentifier";
    case K::Binary: {
      const auto& bytes = *value.get_if<std::vector<std::uint8_t>>();
      return bytes && bytes->size() <= kShortBinaryLimit ? "varbinary(8000)" : "varbinary(max)";
    }
    case K::Numeric: {
      const auto& n = *value.get_if<Numeric>();
      if (!n) return "numeric";
      // This function cannot report an error, so a precision that cannot be declared falls back to
      // the value's own. declaration_text refuses such values before calling it.
      const auto declarable = declarable_precision(*n);
      return fmt::format("numeric({},{})", declarable ? *declarable : n->precision(), n->scale);
    }
    case K::Xml: return "xml";
    case K::DateTime: return "datetime";
    case K::SmallDateTime: return "smalldatetime";
    case K::Time: return "time";
    case K::Date: return "date";
    case K::DateTime2: return "datetime2";
    case K::DateTimeOffset: return "datetimeoffset";
  }
  return "sql_variant";
}

// An int and a short string give "@P1 int,@P2 nvarchar(4000)"; no values give an empty text.
std::expected<std::string, TdsError> declaration_text(std::span<const ColumnValue> values) {
  std::string text;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (const auto* n = values[i].get_if<Numeric>(); n != nullptr && n->has_value()) {
      if (auto precision = declarable_precision(**n); !precision) return std::unexpected(std::move(precision.error()));
    }
    if (i > 0) text += ',';
    fmt::format_to(std::back_inserter(text), "@P{} {}", i + 1, sql_type_name(values[i]));
  }
  return text;
}

}  // namespace tesmark
