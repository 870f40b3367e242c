// The append flow: the id that names an append, repeats that answer with what was recorded, the
// two attempts of a collision, an appender killed between its publication and its record, and an
// appender or reloader frozen past its lease while a rival imports.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "imports/append_fixture.hpp"
#include "tabrix-core/storage/manifest.hpp"
#include "tabrix-engine/dataset_store/publication.hpp"
#include "tabrix-engine/imports/incremental_reload.hpp"
#include "tabrix-testing/child_process.hpp"
#include "tabrix-testing/temp_folder.hpp"
#include "tabrix-testing/trace_capture.hpp"

namespace tabrix::engine::append_test {
namespace {

using core::test::TempFolder;
using store::HookPoint;

std::string import_record_path(const std::string& id) { return dataset_import_path(kTenant, kDataset, id); }

class AppendFlowTest : public ::testing::Test {
 protected:
  TempFolder folder;
  Library lib{folder.path()};
};

TEST_F(AppendFlowTest, ImportIdsAreCheckedBeforeAnythingIsRead) {
  lib.make_dataset(stock_schema(), rows_of(2, "2024-01-01"));
  struct Case {
    std::string id;
    bool accepted;
  };
  const Case cases[] = {
      {std::string(128, 'a'), true}, {std::string(129, 'a'), false}, {"", false},
      {"a.b", false},                {"A_z-9", true},                {"a/b", false},
  };
  AppendOptions add;
  add.on_collision = core::CollisionMode::Add;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto result = lib.append(c.id, add, rows_of(1, "2024-05-01"));
    if (c.accepted) {
      EXPECT_TRUE(result) << result.error().to_string();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().to_string(), "invalid: importId must be 1-128 of [A-Za-z0-9_-]");
    }
  }
}

TEST_F(AppendFlowTest, ARepeatedIdAnswersTheRecordedResultWhateverRowsItCarries) {
  lib.make_dataset(stock_schema(), rows_of(2, "2024-01-01"));
  auto first = lib.append("once", {}, rows_of(3, "2024-02-01"));
  ASSERT_TRUE(first) << first.error().to_string();
  const core::Pins pins = lib.pins();
  const std::uint64_t writes = lib.faults->writes_seen();

  auto again = lib.append("once", {}, rows_of(50, "2024-09-09"));
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(lib.pins(), pins);
  EXPECT_EQ(lib.faults->writes_seen(), writes);
  // The stored upload went once the record was written.
  EXPECT_TRUE(lib.run(lib.store.list_objects(dataset_append_dir_path(kTenant, kDataset, "once"))).value().empty());
}

TEST_F(AppendFlowTest, ACollisionIsAnsweredByRepeatingTheIdWithoutRows) {
  lib.make_dataset(stock_schema(), rows_of(7, "2024-01-01"));
  const std::vector<Object> rows = rows_of(10, "2024-01-01") + rows_of(5, "2024-02-01");
  auto refused = lib.append("two-step", {}, rows);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, EngineError::Kind::SnapshotExists);
  EXPECT_EQ(std::get<std::vector<EngineError::SnapshotCollision>>(refused.error().data),
            (std::vector<EngineError::SnapshotCollision>{{"2024-01-01", {}, 7, 10}}));
  const std::uint64_t version = lib.pins().current;

  // The repeat carries other rows; the stored ones are used.
  AppendOptions answered;
  answered.collisions = {{"2024-01-01", core::CollisionMode::Add}};
  answered.on_collision = core::CollisionMode::Overwrite;
  auto done = lib.append("two-step", answered, rows_of(99, "2030-01-01"));
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(done->import.record_count, 15u);
  EXPECT_EQ(done->snapshots, (std::vector<core::AppendedKey>{{"2024-01-01", 10, 0}, {"2024-02-01", 5, 0}}));
  EXPECT_EQ(done->import.manifest_version, version + 1);
  expect_python_dates(folder.path(), "{\"2024-01-01\": 17, \"2024-02-01\": 5}");
}

