#pragma once
// Narrow text on its way to the server: UTF-8 into a collation's code page, strictly. Nothing is
// replaced or approximated (ICU's fallback mappings are off), and every result is checked to read
// back, under the same rules the decoders use, as the text it came from: a byte sequence that the
// server would read as another character is never sent.
//
// Pure and safe from any thread (each thread keeps its own converters).

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "tesmark/tds/codec/text_encoding.hpp"

namespace tesmark {

/// A character the code page has no bytes for (or input that is no UTF-8).
struct UnrepresentableCharacter {
  friend bool operator==(UnrepresentableCharacter, UnrepresentableCharacter) = default;
};

/// `text` in `encoding`. UTF-16LE stands for "the collation's text is Unicode" and gives the
/// UTF-8 bytes as they are, the output rule of the WHATWG Encoding Standard.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, UnrepresentableCharacter> encode_text(TextEncoding encoding,
                                                                                            std::string_view text);

}  // namespace tesmark
