// The API state: the engine's settings from the server's, the served cell, what a trust change
// publishes, the forwarder queue's slot taken once, and the cycle through the live-runner slot that
// the shutdown breaks.
#include "tabrix-api/server/api_state_build.hpp"
#include "tabrix-api/state/api_state.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "credentials/api_events.hpp"
#include "platform/blocking_pool.hpp"
#include "server/fan_out.hpp"
#include "tabrix-engine/live/live_runner.hpp"
#include "tabrix-testing/async_test_support.hpp"

namespace tabrix::api {
namespace {

namespace asio = boost::asio;

// Holds what every state made here shares: the io context, a one-thread pool and a manual clock.
// Each make() call builds two fresh memory stores and a new local bus, so states of one test share
// no stored data. The tests declare the fixture before the state, so the state goes first and the
// io context whose executor it was given outlives it.
struct StateFixture {
  ApiState make(ServerSettings settings = {}) {
    return build_api_state(ApiStateInputs{.settings = std::move(settings),
                                          .engine_store = store::DocumentStore::memory(pool),
                                          .trust_store = store::DocumentStore::memory(pool),
                                          .bus = bus::new_local_bus(),
                                          .executor = io.get_executor(),
                                          .engine_clock = clock,
                                          .hub = nullptr,
                                          .stop = {}});
  }

