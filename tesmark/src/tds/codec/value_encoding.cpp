/*
 * Turns a ColumnValue into the bytes a TDS request carries, appended to the caller's buffer.
 * Without a column type the value describes itself: type bytes first, then length and data. With
 * one, only the value's own bytes are written, and a value of the wrong kind is refused. Both
 * paths share the PLP, GUID and time helpers. get_if gives a pointer to an optional: a null
 * pointer means another kind, an empty optional a typed NULL, so NULLs are settled before the
 * double dereference. An error can leave bytes already appended, so the buffer is usable only
 * after success.
 */
#include "tds/codec/value_encoding.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <type_traits>

#include "little_endian.hpp"
#include "tabrix-core/text/float_digits.hpp"
#include "tds/codec/login.hpp"
#include "tds/codec/text_encoder.hpp"
#include "tesmark/tds/codec/type_codes.hpp"

namespace tesmark {
namespace {

using Bytes = std::vector<std::uint8_t>;
using detail::append_le;
using Result = std::expected<void, TdsError>;
using U128 = unsigned __int128;

// One below the eight 0xFF bytes that stand for NULL: this says that the total is not known in
// advance.
constexpr std::uint64_t kPlpUnknownLength = 0xFFFF'FFFF'FFFF'FFFE;
constexpr std::uint16_t kShortDeclaredMax = 8'000;
// As a declared length it means MAX; in a value's 2-byte length prefix the same bits mean NULL.
constexpr std::uint16_t kMaxLength = 0xFFFF;
constexpr std::uint8_t kNullType = 0x1F;
constexpr std::uint64_t kMaxChunk = 0xFFFF'FFFF;

void put(Bytes& out, std::initializer_list<std::uint8_t> bytes) { out.insert(out.end(), bytes); }

// Overwrites bytes already in the buffer, low byte first, and never grows it: a placeholder of at
// least width bytes must stand at index at.
void patch_le(Bytes& out, std::size_t at, std::uint64_t v, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Negates in unsigned arithmetic, because the lowest __int128 has no positive counterpart: its
// magnitude, 2^127, fits only the unsigned type.
U128 magnitude_of(__int128 v) noexcept { return v < 0 ? U128{0} - static_cast<U128>(v) : static_cast<U128>(v); }

// Exact up to an exponent of 38; 10^39 no longer fits 128 bits and would wrap.
U128 power_of_ten(unsigned exponent) noexcept {
  U128 p = 1;
  for (unsigned i = 0; i < exponent; ++i) p *= 10;
  return p;
}

TdsError chunk_too_large(std::uint64_t n) {
  return TdsError::protocol(fmt::format("a value of {} bytes does not fit one PLP chunk (max {})", n, kMaxChunk));
}

/// The large form: unknown total, one chunk, terminator; no chunk for empty content. The length
/// is filled in afterwards so a text is converted once, straight into `out`.
template <typename Fill>
Result write_plp(Bytes& out, Fill&& fill) {
  // Three content bytes become FE and seven FF, then 03 00 00 00, the content and 00 00 00 00.
  append_le(out, kPlpUnknownLength, 8);
  // An index, not a pointer, because fill may make the vector reallocate.
  const std::size_t at = out.size();
  append_le(out, 0, 4);
  fill();
  const std::uint64_t n = out.size() - at - 4;
  // The zero placeholder already reads as the terminator, so adding another would leave four stray
  // bytes in the stream.
  if (n == 0) return {};
  if (n > kMaxChunk) return std::unexpected(chunk_too_large(n));
  patch_le(out, at, n, 4);
  append_le(out, 0, 4);
  return {};
}

Result write_plp_bytes(Bytes& out, std::span<const std::uint8_t> bytes) {
  return write_plp(out, [&] { out.insert(out.end(), bytes.begin(), bytes.end()); });
}

Result write_plp_text(Bytes& out, std::string_view text) {
  return write_plp(out, [&] { append_utf16le(text, out); });
}

void write_guid(Bytes& out, const Guid& guid) {
  // The first three groups are sent little-endian and the last eight bytes as they stand: a GUID
  // starting 00112233-4455-6677-8899 goes out as 33 22 11 00 55 44 77 66 88 99 and so on.
  const auto& b = guid.bytes;
  put(out, {b[3], b[2], b[1], b[0], b[5], b[4], b[7], b[6]});
  out.insert(out.end(), b.begin() + 8, b.end());
}

template <typename T>
void write_bits(Bytes& out, T v) {
  if constexpr (std::is_same_v<T, float>) {
    append_le(out, std::bit_cast<std::uint32_t>(v), 4);
  } else if constexpr (std::is_same_v<T, double>) {
    append_le(out, std::bit_cast<std::uint64_t>(v), 8);
  } else {
    // The cast to the unsigned type of the same width comes first, so widening adds zeros: an
    // int16 of -2 becomes 0xFFFE and goes out as FE FF.
    append_le(out, static_cast<std::uint64_t>(static_cast<std::make_unsigned_t<T>>(v)), sizeof(T));
  }
}

// Writes the length byte for a time and what follows it: extra is 0 for a bare time, 3 when a date
// follows and 5 for a date and an offset. A time of 5 bytes with a date gives 8. A scale that
// byte_len refuses fails here, before the length byte is written.
Result time_prefix(Bytes& out, std::uint8_t scale, std::uint8_t extra) {
  auto n = Time::byte_len(scale);
  if (!n) return std::unexpected(std::move(n.error()));
  out.push_back(static_cast<std::uint8_t>(*n + extra));
  return {};
}

/// Signed 128-bit rescaling of a numeric, ties away from zero; any overflow is refused.
std::expected<__int128, TdsError> rescale_numeric(const Numeric& value, std::uint8_t to) {
  const auto overflow = [] { return std::unexpected(TdsError::protocol("numeric rescale overflow")); };
  if (value.scale == to) return value.value;
  if (value.scale < to) {
    // Scaling up multiplies by a power of ten, with both the power and the product checked: 15 at
    // scale 1 becomes 15000 at scale 4.
    __int128 p = 1;
    for (int i = value.scale; i < to; ++i)
      if (__builtin_mul_overflow(p, 10, &p)) return overflow();
    __int128 r = 0;
    if (__builtin_mul_overflow(value.value, p, &r)) return overflow();
    return r;
  }
  // Adding half the divisor, with the value's sign, before the truncating division rounds to
  // nearest: from scale 2 to 1, 125 gives 130 / 10 = 13 and -125 gives -13. The addition itself
  // can overflow near the limits, hence the checked builtins.
  const auto d = static_cast<__int128>(power_of_ten(value.scale - to));
  const __int128 h = d / 2;
  __int128 r = 0;
  if (value.value < 0 ? __builtin_sub_overflow(value.value, h, &r) : __builtin_add_overflow(value.value, h, &r))
    return overflow();
  return r / d;
}

std::string float_text(double v) { return tabrix::core::plain_float_text(v); }

Result self_describing(const ColumnValue& value, Bytes& out) {
  using K = ColumnValue::Kind;
  // A typed NULL keeps the type description; the other kinds send only the NULL type byte.
  auto fixed = [&](std::uint8_t type, std::uint8_t width, auto&& write) -> Result {
    // The declared width comes first, then the actual length, which is 0 for NULL. An int32 of 7
    // gives 26 04 04 07 00 00 00.
    put(out, {type, width});
    if (value.is_null()) {
      out.push_back(0);
      return {};
    }
    out.push_back(width);
    write();
    return {};
  };
  // Depends on the order of the Kind enumerators: the kinds up to Bit must be ones that the fixed
  // helper writes. A kind added before Bit would be taken for one that can describe its own NULL,
  // and its case below would have to cope with that.
  const bool typed_null = value.kind() <= K::Bit || value.kind() == K::Guid;
  if (value.is_null() && !typed_null) {
    out.push_back(kNullType);
    return {};
  }
  switch (value.kind()) {
    case K::U8: return fixed(0x26, 1, [&] { out.push_back(**value.get_if<std::uint8_t>()); });
    case K::I16: return fixed(0x26, 2, [&] { write_bits(out, **value.get_if<std::int16_t>()); });
    case K::I32: return fixed(0x26, 4, [&] { write_bits(out, **value.get_if<std::int32_t>()); });
    case K::I64: return fixed(0x26, 8, [&] { write_bits(out, **value.get_if<std::int64_t>()); });
    case K::F32: return fixed(0x6D, 4, [&] { write_bits(out, **value.get_if<float>()); });
    case K::F64: return fixed(0x6D, 8, [&] { write_bits(out, **value.get_if<double>()); });
    case K::Bit: return fixed(0x68, 1, [&] { out.push_back(**value.get_if<bool>() ? 1 : 0); });
    case K::Guid: return fixed(0x24, 16, [&] { write_guid(out, **value.get_if<Guid>()); });
    case K::String: {
      const std::string& text = **value.get_if<std::string>();
      // Compares UTF-8 bytes, which are never fewer than the UTF-16 units the text needs, so a
      // text within the limit has at most that many units.
      if (text.size() > kShortTextLimit) {
        put(out, {0xE7, 0xFF, 0xFF, 0, 0, 0, 0, 0});
        return write_plp_text(out, text);
      }
      // 40 1F is 8000, low byte first; five zero bytes fill the place of the collation.
      put(out, {0xE7, 0x40, 0x1F, 0, 0, 0, 0, 0});
      const std::size_t at = out.size();
      append_le(out, 0, 2);
      append_utf16le(text, out);
      patch_le(out, at, out.size() - at - 2, 2);
      return {};
    }
    case K::Binary: {
      const auto& bytes = **value.get_if<std::vector<std::uint8_t>>();
      if (bytes.size() > kShortBinaryLimit) {
        put(out, {0xA5, 0xFF, 0xFF});
        return write_plp_bytes(out, bytes);
      }
      put(out, {0xA5, 0x40, 0x1F});
      append_le(out, bytes.size(), 2);
      out.insert(out.end(), bytes.begin(), bytes.end());
      return {};
    }
    case K::Numeric: {
      const Numeric& n = **value.get_if<Numeric>();
      // Checked before the type bytes go out. 123.45, held as 12345 at scale 2, gives 6C 05 05 02
      // and then 05 01 39 30 00 00: length, precision and scale of the type, then the value with
      // its own length.
      auto precision = declarable_precision(n);
      if (!precision) return std::unexpected(std::move(precision.error()));
      put(out, {0x6C, n.byte_len(), *precision, n.scale});
      n.encode(out);
      return {};
    }
    case K::Xml:
      put(out, {0xF1, 0x00});
      return encode_xml_data(**value.get_if<XmlData>(), out);
    case K::DateTime:
      put(out, {0x6F, 8, 8});
      (*value.get_if<DateTime>())->encode(out);
      return {};
    case K::SmallDateTime:
      put(out, {0x6F, 4, 4});
      (*value.get_if<SmallDateTime>())->encode(out);
      return {};
    case K::Time: {
      const Time& t = **value.get_if<Time>();
      put(out, {0x29, t.scale});
      if (auto p = time_prefix(out, t.scale, 0); !p) return p;
      return t.encode(out);
    }
    case K::Date:
      put(out, {0x28, 3});
      return (*value.get_if<Date>())->encode(out);
    case K::DateTime2: {
      const DateTime2& v = **value.get_if<DateTime2>();
      put(out, {0x2A, v.time.scale});
      if (auto p = time_prefix(out, v.time.scale, 3); !p) return p;
      return v.encode(out);
    }
    case K::DateTimeOffset: {
      const DateTimeOffset& v = **value.get_if<DateTimeOffset>();
      put(out, {0x2B, v.datetime2.time.scale});
      if (auto p = time_prefix(out, v.datetime2.time.scale, 5); !p) return p;
      return v.encode(out);
    }
  }
  return {};
}

// ------------------------------------------------------------------------ column-typed values

std::string expected_column_text(const ColumnType& column);

TdsError mismatch(const ColumnType& column, const ColumnValue& value) {
  return TdsError::bulk_input(
      fmt::format("invalid data type, expecting {} but found {}", expected_column_text(column), value));
}

Result fixed_column(const ColumnValue& value, Bytes& out, FixedLenCode code, const ColumnType& column) {
  using K = ColumnValue::Kind;
  // A fixed-length column has no length byte in which to say NULL, so a NULL of any kind is
  // refused.
  if (value.is_null()) return std::unexpected(mismatch(column, value));
  // There is no conversion between widths: the kind must match the column's type, so an I32 for an
  // Int8 column breaks out to the mismatch at the end. F64 and Numeric for the money types are the
  // exceptions.
  switch (value.kind()) {
    case K::U8:
      if (code != FixedLenCode::Int1) break;
      out.push_back(**value.get_if<std::uint8_t>());
      return {};
    case K::I16:
      if (code != FixedLenCode::Int2) break;
      write_bits(out, **value.get_if<std::int16_t>());
      return {};
    case K::I32:
      if (code != FixedLenCode::Int4) break;
      write_bits(out, **value.get_if<std::int32_t>());
      return {};
    case K::I64:
      if (code != FixedLenCode::Int8) break;
      write_bits(out, **value.get_if<std::int64_t>());
      return {};
    case K::F32:
      if (code != FixedLenCode::Float4) break;
      write_bits(out, **value.get_if<float>());
      return {};
    case K::F64:
      if (code == FixedLenCode::Float8) {
        write_bits(out, **value.get_if<double>());
        return {};
      }
      if (code == FixedLenCode::Money4 || code == FixedLenCode::Money)
        return money_from_f64(**value.get_if<double>(), code == FixedLenCode::Money4 ? 4 : 8, false, out);
      break;
    case K::Numeric:
      if (code == FixedLenCode::Money4 || code == FixedLenCode::Money)
        return money_from_numeric(**value.get_if<Numeric>(), code == FixedLenCode::Money4 ? 4 : 8, false, out);
      break;
    case K::Bit:
      if (code != FixedLenCode::Bit) break;
      out.push_back(**value.get_if<bool>() ? 1 : 0);
      return {};
    case K::DateTime:
      if (code != FixedLenCode::Datetime) break;
      (*value.get_if<DateTime>())->encode(out);
      return {};
    case K::SmallDateTime:
      if (code != FixedLenCode::Datetime4) break;
      (*value.get_if<SmallDateTime>())->encode(out);
      return {};
    default: break;
  }
  return std::unexpected(mismatch(column, value));
}

void text_pointer(Bytes& out) {
  // A pointer length of 16, then 16 zero bytes of pointer and 8 of timestamp. The nonzero first
  // byte tells the value from a NULL, which is sent as a single 0.
  out.push_back(0x10);
  out.insert(out.end(), 24, 0);
}

/// The narrow bytes of a text under the column's collation.
std::expected<Bytes, TdsError> narrow_bytes(const VarLenContext& context, std::string_view text) {
  if (!context.collation) return std::unexpected(TdsError::protocol("string column missing collation"));
  auto encoding = context.collation->encoding();
  if (!encoding) return std::unexpected(std::move(encoding.error()));
  // A text that the column's encoding cannot represent fails as a whole; no partial bytes reach
  // the caller.
  auto bytes = encode_text(*encoding, text);
  if (!bytes) return std::unexpected(TdsError::encoding("unrepresentable character"));
  return std::move(*bytes);
}

/// A text's or byte string's bytes in a column of declared length `len` (0xFFFF: MAX).
Result sized_bytes(Bytes& out, std::span<const std::uint8_t> bytes, std::uint64_t len, std::string_view what) {
  // Both sides count encoded bytes, not characters: an nvarchar(10) column declares 20, so eleven
  // ASCII letters, 22 bytes, are refused.
  if (len < bytes.size())
    return std::unexpected(TdsError::bulk_input(fmt::format("{} {} exceed column limit {}", what, bytes.size(), len)));
  if (len == kMaxLength) return write_plp_bytes(out, bytes);
  // The size is at most len, and len is not 0xFFFF here, so with the 2-byte lengths these types
  // declare the prefix can never turn into the NULL marker.
  append_le(out, bytes.size(), 2);
  out.insert(out.end(), bytes.begin(), bytes.end());
  return {};
}

Result string_column(const std::string& text, Bytes& out, const VarLenContext& context) {
  switch (context.type) {
    case VarLenCode::NVarchar:
    case VarLenCode::NChar: {
      Bytes wide;
      // Each UTF-8 byte yields at most one UTF-16 unit, so this bounds the size. The text goes to
      // a buffer of its own because its encoded size must be checked before anything is written.
      wide.reserve(2 * text.size());
      append_utf16le(text, wide);
      return sized_bytes(out, wide, context.len, "Encoded string length");
    }
    case VarLenCode::BigVarChar:
    case VarLenCode::BigChar: {
      auto narrow = narrow_bytes(context, text);
      if (!narrow) return std::unexpected(std::move(narrow.error()));
      return sized_bytes(out, *narrow, context.len, "Encoded string length");
    }
    case VarLenCode::Text: {
      text_pointer(out);
      auto narrow = narrow_bytes(context, text);
      if (!narrow) return std::unexpected(std::move(narrow.error()));
      if (narrow->size() > kMaxChunk) return std::unexpected(chunk_too_large(narrow->size()));
      append_le(out, narrow->size(), 4);
      out.insert(out.end(), narrow->begin(), narrow->end());
      return {};
    }
    default: {  // NText
      text_pointer(out);
      // Converted straight into out behind a placeholder, which saves a second buffer; no column
      // limit applies here, only what the 4-byte length can say.
      const std::size_t at = out.size();
      append_le(out, 0, 4);
      append_utf16le(text, out);
      const std::uint64_t n = out.size() - at - 4;
      if (n > kMaxChunk) return std::unexpected(chunk_too_large(n));
      patch_le(out, at, n, 4);
      return {};
    }
  }
}

/// Whether the column's type takes values of the kind (NULLs included).
bool var_len_accepts(VarLenCode type, ColumnValue::Kind kind) {
  using K = ColumnValue::Kind;
  // Looks at the kind alone, so a NULL must also be of a fitting kind. SSVariant gets false for
  // every kind, and var_len_column relies on that to reach its variant branch.
  switch (type) {
    case VarLenCode::Intn: return kind == K::U8 || kind == K::I16 || kind == K::I32 || kind == K::I64;
    case VarLenCode::Floatn: return kind == K::F32 || kind == K::F64;
    case VarLenCode::Money: return kind == K::F64 || kind == K::Numeric;
    case VarLenCode::Bitn: return kind == K::Bit;
    case VarLenCode::Guid: return kind == K::Guid;
    case VarLenCode::Text:
    case VarLenCode::NText:
    case VarLenCode::BigVarChar:
    case VarLenCode::BigChar:
    case VarLenCode::NVarchar:
    case VarLenCode::NChar: return kind == K::String;
    case VarLenCode::BigVarBin:
    case VarLenCode::BigBinary: return kind == K::Binary;
    case VarLenCode::Datetimen: return kind == K::DateTime || kind == K::SmallDateTime || kind == K::DateTime2;
    case VarLenCode::Timen: return kind == K::Time;
    case VarLenCode::Daten: return kind == K::Date;
    case VarLenCode::Datetime2: return kind == K::DateTime2;
    case VarLenCode::DatetimeOffsetn: return kind == K::DateTimeOffset;
    default: return false;
  }
}

Result var_len_column(const ColumnValue& value, Bytes& out, const VarLenContext& context, const ColumnType& column) {
  using K = ColumnValue::Kind;
  if (!var_len_accepts(context.type, value.kind())) {
    if (context.type != VarLenCode::SSVariant) return std::unexpected(mismatch(column, value));
    // An empty body stands for NULL, so a NULL of any kind becomes four zero bytes.
    auto body = sql_variant_body(value);
    if (!body) return std::unexpected(std::move(body.error()));
    append_le(out, body->size(), 4);
    out.insert(out.end(), body->begin(), body->end());
    return {};
  }
  // NULL has three forms: eight FF for a MAX column, FF FF for other columns with a 2-byte length,
  // and a single 0 for the rest. It must be settled here, since the cases below dereference.
  if (value.is_null()) {
    const bool two_byte = context.type == VarLenCode::BigVarChar || context.type == VarLenCode::BigChar ||
                          context.type == VarLenCode::NVarchar || context.type == VarLenCode::NChar ||
                          context.type == VarLenCode::BigVarBin || context.type == VarLenCode::BigBinary;
    if (!two_byte) out.push_back(0);
    else if (context.len == kMaxLength) out.insert(out.end(), 8, 0xFF);
    else put(out, {0xFF, 0xFF});
    return {};
  }
  // For a Money column len is the declared width, and the value must be written in that width.
  const std::uint8_t money_width = context.len == 4 ? 4 : 8;
  switch (value.kind()) {
    case K::U8:
      put(out, {1, **value.get_if<std::uint8_t>()});
      return {};
    // The prefix is the value's own width, not the column's: an I16 for a column of 8-byte
    // integers goes out as 2 and two bytes.
    case K::I16:
      out.push_back(2);
      write_bits(out, **value.get_if<std::int16_t>());
      return {};
    case K::I32:
      out.push_back(4);
      write_bits(out, **value.get_if<std::int32_t>());
      return {};
    case K::I64:
      out.push_back(8);
      write_bits(out, **value.get_if<std::int64_t>());
      return {};
    case K::F32:
      out.push_back(4);
      write_bits(out, **value.get_if<float>());
      return {};
    case K::F64:
      if (context.type == VarLenCode::Money) return money_from_f64(**value.get_if<double>(), money_width, true, out);
      out.push_back(8);
      write_bits(out, **value.get_if<double>());
      return {};
    case K::Numeric: return money_from_numeric(**value.get_if<Numeric>(), money_width, true, out);
    case K::Bit: put(out, {1, static_cast<std::uint8_t>(**value.get_if<bool>() ? 1 : 0)}); return {};
    case K::Guid:
      out.push_back(16);
      write_guid(out, **value.get_if<Guid>());
      return {};
    case K::String: return string_column(**value.get_if<std::string>(), out, context);
    case K::Binary: return sized_bytes(out, **value.get_if<std::vector<std::uint8_t>>(), context.len, "Binary length");
    case K::DateTime:
      out.push_back(8);
      (*value.get_if<DateTime>())->encode(out);
      return {};
    case K::SmallDateTime:
      out.push_back(4);
      (*value.get_if<SmallDateTime>())->encode(out);
      return {};
    case K::Time: {
      const Time& t = **value.get_if<Time>();
      if (auto p = time_prefix(out, t.scale, 0); !p) return p;
      return t.encode(out);
    }
    case K::Date:
      out.push_back(3);
      return (*value.get_if<Date>())->encode(out);
    case K::DateTime2: {
      const DateTime2& v = **value.get_if<DateTime2>();
      // A Datetimen column takes the older datetime form, so the value is converted first; if the
      // conversion fails, nothing has been written.
      if (context.type == VarLenCode::Datetimen) {
        auto legacy = datetime2_to_datetime(v);
        if (!legacy) return std::unexpected(std::move(legacy.error()));
        out.push_back(8);
        legacy->encode(out);
        return {};
      }
      // For this type the one-byte field after the type code holds the scale rather than a length.
      // The time is brought to that scale, so that prefix and data agree on the number of bytes.
      const auto scale = static_cast<std::uint8_t>(context.len);
      const DateTime2 rescaled{v.date, rescale_time(v.time, scale)};
      if (auto p = time_prefix(out, scale, 3); !p) return p;
      return rescaled.encode(out);
    }
    case K::DateTimeOffset: {
      const DateTimeOffset& v = **value.get_if<DateTimeOffset>();
      if (auto p = time_prefix(out, v.datetime2.time.scale, 5); !p) return p;
      return v.encode(out);
    }
    case K::Xml: break;
  }
  return std::unexpected(mismatch(column, value));
}

Result numeric_column(const ColumnValue& value, Bytes& out, const VarLenSizedPrecision& type,
                      const ColumnType& column) {
  const auto* numeric = value.get_if<Numeric>();
  if (numeric == nullptr) return std::unexpected(mismatch(column, value));
  if (!numeric->has_value()) {
    out.push_back(0);
    return {};
  }
  if (type.scale > kMaxNumericPrecision)
    return std::unexpected(TdsError::protocol(fmt::format("numeric column scale {} is above 38", type.scale)));
  // The encoded value does not carry its scale, so the digits must already be at the column's:
  // 1.5, held as 15 at scale 1, must become 15000 for scale 4.
  auto rescaled = rescale_numeric(**numeric, type.scale);
  if (!rescaled) return std::unexpected(std::move(rescaled.error()));
  Numeric{*rescaled, type.scale}.encode(out);
  return {};
}

std::string collation_debug(const std::optional<Collation>& c) {
  if (!c) return "None";
  return fmt::format("Some(Collation {{ info: {}, sort_id: {} }})", c->info, c->sort_id);
}

/// The column type as the type-mismatch message quotes it: "Some(FixedLen(Int4))".
std::string expected_column_text(const ColumnType& column) {
  const std::string inner = std::visit(
      [](const auto& t) -> std::string {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, FixedLenCode>) {
          return fmt::format("FixedLen({})", fixed_len_code_name(t));
        } else if constexpr (std::is_same_v<T, VarLenContext>) {
          return fmt::format("VarLenSized(VarLenContext {{ type: {}, len: {}, collation: {} }})",
                             var_len_code_name(t.type), t.len, collation_debug(t.collation));
        } else if constexpr (std::is_same_v<T, VarLenSizedPrecision>) {
          return fmt::format("VarLenSizedPrecision {{ ty: {}, size: {}, precision: {}, scale: {} }}",
                             var_len_code_name(t.ty), t.size, t.precision, t.scale);
        } else if constexpr (std::is_same_v<T, XmlType>) {
          return t.schema ? fmt::format("Xml(Some(XmlSchema {{ db_name: \"{}\", owner: \"{}\", collection: \"{}\" }}))",
                                        t.schema->db_name, t.schema->owner, t.schema->collection)
                          : std::string("Xml(None)");
        } else {
          return fmt::format("Udt(UdtInfo {{ max_byte_size: {}, type_name: \"{}\" }})", t.max_byte_size, t.type_name);
        }
      },
      column);
  return "Some(" + inner + ")";
}

}  // namespace

// ------------------------------------------------------------------------ numeric record

std::uint8_t Numeric::precision() const noexcept {
  // Digits before the point, at least one, plus the scale: 12345 at scale 2 has integer part 123
  // and gives 5, while 5 at scale 3, which is 0.005, gives 4.
  U128 integer = magnitude_of(value) / power_of_ten(scale);
  std::uint8_t digits = 1;
  while (integer >= 10) {
    integer /= 10;
    ++digits;
  }
  return static_cast<std::uint8_t>(scale + digits);
}

std::uint8_t Numeric::byte_len() const noexcept {
  const std::uint8_t p = precision();
  // One sign byte plus a magnitude of 4, 8, 12 or 16 bytes. Nine digits fit 32 bits, 19 fit 64 and
  // 28 fit 96, so the chosen width holds the magnitude.
  return p <= 9 ? 5 : p <= 19 ? 9 : p <= 28 ? 13 : 17;
}

void Numeric::encode(std::vector<std::uint8_t>& out) const {
  const std::uint8_t length = byte_len();
  out.push_back(length);
  out.push_back(value < 0 ? 0 : 1);
  U128 m = magnitude_of(value);
  // Starts at 1 because the length counts the sign byte: a length of 5 leaves four magnitude
  // bytes, low byte first.
  for (std::uint8_t i = 1; i < length; ++i) {
    out.push_back(static_cast<std::uint8_t>(m));
    m >>= 8;
  }
}

std::expected<std::uint8_t, TdsError> declarable_precision(const Numeric& value) {
  // 0.5 at scale 38 is 5 * 10^37: its precision comes out as 39, its magnitude is below 10^38, and
  // 38 is returned. 1 at the same scale is 10^38 itself and is refused.
  const std::uint8_t p = value.precision();
  // The zero before the point counts as a digit, which numeric(38,38) does not need: a value read
  // from such a column must go back.
  if (p == kMaxNumericPrecision + 1 && value.scale == kMaxNumericPrecision &&
      magnitude_of(value.value) < power_of_ten(value.scale))
    return kMaxNumericPrecision;
  if (p > kMaxNumericPrecision) return std::unexpected(TdsError::conversion(fmt::format("numeric: precision {} is above 38", p)));
  return p;
}

// ------------------------------------------------------------------------ public encoders

std::expected<void, TdsError> encode_column_value(const ColumnValue& value, std::vector<std::uint8_t>& out) {
  return self_describing(value, out);
}

std::expected<void, TdsError> encode_column_value(const ColumnValue& value, std::vector<std::uint8_t>& out,
                                                  const ColumnType& column) {
  if (const auto* code = std::get_if<FixedLenCode>(&column)) {
    // A column of this type takes no value here, not even a NULL.
    if (*code == FixedLenCode::Null) return std::unexpected(mismatch(column, value));
    return fixed_column(value, out, *code, column);
  }
  if (const auto* context = std::get_if<VarLenContext>(&column)) return var_len_column(value, out, *context, column);
  if (const auto* precision = std::get_if<VarLenSizedPrecision>(&column))
    return numeric_column(value, out, *precision, column);
  if (std::holds_alternative<XmlType>(column)) {
    const auto* xml = value.get_if<XmlData>();
    if (xml == nullptr) return std::unexpected(mismatch(column, value));
    if (!xml->has_value()) {
      // The NULL marker takes the place of the 8-byte total; no chunk or terminator follows.
      out.insert(out.end(), 8, 0xFF);
      return {};
    }
    return encode_xml_data(**xml, out);
  }
  // Only the UDT alternative is left, so a UDT column refuses each value.
  return std::unexpected(mismatch(column, value));
}

// Lays the text out as write_plp does but keeps its own limit, counted in units. n is even, two
// bytes a unit, so n / 2 below 2^31 also means that n fits the 4-byte chunk length.
std::expected<void, TdsError> encode_xml_data(const XmlData& xml, std::vector<std::uint8_t>& out) {
  append_le(out, kPlpUnknownLength, 8);
  const std::size_t at = out.size();
  append_le(out, 0, 4);
  append_utf16le(xml.data, out);
  const std::uint64_t n = out.size() - at - 4;
  if (n == 0) return {};
  // Counted as the server counts it, in a signed 32-bit number of code units.
  if (n / 2 >= (std::uint64_t{1} << 31)) return std::unexpected(TdsError::protocol("xml payload byte length overflows u32"));
  patch_le(out, at, n, 4);
  append_le(out, 0, 4);
  return {};
}

// The amount is in ten-thousandths, so 1.5 arrives as 15000. The caller's text is used only in
// error messages. The range is checked before the length byte, so a refused amount leaves out
// untouched.
std::expected<void, TdsError> write_money(__int128 amount, std::uint8_t width, bool with_length,
                                          std::string_view value_text, std::vector<std::uint8_t>& out) {
  if (width == 4) {
    if (amount < std::numeric_limits<std::int32_t>::min() || amount > std::numeric_limits<std::int32_t>::max())
      return std::unexpected(TdsError::bulk_input(fmt::format(
          "money: value {} is out of range for smallmoney (-214_748.3648 ..= 214_748.3647)", value_text)));
    if (with_length) out.push_back(4);
    append_le(out, static_cast<std::uint32_t>(static_cast<std::int32_t>(amount)), 4);
    return {};
  }
  if (amount < std::numeric_limits<std::int64_t>::min() || amount > std::numeric_limits<std::int64_t>::max())
    return std::unexpected(TdsError::bulk_input(fmt::format(
        "money: value {} is out of range for money (-922_337_203_685_477.5808 ..= 922_337_203_685_477.5807)",
        value_text)));
  if (with_length) out.push_back(8);
  const auto bits = static_cast<std::uint64_t>(static_cast<std::int64_t>(amount));
  // The high half goes first, each half little-endian: 1.0 is 10000, or 0x2710, and is sent as 00
  // 00 00 00 10 27 00 00.
  append_le(out, bits >> 32, 4);
  append_le(out, bits & 0xFFFF'FFFF, 4);
  return {};
}

std::expected<void, TdsError> money_from_f64(double value, std::uint8_t width, bool with_length,
                                             std::vector<std::uint8_t>& out) {
  if (!std::isfinite(value))
    return std::unexpected(TdsError::bulk_input(
        fmt::format("money: value {} is not finite (NaN/Inf cannot be encoded)", float_text(value))));
  // std::round takes halves away from zero; the cast saturates at the 128-bit bounds.
  const double scaled = std::round(value * 10'000.0);
  constexpr double kLimit = 1.7014118346046923e38;  // 2^127
  // Casting a double outside the integer's range is undefined, so the ends are compared first. A
  // saturated amount lies far outside both money ranges, and write_money refuses it.
  const __int128 amount = scaled >= kLimit    ? std::numeric_limits<__int128>::max()
                          : scaled <= -kLimit ? std::numeric_limits<__int128>::min()
                                              : static_cast<__int128>(scaled);
  return write_money(amount, width, with_length, float_text(value), out);
}

std::expected<void, TdsError> money_from_numeric(const Numeric& value, std::uint8_t width, bool with_length,
                                                 std::vector<std::uint8_t>& out) {
  __int128 amount = value.value;
  if (value.scale < 4) {
    const auto p = static_cast<__int128>(power_of_ten(4U - value.scale));
    if (__builtin_mul_overflow(value.value, p, &amount))
      return std::unexpected(TdsError::bulk_input(
          fmt::format("money: value {} overflows while rescaling to money", value.to_text())));
  } else if (value.scale > 4) {
    const auto d = static_cast<__int128>(power_of_ten(value.scale - 4U));
    // Division drops the digits past the fourth place and the remainder decides the rounding,
    // halves away from zero: 123455 at scale 5 gives 12345 and remainder 5, and 2 * 5 >= 10 makes
    // it 12346. Nothing is added before the division, so no overflow check is needed as in
    // rescale_numeric.
    amount = value.value / d;
    const __int128 remainder = value.value % d;
    if (2 * magnitude_of(remainder) >= static_cast<U128>(d)) amount += value.value < 0 ? -1 : 1;
  }
  return write_money(amount, width, with_length, value.to_text(), out);
}

// Builds the base type byte, the count of property bytes, the properties and then the data. The
// caller writes the total length in front, so the data carries no length of its own.
std::expected<std::vector<std::uint8_t>, TdsError> sql_variant_body(const ColumnValue& value) {
  using K = ColumnValue::Kind;
  Bytes body;
  if (value.is_null()) return body;
  auto simple = [&](std::uint8_t base, auto&& write) -> std::expected<Bytes, TdsError> {
    put(body, {base, 0});
    write();
    return std::move(body);
  };
  switch (value.kind()) {
    case K::U8: return simple(0x30, [&] { body.push_back(**value.get_if<std::uint8_t>()); });
    case K::I16: return simple(0x34, [&] { write_bits(body, **value.get_if<std::int16_t>()); });
    case K::I32: return simple(0x38, [&] { write_bits(body, **value.get_if<std::int32_t>()); });
    case K::I64: return simple(0x7F, [&] { write_bits(body, **value.get_if<std::int64_t>()); });
    case K::F32: return simple(0x3B, [&] { write_bits(body, **value.get_if<float>()); });
    case K::F64: return simple(0x3E, [&] { write_bits(body, **value.get_if<double>()); });
    case K::Bit: return simple(0x32, [&] { body.push_back(**value.get_if<bool>() ? 1 : 0); });
    case K::Guid: return simple(0x24, [&] { write_guid(body, **value.get_if<Guid>()); });
    case K::DateTime: return simple(0x3D, [&] { (*value.get_if<DateTime>())->encode(body); });
    case K::SmallDateTime: return simple(0x3A, [&] { (*value.get_if<SmallDateTime>())->encode(body); });
    case K::String: {
      // Seven property bytes: five of collation and two of maximum length, 8000.
      put(body, {0xE7, 7, 0, 0, 0, 0, 0, 0x40, 0x1F});
      append_utf16le(**value.get_if<std::string>(), body);
      // Nine header bytes: type, count and seven properties. The limit is held against the encoded
      // size, which is known only after the conversion.
      const std::size_t n = body.size() - 9;
      if (n > kShortBinaryLimit)
        return std::unexpected(
            TdsError::conversion(fmt::format("sql_variant: string of {} bytes exceeds the 8000 byte limit", n)));
      return body;
    }
    case K::Binary: {
      const auto& bytes = **value.get_if<std::vector<std::uint8_t>>();
      if (bytes.size() > kShortBinaryLimit)
        return std::unexpected(TdsError::conversion(
            fmt::format("sql_variant: binary of {} bytes exceeds the 8000 byte limit", bytes.size())));
      put(body, {0xA5, 2, 0x40, 0x1F});
      body.insert(body.end(), bytes.begin(), bytes.end());
      return body;
    }
    case K::Numeric: {
      const Numeric& n = **value.get_if<Numeric>();
      auto precision = declarable_precision(n);
      if (!precision) return std::unexpected(std::move(precision.error()));
      put(body, {0x6C, 2, *precision, n.scale});
      n.encode(body);
      // The data is the numeric's form without its length byte.
      body.erase(body.begin() + 4);
      return body;
    }
    // Only an XML value that is not NULL gets here; a NULL one has already returned the empty
    // body.
    case K::Xml:
      return std::unexpected(TdsError::conversion("sql_variant: xml is not a valid sql_variant base type"));
    case K::Time: {
      const Time& t = **value.get_if<Time>();
      put(body, {0x29, 1, t.scale});
      if (auto r = t.encode(body); !r) return std::unexpected(std::move(r.error()));
      return body;
    }
    case K::Date: {
      put(body, {0x28, 0});
      if (auto r = (*value.get_if<Date>())->encode(body); !r) return std::unexpected(std::move(r.error()));
      return body;
    }
    case K::DateTime2: {
      const DateTime2& v = **value.get_if<DateTime2>();
      put(body, {0x2A, 1, v.time.scale});
      if (auto r = v.encode(body); !r) return std::unexpected(std::move(r.error()));
      return body;
    }
    case K::DateTimeOffset: {
      const DateTimeOffset& v = **value.get_if<DateTimeOffset>();
      put(body, {0x2B, 1, v.datetime2.time.scale});
      if (auto r = v.encode(body); !r) return std::unexpected(std::move(r.error()));
      return body;
    }
  }
  return body;
}


}  // namespace tesmark
