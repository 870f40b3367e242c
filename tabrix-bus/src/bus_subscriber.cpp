/*
 * Carries messages from a Redis pattern subscription into the local channel, and keeps that
 * subscription alive. The outer loop opens a subscription, marks it as held, and stays in the
 * relay until it breaks or a stop is requested. While the shared flag is false, publishers deliver
 * locally themselves, so it is raised only once a subscription is open and lowered as soon as the
 * relay returns.
 */
#include "bus_subscriber.hpp"

#include <boost/asio/this_coro.hpp>

#include <string>
#include <utility>
#include <vector>

#include "log_events.hpp"

namespace tabrix::bus {
namespace {

using qvr::platform::RedisError;
using qvr::platform::RedisSubscription;

// A payload that cannot be read is logged and dropped without ending the subscription, so the
// messages after it still arrive.
void deliver_payload(const Bus& bus, const RedisSubscription::Message& message) {
  auto msg = core::read_bus_msg(message.payload);
  if (!msg) {
    log_events::bus_message_unreadable(message.channel, msg.error().to_string());
    return;
  }
  bus.local()->send(std::move(*msg));
}

// Reads the subscription until it fails (its error) or `stop` is requested (nothing).
asio::awaitable<std::optional<RedisError>> relay(const Bus& bus, RedisSubscription& subscription,
                                                 const std::stop_token& stop) {
  for (;;) {
    auto message = co_await subscription.next(stop);
    if (!message) co_return std::move(message.error());
    // A result that holds no message means the wait was stopped, which the caller tells from a
    // failure by the empty optional.
    if (!*message) co_return std::nullopt;
    deliver_payload(bus, **message);
  }
}

}  // namespace

asio::awaitable<void> run_bus_subscriber(Bus bus, std::stop_token stop) {
  const qvr::platform::RedisClient& redis = *bus.redis();
  const auto executor = co_await asio::this_coro::executor;
  BusShared& shared = *bus.shared();
  bool missed = false;  // a subscription failed or broke since one last held
  while (!stop.stop_requested()) {
    std::vector<std::string> patterns{std::string(kScopePattern)};
    auto subscription =
        co_await RedisSubscription::open(executor, redis.options(), redis.clock(), std::move(patterns));
    std::optional<RedisError> failure;
    if (subscription) {
      shared.redis_subscribed.store(true);
      // Messages other processes published during the gap never reached this one, so its sockets
      // are told to reload. The very first subscription skips this unless an earlier attempt to
      // open it failed.
      if (missed) bus_resync_reload_sockets(shared, kRedisResubscribed);
      missed = false;
      failure = co_await relay(bus, *subscription, stop);
      shared.redis_subscribed.store(false);
    } else {
      failure = std::move(subscription.error());
    }
    // Only a requested stop leaves `failure` empty.
    if (!failure) break;
    // Once per outage: the retries that follow stay silent until one holds.
    if (!missed) log_events::redis_subscription_failed(failure->to_string());
    missed = true;
    (void)co_await redis.clock()->wait_for(kResubscribeDelay, stop);
  }
}

}  // namespace tabrix::bus
