#pragma once
// The message bus: how the parts of the server (the engine event forwarder, trust announcements,
// the lock sweep, WebSocket sessions, route handlers) hand `BusMsg` values to the tasks that act
// on them (above all the WebSocket hub), in this process and in the other processes of the same
// service.
//
// In-process delivery is a lossy broadcast channel of 8192 messages (platform/broadcast.hpp): a
// send never waits; each receiver gets, in send order, every message sent after it subscribed; one
// that falls further behind is told how many it missed; a message sent while nobody is subscribed
// is lost. The bus keeps no receiver of its own.
//
// Local bus (`new_local_bus`, the desktop's and the default): a publish moves the message into the
// local channel, never serialized.
//
// Redis bus (`new_redis_bus`, when a Redis URL is configured): a publish serializes the message
// once (`write_bus_msg`) and runs "PUBLISH {scope_key} {json}" on the process's command connection.
// A subscriber task of the bus holds a subscription of its own ("PSUBSCRIBE tabrix:*") and feeds
// every payload it receives, read with `read_bus_msg`, into the local channel, so that each process,
// the publisher too, receives every message once. While that subscription is not confirmed (not yet
// made, or broken), a successful publish also delivers locally; around the moment a subscription
// is made or lost a message may arrive twice or not at all, which the resync that follows every
// resubscription covers. A publish whose command fails, times out or answers with no integer logs
// WARN `tabrix_bus` "redis publish failed; delivering locally only" (field `error`), marks Redis
// failed and delivers locally. The first publish that succeeds after a failure clears the mark and
// tells this process's sockets to reload (`bus_resync_reload_sockets`, reason "redis is reachable
// again after a failed publish"): one signal per recovery however many publishes race it, the
// mark being swapped atomically. A subscription made after a failed or broken one sends its own
// resync (reason "the redis subscription is back after a break"), since this process missed what
// others published meanwhile. Recovery is noticed only by a later publish or by the subscriber's
// retry, once a second; nothing else probes Redis.
//
// A message's serialization cannot fail (a non-finite number is written as null), so no publish
// is ever dropped for it. Publishing never fails from the caller's point of view.
//
// Threads: a `Bus` is a handle; copies share the channels, the failure mark and the Redis client.
// Publishes may run from any number of tasks at once; the bus takes no lock of its own.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>

#include "platform/broadcast.hpp"
#include "platform/redis_client.hpp"
#include "tabrix-core/workspace/bus_msg.hpp"

namespace tabrix::bus {

namespace asio = boost::asio;

/// The capacity of the local channel.
inline constexpr std::size_t kLocalChannelCapacity = 8192;
/// The capacity of the resync channel.
inline constexpr std::size_t kResyncChannelCapacity = 16;
/// The subscriber's pattern: every scope key.
inline constexpr std::string_view kScopePattern = "tabrix:*";
/// How long the subscriber waits before it subscribes again after a failure.
inline constexpr std::chrono::seconds kResubscribeDelay{1};
/// The resync reason of the first successful publish after a failed one.
inline constexpr std::string_view kRedisReachableAgain = "redis is reachable again after a failed publish";
/// The resync reason of a subscription made after a failed or broken one.
inline constexpr std::string_view kRedisResubscribed = "the redis subscription is back after a break";

/// One signal on the resync channel: this process's sockets are to reload.
struct ResyncSignal {
  friend bool operator==(const ResyncSignal&, const ResyncSignal&) = default;
};

/// What a bus and its copies share besides the local channel. Safe to use from any thread.
struct BusShared {
  /// The resync channel (16 signals), without a receiver of its own.
  qvr::platform::Broadcast<ResyncSignal> resync{kResyncChannelCapacity};
  /// The last Redis publish that finished failed, and none has succeeded since.
  std::atomic<bool> redis_failed{false};
  /// The bus's subscriber holds a confirmed subscription to every scope key.
  std::atomic<bool> redis_subscribed{false};
  /// How many messages the bus has serialized: none on a local bus, one per publish with Redis.
  std::atomic<std::uint64_t> serialized{0};
};

/// A new `BusShared`: no resync receiver, Redis not failed, not subscribed.
[[nodiscard]] std::shared_ptr<BusShared> new_bus_shared();

class Bus {
 public:
  /// A receiver of every message published from now on, waking its task on `executor`.
  [[nodiscard]] qvr::platform::BroadcastReceiver<core::BusMsg> subscribe(const asio::any_io_executor& executor) const;
  /// A receiver of the resync signals sent from now on.
  [[nodiscard]] qvr::platform::BroadcastReceiver<ResyncSignal> subscribe_resync(
      const asio::any_io_executor& executor) const;

  [[nodiscard]] bool redis_failed() const noexcept { return shared_->redis_failed.load(); }
  [[nodiscard]] bool redis_subscribed() const noexcept { return shared_->redis_subscribed.load(); }
  /// The Redis command client; none on a local bus.
  [[nodiscard]] const std::optional<qvr::platform::RedisClient>& redis() const noexcept { return redis_; }
  [[nodiscard]] const std::shared_ptr<BusShared>& shared() const noexcept { return shared_; }
  [[nodiscard]] const std::shared_ptr<qvr::platform::Broadcast<core::BusMsg>>& local() const noexcept {
    return local_;
  }

 private:
  friend Bus new_local_bus();
  friend Bus new_redis_bus(const asio::any_io_executor& executor, qvr::platform::RedisClient redis,
                           std::stop_token stop);
  Bus() = default;

  std::shared_ptr<qvr::platform::Broadcast<core::BusMsg>> local_;
  std::shared_ptr<BusShared> shared_;
  std::optional<qvr::platform::RedisClient> redis_;
};

/// A bus without Redis: a new local channel and a new `BusShared`.
[[nodiscard]] Bus new_local_bus();

/// A bus that publishes through `redis` (the process's command connection) and whose subscriber
/// task, started on `executor`, listens on a connection of its own (made from `redis`'s options
/// and clock) until `stop` is requested. The executor must run for as long as the bus is used.
[[nodiscard]] Bus new_redis_bus(const asio::any_io_executor& executor, qvr::platform::RedisClient redis,
                                std::stop_token stop);

/// Publishes `msg` as the header describes. Never fails; with Redis it waits at most the client's
/// reply time limit.
[[nodiscard]] asio::awaitable<void> publish_bus_message(Bus bus, core::BusMsg msg);

/// Logs INFO `tabrix_bus` "bus resync: telling this process's sockets to reload" (field `why`) and
/// sends one signal on the resync channel; with no receiver the signal is lost, silently.
void bus_resync_reload_sockets(BusShared& shared, std::string_view why);

}  // namespace tabrix::bus