TEST_F(AppendFlowTest, AnEmptyBodyPublishesAVersionWithoutNewRows) {
  lib.make_dataset(stock_schema(), rows_of(3, "2024-01-01"));
  const core::DatasetManifest before = lib.current();
  auto result = lib.append("empty", {}, {});
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->import.record_count, 0u);
  EXPECT_TRUE(result->snapshots.empty());
  EXPECT_EQ(lib.current().version, result->import.manifest_version);
  EXPECT_GT(result->import.manifest_version, before.version);
  EXPECT_EQ(lib.current().record_count, 3u);
}

// Both repeat a refused append with its answer; the second waits for the lease while the first
// publishes, and must not append the stored rows again.
TEST_F(AppendFlowTest, TwoRequestsRepeatingOneRefusedIdAppendItsRowsOnce) {
  lib.make_dataset(stock_schema(), rows_of(7, "2024-01-01"));
  ASSERT_FALSE(lib.append("twin", {}, rows_of(4, "2024-01-01")));
  auto first = lib.run(begin_append(*lib.engine, kTenant, kDataset, "twin", 1));
  auto second = lib.run(begin_append(*lib.engine, kTenant, kDataset, "twin", 2));
  ASSERT_TRUE(first && second);
  AppendSession& a = std::get<AppendSession>(*first);
  AppendSession& b = std::get<AppendSession>(*second);
  ASSERT_TRUE(a.rows_stored && b.rows_stored);
  AppendOptions add;
  add.on_collision = core::CollisionMode::Add;

  auto done = lib.run(finish_append(lib.engine, a, add));
  ASSERT_TRUE(done) << done.error().to_string();
  const core::Pins pins = lib.pins();
  auto again = lib.run(finish_append(lib.engine, b, add));
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(*again, *done);
  EXPECT_EQ(lib.pins(), pins);
  EXPECT_EQ(lib.current().record_count, 11u);
}

