#include "platform/random.hpp"

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <mutex>
#include <random>
#include <utility>

namespace qvr::platform {
namespace {

/// The 128 bits `high`, `low` with the version (4) and variant (10) bits of a random UUID set.
std::pair<std::uint64_t, std::uint64_t> uuid_v4_bits(std::uint64_t high, std::uint64_t low) {
  high = (high & ~0xF000ULL) | 0x4000ULL;
  low = (low & ~(0xC0ULL << 56)) | (0x80ULL << 56);
  return {high, low};
}

/// Two draws with the version (4) and variant (10) bits of a random UUID set.
std::pair<std::uint64_t, std::uint64_t> uuid_v4_bits(Random& random) {
  const std::uint64_t high = random.bits();
  const std::uint64_t low = random.bits();
  return uuid_v4_bits(high, low);
}

std::string hyphenated_uuid(std::uint64_t high, std::uint64_t low) {
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", high >> 32, (high >> 16) & 0xFFFF, high & 0xFFFF,
                     low >> 48, low & 0xFFFF'FFFF'FFFFULL);
}

class SeededRandom final : public Random {
 public:
  explicit SeededRandom(std::uint64_t seed) : generator_(seed) {}

  std::uint64_t bits() override {
    std::lock_guard lock(mutex_);
    return generator_();
  }

 private:
  std::mutex mutex_;
  std::mt19937_64 generator_;
};

/// 16 bytes of `tokens` with the version (4) and variant (10) bits of a random UUID set.
std::pair<std::uint64_t, std::uint64_t> uuid_v4_bits(TokenSource& tokens) {
  std::array<std::uint8_t, 16> bytes{};
  tokens.fill(bytes);
  // Read in order, as the bytes of a UUID are written: the first eight make the high half.
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    high = (high << 8) | bytes[i];
    low = (low << 8) | bytes[8 + i];
  }
  return uuid_v4_bits(high, low);
}

std::string unhyphenated_uuid(std::uint64_t high, std::uint64_t low) { return fmt::format("{:016x}{:016x}", high, low); }

}  // namespace

std::string secure_uuid(TokenSource& tokens) {
  const auto [high, low] = uuid_v4_bits(tokens);
  return hyphenated_uuid(high, low);
}

std::string secure_uuid_hex(TokenSource& tokens) {
  const auto [high, low] = uuid_v4_bits(tokens);
  return unhyphenated_uuid(high, low);
}

Random::~Random() = default;

std::shared_ptr<Random> seeded_random(std::uint64_t seed) { return std::make_shared<SeededRandom>(seed); }

std::shared_ptr<Random> entropy_random() {
  std::random_device device;
  const std::uint64_t seed = (std::uint64_t{device()} << 32) ^ device();
  return seeded_random(seed);
}

std::uint64_t random_below(Random& random, std::uint64_t bound) {
  // The bounds used here are tiny next to 2^64, so the modulo's bias is far below anything seen.
  return random.bits() % bound;
}

std::string random_uuid(Random& random) {
  const auto [high, low] = uuid_v4_bits(random);
  return hyphenated_uuid(high, low);
}

std::string random_uuid_hex(Random& random) {
  const auto [high, low] = uuid_v4_bits(random);
  return unhyphenated_uuid(high, low);
}

}  // namespace qvr::platform
