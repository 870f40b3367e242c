#pragma once
// One connection to a Redis server, shared by the client's commands or owned by one subscription.
// Commands are written in the order they are sent and their replies handed out in the same order;
// on a subscriber connection every reply after the set-up goes to the subscription's queue
// instead. The first failure (connect, I/O, protocol) closes the socket and hands its error to
// every command still waiting; the connection is then spent.
//
// Every member runs on the connection's strand, and so do its reading and writing tasks.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/oneshot.hpp"
#include "platform/redis_client.hpp"
#include "platform/unbounded.hpp"
#include "redis_reader.hpp"

namespace qvr::platform::detail {

using RedisResult = std::expected<RedisReply, RedisError>;
using RedisStrand = asio::strand<asio::any_io_executor>;

class RedisConnection : public std::enable_shared_from_this<RedisConnection> {
 public:
  RedisConnection(RedisStrand strand, RedisEndpoint endpoint);
  ~RedisConnection();
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;

  /// Queues the set-up commands and starts connecting.
  void start();
  /// Queues one command whose reply goes to `waiter`.
  void send(const std::vector<std::string>& args, OneShotSender<RedisResult> waiter);
  /// Queues a subscribing command; from then on every reply goes to `pushes`, and the connection's
  /// failure ends with its error there.
  void send_subscribe(const std::vector<std::string>& args, UnboundedSender<RedisResult> pushes);
  /// Closes the connection with `error` for everyone still waiting; later calls do nothing.
  void fail(RedisError error);
  [[nodiscard]] bool failed() const noexcept { return failed_; }
  [[nodiscard]] const RedisStrand& strand() const noexcept { return strand_; }

 private:
  struct Waiter {
    std::optional<OneShotSender<RedisResult>> reply;  ///< none: a set-up command
    std::string setup;                                ///< the set-up command's name
  };

  // Each task holds the connection alive until it ends.
  asio::awaitable<void> run(std::shared_ptr<RedisConnection> keep_alive);
  asio::awaitable<void> write_queued(std::shared_ptr<RedisConnection> keep_alive);
  void queue(const std::vector<std::string>& args);
  void start_writing();
  void deliver(RedisReply reply);

  RedisStrand strand_;
  RedisEndpoint endpoint_;
  asio::ip::tcp::socket socket_;
  RedisReplyReader reader_;
  std::string out_;      // written once connected, in order
  bool connected_ = false;
  bool writing_ = false;
  bool failed_ = false;
  std::deque<Waiter> waiters_;
  std::optional<UnboundedSender<RedisResult>> pushes_;
};

}  // namespace qvr::platform::detail
