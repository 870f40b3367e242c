#include "tabrix-api/state/replay_guard.hpp"

#include <algorithm>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace tabrix::api {

namespace asio = boost::asio;
using qvr::platform::RedisReply;

std::string replay_key(std::string_view id) { return "qzd:jti:" + std::string(id); }

asio::awaitable<bool> ReplayGuard::claim(std::string id, std::int64_t remaining_seconds, std::int64_t now_seconds,
                                         const core::trace::EventDef& redis_failed) {
  if (redis_) {
    std::vector<std::string> command{"SET", replay_key(id), "1", "NX", "EX",
                                     std::to_string(std::max<std::int64_t>(remaining_seconds, 1))};
    auto reply = co_await redis_->command(std::move(command));
    if (reply && reply->type == RedisReply::Type::Status && reply->text == "OK") co_return true;
    if (reply && reply->type == RedisReply::Type::Nil) co_return false;
    const std::string why = !reply ? reply.error().to_string()
                            : reply->type == RedisReply::Type::Error
                                ? "redis answered with an error: " + reply->text
                                : "redis answered SET with neither OK nor nil";
    core::trace::emit_if_enabled(redis_failed, why);
  }
  co_return claim_locally(id, remaining_seconds, now_seconds);
}

bool ReplayGuard::claim_locally(std::string_view id, std::int64_t remaining_seconds, std::int64_t now_seconds) {
  if (local_entries() > kReplaySweepAbove) sweep(now_seconds);
  Shard& shard = shard_of(id);
  const std::unique_lock held(shard.lock);
  const std::int64_t until = now_seconds + remaining_seconds;
  auto [entry, inserted] = shard.until.try_emplace(std::string(id), until);
  if (inserted) return true;
  if (entry->second > now_seconds) return false;
  entry->second = until;
  return true;
}

std::size_t ReplayGuard::local_entries() const {
  std::size_t count = 0;
  for (const Shard& shard : shards_) {
    const std::shared_lock held(shard.lock);
    count += shard.until.size();
  }
  return count;
}

ReplayGuard::Shard& ReplayGuard::shard_of(std::string_view id) {
  return shards_[std::hash<std::string_view>{}(id) % kShards];
}

void ReplayGuard::sweep(std::int64_t now_seconds) {
  for (Shard& shard : shards_) {
    const std::unique_lock held(shard.lock);
    std::erase_if(shard.until, [now_seconds](const auto& entry) { return entry.second <= now_seconds; });
  }
}

}  // namespace tabrix::api
