#pragma once
// The engine's one source of randomness: run ids and names, the spread of retry pauses. Passed in,
// so that a test fixes what would be random and two engines with the same source draw the same.

#include <cstdint>
#include <memory>
#include <string>

namespace tabrix::engine {

/// Uniformly random bits. Implementations are safe to call from several threads at once.
class Random {
 public:
  virtual ~Random();
  /// 64 fresh random bits.
  [[nodiscard]] virtual std::uint64_t bits() = 0;
};

/// A pseudo-random generator started from `seed`: the same seed gives the same sequence. Shared
/// by its callers, guarded by a mutex.
[[nodiscard]] std::shared_ptr<Random> seeded_random(std::uint64_t seed);

/// A `seeded_random` started from the machine's entropy; what a server's engine draws from.
[[nodiscard]] std::shared_ptr<Random> entropy_random();

/// A number below `bound` (which must be above 0) from `random`'s next bits.
[[nodiscard]] std::uint64_t random_below(Random& random, std::uint64_t bound);

/// A random version-4 UUID from two draws of `random`, in its 36-character hyphenated lower-case
/// form ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", y one of 8, 9, a, b).
[[nodiscard]] std::string random_uuid(Random& random);

/// A random version-4 UUID from `random`, as 32 lower-case hex digits without hyphens: the name of
/// a commit and of the files only its writer may write.
[[nodiscard]] std::string random_uuid_hex(Random& random);

}  // namespace tabrix::engine
