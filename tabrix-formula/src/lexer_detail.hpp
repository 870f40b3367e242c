#pragma once
// What the lexer and the parser share beyond lexer.hpp: the text conversions they need (UTF-16 code
// units, the unit of every formula position; the script white-space set; the value of a decimal
// number literal) and tokenizing text that is already in UTF-16.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-formula/lexer.hpp"

namespace tabrix::formula::lexer_detail {

/// `text` as UTF-16 code units; each byte that is not part of well-formed UTF-8 becomes U+FFFD.
[[nodiscard]] std::u16string to_utf16(std::string_view text);

/// `units` as UTF-8; a surrogate without its partner becomes U+FFFD.
[[nodiscard]] std::string to_utf8(std::u16string_view units);

/// Whether `unit` is script white space: TAB, LF, VT, FF, CR, space, U+00A0, U+1680, U+2000 to
/// U+200A, U+2028, U+2029, U+202F, U+205F, U+3000 and U+FEFF (not U+0085).
[[nodiscard]] bool is_script_space(char16_t unit) noexcept;

/// `units` without script white space at either end.
[[nodiscard]] std::u16string_view trim_script_space(std::u16string_view units) noexcept;

/// The nearest double to a decimal literal as the lexer takes one: digits, an optional "." with
/// digits, an optional exponent ("e" or "E", a sign, digits), with at least one digit before the
/// exponent. Too large a literal gives infinity; too small a one gives 0.
[[nodiscard]] double decimal_literal_value(std::string_view literal) noexcept;

/// `tokenize_formula` of the text whose UTF-16 code units are `units`.
[[nodiscard]] std::expected<std::vector<Token>, FormulaError> tokenize_units(std::u16string_view units);

}  // namespace tabrix::formula::lexer_detail
