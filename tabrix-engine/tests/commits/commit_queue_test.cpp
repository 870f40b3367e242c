#include "tabrix-engine/commits/commit_queue.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fstream>
#include <functional>
#include <set>

#include "commits/commit_fixture.hpp"
#include "tabrix-engine/dataset_store/publication.hpp"
#include "access/connection_fixture.hpp"
#include "tabrix-core/dataset/row_access.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-testing/storage_limit_cases.hpp"
#include "tabrix-testing/trace_capture.hpp"
#include "tabrix-core/storage/lease_doc.hpp"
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

struct QueueFixture : CommitFixture {
  explicit QueueFixture(EngineSettings s = {}) : CommitFixture(s) {}

  Answer commit(std::vector<core::Operation> operations, std::optional<StorageLimitScope> storage = std::nullopt) {
    return run(commit_dataset(engine, kTenant, kDataset, std::move(operations), std::nullopt, 42, false, storage));
  }
  /// Starts a commit without running it; `into` takes the answer.
  void start(std::vector<core::Operation> operations, std::optional<Answer>& into,
             std::optional<StorageLimitScope> storage = std::nullopt, KeepWhole whole = KeepWhole::No) {
    boost::asio::co_spawn(io,
                          commit_dataset(engine, kTenant, kDataset, std::move(operations), std::nullopt, 42, false,
                                         storage, whole),
                          [&into](std::exception_ptr e, Answer a) {
                            if (e) std::rethrow_exception(e);
                            into.emplace(std::move(a));
                          });
  }
  void run_all() {
    io.restart();
    io.run();
  }
};

TEST(CommitQueue, ConcurrentOneOperationCommitsShareFewVersionsAndEachGetsItsOwnReceipt) {
  QueueFixture f;
  constexpr int kClients = 40;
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
    records.insert(r.record_id.value_or(0));
  }
  EXPECT_EQ(records.size(), static_cast<std::size_t>(kClients));
  const core::Pins pins = f.stored_pins();
  EXPECT_EQ(pins.current, 12U) << "requests that arrived together were not grouped into one version";
  EXPECT_EQ(f.stored_manifest(pins.current).value().record_count, static_cast<std::uint64_t>(kClients));
  f.expect_store_check_ok();
}

TEST(CommitQueue, ALongRequestIsDrainedInBatchesInItsOrder) {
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

// Batches of 4: a request kept whole of 6 operations queued behind one of 3 waits for a batch of
// its own and takes it whole; the request behind it goes to the next.
TEST(CommitQueue, ARequestKeptWholeIsOneVersionPastTheBatchSizeAndIsNeverSplitByTheRequestsAround) {
  QueueFixture f(settings_with(4));
  const auto inserts = [](std::string_view prefix, int count) {
    std::vector<core::Operation> ops;
    for (int i = 0; i < count; ++i) ops.push_back(CommitFixture::insert(fmt::format("{}-{}", prefix, i), "R"));
    return ops;
  };
  std::optional<Answer> before, whole, after;
  f.start(inserts("before", 3), before);
  f.start(inserts("whole", 6), whole, std::nullopt, KeepWhole::Yes);
  f.start(inserts("after", 1), after);
  f.run_all();
  const auto versions = [](const std::optional<Answer>& answer) {
    std::vector<std::uint64_t> out;
    EXPECT_TRUE(answer && *answer) << (answer && !*answer ? answer->error().to_string() : "no answer");
    if (answer && *answer)
      for (const core::Receipt& receipt : **answer) out.push_back(receipt.manifest_version.value_or(0));
    return out;
  };
  EXPECT_EQ(versions(before), (std::vector<std::uint64_t>{12, 12, 12}));
  EXPECT_EQ(versions(whole), (std::vector<std::uint64_t>(6, 13)));
  EXPECT_EQ(versions(after), (std::vector<std::uint64_t>{14}));
  EXPECT_EQ(f.stored_pins().current, 14U);
}

TEST(CommitQueue, AReSentOperationGetsTheFirstReceiptAndChangesNothing) {
  QueueFixture f;
  auto first = f.commit({CommitFixture::insert("op-1", "North")});
  ASSERT_TRUE(first) << first.error().to_string();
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
         f.put_schema(CommitFixture::kTenant, f.schema);
       },
       {}, "not found: dataset 7"},
      {"lease held by another writer",
       [](QueueFixture& f) {
         // Dropped unreleased: the document stays held until it expires.
         auto held = f.run(store::acquire_lease(f.store, dataset_lease_path(3, 7), 30s, 0s));
         ASSERT_TRUE(held);
       },
       settings_with(1000, 0s), "busy: u3/datasets/7/lease"},
      {"store failure", [](QueueFixture& f) { f.faults->set_write_budget(0); }, {},
       "store: ..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueueFixture f(c.settings);
    c.arrange(f);
    std::optional<Answer> a;
    std::optional<Answer> b;
    f.start({CommitFixture::insert("a-1", "N"), CommitFixture::insert("a-2", "N")}, a);
    f.start({CommitFixture::insert("b-1", "N")}, b);
    f.run_all();
    for (auto* answer : {&a, &b}) {
      ASSERT_TRUE(*answer);
      ASSERT_FALSE(**answer);
      const std::string said = (**answer).error().to_string();
      if (c.error.ends_with("...")) {
        EXPECT_TRUE(said.starts_with(c.error.substr(0, c.error.size() - 3))) << said;
      } else {
        EXPECT_EQ(said, c.error);
      }
    }
    f.faults->set_write_budget(std::nullopt);
    EXPECT_EQ(f.stored_pins().current, 11U);
  }
}

