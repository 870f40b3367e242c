#pragma once
// The API state the API's benchmarks work on: a new engine over the store they give, an empty
// trust store in memory, a bus of this process, the machine's clocks and a new socket hub.

#include <boost/asio/io_context.hpp>

#include <memory>
#include <utility>

#include "platform/blocking_pool.hpp"
#include "platform/clock.hpp"
#include "tabrix-api/server/api_state_build.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-bus/bus.hpp"
#include "tabrix-core/workspace/principal.hpp"
#include "tabrix-store/document_store.hpp"

namespace tabrix::bench {

/// The state over `engine_store` under `settings`, its forwarder waking on `io`.
inline api::ApiState bench_api_state(api::ServerSettings settings, store::DocumentStore engine_store,
                                     const std::shared_ptr<qvr::platform::BlockingPool>& pool,
                                     boost::asio::io_context& io) {
  return api::build_api_state(api::ApiStateInputs{.settings = std::move(settings),
                                                  .engine_store = std::move(engine_store),
                                                  .trust_store = store::DocumentStore::memory(pool),
                                                  .bus = bus::new_local_bus(),
                                                  .executor = io.get_executor(),
                                                  .engine_clock = qvr::platform::real_clock(),
                                                  .hub = nullptr,
                                                  .stop = {}});
}

/// The person at this computer the benchmarks run as: user 1, "You", owner of `workspace`.
inline core::Principal bench_owner(std::uint64_t workspace) {
  core::Principal you;
  you.user_id = 1;
  you.name = "You";
  you.memberships = {{workspace, core::AccountRole::Owner, std::nullopt, false, std::nullopt}};
  return you;
}

}  // namespace tabrix::bench
