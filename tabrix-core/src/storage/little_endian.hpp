#pragma once
// Little-endian integers of the binary frames (frame header, chunk table, index frame, record-id
// sets), and the one way their readers hand a frame error on. Callers check bounds first.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "tabrix-core/storage/codec.hpp"

namespace tabrix::core::le {

/// Writes the low `n` bytes of `v` at `at`, least significant first.
inline void store(char* at, std::uint64_t v, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) at[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

/// Appends the low `n` bytes (at most 8) of `v`, least significant first, in one append.
inline void append(std::string& out, std::uint64_t v, std::size_t n) {
  char bytes[8];
  store(bytes, v, n);
  out.append(bytes, n);
}

/// The `n`-byte integer at `at`.
[[nodiscard]] inline std::uint64_t load(const char* at, std::size_t n) noexcept {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{static_cast<unsigned char>(at[i])} << (8 * i);
  return v;
}

// Out of line because GCC 12, inlining it at -O2 and above, takes the error moved out of an
// expected for uninitialised (a false -Wmaybe-uninitialized).
[[gnu::noinline]] inline std::unexpected<FrameError> pass_on(FrameError&& error) {
  return std::unexpected(std::move(error));
}

}  // namespace tabrix::core::le