TEST_F(AppendFlowTest, AnInputDatasetIsRefusedEvenWhenItsIdIsRecorded) {
  core::DatasetSchema schema = stock_schema();
  schema.rows.snapshot.reset();
  lib.make_dataset(schema, {});
  core::AppendResult recorded;
  recorded.import.dataset_id = kDataset;
  recorded.import.import_id = "done";
  ASSERT_TRUE(lib.run(store::put_json(lib.store, import_record_path("done"), recorded)));
  schema.rows.input = core::InputKeys{{"Region"}, "Stock"};
  ASSERT_TRUE(lib.run(store::put_json(lib.store, dataset_schema_path(kTenant, kDataset), schema)));
  invalidate_dataset_caches(lib.engine->caches(), kTenant, kDataset);

  auto result = lib.append("done", {}, {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "invalid: only source datasets take appends");
}

// On a store that folds case, "Night" and "night" share one record and one upload folder.
TEST_F(AppendFlowTest, ARecordOrUploadOfAnotherIdIsNeverTakenForThisOne) {
  lib.make_dataset(stock_schema(), rows_of(2, "2024-01-01"));
  core::AppendResult other;
  other.import.dataset_id = kDataset;
  other.import.import_id = "Night";
  ASSERT_TRUE(lib.run(store::put_json(lib.store, import_record_path("night"), other)));
  auto by_record = lib.append("night", {}, rows_of(1, "2024-02-01"));
  ASSERT_FALSE(by_record);
  EXPECT_EQ(by_record.error().to_string(), "invalid: import record of 'night' belongs to import 'Night'");

  core::AppendScratch state;
  state.import_id = "Day";
  state.complete = true;
  ASSERT_TRUE(lib.run(save_append_scratch(*lib.engine, kTenant, kDataset, "day", state)));
  auto by_state = lib.append("day", {}, rows_of(1, "2024-02-01"));
  ASSERT_FALSE(by_state);
  EXPECT_EQ(by_state.error().to_string(), "invalid: upload state of 'day' belongs to import 'Day'");
  EXPECT_EQ(lib.current().record_count, 2u);
}

// An import with the id wrote its record and then could not publish: that record names a version
// that never became current and is no answer to an append, which appends its rows and records them.
TEST_F(AppendFlowTest, TheRecordOfAnImportThatNeverPublishedIsNoAnswer) {
  lib.make_dataset(stock_schema(), rows_of(2, "2024-01-01"));
  lib.faults->add_hook(HookPoint{"lost", "*/pins.json", HookPoint::When::Before, HookPoint::Action::Fail, 1});
  auto begun = lib.run(import_into_dataset(*lib.engine, kTenant, kDataset, "shared", 0));
  ASSERT_TRUE(begun) << begun.error().to_string();
  ASSERT_FALSE(lib.run(publish_import(*lib.engine, std::move(std::get<PendingImport>(*begun)))));
  ASSERT_TRUE(lib.run(store::get_json<core::ImportResult>(lib.store, import_record_path("shared"))).value());

  AppendOptions add;
  add.on_collision = core::CollisionMode::Add;
  auto appended = lib.append("shared", add, rows_of(3, "2024-02-01"));
  ASSERT_TRUE(appended) << appended.error().to_string();
  EXPECT_EQ(appended->import.record_count, 3u);
  EXPECT_EQ(appended->import.manifest_version, lib.pins().current);
  EXPECT_EQ(lib.current().record_count, 5u);
  auto again = lib.append("shared", add, {});
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(*again, *appended);
}

TEST_F(AppendFlowTest, AnUploadThatCannotBeRemovedAfterPublicationOnlyWarns) {
  lib.make_dataset(stock_schema(), rows_of(2, "2024-01-01"));
  // The chunk file's first write creates it; the second is the deletion after publication.
  lib.faults->add_hook(HookPoint{"keep", "*/appends/stays/000000.bin", HookPoint::When::Before,
                                 HookPoint::Action::Fail, 1});
  core::trace::test::CaptureEvents logged;
  auto result = lib.append("stays", {}, rows_of(4, "2024-02-01"));
  ASSERT_TRUE(result) << result.error().to_string();
  std::vector<core::trace::test::CapturedEvent> warnings;
  for (const auto& event : logged.events())
    if (event.message == "removing an append's stored upload failed; the worker will") warnings.push_back(event);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].target, "tabrix_engine::appends");
  EXPECT_EQ(warnings[0].values[0], (std::variant<std::uint64_t, std::string>(kTenant)));
  EXPECT_EQ(warnings[0].values[1], (std::variant<std::uint64_t, std::string>(kDataset)));
  // The record answers for the id from now on, folder or not.
  auto again = lib.append("stays", {}, {});
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(*again, *result);
}

// A library whose appender of "nightly" (these rows, overwriting) was killed between its
// publication and its import record.
struct KilledAppend {
  KilledAppend() {
    {
      Library setup(folder.path());
      setup.make_dataset(stock_schema(), rows_of(7, "2024-01-01") + rows_of(2, "2024-02-01"));
    }
    overwrite.on_collision = core::CollisionMode::Overwrite;
    core::test::ChildProcess child([&] {
      Library a(folder.path(), 2);
      a.faults->add_hook(HookPoint{"kill", "*/imports/*", HookPoint::When::Before, HookPoint::Action::Exit, 0});
      return a.append("nightly", overwrite, rows) ? 0 : 1;
    });
    killed = child.wait() == 137;
  }
  TempFolder folder;
  const std::vector<Object> rows = rows_of(10, "2024-01-01", 1) + rows_of(3, "2024-03-01");
  AppendOptions overwrite;
  bool killed = false;
};