// The commit's lease is the engine's, as every other writer's is: it lapses only when the engine's
// clock passes it (the clock moves while the drain reads the pins, after taking the lease), and the
// lease document it gives back is stamped by that clock, so the next writer on the clock takes it at
// once.
TEST(CommitQueue, TheCommitLeaseLapsesOnlyWhenTheEnginesClockPassesIt) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds advance;
    bool publishes;
  };
  const Case cases[] = {
      {"the clock stands still", 0s, true},
      {"the clock moves within the lease", 20s, true},
      {"the clock passes the lease", 30s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueueFixture f(settings_with(1000, 0s));
    f.racing->watched = dataset_pins_path(CommitFixture::kTenant, CommitFixture::kDataset);
    f.racing->races = 1;
    f.racing->after_read = [&](store::ObjectStore&) { f.clock->advance(c.advance); };
    auto answer = f.commit({CommitFixture::insert("op-1", "North")});
    EXPECT_EQ(f.racing->races, 0) << "the drain read no pins";
    if (c.publishes) {
      ASSERT_TRUE(answer) << answer.error().to_string();
      EXPECT_EQ(f.stored_pins().current, 12U);
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().to_string(), "concurrent update: lost the lease on dataset 7");
      EXPECT_EQ(f.stored_pins().current, 11U);
    }
    auto lease = f.run(store::get_json<core::LeaseDoc>(f.store, dataset_lease_path(3, 7)));
    ASSERT_TRUE(lease && *lease);
    EXPECT_EQ((*lease)->document.expires_at, core::UtcDateTime::from_sys_time(f.clock->wall_now() - 1s));
    auto next = f.run(acquire_dataset_lease(*f.engine, 3, 7));
    ASSERT_TRUE(next) << next.error().to_string();
    f.run(store::release_lease(std::move(*next)));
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
  cancel.emit(boost::asio::cancellation_type::terminal);
  f.run_all();
  EXPECT_EQ(f.stored_pins().current, 12U);
  auto again = f.commit({CommitFixture::insert("left", "other")});
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ((*again)[0].manifest_version, 12U);
  EXPECT_EQ((*again)[0].record_id, 1U);
}

