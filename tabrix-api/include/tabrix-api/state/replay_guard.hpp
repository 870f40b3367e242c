#pragma once
// The guard against a one-time token used twice (a session token, a support copy grant): a token's
// id is claimed once, and a second claim of the same id fails while the token lives.
//
// Shared form, with Redis: "SET qzd:jti:{id} 1 NX EX {seconds}", the token's remaining lifetime (at
// least 1 s) as the key's; the single atomic SET decides between replicas. When the command fails
// (an error reply, a broken or timed-out connection) the caller's warning is logged and this
// replica's set decides instead, so that while Redis is unreachable each process may accept one
// use of a token, never more.
//
// Local form, per process: a map from token id to the second (Unix time) until which it counts as
// claimed, over 16 shards of their own lock. A claim first counts every entry; from 4,096 entries on
// it sweeps, shard after shard, every entry whose time has come. An entry whose time has come is
// claimed again as if absent.
//
// Thread safety: shared by every request; a claim of one id is decided under its shard's lock, and
// no lock is held across a suspension or two at once.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/redis_client.hpp"
#include "tabrix-core/trace.hpp"
#include "tabrix-engine/caches/sharded_map.hpp"

namespace tabrix::api {

/// The local set is swept at a claim that finds more entries than this.
inline constexpr std::size_t kReplaySweepAbove = 4095;

class ReplayGuard {
 public:
  /// An empty guard; `redis` is the bus's command connection, none without Redis.
  explicit ReplayGuard(std::optional<qvr::platform::RedisClient> redis) : redis_(std::move(redis)) {}
  ReplayGuard(const ReplayGuard&) = delete;
  ReplayGuard& operator=(const ReplayGuard&) = delete;

  [[nodiscard]] const std::optional<qvr::platform::RedisClient>& redis() const noexcept { return redis_; }

  /// Claims `id` for `remaining_seconds` from `now_seconds` (Unix time): true when claimed now,
  /// false when a claim of it still holds. Redis first when there is one; a failed command logs
  /// `redis_failed` (its one field: `error`) and the local set decides. `redis_failed` must outlive
  /// the returned coroutine.
  [[nodiscard]] boost::asio::awaitable<bool> claim(std::string id, std::int64_t remaining_seconds,
                                                   std::int64_t now_seconds,
                                                   const core::trace::EventDef& redis_failed);

  /// The local set's claim alone, as the header describes (`claim_token_locally`).
  [[nodiscard]] bool claim_locally(std::string_view id, std::int64_t remaining_seconds, std::int64_t now_seconds);

  /// The entries of the local set, swept or not.
  [[nodiscard]] std::size_t local_entries() const;

 private:
  void sweep(std::int64_t now_seconds);

  std::optional<qvr::platform::RedisClient> redis_;
  /// Token id → the second until which its claim holds.
  engine::ShardedMap<std::int64_t, std::string, std::hash<std::string>> until_{std::hash<std::string>{}};
};

/// The Redis key of a claimed token id: "qzd:jti:{id}".
[[nodiscard]] std::string replay_key(std::string_view id);

}  // namespace tabrix::api