// The child publishes and dies before the import record; the next request with the id finds the
// published result in the upload's state, confirms it by the pins and the manifest, and records it.
TEST(AppendProcessTest, AnAppenderKilledBetweenPublicationAndRecordIsFinishedByTheNextRequestOnce) {
  KilledAppend k;
  ASSERT_TRUE(k.killed);

  Library b(k.folder.path(), 3);
  const core::Pins published = b.pins();
  ASSERT_EQ(b.current().import_id, "nightly");
  auto again = b.append("nightly", k.overwrite, k.rows);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(again->import.manifest_version, published.current);
  EXPECT_EQ(again->import.record_count, 13u);
  EXPECT_EQ(again->snapshots, (std::vector<core::AppendedKey>{{"2024-01-01", 10, 7}, {"2024-03-01", 3, 0}}));
  EXPECT_EQ(b.pins(), published);
  EXPECT_TRUE(b.run(b.store.list_objects(dataset_append_dir_path(kTenant, kDataset, "nightly"))).value().empty());
  auto third = b.append("nightly", k.overwrite, k.rows);
  ASSERT_TRUE(third) << third.error().to_string();
  EXPECT_EQ(*third, *again);
  expect_python_dates(k.folder.path(), "{\"2024-01-01\": 10, \"2024-02-01\": 2, \"2024-03-01\": 3}");
}

// The same, but another append publishes before the next request with the id: the current manifest
// no longer names "nightly", and only the upload's state, saved with the result before the pins
// moved, and the manifest of the version it names say the rows are in.
TEST(AppendProcessTest, AnAppenderKilledBetweenPublicationAndRecordIsAnsweredOnceAfterAnotherAppendPublished) {
  KilledAppend k;
  ASSERT_TRUE(k.killed);

  Library b(k.folder.path(), 3);
  const std::uint64_t appended = b.pins().current;
  ASSERT_EQ(b.current().import_id, "nightly");
  auto rival = b.append("rival", k.overwrite, rows_of(2, "2024-04-01"));
  ASSERT_TRUE(rival) << rival.error().to_string();
  const core::Pins after_rival = b.pins();
  ASSERT_GT(after_rival.current, appended);

  auto again = b.append("nightly", k.overwrite, k.rows);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(again->import.manifest_version, appended);
  EXPECT_EQ(again->import.record_count, 13u);
  EXPECT_EQ(b.pins(), after_rival) << "the rows of 'nightly' would be appended twice";
  auto third = b.append("nightly", k.overwrite, {});
  ASSERT_TRUE(third) << third.error().to_string();
  EXPECT_EQ(*third, *again);
  expect_python_dates(k.folder.path(), "{\"2024-01-01\": 10, \"2024-02-01\": 2, \"2024-03-01\": 3, \"2024-04-01\": 2}");
}

// Both sides on the machine's clocks with one-second leases: the rival takes the frozen writer's
// lease over by the wall clock soon, and the frozen writer's own monotonic clock runs on while it
// is stopped, as a frozen machine's does.
void on_short_real_leases(Library& lib, std::uint64_t seed) {
  EngineSettings settings;
  settings.lease_ttl = std::chrono::seconds(1);
  lib.engine = std::make_shared<Engine>(lib.store, settings, qvr::platform::real_clock(), qvr::platform::seeded_random(seed));
}

std::expected<core::ImportResult, EngineError> import_rows(Library& lib, const std::string& id,
                                                           const std::vector<Object>& rows) {
  auto begun = lib.run(import_into_dataset(*lib.engine, kTenant, kDataset, id, 0));
  if (!begun) return std::unexpected(std::move(begun.error()));
  PendingImport pending = std::move(std::get<PendingImport>(*begun));
  for (const Object& row : rows)
    if (auto added = lib.run(write_import_chunks(*lib.engine, pending, row, std::nullopt)); !added)
      return std::unexpected(std::move(added.error()));
  return lib.run(publish_import(*lib.engine, std::move(pending)));
}

