#pragma once
// Fan-out of changes: the background tasks that carry the engine's change notices and the
// forwarder's queue onto the bus, and what arrives on the bus to this process's sockets.
//
// Engine event forwarder. Reads two sources, the engine's events first whenever both have
// something: each engine event is published on the bus as the bus message `engine`; each message
// of the forwarder's queue is published unchanged. Every publish is awaited before the next item is
// taken, so the order of each source is kept on the bus, and a slow publish makes the forwarder
// fall behind the engine's channel (4096 events), never the engine wait: once it reads again it is
// told how many events it missed, logs WARN "engine events lagged" (field `missed`) and goes on
// with the oldest event still held. Nothing is replayed. The engine channel's end ends the task; the
// queue's end (every sender gone) only stops the forwarder from waiting on it.
//
// Resync relay. Every resync signal of the bus, and every report of missed signals, makes the hub
// tell every socket to resync.
//
// Bus relay. For each bus message: an `engine` one first lets the engine drop the cached entries its
// event makes stale (`drop_ttl_entries_for_event`; events this process published come back here
// and are applied the same way); then the hub hands the message to the sockets that follow it; then
// for a catalog change the hub checks again every socket's access to the reports, then to the
// datasets, of that workspace. A report of missed messages logs WARN "bus lagged; telling every
// socket to resync" (field `missed`) and makes the hub tell every socket to resync.
//
// Lock sweep. Every `kSweepPeriod` on the clock, the first at once: presence not refreshed for
// 60 s or more is pruned (each report that lost some gets a fresh list), then every mirrored edit
// lock whose expiry has passed by the engine's clock is looked up in its stored document (without
// taking the lock): no live holder there publishes a `lock` without holder, so every process
// learns the report is free; a holder still live (renewed by another process) only moves the
// mirrored expiry, publishing nothing; a document that cannot be read or decoded logs WARN "lock
// sweep read failed" (field `error`) and is tried again at the next sweep, the other reports going
// on.
//
// Every task handles one item at a time and ends when its channel ends or its stop signal is
// requested (checked before each item and while it waits); a stop does not cut a publish short.
// Each task's subscription is taken when the task is started, before it first runs, so nothing sent
// after `start_background` returns is missed for want of a receiver.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

#include "platform/broadcast.hpp"
#include "platform/clock.hpp"
#include "platform/unbounded.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-api/state/socket_hub.hpp"
#include "tabrix-bus/bus.hpp"
#include "tabrix-core/workspace/bus_msg.hpp"
#include "tabrix-engine/engine.hpp"

namespace tabrix::api {

/// How the forwarder publishes one message; `bus::publish_bus_message` on the state's bus.
using BusPublisher = std::function<boost::asio::awaitable<void>(core::BusMsg)>;

/// The engine event forwarder over `events` and `queue`, until the engine channel ends or `stop`.
[[nodiscard]] boost::asio::awaitable<void> run_engine_event_forwarder(
    engine::EngineEventReceiver events, qvr::platform::UnboundedReceiver<core::BusMsg> queue,
    BusPublisher publish, std::stop_token stop);

/// The resync relay over `signals`, until the channel ends or `stop`.
[[nodiscard]] boost::asio::awaitable<void> run_resync_relay(
    qvr::platform::BroadcastReceiver<bus::ResyncSignal> signals, std::shared_ptr<SocketHub> hub,
    std::stop_token stop);

/// The bus relay over `messages`, handing each message to `hub` with `state` (whose engine drops
/// its caches first), until the channel ends or `stop`.
[[nodiscard]] boost::asio::awaitable<void> run_bus_relay(qvr::platform::BroadcastReceiver<core::BusMsg> messages,
                                                         ApiState state, std::shared_ptr<SocketHub> hub,
                                                         std::stop_token stop);

/// How often the lock sweep runs.
inline constexpr std::chrono::seconds kSweepPeriod{15};

/// One pass of the lock sweep over the state's hub.
[[nodiscard]] boost::asio::awaitable<void> sweep_presence_and_locks(const ApiState& state);

/// The lock sweep, every `kSweepPeriod` on `clock`, until `stop`.
[[nodiscard]] boost::asio::awaitable<void> run_lock_sweep(ApiState state, std::shared_ptr<qvr::platform::Clock> clock,
                                                          std::stop_token stop);

/// Starts the state's background tasks on `executor`, in this order: the engine event forwarder
/// (taking the queue's receiving end from its slot), the resync relay, the bus relay (both over the
/// state's hub), the trust refresh (every `trust_refresh_period` on `clock`, the first at once,
/// each change announced with `publish_api_event`) and the lock sweep on `clock`. Runs once per
/// state: a slot found empty is a programming error that stops the program with
/// "start_background runs once". Each task runs until `stop` is requested.
void start_background(const ApiState& state, const boost::asio::any_io_executor& executor,
                      std::shared_ptr<qvr::platform::Clock> clock, std::stop_token stop);

}  // namespace tabrix::api
