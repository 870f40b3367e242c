#include "tabrix-engine/random.hpp"

#include <fmt/format.h>

#include <mutex>
#include <random>
#include <utility>

namespace tabrix::engine {
namespace {

/// Two draws with the version (4) and variant (10) bits of a random UUID set.
std::pair<std::uint64_t, std::uint64_t> uuid_v4_bits(Random& random) {
  std::uint64_t high = random.bits();
  std::uint64_t low = random.bits();
  high = (high & ~0xF000ULL) | 0x4000ULL;
  low = (low & ~(0xC0ULL << 56)) | (0x80ULL << 56);
  return {high, low};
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

}  // namespace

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
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", high >> 32, (high >> 16) & 0xFFFF, high & 0xFFFF,
                     low >> 48, low & 0xFFFF'FFFF'FFFFULL);
}

std::string random_uuid_hex(Random& random) {
  const auto [high, low] = uuid_v4_bits(random);
  return fmt::format("{:016x}{:016x}", high, low);
}

}  // namespace tabrix::engine
