#pragma once
// The two sources of randomness, passed in wherever something is drawn so that a test can fix what
// would be random.
//
// `TokenSource` gives the bytes of secrets: tokens, keys and every id that lets its holder in.
// `Random` is seeded: run ids and names, the spread of retry pauses, hash seeds; two holders of
// sources with the same seed draw the same. The two are kept apart on purpose: the seeded draws show
// in commit ids and run names, so anything drawn from `Random` could be guessed by someone who has
// seen those, and a secret is drawn only from a `TokenSource`.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace qvr::platform {

/// Cryptographically secure random bytes. Implementations are safe to call from several threads
/// at once.
class TokenSource {
 public:
  virtual ~TokenSource();
  /// Fills `out` with fresh random bytes. Never fails: a source that cannot give secure bytes must
  /// not give any, and ends the process instead.
  virtual void fill(std::span<std::uint8_t> out) = 0;
};

/// The operating system's secure generator through OpenSSL's `RAND_bytes`: what a server draws its
/// secrets from. Shared, stateless. Should `RAND_bytes` ever refuse, the process logs the failure
/// and aborts rather than hand out a token that might be guessed (the TLS library it stands in for
/// aborts inside its own `RAND_bytes` in that case).
[[nodiscard]] std::shared_ptr<TokenSource> secure_token_source();

/// A random version-4 UUID from 16 bytes of `tokens`, in its 36-character hyphenated lower-case
/// form ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", y one of 8, 9, a, b): an id that lets its holder in.
[[nodiscard]] std::string secure_uuid(TokenSource& tokens);

/// The same UUID as 32 lower-case hex digits without hyphens: the id of a window's label.
[[nodiscard]] std::string secure_uuid_hex(TokenSource& tokens);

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

/// A `seeded_random` started from the machine's entropy; what a server draws from.
[[nodiscard]] std::shared_ptr<Random> entropy_random();

/// A number below `bound` (which must be above 0) from `random`'s next bits.
[[nodiscard]] std::uint64_t random_below(Random& random, std::uint64_t bound);

/// A random version-4 UUID from two draws of `random`, in its 36-character hyphenated lower-case
/// form ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", y one of 8, 9, a, b).
[[nodiscard]] std::string random_uuid(Random& random);

/// A random version-4 UUID from `random`, as 32 lower-case hex digits without hyphens: the name of
/// a commit and of the files only its writer may write.
[[nodiscard]] std::string random_uuid_hex(Random& random);

}  // namespace qvr::platform
