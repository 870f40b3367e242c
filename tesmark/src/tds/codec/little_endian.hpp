#pragma once
// Little-endian integers of any width up to 8 bytes, the byte order of every token and value.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

namespace tesmark::detail {

/// The `width`-byte unsigned integer at `p`, lowest byte first.
[[nodiscard]] inline std::uint64_t load_le(const std::uint8_t* p, std::size_t width) noexcept {
  std::uint64_t v = 0;
  for (std::size_t i = width; i-- > 0;) v = (v << 8) | p[i];
  return v;
}

/// `load_le` of a width known where it is read: one load for 2, 4 and 8 bytes, however the
/// bytes are aligned.
template <std::size_t N>
[[nodiscard]] inline std::uint64_t load_le_n(const std::uint8_t* p) noexcept {
  static_assert(N >= 1 && N <= 8);
  if constexpr (std::endian::native == std::endian::little && (N == 2 || N == 4 || N == 8)) {
    using Word = std::conditional_t<N == 2, std::uint16_t, std::conditional_t<N == 4, std::uint32_t, std::uint64_t>>;
    Word v;
    std::memcpy(&v, p, N);
    return v;
  } else {
    return load_le(p, N);
  }
}

/// Appends the low `width` bytes of `v`, lowest first.
inline void append_le(std::vector<std::uint8_t>& out, std::uint64_t v, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace tesmark::detail
