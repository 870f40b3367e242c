#pragma once
// A script decoded once into characters, with the UTF-16 offset of every character index.
//
// The lexer walks characters, while every position that the language reports (tokens, tree nodes,
// errors) is a UTF-16 offset from the start of the whole script, the unit in which the editor
// counts. A char counts one unit unless it lies above U+FFFF, where it counts two; only those few
// chars are noted, so the offsets cost nothing beside the chars in most scripts and a binary
// search among the noted ones in the rest. A `SourceText` is built once per script and read
// (never changed) by every batch and every sub-range lexed from it.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tabrix::query {

/// The UTF-16 offset of each char index of a text, from 0 to the text's length in chars (so one
/// entry more than there are chars), read as an array is read.
class Utf16Offsets {
 public:
  Utf16Offsets() = default;
  /// Offsets of `char_count` chars of which those at the indices `wide` (ascending) count two.
  Utf16Offsets(std::size_t char_count, std::vector<std::size_t> wide) noexcept
      : char_count_(char_count), wide_(std::move(wide)) {}

  /// The UTF-16 units before char `i`; `i` must be at most the number of chars.
  [[nodiscard]] std::uint64_t operator[](std::size_t i) const noexcept {
    if (wide_.empty() || i <= wide_.front()) return i;
    return i + static_cast<std::uint64_t>(std::lower_bound(wide_.begin(), wide_.end(), i) - wide_.begin());
  }
  /// The number of entries: one more than chars.
  [[nodiscard]] std::size_t size() const noexcept { return char_count_ + 1; }
  /// The UTF-16 length of the whole text.
  [[nodiscard]] std::uint64_t back() const noexcept { return char_count_ + wide_.size(); }
  /// The char index at which UTF-16 offset `at` falls: none inside a char of two units or past
  /// the end.
  [[nodiscard]] std::optional<std::size_t> char_at(std::uint64_t at) const noexcept;

 private:
  std::size_t char_count_ = 0;
  std::vector<std::size_t> wide_;  ///< the char indices of the chars above U+FFFF
};

struct SourceText {
  /// The script's Unicode scalar values in order; a byte that is not well-formed UTF-8 stands as
  /// U+FFFD.
  std::u32string chars;
  /// Entry i counts the UTF-16 code units before char i (a char above U+FFFF counts two); the
  /// last entry, at `chars.size()`, is the UTF-16 length of the whole text.
  Utf16Offsets utf16_offsets;

  /// The number of chars.
  [[nodiscard]] std::size_t size() const noexcept { return chars.size(); }
};

/// Decodes `text` (UTF-8) and builds its offset table. Never fails.
[[nodiscard]] SourceText build_source_text(std::string_view text);

/// The UTF-16 offsets of char indices `first` and `end`; both must be at most `source.size()`.
[[nodiscard]] inline std::pair<std::uint64_t, std::uint64_t> utf16_span(
    const SourceText& source, std::size_t first, std::size_t end) noexcept {
  return {source.utf16_offsets[first], source.utf16_offsets[end]};
}

/// The chars [first, end) as UTF-8; both indices are first limited to the script's length, and an
/// end below the first gives the empty text.
[[nodiscard]] std::string char_range_text(const SourceText& source, std::size_t first,
                                          std::size_t end);

}  // namespace tabrix::query
