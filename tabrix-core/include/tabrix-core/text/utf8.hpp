#pragma once
// Decoding UTF-8: the one rule every part of the system reads bytes by.
//
// A character is a sequence that Unicode's table of well-formed UTF-8 allows: no overlong forms, no
// surrogates (U+D800–U+DFFF), nothing past U+10FFFF, no sequence cut short. A byte that does not
// start such a sequence is one malformed unit of its own, and decoding goes on at the next byte, so
// that every text, well-formed or not, splits into units in exactly one way whichever caller splits
// it. (That is also how Python's "surrogateescape" decoding splits it.)
//
// Everything here is pure and safe to call from any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tabrix::core::utf8 {

/// The unit at the start of a text: one character, or one malformed byte.
struct Unit {
  /// The character; for a malformed byte, the byte's own value (0x80–0xFF).
  char32_t value = 0;
  /// Bytes the unit takes: 1 to 4 for a character, 1 for a malformed byte.
  std::uint8_t size = 1;
  /// Malformed only: how far from the start the first byte is that breaks the sequence, 0 for a
  /// byte that starts none, 1 to 3 for a continuation byte out of its range, or the text's end.
  std::uint8_t fault = 0;
  bool well_formed = true;
  /// Malformed only: the text ends where the sequence wanted its next byte (`fault` is the size of
  /// what was there).
  bool truncated = false;
};

/// The unit at the start of a sequence of two bytes or more; `decode` calls it for non-ASCII.
[[nodiscard]] Unit decode_multibyte(std::string_view text) noexcept;

/// The unit at the start of `text`, which must not be empty.
[[nodiscard]] inline Unit decode(std::string_view text) noexcept {
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return Unit{b0};
  return decode_multibyte(text);
}

/// The unit that ends just before `end`, as decoding `text` from its start finds it: a character
/// that ends there, or else the malformed byte `text[end-1]`. `end` must be where a unit ends: the
/// size of `text`, or an offset that decoding from the start steps onto (after an ASCII byte, say).
[[nodiscard]] Unit decode_before(std::string_view text, std::size_t end) noexcept;

/// The size of the longest prefix of `text` that is well-formed: the offset of the first malformed
/// byte, or the size of `text` when it has none.
[[nodiscard]] std::size_t well_formed_prefix(std::string_view text) noexcept;

/// Where well-formed UTF-8 stops, in the words that stored texts and report file members are
/// refused with: "invalid utf-8 sequence of N bytes from index I" (N at least one: a byte that starts
/// nothing is one), or "incomplete utf-8 byte sequence from index I" when the text ends inside a
/// sequence; nothing for a well-formed text.
[[nodiscard]] std::optional<std::string> malformed_text(std::string_view text);

/// Whether all of `text` is well-formed UTF-8.
[[nodiscard]] inline bool is_well_formed(std::string_view text) noexcept {
  return well_formed_prefix(text) == text.size();
}

/// The first `n` units of `text` (all of it when it has fewer), counted as `char_count` of
/// unicode.hpp counts them, so a cut never falls inside a character.
[[nodiscard]] std::string_view first_chars(std::string_view text, std::size_t n) noexcept;

/// `text` as a well-formed text for showing: each malformed sequence (the bytes `decode` reports as
/// its `fault`, at least one) becomes U+FFFD, as Python's "replace" decoding does.
[[nodiscard]] std::string replace_malformed(std::string_view text);

/// Appends the UTF-8 form of `c` to `out`: 1 to 4 bytes. `c` must be at most U+10FFFF. A scalar
/// value reads back through `decode`; a surrogate gets the three-byte form, which is not
/// well-formed (callers that may hold one replace it first, unless they mean to keep it as is).
void append(std::string& out, char32_t c);

}  // namespace tabrix::core::utf8