  asio::io_context io;
  std::shared_ptr<qvr::platform::BlockingPool> pool = std::make_shared<qvr::platform::BlockingPool>(1);
  std::shared_ptr<qvr::platform::ManualClock> clock = std::make_shared<qvr::platform::ManualClock>(std::chrono::system_clock::time_point{});
};

TEST(ApiState, TheEngineTakesTheCacheSettingsAndTheHomeWith255AsTheLocalOne) {
  // 255 and 1 both end as Local, so 255 is a second spelling and not a value of its own in the
  // engine. 9 comes through as the plain cast: the mapping neither refuses it nor falls back to
  // another home.
  const std::pair<std::uint8_t, core::BindingHome> homes[] = {
      {255, core::BindingHome::Local},
      {0, core::BindingHome::Document},
      {1, core::BindingHome::Local},
      {2, core::BindingHome::Web},
      {9, static_cast<core::BindingHome>(9)},
  };
  for (const auto& [home, expected] : homes) {
    ServerSettings settings;
    settings.home = home;
    EXPECT_EQ(engine_settings_from(settings).home, expected) << int(home);
  }
  StateFixture fixture;
  ServerSettings settings;
  // 3 << 20 is 3,145,728 bytes, unlike the 67,108,864 of default_server_settings(), so an engine
  // that kept that default would fail the check below.
  settings.engine_cache_settings.shared_cache_bytes = 3 << 20;
  settings.engine_cache_settings.document_cache_ttl = std::chrono::seconds(7);
  const ApiState state = fixture.make(settings);
  EXPECT_EQ(state.engine->settings().caches.shared_cache_bytes, 3u << 20);
  EXPECT_EQ(state.engine->settings().caches.document_cache_ttl, std::chrono::seconds(7));
  // The home was left alone in these settings, so this checks what an untouched one becomes once
  // it has gone through the whole build.
  EXPECT_EQ(state.engine->settings().home, core::BindingHome::Local);
}

TEST(ApiState, TheServedCellIsTrimmedAndABlankOneIsNone) {
  // A missing setting and a blank one must end alike, as no cell. In UTF-8 the ideographic space
  // is three bytes, so a trim that looked at single bytes for ASCII blanks would keep it and serve
  // a cell with an invisible name.
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {std::nullopt, std::nullopt},
      {"eu-1", "eu-1"},
      {" \teu-1\n", "eu-1"},
      {"   ", std::nullopt},
      {"\u3000", std::nullopt},  // an ideographic space is white space too
      {"", std::nullopt},
  };
  StateFixture fixture;
  for (const auto& [setting, expected] : cases) {
    ServerSettings settings;
    settings.served_cell = setting;
    EXPECT_EQ(fixture.make(settings).served_cell, expected) << setting.value_or("(none)");
  }
}

/// The bus messages `publish_api_event` publishes for `changes`, as short texts.
std::vector<std::string> announced(const auth::TrustChanges& changes) {
  asio::io_context io;
  const bus::Bus bus = bus::new_local_bus();
  // Subscribed before the publish, so that a receiver is in place when the messages go out.
  auto receiver = bus.subscribe(io.get_executor());
  store::test::run_on(io, publish_api_event(bus, changes));
  std::vector<std::string> out;
  // run_on has returned by now, so the messages are already queued and the loop can drain them
  // without waiting; the first empty try_recv ends it.
  while (auto got = receiver.try_recv()) {
    const core::BusMsg& msg = got->value();
    if (const auto* r = std::get_if<core::bus::Revoked>(&msg))
      out.push_back("revoked " + std::to_string(r->user_id));
    else if (const auto* c = std::get_if<core::bus::ClientRevoked>(&msg))
      out.push_back("clientRevoked " + c->client_id);
    else if (std::holds_alternative<core::bus::RefreshAll>(msg))
      out.push_back("refreshAll");
    else
      out.push_back("other");
  }
  return out;
}

TEST(ApiState, TrustChangesAreAnnouncedUsersThenClientsThenOneRefresh) {
  auth::TrustChanges two_users;
  // The ids go in as 9 then 4, and b before a further down, so that an implementation that sorted
  // them would be caught: the order within a group is the order given.
  two_users.revoked_users = {{9, {}}, {4, {}}};
  EXPECT_EQ(announced(two_users), (std::vector<std::string>{"revoked 9", "revoked 4"}))
      << "the same keys as before: nothing but the revocations";

  auth::TrustChanges all;
  all.revoked_users = {{4, {}}};
  all.revoked_clients = {{"b", {}}, {"a", {}}};
  // The changed keys add a single refreshAll after the revocations, however many of those there
  // are; the case above leaves the flag alone and gets none.
  all.report_keys_changed = true;
  EXPECT_EQ(announced(all), (std::vector<std::string>{"revoked 4", "clientRevoked b", "clientRevoked a", "refreshAll"}));

  EXPECT_TRUE(announced(auth::TrustChanges{}).empty());
}

TEST(ApiStateDeathTest, TheBackgroundTasksStartOncePerState) {
  // The threadsafe style runs the test anew in a fresh process for the death check. A plain fork
  // would copy just the calling thread, which is risky in a process that has other threads, such
  // as a pool's.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  StateFixture fixture;
  const ApiState state = fixture.make();
  std::stop_source stop;
  auto clock = std::make_shared<qvr::platform::ManualClock>();
  start_background(state, fixture.io.get_executor(), clock, stop.get_token());
  // The second start goes through a clone, so the guard has to be shared by the copies of a state;
  // a flag copied by value would let this call pass.
  EXPECT_DEATH(start_background(clone_api_state(state), fixture.io.get_executor(), clock, stop.get_token()),
               "start_background runs once");
  // run() returns once no work is left, and nothing advances this clock, so the stop has to come
  // first for the started tasks to end.
  stop.request_stop();
  fixture.io.run();
}

/// A live runner holding a copy of the API state, as the query side's does.
class StateHoldingRunner final : public engine::LiveRunner {
 public:
  // The copy closes a ring: the engine owns the runner, the runner owns this state, and the state
  // owns the engine.
  explicit StateHoldingRunner(ApiState state) : state_(std::move(state)) {}
  asio::awaitable<std::expected<std::shared_ptr<const engine::LiveRows>, engine::EngineError>> run(
      engine::ReadScope, std::uint64_t, std::uint64_t, std::shared_ptr<const core::DatasetSchema>) override {
    // Empty rows are enough, since the test is about who owns the runner and does not call run().
    co_return engine::build_live_rows({}, 0, {});
  }

 private:
  ApiState state_;
};

TEST(ApiState, ARunnerHoldingTheStateKeepsTheEngineAliveUntilTheSlotIsCleared) {
  StateFixture fixture;
  for (const bool cleared : {false, true}) {
    std::weak_ptr<engine::Engine> engine;
    {
      ApiState state = fixture.make();
      // A weak pointer watches the engine without keeping it alive; the state itself goes at the
      // end of the inner block, so after that just the ring can hold the engine.
      engine = state.engine;
      state.engine->set_live_runner(std::make_shared<StateHoldingRunner>(clone_api_state(state)));
      if (cleared) clear_live_runner(state);
    }
    EXPECT_EQ(engine.expired(), cleared) << (cleared ? "cleared: every copy went" : "not cleared: the cycle holds");
    // Emptying the slot destroys the runner and its copy of the state, while `kept` still owns the
    // engine. The engine therefore goes when `kept` does, after set_live_runner has returned, and
    // not in the middle of its own call.
    if (auto kept = engine.lock()) kept->set_live_runner(nullptr);  // ends the cycle the first case left
    EXPECT_TRUE(engine.expired());
  }
}

}  // namespace
}  // namespace tabrix::api
