// The text row functions. Every position and length is a count of UTF-16 code units and every
// case mapping is Unicode's full default one, because the front end computes the same formulas
// with its scripting engine and a report must show the same text whichever side computed it.

#include "text_functions.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "row_functions.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-core/text/unicode.hpp"
#include "tabrix-core/text/utf8.hpp"
#include "tabrix-formula/js.hpp"
#include "tabrix-formula/value.hpp"

namespace tabrix::formula {
namespace {

static_assert(sizeof(std::size_t) == sizeof(std::uint64_t));

constexpr std::string_view kTextReplacementChar = "\xEF\xBF\xBD";

constexpr std::array<std::string_view, 10> kTextFormatNames = {
    "auto", "text", "number", "integer", "compact", "percent", "percent0", "currency", "currencyCompact",
    "currencyMillions"};

const FormulaValue& text_argument(std::span<const FormulaValue> args, std::size_t i) {
  static const FormulaValue kMissing;
  return i < args.size() ? args[i] : kMissing;
}

std::string text_of_argument(std::span<const FormulaValue> args, std::size_t i) {
  return formula_value_text(text_argument(args, i));
}

// Truncated toward zero, with NaN and negatives at 0 and everything from 2^64 up at the largest
// size: casting a double outside the target's range is undefined behaviour.
std::size_t text_saturated_size(double x) noexcept {
  if (!(x > 0)) return 0;
  if (x >= 18446744073709551616.0) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(x);
}

// LEFT, RIGHT and MID read their counts alike: no number reads as 0.
std::size_t text_count_reading(const FormulaValue& value) {
  const std::optional<double> n = number_reading(value);
  return n ? text_saturated_size(*n) : 0;
}

// The script engine's Math.round: halves go toward +∞, and what rounds to zero from below is -0
// (which the grouped display shows as "-0", as the front end does).
double text_script_round(double x) noexcept {
  const double down = std::floor(x);
  const double r = x - down >= 0.5 ? down + 1 : down;
  return r == 0 && std::signbit(x) ? -0.0 : r;
}

// Millions with a space before the "M", the way the reports label money in millions. The
// detour through a fixed text and back rounds as the front end's own chain of conversions does.
std::string text_millions(double x, std::size_t digits) {
  if (x == 0) return "0";
  const double m = std::fabs(x) / 1e6;
  const std::size_t decimals = std::min<std::size_t>(m < 100 ? digits : 0, 100);
  const double shown = js_string_to_number(js_to_fixed(m, decimals));
  return (x < 0 ? "-" : "") + js_grouped_fixed(shown, decimals) + " M";
}

std::string text_lowered(std::span<const FormulaValue> args, std::size_t i) {
  return core::lower_case(text_of_argument(args, i));
}

bool text_is_js_space(const core::utf8::Unit& unit) noexcept {
  // A malformed byte carries its own value, and 0xA0 alone is no no-break space.
  return unit.well_formed && core::is_js_white_space(unit.value);
}

// Runs of script white space inside `text` as one U+0020; `text` has none at its ends.
std::string text_single_spaced(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_space = false;
  for (std::size_t i = 0; i < text.size();) {
    const core::utf8::Unit unit = core::utf8::decode(text.substr(i));
    if (text_is_js_space(unit)) {
      in_space = true;
    } else {
      if (in_space) out += ' ';
      in_space = false;
      out.append(text.substr(i, unit.size));
    }
    i += unit.size;
  }
  return out;
}

// REPLACE with an empty find: the text cut into its UTF-16 code units with `with` between them.
// A code unit alone that is half of a surrogate pair, or a byte that is no character, has no
// text of its own and shows as U+FFFD, as the script engine's UTF-8 output shows it.
std::string text_units_joined(std::string_view text, std::string_view with) {
  std::string out;
  bool first = true;
  const auto put = [&](std::string_view piece) {
    if (!first) out += with;
    first = false;
    out += piece;
  };
  for (std::size_t i = 0; i < text.size();) {
    const core::utf8::Unit unit = core::utf8::decode(text.substr(i));
    if (!unit.well_formed) {
      put(kTextReplacementChar);
    } else if (unit.value > 0xFFFF) {
      put(kTextReplacementChar);
      put(kTextReplacementChar);
    } else {
      put(text.substr(i, unit.size));
    }
    i += unit.size;
  }
  return out;
}

std::string text_replace_all(std::string_view text, std::string_view find, std::string_view with) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t hit; (hit = text.find(find, from)) != std::string_view::npos; from = hit + find.size()) {
    out.append(text.substr(from, hit - from));
    out.append(with);
  }
  out.append(text.substr(from));
  return out;
}

