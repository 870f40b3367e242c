// The access caches: one catalog load for concurrent misses, the lifetime's edge, invalidations,
// the reader views' size bound and their keys (a shared hash never shares a view), which datasets
// are row-checked, and row access for an administrator's embedded report.
#include "access/caches.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "access/access_fixture.hpp"
#include "tabrix-api/ws/hub.hpp"
#include "ws/relay.hpp"
#include "platform/blocking_pool.hpp"
#include "tabrix-engine/views/row_scopes.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-engine/reports/report_changes.hpp"
#include "tabrix-engine/reports/reports.hpp"
#include "tabrix-engine/views/views.hpp"
#include "tabrix-store/memory_store.hpp"
#include "tabrix-testing/engine_test_support.hpp"

namespace tabrix::api::caches_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using access_test::kNearest;

/// Caches over an engine whose store counts its reads, on a manual clock.
struct CountingFixture {
  // The rule hash is a parameter so that a test can force collisions. Clock and engine come from
  // their own member initializers, which run before this list's caches entry because both are
  // declared earlier.
  explicit CountingFixture(AccessCaches::RuleHash hash = &core::row_filter_hash)
      : caches(engine, 30s, clock, std::move(hash)) {}

  template <class T>
  T run(asio::awaitable<T> a) {
    return store::test::run_on(io, std::move(a));
  }
  // Counts reads that reach the store at the catalog's path, so an answer served from the cache
  // leaves it unchanged.
  int catalog_reads() const { return counting->reads(engine::catalog_path(kNearest)); }
  // A failed load is recorded as a test failure and returned as null, so a caller that
  // dereferences the result has to check it first.
  std::shared_ptr<const core::Catalog> catalog() {
    auto got = run(caches.cached_catalog(kNearest));
    EXPECT_TRUE(got) << got.error().message;
    return got ? *got : nullptr;
  }

  asio::io_context io;
  std::shared_ptr<qvr::platform::BlockingPool> pool = std::make_shared<qvr::platform::BlockingPool>(2);
  std::shared_ptr<engine::test::ReadCountingStore> counting =
      std::make_shared<engine::test::ReadCountingStore>(std::make_shared<store::InMemoryStore>());
  std::shared_ptr<qvr::platform::ManualClock> clock =
      std::make_shared<qvr::platform::ManualClock>(std::chrono::system_clock::time_point{access_test::kNow});
  // The store is built over the counting one, so what the caches load through this engine shows up
  // in its read counts.
  std::shared_ptr<engine::Engine> engine = std::make_shared<engine::Engine>(
      store::DocumentStore::memory_over(counting, pool), engine::EngineSettings{}, clock);
  // Has to stay the last member: it is constructed from engine and clock, and members are
  // initialized in declaration order.
  AccessCaches caches;
};

