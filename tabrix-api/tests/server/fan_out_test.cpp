// Fan-out: the engine event forwarder (engine first, the queue unchanged, lagging behind a blocked
// publish by exactly what the engine's channel could not hold), the two relays (caches dropped
// before the sockets hear of a change, catalog re-checks, one resync per report of missed
// messages) and the tasks wired by `start_background`, stopped by their stop signal.
#include "tabrix-api/server/api_state_build.hpp"
#include "server/fan_out.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/blocking_pool.hpp"
#include "tabrix-core/storage/pins.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/report/edit_lock.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/trace_capture.hpp"
#include "ws/ws_rig.hpp"

namespace tabrix::api {
namespace {

namespace asio = boost::asio;
using core::trace::test::CaptureEvents;

/// A short text of a bus message: its kind and, for engine events, the event's kind and numbers.
std::string describe(const core::BusMsg& msg) {
  if (const auto* e = std::get_if<core::bus::Engine>(&msg)) {
    if (const auto* r = std::get_if<core::events::DatasetReplaced>(&e->event))
      return "replaced " + std::to_string(r->manifest_version);
    if (const auto* r = std::get_if<core::events::RecordsChanged>(&e->event))
      return "records " + std::to_string(r->dataset_id);
    if (const auto* c = std::get_if<core::events::CatalogChanged>(&e->event))
      return "catalog " + std::to_string(c->tenant);
    return "engine";
  }
  if (const auto* r = std::get_if<core::bus::Revoked>(&msg)) return "revoked " + std::to_string(r->user_id);
  return "other";
}

core::EngineEvent replaced(std::uint64_t version) { return core::events::DatasetReplaced{7, 3, 1, version}; }

/// A hub that writes down what the relays asked of it; at each dispatch also whether the engine
/// still caches the pins of dataset 3 of workspace 7.
class RecordingHub final : public SocketHub {
 public:
  explicit RecordingHub(std::shared_ptr<engine::Engine> engine = nullptr) : engine_(std::move(engine)) {}
  void resync_all() override { log.push_back("resync"); }
  asio::awaitable<void> dispatch(const ApiState&, const core::BusMsg& msg) override {
    std::string entry = "dispatch " + describe(msg);
    // The cache is read at the moment of the dispatch, so the entry keeps whether the drop had
    // already happened; looking at the cache after the run could not show the order.
    if (engine_) entry += engine::ttl_cache_get_pins(*engine_, 7, 3) ? " (pins cached)" : " (no pins)";
    log.push_back(std::move(entry));
    co_return;
  }
  asio::awaitable<void> recheck_reports(const ApiState&, std::uint64_t tenant) override {
    log.push_back("reports " + std::to_string(tenant));
    co_return;
  }
  asio::awaitable<void> recheck_datasets(const ApiState&, std::uint64_t tenant) override {
    log.push_back("datasets " + std::to_string(tenant));
    co_return;
  }
  std::vector<std::string> log;

 private:
  std::shared_ptr<engine::Engine> engine_;
};

// The io_context is declared first and so destroyed last, and a coroutine still suspended goes
// with it. A test has to end its tasks and run io again while the locals they refer to still
// exist.
struct FanOutFixture {
  asio::io_context io;
  std::shared_ptr<qvr::platform::BlockingPool> pool = std::make_shared<qvr::platform::BlockingPool>(1);
  std::shared_ptr<qvr::platform::ManualClock> clock =
      std::make_shared<qvr::platform::ManualClock>(std::chrono::system_clock::time_point{});
  // Serves the forwarder tests alone: make_state hands over a store, not this engine, so a test
  // with an ApiState must go through state.engine.
  std::shared_ptr<engine::Engine> engine = engine::new_engine(store::DocumentStore::memory(pool), {}, clock);

  // Runs what is ready and does not wait for work on the pool. The restart is needed because an
  // io_context that ran out of work stays stopped, and poll would then do nothing.
  void poll() {
    io.restart();
    io.poll();
  }

