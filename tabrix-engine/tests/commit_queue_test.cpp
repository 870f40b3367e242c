/*
 * Sends commits through commit_dataset and checks the receipts that callers get and the versions
 * that get published. A case either commits and waits for the answer, or starts several commits
 * first and then runs them on one io_context, which lets their operations meet in one batch. The
 * fixture's dataset stands at version 11, so the first published batch makes version 12, and the
 * stored pins tell how many versions the work took. Failures are arranged before the commits
 * start, through the schema, a held lease or the write budget.
 */
#include "tabrix-engine/commit_queue.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <functional>
#include <set>

#include "commit_fixture.hpp"
#include "tabrix-core/dataset/row_access.hpp"
#include "tabrix-engine/catalog.hpp"
#include "tabrix-testing/trace_capture.hpp"
#include "tabrix-store/lease.hpp"

namespace tabrix::engine::test {
namespace {

using namespace std::chrono_literals;
using Answer = std::expected<std::vector<core::Receipt>, EngineError>;

EngineSettings settings_with(std::uint64_t batch, std::chrono::nanoseconds lease_wait = 10s) {
  EngineSettings s;
  s.max_commit_batch = batch;
  s.lease_wait = lease_wait;
  return s;
}

// Offers two ways to commit: commit runs one request to its end, while start followed by run_all
// lets several requests wait side by side.
struct QueueFixture : CommitFixture {
  explicit QueueFixture(EngineSettings s = {}) : CommitFixture(s) {}

  Answer commit(std::vector<core::Operation> operations) {
    return run(commit_dataset(engine, kTenant, kDataset, std::move(operations), std::nullopt, 42, false));
  }
  /// Starts a commit without running it; `into` takes the answer.
  void start(std::vector<core::Operation> operations, std::optional<Answer>& into) {
    // Spawning only schedules the coroutine, so nothing is queued until the context runs. The
    // completion handler keeps a reference to the caller's optional, which must therefore outlive
    // run_all, and an exception leaves through io.run().
    boost::asio::co_spawn(io, commit_dataset(engine, kTenant, kDataset, std::move(operations), std::nullopt, 42, false),
                          [&into](std::exception_ptr e, Answer a) {
                            if (e) std::rethrow_exception(e);
                            into.emplace(std::move(a));
                          });
  }
  void run_all() {
    // An io_context that has run out of work stays stopped, and run would return at once without
    // this restart.
    io.restart();
    io.run();
  }
};

TEST(CommitQueue, ConcurrentOneOperationCommitsShareFewVersionsAndEachGetsItsOwnReceipt) {
  QueueFixture f;
  constexpr int kClients = 40;
  // Sized up front, because every started commit holds a reference to its element and a growing
  // vector would move them.
  std::vector<std::optional<Answer>> answers(kClients);
  for (int i = 0; i < kClients; ++i) f.start({CommitFixture::insert("op-" + std::to_string(i), "R" + std::to_string(i))}, answers[i]);
  f.run_all();
  std::set<std::uint64_t> records;
  for (int i = 0; i < kClients; ++i) {
    ASSERT_TRUE(answers[i]) << i;
    ASSERT_TRUE(*answers[i]) << answers[i]->error().to_string();
    ASSERT_EQ((*answers[i])->size(), 1U);
    const core::Receipt& r = (**answers[i])[0];
    EXPECT_EQ(r.operation_id, "op-" + std::to_string(i));
    EXPECT_EQ(r.status, core::ReceiptStatus::Applied);
    // A missing record id is entered as 0, so two receipts without one would shrink the set and
    // fail the size check below.
    records.insert(r.record_id.value_or(0));
  }
  EXPECT_EQ(records.size(), static_cast<std::size_t>(kClients));
  const core::Pins pins = f.stored_pins();
  EXPECT_EQ(pins.current, 12U) << "requests that arrived together were not grouped into one version";
  EXPECT_EQ(f.stored_manifest(pins.current).value().record_count, static_cast<std::uint64_t>(kClients));
  f.expect_store_check_ok();
}

TEST(CommitQueue, ALongRequestIsDrainedInBatchesInItsOrder) {
  // Ten operations with at most four in a batch drain as 4 + 4 + 2, which gives versions 12, 13
  // and 14. Record ids run from 1 to 10 across the batches, in the order of the request.
  QueueFixture f(settings_with(4));
  std::vector<core::Operation> ops;
  for (int i = 0; i < 10; ++i) ops.push_back(CommitFixture::insert("op-" + std::to_string(i), "R"));
  auto answer = f.commit(std::move(ops));
  ASSERT_TRUE(answer) << answer.error().to_string();
  ASSERT_EQ(answer->size(), 10U);
  std::vector<std::uint64_t> versions;
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_EQ((*answer)[i].operation_id, "op-" + std::to_string(i));
    EXPECT_EQ((*answer)[i].record_id, i + 1);
    versions.push_back((*answer)[i].manifest_version.value_or(0));
  }
  EXPECT_EQ(versions, (std::vector<std::uint64_t>{12, 12, 12, 12, 13, 13, 13, 13, 14, 14}));
  EXPECT_EQ(f.stored_pins().current, 14U);
}

TEST(CommitQueue, AReSentOperationGetsTheFirstReceiptAndChangesNothing) {
  QueueFixture f;
  auto first = f.commit({CommitFixture::insert("op-1", "North")});
  ASSERT_TRUE(first) << first.error().to_string();
  // The re-sent id comes with other values, twice in one request. Both answers equal the first
  // receipt, and the version stays at 12.
  auto again = f.commit({CommitFixture::insert("op-1", "South"), CommitFixture::insert("op-1", "East")});
  ASSERT_TRUE(again) << again.error().to_string();
  ASSERT_EQ(again->size(), 2U);
  EXPECT_EQ((*again)[0], (*first)[0]);
  EXPECT_EQ((*again)[1], (*first)[0]);
  EXPECT_EQ(f.stored_pins().current, 12U);
}

TEST(CommitQueue, AnEmptyRequestAnswersAnEmptyList) {
  QueueFixture f;
  auto answer = f.commit({});
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->empty());
}

