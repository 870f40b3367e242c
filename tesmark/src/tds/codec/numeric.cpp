/*
 * Decodes decimal and money values from their wire bytes and turns a `Numeric` into text. The
 * decoders read from the start of the span and return a value with the bytes it used, a
 * `NeedBytes` with the total the span must hold, or an error. A caller can thus retry from the
 * same start once more bytes are there. A `Numeric` keeps the unscaled integer beside its scale;
 * the point is placed only in `to_text`.
 */
#include "tesmark/tds/codec/numeric.hpp"

#include <algorithm>

#include "tds/codec/little_endian.hpp"

namespace tesmark {
namespace {

// The digits of a magnitude below 2^128, most significant first.
std::string magnitude_digits(unsigned __int128 m) {
  // The largest magnitude, 2^128 - 1, has 39 digits.
  char buf[40];
  std::size_t n = 0;
  // The body runs at least once, so zero gives "0" and not an empty string.
  do {
    buf[n++] = static_cast<char>('0' + static_cast<int>(m % 10));
    m /= 10;
  } while (m != 0);
  std::reverse(buf, buf + n);
  return std::string(buf, n);
}

}  // namespace

std::string Numeric::to_text() const {
  const bool negative = value < 0;
  // The negation is done unsigned, because the smallest `__int128` has no positive counterpart.
  const unsigned __int128 magnitude =
      negative ? static_cast<unsigned __int128>(0) - static_cast<unsigned __int128>(value)
               : static_cast<unsigned __int128>(value);
  // With value 5 and scale 3, "5" is padded to "0005" and comes out as "0.005".
  std::string digits = magnitude_digits(magnitude);
  // At least one integer digit before the point.
  if (digits.size() <= scale) digits.insert(0, scale + 1 - digits.size(), '0');
  std::string out;
  out.reserve(digits.size() + 3);
  if (negative) out += '-';
  out.append(digits, 0, digits.size() - scale);
  out += '.';
  // A scale of 0 still gets a fraction digit, so 12 becomes "12.0".
  if (scale == 0) {
    out += '0';
  } else {
    out.append(digits, digits.size() - scale, scale);
  }
  return out;
}

namespace {

// Refusals are built out of line, so the decoder every decimal goes through keeps a small frame.
[[gnu::cold, gnu::noinline]] TdsError refused_decimal(std::string_view text) { return TdsError::protocol(std::string(text)); }
[[gnu::cold, gnu::noinline]] TdsError refused_decimal_length(std::uint8_t length) {
  return TdsError::protocol(fmt::format("decimal/numeric: invalid length of {} received", length));
}

}  // namespace

DecodeStep<std::optional<Numeric>> decode_numeric(std::span<const std::uint8_t> bytes, std::uint8_t scale) {
  if (bytes.empty()) return NeedBytes{1};
  const std::uint8_t length = bytes[0];
  // A zero length is NULL and takes one byte; no sign follows it.
  if (length == 0) return {std::nullopt, 1};
  if (bytes.size() < 2) return NeedBytes{2};
  const std::uint8_t sign = bytes[1];
  if (sign > 1) return refused_decimal("decimal: invalid sign");
  // Each valid length is one sign byte plus a magnitude of 4, 8, 12 or 16 bytes.
  if (length != 5 && length != 9 && length != 13 && length != 17) {
    return refused_decimal_length(length);
  }
  const std::size_t total = 1 + std::size_t{length};
  if (bytes.size() < total) return NeedBytes{total};
  const std::uint8_t* m = bytes.data() + 2;
  const std::size_t width = length - 1u;
  // `load_le` holds 8 bytes at most, so longer magnitudes are read in two parts; length 13 gives 8
  // low and 4 high bytes.
  unsigned __int128 magnitude = detail::load_le(m, std::min<std::size_t>(width, 8));
  if (width > 8) magnitude |= static_cast<unsigned __int128>(detail::load_le(m + 8, width - 8)) << 64;
  // With the top bit clear, the cast and the negation below cannot overflow.
  if (magnitude >> 127 != 0) return refused_decimal("decimal/numeric: magnitude exceeds the representable range");
  const auto signed_magnitude = static_cast<__int128>(magnitude);
  // Sign 1 is positive and 0 negative. Bytes 05 01 39 30 00 00 with scale 2 give 12345, which is
  // 123.45.
  return {Numeric{sign == 1 ? signed_magnitude : -signed_magnitude, scale}, total};
}

// The length comes from the caller, not from `bytes`, so NULL uses no bytes.
DecodeStep<std::optional<double>> decode_money(std::span<const std::uint8_t> bytes, std::uint8_t length) {
  if (length == 0) return {std::nullopt, 0};
  if (length != 4 && length != 8) return TdsError::protocol(fmt::format("money: length of {} is invalid", length));
  if (bytes.size() < length) return NeedBytes{length};
  if (length == 4) {
    const auto v = static_cast<std::int32_t>(detail::load_le(bytes.data(), 4));
    return {static_cast<double>(v) / 10000.0, 4};
  }
  const auto high = static_cast<std::int32_t>(detail::load_le(bytes.data(), 4));
  // The high half comes first, though each half is little-endian. Only the high half is signed:
  // high -1 and low 4294957296 add up to -10000, which is -1.0.
  const auto low = static_cast<std::uint32_t>(detail::load_le(bytes.data() + 4, 4));
  // The halves are added as floats, as the server's own clients do: beyond 2^53 ten-thousandths
  // the last digits go.
  const double value = static_cast<double>(static_cast<std::int64_t>(high) * 4294967296LL) + static_cast<double>(low);
  return {value / 10000.0, 8};
}

}  // namespace tesmark

// Shows the unscaled integer and the scale apart, unlike `to_text`.
fmt::format_context::iterator fmt::formatter<tesmark::Numeric>::format(const tesmark::Numeric& v,
                                                                        fmt::format_context& ctx) const {
  const bool negative = v.value < 0;
  const unsigned __int128 magnitude = negative ? static_cast<unsigned __int128>(0) - static_cast<unsigned __int128>(v.value)
                                               : static_cast<unsigned __int128>(v.value);
  return fmt::format_to(ctx.out(), "Numeric {{ value: {}{}, scale: {} }}", negative ? "-" : "",
                        tesmark::magnitude_digits(magnitude), v.scale);
}