  /// An API state over memory stores on the fixture's engine clock, with `hub` when given.
  ApiState make_state(std::shared_ptr<ws::WsHub> hub = nullptr) {
    return build_api_state(ApiStateInputs{.settings = {},
                                          .engine_store = store::DocumentStore::memory(pool),
                                          .trust_store = store::DocumentStore::memory(pool),
                                          .bus = bus::new_local_bus(),
                                          .executor = io.get_executor(),
                                          .engine_clock = clock,
                                          .hub = std::move(hub),
                                          .stop = {}});
  }
};

// The first publish waits on a gate while 5000 further events are broadcast. The channel keeps the
// newest 4096, so versions 1 to 904 are lost; once the gate opens, the forwarder reports the gap
// once and publishes 905 to 5000.
TEST(EngineEventForwarder, BlockedOnAPublishItMissesWhatTheEngineChannelCouldNotHold) {
  FanOutFixture f;
  // Nothing is sent through queue_sender, but while it is in scope the queue stays open and the
  // forwarder has two sources to wait on.
  auto [queue_sender, queue] = qvr::platform::make_unbounded<core::BusMsg>(f.io.get_executor());
  auto [gate, gate_receiver] = qvr::platform::make_unbounded<int>(f.io.get_executor());
  std::vector<std::string> published;
  BusPublisher publish = [&](core::BusMsg msg) -> asio::awaitable<void> {
    published.push_back(describe(msg));
    // Only the first call waits; from the second on the size is above 1, so a single gate message
    // releases the whole backlog.
    if (published.size() == 1) (void)co_await gate_receiver.recv();
  };
  std::stop_source stop;
  // The subscription is an argument and exists before the coroutine first runs, so an event
  // broadcast after this statement is held for it even though the loop has not turned yet.
  asio::co_spawn(f.io,
                 run_engine_event_forwarder(engine::subscribe_engine_events(*f.engine, f.io.get_executor()),
                                            std::move(queue), publish, stop.get_token()),
                 asio::detached);
  engine::broadcast_engine_event(f.engine->events(), replaced(0));
  f.poll();
  ASSERT_EQ(published, std::vector<std::string>{"replaced 0"}) << "the first publish is under way";

  CaptureEvents capture;
  for (std::uint64_t v = 1; v <= 5000; ++v) engine::broadcast_engine_event(f.engine->events(), replaced(v));
  ASSERT_TRUE(gate.send(1));
  f.poll();
  // 5000 sent, 4096 held: the oldest 904 are gone, and the forwarder goes on with the rest.
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, core::trace::Level::Warn);
  EXPECT_EQ(events[0].target, "tabrix_api::state");
  EXPECT_EQ(events[0].message, "engine events lagged");
  EXPECT_EQ(events[0].fields, std::vector<std::string>{"missed"});
  EXPECT_EQ(events[0].values[0], (std::variant<std::uint64_t, std::string>(std::uint64_t{5000 - engine::kEngineEventCapacity})));
  // Ties the capacity to 4096: the literal versions below hold for that value only and must change
  // with it.
  EXPECT_EQ(5000 - engine::kEngineEventCapacity, 904u);
  ASSERT_EQ(published.size(), 1 + engine::kEngineEventCapacity);
  EXPECT_EQ(published[1], "replaced 905");
  EXPECT_EQ(published.back(), "replaced 5000");
  stop.request_stop();
  f.poll();
}

// Both sources are filled before the loop runs, the queue first, so the published order shows the
// forwarder's preference and not the order of arrival. Then the sources close one at a time: the
// queue's end must not end the forwarder, the engine channel's end must.
TEST(EngineEventForwarder, EngineEventsComeFirstQueuedMessagesUnchangedAndTheEngineChannelsEndEndsIt) {
  FanOutFixture f;
  auto [queue_sender, queue] = qvr::platform::make_unbounded<core::BusMsg>(f.io.get_executor());
  std::vector<std::string> published;
  BusPublisher publish = [&](core::BusMsg msg) -> asio::awaitable<void> {
    published.push_back(describe(msg));
    co_return;
  };
  bool ended = false;
  // The empty stop token can never ask for a stop, so the flag turns true only when the forwarder
  // finishes by itself, by a return or by a throw.
  asio::co_spawn(f.io,
                 run_engine_event_forwarder(engine::subscribe_engine_events(*f.engine, f.io.get_executor()),
                                            std::move(queue), publish, {}),
                 [&](std::exception_ptr) { ended = true; });
  queue_bus_message(queue_sender, core::bus::Revoked{1});
  queue_bus_message(queue_sender, core::bus::Revoked{2});
  engine::broadcast_engine_event(f.engine->events(), replaced(1));
  engine::broadcast_engine_event(f.engine->events(), replaced(2));
  f.poll();
  EXPECT_EQ(published, (std::vector<std::string>{"replaced 1", "replaced 2", "revoked 1", "revoked 2"}));

  // Every sender gone: the forwarder no longer waits on the queue, and goes on with the engine.
  { auto last = std::move(queue_sender); }
  f.poll();
  engine::broadcast_engine_event(f.engine->events(), replaced(3));
  f.poll();
  EXPECT_EQ(published.back(), "replaced 3");
  EXPECT_FALSE(ended);
  // The forwarder holds a subscription, not the engine, so dropping the fixture's pointer destroys
  // the engine and its channel.
  f.engine.reset();
  f.poll();
  EXPECT_TRUE(ended) << "the engine's channel ended with the engine";
}

TEST(BusRelay, CachesAreDroppedBeforeTheSocketsHearAndCatalogChangesRecheckAccess) {
  FanOutFixture f;
  ApiState state = f.make_state();
  // The hub must look into the state's own engine, since that is the cache the relay drops from.
  auto hub = std::make_shared<RecordingHub>(state.engine);
  const auto pins = std::make_shared<const core::Pins>();
  engine::ttl_cache_put_if_newer(*state.engine, 7, 3, pins);
  qvr::platform::Broadcast<core::BusMsg> channel(8);
  std::stop_source stop;
  bool ended = false;
  asio::co_spawn(f.io, run_bus_relay(channel.subscribe(f.io.get_executor()), state, hub, stop.get_token()),
                 [&](std::exception_ptr) { ended = true; });
  channel.send(core::bus::Engine{core::events::CatalogChanged{7}});
  channel.send(core::bus::Engine{core::events::RecordsChanged{7, 3, 1, 2, nullptr}});
  channel.send(core::bus::Revoked{5});
  f.poll();
  // The catalog change leaves the pins in place and is the only message followed by re-checks,
  // both for workspace 7. The records change drops the pins of dataset 3 before its dispatch, so
  // that entry and the next one say "no pins".
  EXPECT_EQ(hub->log, (std::vector<std::string>{"dispatch catalog 7 (pins cached)", "reports 7", "datasets 7",
                                                 "dispatch records 3 (no pins)", "dispatch revoked 5 (no pins)"}));
  stop.request_stop();
  f.poll();
  EXPECT_TRUE(ended);
}

// With a capacity of 2, users 1 to 3 of the first five are lost, and of 6 to 8 only 6. Each gap
// gives one warning and one resync, however many messages it covers, and the messages still held
// are dispatched after it.
TEST(BusRelay, EachReportOfMissedMessagesIsLoggedAndResyncsEverySocketOnce) {
  FanOutFixture f;
  auto hub = std::make_shared<RecordingHub>();
  auto channel = std::make_unique<qvr::platform::Broadcast<core::BusMsg>>(2);
  bool ended = false;
  asio::co_spawn(f.io, run_bus_relay(channel->subscribe(f.io.get_executor()), f.make_state(), hub, {}),
                 [&](std::exception_ptr) { ended = true; });
  CaptureEvents capture;
  for (std::uint64_t user = 1; user <= 5; ++user) channel->send(core::bus::Revoked{user});
  f.poll();
  for (std::uint64_t user = 6; user <= 8; ++user) channel->send(core::bus::Revoked{user});
  f.poll();
  EXPECT_EQ(hub->log, (std::vector<std::string>{"resync", "dispatch revoked 4", "dispatch revoked 5", "resync",
                                                 "dispatch revoked 7", "dispatch revoked 8"}));
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& [event, missed] : {std::pair{events[0], 3u}, std::pair{events[1], 1u}}) {
    EXPECT_EQ(event.level, core::trace::Level::Warn);
    EXPECT_EQ(event.message, "bus lagged; telling every socket to resync");
    EXPECT_EQ(event.values, (std::vector<std::variant<std::uint64_t, std::string>>{std::uint64_t{missed}}));
  }
  channel.reset();
  f.poll();
  EXPECT_TRUE(ended) << "the channel's end ends the relay";
}