// One request of three batches (3 operations each, versions 12, 13 and 14 of generation 2) whose
// third batch meets a store failure at each of its writes in turn. The first two batches stay
// published with receipts that count; the request answers the failure; the third batch's
// operations are nowhere in the published lineage and no receipt of theirs counts, unless the
// failure only lost the answer of the pins write that published them. A re-send of the whole
// request then gets the stored receipts of what was published and applies the rest, each operation
// exactly once (checked from the stored delta files by the outside lineage checker).
TEST(CommitQueue, ARequestWhoseLaterBatchFailsKeepsItsPublishedBatchesAndARetryAppliesEachOperationOnce) {
  using When = store::HookPoint::When;
  struct Case {
    const char* name;
    std::string pattern;  // inside u3/datasets/7
    When when;
    std::uint64_t skip;
    bool lands;  // the third batch's version became current although the request failed
    bool before_receipts;  // the failure comes before any receipt of the batch is written
  };
  // Pins writes per published batch: its reservation and its publication.
  const Case cases[] = {
      {"reserving its version", "pins.json", When::Before, 4, false, true},
      {"its delta file", "gen2/deltas/000000000009-*", When::Before, 0, false, true},
      {"its history file", "gen2/history/000000000009-*", When::Before, 0, false, true},
      {"its manifest", "manifests/00000000000000000014.json", When::Before, 0, false, true},
      {"a receipt", "gen2/receipts/c-1.json", When::Before, 0, false, false},
      {"a receipt stored, its answer lost", "gen2/receipts/c-1.json", When::After, 0, false, false},
      {"publishing", "pins.json", When::Before, 5, false, false},
      {"published, the answer lost", "pins.json", When::After, 5, true, false},
  };
  const std::vector<core::Operation> request = {
      CommitFixture::insert("a-0", "North"), CommitFixture::insert("a-1", "North"),
      CommitFixture::insert("a-2", "North"), CommitFixture::insert("b-0", "South"),
      CommitFixture::insert("b-1", "South"), CommitFixture::insert("b-2", "South"),
      CommitFixture::insert("c-0", "West"),  CommitFixture::update("c-1", 1, "East", 1),
      CommitFixture::remove("c-2", 2),
  };
  auto batch_of = [](const std::string& id) { return static_cast<std::uint64_t>(id[0] - 'a'); };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueueFixture f(settings_with(3));
    TempFolder scratch;
    // The stored receipt of `id` when it still answers the operation.
    auto counting_receipt = [&f](const std::string& id) -> std::optional<core::Receipt> {
      auto got = f.run(store::get_json<core::Receipt>(
          f.store, dataset_subpath(CommitFixture::kTenant, CommitFixture::kDataset, receipt_path(2, id))));
      if (!got.value()) return std::nullopt;
      const core::Receipt& receipt = got.value()->document;
      const auto published = f.stored_manifest(receipt.manifest_version.value_or(0));
      if (!receipt_counts(receipt, id, f.stored_pins().current, published ? &*published : nullptr))
        return std::nullopt;
      return receipt;
    };
    // What the outside checker says of the lineage against `acked`, with nothing applied beyond
    // them, and with `whole_store` what the store checker says too (a failed pins write leaves its
    // version for the next writer to close, so that waits for the retry); nothing where python3 or
    // zstd is missing.
    auto check_lineage = [&](const std::vector<core::Receipt>& acked, bool whole_store) -> std::optional<std::string> {
      if (!core::test::has_program("python3") || !core::test::has_program("zstd")) return std::nullopt;
      const auto acks = scratch.path() / "acks.tsv";
      {
        std::ofstream out(acks, std::ios::trunc);
        for (const core::Receipt& r : acked)
          out << fmt::format("{}\t{}\t{}\t{}\n", r.operation_id, r.record_id.value_or(0),
                             r.manifest_version.value_or(0), r.commit_id.value_or(""));
      }
      return core::test::run_program(fmt::format(
          "python3 '{0}/commit_lineage_check.py' --exact '{1}' {2} {3} '{4}' 2>&1; {5}true", TABRIX_TEST_DATA,
          f.folder.path().string(), CommitFixture::kTenant, CommitFixture::kDataset, acks.string(),
          whole_store ? fmt::format("python3 '{}/store_check.py' '{}' {} {} 2>&1; ", TABRIX_TEST_DATA,
                                    f.folder.path().string(), CommitFixture::kTenant, CommitFixture::kDataset)
                      : ""));
    };

    f.faults->add_hook({"fail", "u3/datasets/7/" + c.pattern, c.when, store::HookPoint::Action::Fail, c.skip});
    auto failed = f.commit(request);
    ASSERT_TRUE(f.faults->wait_for_hook("fail", std::chrono::milliseconds(0))) << "the third batch never wrote there";
    ASSERT_FALSE(failed) << "the request answered although its third batch failed";
    const std::string said = failed.error().to_string();
    EXPECT_TRUE(said.starts_with("store: ")) << said;
    EXPECT_NE(said.find("injected fault on write to u3/datasets/7/"), std::string::npos) << said;
    EXPECT_EQ(f.stored_pins().current, c.lands ? 14U : 13U);

    std::vector<core::Receipt> acked;
    for (const core::Operation& op : request) {
      const std::uint64_t batch = batch_of(op.operation_id);
      auto receipt = counting_receipt(op.operation_id);
      if (batch == 2 && !c.lands) {
        EXPECT_FALSE(receipt) << op.operation_id << " of the failed batch has a receipt that counts";
        if (c.before_receipts) {
          EXPECT_FALSE(f.dataset_bytes(receipt_path(2, op.operation_id))) << op.operation_id << " has a receipt";
        }
        continue;
      }
      ASSERT_TRUE(receipt) << op.operation_id << " was published but its receipt does not count";
      EXPECT_EQ(receipt->status, core::ReceiptStatus::Applied) << op.operation_id;
      EXPECT_EQ(receipt->manifest_version, 12 + batch) << op.operation_id;
      acked.push_back(*receipt);
    }
    if (auto checked = check_lineage(acked, false)) {
      EXPECT_EQ(*checked, "ok\n") << "after the failure";
    }

    auto retried = f.commit(request);
    ASSERT_TRUE(retried) << retried.error().to_string();
    ASSERT_EQ(retried->size(), request.size());
    const std::uint64_t current = f.stored_pins().current;
    EXPECT_GT(current, 13U);
    for (std::size_t i = 0; i < request.size(); ++i) {
      const core::Receipt& r = (*retried)[i];
      EXPECT_EQ(r.operation_id, request[i].operation_id);
      EXPECT_EQ(r.status, core::ReceiptStatus::Applied) << r.operation_id;
      if (i < acked.size()) {
        EXPECT_EQ(r, acked[i]) << r.operation_id << ": a published operation was not answered by its first receipt";
      } else {
        EXPECT_EQ(r.manifest_version, current) << r.operation_id;
      }
    }
    if (auto checked = check_lineage(*retried, true)) {
      EXPECT_EQ(*checked, "ok\nok\n") << "after the retry";
    }
  }
}

