/*
 * Defines the bus's log events and the functions that emit them. Each definition fixes the level,
 * target, message and field names, and its function supplies just the values, passing them on with
 * the definition so that the tracing code can check whether the event is enabled.
 */
#include "log_events.hpp"

namespace tabrix::bus::log_events {
namespace {

using core::trace::emit_if_enabled;
using core::trace::EventDef;
using core::trace::Level;

constexpr std::string_view kBusTarget = "tabrix_bus";
constexpr std::string_view kError[] = {"error"};
constexpr std::string_view kWhy[] = {"why"};
// The names pair with the values by position, so this order must match the arguments in
// bus_message_unreadable: channel first, then error.
constexpr std::string_view kChannelError[] = {"channel", "error"};

}  // namespace

// A constexpr variable at namespace scope normally has internal linkage. The extern declaration in
// the header gives these definitions external linkage, which is why they stand outside the unnamed
// namespace.
constexpr EventDef kRedisPublishFailed{Level::Warn, kBusTarget, "redis publish failed; delivering locally only",
                                       kError, __FILE__, __LINE__};
constexpr EventDef kBusResync{Level::Info, kBusTarget, "bus resync: telling this process's sockets to reload", kWhy,
                              __FILE__, __LINE__};
constexpr EventDef kRedisSubscriptionFailed{Level::Warn, kBusTarget,
                                            "redis subscription failed; publishes deliver locally until it is back",
                                            kError, __FILE__, __LINE__};
constexpr EventDef kBusMessageUnreadable{Level::Warn, kBusTarget, "a bus message from redis did not read; dropped",
                                         kChannelError, __FILE__, __LINE__};

void redis_publish_failed(std::string_view error) { emit_if_enabled(kRedisPublishFailed, error); }

void bus_resync(std::string_view why) { emit_if_enabled(kBusResync, why); }

void redis_subscription_failed(std::string_view error) { emit_if_enabled(kRedisSubscriptionFailed, error); }

void bus_message_unreadable(std::string_view channel, std::string_view error) {
  emit_if_enabled(kBusMessageUnreadable, channel, error);
}

}  // namespace tabrix::bus::log_events
