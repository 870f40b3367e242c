/*
 * Brings a JSON value, or each item of a list, to a column's type where a rule allows it, and
 * otherwise hands it back unchanged. Lists are taken apart first, the type then selects the rule,
 * and number texts pass a strict syntax check before `strtod` sees them. Nothing reports a failed
 * conversion: a caller sees it only from the kind of value that comes back.
 */
#include "tabrix-api/writeback/column_coercion.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "tabrix-core/json/write.hpp"
#include "tabrix-core/text/text.hpp"

namespace tabrix::api {
namespace {

using core::json::Value;

// Empty text is no number, which is what refuses an exponent without digits such as "1e" or "1e+".
bool all_ascii_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// Digits with an optional fraction and exponent after an optional sign; "5." and ".5" count, as
// floating-point readers take them, while "inf", "nan" and hexadecimal do not.
std::optional<double> column_decimal_number(std::string_view text) {
  // For "-12.5e3" the sign goes first, then the mantissa is "12.5" and the power "3", with "12"
  // and "5" around the point; the result is -12500.
  std::string_view rest = text;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) rest.remove_prefix(1);
  const std::size_t exponent = rest.find_first_of("eE");
  const std::string_view mantissa = rest.substr(0, exponent);
  if (exponent != std::string_view::npos) {
    std::string_view power = rest.substr(exponent + 1);
    if (!power.empty() && (power.front() == '+' || power.front() == '-')) power.remove_prefix(1);
    if (!all_ascii_digits(power)) return std::nullopt;
  }
  const std::size_t point = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos ? std::string_view() : mantissa.substr(point + 1);
  // Stops texts without a mantissa digit: "", "-", "." and "e5".
  if (whole.empty() && fraction.empty()) return std::nullopt;
  if ((!whole.empty() && !all_ascii_digits(whole)) || (!fraction.empty() && !all_ascii_digits(fraction))) return std::nullopt;
  // strtod takes the checked text whole; a copy gives it its terminating zero.
  const std::string copy(text);
  const double number = std::strtod(copy.c_str(), nullptr);
  // A well-formed text can still overflow: "1e999" reads as infinity and is refused, so it stays a
  // text.
  if (!std::isfinite(number)) return std::nullopt;
  return number;
}

// Only `text` is lowered, so `word` must be given in lower case.
bool is_word_in_any_case(std::string_view text, std::string_view word) {
  return text.size() == word.size() &&
         std::ranges::equal(text, word, [](char a, char b) { return core::ascii_lower(a) == b; });
}

// `type` is compared exactly, so "number" or "NUMBER LIST" matches no rule and the value passes
// through.
Value coerce_one_value(Value value, std::string_view type) {
  const std::optional<std::string_view> text = value.if_text();
  if (type == "TEXT") {
    if (const bool* flag = value.if_bool()) return Value(*flag ? "TRUE" : "FALSE");
    if (value.is_number()) return Value(core::json::to_compact(value));
  } else if (type == "NUMBER") {
    if (text) {
      if (auto number = column_decimal_number(core::trim_white_space(*text))) return Value(*number);
    }
  } else if (type == "BOOLEAN") {
    // Only 0 and 1 have a boolean meaning; 2 stays a number.
    if (value.is_number()) {
      const std::optional<double> number = value.as_f64();
      if (number == 0.0) return Value(false);
      if (number == 1.0) return Value(true);
    } else if (text) {
      if (is_word_in_any_case(*text, "true")) return Value(true);
      if (is_word_in_any_case(*text, "false")) return Value(false);
    }
  }
  return value;
}

}  // namespace

Value coerce_to_column_type(Value values, std::string_view type) {
  // `items` points into `values`, so the list is changed in place. Only one level is opened: a
  // list inside the list is left alone.
  core::json::Array* items = values.if_array();
  if (items == nullptr) return coerce_one_value(std::move(values), type);
  for (Value& item : *items) item = coerce_one_value(std::move(item), type);
  return values;
}

}  // namespace tabrix::api
