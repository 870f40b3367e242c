#include "tabrix-formula/js.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>

#include "tabrix-core/cell/value.hpp"
#include "tabrix-core/text/float_digits.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-core/text/unicode.hpp"
#include "tabrix-core/text/utf8.hpp"

namespace tabrix::formula {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

int digit_value(char c) noexcept {
  if (is_digit(c)) return c - '0';
  const char lower = core::ascii_lower(c);
  if (lower >= 'a' && lower <= 'z') return lower - 'a' + 10;
  return 99;
}

// The radices of the prefixes are powers of two, so the digits are a run of bits: the first 64
// significant bits with one sticky bit for the rest round to the nearest double in the hardware's
// integer conversion, as the script engine rounds (digit-by-digit float arithmetic would round
// twice from the 54th bit on).
double read_prefixed(std::string_view digits, int radix) noexcept {
  const int bits_per_digit = std::countr_zero(static_cast<unsigned>(radix));
  std::uint64_t top = 0;
  std::size_t significant = 0;
  bool sticky = false;
  for (const char c : digits) {
    const int value = digit_value(c);
    if (value >= radix) return kNaN;
    for (int b = bits_per_digit - 1; b >= 0; --b) {
      const unsigned bit = (static_cast<unsigned>(value) >> b) & 1U;
      if (significant == 0 && bit == 0) continue;
      if (significant < 64) {
        top = top << 1 | bit;
      } else {
        sticky = sticky || bit != 0;
      }
      ++significant;
    }
  }
  if (significant <= 64) return static_cast<double>(top);
  const int scale = static_cast<int>(std::min<std::size_t>(significant - 64, 4096));
  return std::ldexp(static_cast<double>(top | (sticky ? 1U : 0U)), scale);
}

// Whether a non-zero decimal literal (no sign) is at least 1, from the place of its first non-zero
// digit and its exponent (saturated). Only asked when the exact reader reports the value out of a
// double's range, to tell an overflow from an underflow.
bool literal_is_large(std::string_view body) noexcept {
  long long place = 0;  // decimal exponent of the first non-zero digit, relative to the point
  std::size_t i = 0;
  bool seen_nonzero = false;
  long long int_digits = 0;
  for (; i < body.size() && is_digit(body[i]); ++i)
    if (seen_nonzero || body[i] != '0') {
      seen_nonzero = true;
      ++int_digits;
    }
  place = int_digits;
  if (i < body.size() && body[i] == '.') {
    for (++i; i < body.size() && is_digit(body[i]); ++i) {
      if (seen_nonzero) continue;
      if (body[i] != '0') seen_nonzero = true;
      else --place;
    }
  }
  long long exponent = 0;
  if (i < body.size()) {  // "e" or "E"
    bool negative = false;
    ++i;
    if (body[i] == '+' || body[i] == '-') negative = body[i++] == '-';
    for (; i < body.size(); ++i) exponent = std::min(exponent * 10 + (body[i] - '0'), 1'000'000'000LL);
    if (negative) exponent = -exponent;
  }
  return place + exponent > 0;
}

// StrDecimalLiteral after the white space: checked by hand first, since the exact reader takes
// forms the script engine refuses ("inf", "nan", hexadecimal floats) and refuses a leading "+".
double read_decimal(std::string_view s) {
  bool negative = false;
  std::size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    i = 1;
  }
  const std::string_view body = s.substr(i);
  if (body == "Infinity") return negative ? -kInfinity : kInfinity;
  std::size_t digits = 0;
  std::size_t j = 0;
  for (; j < body.size() && is_digit(body[j]); ++j) ++digits;
  if (j < body.size() && body[j] == '.')
    for (++j; j < body.size() && is_digit(body[j]); ++j) ++digits;
  if (digits == 0) return kNaN;
  if (j < body.size() && (body[j] == 'e' || body[j] == 'E')) {
    ++j;
    if (j < body.size() && (body[j] == '+' || body[j] == '-')) ++j;
    const std::size_t first = j;
    while (j < body.size() && is_digit(body[j])) ++j;
    if (j == first) return kNaN;
  }
  if (j != body.size()) return kNaN;

  double value = 0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ec == std::errc::result_out_of_range) value = literal_is_large(body) ? kInfinity : 0.0;
  (void)end;
  return negative ? -value : value;
}

