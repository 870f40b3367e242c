#pragma once
// The run-time value of the formula language and the conversions through which every part of the
// system turns values into numbers, texts, dates and truth, and orders them.
//
// The browser computes the same formulas with its scripting engine, so every conversion here
// reproduces that engine's: a value computed on the server prints, reads, compares and sorts as
// the front end shows it. There is no date kind: a date travels as a text "YYYY-MM-DDTHH:MM:SS".
//
// All functions are pure, never fail (absence and "not comparable" are ordinary results) and are
// safe to call from any thread.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tabrix::core::json {
class Value;
}

namespace tabrix::formula {

/// The static type of an expression or a field as the formula language sees it. The codes are part
/// of outside forms. `Blank` also stands for "any", and for a type that cannot be settled.
enum class FormulaType : std::uint8_t { Number = 0, Text = 1, Date = 2, Boolean = 3, Blank = 4 };

enum class ValueKind : std::uint8_t { Blank = 0, Number = 1, Text = 2, Boolean = 3 };

/// Blank, a number (NaN and the infinities included), a UTF-8 text (dates among them) or a
/// boolean. Default-constructed it is blank.
struct FormulaValue {
  std::variant<std::monostate, double, std::string, bool> v;

  [[nodiscard]] static FormulaValue blank() { return {}; }
  [[nodiscard]] static FormulaValue number(double x) { return FormulaValue{x}; }
  [[nodiscard]] static FormulaValue text(std::string t) { return FormulaValue{std::move(t)}; }
  [[nodiscard]] static FormulaValue boolean(bool b) { return FormulaValue{b}; }

  [[nodiscard]] ValueKind kind() const noexcept { return static_cast<ValueKind>(v.index()); }
  [[nodiscard]] bool is_blank() const noexcept { return v.index() == 0; }
  [[nodiscard]] bool is_number() const noexcept { return v.index() == 1; }
  [[nodiscard]] bool is_text() const noexcept { return v.index() == 2; }
  [[nodiscard]] bool is_boolean() const noexcept { return v.index() == 3; }
  /// Blank or the text of length 0 (a text of spaces is not empty).
  [[nodiscard]] bool is_empty() const noexcept {
    return v.index() == 0 || (v.index() == 2 && std::get<2>(v).empty());
  }
  /// The payload; the kind must match.
  [[nodiscard]] double as_number() const { return std::get<1>(v); }
  [[nodiscard]] const std::string& as_text() const { return std::get<2>(v); }
  [[nodiscard]] bool as_boolean() const { return std::get<3>(v); }

  /// Same kind and same payload (NaN is unequal to itself, as a number).
  friend bool operator==(const FormulaValue&, const FormulaValue&) = default;
};

/// What `compare_formula_values` found.
enum class ValueOrder : std::uint8_t { Less, Equal, Greater, NotComparable };

/// A borrowed reading of one stored cell: JSON null, lists and objects are null; every JSON number
/// is a double.
struct CellView {
  std::variant<std::monostate, double, std::string_view, bool> v;
};

/// The reading of a stored cell (a JSON value, borrowed while the view is used).
[[nodiscard]] CellView cell_view_of(const core::json::Value& cell);

/// Blank false; a number true unless zero or NaN; a text false when, trimmed of script white space
/// and in Unicode lower case, it is "", "0" or "false"; a boolean itself.
[[nodiscard]] bool formula_truthy(const FormulaValue& value);

/// Blank ""; a number its script text ("0" for both zeros, "NaN", "Infinity"); a text itself;
/// a boolean "TRUE" or "FALSE".
[[nodiscard]] std::string formula_value_text(const FormulaValue& value);

/// The lenient number reading of a text: script white space, "$", "%" and "," are dropped wherever
/// they stand (only when the text holds some other byte than digits, signs, "." and "e"/"E"), and
/// the rest is read as the script reads `Number(text)`. Present only when finite; the empty text
/// and a text of white space read as 0.
[[nodiscard]] std::optional<double> text_to_number(std::string_view text);

/// A text that starts "DDDD-DD-DD" as it stands (no range checks): "T00:00:00" added when it is
/// exactly ten long, otherwise cut to 19 UTF-16 units; any other text through `parse_date_text`,
/// printed as "YYYY-MM-DDTHH:MM:SS", or nothing when it is no date.
[[nodiscard]] std::optional<std::string> to_date_text(std::string_view text);

/// A stored cell as a value of the field's type: null and the empty text are blank; numbers are
/// read from texts for `Number`, dates from texts and numbers for `Date`, truth for `Boolean`;
/// `Text` and `Blank` take cells over as they are.
[[nodiscard]] FormulaValue cell_to_formula_value(const CellView& cell, FormulaType type);

/// The one ordering of formula values, for the formula language and the query engine alike:
/// empty values equal each other and compare with nothing else; booleans by truth; a number with
/// a number or a numeric text numerically, else by lower-cased texts; two texts as dates when both
/// are dates, else trimmed and lower-cased through `collate_texts`. Not a strict weak ordering:
/// never hand it to `std::sort` (sort with `order_rows_by_value` or a merge sort).
[[nodiscard]] ValueOrder compare_formula_values(const FormulaValue& left, const FormulaValue& right);

/// A fixed three-level collation in the manner of the script engine's locale comparison: primary
/// weights (ASCII punctuation, digits, letters, accented Latin letters under their base letter,
/// everything else by code point after them), then accents, then case. Control characters are
/// ignored. `std::weak_ordering::equivalent` only for texts that differ in ignored characters.
[[nodiscard]] std::weak_ordering collate_texts(std::string_view left, std::string_view right);

/// The collation weights of one character. A primary weight of 0 means "ignored".
struct CollationKey {
  std::uint32_t primary = 0;
  std::uint8_t accent = 0;
  std::uint8_t letter_case = 0;  ///< 1 for capitals, 0 otherwise

  friend bool operator==(const CollationKey&, const CollationKey&) = default;
};
[[nodiscard]] CollationKey collation_key(char32_t c) noexcept;

/// The argument readings shared by the evaluator and the row functions.
/// A finite number itself; a non-empty text by `text_to_number`; a boolean 1 or 0; otherwise none.
[[nodiscard]] std::optional<double> number_reading(const FormulaValue& value);
/// A non-empty text through `to_date_text`; no other kind has a date.
[[nodiscard]] std::optional<std::string> date_reading(const FormulaValue& value);

}  // namespace tabrix::formula
