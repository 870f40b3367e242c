/*
 * Hashes bytes with SHA-256 through OpenSSL and gives the digest raw or as 64 lowercase hex
 * characters. Each form goes through digest_of, which ends the process when hashing fails, so
 * callers have no error to handle.
 */
#include "platform/sha256.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace qvr::platform {

namespace {

std::array<std::uint8_t, 32> digest_of(const void* data, std::size_t size) {
  // Sized for OpenSSL's largest digest; the length check below must pass before the 32 bytes are
  // copied out.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr) != 1 || length != 32) {
    // Approvals and pins compare these digests: an empty or partial one must never stand for a text.
    std::fputs("the SHA-256 digest failed; stopping rather than compare texts by a wrong hash\n", stderr);
    std::abort();
  }
  std::array<std::uint8_t, 32> out{};
  std::copy_n(digest, out.size(), out.begin());
  return out;
}

}  // namespace

std::array<std::uint8_t, 32> sha256_digest(std::string_view bytes) { return digest_of(bytes.data(), bytes.size()); }

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  const std::array<std::uint8_t, 32> digest = digest_of(bytes.data(), bytes.size());
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * digest.size());
  for (std::size_t i = 0; i < digest.size(); ++i) {
    // The high half comes first: 0xA3 splits into 10 and 3 and becomes "a3".
    hex.push_back(kDigits[digest[i] >> 4]);
    hex.push_back(kDigits[digest[i] & 0x0F]);
  }
  return hex;
}

std::string sha256_hex(std::string_view bytes) {
  return sha256_hex(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace qvr::platform
