// The maintenance loop on manual clocks: the first sweep at once, the computer tenant first, empty
// tenants left untouched, a failing tenant logged once per sweep without holding up the rest, no
// sweep after the shutdown or once the record is gone.
#include "qvr-local-api/maintenance.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/blocking_pool.hpp"
#include "tabrix-core/desktop/desktop_principal.hpp"
#include "tabrix-engine/commits/commit_queue.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/maintenance/tenant_jobs.hpp"
#include "tabrix-store/document_store.hpp"
#include "tabrix-store/shared_file_store.hpp"
#include "tabrix-store/tenant_router.hpp"
#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/read_failing_store.hpp"
#include "tabrix-testing/stored_datasets.hpp"
#include "tabrix-testing/temp_folder.hpp"
#include "tabrix-testing/trace_capture.hpp"

namespace qvr::local_api {
namespace {

namespace asio = boost::asio;
namespace engine = tabrix::engine;
namespace store = tabrix::store;
using namespace std::chrono_literals;
using tabrix::core::kComputerTenant;
using tabrix::core::kFirstStagingTenant;

constexpr auto kSweepPeriod = 30s;

// Stands in for the local API record: the loop asks it for the engine, the clock and the tenants,
// and a test sets those lists through hold(). The lock covers the lists, as either may be replaced
// while a sweep reads it.
class SweptTenants final : public MaintainedTenants {
 public:
  SweptTenants(std::shared_ptr<engine::Engine> engine, std::shared_ptr<platform::Clock> clock)
      : engine_(std::move(engine)), clock_(std::move(clock)) {}
  std::shared_ptr<engine::Engine> engine() const override { return engine_; }
  // Returns a copy made under the lock, so a sweep can walk its list while hold() replaces the
  // original.
  std::vector<std::uint64_t> list_open_libraries() const override {
    std::lock_guard lock(mutex_);
    return open_;
  }
  std::vector<std::uint64_t> staging_tenants() const override {
    std::lock_guard lock(mutex_);
    return staging_;
  }
  std::shared_ptr<platform::Clock> maintenance_clock() const override { return clock_; }
  void hold(std::vector<std::uint64_t> open, std::vector<std::uint64_t> staging) {
    std::lock_guard lock(mutex_);
    open_ = std::move(open);
    staging_ = std::move(staging);
  }

 private:
  std::shared_ptr<engine::Engine> engine_;
  std::shared_ptr<platform::Clock> clock_;
  // Mutable because the const getters have to lock it.
  mutable std::mutex mutex_;
  std::vector<std::uint64_t> open_;
  std::vector<std::uint64_t> staging_;
};

struct MaintenanceLoopTest : ::testing::Test {
  // Drives the io_context until the given coroutine has its result. Other work queued on it, such
  // as the loop once started, may advance meanwhile.
  template <class T>
  T run(asio::awaitable<T> a) {
    return tabrix::store::test::run_on(io, std::move(a));
  }

