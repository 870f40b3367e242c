/*
 * Assembles the state that the API's handlers and background tasks share, from one bundle of
 * inputs. The engine is made first because the query store borrows its random source and the
 * access caches are built over it. The stores, limits and queue follow, and one aggregate then
 * takes them over, mostly by move. Whatever is needed after such a move is copied beforehand, and
 * the live runner is installed last, on the finished state.
 */
#include "tabrix-api/server/api_state_build.hpp"

#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

#include "query/live_reader.hpp"
#include "state/row_count_cache.hpp"
#include "access/caches.hpp"
#include "profile/profile_cache.hpp"
#include "query/store.hpp"
#include "tabrix-auth/connector.hpp"
#include "tabrix-auth/trust.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-engine/engine.hpp"

namespace tabrix::api {

ApiState build_api_state(ApiStateInputs inputs) {
  // A reference into `inputs`: it may be read only until the aggregate below moves the settings
  // out, which its first member does.
  const ServerSettings& settings = inputs.settings;
  engine::EngineSettings engine_settings = engine_settings_from(settings);
  engine_settings.run_tag = std::move(inputs.run_tag);
  auto engine = std::make_shared<engine::Engine>(inputs.engine_store, engine_settings, inputs.engine_clock,
                                                 std::move(inputs.random), std::move(inputs.tokens));
  auto revocations =
      std::make_shared<auth::ConnectorRevocationStore>(inputs.trust_store, settings.revocation_file);
  auto trust = std::make_shared<auth::TrustStore>(inputs.trust_store, settings.trust_file);
  std::optional<std::string> served_cell;
  // A setting of white space only counts as no cell: " a " is kept as "a", while "  " leaves
  // `served_cell` unset.
  if (settings.served_cell) {
    const std::string_view cell = core::trim_white_space(*settings.served_cell);
    if (!cell.empty()) served_cell.emplace(cell);
  }
  auto replay_guard = std::make_shared<ReplayGuard>(inputs.bus.redis());
  auto query_store =
      new_query_store(inputs.bus.redis(), settings.query, inputs.engine_clock, engine->random(), inputs.stop);
  std::shared_ptr<qvr::platform::Clock> clock = inputs.clock ? std::move(inputs.clock) : qvr::platform::real_clock();
  // The commit bucket's refill and the permit waits are elapsed times: the state's monotonic clock.
  auto limits = new_limits(settings, clock);
  auto [queue, receiver] = qvr::platform::make_unbounded<core::BusMsg>(inputs.executor);
  // Designated members are initialised in order, so `.engine` has emptied `engine` before
  // `.access` is reached; this second owner is what the caches get. The lifetime below is copied
  // out of the settings for the same reason.
  const std::shared_ptr<engine::Engine> engine_for_access = engine;
  const std::chrono::nanoseconds settings_ttl = settings.access_cache_ttl;
  ApiState state{
      .settings = std::make_shared<const ServerSettings>(std::move(inputs.settings)),
      .engine = std::move(engine),
      .trust = std::move(trust),
      .served_cell = std::move(served_cell),
      .bus = std::move(inputs.bus),
      .hub = inputs.hub ? std::move(inputs.hub) : std::make_shared<ws::WsHub>(clock),
      .replay_guard = std::move(replay_guard),
      .activity = std::make_shared<ActivityThrottle>(kActivityInterval),
      .connector_revocations = std::move(revocations),
      .bus_queue = std::move(queue),
      .bus_queue_receiver = std::make_shared<ForwarderQueueSlot>(std::move(receiver)),
      .desktop = std::make_shared<DesktopState>(),
      .query_store = std::move(query_store),
      .access = std::make_shared<AccessCaches>(engine_for_access, settings_ttl),
      .row_counts = std::make_shared<RowCountCache>(),
      .profiles = std::make_shared<ProfileCache>(),
      .limits = std::move(limits),
      .clock = std::move(clock),
  };
  install_live_runner(state);
  return state;
}

}  // namespace tabrix::api
