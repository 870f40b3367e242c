/*
 * Decodes one value from the front of a byte buffer, with the column type fixing its width. Each
 * decoder either returns the value with the number of bytes it took, asks for more bytes, or gives
 * an error. No state is kept, so a caller short of bytes calls again with the same start and a
 * longer buffer.
 */
#include "tds/codec/column_data/fixed_len.hpp"

#include <bit>

#include "tds/codec/little_endian.hpp"

namespace tesmark {
namespace {

// A value of `width` bytes made by `make` from its little-endian bits.
template <class Make>
DecodeStep<ColumnValue> fixed(std::span<const std::uint8_t> bytes, std::size_t width, Make make) {
  // The request is the full width, not the shortfall: 3 bytes buffered of 8 asks for 8.
  if (bytes.size() < width) return NeedBytes{width};
  return {make(detail::load_le(bytes.data(), width)), width};
}

// Mapping the optional as a whole keeps a NULL as a NULL of the `double` kind.
DecodeStep<ColumnValue> money(std::span<const std::uint8_t> bytes, std::uint8_t length) {
  return decode_money(bytes, length).map<ColumnValue>([](std::optional<double> v) { return ColumnValue(v); });
}

}  // namespace

DecodeStep<ColumnValue> decode_fixed_len_value(std::span<const std::uint8_t> bytes, FixedLenCode code) {
  switch (code) {
    case FixedLenCode::Null: return {ColumnValue::null<std::int32_t>(), 0};
    case FixedLenCode::Int1:
      return fixed(bytes, 1, [](std::uint64_t v) { return ColumnValue::of(static_cast<std::uint8_t>(v)); });
    case FixedLenCode::Bit: return fixed(bytes, 1, [](std::uint64_t v) { return ColumnValue::of(v != 0); });
    case FixedLenCode::Int2:
      // The cast restores the sign: bytes FF FF load as 65,535 and become -1.
      return fixed(bytes, 2, [](std::uint64_t v) { return ColumnValue::of(static_cast<std::int16_t>(v)); });
    case FixedLenCode::Int4:
      return fixed(bytes, 4, [](std::uint64_t v) { return ColumnValue::of(static_cast<std::int32_t>(v)); });
    case FixedLenCode::Int8:
      return fixed(bytes, 8, [](std::uint64_t v) { return ColumnValue::of(static_cast<std::int64_t>(v)); });
    case FixedLenCode::Float4:
      return fixed(bytes, 4, [](std::uint64_t v) {
        // Reinterprets the bits instead of converting the number, so 0x3F800000 is 1.0. `bit_cast`
        // needs equal sizes, hence the narrowing first.
        return ColumnValue::of(std::bit_cast<float>(static_cast<std::uint32_t>(v)));
      });
    case FixedLenCode::Float8:
      return fixed(bytes, 8, [](std::uint64_t v) { return ColumnValue::of(std::bit_cast<double>(v)); });
    case FixedLenCode::Money: return money(bytes, 8);
    case FixedLenCode::Money4: return money(bytes, 4);
    case FixedLenCode::Datetime: return decode_datetimen(bytes, 8, 8);
    // The declared 8 has no effect here, as it is read only when the received length is neither 8
    // nor 4.
    case FixedLenCode::Datetime4: return decode_datetimen(bytes, 4, 8);
  }
  // Codes come from `fixed_len_code_from_byte`; another value is a caller's fault, refused
  // rather than read.
  return TdsError::protocol(fmt::format("invalid or unsupported column type: {}", static_cast<unsigned>(code)));
}

DecodeStep<ColumnValue> decode_datetimen(std::span<const std::uint8_t> bytes, std::uint8_t received,
                                         std::uint8_t declared) {
  if (received == 8) {
    return fixed(bytes, 8, [](std::uint64_t v) {
      // Days come first in the buffer, so the little-endian load puts them in the low half.
      return ColumnValue::of(DateTime{static_cast<std::int32_t>(v & 0xFFFF'FFFF), static_cast<std::uint32_t>(v >> 32)});
    });
  }
  if (received == 4) {
    return fixed(bytes, 4, [](std::uint64_t v) {
      // Bytes 01 00 3C 00 are day 1 and minute 60, which is 01:00 on 1900-01-02.
      return ColumnValue::of(SmallDateTime{static_cast<std::uint16_t>(v & 0xFFFF), static_cast<std::uint16_t>(v >> 16)});
    });
  }
  if (received == 0 && declared == 4) return {ColumnValue::null<SmallDateTime>(), 0};
  if (received == 0 && declared == 8) return {ColumnValue::null<DateTime>(), 0};
  return TdsError::protocol(fmt::format("datetimen: length of {} is invalid", declared));
}

}  // namespace tesmark