// TEXT shows a text that is a date as the report shows dates. Texts made only of digits and
// the characters of plain numbers ("2026", "12-31", "1,234.5") stay numbers even when they read
// as dates, so that number-like codes are never turned into dates.
std::optional<std::string> text_date_display(std::string_view text) {
  const std::string_view trimmed = core::trim_js_space(text);
  const bool number_like = !trimmed.empty() && std::all_of(trimmed.begin(), trimmed.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == '$' || c == '%' || c == ',' || c == '-' || c == '.';
  });
  if (number_like) return std::nullopt;
  std::optional<std::string> date = to_date_text(text);
  if (!date) return std::nullopt;
  if (date->ends_with("T00:00:00")) return js_slice(*date, 0, 10);
  if (const std::size_t t = date->find('T'); t != std::string::npos) (*date)[t] = ' ';
  return date;
}

// TEXT's second argument: a display name, a count of decimals, or anything else for the default
// (whole numbers bare, others with two decimals).
std::string text_with_format(double x, const FormulaValue& format) {
  const auto with_decimals = [x](double decimals) {
    return named_number_format(x, "number", text_saturated_size(decimals));
  };
  switch (format.kind()) {
    case ValueKind::Number:
      if (std::isfinite(format.as_number())) return with_decimals(format.as_number());
      break;
    case ValueKind::Boolean: return with_decimals(format.as_boolean() ? 1 : 0);
    case ValueKind::Text: {
      const std::string_view name = core::trim_js_space(format.as_text());
      if (is_number_format_name(name)) return named_number_format(x, name, 1);
      if (const std::optional<double> decimals = text_to_number(name)) return with_decimals(*decimals);
      break;
    }
    case ValueKind::Blank: break;
  }
  return named_number_format(x, "number", x == std::trunc(x) ? 0 : 2);
}

}  // namespace

bool is_number_format_name(std::string_view name) noexcept {
  return std::find(kTextFormatNames.begin(), kTextFormatNames.end(), name) != kTextFormatNames.end();
}

std::string named_number_format(double x, std::string_view name, std::size_t decimals) {
  if (!std::isfinite(x)) return {};
  const std::size_t d = std::min<std::size_t>(decimals, 100);
  const std::string sign = x < 0 ? "-" : "";
  if (name == "text") return js_number_to_text(x);
  if (name == "number") return js_grouped_fixed(x, d);
  if (name == "integer") return js_grouped_fixed(text_script_round(x), 0);
  if (name == "percent") return js_grouped_fixed(x, d) + "%";
  if (name == "percent0") return js_number_to_text(text_script_round(x)) + "%";
  if (name == "currency") return sign + "$" + js_grouped_fixed(std::fabs(x), d);
  if (name == "compact") return js_compact(x, decimals);
  if (name == "currencyCompact") return sign + "$" + js_compact(std::fabs(x), decimals);
  if (name == "currencyMillions") return sign + "$" + text_millions(std::fabs(x), decimals);
  return std::fabs(x) >= 10000 ? js_compact(x, decimals) : js_grouped_fixed(x, 0);
}

