#pragma once
// Short texts in the B_VARCHAR form, read out of token data the client holds whole in memory: a
// count of UTF-16 code units (one byte, 0 to 255), then the units, each little-endian, with no
// terminator. One reader serves every token that carries such a text; its failure is small, and
// each caller turns it into its own error (an environment change reports bad UTF-16 as `Utf16`,
// an ERROR or INFO token as a protocol error).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "tesmark/error.hpp"

namespace tesmark {

enum class ShortTextFailure : std::uint8_t {
  EndOfData,     ///< the data ends before the count or before the units it announces
  InvalidUtf16,  ///< a lone or reversed surrogate among the units
};

/// The text at `position` in `data`, as UTF-8, moving `position` past it. At the end of the data
/// `position` stands at the data's end; after bad UTF-16 it stands after the announced units.
[[nodiscard]] std::expected<std::string, ShortTextFailure> read_b_varchar(std::span<const std::uint8_t> data,
                                                                          std::size_t& position);

/// The same for the US_VARCHAR form, whose count takes two bytes (0 to 65535).
[[nodiscard]] std::expected<std::string, ShortTextFailure> read_us_varchar(std::span<const std::uint8_t> data,
                                                                           std::size_t& position);

/// The failure as an environment change reports it: the end of the data is `Io` of kind
/// `UnexpectedEof` with "failed to fill whole buffer"; bad UTF-16 is `Utf16`.
[[nodiscard]] TdsError short_text_error(ShortTextFailure failure);

}  // namespace tesmark