  /// Spawns the loop over `record` and runs it until it waits for its next tick or ends.
  void start() {
    asio::co_spawn(
        io,
        [this, receiver = shutdown->subscribe(io.get_executor()),
         weak = std::weak_ptr<MaintainedTenants>(record)]() mutable -> asio::awaitable<void> {
          co_await run_maintenance_loop(kSweepPeriod, std::move(receiver), std::move(weak));
          // Reached when the loop returns. settle() needs this flag, since a finished loop no
          // longer waits on the clock.
          ended = true;
        },
        asio::detached);
    settle();
  }
  /// Runs the loop until it is parked on the ticker's clock (the only thing that waits there) or
  /// has ended; its passes finish their store calls on the pool's threads meanwhile. The first
  /// poll resumes a wait the clock made due, which leaves the clock's list only once it runs.
  void settle() {
    tabrix::store::test::settle(io);
    while (!ended && ticks->waiting() != 1) ASSERT_GT(io.run_one_for(10s), 0u) << "the loop stopped short";
  }
  // Moves the ticker's clock alone. If several periods pass at once, settle() returns after the
  // overdue sweeps, because the loop does not wait on the clock until they are done.
  void advance(platform::Clock::duration d) {
    ticks->advance(d);
    settle();
  }
  // Collects the tenants of the "maintenance failed" events in the order logged, repeats included,
  // and checks the shape of each such event on the way. Other messages are skipped.
  std::vector<std::uint64_t> failed_tenants() const {
    std::vector<std::uint64_t> tenants;
    for (const auto& event : capture.events()) {
      if (event.message != "maintenance failed") continue;
      EXPECT_EQ(event.target, "qvr_local_api");
      EXPECT_EQ(event.level, tabrix::core::trace::Level::Warn);
      EXPECT_EQ(event.fields, (std::vector<std::string>{"tenant", "error"}));
      tenants.push_back(std::get<std::uint64_t>(event.values.at(0)));
    }
    return tenants;
  }
  // Mounts a store whose reads fail as the tenant's route. A pass over that tenant fails and logs
  // its number, which lets a test see that the tenant was visited.
  std::shared_ptr<store::test::ReadFailingStore> failing_tenant(std::uint64_t tenant) {
    auto failing = std::make_shared<store::test::ReadFailingStore>(files);
    failing->fail_reads = true;
    router->mount(tenant, failing);
    return failing;
  }
  // An empty catalog is enough to make a tenant exist for maintenance; without one a pass ends as
  // not found.
  void put_catalog(std::uint64_t tenant) {
    ASSERT_TRUE(run(engine::test::store_catalog(*engine, tenant, tabrix::core::Catalog{})));
  }
  std::vector<std::string> stored_under(std::uint64_t tenant) {
    // The closing slash keeps the listing to this tenant: "u7" alone would also match "u70".
    auto listed = run(store.list_objects("u" + std::to_string(tenant) + "/"));
    EXPECT_TRUE(listed);
    std::vector<std::string> paths;
    if (listed)
      for (const auto& entry : *listed) paths.push_back(entry.path);
    return paths;
  }
  // A pass that succeeds leaves a jobs document, so its presence shows that the tenant had its
  // pass. A failed read counts as absent.
  bool has_jobs(std::uint64_t tenant) {
    auto jobs = run(store.get_object_bytes(engine::tenant_jobs_path(tenant)));
    return jobs && jobs->has_value();
  }

