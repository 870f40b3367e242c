/*
 * Words the refusals for a JSON value of the wrong type or an unacceptable content.
 * `Source::invalid_type` peeks at the next token, reads a scalar through the source's own read
 * calls and passes it to the `found_` functions, which render it with its value. Arrays and
 * objects are only named and are not entered. The dialect's `found_words` picks between two
 * wordings for null and for finite floats.
 */
#include "tabrix-core/json/source.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "tabrix-core/text/float_digits.hpp"
#include "tabrix-core/text/utf8.hpp"
#include "tabrix-core/json/write.hpp"

namespace tabrix::core::json {

std::string found_integer(std::uint64_t n) { return fmt::format("integer `{}`", n); }
std::string found_integer(std::int64_t n) { return fmt::format("integer `{}`", n); }

namespace {

// The shortest digits laid out in plain decimals, never with an exponent, always with a point.
std::string plain_decimals(double d) {
  // Zero is settled before any digits are asked for. `signbit` is needed because -0.0 and 0.0
  // compare equal, yet print differently.
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  const FloatDigits f = float_digits(d);
  std::string out = f.negative ? "-" : "";
  append_plain_decimals(out, f);
  return out;
}

}  // namespace

std::string found_float(double d, FoundWords words) {
  std::string digits;
  // NaN and the infinities get their names first, so both layouts below see finite numbers only.
  if (!std::isfinite(d)) {
    digits = std::isnan(d) ? "NaN" : (d > 0 ? "inf" : "-inf");
  } else if (words == FoundWords::UnitValue) {
    digits = plain_decimals(d);
  } else {
    // The writer's float form, but refusals write exponents without a plus sign (1e300).
    write_float(digits, d);
    // `plus` is the offset of the `e`, so the sign stands one further on: 1e+300 becomes 1e300,
    // while 1e-7 has no match and stays.
    if (const auto plus = digits.find("e+"); plus != std::string::npos) digits.erase(plus + 1, 1);
  }
  return "floating point `" + digits + "`";
}

namespace {

// Characters that print as nothing or as blank space other than the space itself: control and
// format characters and the other space and line separators. Refusals show them by their code.
bool unprintable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0xA0)) return true;
  switch (c) {
    case 0xAD: case 0x61C: case 0x6DD: case 0x70F: case 0x180E: case 0x1680: case 0x202F:
    case 0x205F: case 0x3000: case 0xFEFF:
      return true;
    default:
      return (c >= 0x600 && c <= 0x605) || (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
             (c >= 0x2060 && c <= 0x206F) || (c >= 0xFFF9 && c <= 0xFFFB);
  }
}

}  // namespace

// The five short escapes are handled as single bytes, and the rest goes one decoded character at a
// time, so a multi-byte sequence is never split.
std::string found_string(std::string_view text) {
  std::string out = "string \"";
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    switch (byte) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      default: break;
    }
    const utf8::Unit unit = utf8::decode(text.substr(i));
    if (unit.well_formed && unprintable(unit.value))
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(unit.value));
    else
      out.append(text.substr(i, unit.size));
    i += unit.size;
  }
  out += '"';
  return out;
}

std::string found_number(const Number& n, FoundWords words) {
  switch (n.kind) {
    case Number::Kind::Unsigned: return found_integer(n.u);
    case Number::Kind::Signed: return found_integer(n.i);
    case Number::Kind::Float: return found_float(n.f, words);
  }
  return {};
}

// A scalar is consumed to learn its value, so the source stands behind it afterwards. If that read
// fails, its own error is returned in place of the type mismatch.
Error Source::invalid_type(std::string_view expected) {
  std::string found;
  switch (peek()) {
    case Token::Null:
      if (auto r = read_null(); !r) return std::move(r.error());
      found = dialect_.found_words == FoundWords::UnitValue ? "unit value" : "null";
      break;
    case Token::Bool: {
      auto b = read_bool();
      if (!b) return std::move(b.error());
      found = *b ? "boolean `true`" : "boolean `false`";
      break;
    }
    case Token::Number: {
      auto n = read_number();
      if (!n) return std::move(n.error());
      found = found_number(*n, dialect_.found_words);
      break;
    }
    case Token::String: {
      auto s = read_string();
      if (!s) return std::move(s.error());
      found = found_string(*s);
      break;
    }
    case Token::Array: found = "sequence"; break;
    case Token::Object: found = "map"; break;
    // With no value to name, the error is about the missing value and `expected` goes unused.
    case Token::Invalid: return no_value_error();
  }
  return data_error(fmt::format("invalid type: {}, expected {}", found, expected));
}

Error Source::invalid_value(std::string_view found, std::string_view expected) const {
  return data_error(fmt::format("invalid value: {}, expected {}", found, expected));
}

}  // namespace tabrix::core::json
