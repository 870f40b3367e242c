#pragma once
// The API state (state/api_state.hpp) built once per server from what the server opened: the
// stores, the bus, the settings and the clocks and random sources, with every part of the API
// that the state holds made empty and the API's live reader installed in the engine. The server
// state builds it when it opens; tests and benchmarks build one over stores of their own.

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <stop_token>
#include <string>

#include "platform/clock.hpp"
#include "platform/random.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-api/state/server_settings.hpp"
#include "tabrix-api/ws/hub.hpp"
#include "tabrix-bus/bus.hpp"
#include "tabrix-store/document_store.hpp"

namespace tabrix::api {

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

/// The API state: a new engine over `engine_store` with the run tag and random sources of the
/// inputs, empty trust keys and connector revocations, a socket hub (the given one, else an empty
/// one on `clock`), a replay guard sharing the bus's
/// Redis connection (if any), an empty activity throttle of `kActivityInterval`, a new forwarder
/// queue with its receiving end in the slot, an empty desktop state, a query store on the bus's
/// Redis connection (in process without one) stamped by the engine's clock, empty access caches,
/// an empty row-count cache, an empty profile cache and the request limits of the settings, with the API's live reader
/// installed in the engine (`install_live_runner`). Cannot fail.
[[nodiscard]] ApiState build_api_state(ApiStateInputs inputs);

}  // namespace tabrix::api
