/*
 * Turns bytes or text into the hex form of their SHA-256 digest through OpenSSL, and ends the
 * process if no full digest can be made.
 */
#include "qvr-connect/text/sha256_hex.hpp"

#include <cstdio>
#include <cstdlib>

#include <openssl/evp.h>

#include "tabrix-core/text/byte_encoding.hpp"

namespace qvr::connect {

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // A SHA-256 digest is 32 bytes; any other size is treated as a failure, like an error from the
  // call.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1 || size != 32) {
    // Approvals compare these digests: an empty or partial one must never stand for a text.
    std::fputs("the SHA-256 digest failed; stopping rather than compare texts by a wrong hash\n", stderr);
    std::abort();
  }
  std::string out;
  // Two hex digits for each of the 32 bytes.
  out.reserve(64);
  tabrix::core::append_hex(out, std::span<const std::uint8_t>(digest, size));
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  return sha256_hex(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace qvr::connect
