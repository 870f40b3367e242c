/*
 * Turns a 64-bit seed into a repeatable stream of words and bounded draws. The seed is stretched
 * into a key that is laid into a 16-word state; a refill runs that state through the block
 * function and steps its counter. The draws use up the 16 resulting words in order, so an added,
 * dropped or reordered draw shifts everything after it.
 */
#include "profile/sample_random.hpp"

#include <bit>

namespace tabrix::api {
namespace {

constexpr std::array<std::uint32_t, 4> kSigma = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};

inline void quarter_round(std::array<std::uint32_t, 16>& x, int a, int b, int c, int d) noexcept {
  x[a] += x[b];
  x[d] = std::rotl(x[d] ^ x[a], 16);
  x[c] += x[d];
  x[b] = std::rotl(x[b] ^ x[c], 12);
  x[a] += x[b];
  x[d] = std::rotl(x[d] ^ x[a], 8);
  x[c] += x[d];
  x[b] = std::rotl(x[b] ^ x[c], 7);
}

}  // namespace

std::array<std::uint32_t, 8> SampleRandom::expand_seed(std::uint64_t seed) noexcept {
  constexpr std::uint64_t kMultiplier = 6364136223846793005ull;
  constexpr std::uint64_t kIncrement = 11634580027462260723ull;
  std::array<std::uint32_t, 8> key{};
  std::uint64_t state = seed;
  for (std::uint32_t& word : key) {
    state = state * kMultiplier + kIncrement;
    const auto shifted = static_cast<std::uint32_t>(((state >> 18) ^ state) >> 27);
    // The top five bits of the stepped state choose the rotation, 0 to 31.
    word = std::rotr(shifted, static_cast<int>(state >> 59));
  }
  return key;
}

std::array<std::uint32_t, 16> SampleRandom::block(const std::array<std::uint32_t, 16>& input, int rounds) noexcept {
  std::array<std::uint32_t, 16> x = input;
  // One pass does a column round and a diagonal round, hence the step of 2; an odd count is
  // rounded up, 3 giving 4.
  for (int round = 0; round < rounds; round += 2) {
    quarter_round(x, 0, 4, 8, 12);
    quarter_round(x, 1, 5, 9, 13);
    quarter_round(x, 2, 6, 10, 14);
    quarter_round(x, 3, 7, 11, 15);
    quarter_round(x, 0, 5, 10, 15);
    quarter_round(x, 1, 6, 11, 12);
    quarter_round(x, 2, 7, 8, 13);
    quarter_round(x, 3, 4, 9, 14);
  }
  for (std::size_t i = 0; i < 16; ++i) x[i] += input[i];
  return x;
}

SampleRandom::SampleRandom(std::uint64_t seed, int rounds) noexcept : SampleRandom(expand_seed(seed), rounds) {}

SampleRandom::SampleRandom(const std::array<std::uint32_t, 8>& key, int rounds) noexcept : rounds_(rounds) {
  for (std::size_t i = 0; i < 4; ++i) state_[i] = kSigma[i];
  for (std::size_t i = 0; i < 8; ++i) state_[4 + i] = key[i];
  // Words 12 and 13 are the 64-bit block counter, 14 and 15 the nonce: all zero.
}

void SampleRandom::refill() noexcept {
  words_ = block(state_, rounds_);
  // The low counter word wraps to 0 after 2^32 blocks and then carries into the high one.
  if (++state_[12] == 0) ++state_[13];
  next_ = 0;
}

std::uint32_t SampleRandom::next_u32() noexcept {
  if (next_ == words_.size()) refill();
  return words_[next_++];
}

std::uint64_t SampleRandom::next_u64() noexcept {
  // Two statements fix which word is drawn first; inside one expression the order would be
  // unspecified.
  const std::uint64_t low = next_u32();
  const std::uint64_t high = next_u32();
  return (high << 32) | low;
}

std::uint64_t SampleRandom::below(std::uint64_t n) noexcept {
  const unsigned __int128 first = static_cast<unsigned __int128>(next_u64()) * n;
  std::uint64_t result = static_cast<std::uint64_t>(first >> 64);
  const auto low = static_cast<std::uint64_t>(first);
  // `0 - n` wraps to 2^64 - n. With n = 10 and an output of 2^63 the product is 5 * 2^64, so low
  // is 0 and the result 5 stands. When the high half is n - 1, low is at most 2^64 - n, so the
  // increment below cannot reach n.
  if (low > 0 - n) {
    const unsigned __int128 second = static_cast<unsigned __int128>(next_u64()) * n;
    const auto second_high = static_cast<std::uint64_t>(second >> 64);
    if (low + second_high < low) ++result;
  }
  return result;
}

}  // namespace tabrix::api
