#pragma once
// The SHA-256 digest in lower-case hexadecimal that approvals of query texts and certificate
// fingerprints compare. Pure; safe to call from any thread.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qvr::connect {

/// The SHA-256 digest of `bytes` as 64 lower-case hexadecimal digits, high half of each byte
/// first. Of a text, the digest of its UTF-8 bytes.
[[nodiscard]] std::string sha256_hex(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

}  // namespace qvr::connect