// Signals are not merged: two held signals give two resyncs, on top of the one for the gap.
TEST(ResyncRelay, ASignalOrAReportOfMissedSignalsResyncsEverySocket) {
  FanOutFixture f;
  auto hub = std::make_shared<RecordingHub>();
  auto channel = std::make_unique<qvr::platform::Broadcast<bus::ResyncSignal>>(2);
  bool ended = false;
  asio::co_spawn(f.io, run_resync_relay(channel->subscribe(f.io.get_executor()), hub, {}),
                 [&](std::exception_ptr) { ended = true; });
  channel->send({});
  f.poll();
  EXPECT_EQ(hub->log.size(), 1u);
  for (int i = 0; i < 5; ++i) channel->send({});
  f.poll();
  EXPECT_EQ(hub->log.size(), 1u + 1 + 2) << "one for the report of three missed, one for each held";
  channel.reset();
  f.poll();
  EXPECT_TRUE(ended);
}

// Each input goes in at its source and is read back from the sockets, so a task left out or joined
// to the wrong channel shows as a missing text.
TEST(StartBackground, EngineEventsQueuedMessagesAndResyncsReachTheSocketsThroughTheBusUntilTheStop) {
  FanOutFixture f;
  ws::test::SocketRig rig;
  ApiState state = f.make_state(rig.hub);
  // User 3 follows dataset 3 of workspace 7, so the dataset event and Revoked{3} both concern this
  // socket; user 4 follows nothing and must get the resync alone.
  auto& follower = rig.open("a", ws::test::member(3, core::AccountRole::Viewer, 7));
  rig.follow_dataset(follower, 7, 3, std::nullopt);
  auto& bystander = rig.open("b", ws::test::member(4, core::AccountRole::Viewer, 7));
  // Queued before the forwarder exists: the queue keeps it.
  queue_bus_message(state.bus_queue, core::bus::Revoked{3});
  std::stop_source stop;
  start_background(state, f.io.get_executor(), rig.clock, stop.get_token());
  // The loop has not run yet, so this event and the resync below arrive only if start_background
  // subscribed before it returned.
  engine::broadcast_engine_event(state.engine->events(), replaced(4));
  bus::bus_resync_reload_sockets(*state.bus.shared(), "a test");
  f.io.restart();
  // The trust refresh's first read runs on the pool: run until it and the lock sweep park on the
  // clock.
  while (rig.clock->waiting() < 2) ASSERT_GT(f.io.run_one_for(std::chrono::seconds(10)), 0u);
  f.poll();
  const std::string resync = R"({"resync":{}})";
  EXPECT_EQ(bystander.texts(), std::vector<std::string>{resync});
  // The resync relay runs beside the bus relay: its resync may come anywhere, or be held by the
  // token refresh.
  auto texts = follower.texts();
  EXPECT_LE(std::erase(texts, resync), 1u);
  // The dataset event comes first although Revoked was queued earlier, because the forwarder takes
  // engine events before the queue.
  EXPECT_EQ(texts, (std::vector<std::string>{
                       R"({"datasetReplaced":{"ownerId":7,"datasetId":3,"generation":1,"manifestVersion":4}})",
                       R"({"tokenRefresh":{}})"}));
  stop.request_stop();
  f.io.restart();
  f.io.run();  // returns once every task has ended
  EXPECT_EQ(rig.clock->waiting(), 0u);
}

