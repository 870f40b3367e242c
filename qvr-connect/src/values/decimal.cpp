#include "qvr-connect/values/decimal.hpp"

#include <charconv>

namespace qvr::connect {

namespace decimal_impl {

using Magnitude = Decimal::Magnitude;

constexpr Magnitude power_of_ten(std::uint32_t n) noexcept {
  Magnitude p = 1;
  for (std::uint32_t i = 0; i < n; ++i) p *= 10;
  return p;
}

ConnectorError decimal_refusal(std::string_view message) {
  return connect_error(ConnectorErrorKind::invalidInput, std::string(message));
}

// What a plain mantissa holds before its scale is checked: an exponent may still move the point.
struct PlainDigits {
  bool negative = false;
  Magnitude magnitude = 0;
  std::uint32_t fraction_digits = 0;
};

std::expected<PlainDigits, ConnectorError> read_plain(std::string_view text) {
  if (text.empty()) return std::unexpected(decimal_refusal(kDecimalEmptyMessage));
  PlainDigits out;
  std::size_t i = 0;
  if (text[0] == '+' || text[0] == '-') {
    out.negative = text[0] == '-';
    i = 1;
  }
  bool point = false;
  bool digits = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.') {
      if (point) return std::unexpected(decimal_refusal(kDecimalTwoPointsMessage));
      point = true;
      continue;
    }
    if (c < '0' || c > '9') return std::unexpected(decimal_refusal(kDecimalUnknownCharacterMessage));
    digits = true;
    // Below 2^96 before the step, so the step stays far below 2^128: the check catches every
    // overflow before it could wrap.
    out.magnitude = out.magnitude * 10 + static_cast<unsigned>(c - '0');
    if (out.magnitude >= Decimal::kMagnitudeLimit) return std::unexpected(decimal_refusal(kDecimalOverflowMessage));
    if (point) ++out.fraction_digits;
  }
  if (!digits) return std::unexpected(decimal_refusal(kDecimalNoDigitsMessage));
  return out;
}

char* put_digits(char* end, Magnitude m) noexcept {
  do {
    *--end = static_cast<char>('0' + static_cast<unsigned>(m % 10));
    m /= 10;
  } while (m != 0);
  return end;
}

}  // namespace decimal_impl

std::expected<Decimal, ConnectorError> Decimal::from_parts(bool negative, Magnitude magnitude, std::uint32_t scale) {
  if (magnitude >= kMagnitudeLimit) return std::unexpected(decimal_impl::decimal_refusal(kDecimalOverflowMessage));
  if (scale > kMaxScale) return std::unexpected(decimal_impl::decimal_refusal(kDecimalScaleMessage));
  return Decimal(negative, magnitude, scale);
}

Decimal Decimal::from_int(std::int64_t value) noexcept {
  const bool negative = value < 0;
  // Through the unsigned type, so that the smallest 64-bit value has a magnitude too.
  const std::uint64_t m = negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  return Decimal(negative, m, 0);
}

std::expected<Decimal, ConnectorError> Decimal::parse_plain(std::string_view text) {
  auto digits = decimal_impl::read_plain(text);
  if (!digits) return std::unexpected(std::move(digits.error()));
  return from_parts(digits->negative, digits->magnitude, digits->fraction_digits);
}

std::expected<Decimal, ConnectorError> Decimal::parse_scientific(std::string_view text) {
  const std::size_t e = text.find_first_of("eE");
  if (e == std::string_view::npos) return std::unexpected(decimal_impl::decimal_refusal(kDecimalExponentMessage));
  // "e5" has a mantissa without digits, not an empty text.
  if (e == 0) return std::unexpected(decimal_impl::decimal_refusal(kDecimalNoDigitsMessage));
  auto mantissa = decimal_impl::read_plain(text.substr(0, e));
  if (!mantissa) return std::unexpected(std::move(mantissa.error()));
  std::string_view power = text.substr(e + 1);
  bool down = false;
  if (!power.empty() && (power[0] == '+' || power[0] == '-')) {
    down = power[0] == '-';
    power.remove_prefix(1);
  }
  if (power.empty()) return std::unexpected(decimal_impl::decimal_refusal(kDecimalExponentMessage));
  // Exponents are capped far beyond any that could give a value: the cap only keeps the
  // arithmetic below from overflowing on "1e99999999999999999999".
  std::int64_t exponent = 0;
  for (const char c : power) {
    if (c < '0' || c > '9') return std::unexpected(decimal_impl::decimal_refusal(kDecimalExponentMessage));
    if (exponent < 1'000'000) exponent = exponent * 10 + (c - '0');
  }
  if (down) exponent = -exponent;
  const std::int64_t scale = static_cast<std::int64_t>(mantissa->fraction_digits) - exponent;
  if (scale > static_cast<std::int64_t>(kMaxScale)) return std::unexpected(decimal_impl::decimal_refusal(kDecimalScaleMessage));
  Decimal::Magnitude m = mantissa->magnitude;
  if (scale < 0 && m != 0) {
    for (std::int64_t i = 0; i < -scale; ++i) {
      m *= 10;
      if (m >= kMagnitudeLimit) return std::unexpected(decimal_impl::decimal_refusal(kDecimalOverflowMessage));
    }
  }
  return Decimal(mantissa->negative, m, scale < 0 ? 0 : static_cast<std::uint32_t>(scale));
}

