/*
 * Reads a Redis reply as an integer, or makes an error that says what came instead. reply_integer
 * returns an integer reply as it is and parses a bulk string written in canonical decimal;
 * whatever is left goes to not_an_integer, which words the error by reply type.
 */
#include "platform/redis_reply.hpp"

#include <charconv>

namespace qvr::platform {
namespace {

std::string_view type_name(RedisReply::Type type) {
  switch (type) {
    case RedisReply::Type::Status: return "a status";
    case RedisReply::Type::Error: return "an error";
    case RedisReply::Type::Integer: return "an integer";
    case RedisReply::Type::Bulk: return "a bulk string";
    case RedisReply::Type::Nil: return "nil";
    case RedisReply::Type::Array: return "an array";
  }
  return "an unknown reply";
}

RedisError not_an_integer(const RedisReply& reply) {
  std::string message = reply.type == RedisReply::Type::Error
                            ? "redis answered with an error: " + reply.text
                            : "redis answered " + std::string(type_name(reply.type)) + " where an integer was expected";
  // Status and error texts are quoted in the message; for a bulk string only the type is named,
  // not its content.
  if (reply.type == RedisReply::Type::Status) message += " (" + reply.text + ")";
  return {RedisError::Kind::Reply, std::move(message)};
}

// Decimal as Redis writes integers: an optional "-", then digits without a leading zero.
bool canonical_decimal(std::string_view text) {
  const std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return false;
  // "-0" gets past the leading-zero check because its digits are the single "0"; plain "0" is
  // accepted.
  if (text.starts_with('-') && digits == "0") return false;
  return digits.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

RedisError RedisError::timeout(std::chrono::milliseconds limit) {
  return {Kind::Timeout, "no reply from redis within " + std::to_string(limit.count()) + " ms"};
}

RedisError RedisError::closed() { return {Kind::Closed, "the redis connection was closed"}; }

std::expected<std::int64_t, RedisError> reply_integer(const RedisReply& reply) {
  if (reply.type == RedisReply::Type::Integer) return reply.integer;
  if (reply.type == RedisReply::Type::Bulk && canonical_decimal(reply.text)) {
    std::int64_t value = 0;
    const char* end = reply.text.data() + reply.text.size();
    // Canonical text can still be too large: "9223372036854775808" is one past the int64 maximum,
    // so ec is set and the reply becomes an error.
    const auto [at, ec] = std::from_chars(reply.text.data(), end, value);
    if (ec == std::errc() && at == end) return value;
  }
  return std::unexpected(not_an_integer(reply));
}

}  // namespace qvr::platform
