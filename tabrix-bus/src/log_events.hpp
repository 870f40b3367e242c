#pragma once
// The bus's log events: failed publishes, resyncs, and the subscriber's failures and unreadable
// messages. Each event has a fixed level, target, message and field list (its definition below);
// its one emitting entry takes the field values and hands them to the tracing facility when the
// event is enabled.
//
// Safe to call from any thread.

#include <string_view>

#include "tabrix-core/trace.hpp"

namespace tabrix::bus::log_events {

/// WARN `tabrix_bus` "redis publish failed; delivering locally only": error.
extern const core::trace::EventDef kRedisPublishFailed;
void redis_publish_failed(std::string_view error);

/// INFO `tabrix_bus` "bus resync: telling this process's sockets to reload": why.
extern const core::trace::EventDef kBusResync;
void bus_resync(std::string_view why);

/// WARN `tabrix_bus` "redis subscription failed; publishes deliver locally until it is back":
/// error. Logged once per outage, not at every retry.
extern const core::trace::EventDef kRedisSubscriptionFailed;
void redis_subscription_failed(std::string_view error);

/// WARN `tabrix_bus` "a bus message from redis did not read; dropped": channel, error.
extern const core::trace::EventDef kBusMessageUnreadable;
void bus_message_unreadable(std::string_view channel, std::string_view error);

}  // namespace tabrix::bus::log_events
