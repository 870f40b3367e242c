#pragma once
// The Redis protocol's replies out of the bytes a connection reads: hiredis reads the protocol,
// and each reply it completes is handed out as the client's own value (`from_hiredis`). Bytes may
// come in pieces of any size: a reply split across pieces comes out once it is whole. The first
// protocol error spends the reader. Internal to platform (the connection, and a fuzz target).
//
// Not safe across threads: one connection's reading task uses it.

#include <expected>
#include <optional>
#include <string_view>

#include "platform/redis_client.hpp"

struct redisReader;
struct redisReply;

namespace qvr::platform::detail {

/// A reply as hiredis built it, as the client's value: its type, its text (all bytes) for a
/// status, error or bulk string, its integer, and its elements in order for an array.
[[nodiscard]] RedisReply from_hiredis(const redisReply& reply);

class RedisReplyReader {
 public:
  /// Throws std::bad_alloc when hiredis cannot make its reader.
  RedisReplyReader();
  ~RedisReplyReader();
  RedisReplyReader(const RedisReplyReader&) = delete;
  RedisReplyReader& operator=(const RedisReplyReader&) = delete;

  /// Takes the next bytes the server sent; a protocol error when hiredis refuses them.
  [[nodiscard]] std::expected<void, RedisError> feed(std::string_view bytes);
  /// The next whole reply of the bytes fed so far, nothing until more bytes complete one, or the
  /// protocol error of the bytes; after an error every later call gives it too.
  [[nodiscard]] std::expected<std::optional<RedisReply>, RedisError> next();

 private:
  [[nodiscard]] RedisError protocol_error() const;

  redisReader* reader_;  // owned
};

}  // namespace qvr::platform::detail