std::expected<Decimal, ConnectorError> Decimal::parse(std::string_view text) {
  auto plain = parse_plain(text);
  if (plain || text.find_first_of("eE") == std::string_view::npos) return plain;
  return parse_scientific(text);
}

Decimal Decimal::normalized() const noexcept {
  Decimal::Magnitude m = magnitude_;
  std::uint32_t s = scale_;
  while (s > 0 && m % 10 == 0) {
    m /= 10;
    --s;
  }
  return Decimal(negative_, m, s);
}

std::string Decimal::to_text_with_scale() const {
  // 29 digits hold any magnitude below 2^96; a scale of 28 adds at most "0." in front.
  char buf[40];
  char* const end = buf + sizeof buf;
  char* begin = decimal_impl::put_digits(end, magnitude_);
  while (end - begin <= static_cast<std::ptrdiff_t>(scale_)) *--begin = '0';
  std::string out;
  out.reserve(static_cast<std::size_t>(end - begin) + 2);
  if (negative_) out += '-';
  const std::size_t whole = static_cast<std::size_t>(end - begin) - scale_;
  out.append(begin, whole);
  if (scale_ > 0) {
    out += '.';
    out.append(begin + whole, scale_);
  }
  return out;
}

std::string Decimal::to_text() const { return normalized().to_text_with_scale(); }

std::expected<Decimal, ConnectorError> Decimal::rescaled(std::uint32_t scale) const {
  if (scale > kMaxScale) return std::unexpected(decimal_impl::decimal_refusal(kDecimalScaleMessage));
  if (scale >= scale_) {
    const Decimal::Magnitude p = decimal_impl::power_of_ten(scale - scale_);
    if (magnitude_ > (kMagnitudeLimit - 1) / p) return std::unexpected(decimal_impl::decimal_refusal(kDecimalOverflowMessage));
    return Decimal(negative_, magnitude_ * p, scale);
  }
  const Decimal::Magnitude p = decimal_impl::power_of_ten(scale_ - scale);
  Decimal::Magnitude q = magnitude_ / p;
  // Half the divisor or more rounds the magnitude up: a tie goes away from zero on either sign.
  if ((magnitude_ % p) * 2 >= p) ++q;
  return Decimal(negative_, q, scale);
}

double Decimal::to_double() const noexcept {
  // The library's reader rounds the exact digits correctly, which no sum of scaled doubles does.
  const std::string text = to_text_with_scale();
  double out = 0;
  std::from_chars(text.data(), text.data() + text.size(), out);
  return out;
}

std::optional<std::int64_t> Decimal::to_int64() const noexcept {
  const Decimal::Magnitude p = decimal_impl::power_of_ten(scale_);
  if (magnitude_ % p != 0) return std::nullopt;
  const Decimal::Magnitude whole = magnitude_ / p;
  constexpr Decimal::Magnitude kMaxPositive = static_cast<Decimal::Magnitude>(INT64_MAX);
  if (whole > kMaxPositive + (negative_ ? 1 : 0)) return std::nullopt;
  const auto bits = static_cast<std::uint64_t>(whole);
  return negative_ ? static_cast<std::int64_t>(0 - bits) : static_cast<std::int64_t>(bits);
}

std::weak_ordering operator<=>(const Decimal& a, const Decimal& b) noexcept {
  if (a.negative_ != b.negative_) return a.negative_ ? std::weak_ordering::less : std::weak_ordering::greater;
  // Whole parts first, then the fractions at the larger scale: a fraction is below 10^scale, so
  // raising it to 28 places cannot overflow, where raising a whole magnitude could.
  const Decimal::Magnitude pa = decimal_impl::power_of_ten(a.scale_);
  const Decimal::Magnitude pb = decimal_impl::power_of_ten(b.scale_);
  std::weak_ordering magnitudes = (a.magnitude_ / pa) <=> (b.magnitude_ / pb);
  if (magnitudes == 0) {
    const std::uint32_t s = a.scale_ > b.scale_ ? a.scale_ : b.scale_;
    const Decimal::Magnitude fa = (a.magnitude_ % pa) * decimal_impl::power_of_ten(s - a.scale_);
    const Decimal::Magnitude fb = (b.magnitude_ % pb) * decimal_impl::power_of_ten(s - b.scale_);
    magnitudes = fa <=> fb;
  }
  if (!a.negative_) return magnitudes;
  return 0 <=> magnitudes;
}

}  // namespace qvr::connect
