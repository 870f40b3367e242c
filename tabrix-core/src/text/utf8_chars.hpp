#pragma once
// Stepping through UTF-8 texts by characters (Unicode scalar values), for the limits users see. A
// byte that does not start a well-formed sequence counts as one character of its own, as
// `char_count` of unicode.hpp counts it, so a cut never falls inside a well-formed character.

#include <cstddef>
#include <string_view>

namespace tabrix::core::utf8 {

/// The first `n` characters of `text` (all of it when it is shorter).
[[nodiscard]] std::string_view first_chars(std::string_view text, std::size_t n) noexcept;

/// The length in bytes of the character at the start of `text` (not empty): 1 to 4, or 1 for a
/// byte that does not start a well-formed sequence. `c` gets the character, or the byte itself.
std::size_t next_char(std::string_view text, char32_t& c) noexcept;

}  // namespace tabrix::core::utf8