// Every operation of a failed batch gets its own copy of the batch's error.
TEST(CommitQueue, AFailedBatchAnswersEveryOperationWithItsError) {
  // Each case breaks the dataset or the store in one way before any commit is started.
  struct Case {
    const char* name;
    std::function<void(QueueFixture&)> arrange;
    EngineSettings settings;
    std::string error;  // the display, or its start when it ends in "..."
  };
  const Case cases[] = {
      {"deleted dataset",
       [](QueueFixture& f) {
         f.schema.deleted = true;
         f.put_schema();
       },
       {}, "not found: dataset 7"},
      {"lease held by another writer",
       [](QueueFixture& f) {
         // Dropped unreleased: the document stays held until it expires.
         auto held = f.run(store::acquire_lease(f.store, dataset_lease_path(3, 7), 30s, 0s));
         // The lease is held for 30 seconds while the commit may wait 0 seconds for it, so the
         // commit gives up as busy instead of waiting for the expiry.
         ASSERT_TRUE(held);
       },
       settings_with(1000, 0s), "busy: u3/datasets/7/lease"},
      {"store failure", [](QueueFixture& f) { f.faults->set_write_budget(0); }, {},
       "corrupt: commit failed: store: ..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueueFixture f(c.settings);
    c.arrange(f);
    std::optional<Answer> a;
    std::optional<Answer> b;
    // Two requests with three operations between them are started before the context runs, so both
    // must get the error.
    f.start({CommitFixture::insert("a-1", "N"), CommitFixture::insert("a-2", "N")}, a);
    f.start({CommitFixture::insert("b-1", "N")}, b);
    f.run_all();
    for (auto* answer : {&a, &b}) {
      ASSERT_TRUE(*answer);
      ASSERT_FALSE(**answer);
      const std::string said = (**answer).error().to_string();
      // Three dots mean that only the start of the message is compared, for errors whose tail
      // comes from the store.
      if (c.error.ends_with("...")) {
        EXPECT_TRUE(said.starts_with(c.error.substr(0, c.error.size() - 3))) << said;
      } else {
        EXPECT_EQ(said, c.error);
      }
    }
    f.faults->set_write_budget(std::nullopt);
    // Still the version the fixture starts with: a failed batch publishes nothing.
    EXPECT_EQ(f.stored_pins().current, 11U);
  }
}

TEST(CommitQueue, AnAbandonedRequestsOperationsAreStillApplied) {
  QueueFixture f;
  boost::asio::cancellation_signal cancel;
  boost::asio::co_spawn(f.io,
                        commit_dataset(f.engine, 3, 7, {CommitFixture::insert("left", "N")}, std::nullopt, 42, false),
                        boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::detached));
  f.io.restart();
  f.io.poll_one();  // the request queues its operation and starts the drain
  // Cancels the waiting request after its operation was queued; running the context afterwards
  // lets the drain finish without a caller.
  cancel.emit(boost::asio::cancellation_type::terminal);
  f.run_all();
  EXPECT_EQ(f.stored_pins().current, 12U);
  // Sending the same id with another value shows the receipt that the abandoned request never
  // received: version 12 and record 1, with nothing applied a second time.
  auto again = f.commit({CommitFixture::insert("left", "other")});
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ((*again)[0].manifest_version, 12U);
  EXPECT_EQ((*again)[0].record_id, 1U);
}