TEST(BusRelay, ACatalogChangeRechecksTheFollowersOfThatWorkspaceWithTheState) {
  FanOutFixture f;
  ws::test::SocketRig rig;
  ApiState state = f.make_state(rig.hub);
  // No catalog is stored: a member of the workspace reaches no report and no dataset there.
  auto& socket = rig.open("a", ws::test::member(3, core::AccountRole::Viewer, 7));
  rig.follow_report(socket, 7, 12);
  rig.follow_dataset(socket, 7, 40, std::nullopt);
  // The same user and report number, but in workspace 8: a re-check that went by user or report
  // alone would reach this socket too.
  auto& other = rig.open("b", ws::test::member(3, core::AccountRole::Viewer, 8));
  rig.follow_report(other, 8, 12);
  qvr::platform::Broadcast<core::BusMsg> channel(8);
  std::stop_source stop;
  asio::co_spawn(f.io, run_bus_relay(channel.subscribe(f.io.get_executor()), state, state.hub, stop.get_token()),
                 asio::detached);
  channel.send(core::bus::Engine{core::events::CatalogChanged{7}});
  std::vector<std::string> got;
  f.io.restart();
  // The re-checks read the store on the pool, so a poll could return before they finish. Each step
  // waits up to 10 s, and a step in which no handler ran fails the test instead of looping on.
  while (got.size() < 3) {
    ASSERT_GT(f.io.run_one_for(std::chrono::seconds(10)), 0u);
    for (std::string& text : socket.texts()) got.push_back(std::move(text));
  }
  // The two re-checks run side by side: only each one's own order is fixed.
  EXPECT_LT(std::ranges::find(got, R"({"accessRevoked":{"ownerId":7,"reportId":12}})") - got.begin(),
            std::ranges::find(got, "close: access revoked") - got.begin());
  // Sorting takes the interleaving out of the comparison; 'c' sorts before '{', so the close leads
  // the expected list although it is sent after the report's message.
  std::ranges::sort(got);
  EXPECT_EQ(got, (std::vector<std::string>{"close: access revoked",
                                           R"({"accessRevoked":{"ownerId":7,"reportId":12}})",
                                           R"({"datasetAccessRevoked":{"ownerId":7,"datasetId":40}})"}));
  stop.request_stop();
  f.poll();
  EXPECT_TRUE(other.items().empty());
}

