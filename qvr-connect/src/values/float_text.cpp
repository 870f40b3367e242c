#include "qvr-connect/values/float_text.hpp"

#include <cmath>

#include "tabrix-core/json/write.hpp"
#include "tabrix-core/text/float_digits.hpp"

namespace qvr::connect {

namespace core = tabrix::core;

namespace float_text_impl {

std::optional<std::string> special_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  if (value == 0) return std::signbit(value) ? "-0" : "0";
  return std::nullopt;
}

std::string plain_text(const core::FloatDigits& f) {
  std::string out = f.negative ? "-" : "";
  core::append_plain_decimals(out, f);
  // The core layout always writes a point; a whole value here has none.
  if (out.ends_with(".0")) out.resize(out.size() - 2);
  return out;
}

}  // namespace float_text_impl

std::string plain_float_text(double value) {
  if (auto special = float_text_impl::special_text(value)) return *std::move(special);
  return float_text_impl::plain_text(core::float_digits(value));
}

std::string plain_float_text(float value) {
  if (auto special = float_text_impl::special_text(value)) return *std::move(special);
  return float_text_impl::plain_text(core::float32_digits(value));
}

std::optional<std::string> json_number_decimal_text(const core::json::Value& number) {
  std::string out;
  if (const auto* u = number.if_unsigned()) {
    core::json::write_unsigned(out, *u);
  } else if (const auto* s = number.if_signed()) {
    core::json::write_signed(out, *s);
  } else if (const auto* d = number.if_float()) {
    if (!std::isfinite(*d)) return float_text_impl::special_text(*d);
    core::json::write_float(out, *d);
    if (const auto plus = out.find("e+"); plus != std::string::npos) out.erase(plus + 1, 1);
  } else {
    return std::nullopt;
  }
  return out;
}

}  // namespace qvr::connect