// A published commit tells the datasets its rows limit; when that cannot be done the commit
// still stands and a warning says so.
TEST(CommitQueue, APublishedCommitTellsTheConnectedDatasets) {
  QueueFixture f;
  core::Catalog catalog;
  core::DatasetConnectionSummary link;
  // Connects dataset 7, where the commits go, to dataset 8 on Region, the same field that the row
  // access rules below use.
  link.connection_id = 1;
  link.from_dataset_id = CommitFixture::kDataset;
  link.to_dataset_id = 8;
  link.kind = core::ConnectionKind::OneToMany;
  link.fields = {{"Region", "Region"}};
  catalog.connections.emplace(1, link);
  ASSERT_TRUE(f.run(store::put_json(f.store, catalog_path(CommitFixture::kTenant), catalog)));
  core::RowAccessDoc rules;
  rules.enabled = true;
  rules.field_names = {"Region"};
  const std::string rules_path = dataset_row_access_path(CommitFixture::kTenant, CommitFixture::kDataset);
  ASSERT_TRUE(f.run(store::put_json(f.store, rules_path, rules)));
  auto listener = f.engine->events().subscribe(f.io.get_executor());
  // Empties the listener and keeps only the row access notices, so the other events of a commit do
  // not disturb the comparison.
  const auto told = [&listener] {
    std::vector<std::uint64_t> ids;
    while (auto got = listener.try_recv())
      if (const auto* notice = std::get_if<core::events::RowAccessChanged>(&got->value()))
        ids.push_back(notice->dataset_id);
    return ids;
  };

  ASSERT_TRUE(f.commit({CommitFixture::insert("a", "North")}));
  EXPECT_EQ(told(), std::vector<std::uint64_t>{8});

  // A lone brace is no readable document, so the step after publishing fails while the commit
  // itself succeeds.
  ASSERT_TRUE(f.run(f.store.put_object(rules_path, "{")));
  // Created after the first commit, so the single warning expected below belongs to the second
  // one.
  core::trace::test::CaptureEvents logged;
  const Answer answer = f.commit({CommitFixture::insert("b", "South")});
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->size(), 1u);
  EXPECT_EQ((*answer)[0].record_id, 2u);
  EXPECT_TRUE(told().empty());
  const auto events = logged.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, core::trace::Level::Warn);
  EXPECT_EQ(events[0].message, "telling the connected datasets about the commit failed");
  EXPECT_EQ(events[0].fields, (std::vector<std::string>{"tenant", "dataset", "error"}));
}

}  // namespace
}  // namespace tabrix::engine::test
