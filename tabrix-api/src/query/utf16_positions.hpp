#pragma once
// Positions in a script as the web front end's editor counts them: UTF-16 code units from the
// start of the text, a character above U+FFFF counting two and every other character (a byte that
// is not well-formed UTF-8 included) one. The runner reports every span in these units; the API
// turns them back into bytes (to cut a piece out of a script) and into line numbers (for the
// run's events).
//
// Pure and safe to call from any thread.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tabrix::api {

/// The byte offset in `text` at which the count of UTF-16 units reaches `position`; the text's
/// size when it never does. A position inside a character of two units gives the offset just
/// past that character: offsets always lie on character boundaries.
[[nodiscard]] std::size_t utf16_byte_offset(std::string_view text, std::uint64_t position) noexcept;

/// The part of `text` from UTF-16 position `start` up to `end`: positions past the end give the
/// rest of the text, an end before the start the empty text.
[[nodiscard]] std::string_view slice_by_utf16_positions(std::string_view text, std::uint64_t start,
                                                        std::uint64_t end) noexcept;

/// The line (from 1) on which UTF-16 position `position` of `text` stands: 1 and one more for
/// every line feed before it. A carriage return alone starts no line.
[[nodiscard]] std::uint64_t line_at_utf16_position(std::string_view text, std::uint64_t position) noexcept;

}  // namespace tabrix::api
