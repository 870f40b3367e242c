#include "tabrix-core/text/float_digits.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace tabrix::core {

namespace {

// std::to_chars without a precision gives the shortest digits that read back at the value's own
// width; the scientific form leaves them in one run with the exponent after 'e'.
template <class Float>
FloatDigits shortest_float_digits(Float value) noexcept {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  (void)ec;
  FloatDigits out{};
  const char* p = buf;
  if (*p == '-') {
    out.negative = true;
    ++p;
  }
  for (; p != end && *p != 'e'; ++p)
    if (*p != '.') out.digits[out.count++] = *p;
  int exponent = 0;
  std::from_chars(p + 1 + (p[1] == '+'), end, exponent);
  out.exponent = static_cast<std::int16_t>(exponent);
  return out;
}

}  // namespace

FloatDigits float_digits(double value) noexcept { return shortest_float_digits(value); }

FloatDigits float32_digits(float value) noexcept { return shortest_float_digits(value); }

std::size_t plain_decimals_size(const FloatDigits& f) noexcept {
  const int e = f.exponent;
  // "0." and the zeros before the digits, or the zeros after them and ".0".
  return f.count + static_cast<std::size_t>(e < 0 ? -e + 1 : e + 2);
}

char* put_plain_decimals(char* at, const FloatDigits& f) noexcept {
  const auto put = [&at](const char* from, std::size_t n) noexcept {
    std::memcpy(at, from, n);
    at += n;
  };
  const int n = f.count;
  const int e = f.exponent;
  if (e < 0) {
    put("0.", 2);
    std::memset(at, '0', static_cast<std::size_t>(-e - 1));
    at += -e - 1;
    put(f.digits, static_cast<std::size_t>(n));
  } else if (n <= e + 1) {
    put(f.digits, static_cast<std::size_t>(n));
    std::memset(at, '0', static_cast<std::size_t>(e + 1 - n));
    at += e + 1 - n;
    put(".0", 2);
  } else {
    put(f.digits, static_cast<std::size_t>(e + 1));
    *at++ = '.';
    put(f.digits + e + 1, static_cast<std::size_t>(n - e - 1));
  }
  return at;
}

void append_plain_decimals(std::string& out, const FloatDigits& f) {
  const std::size_t at = out.size();
  out.resize(at + plain_decimals_size(f));
  out.resize(static_cast<std::size_t>(put_plain_decimals(out.data() + at, f) - out.data()));
}

namespace {

template <class Float>
std::string plain_float_text_of(Float value, FloatDigits (*digits)(Float) noexcept) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  if (value == 0) return std::signbit(value) ? "-0" : "0";
  const FloatDigits f = digits(value);
  std::string out = f.negative ? "-" : "";
  append_plain_decimals(out, f);
  // The plain layout always writes a point; a whole value here has none.
  if (out.ends_with(".0")) out.resize(out.size() - 2);
  return out;
}

}  // namespace

std::string plain_float_text(double value) { return plain_float_text_of(value, float_digits); }

std::string plain_float_text(float value) { return plain_float_text_of(value, float32_digits); }

}  // namespace tabrix::core
