#pragma once
// Base64 with the URL-safe alphabet of RFC 4648 ("A"–"Z", "a"–"z", "0"–"9", "-", "_"), without
// padding: how bytes travel inside a URL.
//
// Pure and safe to call from any thread.

#include <optional>
#include <string>
#include <string_view>

namespace tabrix::core {

/// The bytes `text` spells, or nothing when it is not such a text: a character outside the
/// alphabet ("=" and white space included), a length that leaves one character over, or a last
/// character whose bits beyond the bytes are not zero (so that each byte string has one spelling).
[[nodiscard]] std::optional<std::string> decode_base64url(std::string_view text);

/// The spelling of `bytes` that `decode_base64url` reads back.
[[nodiscard]] std::string encode_base64url(std::string_view bytes);

}  // namespace tabrix::core