// A writer whose row access gives one field every value ("*") is limited by its other fields
// only: rows inside them are written, rows outside refused, as the same person reads them.
TEST(CommitQueue, AWritersAllValuesEntryLimitsNothing) {
  QueueFixture f;
  ASSERT_TRUE(f.commit({CommitFixture::insert("n", "North", 1), CommitFixture::insert("s", "South", 2)}));
  const core::RowFilter writer(
      core::ValueRules{{{{"Region", {"*"}}, {"Amount", {"1"}}}}});
  auto answer = f.run(commit_dataset(f.engine, CommitFixture::kTenant, CommitFixture::kDataset,
                                     {CommitFixture::update("edit-n", 1, "North"), CommitFixture::update("edit-s", 2, "West")},
                                     writer, 42, false));
  ASSERT_TRUE(answer) << answer.error().to_string();
  ASSERT_EQ(answer->size(), 2u);
  EXPECT_NE((*answer)[0].status, core::ReceiptStatus::Rejected) << "inside the Amount limit";
  EXPECT_EQ((*answer)[1].status, core::ReceiptStatus::Rejected) << "outside the Amount limit";
  EXPECT_EQ((*answer)[1].rejection, core::Rejection::row_access());
}

// A published commit tells the datasets its rows limit; when that cannot be done the commit
// still stands and a warning says so.
TEST(CommitQueue, APublishedCommitTellsTheConnectedDatasets) {
  QueueFixture f;
  core::Catalog catalog;
  catalog.connections.emplace(1, connection(1, CommitFixture::kDataset, 8, core::ConnectionKind::OneToMany));
  ASSERT_TRUE(f.run(store::put_json(f.store, catalog_path(CommitFixture::kTenant), catalog)));
  core::RowAccessDoc rules;
  rules.enabled = true;
  rules.field_names = {"Region"};
  const std::string rules_path = dataset_row_access_path(CommitFixture::kTenant, CommitFixture::kDataset);
  ASSERT_TRUE(f.run(store::put_json(f.store, rules_path, rules)));
  auto listener = f.engine->events().subscribe(f.io.get_executor());
  const auto told = [&listener] { return row_access_told(listener); };

  ASSERT_TRUE(f.commit({CommitFixture::insert("a", "North")}));
  EXPECT_EQ(told(), std::vector<std::uint64_t>{8});

  ASSERT_TRUE(f.run(f.store.put_object(rules_path, "{")));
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

// Every case from the same ground with the same randomness, so that the commit's files, and the
// bytes its version stores, come out the same each time.
struct LimitedCommit : QueueFixture {
  LimitedCommit() {
    engine = std::make_shared<Engine>(store, EngineSettings{}, clock, qvr::platform::seeded_random(43));
  }

  Answer commit_rows(std::optional<StorageLimitScope> storage) {
    return commit({CommitFixture::insert("north", "North", 5), CommitFixture::insert("south", "South", 7)}, storage);
  }
  std::uint64_t current_stored_bytes() {
    return core::manifest_stored_bytes(stored_manifest(stored_pins().current).value());
  }
  void put_catalog(const core::Catalog& catalog) {
    ASSERT_TRUE(run(store::put_json(store, catalog_path(kTenant), catalog)));
  }
};

TEST(CommitQueue, TheCommittingRequestsStorageLimitRefusesAVersionPastATenthMore) {
  const std::uint64_t stored = [] {
    LimitedCommit probe;
    EXPECT_TRUE(probe.commit_rows(std::nullopt));
    return probe.current_stored_bytes();
  }();
  for (const StorageLimitCase& c : kStorageLimitCases) {
    SCOPED_TRACE(c.label);
    LimitedCommit f;
    f.put_catalog(storage_limit_catalog(CommitFixture::kDataset, c.total, stored));
    core::trace::test::CaptureEvents capture;
    const Answer answer = f.commit_rows(storage_limit_scope(c, CommitFixture::kTenant));
    EXPECT_EQ(refusal_events(capture.events()),
              expected_refusal_events(c, CommitFixture::kTenant, CommitFixture::kDataset, stored));
    if (!c.refused) {
      ASSERT_TRUE(answer) << answer.error().to_string();
      EXPECT_EQ(f.stored_pins().current, 12U);
      EXPECT_EQ(f.current_stored_bytes(), stored);
      continue;
    }
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, EngineError::Kind::StorageLimit);
    EXPECT_EQ(answer.error().data, EngineError::Data(EngineError::StorageUse{c.total - stored, kStorageLimit, true}));
    EXPECT_EQ(f.stored_pins().current, 11U);
    // The receipts the refused commit stored do not count: the same operations are applied anew.
    const Answer again = f.commit_rows(std::nullopt);
    ASSERT_TRUE(again) << again.error().to_string();
    for (const core::Receipt& receipt : *again) {
      EXPECT_EQ(receipt.status, core::ReceiptStatus::Applied);
      EXPECT_EQ(receipt.manifest_version, 13U);
    }
  }
}

