#pragma once
// The API state: the one record that every route handler, socket session and background task of
// the API works on. It bundles the engine with what the API keeps beside it: the settings, the
// trust keys, the bus, the socket hub, the replay guard, the activity throttle, the connector
// revocations, the queue that carries bus messages to the engine event forwarder and the desktop
// state, the Query Workbench's store, the access caches and the request limits. `build_api_state`
// (server/api_state_build.hpp) makes it once per server, when the server state opens.
//
// Copying. Every member but `route_limits` is a shared handle: a copy (`clone_api_state`, or the
// copy constructor) shares everything with the original, and each copy counts one more sender on
// the forwarder's queue, so the queue never ends while a copy lives. Nothing is owned by one copy
// alone; the engine, the hub, the stores and the queue live as long as the last copy.
//
// Live reads. `build_api_state` installs the API's live reader (query/live_reader.hpp) in the
// engine's slot. It holds the engine and the access caches weakly, so it keeps no copy alive; a
// runner installed otherwise that holds a whole copy would make a cycle with the engine. Whoever
// shuts the server down clears the slot (`clear_live_runner`) all the same, so that no live read
// starts once serving has stopped.
//
// Threads: every member is safe to use from any thread of the runtime; the members guard
// themselves, and no lock of this record is held across a suspension point.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/clock.hpp"
#include "platform/unbounded.hpp"
#include "tabrix-api/state/activity_throttle.hpp"
#include "tabrix-api/state/desktop_state.hpp"
#include "tabrix-api/state/forwarder.hpp"
#include "tabrix-api/state/limits.hpp"
#include "tabrix-api/state/replay_guard.hpp"
#include "tabrix-api/state/server_settings.hpp"
#include "tabrix-auth/connector.hpp"
#include "tabrix-auth/trust.hpp"
#include "tabrix-bus/bus.hpp"
#include "tabrix-core/workspace/bus_msg.hpp"
#include "tabrix-engine/engine.hpp"

namespace tabrix::api {

// The members below that other parts of the API define are held by handle only; a user of one
// includes its header (access/caches.hpp, query/store.hpp, ws/hub.hpp, ...).
class AccessCaches;
class QueryStore;
class RowCountCache;
class ProfileCache;
namespace ws {
class WsHub;
}  // namespace ws

/// The interval of the API state's activity throttle: one note per report or dataset an hour.
inline constexpr std::chrono::hours kActivityInterval{1};

/// The slot that holds the receiving end of the forwarder's queue until the engine event forwarder
/// takes it, exactly once. Until then what is queued waits in the queue.
class ForwarderQueueSlot {
 public:
  explicit ForwarderQueueSlot(qvr::platform::UnboundedReceiver<core::BusMsg> receiver)
      : receiver_(std::move(receiver)) {}

  /// The receiving end; nothing when it was taken before.
  [[nodiscard]] std::optional<qvr::platform::UnboundedReceiver<core::BusMsg>> take();

 private:
  std::mutex mutex_;
  std::optional<qvr::platform::UnboundedReceiver<core::BusMsg>> receiver_;
};

struct ApiState {
  /// One shared read-only copy of the server's settings.
  std::shared_ptr<const ServerSettings> settings;
  std::shared_ptr<engine::Engine> engine;
  /// The trust keys and revocations, read from the trust-file store under `trust_file`.
  std::shared_ptr<auth::TrustStore> trust;
  /// The cell this API serves (`served_cell` trimmed of surrounding white space); none when the
  /// setting is absent or blank. Read with the trust keys by the token checks.
  std::optional<std::string> served_cell;
  bus::Bus bus;
  /// This process's sockets, their follows, presence and the mirrored edit locks. It holds no
  /// copy of the state: the relay passes the state to each call.
  std::shared_ptr<ws::WsHub> hub;
  std::shared_ptr<ReplayGuard> replay_guard;
  std::shared_ptr<ActivityThrottle> activity;
  /// Read from the trust-file store under `revocation_file`; nothing enforces them.
  std::shared_ptr<auth::ConnectorRevocationStore> connector_revocations;
  /// The sending end of the forwarder's queue (`queue_bus_message`).
  ForwarderQueue bus_queue;
  std::shared_ptr<ForwarderQueueSlot> bus_queue_receiver;
  std::shared_ptr<DesktopState> desktop;
  /// The Query Workbench's sessions, temp tables and running scripts.
  std::shared_ptr<QueryStore> query_store;
  /// The access decisions' caches, over `engine` and its clock, entries fresh for
  /// `access_cache_ttl`.
  std::shared_ptr<AccessCaches> access;
  /// The query catalog's row counts of filtered readers (state/row_count_cache.hpp).
  std::shared_ptr<RowCountCache> row_counts;
  /// The finished answers of the profile route (profile/profile_cache.hpp).
  std::shared_ptr<ProfileCache> profiles;
  /// The request limits of every tenant and user, counted in this process.
  std::shared_ptr<Limits> limits;
  /// The monotonic clock of the state's timers and tickers (the sockets' deadlines among them).
  std::shared_ptr<qvr::platform::Clock> clock;
  /// The limits of the route whose handler was given this copy, its row's (`api_route_handlers`);
  /// none in any other copy. The route steps take a limit only where these name it.
  RouteLimits route_limits{};
};

/// The engine's settings from the server's: its cache budgets and lifetimes and its home (255,
/// unset, becomes the local home 1; any other number is taken as it is); every other engine
/// setting has its fixed value (engine.hpp).
[[nodiscard]] engine::EngineSettings engine_settings_from(const ServerSettings& settings);

/// A copy sharing every member with `state`.
[[nodiscard]] inline ApiState clone_api_state(const ApiState& state) { return state; }

/// Empties the engine's live-runner slot, which ends the cycle between the engine and a runner
/// holding a copy of the API state. Called once the server has stopped serving.
void clear_live_runner(ApiState& state);

// What one installation of the trust blob changed is published by `publish_api_event`
// (credentials/api_events.hpp).

}  // namespace tabrix::api