// In each row the clock stands at 200 s and the mirror of report 12 expired at 100 s; only the
// stored document differs.
struct SweepCase {
  const char* what;
  /// The stored lock document of report 12 (none: no document).
  std::optional<std::string> stored;
  /// What the mirror's expiry becomes after the sweep (none: unchanged at 100 s).
  std::optional<std::chrono::seconds> expiry_after;
  bool freed;
  std::size_t warnings;
};

std::string lock_doc(std::optional<std::int64_t> expires_unix) {
  core::LockBlob blob;
  if (expires_unix)
    blob.holder = core::LockDoc{9, "Ann", "c1", *core::UtcDateTime::from_unix_seconds(*expires_unix)};
  return core::json::write_json_text(blob);
}

TEST(LockSweep, AnExpiredMirrorIsLookedUpInTheStoredLock) {
  using std::chrono::seconds;
  // A stored expiry of 200 already counts as expired at 200 s, while 500 means the lock was
  // renewed: the mirror moves from 100 to 500 and nothing is published. An unreadable document
  // frees nothing; the mirror stays at 100, so a later sweep looks again.
  const std::vector<SweepCase> cases = {
      {"no document", std::nullopt, std::nullopt, true, 0},
      {"freed", lock_doc(std::nullopt), std::nullopt, true, 0},
      {"expired at now", lock_doc(200), std::nullopt, true, 0},
      {"renewed elsewhere", lock_doc(500), seconds(500), false, 0},
      {"unreadable", std::string("{"), std::nullopt, false, 1},
  };
  for (const SweepCase& c : cases) {
    FanOutFixture f;
    // The sweep is given only the state, so its time comes from the engine clock passed to
    // make_state, not from rig.clock.
    f.clock->advance(seconds(200));
    ws::test::SocketRig rig;
    ApiState state = f.make_state(rig.hub);
    const auto at = [](seconds s) { return std::chrono::system_clock::time_point{} + s; };
    rig.hub->set_lock_mirror(7, 12, ws::LockMirrorEntry{core::UserRef{9, "Ann"}, at(seconds(100))});
    // Expires one second after now, so the sweep must leave it alone. Report 13 has no stored
    // document; if it were looked up, a second lock message would be published and the comparison
    // below would fail.
    rig.hub->set_lock_mirror(7, 13, ws::LockMirrorEntry{core::UserRef{9, "Ann"}, at(seconds(201))});
    if (c.stored) {
      ASSERT_TRUE(store::test::run_on(f.io, state.engine->store().put_object(engine::report_lock_path(7, 12), *c.stored)));
    }
    auto published = state.bus.subscribe(f.io.get_executor());
    CaptureEvents capture;
    // One sweep is called directly with no relay running, which is why even a freed lock's mirror
    // is still there afterwards.
    store::test::run_on(f.io, sweep_presence_and_locks(state));
    std::vector<core::BusMsg> messages;
    while (auto m = published.try_recv()) messages.push_back(std::move(**m));
    const std::vector<core::BusMsg> freed = {core::bus::Lock{7, 12, std::nullopt, std::nullopt, std::nullopt, std::nullopt}};
    EXPECT_EQ(messages, c.freed ? freed : std::vector<core::BusMsg>{}) << c.what;
    const auto mirror = rig.hub->lock_mirror(7, 12);
    ASSERT_TRUE(mirror) << c.what << ": the relay, not the sweep, clears the mirror";
    EXPECT_EQ(mirror->expires_at, at(c.expiry_after.value_or(seconds(100)))) << c.what;
    std::size_t warnings = 0;
    for (const auto& e : capture.events())
      if (e.message == "lock sweep read failed" && e.fields == std::vector<std::string>{"error"}) ++warnings;
    EXPECT_EQ(warnings, c.warnings) << c.what;
  }
}

