#pragma once
// Base64 with the URL-safe alphabet of RFC 4648 ("A"–"Z", "a"–"z", "0"–"9", "-", "_"), without
// padding: how bytes travel inside a URL. And standard base64 ("+", "/", "=" padding) as keys are
// kept in a credential store. Both are read strictly, so that each byte string has one spelling.
//
// Pure and safe to call from any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tabrix::core {

/// The 64 characters of the alphabet; a value 0-63 picks the character at that position.
inline constexpr std::string_view kUrlSafeAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

/// Whether `text` is exactly `length` bytes, each one of the alphabet's. Anything else (a non-ASCII
/// byte, "=", "+", "/", ".", a space) is false; the empty text is a token of length 0.
[[nodiscard]] constexpr bool is_url_safe_token(std::string_view text, std::size_t length) noexcept {
  return text.size() == length && text.find_first_not_of(kUrlSafeAlphabet) == std::string_view::npos;
}

/// The bytes `text` spells, or nothing when it is not such a text: a character outside the
/// alphabet ("=" and white space included), a length that leaves one character over, or a last
/// character whose bits beyond the bytes are not zero (so that each byte string has one spelling).
[[nodiscard]] std::optional<std::string> decode_base64url(std::string_view text);

/// The spelling of `bytes` that `decode_base64url` reads back.
[[nodiscard]] std::string encode_base64url(std::string_view bytes);

/// The bytes of `text` in standard base64, or nothing unless it is their one spelling: groups of
/// four characters of "A"–"Z", "a"–"z", "0"–"9", "+" and "/", the last ending in "=" or "==" exactly
/// as far as it holds fewer than three bytes, with the bits beyond the bytes zero.
[[nodiscard]] std::optional<std::string> decode_base64(std::string_view text);

/// The spelling of `bytes` that `decode_base64` reads back (with "=" padding).
[[nodiscard]] std::string encode_base64(std::string_view bytes);

/// The length of `encode_base64` of `size` bytes, for callers that reserve room for it.
[[nodiscard]] constexpr std::size_t base64_length(std::size_t size) noexcept { return (size + 2) / 3 * 4; }

}  // namespace tabrix::core