// Adds one unit in the last place to the decimal digits of `text` (a sign, digits and at most one
// point), carrying through nines.
void increment_last_digit(std::string& text) {
  std::size_t i = text.size();
  while (i > 0) {
    --i;
    char& c = text[i];
    if (c == '.') continue;
    if (!is_digit(c)) break;
    if (c != '9') {
      ++c;
      return;
    }
    c = '0';
  }
  const std::size_t first_digit = text[0] == '-' ? 1 : 0;
  text.insert(first_digit, 1, '1');
}

// The number of binary digits after the point in the exact value of a finite, non-zero double.
int fraction_bits(double magnitude) noexcept {
  int exponent = 0;
  const double mantissa = std::frexp(magnitude, &exponent);
  auto significand = static_cast<std::uint64_t>(std::ldexp(mantissa, 53));
  const int shift = std::countr_zero(significand);
  const int lowest_bit = exponent - 53 + shift;
  return lowest_bit < 0 ? -lowest_bit : 0;
}

std::string printf_fixed(double x, int decimals) {
  // Below 1e21 with at most 101 decimals: 22 integer digits, a sign, a point and the decimals.
  char buf[160];
  const int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
  return std::string(buf, static_cast<std::size_t>(std::clamp(n, 0, static_cast<int>(sizeof buf) - 1)));
}

void append_grouped(std::string& out, std::string_view integer_digits) {
  for (std::size_t i = 0; i < integer_digits.size(); ++i) {
    if (i > 0 && (integer_digits.size() - i) % 3 == 0) out += ',';
    out += integer_digits[i];
  }
}

}  // namespace

double js_string_to_number(std::string_view text) {
  const std::string_view s = core::trim_js_space(text);
  if (s.empty()) return 0.0;
  if (s.size() > 2 && s[0] == '0') {
    switch (s[1]) {
      case 'b': case 'B': return read_prefixed(s.substr(2), 2);
      case 'o': case 'O': return read_prefixed(s.substr(2), 8);
      case 'x': case 'X': return read_prefixed(s.substr(2), 16);
      default: break;
    }
  }
  return read_decimal(s);
}

std::string js_number_to_text(double x) { return core::format_number(x); }

std::string js_to_fixed(double x, std::size_t decimals) {
  const int f = static_cast<int>(std::min<std::size_t>(decimals, 100));
  if (!std::isfinite(x) || std::fabs(x) >= 1e21) return js_number_to_text(x);
  if (x == 0) x = 0.0;
  // printf gives the exact value correctly rounded, and differs from the script engine only on an
  // exact tie, which it rounds to even. A tie at f decimals is a value whose last set bit is the
  // (f+1)-th binary place: then f+1 decimals print it exactly, ending in 5, and the tie goes up.
  if (x != 0 && fraction_bits(std::fabs(x)) == f + 1) {
    std::string text = printf_fixed(x, f + 1);
    text.pop_back();
    if (text.back() == '.') text.pop_back();
    increment_last_digit(text);
    return text;
  }
  return printf_fixed(x, f);
}

