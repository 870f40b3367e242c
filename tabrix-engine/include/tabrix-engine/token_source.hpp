#pragma once
// Where the engine's secrets come from: the bytes of public link tokens, tracked-link tags and
// every other id that lets its holder in. Kept apart from `Random` (random.hpp) on purpose: that
// generator is seeded and its draws show in commit ids and run names, so anything drawn from it
// could be guessed by someone who has seen those. A secret is drawn only from a source of this
// kind, which a test may replace to fix the bytes.

#include <cstdint>
#include <memory>
#include <span>

namespace tabrix::engine {

/// Cryptographically secure random bytes. Implementations are safe to call from several threads
/// at once.
class TokenSource {
 public:
  virtual ~TokenSource();
  /// Fills `out` with fresh random bytes. Never fails: a source that cannot give secure bytes must
  /// not give any, and ends the process instead.
  virtual void fill(std::span<std::uint8_t> out) = 0;
};

/// The operating system's secure generator through OpenSSL's `RAND_bytes`: what a server's engine
/// draws its secrets from. Shared, stateless. Should `RAND_bytes` ever refuse, the process logs
/// the failure and aborts rather than hand out a token that might be guessed (the TLS library it
/// stands in for aborts inside its own `RAND_bytes` in that case).
[[nodiscard]] std::shared_ptr<TokenSource> secure_token_source();

}  // namespace tabrix::engine
