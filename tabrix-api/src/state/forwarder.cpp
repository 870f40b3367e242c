/*
 * Queues a bus message without waiting; one the queue refuses is logged and dropped.
 */
#include "tabrix-api/state/forwarder.hpp"

#include <utility>

#include "tabrix-api/log_events.hpp"

namespace tabrix::api {

void queue_bus_message(const ForwarderQueue& forwarder, core::BusMsg msg) {
  if (!forwarder.send(std::move(msg))) log_events::forwarder_not_running();
}

}  // namespace tabrix::api