std::string js_grouped_fixed(double x, std::size_t decimals) {
  if (std::isnan(x)) return "NaN";
  const bool negative = std::signbit(x);
  std::string out = negative ? "-" : "";
  if (std::isinf(x)) return out + "\u221E";

  // The kept digits and the decimal place of the first: digit i stands at 10^(top - i).
  std::string kept;
  long top = 0;
  if (x != 0) {
    const core::FloatDigits f = core::float_digits(std::fabs(x));
    top = f.exponent;
    const long keep = top + static_cast<long>(decimals) + 1;
    const long count = f.count;  // float_digits never ends in a zero
    if (keep >= count) {
      kept.assign(f.digits, f.count);
    } else if (keep >= 0) {
      kept.assign(f.digits, static_cast<std::size_t>(keep));
      if (f.digits[keep] >= '5') {
        std::size_t i = kept.size();
        while (i > 0 && kept[i - 1] == '9') kept[--i] = '0';
        if (i > 0) {
          ++kept[i - 1];
        } else {
          kept.insert(kept.begin(), '1');
          ++top;
        }
      }
    }
  }
  const auto digit_at = [&](long place) {
    const long i = top - place;
    return i >= 0 && i < static_cast<long>(kept.size()) ? kept[static_cast<std::size_t>(i)] : '0';
  };
  std::string integer;
  if (kept.empty() || top < 0) {
    integer = "0";
  } else {
    for (long place = top; place >= 0; --place) integer += digit_at(place);
  }
  append_grouped(out, integer);
  if (decimals > 0) {
    out += '.';
    for (long place = -1; place >= -static_cast<long>(decimals); --place) out += digit_at(place);
  }
  return out;
}

std::string js_compact(double x, std::size_t decimals) {
  const std::string_view sign = x < 0 ? "-" : "";
  const double m = std::fabs(x);
  std::string_view suffix;
  std::string number;
  const auto scaled = [&](double scale, std::string_view unit) {
    const double q = m / scale;
    suffix = unit;
    number = js_to_fixed(q, q < 100 ? decimals : 0);
  };
  if (m >= 1e9) {
    scaled(1e9, "B");
  } else if (m >= 1e6) {
    scaled(1e6, "M");
  } else if (m >= 1000) {
    scaled(1000, "K");
  } else {
    number = js_to_fixed(m, m < 10 && m != std::floor(m) ? decimals : 0);
  }
  if (number.find('.') != std::string::npos) {
    while (number.back() == '0') number.pop_back();
    if (number.back() == '.') number.pop_back();
  }
  std::string out(sign);
  out += number;
  out += suffix;
  return out;
}

std::string js_pad_number(double x, std::size_t width) {
  std::string text = js_number_to_text(x);
  // Every number text is ASCII, so bytes are UTF-16 units.
  if (text.size() < width) text.insert(0, width - text.size(), '0');
  return text;
}

std::size_t js_text_length(std::string_view text) noexcept { return core::utf16_length(text); }

std::string js_slice(std::string_view text, std::size_t start, std::size_t end) {
  const bool ascii = std::all_of(text.begin(), text.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    end = std::min(end, text.size());
    start = std::min(start, end);
    return std::string(text.substr(start, end - start));
  }
  std::string out;
  std::size_t position = 0;  // UTF-16 units before the current character
  for (std::size_t i = 0; i < text.size() && position < end;) {
    const core::utf8::Unit unit = core::utf8::decode(text.substr(i));
    const std::size_t width = unit.well_formed && unit.value > 0xFFFF ? 2 : 1;
    const std::size_t from = std::max(position, start);
    const std::size_t to = std::min(position + width, end);
    if (from < to) {
      if (to - from == width && unit.well_formed) {
        out.append(text.substr(i, unit.size));
      } else {
        out += kReplacement;  // half of a pair, or a byte that is no character
      }
    }
    position += width;
    i += unit.size;
  }
  return out;
}

double js_power(double base, double exponent) noexcept {
  if (std::isnan(exponent)) return std::numeric_limits<double>::quiet_NaN();
  if (std::isinf(exponent) && std::fabs(base) == 1) return std::numeric_limits<double>::quiet_NaN();
  return std::pow(base, exponent);
}

double js_math_round(double x) noexcept {
  const double down = std::floor(x);
  const double r = x - down >= 0.5 ? down + 1 : down;
  return r == 0 && std::signbit(x) ? -0.0 : r;
}

}  // namespace tabrix::formula
