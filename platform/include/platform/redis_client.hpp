#pragma once
// The Redis client: hiredis reads and writes the protocol, Asio carries the bytes. A process holds
// one `RedisClient` (its command connection, shared by every caller) and, where it listens to
// published messages, one `RedisSubscription` (a connection of its own, as Redis requires for a
// subscriber).
//
// Command connection. Opened by the first command, not before; commands from any number of tasks
// are written in the order they reach the connection and matched to replies in that order. Every
// command waits at most the reply time limit, counted from the call and covering the connection's
// opening: a server that hangs cannot stall a caller longer than that. A time-out, a broken
// connection or a protocol error fails the connection, every command waiting on it gets the error,
// and the next command opens a new one; nothing is retried here.
//
// Set-up on every new connection, before any command: "AUTH" with the URL's password (and user)
// when it has one, then "SELECT" of its database when not 0. A refusal fails the connection.
//
// Threads: a `RedisClient` is a cheap handle; copies share the connection. Commands may be awaited
// from any task on any executor. The connection's own work runs on a strand of the executor given
// at creation, which must run for as long as the client is used.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"
#include "platform/redis_reply.hpp"

namespace qvr::platform {

/// Where a Redis server is and how to log in to it.
struct RedisEndpoint {
  std::string host;                     ///< a name, an IPv4 address or an IPv6 address (no brackets)
  std::uint16_t port = 6379;
  std::uint32_t database = 0;
  std::optional<std::string> user;      ///< for AUTH with a user name (Redis 6 ACLs)
  std::optional<std::string> password;  ///< AUTH when present
  friend bool operator==(const RedisEndpoint&, const RedisEndpoint&) = default;
};

/// Reads "redis://[[user][:password]@]host[:port][/database]": the scheme in any case, the host
/// required (an IPv6 address in brackets), user and password percent-decoded, a port from 1 to
/// 65535, a database number below 2^31; a path of "/" alone is database 0. Query, fragment and any
/// other scheme (also "rediss", TLS) are refused: a Url error "invalid redis url: {why}" that never
/// quotes the password.
[[nodiscard]] std::expected<RedisEndpoint, RedisError> parse_redis_url(std::string_view url);

/// How a client reaches its server.
struct RedisOptions {
  RedisEndpoint endpoint;
  /// How long any one command, or a subscription's confirmation, may wait for its reply.
  std::chrono::milliseconds reply_timeout{2000};
};

namespace detail {
struct RedisClientState;
}

class RedisClient {
 public:
  /// A client of `options.endpoint`, opening its connection on `executor` at the first command;
  /// time limits are read on `clock`.
  RedisClient(const asio::any_io_executor& executor, RedisOptions options, std::shared_ptr<Clock> clock);

  /// Runs one command (its name and arguments, each any bytes) and gives the server's reply, an
  /// error reply included; or why there is none. Never waits longer than the reply time limit.
  [[nodiscard]] asio::awaitable<std::expected<RedisReply, RedisError>> command(std::vector<std::string> args) const;

  /// Fails the connection (if open) as closed, and every later command with it: a command that
  /// opened a new connection after its owner closed the client would keep the runtime, and so the
  /// program, alive for good.
  void close() const;

  [[nodiscard]] const RedisOptions& options() const noexcept;
  [[nodiscard]] const std::shared_ptr<Clock>& clock() const noexcept;
  [[nodiscard]] asio::any_io_executor executor() const;

 private:
  std::shared_ptr<detail::RedisClientState> state_;
};

/// One subscriber connection: opened by `open`, which waits (within the reply time limit) until
/// the server has confirmed every pattern, then read message by message. A subscription never
/// reopens itself; its owner opens a new one after a failure. Move-only; dropping it closes the
/// connection. Belongs to one task at a time.
class RedisSubscription {
 public:
  /// One published message.
  struct Message {
    std::string pattern;  ///< the pattern it matched
    std::string channel;
    std::string payload;
    friend bool operator==(const Message&, const Message&) = default;
  };

  /// Connects to `options.endpoint` (its own connection, on a strand of `executor`) and subscribes
  /// to `patterns` ("PSUBSCRIBE"). A reply other than the confirmation of each pattern in turn is a
  /// Protocol error.
  [[nodiscard]] static asio::awaitable<std::expected<RedisSubscription, RedisError>> open(
      const asio::any_io_executor& executor, const RedisOptions& options, std::shared_ptr<Clock> clock,
      std::vector<std::string> patterns);

  /// The next published message, however long it takes to come; nothing when `stop` was requested
  /// first. An error once the connection failed (and from then on).
  [[nodiscard]] asio::awaitable<std::expected<std::optional<Message>, RedisError>> next(std::stop_token stop = {});

  /// A subscription without a connection: `next` gives a Closed error.
  RedisSubscription() noexcept;
  RedisSubscription(RedisSubscription&&) noexcept;
  RedisSubscription& operator=(RedisSubscription&&) noexcept;
  ~RedisSubscription();

  struct State;

 private:
  explicit RedisSubscription(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace qvr::platform
