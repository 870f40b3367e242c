#pragma once
// The shortest decimal digits of a double: the one conversion behind both the JSON float form and
// the JavaScript-compatible number text, so the two can never disagree on digits.

#include <cstddef>
#include <cstdint>
#include <string>

namespace tabrix::core {

/// A finite, non-zero double written as d1.d2…dn × 10^exponent, with the fewest digits that read
/// back to the same double (of several such, the nearest to the exact value).
struct FloatDigits {
  char digits[17];      ///< ASCII '0'…'9'; digits[0] is never '0'
  std::uint8_t count;   ///< n, 1 to 17
  std::int16_t exponent;
  bool negative;
};

/// Requires a finite, non-zero value.
[[nodiscard]] FloatDigits float_digits(double value) noexcept;

/// The same for a 32-bit float: the fewest digits that read back to the same float (0.1f gives 1
/// × 10^-1, where its widened double needs 17 digits). Requires a finite, non-zero value.
[[nodiscard]] FloatDigits float32_digits(float value) noexcept;

/// The most bytes `put_plain_decimals` writes for `f`.
[[nodiscard]] std::size_t plain_decimals_size(const FloatDigits& f) noexcept;

/// Writes the digits in plain decimal notation (no sign, no exponent), always with a point:
/// 100.0, 0.00012, 123.456, at `at` (room for `plain_decimals_size(f)` bytes), and returns the end
/// of what it wrote.
char* put_plain_decimals(char* at, const FloatDigits& f) noexcept;

/// Appends what `put_plain_decimals` writes.
void append_plain_decimals(std::string& out, const FloatDigits& f);

/// The shortest digits in plain notation, never an exponent, without a point for a whole value:
/// 1, 0.1, 1000000000000000000000 (1e21), 0.0000001 (1e-7), -0; "NaN", "inf", "-inf". The text
/// of a float wherever its reader takes digits but not always an exponent: the connector's value
/// texts and MySQL parameters, the SQL Server client's result texts.
[[nodiscard]] std::string plain_float_text(double value);

/// The same with a 32-bit float's own shortest digits: 0.1f is "0.1", where its widened double
/// would print 0.10000000149011612.
[[nodiscard]] std::string plain_float_text(float value);

}  // namespace tabrix::core
