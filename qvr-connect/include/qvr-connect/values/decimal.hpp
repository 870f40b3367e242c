#pragma once
// The connector's exact decimal number: a sign, a magnitude below 2^96 and a scale of 0 to 28
// decimal places. Source columns of numeric and decimal types, decimal parameters and decimal
// input values all travel as a `Decimal`, so that no digit is lost to binary floating point on the
// way from a report to a database and back.
//
// A value keeps the scale it was made with (12.50 stays 12.50, which MySQL is sent as written);
// `normalized` drops trailing fraction zeros where a caller wants the shortest text. Zero has no
// sign: "-0.00" reads as 0.00, so that no text of a zero ever starts with "-".
//
// Nothing here rounds silently: a text with more than 28 fraction digits, or whose digits make a
// magnitude of 2^96 or more, is refused, never cut or wrapped. The one rounding operation is
// `rescaled`, which rounds ties away from zero.
//
// Refusals are `ConnectorError`s of kind `invalidInput` whose message is the decimal reader's own
// ("Invalid decimal: empty" for an empty text, `kDecimalEmptyMessage` and its siblings below);
// callers that word their own refusal ("'{}' needs a number.") replace it.
//
// Values are small, trivially copyable and safe to share between threads.

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qvr-connect/values/connector_error.hpp"

namespace qvr::connect {

/// The reader's refusal texts.
inline constexpr std::string_view kDecimalEmptyMessage = "Invalid decimal: empty";
inline constexpr std::string_view kDecimalNoDigitsMessage = "Invalid decimal: no digits found";
inline constexpr std::string_view kDecimalUnknownCharacterMessage = "Invalid decimal: unknown character";
inline constexpr std::string_view kDecimalTwoPointsMessage = "Invalid decimal: two decimal points";
inline constexpr std::string_view kDecimalOverflowMessage = "Invalid decimal: overflow from too many digits";
inline constexpr std::string_view kDecimalScaleMessage = "Invalid decimal: scale exceeds the maximum of 28";
inline constexpr std::string_view kDecimalExponentMessage = "Invalid decimal: invalid exponent";

class Decimal {
 public:
  using Magnitude = unsigned __int128;

  static constexpr std::uint32_t kMaxScale = 28;
  /// Every magnitude is below this: 2^96.
  static constexpr Magnitude kMagnitudeLimit = Magnitude{1} << 96;

  /// Zero, scale 0.
  constexpr Decimal() noexcept = default;

  /// Plain notation: an optional "+" or "-", ASCII digits with at most one ".", at least one
  /// digit on one side of it ("12.", ".5", "-0.50"); no blanks, no separators. The scale is the
  /// number of digits after the point, trailing zeros included.
  [[nodiscard]] static std::expected<Decimal, ConnectorError> parse_plain(std::string_view text);

  /// Exponent notation: a plain mantissa, "e" or "E", an optional sign and ASCII digits
  /// ("1.5E-2" is 0.015 at scale 3, "1e3" is 1000 at scale 0, "1.20e1" is 12.0). A positive
  /// exponent lowers the scale, at most to 0 (then the magnitude grows); a result needing a
  /// scale above 28 or a magnitude of 2^96 or more is refused.
  [[nodiscard]] static std::expected<Decimal, ConnectorError> parse_scientific(std::string_view text);

  /// The connector's decimal reader: plain notation; when that fails and the text holds "e" or
  /// "E", exponent notation, whose result (value or refusal) is then the result; otherwise the
  /// plain reader's refusal. An empty text gives `kDecimalEmptyMessage`.
  [[nodiscard]] static std::expected<Decimal, ConnectorError> parse(std::string_view text);

  /// The value (-1)^negative × magnitude × 10^-scale; refused when the magnitude is 2^96 or more
  /// or the scale above 28. A zero magnitude gives a zero without sign.
  [[nodiscard]] static std::expected<Decimal, ConnectorError> from_parts(bool negative, Magnitude magnitude,
                                                                        std::uint32_t scale);

  /// `value` at scale 0; every 64-bit integer fits.
  [[nodiscard]] static Decimal from_int(std::int64_t value) noexcept;

  [[nodiscard]] bool negative() const noexcept { return negative_; }
  [[nodiscard]] Magnitude magnitude() const noexcept { return magnitude_; }
  [[nodiscard]] std::uint32_t scale() const noexcept { return scale_; }
  [[nodiscard]] bool is_zero() const noexcept { return magnitude_ == 0; }

  /// The same value with trailing fraction zeros dropped: 12.50 gives 12.5, 3.000 gives 3,
  /// 0.00 gives 0 (scale 0).
  [[nodiscard]] Decimal normalized() const noexcept;

  /// The shortest plain text: `normalized`, then "-" when negative, the integer digits, and the
  /// fraction digits after a "." when any are left. 100 (scale 0) is "100", -0.50 is "-0.5",
  /// 0.00 is "0". Never an exponent. The text of a value's type word "decimal" in parameter
  /// texts and type declarations.
  [[nodiscard]] std::string to_text() const;

  /// The text at the value's own scale: trailing zeros kept (12.50 is "12.50", 7 at scale 0 is
  /// "7", 0.10 is "0.10"), as a database is sent a decimal's text when the scale must survive.
  [[nodiscard]] std::string to_text_with_scale() const;

  /// The value at `scale`, rounding ties away from zero when digits are dropped (2.5 to scale 0 is
  /// 3, -2.5 is -3, 0.125 to scale 2 is 0.13). Refused when `scale` is above 28 or when adding
  /// digits makes the magnitude reach 2^96.
  [[nodiscard]] std::expected<Decimal, ConnectorError> rescaled(std::uint32_t scale) const;

  /// The nearest 64-bit float (ties to even), as a float target or a comparison with a float
  /// takes it.
  [[nodiscard]] double to_double() const noexcept;

  /// The value as a 64-bit integer when it has no fractional part (5.00 is 5) and lies in the
  /// signed 64-bit range; nothing otherwise.
  [[nodiscard]] std::optional<std::int64_t> to_int64() const noexcept;

  /// Values compare as numbers: 1.0 and 1.00 are equal, though their texts with scale differ.
  friend std::weak_ordering operator<=>(const Decimal& a, const Decimal& b) noexcept;
  friend bool operator==(const Decimal& a, const Decimal& b) noexcept { return (a <=> b) == 0; }

 private:
  constexpr Decimal(bool negative, Magnitude magnitude, std::uint32_t scale) noexcept
      : magnitude_(magnitude), scale_(scale), negative_(negative && magnitude != 0) {}

  Magnitude magnitude_ = 0;
  std::uint32_t scale_ = 0;
  bool negative_ = false;
};

/// The decimal reader of the connector's value readers and of typed text parameters: exactly
/// `Decimal::parse` (plain notation, then exponent notation for a text holding "e" or "E"), under
/// the name those callers use.
[[nodiscard]] inline std::expected<Decimal, ConnectorError> parse_decimal_text(std::string_view text) {
  return Decimal::parse(text);
}

}  // namespace qvr::connect
