/*
 * Sends Redis commands in batches and turns raw replies into typed values. The pipeline starts one
 * detached coroutine per command on a shared strand, then waits for the answers through one-shot
 * channels in command order. The reader functions take a result by value, pass a client error
 * through unchanged, and move the payload out when the reply has the expected type. A reply of
 * another type becomes an error of kind Reply.
 */
#include "query/store_redis.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <utility>

#include "platform/oneshot.hpp"

namespace tabrix::api {
namespace {

namespace asio = boost::asio;
using qvr::platform::RedisError;
using qvr::platform::RedisReply;

// Parameters are taken by value because this runs detached: the client, the command and the sender
// must live in the coroutine's own frame.
asio::awaitable<void> send_pipelined(qvr::platform::RedisClient redis, RedisCommand args,
                                     qvr::platform::OneShotSender<RedisResult> reply) {
  reply.send(co_await redis.command(std::move(args)));
}

RedisError unexpected_reply(const RedisReply& reply, std::string_view wanted) {
  // An error reply keeps the server's own text, which says more than the mismatch message below.
  if (reply.type == RedisReply::Type::Error)
    return {RedisError::Kind::Reply, "redis answered with an error: " + reply.text};
  return {RedisError::Kind::Reply, "redis did not answer with " + std::string(wanted)};
}

}  // namespace

asio::awaitable<std::vector<RedisResult>> redis_pipeline(const qvr::platform::RedisClient& redis,
                                                         std::vector<RedisCommand> commands) {
  const auto executor = co_await asio::this_coro::executor;
  // The sends start one after another on one strand, and each hands its command to the client's
  // connection before the next starts, so the server gets them in this order.
  const auto strand = asio::make_strand(executor);
  std::vector<qvr::platform::OneShotReceiver<RedisResult>> replies;
  replies.reserve(commands.size());
  for (RedisCommand& args : commands) {
    // A fresh channel per command makes a receiver's position in replies the command's position in
    // the batch.
    auto [sender, receiver] = qvr::platform::make_oneshot<RedisResult>(executor);
    asio::co_spawn(strand, send_pipelined(redis, std::move(args), std::move(sender)), asio::detached);
    replies.push_back(std::move(receiver));
  }
  std::vector<RedisResult> results;
  results.reserve(replies.size());
  for (auto& reply : replies) {
    auto got = co_await reply.receive();
    // A sender that went away without an answer becomes a closed error, so there is one result per
    // command and callers can index by position.
    results.push_back(got ? std::move(*got) : RedisResult(std::unexpected(RedisError::closed())));
  }
  co_return results;
}

std::expected<std::optional<std::string>, RedisError> reply_bulk_or_nil(RedisResult result) {
  if (!result) return std::unexpected(std::move(result.error()));
  if (result->type == RedisReply::Type::Nil) return std::nullopt;
  if (result->type != RedisReply::Type::Bulk) return std::unexpected(unexpected_reply(*result, "a bulk string"));
  return std::move(result->text);
}

std::expected<std::vector<std::string>, RedisError> reply_bulks(RedisResult result) {
  if (!result) return std::unexpected(std::move(result.error()));
  if (result->type != RedisReply::Type::Array) return std::unexpected(unexpected_reply(*result, "an array"));
  std::vector<std::string> texts;
  texts.reserve(result->elements.size());
  for (RedisReply& element : result->elements) {
    // One element of another type fails the whole array; texts already gathered are dropped.
    if (element.type != RedisReply::Type::Bulk) return std::unexpected(unexpected_reply(element, "bulk strings"));
    texts.push_back(std::move(element.text));
  }
  return texts;
}

std::expected<std::int64_t, RedisError> reply_int(RedisResult result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return qvr::platform::reply_integer(*result);
}

std::expected<bool, RedisError> reply_ok_or_nil(RedisResult result) {
  if (!result) return std::unexpected(std::move(result.error()));
  if (result->type == RedisReply::Type::Nil) return false;
  // A status other than OK falls through to the error, so false means nil and nothing else.
  if (result->type == RedisReply::Type::Status && result->text == "OK") return true;
  return std::unexpected(unexpected_reply(*result, "OK"));
}

std::expected<ScanStep, RedisError> reply_scan(RedisResult result) {
  if (!result) return std::unexpected(std::move(result.error()));
  // The size is tested before the elements are indexed, so a short array ends in the error.
  if (result->type != RedisReply::Type::Array || result->elements.size() != 2 ||
      result->elements[0].type != RedisReply::Type::Bulk)
    return std::unexpected(unexpected_reply(*result, "a cursor and keys"));
  ScanStep step{std::move(result->elements[0].text), {}};
  // The inner array goes through reply_bulks, so a malformed key list fails the step with that
  // reader's error.
  auto keys = reply_bulks(std::move(result->elements[1]));
  if (!keys) return std::unexpected(std::move(keys.error()));
  step.keys = std::move(*keys);
  return step;
}

}  // namespace tabrix::api
