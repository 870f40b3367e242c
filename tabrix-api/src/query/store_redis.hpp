#pragma once
// How the query store talks to Redis: pipelines over the shared command connection, and readers
// of the replies it expects, each turning any other reply into the error the store answers with.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/redis_client.hpp"

namespace tabrix::api {

using RedisResult = std::expected<qvr::platform::RedisReply, qvr::platform::RedisError>;
using RedisCommand = std::vector<std::string>;

/// One command of `args` (texts, string views or string literals), for calls inside `co_await`
/// expressions, where g++ 12 cannot take a braced list.
template <class... Args>
[[nodiscard]] RedisCommand redis_args(Args&&... args) {
  return RedisCommand{std::string(std::forward<Args>(args))...};
}

/// Sends `commands` one after another without waiting for each reply (they reach the connection
/// in this order, so a command may rely on the ones before it) and gives their results in order.
[[nodiscard]] boost::asio::awaitable<std::vector<RedisResult>> redis_pipeline(const qvr::platform::RedisClient& redis,
                                                                              std::vector<RedisCommand> commands);

/// A bulk string's bytes, or none for nil (GET, HGET).
[[nodiscard]] std::expected<std::optional<std::string>, qvr::platform::RedisError> reply_bulk_or_nil(
    RedisResult result);
/// The bulk strings of an array reply (HKEYS, HVALS, HGETALL).
[[nodiscard]] std::expected<std::vector<std::string>, qvr::platform::RedisError> reply_bulks(RedisResult result);
/// An integer reply (INCR, TTL, EVAL, PUBLISH, HDEL).
[[nodiscard]] std::expected<std::int64_t, qvr::platform::RedisError> reply_int(RedisResult result);
/// True for "+OK", false for nil (SET with NX).
[[nodiscard]] std::expected<bool, qvr::platform::RedisError> reply_ok_or_nil(RedisResult result);

/// SCAN's reply: the next cursor and the keys of this step.
struct ScanStep {
  std::string cursor;
  std::vector<std::string> keys;
};
[[nodiscard]] std::expected<ScanStep, qvr::platform::RedisError> reply_scan(RedisResult result);

}  // namespace tabrix::api
