#pragma once
// Unicode rules for texts that users type, over UTF-8: letter case and character counts. Names that
// a user writes in settings or requests are matched through `lower_case`, and the lengths that
// settings allow are counted with `char_count`.
//
// Both functions are pure and safe to call from any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace tabrix::core {

/// The full Unicode lower-case mapping of `text` (the language-neutral one, with the final-sigma
/// rule): every character that has a lower-case form is replaced by it, so the result may be
/// longer or shorter than `text` ("İ" becomes "i̇"). Bytes that are not well-formed UTF-8 are kept
/// as they are.
[[nodiscard]] std::string lower_case(std::string_view text);

/// The full Unicode upper-case mapping of `text` (language-neutral): "straße" becomes "STRASSE".
/// Bytes that are not well-formed UTF-8 are kept as they are.
[[nodiscard]] std::string upper_case(std::string_view text);

/// `text` in UTF-16 code units, each character replaced by its simple (one-to-one) upper-case
/// mapping where it has one: "abc" is "ABC", "ǆ" is "Ǆ", while "ß", whose upper case is two
/// characters, stays as it is. Comparing these units orders texts without regard to letter case
/// the way UTF-16 string comparisons do. A byte that is not well-formed UTF-8 becomes U+FFFD.
[[nodiscard]] std::u16string simple_upper_case_utf16(std::string_view text);

/// Whether `c` has the Unicode Alphabetic property (letters, and marks and numbers that behave as
/// letters).
[[nodiscard]] bool is_alphabetic(char32_t c) noexcept;

/// Whether `c` is a number character: general category Nd, Nl or No ("7", "Ⅻ", "²").
[[nodiscard]] bool is_numeric_char(char32_t c) noexcept;

/// The number of Unicode code points in `text`; each byte that does not start a well-formed UTF-8
/// sequence counts as one character (the units of utf8.hpp).
[[nodiscard]] std::size_t char_count(std::string_view text) noexcept;

/// The length of `text` in UTF-16 code units, as script strings and database text lengths count
/// it: a character above U+FFFF counts two, every other character one, and each byte that does
/// not start a well-formed UTF-8 sequence one (it stands for one U+FFFD).
[[nodiscard]] std::size_t utf16_length(std::string_view text) noexcept;

}  // namespace tabrix::core
