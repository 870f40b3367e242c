#pragma once
// Little-endian integers of any width up to 8 bytes, the byte order of every token and value.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tesmark::detail {

/// The `width`-byte unsigned integer at `p`, lowest byte first.
[[nodiscard]] inline std::uint64_t load_le(const std::uint8_t* p, std::size_t width) noexcept {
  std::uint64_t v = 0;
  for (std::size_t i = width; i-- > 0;) v = (v << 8) | p[i];
  return v;
}

/// Appends the low `width` bytes of `v`, lowest first.
inline void append_le(std::vector<std::uint8_t>& out, std::uint64_t v, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace tesmark::detail
