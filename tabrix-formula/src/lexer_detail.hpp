#pragma once
// What the lexer and the parser share beyond lexer.hpp: the text conversions they need (UTF-16 code
// units, the unit of every formula position; trimming script white space) and tokenizing text that
// is already in UTF-16.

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

/// `units` without script white space (`core::is_js_white_space`) at either end.
[[nodiscard]] std::u16string_view trim_script_space(std::u16string_view units) noexcept;

/// `tokenize_formula` of the text whose UTF-16 code units are `units`.
[[nodiscard]] std::expected<std::vector<Token>, FormulaError> tokenize_units(std::u16string_view units);

}  // namespace tabrix::formula::lexer_detail
