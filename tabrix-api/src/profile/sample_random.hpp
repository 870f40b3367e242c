#pragma once
// The generator behind the column profiles' reservoir sample: ChaCha with 12 rounds, keyed from a
// 64-bit seed by the usual PCG32 expansion (multiplier 6364136223846793005, increment
// 11634580027462260723; each 32-bit output is taken from the state after its step and written
// little-endian, eight of them making the 32-byte key), with nonce and block counter starting at
// zero. Words come out block after block in order; a 64-bit output is two consecutive words, the
// first one low. The same seed always gives the same sequence, on every machine: profiles of the
// same rows read in the same order are equal byte for byte.
//
// A value type; one generator is used by one thread at a time.

#include <array>
#include <cstddef>
#include <cstdint>

namespace tabrix::api {

class SampleRandom {
 public:
  /// The generator keyed from `seed` by the PCG32 expansion, doing `rounds` rounds per block (an
  /// even number; the profiles use 12, the published test vectors of the 20-round cipher check
  /// the block function).
  explicit SampleRandom(std::uint64_t seed, int rounds = 12) noexcept;

  /// A generator over the 32-byte key `key` (eight little-endian words), nonce and counter zero.
  SampleRandom(const std::array<std::uint32_t, 8>& key, int rounds) noexcept;

  [[nodiscard]] std::uint32_t next_u32() noexcept;
  /// Two consecutive words, the first one the low half.
  [[nodiscard]] std::uint64_t next_u64() noexcept;
  /// A draw from 0 to n - 1 (n > 0): one 64-bit output times n in 128 bits, its high half; only
  /// when its low half plus n would pass 2^64, a second output times n, the carry of adding that
  /// product's high half to the first low half added in.
  [[nodiscard]] std::uint64_t below(std::uint64_t n) noexcept;

  /// The key words the PCG32 expansion makes of `seed`.
  [[nodiscard]] static std::array<std::uint32_t, 8> expand_seed(std::uint64_t seed) noexcept;

  /// One block of the cipher for `input` (constants, key, counter, nonce, as the 16 state words).
  [[nodiscard]] static std::array<std::uint32_t, 16> block(const std::array<std::uint32_t, 16>& input,
                                                           int rounds) noexcept;

 private:
  void refill() noexcept;

  std::array<std::uint32_t, 16> state_{};
  std::array<std::uint32_t, 16> words_{};
  std::size_t next_ = 16;
  int rounds_ = 12;
};

}  // namespace tabrix::api
