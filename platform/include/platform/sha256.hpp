#pragma once
// The SHA-256 digest in the one written form the program compares: 64 lower-case hexadecimal
// digits. Approvals of query texts compare the digest of a text, pins the digest of a
// certificate's DER bytes (tls_trust.hpp); both are this function, so a digest written by one is
// read the same by the other.
//
// Pure; safe to call from any thread.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qvr::platform {

/// The SHA-256 digest of `bytes` as 64 lower-case hexadecimal digits, high half of each byte
/// first. Of a text, the digest of its bytes as they are (UTF-8 for the program's texts). Never
/// fails: should OpenSSL ever refuse the digest, the process says so on stderr and aborts, since
/// an empty or partial digest must never stand for a text or a certificate.
[[nodiscard]] std::string sha256_hex(std::span<const std::uint8_t> bytes);
/// The 32 bytes of the same digest, for forms that encode it otherwise (a proof key's challenge is
/// its base64url). Aborts as `sha256_hex` does.
[[nodiscard]] std::array<std::uint8_t, 32> sha256_digest(std::string_view bytes);
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

}  // namespace qvr::platform
