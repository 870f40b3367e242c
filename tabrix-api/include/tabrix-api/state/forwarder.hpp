#pragma once
// The engine event forwarder's queue: request handlers hand bus messages to the forwarder, a task
// of the server state that publishes what it reads (`tabrix::bus::publish_bus_message`), so that a
// handler never waits for a publish. The server state owns the queue's sending end; the forwarder
// holds the receiving end, and once it has ended every send comes back.
//
// Safe to call from any thread; never waits.

#include "platform/unbounded.hpp"
#include "tabrix-core/workspace/bus_msg.hpp"

namespace tabrix::api {

/// The sending end of the forwarder's queue.
using ForwarderQueue = qvr::platform::UnboundedSender<core::BusMsg>;

/// Queues `msg` for the forwarder. When the forwarder is gone the message is dropped with WARN
/// `tabrix_api::state` "the engine event forwarder is not running; a bus message was dropped", once
/// per message; the caller carries on either way.
void queue_bus_message(const ForwarderQueue& forwarder, core::BusMsg msg);

}  // namespace tabrix::api
