#pragma once
// A token source whose bytes are known beforehand: `first`, `first + 1`, … across all its draws,
// 0 again after 255, with the number of draws counted. For tests that check where the bytes of a
// secret, a key or an id went. Not safe across threads.

#include <cstdint>
#include <span>

#include "platform/random.hpp"

namespace tabrix::core::test {

class CountingTokens final : public qvr::platform::TokenSource {
 public:
  explicit CountingTokens(std::uint8_t first = 0) : next_(first) {}
  void fill(std::span<std::uint8_t> out) override {
    for (std::uint8_t& byte : out) byte = next_++;
    ++draws;
  }
  /// The `fill` calls so far.
  int draws = 0;

 private:
  std::uint8_t next_;
};

}  // namespace tabrix::core::test
