/*
 * Prints cell values as text, tests them against field types, and builds and splits key texts.
 * cell_text treats texts by a mode while value_text leaves them as they are; both print other
 * values through non_text, where numbers go to format_number. key_cells_text and key_values_text
 * join such texts with kKeySeparator, at which split_key_text cuts.
 */
#include "tabrix-core/cell/value.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "tabrix-core/text/float_digits.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/text/text.hpp"

namespace tabrix::core {

std::string_view field_type_label(FieldType type) noexcept {
  switch (type) {
    case FieldType::Text: return "Text";
    case FieldType::Number: return "Number";
    case FieldType::Date: return "Date";
  }
  return "";
}

std::string format_number(double value) {
  // Negative zero equals 0 too, so both zeros print the same.
  if (value == 0) return "0";
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  // Whole numbers below 2^53 print as their exact digits, and keys and counts print millions of
  // them: the integer conversion gives the same text without the shortest-digits search.
  if (std::fabs(value) < 9007199254740992.0 && value == std::trunc(value)) {
    char text[24];
    const auto end = std::to_chars(text, text + sizeof text, static_cast<std::int64_t>(value)).ptr;
    return std::string(text, end);
  }

  // What is left is a fraction or a whole number of 2^53 and more. For 12.5 the digits are 125, k
  // is 3 and n is 2, so n tells how many digits stand before the point.
  const FloatDigits f = float_digits(value);
  const int k = f.count;
  const int n = f.exponent + 1;  // value = 0.d1…dk × 10^n
  std::string out;
  out.reserve(k + 25);
  if (f.negative) out += '-';
  // No digit falls behind the point, so zeros fill up to it: 1e20 has k = 1 and n = 21 and gets 20
  // zeros. 1e21 has n = 22 and takes the exponent form.
  if (k <= n && n <= 21) {
    out.append(f.digits, k);
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.append(f.digits, n);
    out += '.';
    out.append(f.digits + n, k - n);
  } else if (-6 < n && n <= 0) {
    // 0.00125 has n = -2, so two zeros go between the point and 125. 1e-6 (n = -5) is still
    // written out, 1e-7 (n = -6) is not.
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out.append(f.digits, k);
  } else {
    // The exponent counts from the first digit, hence n - 1: digits 15 with n = 23 give 1.5e+22.
    out += f.digits[0];
    if (k > 1) {
      out += '.';
      out.append(f.digits + 1, k - 1);
    }
    out += n - 1 > 0 ? "e+" : "e-";
    out += std::to_string(n - 1 > 0 ? n - 1 : 1 - n);
  }
  return out;
}

std::string trim_text(std::string_view text) { return std::string(trim_white_space(text, true)); }

namespace {

// Shared by cell_text and value_text: everything but texts prints the same in both.
std::string non_text(const CellValue& value) {
  if (const bool* b = value.if_bool()) return *b ? "true" : "false";
  if (auto number = value.as_f64()) return format_number(*number);
  return json::to_compact(value);
}

std::string text_in_mode(TextMode mode, std::string_view text) {
  switch (mode) {
    case 0: return trim_text(text);
    case 1: return std::string(text);
    // Any other mode normalizes date-times; a text that is not one stays as given, untrimmed.
    default:
      if (auto utc = normalize_date_time_text(text)) return std::move(*utc);
      return std::string(text);
  }
}

}  // namespace

std::string cell_text(TextMode mode, const CellValue* value) {
  if (value == nullptr || value->is_null()) return {};
  if (std::optional<std::string_view> text = value->if_text()) return text_in_mode(mode, *text);
  return non_text(*value);
}

std::string value_text(const CellValue* value) {
  if (value == nullptr || value->is_null()) return {};
  if (std::optional<std::string_view> text = value->if_text()) return std::string(*text);
  return non_text(*value);
}

std::string text_by_mode(TextMode mode, std::string_view text) { return text_in_mode(mode, text); }

// A null is accepted as no value before the type is looked at. Other values are returned
// unconverted or refused, such as a number for a Text field.
std::expected<std::optional<CellValue>, ValueRefused> accept_value_for_type(FieldType type,
                                                                            const CellValue& value) {
  if (value.is_null()) return std::nullopt;
  if (value_suits_type(type, value)) return value;
  return std::unexpected(ValueRefused{});
}

bool value_suits_type(FieldType type, const CellValue& value) {
  switch (type) {
    case FieldType::Number:
      if (auto number = value.as_f64(); number && std::isfinite(*number)) return true;
      break;
    case FieldType::Text:
      if (value.if_text()) return true;
      break;
    case FieldType::Date:
      if (std::optional<std::string_view> text = value.if_text(); text && is_iso_date_time_prefix(*text)) return true;
      break;
  }
  return false;
}

namespace {

const CellValue* field_value(const FieldValues& fields, std::uint32_t field) {
  auto it = fields.find(field);
  return it == fields.end() ? nullptr : &it->second;
}

}  // namespace

// A missing or null field gives an empty text but keeps its separator, so the later parts hold
// their positions.
std::string key_cells_text(const FieldValues& fields,
                           std::span<const std::pair<std::uint32_t, TextMode>> parts) {
  std::string key;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) key += kKeySeparator;
    key += cell_text(parts[i].second, field_value(fields, parts[i].first));
  }
  return key;
}

std::string key_values_text(const FieldValues& fields, std::span<const std::uint32_t> field_numbers) {
  std::string key;
  for (std::size_t i = 0; i < field_numbers.size(); ++i) {
    if (i > 0) key += kKeySeparator;
    key += value_text(field_value(fields, field_numbers[i]));
  }
  return key;
}

// Gives one piece more than there are separators, so an empty key yields one empty piece. Stepping
// by cut + 1 relies on a separator of one byte.
std::vector<std::string> split_key_text(std::string_view key) {
  std::vector<std::string> pieces;
  for (;;) {
    const std::size_t cut = key.find(kKeySeparator);
    pieces.emplace_back(key.substr(0, cut));
    if (cut == std::string_view::npos) return pieces;
    key.remove_prefix(cut + 1);
  }
}

std::string default_tls_mode() { return "strict"; }

}  // namespace tabrix::core
