#include "values/float_text.hpp"

#include <cmath>

#include "tabrix-core/json/write.hpp"
#include "tabrix-core/text/float_digits.hpp"

namespace qvr::connect {

std::optional<std::string> json_number_decimal_text(const tabrix::core::json::Value& number) {
  namespace json = tabrix::core::json;
  std::string out;
  if (const auto* u = number.if_unsigned()) {
    json::write_unsigned(out, *u);
  } else if (const auto* s = number.if_signed()) {
    json::write_signed(out, *s);
  } else if (const auto* d = number.if_float()) {
    // The plain rule's words for the values no JSON text holds; the decimal reader refuses them.
    if (!std::isfinite(*d)) return tabrix::core::plain_float_text(*d);
    json::write_float(out, *d);
    if (const auto plus = out.find("e+"); plus != std::string::npos) out.erase(plus + 1, 1);
  } else {
    return std::nullopt;
  }
  return out;
}

}  // namespace qvr::connect
