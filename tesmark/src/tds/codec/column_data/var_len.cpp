/*
 * Decodes a column value according to its ColumnType, either from bytes already buffered or from a
 * PacketReader. The buffered path writes into a ColumnValue supplied by the caller, so that a
 * row's storage can be used again; the functions that return a value wrap that path around a fresh
 * one. Each decoder reports completion with the bytes consumed, a total number of bytes needed, or
 * an error, and offsets are added as an answer passes outward. The reader path tries the buffered
 * decoder first and consumes nothing unless it finishes, so the waiting paths start at the value's
 * first byte.
 */
#include "tds/codec/column_data/var_len.hpp"

#include <fmt/format.h>

#include <bit>

#include "tds/codec/little_endian.hpp"
#include "tds/codec/column_data/fixed_len.hpp"
#include "tds/codec/column_data/sql_variant.hpp"
#include "tesmark/tds/codec/numeric.hpp"
#include "tds/codec/time.hpp"
#include "tesmark/tds/codec/packet_reader.hpp"

namespace tesmark {

namespace asio = boost::asio;

namespace {

// Given as the declared length for user types by both the buffered and the streamed path, which
// must agree on how the value is framed.
constexpr std::uint64_t kUdtDeclaredLength = 0xFFFF'FFFF;

TdsError bad_length(std::string_view type, std::uint8_t length) {
  return TdsError::protocol(fmt::format("{}: length of {} is invalid", type, length));
}

TdsError bad_value_length(std::string_view type, std::uint8_t length) {
  return TdsError::protocol(fmt::format("{}: invalid value length {}", type, length));
}

// A null integer has only a zero length byte, so its kind comes from the column's declared width:
// 2 gives a null I16, and a width other than 1, 2 or 4 gives a null I64.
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

// Binary types keep their bytes as they are; character types are decoded with the column's
// collation. A null passes through either way and keeps the kind of its type.
std::expected<ColumnValue, TdsError> byte_string_value(const VarLenContext& context, OptionalBytes bytes,
                                                       const ValueOptions& options) {
  if (!is_character(context.type)) return ColumnValue(std::move(bytes));
  auto text = string_from_bytes(context.type, context.collation, std::move(bytes), options.lenient_utf16);
  if (!text) return std::unexpected(std::move(text.error()));
  return ColumnValue(std::move(*text));
}

// XML is decoded without a collation and never leniently, whatever the caller's options say. A
// null must be made as XmlData here, or it would come out as a null string.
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
  // Read before the step is moved from on the next line. `finish` runs only on a whole value, so a
  // text error is reported only once all the bytes are there.
  const std::size_t consumed = step.consumed();
  std::expected<ColumnValue, TdsError> value = finish(std::move(step).value());
  if (!value) return std::move(value.error());
  return {std::move(*value), consumed};
}

// Types whose values may be long: once such a value is found not to be all there, it is read
// piece by piece as it arrives instead of being decoded again from its start.
bool is_streamed(const ColumnType& type) {
  if (const auto* v = std::get_if<VarLenContext>(&type)) {
    // Short texts, short binaries and sql_variant are not streamed; when incomplete they are
    // decoded again from the start, which costs little at their size.
    return is_text_pointer(v->type) ||
           ((is_character(v->type) || v->type == VarLenCode::BigVarBin || v->type == VarLenCode::BigBinary) &&
            v->len >= kPlpDeclaredLength);
  }
  return std::holds_alternative<XmlType>(type) || std::holds_alternative<UdtInfo>(type);
}

// Expects the reader to stand at the value's first byte and the type to have passed `is_streamed`.
// `type` is held by reference across the waits, while `options` is the coroutine's own copy.
asio::awaitable<std::expected<ColumnValue, TdsError>> read_streamed(PacketReader& reader, const ColumnType& type,
                                                                    ValueOptions options) {
  if (const auto* v = std::get_if<VarLenContext>(&type)) {
    if (is_text_pointer(v->type)) {
      auto value = co_await read_text_pointer_value(reader, v->type, v->collation, options);
      co_return value;
    }
    // Among the variable-length types only long texts and binaries get this far, because
    // `is_streamed` turns away the others and text pointers were handled above.
    auto bytes = co_await read_plp_bytes(reader, v->len);
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    co_return byte_string_value(*v, std::move(*bytes), options);
  }
  if (const auto* xml = std::get_if<XmlType>(&type)) {
    auto bytes = co_await read_plp_bytes(reader, xml->size);
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    co_return xml_value(*xml, std::move(*bytes));
  }
  // Only a user type is left here. Its bytes are handed on undecoded.
  auto bytes = co_await read_plp_bytes(reader, kUdtDeclaredLength);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  co_return ColumnValue(std::move(*bytes));
}

}  // namespace