TEST(AccessCaches, ConcurrentMissesOfOneWorkspaceLoadTheCatalogOnce) {
  CountingFixture f;
  core::Catalog stored;
  stored.next_report_id = 42;
  ASSERT_TRUE(f.run(engine::test::store_catalog(*f.engine, kNearest, stored)));
  std::vector<std::shared_ptr<const core::Catalog>> got;
  for (int i = 0; i < 2; ++i) {
    // Spawning only queues a coroutine on the io_context. Neither starts until the loop below runs
    // it, so both are pending before the first load can finish.
    asio::co_spawn(
        f.io,
        [&]() -> asio::awaitable<void> {
          auto catalog = co_await f.caches.cached_catalog(kNearest);
          if (catalog) got.push_back(*catalog);
        },
        asio::detached);
  }
  // An io_context that has run out of work stays stopped, and run_one would return 0 at once. The
  // store_catalog call above ran on it, so it is restarted first.
  f.io.restart();
  // Ends when both results are in or when no work is left. A failed load pushes nothing, so the
  // size check below reports it instead of the loop waiting for ever.
  while (got.size() < 2 && f.io.run_one() != 0) {
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(f.catalog_reads(), 1);
  EXPECT_EQ(got[0], got[1]);  // the second is handed the catalog the first stored
  EXPECT_EQ(got[0]->next_report_id, 42u);
}

TEST(AccessCaches, ConcurrentMissesOfADatasetsRowRulesOrAReportsVersionReadTheStoreOnce) {
  CountingFixture f;
  constexpr int kReaders = 6;
  int answered = 0;
  for (int i = 0; i < kReaders; ++i) {
    asio::co_spawn(
        f.io,
        [&]() -> asio::awaitable<void> {
          // Nothing is stored for dataset 5 or report 1. Missing row rules come back as a document
          // that is not enabled, and a missing report as a successful null pointer.
          auto rules = co_await f.caches.row_access(kNearest, 5);
          auto current = co_await f.caches.cached_current_report(kNearest, 1);
          // The counter needs no lock: the coroutines are resumed by the one thread that calls run
          // below.
          if (rules && !(*rules)->enabled && current && *current == nullptr) ++answered;
        },
        asio::detached);
  }
  f.io.restart();
  f.io.run();
  EXPECT_EQ(answered, kReaders);
  // Six readers make twelve lookups, yet only two reads reach the store, since each reader asks
  // for the same two things.
  EXPECT_EQ(f.counting->total_reads(), 2) << "one read of the row rules, one of the report's current version";
}

TEST(AccessCaches, AnEntryAsOldAsTheLifetimeIsStaleAndAForgottenOneIsLoadedAgain) {
  CountingFixture f;
  ASSERT_TRUE(f.run(engine::test::store_catalog(*f.engine, kNearest, core::Catalog{})));
  f.catalog();
  // The entry was loaded at time 0, so its age is now one nanosecond short of 30 s and the read
  // count stays 1. The next nanosecond makes the age exactly 30 s, which already counts as stale.
  f.clock->advance(30s - 1ns);
  f.catalog();
  EXPECT_EQ(f.catalog_reads(), 1);
  f.clock->advance(1ns);
  f.catalog();
  EXPECT_EQ(f.catalog_reads(), 2);
  // The clock stands still from here on, so the third and fourth reads can only come from the two
  // forget calls.
  f.caches.forget_catalog(kNearest);
  f.catalog();
  EXPECT_EQ(f.catalog_reads(), 3);
  f.caches.forget_workspace_caches(kNearest);
  f.catalog();
  EXPECT_EQ(f.catalog_reads(), 4);
}

TEST(AccessCaches, AFailedCatalogLoadStoresNothingAndKeepsTheStaleEntry) {
  CountingFixture f;
  ASSERT_TRUE(f.run(engine::test::store_catalog(*f.engine, kNearest, core::Catalog{})));
  const auto first = f.catalog();
  f.clock->advance(31s);
  // Makes the store fail reads of this one path until the reset below. The entry is 31 s old by
  // now, so the lookup has to go to the store and meets the failure.
  f.counting->refused = engine::catalog_path(kNearest);
  auto failed = f.run(f.caches.cached_catalog(kNearest));
  ASSERT_FALSE(failed);
  f.counting->refused.reset();
  // The order in which the two arguments are evaluated does not matter: whichever call runs first
  // loads the catalog, and the other gets the same pointer.
  EXPECT_EQ(f.catalog(), f.catalog());  // loaded again once, then kept
  // The test still holds the first catalog, so its address cannot be reused and differing pointers
  // prove a new load.
  EXPECT_NE(f.catalog(), first);
  // One read for the first load, one for the refused attempt and one for the reload.
  EXPECT_EQ(f.catalog_reads(), 3);
}

TEST(AccessCaches, ReportsTheCatalogDoesNotListAreLookedUpOncePerLifetime) {
  CountingFixture f;
  ASSERT_TRUE(f.run(engine::test::store_catalog(*f.engine, kNearest, core::Catalog{})));
  // Held by the test and passed in each time, so moving the clock later affects the kept report
  // lookup and not the catalog used.
  const auto catalog = f.catalog();
  const std::string pointer = engine::report_current_path(kNearest, 15);
  for (int i = 0; i < 2; ++i) {
    auto ids = f.run(report_dataset_ids(f.caches, catalog, kNearest, 15));
    ASSERT_TRUE(ids);
    EXPECT_TRUE((*ids)->empty());
  }
  // The second pass finds the absence already kept. An unlisted report therefore gives an empty
  // list of ids, not an error, at the cost of one read per lifetime.
  EXPECT_EQ(f.counting->reads(pointer), 1);
  f.clock->advance(30s);
  ASSERT_TRUE(f.run(report_dataset_ids(f.caches, catalog, kNearest, 15)));
  EXPECT_EQ(f.counting->reads(pointer), 2);
}

TEST(AccessCaches, ADatasetWithoutConnectionsIsNotRowCheckedAndAConnectedOneIs) {
  CountingFixture f;
  core::Catalog catalog;
  catalog.connections[1] = engine::test::connection_summary(1, 30, 31, core::ConnectionKind::OneToMany,
                                                            {{"k", "k"}});
  ASSERT_TRUE(f.run(engine::test::store_catalog(*f.engine, kNearest, catalog)));
  // Row rules are enabled on dataset 31 only. Dataset 30 has none of its own and is row-checked
  // below because a connection joins it to 31.
  core::RowAccessDoc on;
  on.enabled = true;
  ASSERT_TRUE(f.run(engine::test::store_row_access(*f.engine, kNearest, 31, on)));
  auto alone = f.run(f.caches.authorize_dataset_rows(kNearest, 32));
  ASSERT_TRUE(alone);
  EXPECT_FALSE(*alone);
  // Dataset 32 is in no connection, so the answer is false before its row rules are even read.
  EXPECT_EQ(f.counting->reads(engine::dataset_row_access_path(kNearest, 32)), 0);
  auto connected = f.run(f.caches.authorize_dataset_rows(kNearest, 30));
  ASSERT_TRUE(connected);
  EXPECT_TRUE(*connected);
}

/// A value rule on "region" allowing one text.
core::RowFilter region(const std::string& value) {
  core::ValueRules rules;
  rules.rules.push_back(core::ValueRule{{"region", {value}}});
  return rules;
}

/// Dataset 40 of four rows by region, and its current generation.
struct ViewFixture : CountingFixture {
  using CountingFixture::CountingFixture;
  std::shared_ptr<engine::GenerationView> dataset() {
    std::vector<core::json::Object> rows;
    // Record ids follow this order from 1, so north is rows 1 and 3 and south is row 2. The
    // expected lists in the tests rely on it.
    for (const char* r : {"north", "south", "north", "east"}) {
      core::json::Object row;
      row.insert("region", core::json::Value(std::string(r)));
      rows.push_back(std::move(row));
    }
    EXPECT_TRUE(run(engine::test::store_text_dataset(*engine, kNearest, 40, {"region"}, false, std::move(rows))));
    auto view = run(caches.current_view(kNearest, 40));
    EXPECT_TRUE(view);
    return view ? *view : nullptr;
  }
  // Looks through three layers: the lookup may fail, the view may be null when no rows are
  // allowed, and its row set is absent when all rows are. Each of these gives an empty list here,
  // so the tests for all rows and no rows call the cache directly.
  std::vector<std::uint64_t> rows_of(const core::RowFilter& rule, const std::shared_ptr<engine::GenerationView>& g) {
    auto view = run(caches.reader_dataset_view(rule, kNearest, 40, 1, g));
    EXPECT_TRUE(view && *view);
    std::vector<std::uint64_t> ids;
    if (view && *view && (**view)->rows) ids = (**view)->rows->ids();
    return ids;
  }
};

TEST(AccessCaches, RulesThatShareAHashNeverShareAView) {
  // Every rule hashes to 7, so only comparing the rules themselves can tell north's view from
  // south's.
  ViewFixture f([](const core::RowFilter&) -> std::uint64_t { return 7; });
  const auto generation = f.dataset();
  ASSERT_TRUE(generation);
  EXPECT_EQ(f.rows_of(region("north"), generation), (std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ(f.rows_of(region("south"), generation), std::vector<std::uint64_t>{2});
  // Asked again after south, to show that the colliding entry neither replaced nor hid this one.
  // The count of 2 shows that no duplicate was added.
  EXPECT_EQ(f.rows_of(region("north"), generation), (std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ(f.caches.reader_view_count(), 2u);

  // A rule for all rows gives the generation itself with no row set, and a rule for no rows gives
  // a successful null. Neither is kept, so the count stays at 2.
  auto all = f.run(f.caches.reader_dataset_view(core::AllRows{}, kNearest, 40, 1, generation));
  ASSERT_TRUE(all && *all);
  EXPECT_EQ((**all)->generation, generation);
  EXPECT_FALSE((**all)->rows);
  auto none = f.run(f.caches.reader_dataset_view(core::NoRows{}, kNearest, 40, 1, generation));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(f.caches.reader_view_count(), 2u);
}

TEST(AccessCaches, ReaderViewsAreEmptiedWhenTheyReachTheirBound) {
  ViewFixture f;
  const auto generation = f.dataset();
  ASSERT_TRUE(generation);
  const auto placeholder = std::make_shared<const ReaderView>(ReaderView{generation, core::RecordIdSet{}});
  // Stops one short of the bound: with a bound of 4, i would take 0, 1 and 2. The rules r0, r1 and
  // so on are distinct and never equal north or south, so each adds an entry.
  for (std::size_t i = 0; i + 1 < AccessCaches::kMaxReaderViews; ++i)
    f.caches.keep_reader_view(kNearest, 40, 1, region("r" + std::to_string(i)), placeholder);
  ASSERT_EQ(f.caches.reader_view_count(), AccessCaches::kMaxReaderViews - 1);
  EXPECT_EQ(f.rows_of(region("north"), generation), (std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ(f.caches.reader_view_count(), AccessCaches::kMaxReaderViews);
  // North filled the last place. South finds the cache full, which empties it before the new view
  // is kept, so one entry is left rather than the bound plus one.
  EXPECT_EQ(f.rows_of(region("south"), generation), std::vector<std::uint64_t>{2});
  EXPECT_EQ(f.caches.reader_view_count(), 1u);
}

TEST(AccessCaches, AnAdministratorsEmbeddedReportIsJudgedByRowAccess) {
  access_test::AccessFixture fixture;
  const core::Principal admin = access_test::person(10, core::AccountRole::Admin);
  auto direct = fixture.run(fixture.caches().lookup_item_access(admin, kNearest, 20));
  ASSERT_TRUE(direct);
  EXPECT_TRUE(direct->unrestricted());
  // The same administrator, now acting through an embedding, gets a real row filter for the same
  // item. The unrestricted check must come before the filter is dereferenced below.
  auto embedded =
      fixture.run(lookup_item_access(fixture.state, access_test::embedding(admin, 13), kNearest, 20));
  ASSERT_TRUE(embedded) << embedded.error().message;
  ASSERT_FALSE(embedded->unrestricted());
  EXPECT_FALSE(std::holds_alternative<core::AllRows>(*embedded->filter));
  // The same id and admin role with a different last argument is refused outright, so the role
  // alone does not give access.
  auto stranger = fixture.run(lookup_item_access(fixture.state, access_test::person(10, core::AccountRole::Admin, 3),
                                                 kNearest, 20));
  ASSERT_FALSE(stranger);
  EXPECT_EQ(access_test::refusal_text(stranger.error()), "403 forbidden not a member of this tenant");
}

TEST(AccessCaches, ForgettingRowRulesDropsTheDatasetsLists) {
  CountingFixture f;
  const DatasetList names = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"a"});
  f.caches.keep_dataset_list(kNearest, 40, "names", names);
  f.caches.keep_dataset_list(kNearest, 40, "values", names);
  f.caches.keep_dataset_list(kNearest, 41, "names", names);
  ASSERT_TRUE(f.caches.dataset_list(kNearest, 40, "values"));
  // Compares pointers, so the list handed back is the very one that was kept and not an equal
  // copy.
  EXPECT_EQ(*f.caches.dataset_list(kNearest, 40, "values"), names);
  // Loads the row rules of dataset 40, the first of the two reads counted at the end. The second
  // happens only because forget_row_rules dropped them too, along with both lists; dataset 41
  // keeps its own.
  ASSERT_TRUE(f.run(f.caches.lookup_reader_rows(kNearest, 40)));
  f.caches.forget_row_rules(kNearest, 40);
  EXPECT_FALSE(f.caches.dataset_list(kNearest, 40, "names"));
  EXPECT_FALSE(f.caches.dataset_list(kNearest, 40, "values"));
  ASSERT_TRUE(f.caches.dataset_list(kNearest, 41, "names"));
  ASSERT_TRUE(f.run(f.caches.lookup_reader_rows(kNearest, 40)));
  EXPECT_EQ(f.counting->reads(engine::dataset_row_access_path(kNearest, 40)), 2);
}

TEST(AccessCaches, ACurrentReportOrItsAbsenceIsKeptForTheLifetimeAndDroppedOnADefinitionChange) {
  CountingFixture f;
  ws::WsHub hub(f.clock);
  ASSERT_TRUE(f.run(engine::test::store_catalog(*f.engine, kNearest, core::Catalog{})));
  const auto current = [&](std::uint64_t report) {
    auto got = f.run(f.caches.cached_current_report(kNearest, report));
    EXPECT_TRUE(got) << got.error().message;
    return got ? *got : nullptr;
  };
  EXPECT_EQ(current(1), nullptr);
  // Saves through the engine directly, so the caches are not told and go on answering with the
  // absence they kept.
  auto saved = f.run(engine::save_report(*f.engine, kNearest, 0, 0, 5, std::nullopt,
                                         core::json::Value(core::json::Object{})));
  ASSERT_TRUE(saved) << saved.error().to_string();
  // The absence was looked up for id 1 before the report existed, so the new report must get that
  // id for the checks below to mean anything.
  ASSERT_EQ(saved->manifest.report_id, 1u);
  const std::string pointer = engine::report_current_path(kNearest, 1);
  EXPECT_EQ(current(1), nullptr) << "the absence is kept while fresh";
  EXPECT_EQ(f.counting->reads(pointer), 1);

  // The definition change names report 1 and drops its kept absence, so the next lookup makes read
  // 2 and finds the saved report.
  relay_bus_message(hub, core::bus::Engine{core::events::DefinitionChanged{kNearest, 1, 1, 5}}, f.caches);
  const CurrentReport found = current(1);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->manifest, saved->manifest);
  EXPECT_EQ(current(1), found);
  f.clock->advance(30s - 1ns);
  EXPECT_EQ(current(1), found);
  EXPECT_EQ(f.counting->reads(pointer), 2);
  f.clock->advance(1ns);
  // The entry dates from read 2, and the clock has now moved 30 s since. The test still holds the
  // old pointer, so a different one means a fresh load.
  EXPECT_NE(current(1), found) << "as old as the lifetime: read again";
  EXPECT_EQ(f.counting->reads(pointer), 3);

  // Another failure than a missing report keeps nothing: the entry read before stays stale.
  f.clock->advance(30s);
  f.counting->refused = pointer;
  auto refused = f.run(f.caches.cached_current_report(kNearest, 1));
  ASSERT_FALSE(refused);
  // A refused read surfaces as an error, unlike a missing report, which is a success holding null.
  // The attempt is counted as read 4, and the lookup after the reset is read 5.
  EXPECT_EQ(refused.error().status, 500);
  f.counting->refused.reset();
  const CurrentReport again = current(1);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(f.counting->reads(pointer), 5);
  f.caches.forget_workspace_caches(kNearest);
  EXPECT_NE(current(1), again);
  EXPECT_EQ(f.counting->reads(pointer), 6);
  f.caches.forget_current_report(kNearest, 1);
  // The result is not needed; the call is made for read 7, which shows that the entry was dropped.
  current(1);
  EXPECT_EQ(f.counting->reads(pointer), 7);
}

}  // namespace
}  // namespace tabrix::api::caches_test
