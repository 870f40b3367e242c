// Formula values: truth, text, number and date readings of a value, and the one value ordering.

#include "tabrix-formula/value.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "value_detail.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-core/text/unicode.hpp"
#include "tabrix-core/text/utf8.hpp"
#include "tabrix-formula/dates.hpp"
#include "tabrix-formula/js.hpp"

namespace tabrix::formula {
namespace {

// Text made only of these bytes holds nothing that text_to_number would drop, so it can be
// converted without building a filtered copy.
bool value_is_plain_number_byte(char c) noexcept {
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

bool value_is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// "DDDD-DD-DD" at the start: the one date form taken without reading it.
bool value_starts_with_date_digits(std::string_view t) noexcept {
  if (t.size() < 10) return false;
  for (std::size_t i = 0; i < 10; ++i) {
    // Indices 4 and 7 must hold hyphens, and the other eight must hold digits.
    if (i == 4 || i == 7 ? t[i] != '-' : !value_is_ascii_digit(t[i])) return false;
  }
  return true;
}

// A number as the number step of the comparison counts it: finite numbers, and texts that read.
std::optional<double> value_compared_number(const FormulaValue& value) {
  if (value.is_number()) {
    const double x = value.as_number();
    return std::isfinite(x) ? std::optional<double>(x) : std::nullopt;
  }
  if (value.is_text()) return text_to_number(value.as_text());
  return std::nullopt;
}

}  // namespace

// False are the empty text, "0" and "false", after trimming and ignoring case. So " False " is
// false, while "0.0" and "no" are true.
bool text_truthy(std::string_view text) {
  const std::string_view trimmed = core::trim_js_space(text);
  const auto is_false_word = [](std::string_view t) { return t.empty() || t == "0" || t == "false"; };
  const bool ascii = std::ranges::all_of(trimmed, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    // The longest false word, "false", has five bytes, so longer ASCII text is settled without a
    // copy.
    if (trimmed.size() > 5) return true;
    std::string lowered(trimmed);
    std::ranges::transform(lowered, lowered.begin(), core::ascii_lower);
    return !is_false_word(lowered);
  }
  // Lower-casing never shortens a text in characters, so more than five characters stay true.
  if (core::char_count(trimmed) > 5) return true;
  return !is_false_word(core::lower_case(trimmed));
}

bool formula_truthy(const FormulaValue& value) {
  switch (value.kind()) {
    case ValueKind::Blank: return false;
    case ValueKind::Number: {
      const double x = value.as_number();
      // NaN needs its own test because NaN != 0 holds; infinity counts as true.
      return x != 0 && !std::isnan(x);
    }
    case ValueKind::Text: return text_truthy(value.as_text());
    case ValueKind::Boolean: return value.as_boolean();
  }
  return false;
}

std::string formula_value_text(const FormulaValue& value) {
  switch (value.kind()) {
    case ValueKind::Blank: return {};
    case ValueKind::Number: return js_number_to_text(value.as_number());
    case ValueKind::Text: return value.as_text();
    case ValueKind::Boolean: return value.as_boolean() ? "TRUE" : "FALSE";
  }
  return {};
}

// Drops dollar signs, percent signs, commas and white space anywhere in the text, then converts
// what is left. "$1,234.5" reads as 1234.5, and "50%" reads as 50, not 0.5.
std::optional<double> text_to_number(std::string_view text) {
  double x = 0;
  if (std::ranges::all_of(text, value_is_plain_number_byte)) {
    x = js_string_to_number(text);
  } else {
    std::string kept;
    kept.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
      const core::utf8::Unit unit = core::utf8::decode(text.substr(i));
      // A malformed byte is kept even if its value matches a dropped character, so the conversion
      // still sees it.
      const bool dropped = unit.well_formed && (unit.value == '$' || unit.value == '%' || unit.value == ',' ||
                                                core::is_js_white_space(unit.value));
      if (!dropped) kept.append(text, i, unit.size);
      i += unit.size;
    }
    x = js_string_to_number(kept);
  }
  // Both a failed conversion (NaN) and an overflow such as "1e999" count as no number.
  if (!std::isfinite(x)) return std::nullopt;
  return x;
}

std::optional<std::string> to_date_text(std::string_view text) {
  if (value_starts_with_date_digits(text)) {
    // The first ten bytes are ten ASCII characters, so any further byte adds a UTF-16 unit.
    if (text.size() == 10) return std::string(text) + "T00:00:00";
    // 19 units are the length of "2024-03-05T10:20:30", so fractions of a second or a zone after
    // that are cut off.
    return js_slice(text, 0, 19);
  }
  const ParsedDate parsed = parse_date_text(text);
  if (parsed.precision == ParsedDate::kInvalid) return std::nullopt;
  return format_parsed_date(parsed);
}

FormulaValue cell_to_formula_value(const CellView& cell, FormulaType type) {
  if (std::holds_alternative<std::monostate>(cell.v)) return {};
  // Empty text becomes blank before the type is looked at, so in a Boolean column it is blank and
  // not false.
  if (const auto* text = std::get_if<std::string_view>(&cell.v); text != nullptr && text->empty()) return {};
  switch (type) {
    case FormulaType::Number:
      if (const auto* x = std::get_if<double>(&cell.v))
        return std::isfinite(*x) ? FormulaValue::number(*x) : FormulaValue{};
      if (const auto* text = std::get_if<std::string_view>(&cell.v)) {
        const auto x = text_to_number(*text);
        return x ? FormulaValue::number(*x) : FormulaValue{};
      }
      // Blank, double and text are ruled out by now, so the variant must hold a bool and std::get
      // cannot throw.
      return FormulaValue::number(std::get<bool>(cell.v) ? 1 : 0);
    case FormulaType::Date: {
      std::optional<std::string> date;
      // A number is read as a date through its printed text, by the same rules as a text cell.
      if (const auto* x = std::get_if<double>(&cell.v)) date = to_date_text(js_number_to_text(*x));
      else if (const auto* text = std::get_if<std::string_view>(&cell.v)) date = to_date_text(*text);
      else date = to_date_text(std::get<bool>(cell.v) ? "true" : "false");
      return date ? FormulaValue::text(std::move(*date)) : FormulaValue{};
    }
    case FormulaType::Boolean:
      if (const auto* x = std::get_if<double>(&cell.v)) return FormulaValue::boolean(*x != 0 && !std::isnan(*x));
      if (const auto* text = std::get_if<std::string_view>(&cell.v)) return FormulaValue::boolean(text_truthy(*text));
      return FormulaValue::boolean(std::get<bool>(cell.v));
    // These types do not convert: a number in a Text column stays a number value.
    case FormulaType::Text:
    case FormulaType::Blank:
      break;
  }
  if (const auto* x = std::get_if<double>(&cell.v)) return FormulaValue::number(*x);
  if (const auto* text = std::get_if<std::string_view>(&cell.v)) return FormulaValue::text(std::string(*text));
  return FormulaValue::boolean(std::get<bool>(cell.v));
}

// The first step that applies decides: emptiness, then truth if either side is boolean, then
// numbers if either side is a number, then dates, then text. TRUE against "yes" is Equal, since
// both are truthy.
ValueOrder compare_formula_values(const FormulaValue& left, const FormulaValue& right) {
  const bool left_empty = left.is_empty();
  const bool right_empty = right.is_empty();
  if (left_empty || right_empty) return left_empty && right_empty ? ValueOrder::Equal : ValueOrder::NotComparable;
  if (left.is_boolean() || right.is_boolean()) return value_order_of(formula_truthy(left), formula_truthy(right));
  if (left.is_number() || right.is_number()) {
    const auto a = value_compared_number(left);
    // The right side is parsed only if the left has a number, as one missing reading already
    // forces the text comparison.
    const auto b = a ? value_compared_number(right) : std::nullopt;
    if (a && b) return value_order_of(*a, *b);
    // These strings own the printed numbers that the views below point into, so they must live
    // until the collation is done.
    std::string left_number;
    std::string right_number;
    const std::string_view left_text = left.is_text() ? std::string_view(left.as_text()) : (left_number = formula_value_text(left));
    const std::string_view right_text =
        right.is_text() ? std::string_view(right.as_text()) : (right_number = formula_value_text(right));
    return value_order(collate_lowered(left_text, right_text));
  }
  const std::string& a = left.as_text();
  const std::string& b = right.as_text();
  if (const auto date_a = to_date_text(a)) {
    // Both sides must read as dates; a date against other text is compared as text.
    if (const auto date_b = to_date_text(b)) return value_order(collate_texts(*date_a, *date_b));
  }
  return value_order(collate_lowered(core::trim_js_space(a), core::trim_js_space(b)));
}

// Unlike value_compared_number, this counts booleans, as 1 and 0. Function arguments are read this
// way, while the comparison settles booleans by truth before it needs numbers.
std::optional<double> number_reading(const FormulaValue& value) {
  switch (value.kind()) {
    case ValueKind::Number: {
      const double x = value.as_number();
      return std::isfinite(x) ? std::optional<double>(x) : std::nullopt;
    }
    case ValueKind::Text:
      // Empty text is turned away before parsing, so it has no number reading, just like blank.
      return value.as_text().empty() ? std::nullopt : text_to_number(value.as_text());
    case ValueKind::Boolean: return value.as_boolean() ? 1.0 : 0.0;
    case ValueKind::Blank: break;
  }
  return std::nullopt;
}

// Only text can be a date here: the number 2024 has no date reading, although a number cell in a
// Date column is tried as one.
std::optional<std::string> date_reading(const FormulaValue& value) {
  if (!value.is_text() || value.as_text().empty()) return std::nullopt;
  return to_date_text(value.as_text());
}

// The view holds text as a string_view, so the JSON value must outlive it.
CellView cell_view_of(const core::json::Value& cell) {
  if (const bool* flag = cell.if_bool()) return {*flag};
  if (const auto number = cell.as_f64()) return {*number};
  if (const auto text = cell.if_text()) return {*text};
  return {};  // null, lists and objects read as blank
}

}  // namespace tabrix::formula
