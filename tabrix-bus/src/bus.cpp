/*
 * Delivers bus messages to this process's receivers, either directly or by way of Redis. Without a
 * Redis client, a message goes straight into the local broadcast channel. With one, it is written
 * out, sent with PUBLISH, and returns through the subscriber coroutine that is started with the
 * bus and feeds the same local channel. Publisher and subscriber share the flags in BusShared: one
 * says whether a subscription holds, the other remembers a failed publish until one succeeds.
 */
#include "tabrix-bus/bus.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <string>
#include <utility>
#include <vector>

#include "bus_subscriber.hpp"
#include "log_events.hpp"
#include "tabrix-bus/scope_key.hpp"

namespace tabrix::bus {

std::shared_ptr<BusShared> new_bus_shared() { return std::make_shared<BusShared>(); }

qvr::platform::BroadcastReceiver<core::BusMsg> Bus::subscribe(const asio::any_io_executor& executor) const {
  return local_->subscribe(executor);
}

qvr::platform::BroadcastReceiver<ResyncSignal> Bus::subscribe_resync(const asio::any_io_executor& executor) const {
  return shared_->resync.subscribe(executor);
}

Bus new_local_bus() {
  Bus bus;
  bus.local_ = std::make_shared<qvr::platform::Broadcast<core::BusMsg>>(kLocalChannelCapacity);
  bus.shared_ = new_bus_shared();
  return bus;
}

Bus new_redis_bus(const asio::any_io_executor& executor, qvr::platform::RedisClient redis, std::stop_token stop) {
  Bus bus = new_local_bus();
  bus.redis_.emplace(std::move(redis));
  // The coroutine dereferences the bus's Redis client, so the client must be in place before this
  // copy of the bus is handed over. Nothing awaits the detached task; it ends through `stop`.
  asio::co_spawn(executor, run_bus_subscriber(bus, std::move(stop)), asio::detached);
  return bus;
}

asio::awaitable<void> publish_bus_message(Bus bus, core::BusMsg msg) {
  if (!bus.redis()) {
    bus.local()->send(std::move(msg));
    co_return;
  }
  BusShared& shared = *bus.shared();
  // Works on a copy, because `msg` itself is still needed if it has to be delivered locally after
  // the reply.
  std::string payload = core::write_bus_msg(msg);
  shared.serialized.fetch_add(1, std::memory_order_relaxed);
  // Read before the publish: a subscription that holds now receives the message back from Redis.
  const bool subscribed = shared.redis_subscribed.load();
  std::vector<std::string> command{"PUBLISH", scope_key(msg), std::move(payload)};
  auto reply = co_await bus.redis()->command(std::move(command));
  // A failed command and a reply that is not an integer both become an error here, so either one
  // leads to local delivery.
  std::expected<std::int64_t, qvr::platform::RedisError> receivers =
      reply ? qvr::platform::reply_integer(*reply) : std::unexpected(std::move(reply.error()));
  if (!receivers) {
    log_events::redis_publish_failed(receivers.error().to_string());
    shared.redis_failed.store(true);
    bus.local()->send(std::move(msg));
    co_return;
  }
  // The exchange lets just one of several publishes that succeed after a failure see true, so they
  // send one resync between them.
  if (shared.redis_failed.exchange(false)) bus_resync_reload_sockets(shared, kRedisReachableAgain);
  if (!subscribed) bus.local()->send(std::move(msg));
}

void bus_resync_reload_sockets(BusShared& shared, std::string_view why) {
  log_events::bus_resync(why);
  shared.resync.send(ResyncSignal{});
}

}  // namespace tabrix::bus
