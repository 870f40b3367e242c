// The engine record: its settings, the maintenance marks' due test, the live-runner slot and the
// change-notice channel as the engine builds it.
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/live/live_runner.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "platform/clock.hpp"
#include "tabrix-testing/engine_test_support.hpp"

namespace tabrix::engine {
namespace {

using namespace std::chrono_literals;

class EngineRecordTest : public ::testing::Test, protected test::StoreFixture {
 protected:
  // Time moves when a test calls advance, so ages can be checked to the nanosecond. The pointer is
  // shared with the engines the tests build, and advancing it is seen by them at once.
  std::shared_ptr<qvr::platform::ManualClock> clock =
      std::make_shared<qvr::platform::ManualClock>(std::chrono::system_clock::time_point{} + 1h);
};

TEST_F(EngineRecordTest, SettingsBesideTheConfigurationAreFixed) {
  // The configuration supplies the cache sizes, while the durations and limits below keep their
  // defaults. Home is Local unless a second argument says otherwise.
  const EngineSettings from_configuration(CacheSettings{.chunk_cache_bytes = 5});
  EXPECT_EQ(from_configuration.lease_ttl, 30s);
  EXPECT_EQ(from_configuration.lease_wait, 10s);
  EXPECT_EQ(from_configuration.edit_lock_ttl, 300s);
  EXPECT_EQ(from_configuration.receipt_retention, 86'400s);
  EXPECT_EQ(from_configuration.deleted_retention, 86'400s);
  EXPECT_EQ(from_configuration.orphan_file_age, 3'600s);
  EXPECT_EQ(from_configuration.max_commit_batch, 1'000u);
  EXPECT_EQ(from_configuration.compact_after_deltas, 32u);
  EXPECT_EQ(from_configuration.home, core::BindingHome::Local);
  EXPECT_EQ(from_configuration.caches.chunk_cache_bytes, 5u);
  EXPECT_EQ(EngineSettings({}, core::BindingHome::Web).home, core::BindingHome::Web);
}

TEST_F(EngineRecordTest, MaintenanceIsDueWithoutAMarkForAnotherMarkerOrOnceTheIntervalHasPassed) {
  // The interval is the smaller of receipt_retention and orphan_file_age, and reaching it exactly
  // is enough. With 600s and 3'600s a mark is due at 600s but not at 599s; with 86'400s and 3'600s
  // it is still not due one nanosecond before the hour. A missing mark or a different marker makes
  // it due even at age zero.
  const struct {
    std::chrono::nanoseconds receipt_retention;
    std::chrono::nanoseconds orphan_file_age;
    bool marked;
    std::uint64_t marker;
    std::chrono::nanoseconds age;
    bool due;
  } cases[] = {
      {86'400s, 3'600s, false, 5, 0s, true},
      {86'400s, 3'600s, true, 6, 0s, true},
      {86'400s, 3'600s, true, 5, 3'600s, true},
      {86'400s, 3'600s, true, 5, 3'600s - 1ns, false},
      {600s, 3'600s, true, 5, 600s, true},  // the smaller of the two ages counts
      {600s, 3'600s, true, 5, 599s, false},
  };
  for (const auto& c : cases) {
    EngineSettings settings;
    settings.receipt_retention = c.receipt_retention;
    settings.orphan_file_age = c.orphan_file_age;
    // Each case gets a fresh engine so no mark carries over, but the clock is shared and keeps
    // moving forward. That is why marks are stamped with clock->now() rather than a fixed time.
    Engine engine(store, settings, clock);
    if (c.marked) engine.maintenance_marks.put({3, 7}, {5, clock->now()});
    clock->advance(c.age);
    EXPECT_EQ(dataset_needs_maintenance(engine, 3, 7, c.marker), c.due)
        << c.marked << " " << c.marker << " " << c.age.count();
  }
  // A mark stamped ahead of this clock reads as age zero.
  Engine engine(store, EngineSettings{}, clock);
  // The marker matches and the age is clamped to zero, so the dataset is not due. If the negative
  // difference were read as a large unsigned age, maintenance would start at once.
  engine.maintenance_marks.put({3, 7}, {5, clock->now() + 1h});
  EXPECT_FALSE(dataset_needs_maintenance(engine, 3, 7, 5));
}

TEST_F(EngineRecordTest, AReadKeepsTheLiveRunnerItTook) {
  // The test is about ownership alone, so run is a stub that is never called here.
  struct Runner : LiveRunner {
    boost::asio::awaitable<std::expected<std::shared_ptr<const LiveRows>, EngineError>> run(
        ReadScope, std::uint64_t, std::uint64_t, std::shared_ptr<const core::DatasetSchema>) override {
      co_return std::shared_ptr<const LiveRows>();
    }
  };
  Engine engine(store, EngineSettings{}, clock);
  EXPECT_EQ(engine.live_runner(), nullptr);
  auto first = std::make_shared<Runner>();
  engine.set_live_runner(first);
  std::shared_ptr<LiveRunner> taken = engine.live_runner();
  // The weak pointer watches the first runner without keeping it alive. After first is reset and
  // the engine is given another runner, taken is the sole owner left, so a read in progress can
  // finish with the runner it took. Once taken goes, the runner must be destroyed, which proves
  // the engine kept no hidden reference.
  std::weak_ptr<LiveRunner> watch = first;
  first.reset();
  engine.set_live_runner(std::make_shared<Runner>());
  EXPECT_FALSE(watch.expired());
  EXPECT_NE(engine.live_runner(), taken);
  taken.reset();
  EXPECT_TRUE(watch.expired());
}

TEST_F(EngineRecordTest, NoticesReachOnlyLaterSubscribersAndALaggardLearnsHowManyItMissed) {
  auto engine = new_engine(store, EngineSettings{}, clock);
  broadcast_engine_event(engine->events(), core::events::CatalogChanged{1});
  auto receiver = subscribe_engine_events(*engine, io.get_executor());
  // try_recv answers in two layers: an empty optional means nothing is waiting, and a filled one
  // holds either an event or the reason there is none.
  EXPECT_FALSE(receiver.try_recv().has_value());

  // Filling the channel exactly to its capacity loses nothing, so the first read still gets notice
  // 1.
  for (std::uint64_t tenant = 1; tenant <= kEngineEventCapacity; ++tenant) {
    broadcast_engine_event(engine->events(), core::events::CatalogChanged{tenant});
  }
  auto first = receiver.try_recv();
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ(**first, core::EngineEvent(core::events::CatalogChanged{1}));

  // The channel now keeps the newest kEngineEventCapacity notices, from 3 to capacity + 2. The
  // receiver had read 1 and was waiting for 2, so it missed one. The lag report takes a read of
  // its own, and the next read resumes at notice 3.
  broadcast_engine_event(engine->events(), core::events::CatalogChanged{kEngineEventCapacity + 1});
  broadcast_engine_event(engine->events(), core::events::CatalogChanged{kEngineEventCapacity + 2});
  auto lagged = receiver.try_recv();
  ASSERT_TRUE(lagged.has_value() && !lagged->has_value());
  EXPECT_EQ(std::get<qvr::platform::Lagged>(lagged->error()).missed, 1u);
  auto oldest = receiver.try_recv();
  ASSERT_TRUE(oldest.has_value() && oldest->has_value());
  EXPECT_EQ(**oldest, core::EngineEvent(core::events::CatalogChanged{3}));
}

// The forwarder may stop and start again: while nobody listens notices are dropped, and a new
// listener gets the ones sent after it subscribed, in the order sent.
TEST_F(EngineRecordTest, WithNoListenerLeftNoticesAreDroppedUntilSomeoneSubscribesAgain) {
  auto engine = new_engine(store, EngineSettings{}, clock);
  {
    auto first = subscribe_engine_events(*engine, io.get_executor());
    broadcast_engine_event(engine->events(), core::events::CatalogChanged{1});
    ASSERT_TRUE(first.try_recv().has_value());
  }
  // Sending without a listener must be harmless, and the notice must not be kept for the next
  // subscriber.
  broadcast_engine_event(engine->events(), core::events::CatalogChanged{2});
  auto again = subscribe_engine_events(*engine, io.get_executor());
  EXPECT_FALSE(again.try_recv().has_value());
  broadcast_engine_event(engine->events(), core::events::CatalogChanged{3});
  broadcast_engine_event(engine->events(), core::events::ConnectionChanged{3, "c1"});
  // Two different event types share one queue, so their order relative to each other is checked as
  // well.
  for (const core::EngineEvent& sent :
       {core::EngineEvent(core::events::CatalogChanged{3}), core::EngineEvent(core::events::ConnectionChanged{3, "c1"})}) {
    auto got = again.try_recv();
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ(**got, sent);
  }
  EXPECT_FALSE(again.try_recv().has_value());
}

TEST_F(EngineRecordTest, ListenersLearnWhenTheEngineIsGone) {
  auto engine = new_engine(store, EngineSettings{}, clock);
  auto receiver = subscribe_engine_events(*engine, io.get_executor());
  broadcast_engine_event(engine->events(), core::events::CatalogChanged{1});
  // Destroying the engine closes the channel but does not discard what was already queued. The
  // receiver outlives the engine, reads the held notice first and learns of the closing on the
  // next read.
  engine.reset();
  auto held = receiver.try_recv();
  ASSERT_TRUE(held.has_value() && held->has_value());
  auto closed = receiver.try_recv();
  ASSERT_TRUE(closed.has_value() && !closed->has_value());
  EXPECT_TRUE(std::holds_alternative<qvr::platform::Closed>(closed->error()));
}

}  // namespace
}  // namespace tabrix::engine