namespace row_functions {

FormulaValue eval_concat(std::span<const FormulaValue> args, const EvalContext&) {
  std::string out;
  for (const FormulaValue& arg : args) out += formula_value_text(arg);
  return FormulaValue::text(std::move(out));
}

FormulaValue eval_left(std::span<const FormulaValue> args, const EvalContext&) {
  if (text_argument(args, 0).is_empty()) return FormulaValue::blank();
  const std::size_t count = args.size() < 2 ? 1 : text_count_reading(args[1]);
  return FormulaValue::text(js_slice(text_of_argument(args, 0), 0, count));
}

FormulaValue eval_right(std::span<const FormulaValue> args, const EvalContext&) {
  if (text_argument(args, 0).is_empty()) return FormulaValue::blank();
  const std::size_t count = args.size() < 2 ? 1 : text_count_reading(args[1]);
  if (count == 0) return FormulaValue::text("");
  const std::string text = text_of_argument(args, 0);
  const std::size_t n = js_text_length(text);
  return FormulaValue::text(js_slice(text, n - std::min(count, n), n));
}

FormulaValue eval_mid(std::span<const FormulaValue> args, const EvalContext&) {
  if (text_argument(args, 0).is_empty()) return FormulaValue::blank();
  const std::optional<double> start_reading = number_reading(text_argument(args, 1));
  const std::size_t start = std::max<std::size_t>(start_reading ? text_saturated_size(*start_reading) : 0, 1) - 1;
  const std::size_t count =
      args.size() < 3 ? std::numeric_limits<std::size_t>::max() : text_count_reading(args[2]);
  const std::string text = text_of_argument(args, 0);
  const std::size_t n = js_text_length(text);
  const std::size_t first = std::min(start, n);
  return FormulaValue::text(js_slice(text, first, first + std::min(count, n - first)));
}

FormulaValue eval_len(std::span<const FormulaValue> args, const EvalContext&) {
  return FormulaValue::number(static_cast<double>(js_text_length(text_of_argument(args, 0))));
}

FormulaValue eval_trim(std::span<const FormulaValue> args, const EvalContext&) {
  if (text_argument(args, 0).is_empty()) return FormulaValue::blank();
  return FormulaValue::text(text_single_spaced(core::trim_js_space(text_of_argument(args, 0))));
}

FormulaValue eval_upper(std::span<const FormulaValue> args, const EvalContext&) {
  if (text_argument(args, 0).is_empty()) return FormulaValue::blank();
  return FormulaValue::text(core::upper_case(text_of_argument(args, 0)));
}

FormulaValue eval_lower(std::span<const FormulaValue> args, const EvalContext&) {
  if (text_argument(args, 0).is_empty()) return FormulaValue::blank();
  return FormulaValue::text(text_lowered(args, 0));
}

FormulaValue eval_contains(std::span<const FormulaValue> args, const EvalContext&) {
  return FormulaValue::boolean(text_lowered(args, 0).find(text_lowered(args, 1)) != std::string::npos);
}

FormulaValue eval_startswith(std::span<const FormulaValue> args, const EvalContext&) {
  return FormulaValue::boolean(text_lowered(args, 0).starts_with(text_lowered(args, 1)));
}

FormulaValue eval_endswith(std::span<const FormulaValue> args, const EvalContext&) {
  return FormulaValue::boolean(text_lowered(args, 0).ends_with(text_lowered(args, 1)));
}

FormulaValue eval_replace(std::span<const FormulaValue> args, const EvalContext&) {
  if (text_argument(args, 0).is_empty()) return FormulaValue::blank();
  const std::string text = text_of_argument(args, 0);
  const std::string find = text_of_argument(args, 1);
  const std::string with = text_of_argument(args, 2);
  return FormulaValue::text(find.empty() ? text_units_joined(text, with) : text_replace_all(text, find, with));
}

FormulaValue eval_text(std::span<const FormulaValue> args, const EvalContext&) {
  const FormulaValue& value = text_argument(args, 0);
  double x = 0;
  switch (value.kind()) {
    case ValueKind::Blank: return FormulaValue::text("");
    case ValueKind::Text: {
      const std::string& text = value.as_text();
      if (text.empty()) return FormulaValue::text("");
      if (std::optional<std::string> date = text_date_display(text)) return FormulaValue::text(std::move(*date));
      const std::optional<double> n = text_to_number(text);
      if (!n) return FormulaValue::text(text);
      x = *n;
      break;
    }
    case ValueKind::Number:
      x = value.as_number();
      if (!std::isfinite(x)) return FormulaValue::text(js_number_to_text(x));
      break;
    case ValueKind::Boolean: x = value.as_boolean() ? 1 : 0; break;
  }
  return FormulaValue::text(text_with_format(x, text_argument(args, 1)));
}

FormulaValue eval_value(std::span<const FormulaValue> args, const EvalContext&) {
  const std::optional<double> n = number_reading(text_argument(args, 0));
  return n ? FormulaValue::number(*n) : FormulaValue::blank();
}

}  // namespace row_functions
}  // namespace tabrix::formula