  tabrix::core::trace::test::CaptureEvents capture;
  asio::io_context io;
  std::shared_ptr<platform::BlockingPool> pool = std::make_shared<platform::BlockingPool>(2);
  /// The ticker's clock and the engine's apart, so that the ticker's wait is the only one on its own.
  std::shared_ptr<platform::ManualClock> ticks = std::make_shared<platform::ManualClock>();
  std::shared_ptr<platform::ManualClock> engine_clock =
      std::make_shared<platform::ManualClock>(std::chrono::system_clock::time_point{std::chrono::seconds(1'709'647'629)});
  tabrix::core::test::TempFolder folder;
  std::shared_ptr<store::ObjectStore> files = store::SharedFileStore::open(folder.path()).value();
  // Tenants without a mount of their own go to `files`, the store in the temporary folder.
  std::shared_ptr<store::TenantRouter> router = std::make_shared<store::TenantRouter>(files);
  store::DocumentStore store = store::DocumentStore::routed(router, pool);
  std::shared_ptr<engine::Engine> engine = std::make_shared<engine::Engine>(store, engine::EngineSettings{}, engine_clock);
  std::shared_ptr<SweptTenants> record = std::make_shared<SweptTenants>(engine, ticks);
  // Optional so that a test can destroy the sender while the loop still runs.
  std::optional<platform::WatchSender<bool>> shutdown{std::in_place, false};
  bool ended = false;
};

TEST_F(MaintenanceLoopTest, TheFirstSweepRunsAtOnceAndCompactsTheComputerTenantsDataset) {
  constexpr std::uint64_t kDataset = 1;
  std::vector<tabrix::core::json::Object> rows;
  for (int n = 0; n < 40; ++n) rows.push_back({{"Name", tabrix::core::json::Value("row " + std::to_string(n))}});
  ASSERT_TRUE(run(engine::test::store_text_dataset(*engine, kComputerTenant, kDataset, {"Name"}, true, rows)));
  // The sweep finds the dataset through the catalog, so it must be listed there as well as stored.
  tabrix::core::Catalog catalog;
  tabrix::core::DatasetSummary summary;
  summary.dataset_id = kDataset;
  summary.name = "D1";
  catalog.datasets.insert_or_assign(kDataset, summary);
  ASSERT_TRUE(run(engine::test::store_catalog(*engine, kComputerTenant, catalog)));
  // Each commit changes one record and adds one delta to the manifest, so the loop leaves 40
  // deltas to compact.
  for (std::uint64_t n = 1; n <= 40; ++n) {
    tabrix::core::Operation renamed;
    renamed.operation_id = "renamed-" + std::to_string(n);
    renamed.dataset_id = kDataset;
    renamed.record_id = n;
    renamed.fields = tabrix::core::json::Object{{"Name", tabrix::core::json::Value("renamed " + std::to_string(n))}};
    auto committed = run(engine::commit_dataset(engine, kComputerTenant, kDataset, {renamed}, std::nullopt, 9, false));
    ASSERT_TRUE(committed) << committed.error().to_string();
  }
  // Makes sure there is something to compact; otherwise the empty list after the sweep would prove
  // nothing.
  ASSERT_EQ(run(engine::current_manifest(*engine, kComputerTenant, kDataset, std::nullopt))->deltas.size(), 40u);
  record->hold({7}, {kFirstStagingTenant});

  // The clock is not advanced in this test, so whatever the sweep does must come from the first
  // tick.
  start();
  EXPECT_FALSE(ended);
  // Compaction folds the 40 deltas into the dataset's base and leaves the list empty.
  EXPECT_TRUE(run(engine::current_manifest(*engine, kComputerTenant, kDataset, std::nullopt))->deltas.empty());
  EXPECT_TRUE(has_jobs(kComputerTenant));
  // A library and a staging tenant that stored nothing get no jobs document, nor any other file.
  EXPECT_EQ(stored_under(7), std::vector<std::string>{});
  EXPECT_EQ(stored_under(kFirstStagingTenant), std::vector<std::string>{});
  // Tenants 7 and the staging one have no catalog. That ends their pass as not found, which the
  // loop does not log as a failure.
  EXPECT_EQ(failed_tenants(), std::vector<std::uint64_t>{});
}

TEST_F(MaintenanceLoopTest, AFailingTenantIsLoggedOncePerSweepAndTheNextStillHasItsPass) {
  // Tenant 5 comes before 6 in the list, so 6 can have its pass only if the failure of 5 does not
  // end the sweep.
  failing_tenant(5);
  put_catalog(6);
  record->hold({5, 6}, {});
  start();
  EXPECT_EQ(failed_tenants(), std::vector<std::uint64_t>{5});
  const auto events = capture.events();
  const auto failed = std::ranges::find(events, std::string("maintenance failed"), &tabrix::core::trace::test::CapturedEvent::message);
  ASSERT_NE(failed, events.end());
  // The logged error carries the store's own text, so the log tells why the pass failed.
  EXPECT_NE(std::get<std::string>(failed->values.at(1)).find("read refused"), std::string::npos);
  EXPECT_TRUE(has_jobs(6));

  // Removes the trace of the first pass. If the document is there again later, a second pass must
  // have written it.
  ASSERT_TRUE(run(store.delete_object(engine::tenant_jobs_path(6))));
  // 29 of the 30 seconds: one second short of the next tick, so the count must stay at one.
  advance(kSweepPeriod - 1s);
  EXPECT_EQ(failed_tenants().size(), 1u) << "a sweep before its period";
  // Completes the 30 seconds, and the second sweep becomes due.
  advance(1s);
  EXPECT_EQ(failed_tenants(), (std::vector<std::uint64_t>{5, 5}));
  EXPECT_TRUE(has_jobs(6)) << "the tenant after the failing one had its pass again";

  // Three periods gone by while nothing ran: three sweeps back to back.
  advance(3 * kSweepPeriod);
  // Two sweeps so far and three for the 90 seconds just passed make five: missed ticks are caught
  // up one by one and not merged into one.
  EXPECT_EQ(failed_tenants().size(), 5u);
}

TEST_F(MaintenanceLoopTest, ASweepVisitsTheComputerTenantThenTheLibrariesThenTheStagingTenants) {
  // Each tenant fails, so each logs its number and the log shows the order of the visits.
  for (std::uint64_t tenant : {kComputerTenant, std::uint64_t{8}, std::uint64_t{3}, kFirstStagingTenant + 1,
                               kFirstStagingTenant})
    failing_tenant(tenant);
  // Both lists are given in descending order, so a sweep that sorted its tenants would not pass.
  record->hold({8, 3}, {kFirstStagingTenant + 1, kFirstStagingTenant});
  EXPECT_EQ(maintenance_sweep_tenants(*record),
            (std::vector<std::uint64_t>{kComputerTenant, 8, 3, kFirstStagingTenant + 1, kFirstStagingTenant}));
  start();
  EXPECT_EQ(failed_tenants(),
            (std::vector<std::uint64_t>{kComputerTenant, 8, 3, kFirstStagingTenant + 1, kFirstStagingTenant}));
}

// The ways the loop can come to an end: a sent stop, a dropped stop handle, and a record that no
// longer exists.
enum class LoopEnd { Signal, SenderGone, RecordGone };

struct MaintenanceLoopEndTest : MaintenanceLoopTest, ::testing::WithParamInterface<LoopEnd> {};

TEST_P(MaintenanceLoopEndTest, NoSweepStartsAfterwards) {
  failing_tenant(5);
  record->hold({5}, {});
  start();
  // The first sweep must have happened, or a count of one at the end could come from a sweep after
  // the stop.
  ASSERT_EQ(failed_tenants().size(), 1u);
  switch (GetParam()) {
    case LoopEnd::Signal: shutdown->send(true); break;
    case LoopEnd::SenderGone: shutdown.reset(); break;
    // The fixture holds the last owning pointer, so this destroys the record and the loop's weak
    // pointer can no longer be locked.
    case LoopEnd::RecordGone: record.reset(); break;
  }
  // Makes a tick due. A loop that had not ended would use it for a second sweep and log tenant 5
  // again.
  advance(kSweepPeriod);
  EXPECT_TRUE(ended);
  EXPECT_EQ(failed_tenants().size(), 1u);
  // The ended loop must not leave a wait behind on the clock.
  EXPECT_EQ(ticks->waiting(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Ends, MaintenanceLoopEndTest,
                         ::testing::Values(LoopEnd::Signal, LoopEnd::SenderGone, LoopEnd::RecordGone));

TEST_F(MaintenanceLoopTest, APassOverATenantWithoutACatalogIsNotFoundAndWritesNothing) {
  // Calls the pass directly, without the loop, to see the error that the loop keeps out of the
  // log.
  auto empty = run(run_maintenance_pass(engine, kFirstStagingTenant, kMaintenancePassBudget));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, engine::EngineError::Kind::NotFound);
  EXPECT_EQ(empty.error().to_string(), "not found: tenant 9000000000001");
  // The pass must give up before it writes its jobs document, or each sweep would leave files for
  // tenants that stored nothing.
  EXPECT_EQ(stored_under(kFirstStagingTenant), std::vector<std::string>{});

  // The catalog is the one thing that differs from the call above, and with it the same pass
  // succeeds and writes the jobs document.
  put_catalog(kFirstStagingTenant);
  auto kept = run(run_maintenance_pass(engine, kFirstStagingTenant, kMaintenancePassBudget));
  ASSERT_TRUE(kept) << kept.error().to_string();
  EXPECT_TRUE(has_jobs(kFirstStagingTenant));
}

}  // namespace
}  // namespace qvr::local_api
