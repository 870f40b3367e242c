#pragma once
// The guard against a one-time token used twice: this replica's set of token ids already used,
// and the Redis connection through which replicas share them when Redis is configured. The claim
// itself (Redis first, the local set when Redis fails or is absent) comes with the session
// exchange, its first user; until then the guard is built empty and held by the API state.
//
// Thread safety: shared by every request; the set has its own lock.

#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include "platform/redis_client.hpp"

namespace tabrix::api {

class ReplayGuard {
 public:
  /// An empty guard; `redis` is the bus's command connection, none without Redis.
  explicit ReplayGuard(std::optional<qvr::platform::RedisClient> redis) : redis_(std::move(redis)) {}
  ReplayGuard(const ReplayGuard&) = delete;
  ReplayGuard& operator=(const ReplayGuard&) = delete;

  [[nodiscard]] const std::optional<qvr::platform::RedisClient>& redis() const noexcept { return redis_; }

 private:
  std::optional<qvr::platform::RedisClient> redis_;
  /// The token ids used on this replica; filled by the claim.
  std::mutex mutex_;
  std::unordered_set<std::string> used_;
};

}  // namespace tabrix::api
