#pragma once
// The API state: the one record that every route handler, socket session and background task of
// the API works on. It bundles the engine with what the API keeps beside it: the settings, the
// trust keys, the bus, the socket hub, the replay guard, the activity throttle, the connector
// revocations, the queue that carries bus messages to the engine event forwarder and the desktop
// state, the Query Workbench's store, the access caches and the request limits. `build_api_state`
// makes it once per server, when the server state opens.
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

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "platform/clock.hpp"
#include "platform/random.hpp"
#include "platform/unbounded.hpp"
#include "tabrix-api/access/caches.hpp"
#include "tabrix-api/query/store.hpp"
#include "tabrix-api/state/activity_throttle.hpp"
#include "tabrix-api/state/desktop_state.hpp"
#include "tabrix-api/state/forwarder.hpp"
#include "tabrix-api/state/limits.hpp"
#include "tabrix-api/state/replay_guard.hpp"
#include "tabrix-api/state/server_settings.hpp"
#include "tabrix-api/ws/hub.hpp"
#include "tabrix-auth/connector.hpp"
#include "tabrix-auth/trust.hpp"
#include "tabrix-bus/bus.hpp"
#include "tabrix-core/workspace/bus_msg.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-store/document_store.hpp"

namespace tabrix::api {

class RowCountCache;
class ProfileCache;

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

/// What the API state is built from.
struct ApiStateInputs {
  ServerSettings settings;
  /// The store the engine reads and writes (the desktop's "routed" store).
  store::DocumentStore engine_store;
  /// The store of the trust blob and the connector revocation file (the desktop's "memory" store).
  store::DocumentStore trust_store;
  bus::Bus bus;
  /// Where the forwarder's queue wakes its receiver.
  boost::asio::any_io_executor executor;
  /// The engine's clocks.
  std::shared_ptr<const qvr::platform::Clock> engine_clock = qvr::platform::real_clock();
  /// The socket hub; none gives a new one on the machine's clock.
  std::shared_ptr<ws::WsHub> hub;
  /// Ends the query store's cancel listener (with Redis only).
  std::stop_token stop;
  /// The monotonic clock of timers and tickers; tests give a manual one.
  std::shared_ptr<qvr::platform::Clock> clock = qvr::platform::real_clock();
  /// The engine's `run_tag`: this run's, which the engine's leases carry; empty: none.
  std::string run_tag = {};
  /// The engine's seeded source (ids that others see, hash keys) and its secure one (secrets);
  /// what the API draws from too. Tests fix them here.
  std::shared_ptr<qvr::platform::Random> random = qvr::platform::entropy_random();
  std::shared_ptr<qvr::platform::TokenSource> tokens = qvr::platform::secure_token_source();
};

/// The engine's settings from the server's: its cache budgets and lifetimes and its home (255,
/// unset, becomes the local home 1; any other number is taken as it is); every other engine
/// setting has its fixed value (engine.hpp).
[[nodiscard]] engine::EngineSettings engine_settings_from(const ServerSettings& settings);

/// The API state: a new engine over `engine_store` with the run tag and random sources of the
/// inputs, empty trust keys and connector revocations, a socket hub (the given one, else an empty
/// one on `clock`), a replay guard sharing the bus's
/// Redis connection (if any), an empty activity throttle of `kActivityInterval`, a new forwarder
/// queue with its receiving end in the slot, an empty desktop state, a query store on the bus's
/// Redis connection (in process without one) stamped by the engine's clock, empty access caches,
/// an empty row-count cache, an empty profile cache and the request limits of the settings, with the API's live reader
/// installed in the engine (`install_live_runner`). Cannot fail.
[[nodiscard]] ApiState build_api_state(ApiStateInputs inputs);

/// A copy sharing every member with `state`.
[[nodiscard]] inline ApiState clone_api_state(const ApiState& state) { return state; }

/// Installs a new live reader of `state` (query/live_reader.hpp) in its engine's live-runner slot,
/// replacing the runner there; nothing without an engine.
void install_live_runner(ApiState& state);

/// Empties the engine's live-runner slot, which ends the cycle between the engine and a runner
/// holding a copy of the API state. Called once the server has stopped serving.
void clear_live_runner(ApiState& state);

// What one installation of the trust blob changed is published by `publish_api_event`
// (credentials/api_events.hpp).

}  // namespace tabrix::api