// An incremental reload as its request runs it: the upload stored, then under the dataset's lease
// the upload's state read again and the reload run.
std::expected<void, EngineError> reload_rows(Library& lib, const std::vector<Object>& rows) {
  auto session = lib.run(open_append_session(*lib.engine, kTenant, kDataset, "reload", 7, std::nullopt));
  if (!session) return std::unexpected(std::move(session.error()));
  for (const Object& row : rows)
    if (auto pushed = lib.run(push_append_row(*lib.engine, *session, row)); !pushed)
      return std::unexpected(std::move(pushed.error()));
  if (auto stored = lib.run(store_append_upload(*lib.engine, *session)); !stored)
    return std::unexpected(std::move(stored.error()));
  auto lease = lib.run(acquire_dataset_lease(*lib.engine, kTenant, kDataset));
  if (!lease) return std::unexpected(std::move(lease.error()));
  auto state = lib.run(read_append_scratch(*lib.engine, kTenant, kDataset, "reload"));
  if (!state || !*state) return std::unexpected(EngineError::invalid("the stored upload went"));
  session->scratch = std::move(**state);
  IncrementalPlan plan;
  plan.rule.keys = std::vector<std::string>{"Region"};
  auto reloaded = lib.run(run_incremental_reload(lib.engine, *session, plan, *lease, {}, std::nullopt));
  lib.run(store::release_lease(std::move(*lease)));
  if (!reloaded) return std::unexpected(std::move(reloaded.error()));
  return {};
}

// A writer frozen (SIGSTOP) right after it took the dataset's lease, before it reads the upload's
// state and the pins it builds on; a rival imports once that lease has lapsed; the writer is
// continued. Its reads see the rival's version, but its lease is gone: it fails and the rival's
// version stays current.
TEST(AppendProcessTest, AWriterFrozenPastItsLeaseFailsOnResumeAndLeavesTheRivalsImportCurrent) {
  using Writer = std::function<std::expected<void, EngineError>(Library&)>;
  struct Case {
    std::string label;
    core::DatasetSchema schema;
    Writer write;
  };
  const std::vector<Case> cases = {
      {"append", stock_schema(),
       [](Library& lib) -> std::expected<void, EngineError> {
         auto appended = lib.append("late", {}, rows_of(4, "2024-02-01"));
         if (!appended) return std::unexpected(std::move(appended.error()));
         return {};
       }},
      {"reload", core::test::sales_schema(kDataset), [](Library& lib) { return reload_rows(lib, rows_of(4, "2024-02-01", 2)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempFolder folder;
    {
      Library setup(folder.path());
      setup.make_dataset(c.schema, rows_of(3, "2024-01-01"));
    }
    core::test::ChildProcess child([&] {
      ::alarm(60);
      Library a(folder.path(), 2);
      on_short_real_leases(a, 2);
      a.faults->add_hook(HookPoint{"freeze", fmt::format("*datasets/{}/lease", kDataset), HookPoint::When::After,
                                   HookPoint::Action::Stop, 0});
      auto written = c.write(a);
      if (written) return 1;
      return written.error().to_string() == fmt::format("concurrent update: lost the lease on dataset {}", kDataset)
                 ? 0
                 : 2;
    });
    int status = 0;
    ASSERT_EQ(::waitpid(child.pid(), &status, WUNTRACED), child.pid());
    ASSERT_TRUE(WIFSTOPPED(status)) << "the writer ended before its freeze with " << status;

    Library b(folder.path(), 3);
    on_short_real_leases(b, 3);
    auto rival = import_rows(b, "rival", rows_of(2, "2024-03-01", 1));
    ASSERT_TRUE(rival) << rival.error().to_string();
    const core::Pins published = b.pins();
    ASSERT_EQ(published.current, rival->manifest_version);

    ::kill(child.pid(), SIGCONT);
    EXPECT_EQ(child.wait(), 0) << "1: the frozen writer published; 2: it failed otherwise";
    // Read afresh: `b` may still hold the pins in its cache.
    Library after(folder.path(), 4);
    EXPECT_EQ(after.pins().current, published.current);
    EXPECT_EQ(after.current().import_id, "rival");
  }
}

}  // namespace
}  // namespace tabrix::engine::append_test
