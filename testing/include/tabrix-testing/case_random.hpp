#pragma once
// The xorshift generator that generated test corpora are drawn from. Its seed is fixed: a captured
// corpus on file is what this sequence made, so changing either means capturing again.

#include <cstddef>
#include <cstdint>

namespace tabrix::core::test {

class CaseRandom {
 public:
  CaseRandom() = default;
  /// Another sequence, for generators that print their seed so that a failure can be replayed.
  explicit CaseRandom(std::uint64_t seed) : state_(seed == 0 ? kFixedSeed : seed) {}

  std::uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  std::uint64_t below(std::uint64_t n) { return next() % n; }
  bool chance(std::uint64_t one_in) { return below(one_in) == 0; }
  template <class T, std::size_t N>
  const T& pick(const T (&items)[N]) {
    return items[below(N)];
  }

 private:
  static constexpr std::uint64_t kFixedSeed = 0x9E3779B97F4A7C15u;
  std::uint64_t state_ = kFixedSeed;
};

}  // namespace tabrix::core::test
