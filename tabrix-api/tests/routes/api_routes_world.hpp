/*
 * Builds the state first, hands it the desktop, and only then makes the handlers and the
 * application from it, so that requests meet one shared set of stores, bus and clock. The
 * constructor does all of this, and a test then works through the public members. Nothing here
 * runs the io context; that is left to the user of the class.
 */
#pragma once
// A real API state and application with every route handler the API mounts, over memory stores,
// the launch-keyed desktop and a manual wall clock at the token tests' time. The route tests build
// on it and add their own requests.

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <utility>

#include <gtest/gtest.h>

#include "credentials/credential_fixture.hpp"
#include "http/app_test_support.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/clock.hpp"
#include "tabrix-api/routes/api_routes.hpp"
#include "tabrix-api/server/api_state_build.hpp"
#include "tabrix-api/server/app.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-bus/bus.hpp"
#include "tabrix-store/document_store.hpp"

namespace tabrix::api::test {

class ApiRoutesWorld {
 public:
  explicit ApiRoutesWorld(ServerSettings settings = default_server_settings())
      : state(build_api_state(ApiStateInputs{.settings = std::move(settings),
                                             .engine_store = store::DocumentStore::memory(pool),
                                             .trust_store = trust_documents,
                                             .bus = bus::new_local_bus(),
                                             .executor = io.get_executor(),
                                             .engine_clock = wall_clock,
                                             .hub = nullptr,
                                             .stop = {}})) {
    // The inputs above carry no desktop, so it is set here, before api_route_handlers receives the
    // state.
    state.desktop = desktop;
    auto built = build_app({state.settings, desktop, api_route_handlers(state), state.trust, wall_clock, nullptr,
                            state.bus});
    // A constructor cannot use the ASSERT macros, which return from the function. A failed build
    // is therefore recorded, app stays null and the test goes on.
    EXPECT_TRUE(built) << (built ? "" : built.error());
    app = built ? *built : nullptr;
  }
  // Runs while every member is still alive, since members are destroyed only after this body ends.
  ~ApiRoutesWorld() { clear_live_runner(state); }
  ApiRoutesWorld(const ApiRoutesWorld&) = delete;
  ApiRoutesWorld& operator=(const ApiRoutesWorld&) = delete;

  // Declaration order matters: state's initializer reads io, pool, trust_documents and wall_clock,
  // so they must stand above it. Destruction runs the other way, so app and state go before the
  // context and pool they were built on.
  boost::asio::io_context io;
  std::shared_ptr<qvr::platform::BlockingPool> pool = std::make_shared<qvr::platform::BlockingPool>(2);
  store::DocumentStore trust_documents = store::DocumentStore::memory(pool);
  std::shared_ptr<qvr::platform::ManualClock> wall_clock = std::make_shared<qvr::platform::ManualClock>(
      std::chrono::system_clock::time_point(std::chrono::seconds(kTokenTime)));
  std::shared_ptr<DesktopState> desktop = keyed_desktop();
  ApiState state;
  std::shared_ptr<const App> app;
};

}  // namespace tabrix::api::test