// Reverses the first three fields and keeps the last eight bytes in order: 33 22 11 00 55 44 77 66
// becomes 00 11 22 33 44 55 66 77. The span must hold at least sixteen bytes, since nothing is
// checked here.
Guid guid_from_wire(std::span<const std::uint8_t> w) {
  return Guid{{w[3], w[2], w[1], w[0], w[5], w[4], w[7], w[6], w[8], w[9], w[10], w[11], w[12], w[13], w[14], w[15]}};
}

namespace {

using Filled = DecodeStep<std::monostate>;

// Refusals are built out of line, so the decoders every value goes through keep small frames.
[[gnu::cold, gnu::noinline]] Filled refused(const TdsError& error) { return error; }
[[gnu::cold, gnu::noinline]] Filled refused_length(std::string_view type, std::uint8_t length) {
  return bad_length(type, length);
}
[[gnu::cold, gnu::noinline]] Filled refused_value_length(std::string_view type, std::uint8_t length) {
  return bad_value_length(type, length);
}
[[gnu::cold, gnu::noinline]] Filled refused_code(VarLenCode code) {
  return TdsError::protocol(fmt::format("unsupported column type: {}", var_len_code_name(code)));
}

// Replaces the whole value, kind included. The two overloads below go through `reuse_as` instead,
// so that storage of the same kind can stay in place.
void put_value(ColumnValue& into, ColumnValue value) { into = std::move(value); }
template <class T>
void put_value(ColumnValue& into, std::optional<T> value) {
  into.reuse_as<T>() = std::move(value);
}
// Takes a plain value; an optional goes to the more specialised overload above, which lets an
// empty one become a typed null.
template <class T>
void put_value(ColumnValue& into, T value) {
  into.reuse_as<T>() = std::move(value);
}

// A decoder's answer for a value that lies `prefix` bytes in, its value written into `into`.
template <class T>
Filled fill_from(ColumnValue& into, DecodeStep<T> step, std::size_t prefix = 0) {
  // Both answers are shifted by `prefix`. A date after its length byte has prefix 1, so a decoder
  // that needs 3 bytes becomes a need for 4, and one that consumed 3 becomes 4 consumed.
  if (step.done()) {
    const std::size_t consumed = step.consumed();
    put_value(into, std::move(step).value());
    return {std::monostate{}, prefix + consumed};
  }
  if (const NeedBytes* need = step.need()) return NeedBytes{prefix + need->total};
  return refused(*step.error());
}

template <class T>
Filled fill(ColumnValue& into, std::optional<T> value, std::size_t consumed) {
  put_value(into, std::move(value));
  return {std::monostate{}, consumed};
}

// A value of `width` bytes after the length byte, made by `make` from them.
template <class Make>
Filled fill_sized(ColumnValue& into, std::span<const std::uint8_t> bytes, std::size_t width, Make make) {
  // The need counts the length byte too: a four-byte integer asks for 5. `make` therefore always
  // sees exactly `width` bytes.
  if (bytes.size() < 1 + width) return NeedBytes{1 + width};
  put_value(into, make(bytes.subspan(1, width)));
  return {std::monostate{}, 1 + width};
}

// The text into the row's own string, whose buffer a text of the row before leaves in place.
Filled fill_short_text(ColumnValue& into, std::span<const std::uint8_t> bytes, const VarLenContext& context,
                       const ValueOptions& options) {
  DecodeStep<std::optional<std::span<const std::uint8_t>>> counted = decode_counted_bytes(bytes);
  if (!counted.done()) {
    if (const NeedBytes* need = counted.need()) return *need;
    return refused(*counted.error());
  }
  // Taken only after the count and its bytes are complete, so a need for more bytes leaves `into`
  // as it was.
  std::optional<std::string>& text = into.reuse_as<std::string>();
  if (!counted.value()) {
    // A null destroys the string and its buffer with it, so the next text in this column starts
    // from a new one.
    text.reset();
    return {std::monostate{}, counted.consumed()};
  }
  if (!text) text.emplace();
  // Writes over the string in place. On failure the string may hold part of a text, so the caller
  // must not use `into` after an error.
  auto put = assign_string_from_span(context.type, context.collation, *counted.value(), options.lenient_utf16, *text);
  if (!put) return refused(put.error());
  return {std::monostate{}, counted.consumed()};
}

// Byte strings, long texts, TEXT, NTEXT, IMAGE and sql_variant: values that own storage of their
// own or come whole in one piece.
[[gnu::noinline]] Filled fill_long_value(ColumnValue& into, std::span<const std::uint8_t> bytes,
                                         const VarLenContext& context, const ValueOptions& options) {
  const VarLenCode code = context.type;
  if (is_text_pointer(code)) return fill_from(into, decode_text_pointer_value(bytes, code, context.collation, options));
  if (code == VarLenCode::SSVariant) return fill_from(into, decode_sql_variant(bytes));
  // Short binaries come this way as well as long values; the declared length passed along tells
  // the two apart.
  return fill_from(into, plp_value(bytes, context.len,
                                   [&](OptionalBytes b) { return byte_string_value(context, std::move(b), options); }));
}

// Guids, money and the date and time kinds, after their length byte: records whose steps carry
// more than a number, decoded out of line so the common kinds' dispatch keeps a small frame.
[[gnu::noinline]] Filled fill_dated(ColumnValue& into, std::span<const std::uint8_t> bytes,
                                    const VarLenContext& context) {
  const VarLenCode code = context.type;
  // The caller has already made sure that the length byte is there.
  const std::uint8_t length = bytes[0];
  // For the time kinds the context's `len` holds the scale, not a byte count.
  const std::uint8_t scale = static_cast<std::uint8_t>(context.len);
  const std::span<const std::uint8_t> rest = bytes.subspan(1);
  switch (code) {
    case VarLenCode::Guid:
      if (length == 0) return fill(into, std::optional<Guid>(), 1);
      if (length != 16) return refused_length("guid", length);
      return fill_sized(into, bytes, 16, [](auto b) { return guid_from_wire(b); });
    case VarLenCode::Daten:
      if (length == 0) return fill(into, std::optional<Date>(), 1);
      if (length != 3) return refused_length("daten", length);
      return fill_from(into, decode_date(rest), 1);
    case VarLenCode::Timen:
      if (length == 0) return fill(into, std::optional<Time>(), 1);
      // The time part takes 3 to 5 bytes depending on its scale; the decoder gets both and can
      // compare them.
      if (length < 3 || length > 5) return refused_value_length("timen", length);
      return fill_from(into, decode_time(rest, scale, length), 1);
    case VarLenCode::Datetime2:
      if (length == 0) return fill(into, std::optional<DateTime2>(), 1);
      if (length < 3) return refused_value_length("datetime2", length);
      // Three of the bytes are the date, so a length of 8 leaves a time part of 5. The check above
      // keeps the subtraction from wrapping.
      return fill_from(into, decode_datetime2(rest, scale, static_cast<std::uint8_t>(length - 3)), 1);
    case VarLenCode::DatetimeOffsetn:
      if (length == 0) return fill(into, std::optional<DateTimeOffset>(), 1);
      if (length < 5) return refused_value_length("datetimeoffset", length);
      // Five bytes belong to the date and the offset, so a length of 10 also leaves a time part of
      // 5.
      return fill_from(into, decode_datetimeoffset(rest, scale, static_cast<std::uint8_t>(length - 5)), 1);
    // Money and the kind below pass their length on unchecked, zero included, so nulls and bad
    // lengths are left to their decoders.
    case VarLenCode::Money: return fill_from(into, decode_money(rest, length), 1);
    // Reached only for Datetimen, since `decode_var_len_value_into` lets no other code through to
    // here.
    default: return fill_from(into, decode_datetimen(rest, length, static_cast<std::uint8_t>(context.len)), 1);
  }
}

Filled decode_var_len_value_into(std::span<const std::uint8_t> bytes, const VarLenContext& context,
                                 const ValueOptions& options, ColumnValue& into) {
  const VarLenCode code = context.type;
  // A short text is decoded where it lies in the answer's bytes, without a copy of them first.
  if (is_character(code) && context.len < kPlpDeclaredLength) return fill_short_text(into, bytes, context, options);
  // A character code that gets here is a long one, because the short ones returned above.
  if (is_character(code) || code == VarLenCode::BigVarBin || code == VarLenCode::BigBinary || is_text_pointer(code) ||
      code == VarLenCode::SSVariant) {
    return fill_long_value(into, bytes, context, options);
  }
  // Turns unsupported codes away before a length byte is asked for, so they fail at once even on
  // an empty buffer. It also protects the last switch, whose default sends what remains to
  // `fill_dated`. A new type must be added to both.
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
    default: return refused_code(code);
  }
  if (bytes.empty()) return NeedBytes{1};
  const std::uint8_t length = bytes[0];
  switch (code) {
    case VarLenCode::Bitn:
      if (length == 0) return fill(into, std::optional<bool>(), 1);
      if (length != 1) return refused_length("bitn", length);
      // Any nonzero byte counts as true.
      return fill_sized(into, bytes, 1, [](auto b) { return b[0] != 0; });
    case VarLenCode::Intn: {
      if (length == 0) {
        put_value(into, int_null(context.len));
        return {std::monostate{}, 1};
      }
      // The kind follows the length byte, not the declared width, so a value of length 2 is an I16
      // even in a column declared as 8. One byte is unsigned, the others signed.
      switch (length) {
        case 1: return fill_sized(into, bytes, 1, [](auto b) { return b[0]; });
        case 2:
          // The cast restores the sign: bytes FE FF load as 0xFFFE and become -2.
          return fill_sized(into, bytes, 2, [](auto b) { return static_cast<std::int16_t>(detail::load_le(b.data(), 2)); });
        case 4:
          return fill_sized(into, bytes, 4, [](auto b) { return static_cast<std::int32_t>(detail::load_le(b.data(), 4)); });
        case 8:
          return fill_sized(into, bytes, 8, [](auto b) { return static_cast<std::int64_t>(detail::load_le(b.data(), 8)); });
        default: return refused_length("intn", length);
      }
    }
    case VarLenCode::Floatn:
      if (length == 0) {
        // As with integers, only the declared width can tell which kind a null is.
        if (context.len == 4) return fill(into, std::optional<float>(), 1);
        return fill(into, std::optional<double>(), 1);
      }
      if (length == 4) {
        return fill_sized(into, bytes, 4, [](auto b) {
          // The bits are reinterpreted, not converted: 00 00 80 3F loads as 0x3F800000, which is
          // 1.0.
          return std::bit_cast<float>(static_cast<std::uint32_t>(detail::load_le(b.data(), 4)));
        });
      }
      if (length == 8) return fill_sized(into, bytes, 8, [](auto b) { return std::bit_cast<double>(detail::load_le(b.data(), 8)); });
      return refused_length("floatn", length);
    default: return fill_dated(into, bytes, context);
  }
}

