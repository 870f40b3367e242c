/*
 * Lets an id be claimed once until its time runs out, in Redis when there is a client and
 * otherwise in a map of this process. An error or an unexpected reply from Redis is reported and
 * the claim goes to the map, which knows only the claims made through it.
 */
#include "tabrix-api/state/replay_guard.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace tabrix::api {

namespace asio = boost::asio;
using qvr::platform::RedisReply;

std::string replay_key(std::string_view id) { return "qzd:jti:" + std::string(id); }

asio::awaitable<bool> ReplayGuard::claim(std::string id, std::int64_t remaining_seconds, std::int64_t now_seconds,
                                         const core::trace::EventDef& redis_failed) {
  if (redis_) {
    // NX sets the key only if it is absent, which makes look and claim one step. Redis refuses an
    // EX of zero or less, hence at least 1.
    std::vector<std::string> command{"SET", replay_key(id), "1", "NX", "EX",
                                     std::to_string(std::max<std::int64_t>(remaining_seconds, 1))};
    auto reply = co_await redis_->command(std::move(command));
    if (reply && reply->type == RedisReply::Type::Status && reply->text == "OK") co_return true;
    // Nil means the key was there already: a refusal, not a failure, so the map is not asked.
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
  const std::int64_t until = now_seconds + remaining_seconds;
  bool claimed = false;
  until_.update(std::string(id), [&](std::optional<std::int64_t> held) {
    // An id is free again from its end on, the same bound the sweep uses: held until 100, it is
    // refused at 99 and claimed at 100.
    if (held && *held > now_seconds) return held;
    claimed = true;
    return std::optional<std::int64_t>(until);
  });
  return claimed;
}

std::size_t ReplayGuard::local_entries() const { return until_.size(); }

void ReplayGuard::sweep(std::int64_t now_seconds) {
  until_.remove_entries_if([now_seconds](const std::string&, std::int64_t until) { return until <= now_seconds; });
}

}  // namespace tabrix::api
