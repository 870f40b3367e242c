#pragma once
// The Redis bus's subscriber task (see bus.hpp): subscribes to every scope key on a connection of
// its own, feeds what it receives into the local channel, and subscribes again a second after each
// failure, until stopped.

#include <boost/asio/awaitable.hpp>

#include <stop_token>

#include "tabrix-bus/bus.hpp"

namespace tabrix::bus {

/// Runs until `stop` is requested; `bus` must have a Redis client.
[[nodiscard]] asio::awaitable<void> run_bus_subscriber(Bus bus, std::stop_token stop);

}  // namespace tabrix::bus
