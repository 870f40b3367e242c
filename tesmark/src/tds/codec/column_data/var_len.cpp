#include "tesmark/tds/codec/column_data/var_len.hpp"

#include <fmt/format.h>

#include <bit>

#include "tds/codec/little_endian.hpp"
#include "tesmark/tds/codec/column_data/fixed_len.hpp"
#include "tesmark/tds/codec/column_data/sql_variant.hpp"
#include "tesmark/tds/codec/numeric.hpp"
#include "tesmark/tds/codec/time.hpp"
#include "tesmark/tds/stream/packet_reader.hpp"

namespace tesmark {

namespace asio = boost::asio;

namespace {

constexpr std::uint64_t kUdtDeclaredLength = 0xFFFF'FFFF;

TdsError bad_length(std::string_view type, std::uint8_t length) {
  return TdsError::protocol(fmt::format("{}: length of {} is invalid", type, length));
}

TdsError bad_value_length(std::string_view type, std::uint8_t length) {
  return TdsError::protocol(fmt::format("{}: invalid value length {}", type, length));
}

// A value of `width` bytes after the length byte.
template <class Make>
DecodeStep<ColumnValue> sized(std::span<const std::uint8_t> bytes, std::size_t width, Make make) {
  if (bytes.size() < 1 + width) return NeedBytes{1 + width};
  return {make(bytes.subspan(1, width)), 1 + width};
}

ColumnValue int_null(std::uint64_t declared) {
  switch (declared) {
    case 1: return ColumnValue::null<std::uint8_t>();
    case 2: return ColumnValue::null<std::int16_t>();
    case 4: return ColumnValue::null<std::int32_t>();
    default: return ColumnValue::null<std::int64_t>();
  }
}

bool is_character(VarLenCode code) {
  return code == VarLenCode::BigVarChar || code == VarLenCode::BigChar || code == VarLenCode::NVarchar ||
         code == VarLenCode::NChar;
}

bool is_text_pointer(VarLenCode code) {
  return code == VarLenCode::Text || code == VarLenCode::NText || code == VarLenCode::Image;
}

std::expected<ColumnValue, TdsError> byte_string_value(const VarLenContext& context, OptionalBytes bytes,
                                                       const ValueOptions& options) {
  if (!is_character(context.type)) return ColumnValue(std::move(bytes));
  auto text = string_from_bytes(context.type, context.collation, std::move(bytes), options.lenient_utf16);
  if (!text) return std::unexpected(std::move(text.error()));
  return ColumnValue(std::move(*text));
}

std::expected<ColumnValue, TdsError> xml_value(const XmlType& xml, OptionalBytes bytes) {
  auto text = string_from_bytes(VarLenCode::Xml, std::nullopt, std::move(bytes), false);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return ColumnValue::null<XmlData>();
  return ColumnValue::of(XmlData{std::move(**text), xml.schema});
}

// A byte value decoded whole, then made a value by `finish`.
template <class Finish>
DecodeStep<ColumnValue> plp_value(std::span<const std::uint8_t> bytes, std::uint64_t declared, Finish finish) {
  DecodeStep<OptionalBytes> step = decode_plp_bytes(bytes, declared);
  if (!step.done()) {
    if (const NeedBytes* need = step.need()) return *need;
    return *step.error();
  }
  const std::size_t consumed = step.consumed();
  std::expected<ColumnValue, TdsError> value = finish(std::move(step).value());
  if (!value) return std::move(value.error());
  return {std::move(*value), consumed};
}

// Types whose values may be long: once such a value is found not to be all there, it is read
// piece by piece as it arrives instead of being decoded again from its start.
bool is_streamed(const ColumnType& type) {
  if (const auto* v = std::get_if<VarLenContext>(&type)) {
    return is_text_pointer(v->type) ||
           ((is_character(v->type) || v->type == VarLenCode::BigVarBin || v->type == VarLenCode::BigBinary) &&
            v->len >= kPlpDeclaredLength);
  }
  return std::holds_alternative<XmlType>(type) || std::holds_alternative<UdtInfo>(type);
}

asio::awaitable<std::expected<ColumnValue, TdsError>> read_streamed(PacketReader& reader, const ColumnType& type,
                                                                    ValueOptions options) {
  if (const auto* v = std::get_if<VarLenContext>(&type)) {
    if (is_text_pointer(v->type)) {
      auto value = co_await read_text_pointer_value(reader, v->type, v->collation, options);
      co_return value;
    }
    auto bytes = co_await read_plp_bytes(reader, v->len);
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    co_return byte_string_value(*v, std::move(*bytes), options);
  }
  if (const auto* xml = std::get_if<XmlType>(&type)) {
    auto bytes = co_await read_plp_bytes(reader, xml->size);
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    co_return xml_value(*xml, std::move(*bytes));
  }
  auto bytes = co_await read_plp_bytes(reader, kUdtDeclaredLength);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  co_return ColumnValue(std::move(*bytes));
}

}  // namespace

Guid guid_from_wire(std::span<const std::uint8_t> w) {
  return Guid{{w[3], w[2], w[1], w[0], w[5], w[4], w[7], w[6], w[8], w[9], w[10], w[11], w[12], w[13], w[14], w[15]}};
}

DecodeStep<ColumnValue> decode_var_len_value(std::span<const std::uint8_t> bytes, const VarLenContext& context,
                                             const ValueOptions& options) {
  const VarLenCode code = context.type;
  // A short text is decoded where it lies in the answer's bytes, without a copy of them first.
  if (is_character(code) && context.len < kPlpDeclaredLength) {
    DecodeStep<std::optional<std::span<const std::uint8_t>>> counted = decode_counted_bytes(bytes);
    if (!counted.done()) {
      if (const NeedBytes* need = counted.need()) return *need;
      return *counted.error();
    }
    if (!counted.value()) return {ColumnValue::null<std::string>(), counted.consumed()};
    auto text = string_from_span(code, context.collation, *counted.value(), options.lenient_utf16);
    if (!text) return std::move(text.error());
    return {ColumnValue::of(std::move(*text)), counted.consumed()};
  }
  if (is_character(code) || code == VarLenCode::BigVarBin || code == VarLenCode::BigBinary) {
    return plp_value(bytes, context.len, [&](OptionalBytes b) { return byte_string_value(context, std::move(b), options); });
  }
  if (is_text_pointer(code)) return decode_text_pointer_value(bytes, code, context.collation, options);
  if (code == VarLenCode::SSVariant) return decode_sql_variant(bytes);
  switch (code) {
    case VarLenCode::Bitn:
    case VarLenCode::Intn:
    case VarLenCode::Floatn:
    case VarLenCode::Guid:
    case VarLenCode::Daten:
    case VarLenCode::Timen:
    case VarLenCode::Datetime2:
    case VarLenCode::DatetimeOffsetn:
    case VarLenCode::Money:
    case VarLenCode::Datetimen: break;
    default:
      return TdsError::protocol(fmt::format("unsupported column type: {}", var_len_code_name(code)));
  }
  if (bytes.empty()) return NeedBytes{1};
  const std::uint8_t length = bytes[0];
  const std::uint8_t scale = static_cast<std::uint8_t>(context.len);
  const std::span<const std::uint8_t> rest = bytes.subspan(1);
  switch (code) {
    case VarLenCode::Bitn:
      if (length == 0) return {ColumnValue::null<bool>(), 1};
      if (length != 1) return bad_length("bitn", length);
      return sized(bytes, 1, [](auto b) { return ColumnValue::of(b[0] != 0); });
    case VarLenCode::Intn: {
      if (length == 0) return {int_null(context.len), 1};
      switch (length) {
        case 1: return sized(bytes, 1, [](auto b) { return ColumnValue::of(b[0]); });
        case 2:
          return sized(bytes, 2, [](auto b) { return ColumnValue::of(static_cast<std::int16_t>(detail::load_le(b.data(), 2))); });
        case 4:
          return sized(bytes, 4, [](auto b) { return ColumnValue::of(static_cast<std::int32_t>(detail::load_le(b.data(), 4))); });
        case 8:
          return sized(bytes, 8, [](auto b) { return ColumnValue::of(static_cast<std::int64_t>(detail::load_le(b.data(), 8))); });
        default: return bad_length("intn", length);
      }
    }
    case VarLenCode::Floatn:
      if (length == 0) return {context.len == 4 ? ColumnValue::null<float>() : ColumnValue::null<double>(), 1};
      if (length == 4) {
        return sized(bytes, 4, [](auto b) {
          return ColumnValue::of(std::bit_cast<float>(static_cast<std::uint32_t>(detail::load_le(b.data(), 4))));
        });
      }
      if (length == 8) {
        return sized(bytes, 8, [](auto b) { return ColumnValue::of(std::bit_cast<double>(detail::load_le(b.data(), 8))); });
      }
      return bad_length("floatn", length);
    case VarLenCode::Guid:
      if (length == 0) return {ColumnValue::null<Guid>(), 1};
      if (length != 16) return bad_length("guid", length);
      return sized(bytes, 16, [](auto b) { return ColumnValue::of(guid_from_wire(b)); });
    case VarLenCode::Daten:
      if (length == 0) return {ColumnValue::null<Date>(), 1};
      if (length != 3) return bad_length("daten", length);
      return record_value_after(1, decode_date(rest));
    case VarLenCode::Timen:
      if (length == 0) return {ColumnValue::null<Time>(), 1};
      if (length < 3 || length > 5) return bad_value_length("timen", length);
      return record_value_after(1, decode_time(rest, scale, length));
    case VarLenCode::Datetime2:
      if (length == 0) return {ColumnValue::null<DateTime2>(), 1};
      if (length < 3) return bad_value_length("datetime2", length);
      return record_value_after(1, decode_datetime2(rest, scale, static_cast<std::uint8_t>(length - 3)));
    case VarLenCode::DatetimeOffsetn:
      if (length == 0) return {ColumnValue::null<DateTimeOffset>(), 1};
      if (length < 5) return bad_value_length("datetimeoffset", length);
      return record_value_after(1, decode_datetimeoffset(rest, scale, static_cast<std::uint8_t>(length - 5)));
    case VarLenCode::Money:
      return decode_money(rest, length).map<ColumnValue>([](std::optional<double> v) { return ColumnValue(v); }).after(1);
    default: return decode_datetimen(rest, length, static_cast<std::uint8_t>(context.len)).after(1);
  }
}

DecodeStep<ColumnValue> decode_column_value(std::span<const std::uint8_t> bytes, const ColumnType& type,
                                            const ValueOptions& options) {
  if (const auto* fixed = std::get_if<FixedLenCode>(&type)) return decode_fixed_len_value(bytes, *fixed);
  if (const auto* v = std::get_if<VarLenContext>(&type)) return decode_var_len_value(bytes, *v, options);
  if (const auto* p = std::get_if<VarLenSizedPrecision>(&type)) {
    return decode_numeric(bytes, p->scale).map<ColumnValue>([](std::optional<Numeric> v) { return ColumnValue(v); });
  }
  if (const auto* xml = std::get_if<XmlType>(&type)) {
    return plp_value(bytes, xml->size, [&](OptionalBytes b) { return xml_value(*xml, std::move(b)); });
  }
  return plp_value(bytes, kUdtDeclaredLength,
                   [](OptionalBytes b) { return std::expected<ColumnValue, TdsError>(ColumnValue(std::move(b))); });
}

asio::awaitable<std::expected<ColumnValue, TdsError>> read_column_value(PacketReader& reader, const ColumnType& type,
                                                                        ValueOptions options) {
  DecodeStep<ColumnValue> first = decode_column_value(reader.buffered(), type, options);
  if (first.done()) {
    const std::size_t consumed = first.consumed();
    ColumnValue value = std::move(first).value();
    reader.consume(consumed);
    co_return value;
  }
  if (const TdsError* error = first.error()) co_return std::unexpected(*error);
  if (is_streamed(type)) {
    auto value = co_await read_streamed(reader, type, options);
    co_return value;
  }
  auto value = co_await read_decoded<ColumnValue>(
      reader, [&](std::span<const std::uint8_t> bytes) { return decode_column_value(bytes, type, options); });
  co_return value;
}

}  // namespace tesmark
