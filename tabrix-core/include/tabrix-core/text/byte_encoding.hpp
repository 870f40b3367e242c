#pragma once
// Bytes written as ASCII text: lower-case hexadecimal for digests, percent-encoding for values
// that stand inside a URL. Pure functions, safe from any thread.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tabrix::core {

/// The value of one hexadecimal digit (either case), -1 for any other byte.
[[nodiscard]] constexpr int hex_digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// Appends two lower-case hexadecimal digits per byte, high half first, with no prefix or
/// separator: 0x00 0x0F 0xA0 0xFF append "000fa0ff". How digests (query-text and write-action
/// fingerprints, approval hashes) are printed.
void append_hex(std::string& out, std::span<const std::uint8_t> bytes);
void append_hex(std::string& out, std::string_view bytes);

/// Every byte of `text` but the ASCII letters, digits, "-", ".", "_" and "~" as "%" and two
/// upper-case hexadecimal digits ("a b/%" gives "a%20b%2F%25", "é" gives "%C3%A9"); the empty
/// text gives the empty text. The values of the query strings the connector sends to the
/// reporting API, the import's `window` parameter among them.
[[nodiscard]] std::string percent_encode(std::string_view text);

/// `text` with every "%" followed by two hexadecimal digits (either case) made the byte they give;
/// every other byte, a "%" without its two digits and "+" included, stays as it is. The result
/// need not be UTF-8.
[[nodiscard]] std::string percent_decode(std::string_view text);

}  // namespace tabrix::core