// Requests queued together under different limits: each batch publishes under its own requests'
// limit, so a refusal reaches only the limited requests, and the unlimited ones (another
// workspace's limit among them) still share one version.
TEST(CommitQueue, ABatchHoldsOnlyRequestsOfOneStorageLimit) {
  LimitedCommit f;
  f.put_catalog(storage_limit_catalog(CommitFixture::kDataset, 1'000'000, 0));
  const StorageLimitScope limited{CommitFixture::kTenant, kStorageLimit};
  std::optional<Answer> first, free, elsewhere, last;
  f.start({CommitFixture::insert("first", "N")}, first, limited);
  f.start({CommitFixture::insert("free", "N")}, free);
  f.start({CommitFixture::insert("elsewhere", "N")}, elsewhere, StorageLimitScope{CommitFixture::kTenant + 1, 10});
  f.start({CommitFixture::insert("last", "N")}, last, limited);
  f.run_all();
  for (auto* refused : {&first, &last}) {
    ASSERT_TRUE(*refused);
    ASSERT_FALSE(**refused);
    EXPECT_EQ((**refused).error().kind, EngineError::Kind::StorageLimit);
  }
  for (auto* applied : {&free, &elsewhere}) {
    ASSERT_TRUE(*applied);
    ASSERT_TRUE(**applied) << (**applied).error().to_string();
    EXPECT_EQ((**applied)->at(0).status, core::ReceiptStatus::Applied);
  }
  EXPECT_EQ((*free)->at(0).manifest_version, (*elsewhere)->at(0).manifest_version);
  const core::Pins pins = f.stored_pins();
  EXPECT_EQ(pins.current, (*free)->at(0).manifest_version);
  EXPECT_EQ(f.stored_manifest(pins.current).value().record_count, 2U);
}

}  // namespace
}  // namespace tabrix::engine::test
