/*
 * Decodes one sql_variant value from buffered bytes into a ColumnValue. The six-byte head gives
 * the total length, base type and property count, from which the value's offset and length are
 * worked out before the base type picks a decoder. The branch for that type checks the property
 * count, and the value length where the type restricts it. The answer is a value with the bytes it
 * took, a request for more bytes counted from the variant's start, or an error. No state is kept
 * between calls, so a retry begins again at the first byte.
 */
#include "tds/codec/column_data/sql_variant.hpp"

#include <fmt/format.h>

#include <array>

#include "tds/codec/little_endian.hpp"
#include "tesmark/tds/codec/collation.hpp"
#include "tds/codec/column_data/fixed_len.hpp"
#include "tds/codec/column_data/var_len.hpp"
#include "tesmark/tds/codec/text_encoding.hpp"
#include "tds/codec/time.hpp"
#include "tesmark/tds/codec/type_codes.hpp"
#include "tds/codec/utf16.hpp"

namespace tesmark {
namespace {

constexpr std::size_t kHead = 6;  // total length, base type, property count
constexpr std::size_t kMaxValue = 8000;

TdsError variant_error(std::string text) { return TdsError::protocol("sql_variant: " + std::move(text)); }

std::size_t fixed_width(FixedLenCode code) {
  switch (code) {
    case FixedLenCode::Null: return 0;
    case FixedLenCode::Int1:
    case FixedLenCode::Bit: return 1;
    case FixedLenCode::Int2: return 2;
    case FixedLenCode::Int4:
    case FixedLenCode::Datetime4:
    case FixedLenCode::Float4:
    case FixedLenCode::Money4: return 4;
    // Codes not listed count as eight bytes, so a fixed type of another width needs a case of its
    // own.
    default: return 8;
  }
}

// A time part longer than any scale takes is refused as the time decoder refuses a bad pair.
TdsError bad_time_length(std::uint8_t scale) { return TdsError::protocol(fmt::format("timen: invalid length {}", scale)); }

// Reads a sign byte and a little-endian magnitude at `at`, with the scale in the property byte
// just before it. With `at` 8 and length 5, byte 7 is the scale, byte 8 the sign and bytes 9 to 12
// the magnitude; magnitude 12345, scale 2 and sign 0 give -12345 at scale 2.
DecodeStep<ColumnValue> decimal(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t length) {
  if (bytes.size() < at) return NeedBytes{at};
  const std::uint8_t scale = bytes[at - 1];
  // Must come before `length - 1` below, which would wrap for an empty value.
  if (length == 0) return variant_error("empty numeric value");
  if (scale >= 39) return variant_error(fmt::format("invalid numeric scale {}", scale));
  if (bytes.size() < at + 1) return NeedBytes{at + 1};
  const std::uint8_t sign = bytes[at];
  if (sign > 1) return variant_error("invalid numeric sign");
  const std::size_t end = at + length;
  if (bytes.size() < end) return NeedBytes{end};
  const std::size_t width = length - 1;
  if (width != 4 && width != 8 && width != 12 && width != 16) {
    return variant_error(fmt::format("invalid numeric magnitude length {}", width));
  }
  const std::uint8_t* m = bytes.data() + at + 1;
  // The magnitude is loaded in two halves of at most eight bytes; a width of 12 puts eight in
  // `low` and four in `high`.
  const std::uint64_t low = detail::load_le(m, std::min<std::size_t>(width, 8));
  const std::uint64_t high = width > 8 ? detail::load_le(m + 8, width - 8) : 0;
  // Only a 16-byte magnitude can reach the sign bit of the signed 128-bit value. Refusing it here
  // keeps both the cast and the negation in range.
  if (width == 16 && (high >> 63) != 0) return variant_error("numeric magnitude out of range");
  __int128 value = static_cast<__int128>((static_cast<unsigned __int128>(high) << 64) | low);
  if (sign == 0) value = -value;
  return {ColumnValue::of(Numeric{value, scale}), end};
}

}  // namespace

std::optional<TdsError> check_variant_property_count(std::uint8_t carried, std::uint8_t needed) {
  if (carried == needed) return std::nullopt;
  return variant_error(fmt::format("expected {} property byte(s), got {}", needed, carried));
}

std::optional<TdsError> check_variant_value_length(std::size_t carried, std::size_t needed) {
  if (carried == needed) return std::nullopt;
  return variant_error(fmt::format("expected value length {}, got {}", needed, carried));
}

DecodeStep<ColumnValue> decode_sql_variant(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4) return NeedBytes{4};
  const std::uint64_t total = detail::load_le(bytes.data(), 4);
  if (total == 0) return {ColumnValue::null<std::string>(), 4};
  if (total == 1) return variant_error(fmt::format("invalid total length {}", total));
  if (bytes.size() < kHead) return NeedBytes{kHead};
  const std::uint8_t base = bytes[4];
  const std::uint8_t props = bytes[5];
  // Guards the subtraction below: total 3 with 2 property bytes would otherwise wrap to a huge
  // length.
  if (total < props + 2u) return variant_error(fmt::format("total length {} too small for {} property bytes", total, props));
  const std::uint64_t length64 = total - props - 2;
  if (length64 > kMaxValue) return variant_error(fmt::format("value length {} exceeds the maximum", length64));
  const std::size_t length = static_cast<std::size_t>(length64);
  // The total does not count its own four bytes, so `end` is always total + 4. An int has total 6
  // and no properties, which gives length 4, `at` 6 and `end` 10.
  const std::size_t at = kHead + props;  // the value's first byte
  const std::size_t end = at + length;

