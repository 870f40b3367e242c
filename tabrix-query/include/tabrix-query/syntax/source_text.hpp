#pragma once
// A script decoded once into characters, with the UTF-16 offset of every character index.
//
// The lexer walks characters, while every position that the language reports (tokens, tree nodes,
// errors) is a UTF-16 offset from the start of the whole script, the unit in which the editor
// counts. The table makes each such position one array read. A `SourceText` is built once per
// script and read (never changed) by every batch and every sub-range lexed from it.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tabrix::query {

struct SourceText {
  /// The script's Unicode scalar values in order; a byte that is not well-formed UTF-8 stands as
  /// U+FFFD.
  std::u32string chars;
  /// `chars.size() + 1` entries: entry i counts the UTF-16 code units before char i (a char above
  /// U+FFFF counts two); the last entry is the UTF-16 length of the whole text.
  std::vector<std::uint64_t> utf16_offsets;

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
