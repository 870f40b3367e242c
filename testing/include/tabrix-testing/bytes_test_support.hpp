#pragma once
// Helpers of the tests that build inputs by hand: repeated texts and little-endian integers, for
// frames and documents that no writer of ours would make.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tabrix::core::test {

/// `piece` `n` times over.
inline std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

/// Appends the low `n` bytes of `v` to `out`, least significant first.
inline void put_le(std::string& out, std::uint64_t v, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace tabrix::core::test
