#include "tabrix-core/text/float_digits.hpp"

#include <charconv>
#include <cmath>

namespace tabrix::core {

FloatDigits float_digits(double value) noexcept {
  // std::to_chars without a precision gives the shortest round-trip digits; the scientific form
  // leaves them in one run with the exponent after 'e'.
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

void append_plain_decimals(std::string& out, const FloatDigits& f) {
  const int n = f.count;
  const int e = f.exponent;
  if (e < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-e - 1), '0');
    out.append(f.digits, n);
  } else if (n <= e + 1) {
    out.append(f.digits, n);
    out.append(static_cast<std::size_t>(e + 1 - n), '0');
    out += ".0";
  } else {
    out.append(f.digits, e + 1);
    out += '.';
    out.append(f.digits + e + 1, n - e - 1);
  }
}

}  // namespace tabrix::core