// XML and user types, which come as PLP values.
[[gnu::noinline]] Filled fill_plp_kind(ColumnValue& into, std::span<const std::uint8_t> bytes, const ColumnType& type) {
  if (const auto* xml = std::get_if<XmlType>(&type)) {
    return fill_from(into, plp_value(bytes, xml->size, [&](OptionalBytes b) { return xml_value(*xml, std::move(b)); }));
  }
  return fill_from(into, plp_value(bytes, kUdtDeclaredLength, [](OptionalBytes b) {
                     return std::expected<ColumnValue, TdsError>(ColumnValue(std::move(b)));
                   }));
}

// The answer of a decoder that writes into a value, as one that returns it.
DecodeStep<ColumnValue> returned(Filled step, ColumnValue value) {
  return std::move(step).map<ColumnValue>([&](std::monostate) { return std::move(value); });
}

}  // namespace

DecodeStep<ColumnValue> decode_var_len_value(std::span<const std::uint8_t> bytes, const VarLenContext& context,
                                             const ValueOptions& options) {
  ColumnValue value;
  // The decode needs a statement of its own: `value` must be filled before the next line moves it,
  // and the order in which call arguments are evaluated is not fixed.
  Filled step = decode_var_len_value_into(bytes, context, options, value);
  return returned(std::move(step), std::move(value));
}

