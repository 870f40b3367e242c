#include "tabrix-core/json/source.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "tabrix-core/json/write.hpp"

namespace tabrix::core::json {

std::string found_integer(std::uint64_t n) { return fmt::format("integer `{}`", n); }
std::string found_integer(std::int64_t n) { return fmt::format("integer `{}`", n); }

std::string found_float(double d) {
  // The writer's float form, but refusals write exponents without a plus sign (1e300).
  std::string digits;
  write_float(digits, d);
  if (const auto plus = digits.find("e+"); plus != std::string::npos) digits.erase(plus + 1, 1);
  if (digits == "null") digits = std::isnan(d) ? "NaN" : (d > 0 ? "inf" : "-inf");
  return "floating point `" + digits + "`";
}

std::string found_string(std::string_view text) {
  std::string out = "string \"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default:
        if (byte < 0x20 || byte == 0x7F)
          out += fmt::format("\\u{{{:x}}}", byte);
        else
          out += c;
    }
  }
  out += '"';
  return out;
}

std::string found_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::Unsigned: return found_integer(n.u);
    case Number::Kind::Signed: return found_integer(n.i);
    case Number::Kind::Float: return found_float(n.f);
  }
  return {};
}

Error Source::invalid_type(std::string_view expected) {
  std::string found;
  switch (peek()) {
    case Token::Null:
      if (auto r = read_null(); !r) return std::move(r.error());
      found = dialect_.null_name;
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
      found = found_number(*n);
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
    case Token::Invalid: return no_value_error();
  }
  return data_error(fmt::format("invalid type: {}, expected {}", found, expected));
}

Error Source::invalid_value(std::string_view found, std::string_view expected) const {
  return data_error(fmt::format("invalid value: {}, expected {}", found, expected));
}

}  // namespace tabrix::core::json
