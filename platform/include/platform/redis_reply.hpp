#pragma once
// What a Redis server answers, and why a Redis command gave no answer. The protocol itself is read
// by hiredis inside the client; these are the client's own values, so that no caller sees hiredis.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qvr::platform {

/// One reply of the Redis protocol (RESP 2).
struct RedisReply {
  enum class Type : std::uint8_t {
    Status,   ///< a simple string ("+OK"): `text`
    Error,    ///< an error reply ("-ERR …"): `text`
    Integer,  ///< `integer`
    Bulk,     ///< a bulk string: `text`, any bytes
    Nil,      ///< a null bulk string or array
    Array,    ///< `elements`
  };
  Type type = Type::Nil;
  std::string text;
  std::int64_t integer = 0;
  std::vector<RedisReply> elements;
  friend bool operator==(const RedisReply&, const RedisReply&) = default;
};

/// Why a command or subscription gave no reply.
struct RedisError {
  enum class Kind : std::uint8_t {
    Url,       ///< the Redis URL does not parse
    Connect,   ///< no connection could be made (resolution, refused, set-up refused)
    Io,        ///< the connection broke, or the server closed it
    Timeout,   ///< no reply within the reply time limit
    Protocol,  ///< the server's bytes are no valid reply, or not the reply the command expects
    Reply,     ///< the reply is an error reply, or of another type than the caller needs
    Closed,    ///< the client or subscription was closed
  };
  Kind kind = Kind::Io;
  /// The whole text, e.g. "no reply from redis within 2000 ms".
  std::string message;

  [[nodiscard]] const std::string& to_string() const noexcept { return message; }
  friend bool operator==(const RedisError&, const RedisError&) = default;

  [[nodiscard]] static RedisError timeout(std::chrono::milliseconds limit);
  [[nodiscard]] static RedisError closed();
};

/// The reply read as a signed 64-bit integer: an integer reply, or a bulk string holding one in
/// decimal ("-12"; no sign "+", spaces or leading zeros other than "0" itself). Anything else is a
/// Reply error naming what came: an error reply quotes its text ("redis answered with an error:
/// ERR …"); a status reply such as "OK" does not convert.
[[nodiscard]] std::expected<std::int64_t, RedisError> reply_integer(const RedisReply& reply);

}  // namespace qvr::platform
