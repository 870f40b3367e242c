/*
 * Moves changes in both directions between this process and the bus. Engine events and queued
 * messages go out through the forwarder; what comes back from the bus goes through the two relays
 * to the hub and its sockets. The lock sweep closes the gap left by locks that expire without an
 * event. `start_background` starts these loops and the trust refresh, which share the hub, the bus
 * and one stop token.
 */
#include "server/fan_out.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <variant>

#include "credentials/api_events.hpp"
#include "platform/ticker.hpp"
#include "tabrix-api/log_events.hpp"
#include "tabrix-api/ws/hub.hpp"
#include "tabrix-engine/reports/edit_locks.hpp"

namespace tabrix::api {
namespace {

namespace asio = boost::asio;
using qvr::platform::Closed;
using qvr::platform::Lagged;

/// The forwarder's answer to one read of the engine channel: false once the channel has ended.
asio::awaitable<bool> forward_engine_item(std::expected<core::EngineEvent, qvr::platform::RecvError> item,
                                          const BusPublisher& publish) {
  if (item) {
    // A named message: g++ 12 destroys a temporary built inside the co_await expression twice.
    core::BusMsg msg = core::bus::Engine{std::move(*item)};
    // Awaited before the caller takes the next item, which is what keeps the events in order.
    co_await publish(std::move(msg));
    co_return true;
  }
  // A lag is a gap and not an end: the loss is logged and the forwarder goes on. The only other
  // error is taken as the channel's end.
  if (const auto* lagged = std::get_if<Lagged>(&item.error())) {
    log_events::engine_events_lagged(lagged->missed);
    co_return true;
  }
  co_return false;
}

}  // namespace

asio::awaitable<void> run_engine_event_forwarder(engine::EngineEventReceiver events,
                                                 qvr::platform::UnboundedReceiver<core::BusMsg> queue,
                                                 BusPublisher publish, std::stop_token stop) {
  using namespace asio::experimental::awaitable_operators;
  // Turns false once, when the queue has ended, and never back; from then on only the engine's
  // events are read and waited for.
  bool queue_open = true;
  while (!stop.stop_requested()) {
    // Starting over after each event gives the engine priority: a queued message is taken only
    // when no event is waiting.
    if (auto item = events.try_recv()) {
      if (!co_await forward_engine_item(std::move(*item), publish)) co_return;
      continue;
    }
    if (queue_open) {
      if (auto msg = queue.try_recv()) {
        co_await publish(std::move(*msg));
        continue;
      }
      // Asked only after an empty read, so messages still queued when the last sender went are
      // published first.
      queue_open = !queue.ended();
    }
    // Nothing to do: wait for either source. `ready` takes nothing, so the wait that loses the
    // race loses no item; both sources are read again from the top.
    if (queue_open)
      (void)co_await (events.ready(stop) || queue.ready(stop));
    else
      (void)co_await events.ready(stop);
  }
}

asio::awaitable<void> run_resync_relay(qvr::platform::BroadcastReceiver<bus::ResyncSignal> signals,
                                       std::shared_ptr<SocketHub> hub, std::stop_token stop) {
  while (!stop.stop_requested()) {
    auto item = signals.try_recv();
    // Two layers: an empty optional means nothing has arrived yet, while a filled one holds either
    // a signal or the channel's error.
    if (!item) {
      (void)co_await signals.ready(stop);
      continue;
    }
    if (!*item && std::holds_alternative<Closed>(item->error())) co_return;
    // A signal and a report of missed signals mean the same: every socket resyncs.
    hub->resync_all();
  }
}

asio::awaitable<void> run_bus_relay(qvr::platform::BroadcastReceiver<core::BusMsg> messages, ApiState state,
                                    std::shared_ptr<SocketHub> hub, std::stop_token stop) {
  while (!stop.stop_requested()) {
    auto item = messages.try_recv();
    if (!item) {
      (void)co_await messages.ready(stop);
      continue;
    }
    if (!*item) {
      if (std::holds_alternative<Closed>(item->error())) co_return;
      // The missed messages cannot be named, so no single report can be refreshed for them; a
      // resync of every socket covers whatever was lost.
      log_events::bus_lagged(std::get<Lagged>(item->error()).missed);
      hub->resync_all();
      continue;
    }
    const core::BusMsg& msg = **item;
    // Points into `item`, which stays alive to the end of this turn, so it is still valid after
    // the awaits below.
    const auto* engine_msg = std::get_if<core::bus::Engine>(&msg);
    // Before the dispatch: a client that reacts to the message by reading again must not be served
    // the entry the event has just made stale.
    if (engine_msg) engine::drop_ttl_entries_for_event(*state.engine, engine_msg->event);
    co_await hub->dispatch(state, msg);
    if (engine_msg) {
      if (const auto* catalog = std::get_if<core::events::CatalogChanged>(&engine_msg->event)) {
        co_await hub->recheck_reports(state, catalog->tenant);
        co_await hub->recheck_datasets(state, catalog->tenant);
      }
    }
  }
}

asio::awaitable<void> sweep_presence_and_locks(const ApiState& state) {
  ws::WsHub& hub = *state.hub;
  hub.prune_presence();
  const auto now = state.engine->clock().wall_now();
  // The hub holds only a mirror of the locks, so an expiry passed here is a reason to look in the
  // store, not yet proof that the report is free.
  for (const auto& [workspace, report] : hub.expired_locks(now)) {
    auto holder = co_await engine::read_report_lock(*state.engine, workspace, report);
    if (!holder) {
      log_events::lock_sweep_read_failed(holder.error().to_string());
      // Neither the mirror nor the bus is touched, so one unreadable report does not stop the pass
      // over the others.
      continue;
    }
    // The engine counts a holder live only while its expiry lies after its clock: what is left is
    // a lock renewed elsewhere.
    if (*holder) {
      // An expiry that does not convert to a system time leaves the mirrored one as it was.
      if (const auto expires = (*holder)->expires_at.to_sys_time())
        hub.update_lock_expiry(workspace, report,
                               std::chrono::time_point_cast<std::chrono::system_clock::duration>(*expires));
      continue;
    }
    // The release goes out on the bus and not straight to the hub, so this process hears of it
    // through `run_bus_relay` like the others.
    co_await publish_lock_event(state.bus, workspace, report, std::nullopt, std::nullopt);
  }
}

asio::awaitable<void> run_lock_sweep(ApiState state, std::shared_ptr<qvr::platform::Clock> clock,
                                     std::stop_token stop) {
  // `state` is a by-value parameter and lives in this coroutine's frame, so the reference each
  // pass takes stays valid while it is suspended.
  qvr::platform::Ticker ticker(std::move(clock), kSweepPeriod);
  while (co_await ticker.tick(stop)) co_await sweep_presence_and_locks(state);
}

void start_background(const ApiState& state, const asio::any_io_executor& executor,
                      std::shared_ptr<qvr::platform::Clock> clock, std::stop_token stop) {
  // Taking the receiver empties the slot, which is how a second call is noticed.
  auto queue = state.bus_queue_receiver->take();
  if (!queue) {
    std::fputs("start_background runs once\n", stderr);
    std::abort();
  }
  // The callbacks below capture their own copy of the bus, because they outlive this call and its
  // `state` reference.
  bus::Bus bus = state.bus;
  BusPublisher publish = [bus](core::BusMsg msg) { return bus::publish_bus_message(bus, std::move(msg)); };
  // On a strand: the forwarder's two waits race, and the loser's cancellation must not cross
  // threads with the winner's completion.
  asio::co_spawn(asio::make_strand(executor),
                 run_engine_event_forwarder(engine::subscribe_engine_events(*state.engine, executor),
                                            std::move(*queue), std::move(publish), stop),
                 asio::detached);
  // The subscription is an argument, so it exists before the task first runs; messages arriving in
  // between wait in it.
  asio::co_spawn(executor, run_resync_relay(state.bus.subscribe_resync(executor), state.hub, stop), asio::detached);
  asio::co_spawn(executor, run_bus_relay(state.bus.subscribe(executor), state, state.hub, stop), asio::detached);
  auth::TrustAnnouncer announce = [bus](auth::TrustChanges changes) {
    return publish_api_event(bus, std::move(changes));
  };
  asio::co_spawn(executor,
                 auth::refresh_trust_blob(state.trust, std::move(announce), clock,
                                          state.settings->trust_refresh_period, stop),
                 asio::detached);
  // The last use of `clock`, hence the move; the trust refresh above took a copy.
  asio::co_spawn(executor, run_lock_sweep(state, std::move(clock), stop), asio::detached);
}

}  // namespace tabrix::api
