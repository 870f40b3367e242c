#pragma once
// The server's exact numbers: decimal/numeric values with all of their 38 digits, and money,
// which the client hands on as a 64-bit float. The decoders read one value out of buffered
// answer bytes (see decode_step.hpp).

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tesmark/tds/codec/decode_step.hpp"

namespace tesmark {

/// The number `value` / 10^`scale`. `value` has at most 38 decimal digits when it comes from the
/// wire (its magnitude is below 2^127); `scale` is 0 ..= 38.
struct Numeric {
  __int128 value = 0;
  std::uint8_t scale = 0;

  /// A sign for negatives, the integer part, ".", then the fraction zero-padded to the scale; a
  /// scale of 0 still prints ".0" (7 gives "7.0", 12345 at scale 2 gives "123.45", -5 at scale 1
  /// gives "-0.5").
  [[nodiscard]] std::string to_text() const;

  /// The scale plus the digits of the integer part (0 counts as one digit): what the value itself
  /// needs, whatever column it came from or goes to (123.45 is 5, 0.001 is 4).
  [[nodiscard]] std::uint8_t precision() const noexcept;
  /// The wire length byte for `precision()`: 5, 9, 13 or 17.
  [[nodiscard]] std::uint8_t byte_len() const noexcept;
  /// Appends the length byte, the sign byte (1 for zero and positives) and the magnitude.
  void encode(std::vector<std::uint8_t>& out) const;

  friend bool operator==(const Numeric&, const Numeric&) = default;
};

/// One decimal/numeric value of a column of `scale`: a length byte (0 is NULL), a sign byte (1
/// positive, 0 negative) and a magnitude of 4, 8, 12 or 16 bytes. Refuses, as protocol errors,
/// "decimal: invalid sign" (checked before the length), "decimal/numeric: invalid length of {}
/// received", and "decimal/numeric: magnitude exceeds the representable range" for a magnitude of
/// 2^127 or more.
[[nodiscard]] DecodeStep<std::optional<Numeric>> decode_numeric(std::span<const std::uint8_t> bytes,
                                                                std::uint8_t scale);

/// One money value of `length` bytes (the caller knows it: 8 for money, 4 for smallmoney, or the
/// length byte before a variable-length value): 0 is NULL and takes nothing; 4 is an i32 and 8 a
/// high i32 then a low u32, in ten-thousandths. Any other length is "money: length of {} is
/// invalid" (`Protocol`) before any byte is looked at.
[[nodiscard]] DecodeStep<std::optional<double>> decode_money(std::span<const std::uint8_t> bytes,
                                                             std::uint8_t length);

}  // namespace tesmark

/// "Numeric { value: 12345, scale: 2 }".
template <>
struct fmt::formatter<tesmark::Numeric> : fmt::formatter<fmt::string_view> {
  fmt::format_context::iterator format(const tesmark::Numeric& v, fmt::format_context& ctx) const;
};