// An unreadable lock makes the sweeps countable: it is neither freed nor renewed, so its mirror
// stays expired and each sweep logs one more failed read.
TEST(LockSweep, RunsAtOnceAndEveryFifteenSecondsOnTheClock) {
  FanOutFixture f;
  ws::test::SocketRig rig;
  ApiState state = f.make_state(rig.hub);
  // The engine clock stays at the epoch in this test and an expiry equal to now counts as expired,
  // so the first sweep already looks this lock up.
  rig.hub->set_lock_mirror(7, 12, ws::LockMirrorEntry{core::UserRef{9, "Ann"}, std::chrono::system_clock::time_point{}});
  ASSERT_TRUE(store::test::run_on(f.io, state.engine->store().put_object(engine::report_lock_path(7, 12), "{")));
  CaptureEvents capture;
  std::stop_source stop;
  asio::co_spawn(f.io, run_lock_sweep(state, rig.clock, stop.get_token()), asio::detached);
  // Runs until the sweep task is parked on the clock again, so a sweep under way has finished its
  // read, then counts the warnings since the capture began: a running total, not the number for
  // one period.
  const auto sweeps = [&] {
    f.io.restart();
    f.io.poll();  // a sweep the clock woke resumes and leaves the clock
    while (rig.clock->waiting() == 0) EXPECT_GT(f.io.run_one_for(std::chrono::seconds(10)), 0u);
    std::size_t n = 0;
    for (const auto& e : capture.events()) n += e.message == "lock sweep read failed";
    return n;
  };
  EXPECT_EQ(sweeps(), 1u);
  // 14 s is one short of the period, so the total stays at 1; the further second makes 15 and
  // wakes the sweep.
  rig.clock->advance(std::chrono::seconds(14));
  EXPECT_EQ(sweeps(), 1u);
  rig.clock->advance(std::chrono::seconds(1));
  EXPECT_EQ(sweeps(), 2u) << "an unreadable lock is logged at every sweep";
  // The run below has no time limit and returns only once the sweep has ended, so a sweep that
  // ignored the stop would hang here.
  stop.request_stop();
  f.io.restart();
  f.io.run();
}

}  // namespace
}  // namespace tabrix::api