DecodeStep<std::monostate> decode_column_value_into(std::span<const std::uint8_t> bytes, const ColumnType& type,
                                                    const ValueOptions& options, ColumnValue& into) {
  if (const auto* v = std::get_if<VarLenContext>(&type)) return decode_var_len_value_into(bytes, *v, options, into);
  // Decimal columns use only the scale of the type; the precision plays no part in decoding.
  if (const auto* p = std::get_if<VarLenSizedPrecision>(&type)) return fill_from(into, decode_numeric(bytes, p->scale));
  if (const auto* fixed = std::get_if<FixedLenCode>(&type)) return fill_from(into, decode_fixed_len_value(bytes, *fixed));
  // XML and user types are the kinds left over at this point.
  return fill_plp_kind(into, bytes, type);
}

DecodeStep<ColumnValue> decode_column_value(std::span<const std::uint8_t> bytes, const ColumnType& type,
                                            const ValueOptions& options) {
  ColumnValue value;
  Filled step = decode_column_value_into(bytes, type, options, value);
  return returned(std::move(step), std::move(value));
}

asio::awaitable<std::expected<ColumnValue, TdsError>> read_column_value(PacketReader& reader, const ColumnType& type,
                                                                        ValueOptions options) {
  DecodeStep<ColumnValue> first = decode_column_value(reader.buffered(), type, options);
  if (first.done()) {
    // The count is read before the step is moved from, and the reader is advanced only once the
    // value has been built from the buffered bytes.
    const std::size_t consumed = first.consumed();
    ColumnValue value = std::move(first).value();
    reader.consume(consumed);
    co_return value;
  }
  // More bytes cannot mend an error, so it is returned without waiting. Past this line the answer
  // can only be a need for more.
  if (const TdsError* error = first.error()) co_return std::unexpected(*error);
  if (is_streamed(type)) {
    auto value = co_await read_streamed(reader, type, options);
    co_return value;
  }
  // Decodes from the value's first byte on each attempt, which suits the short kinds that reach
  // this point.
  auto value = co_await read_decoded<ColumnValue>(
      reader, [&](std::span<const std::uint8_t> bytes) { return decode_column_value(bytes, type, options); });
  co_return value;
}

}  // namespace tesmark
