#pragma once
// The API state the Workbench tests run against: a new engine over an in-memory store, a local
// bus, and the query store in process, all stamped by the test's clock.

#include <memory>

#include "platform/blocking_pool.hpp"
#include "tabrix-api/server/api_state_build.hpp"
#include "tabrix-api/state/api_state.hpp"

namespace tabrix::api::test {

inline ApiState workbench_state(const std::shared_ptr<qvr::platform::BlockingPool>& pool,
                                boost::asio::any_io_executor executor, std::shared_ptr<const qvr::platform::Clock> clock) {
  return build_api_state(ApiStateInputs{.settings = default_server_settings(),
                                        .engine_store = store::DocumentStore::memory(pool),
                                        .trust_store = store::DocumentStore::memory(pool),
                                        .bus = bus::new_local_bus(),
                                        .executor = std::move(executor),
                                        .engine_clock = std::move(clock),
                                        .hub = nullptr,
                                        .stop = {}});
}

}  // namespace tabrix::api::test