  if (const auto fixed = fixed_len_code_from_byte(base)) {
    if (props != 0) {
      return variant_error(fmt::format("fixed base type {} must not carry property bytes", fixed_len_code_name(*fixed)));
    }
    // The fixed-length decoder is given the type but not the carried length, so the two must be
    // matched before the call.
    if (auto bad = check_variant_value_length(length, fixed_width(*fixed))) return *bad;
    return decode_fixed_len_value(bytes.subspan(at), *fixed).after(at);
  }
  const auto code = var_len_code_from_byte(base);
  if (!code) return variant_error(fmt::format("unknown base type 0x{:02x}", base));

  auto props_are = [&](std::uint8_t needed) { return check_variant_property_count(props, needed); };
  switch (*code) {
    case VarLenCode::Guid:
    case VarLenCode::Daten: {
      if (auto bad = props_are(0)) return *bad;
      const bool guid = *code == VarLenCode::Guid;
      if (auto bad = check_variant_value_length(length, guid ? 16 : 3)) return *bad;
      // `guid_from_wire` indexes sixteen bytes without a check, so they must all be there first.
      if (bytes.size() < end) return NeedBytes{end};
      if (guid) return {ColumnValue::of(guid_from_wire(bytes.subspan(at, 16))), end};
      return record_value_after(at, decode_date(bytes.subspan(at)));
    }
    case VarLenCode::Timen:
    case VarLenCode::Datetime2:
    case VarLenCode::DatetimeOffsetn: {
      if (auto bad = props_are(1)) return *bad;
      if (bytes.size() < kHead + 1) return NeedBytes{kHead + 1};
      const std::uint8_t scale = bytes[kHead];
      if (*code == VarLenCode::Timen) {
        // Checked before the cast to one byte, which would turn a length of 256 into 0.
        if (length > 255) return bad_time_length(scale);
        return record_value_after(at, decode_time(bytes.subspan(at), scale, static_cast<std::uint8_t>(length)));
      }
      if (*code == VarLenCode::Datetime2) {
        // The last three bytes are the date and the rest is the time part, so a length of 8 leaves
        // 5 for the time.
        if (length < 3) return variant_error("datetime2 value too short");
        if (length - 3 > 255) return bad_time_length(scale);
        return record_value_after(at, decode_datetime2(bytes.subspan(at), scale, static_cast<std::uint8_t>(length - 3)));
      }
      // Three date bytes and two offset bytes follow the time part, so a length of 10 leaves 5 for
      // the time.
      if (length < 5) return variant_error("datetimeoffset value too short");
      if (length - 5 >= 256) return variant_error("datetimeoffset time length too large");
      return record_value_after(at, decode_datetimeoffset(bytes.subspan(at), scale, static_cast<std::uint8_t>(length - 5)));
    }
    case VarLenCode::Decimaln:
    case VarLenCode::Numericn:
      if (auto bad = props_are(2)) return *bad;
      return decimal(bytes, at, length);
    case VarLenCode::BigVarBin:
    case VarLenCode::BigBinary:
      // The two property bytes are counted but not read. A value of length 0 becomes an empty byte
      // string, not a null.
      if (auto bad = props_are(2)) return *bad;
      if (bytes.size() < end) return NeedBytes{end};
      return {ColumnValue::of(std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                                        bytes.begin() + static_cast<std::ptrdiff_t>(end))),
              end};
    case VarLenCode::BigVarChar:
    case VarLenCode::BigChar:
    case VarLenCode::NVarchar:
    case VarLenCode::NChar: {
      if (auto bad = props_are(7)) return *bad;
      if (bytes.size() < end) return NeedBytes{end};
      const std::span<const std::uint8_t> value = bytes.subspan(at, length);
      if (*code == VarLenCode::BigVarChar || *code == VarLenCode::BigChar) {
        std::array<std::uint8_t, 5> c{};
        // The first five of the seven property bytes are the collation, which sets the encoding of
        // narrow text. Wide text is UTF-16 and does not look at it.
        std::copy_n(bytes.begin() + kHead, 5, c.begin());
        auto encoding = Collation::from_bytes(c).encoding();
        if (!encoding) return std::move(encoding.error());
        auto text = decode_text(*encoding, value);
        if (!text) return TdsError::encoding("sql_variant: invalid sequence");
        return {ColumnValue::of(std::move(*text)), end};
      }
      if (length % 2 != 0) return variant_error("invalid nchar length");
      std::string text;
      if (!append_utf16le_as_utf8(value, text)) return TdsError::utf16();
      return {ColumnValue::of(std::move(text)), end};
    }
    // The code is a known variable-length type, but not one that is read inside a variant.
    default: return variant_error(fmt::format("unsupported base type {}", var_len_code_name(*code)));
  }
}

}  // namespace tesmark
