// The storage clean-up of one dataset: which manifests, pins, folders, files, receipts and uploads
// it removes and which it keeps, against the fixture's dataset on the file store.
#include "tabrix-engine/maintenance/dataset_cleanup.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <thread>

#include "maintenance/cleanup_fixture.hpp"
#include "tabrix-core/storage/lease_doc.hpp"
#include "tabrix-core/storage/reconcile.hpp"
#include "tabrix-engine/dataset_store/publication.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/imports/imports.hpp"
#include "log_events.hpp"
#include "maintenance/unreferenced_files.hpp"
#include "tabrix-engine/reports/reports.hpp"
#include "tabrix-engine/snapshots/saved_versions.hpp"
#include "tabrix-store/fault_injecting_store.hpp"
#include "tabrix-store/lease.hpp"
#include "tabrix-testing/trace_capture.hpp"

namespace tabrix::engine {
namespace {

using test::CleanupFixture;
using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using store::HookPoint;

core::ManifestOrigin live_origin() { return core::manifest_origin::LiveResult{4, "q", "v"}; }

// Which manifests go. Each case stores one manifest beside the fixture's current version 10 of
// generation 2; "fix" marks the cases where a rule that looks at the generation alone, or at
// `createdAt` alone, would remove what is still needed.
TEST(DatasetCleanup, ManifestsGoOnlyWhenSupersededUnpinnedAndOldOrExpiredLiveResults) {
  struct Case {
    const char* label;
    std::uint64_t version;
    std::uint32_t generation;
    nanoseconds created;  // createdAt this long ago
    nanoseconds written;  // the document written this long ago
    bool live;
    std::optional<nanoseconds> expires_in;  // expiresAt this long after now
    std::function<void(core::Pins&)> pin;
    SavedVersionIds saved;
    bool kept;
  };
  const auto none = [](core::Pins&) {};
  const std::vector<Case> cases = {
      {"superseded 23 hours ago", 5, 2, 23h, 23h, false, {}, none, {}, true},
      {"superseded exactly a day ago", 5, 2, 24h, 24h, false, {}, none, {}, false},
      {"superseded but kept as latest", 5, 2, 72h, 72h, false, {}, [](core::Pins& p) { p.latest = 5; }, {}, true},
      {"an older generation's, a saved version pins it (fix)", 4, 1, 72h, 72h, false, {},
       [](core::Pins& p) { p.saved[2] = {4}; }, {3, {2}}, true},
      {"an older generation's, unpinned", 4, 1, 72h, 72h, false, {}, none, {}, false},
      {"made long ago but written an hour ago (fix)", 5, 1, 72h, 1h, false, {}, none, {}, true},
      {"reserved for a new generation, not yet published (fix)", 12, 4, 72h, 72h, false, {}, none, {}, true},
      {"newer than current in its generation", 11, 2, 72h, 72h, false, {}, none, {}, true},
      {"a live result expiring right now", 15, 3, 72h, 72h, true, 0ns, none, {}, false},
      {"a live result expiring a nanosecond later", 15, 3, 72h, 72h, true, 1ns, none, {}, true},
      {"a live result without expiry", 15, 3, 72h, 72h, true, {}, none, {}, true},
      {"an expired live result kept as latest", 15, 3, 72h, 72h, true, -1h, [](core::Pins& p) { p.latest = 15; },
       {}, true},
      {"an expired live result a run points at", 15, 3, 72h, 72h, true, -1h,
       [](core::Pins& p) { p.runs["run-1"] = 15; }, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    CleanupFixture f;
    core::DatasetManifest m = CleanupFixture::manifest(c.version, c.generation);
    if (c.live) m.origin = live_origin();
    if (c.expires_in) m.expires_at = f.ago(-*c.expires_in);
    m.created_at = f.ago(c.created);
    f.put_manifest(CleanupFixture::kTenant, CleanupFixture::kDataset, m);
    f.age_file(fmt::format("manifests/{:020}.json", c.version), c.written);
    core::Pins pins = f.stored_pins();
    c.pin(pins);
    f.put_dataset_pins(pins);

    core::trace::test::CaptureEvents capture;
    const DatasetCleanup cleaned = f.clean(c.saved);
    EXPECT_EQ(f.manifest_present(c.version), c.kept);
    EXPECT_TRUE(f.manifest_present(CleanupFixture::kCurrent));
    EXPECT_EQ(cleaned.removed_versions, !c.kept && !c.live ? 1u : 0u);
    EXPECT_EQ(cleaned.removed_live_results, !c.kept && c.live ? 1u : 0u);
    EXPECT_FALSE(f.stored_pins().runs.contains("run-1")) << "a run of a removed version stays";
    std::size_t logged = 0;
    for (const auto& e : capture.events())
      if (e.message == log_events::kExpiredLiveResultsRemoved.message) {
        ++logged;
        EXPECT_EQ(e.values, (std::vector<std::variant<std::uint64_t, std::string>>{std::uint64_t{3}, std::uint64_t{7}, std::uint64_t{1}}));
      }
    EXPECT_EQ(logged, !c.kept && c.live ? 1u : 0u);
  }
}

// The folders and files of the dataset folder, all stored at once, and what one clean-up leaves.
TEST(DatasetCleanup, FoldersFilesReceiptsAndUploadsGoByReferenceAndAge) {
  CleanupFixture f;
  core::DatasetManifest live = CleanupFixture::manifest(15, 1);
  live.origin = live_origin();
  live.chunks.push_back({"gen1/chunks/result.bin", 0, 1, 3, 1, 1});
  f.put_aged_manifest(live, 72h);
  struct File {
    const char* path;
    nanoseconds age;
    bool kept;
  };
  const std::vector<File> files = {
      {"gen1/chunks/result.bin", 72h, true},        // an older generation a kept live result names
      {"gen3/chunks/a.bin", 72h, true},             // an unreferenced generation with one recent file
      {"gen3/chunks/b.bin", 10min, true},
      {"gen4/chunks/a.bin", 72h, false},            // an unreferenced generation whose newest file
      {"gen4/index/1/1/postings.bin", 1h, false},   // is an hour old goes whole
      {"gen/x.bin", 72h, true},                     // no generation names
      {"gen-2/x.bin", 72h, true},
      {"generations/x.bin", 72h, true},
      {"gen4a/x.bin", 72h, true},
      {"gen2/chunks/live.bin", 72h, true},          // named by the current version
      {"gen2/chunks/orphan-59.bin", 59min, true},   // unreferenced: a writer may still name it
      {"gen2/chunks/orphan-61.bin", 61min, false},
      {"gen2/receipts/op-23.json", 23h, true},      // receipts by age alone
      {"gen2/receipts/op-24.json", 24h + 1s, false},
      {"appends/recent/000000.bin", 168h, true},    // one recent object keeps an upload whole
      {"appends/recent/state.json", 1h, true},
      {"appends/old/000000.bin", 168h, false},      // an upload all older than a day goes whole
      {"appends/old/000001.bin", 48h, false},
      {"appends/old/state.json", 25h, false},
  };
  for (const File& file : files)
    if (std::string_view(file.path) != "gen2/chunks/live.bin") f.put_file(file.path, "bytes", file.age);

  const DatasetCleanup cleaned = f.clean();
  for (const File& file : files) EXPECT_EQ(f.present(file.path), file.kept) << file.path;
  EXPECT_EQ(cleaned, (DatasetCleanup{.removed_versions = 0,
                                     .removed_live_results = 0,
                                     .removed_generations = 1,
                                     .removed_files = 4,
                                     .removed_receipts = 1}));

  // The store keeps the emptied folder; the next pass must not count it again.
  EXPECT_TRUE(std::filesystem::is_directory(f.file_of("gen4")));
  EXPECT_EQ(f.clean(), DatasetCleanup{});
}

TEST(DatasetCleanup, NothingToRemoveRemovesNothing) {
  CleanupFixture f;
  f.age_file("pins.json", 72h);
  const auto before = std::filesystem::last_write_time(f.file_of("pins.json"));
  EXPECT_EQ(f.clean(), DatasetCleanup{});
  EXPECT_EQ(std::filesystem::last_write_time(f.file_of("pins.json")), before) << "the pins were written";
  EXPECT_EQ(f.store_check().value_or("ok\n"), "ok\n");
}

// Another writer stores `pins` right after the clean-up's `read`th read of them.
void store_pins_after_read(CleanupFixture& f, int read, const core::Pins& pins) {
  f.racing->watched = dataset_pins_path(CleanupFixture::kTenant, CleanupFixture::kDataset);
  f.racing->races = read;
  f.racing->after_read = [&f, read, bytes = store::encode_json(pins), reads = 0](store::ObjectStore& inner) mutable {
    if (++reads != read) return;
    ASSERT_TRUE(inner.put(store::ObjectPath::from_text(f.racing->watched), bytes, store::PutMode::overwrite()));
  };
}

class CleanupPinsTest : public ::testing::Test, protected CleanupFixture {
 protected:
  void put(const std::string& path, const std::string& text) { ASSERT_TRUE(run(store.put_object(path, text))); }
  // Report `report` of tenant 3 at version 1, reading `datasets`.
  void put_report(std::uint64_t report, const std::string& datasets, bool deleted = false, bool definition = true) {
    put(report_current_path(kTenant, report), R"({"manifest":1})");
    put(report_manifest_path(kTenant, report, 1),
        fmt::format(R"({{"version":1,"reportId":{},"name":"R","datasetIds":[{}],"savedBy":1,)"
                    R"("savedAt":"2026-01-02T10:00:00Z","deleted":{}}})",
                    report, datasets, deleted));
    if (definition) put(report_version_path(kTenant, report, 1), R"(["any",1])");
  }
};

// Shares of reports that are gone, deleted or no longer read the dataset go; saved pins go only
// when their saved version was numbered before the listing and has no document at the write.
TEST_F(CleanupPinsTest, StaleSharesAndOrphanedSavedPinsAreDropped) {
  put_report(21, "7");
  put_report(22, "7", true);
  put_report(23, "8");
  core::Pins pins = stored_pins();
  pins.shares = {{21, 10}, {22, 10}, {23, 10}, {24, 10}};
  for (std::uint64_t id : {1, 2, 3, 4, 6}) pins.saved[id] = {10};
  put_dataset_pins(pins);
  // Saved version 3 was listed too late but its document stands by now; 6 is numbered from the
  // counter read before the listing on, so it may still be under way (fix for both).
  put(saved_version_path(kTenant, 3), "{}");
  const SavedVersionIds saved{5, {1}};

  EXPECT_EQ(clean(saved), DatasetCleanup{});
  const core::Pins after = stored_pins();
  EXPECT_EQ(after.shares, (std::map<std::uint64_t, std::uint64_t>{{21, 10}}));
  std::vector<std::uint64_t> kept;
  for (const auto& [id, versions] : after.saved) kept.push_back(id);
  EXPECT_EQ(kept, (std::vector<std::uint64_t>{1, 3, 6}));
}

TEST_F(CleanupPinsTest, AShareWhoseReportCannotBeReadFailsTheCleanUpBeforeAnyWrite) {
  put_report(25, "7", false, false);
  core::Pins pins = stored_pins();
  pins.shares = {{24, 10}, {25, 10}};
  put_dataset_pins(pins);
  const auto before = bytes(dataset_pins_path(kTenant, kDataset));
  auto failed = try_clean();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "corrupt: report 25 manifest 1 names a missing definition");
  EXPECT_EQ(bytes(dataset_pins_path(kTenant, kDataset)), before);
}

// Another writer shares between the clean-up's reads and its write: the write loses, the change is
// applied again to the pins read afresh, and the new share stays.
TEST_F(CleanupPinsTest, AShareAddedMeanwhileStays) {
  core::Pins pins = stored_pins();
  pins.shares = {{24, 10}};
  put_dataset_pins(pins);
  core::Pins shared = pins;
  shared.shares[30] = 10;
  store_pins_after_read(*this, 2, shared);
  clean();
  EXPECT_EQ(stored_pins().shares, (std::map<std::uint64_t, std::uint64_t>{{30, 10}}));
}

TEST_F(CleanupPinsTest, SavedVersionIdsComeFromTheCounterAndTheDocumentNames) {
  EXPECT_EQ(run(saved_version_ids(*engine, kTenant)).value(), (SavedVersionIds{1, {}}));
  put(fmt::format("u{}/catalog.json", kTenant), R"({"nextReportId":1,"nextDatasetId":1,"nextSavedVersionId":9})");
  for (const char* name : {"3.json", "5.json", "x.json", "7.json.bak", "8", "sub/4.json"})
    put(fmt::format("u{}/saved-versions/{}", kTenant, name), "{}");
  EXPECT_EQ(run(saved_version_ids(*engine, kTenant)).value(), (SavedVersionIds{9, {3, 5}}));
}

// A receipt whose manifest is absent counts as applied, so the tombstone of a version that never
// became current must outlive every receipt that names it (fix).
TEST(DatasetCleanup, ATombstoneGoesOnlyAfterTheReceiptsOfItsVersion) {
  CleanupFixture f;
  for (std::uint64_t version : {8, 9}) {
    core::DatasetManifest tombstone = CleanupFixture::manifest(version, CleanupFixture::kGeneration);
    tombstone.commit_id = fmt::format("void-{}", version);
    f.put_aged_manifest(tombstone, 72h);
  }
  core::Receipt receipt;
  receipt.operation_id = "op-a";
  receipt.manifest_version = 8;
  receipt.commit_id = "c8";
  ASSERT_TRUE(f.run(store::put_json(f.store, dataset_subpath(3, 7, receipt_path(2, "op-a")), receipt)));
  f.age_file("gen2/receipts/op-a.json", 2h);

  EXPECT_EQ(f.clean().removed_versions, 1u);
  EXPECT_TRUE(f.manifest_present(8));
  EXPECT_FALSE(f.manifest_present(9));
  EXPECT_TRUE(f.present("gen2/receipts/op-a.json"));

  f.age_file("gen2/receipts/op-a.json", 25h);
  const DatasetCleanup cleaned = f.clean();
  EXPECT_EQ(cleaned.removed_receipts, 1u);
  EXPECT_EQ(cleaned.removed_versions, 1u);
  EXPECT_FALSE(f.manifest_present(8));
}

// An upload's lease lies beside its folder; it goes with the upload, and an upload whose lease is
// held (or unreadable) stays whole however old its objects are (fix).
TEST(DatasetCleanup, AnAbandonedUploadGoesWithItsLeaseUnlessTheLeaseIsHeld) {
  CleanupFixture f;
  auto lease_until = [&](nanoseconds from_now) {
    return store::encode_json(core::LeaseDoc{"holder", f.ago(-from_now)});
  };
  struct File {
    const char* path;
    std::string bytes;
    bool kept;
  };
  const std::vector<File> files = {
      {"appends/old/000000.bin", "rows", false},
      {"appends/old/state.json", "{}", false},
      {"appends/old.lease", lease_until(-48h), false},
      {"appends/held/000000.bin", "rows", true},
      {"appends/held.lease", lease_until(20s), true},
      {"appends/alone.lease", lease_until(-48h), false},
      {"appends/garbled/000000.bin", "rows", true},
      {"appends/garbled.lease", "not a lease", true},
  };
  for (const File& file : files) f.put_file(file.path, file.bytes, 72h);
  EXPECT_EQ(f.clean().removed_files, 4u);
  for (const File& file : files) EXPECT_EQ(f.present(file.path), file.kept) << file.path;
}

// An append stopped after its publication and before its import record leaves its result in the
// upload's state alone; the clean-up that removes the old upload writes the record from it first,
// so that the id repeated later answers rather than appending again (fix). A state whose result
// the pins do not confirm is no answer.
TEST(DatasetCleanup, AnOldUploadsPublishedResultBecomesItsImportRecordBeforeItGoes) {
  struct Case {
    const char* id;
    std::uint64_t version;  // the version the state says it published
    bool recorded;
  };
  const Case cases[] = {{"imp-9", CleanupFixture::kCurrent, true},
                        {"imp-9", CleanupFixture::kCurrent + 1, false},
                        {"imp-8", CleanupFixture::kCurrent, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} at {}", c.id, c.version));
    CleanupFixture f;
    core::DatasetManifest current = CleanupFixture::manifest(CleanupFixture::kCurrent, CleanupFixture::kGeneration);
    current.import_id = "imp-9";
    f.put_aged_manifest(current, 72h);
    core::AppendScratch state;
    state.import_id = c.id;
    state.complete = true;
    core::AppendResult published;
    published.import = {CleanupFixture::kDataset, c.id, CleanupFixture::kGeneration, c.version, 2, 3};
    state.published = published;
    f.put_file(fmt::format("appends/{}/state.json", c.id), store::encode_json(state), 72h);

    f.clean();
    EXPECT_FALSE(f.present(fmt::format("appends/{}/state.json", c.id)));
    auto record = f.run(read_result_record<core::AppendResult>(*f.engine, CleanupFixture::kTenant,
                                                                CleanupFixture::kDataset, c.id));
    ASSERT_TRUE(record) << record.error().to_string();
    EXPECT_EQ(record->has_value(), c.recorded);
    if (c.recorded) {
      EXPECT_EQ(**record, published);
    }
  }
}

TEST(AppendUploadOf, FolderObjectsAndTheLeaseBesideTheFolderShareTheirUpload) {
  EXPECT_EQ(append_upload_of("imp-1/000000.bin"), "imp-1");
  EXPECT_EQ(append_upload_of("imp-1/state.json"), "imp-1");
  EXPECT_EQ(append_upload_of("imp-1.lease"), "imp-1");
  EXPECT_EQ(append_upload_of("imp-1"), "imp-1");
  EXPECT_EQ(append_upload_of("a.lease/x"), "a.lease");
  EXPECT_EQ(append_upload_of(""), "");
}

// Old garbage of every kind beside the fixture's current version, for the tests of the lease and
// of failures.
void put_garbage(CleanupFixture& f) {
  f.put_aged_manifest(CleanupFixture::manifest(5, 2), 72h);
  f.put_file("gen4/chunks/a.bin", "old", 72h);
  f.put_file("gen2/chunks/orphan.bin", "old", 72h);
  f.put_file("gen2/receipts/op.json", "{}", 72h);
  f.put_file("appends/old/000000.bin", "old", 72h);
  core::Pins pins = f.stored_pins();
  pins.runs["run-5"] = 5;
  f.put_dataset_pins(pins);
}

constexpr const char* kGarbage[] = {"manifests/00000000000000000005.json", "gen4/chunks/a.bin",
                                    "gen2/chunks/orphan.bin", "gen2/receipts/op.json", "appends/old/000000.bin"};

// While a writer holds the dataset's lease, what it stored and has not yet named is
// indistinguishable from garbage: the clean-up passes the dataset over, after the pins (fix).
TEST(DatasetCleanup, ADatasetWhoseLeaseIsHeldIsPassedOverAfterItsPins) {
  CleanupFixture f;
  put_garbage(f);
  core::Pins pins = f.stored_pins();
  pins.shares[24] = 10;
  f.put_dataset_pins(pins);
  auto held = f.run(acquire_dataset_lease(*f.engine, 3, 7));
  ASSERT_TRUE(held);

  EXPECT_EQ(f.clean(), DatasetCleanup{.busy = true});
  for (const char* path : kGarbage) EXPECT_TRUE(f.present(path)) << path;
  EXPECT_TRUE(f.stored_pins().shares.empty());

  f.run(store::release_lease(std::move(*held)));
  const DatasetCleanup cleaned = f.clean();
  EXPECT_FALSE(cleaned.busy);
  for (const char* path : kGarbage) EXPECT_FALSE(f.present(path)) << path;
}

// A clean-up that stalls past its lease deletes nothing more once it resumes.
TEST(DatasetCleanup, ACleanUpThatOutlivedItsLeaseStopsBeforeItsNextDeletion) {
  CleanupFixture f;
  put_garbage(f);
  f.faults->add_hook({"stall", "*manifests/*5.json", HookPoint::When::Before, HookPoint::Action::Block, 0});
  std::optional<std::expected<DatasetCleanup, EngineError>> result;
  std::thread cleaner([&] { result = f.try_clean(); });
  test::ReleaseHookOnExit release{*f.faults, "stall", cleaner};
  ASSERT_TRUE(f.faults->wait_for_hook("stall", 20s));
  f.clock->advance(f.engine->settings().lease_ttl);
  f.faults->release_hook("stall");
  cleaner.join();

  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error().to_string(), "concurrent update: lost the lease on dataset 7");
  EXPECT_FALSE(f.manifest_present(5)) << "the deletion under way when it stalled went through";
  EXPECT_TRUE(f.present("gen4/chunks/a.bin"));
  EXPECT_TRUE(f.present("gen2/chunks/orphan.bin"));
}

// A clean-up refused at any of its writes fails with that refusal and leaves a dataset that reads
// whole; the next one finishes the work.
TEST(DatasetCleanup, ACleanUpFailingMidWayLeavesTheDatasetReadableAndTheNextFinishes) {
  const std::vector<std::pair<const char*, const char*>> points = {
      {"the manifests", "*manifests/*5.json"},     {"the runs", "*/pins.json"},
      {"a generation folder", "*gen4/*"},          {"the current generation", "*gen2/chunks/orphan.bin"},
      {"the uploads", "*appends/old/*"},
  };
  for (const auto& [label, pattern] : points) {
    SCOPED_TRACE(label);
    CleanupFixture f;
    put_garbage(f);
    f.faults->add_hook({"refuse", pattern, HookPoint::When::Before, HookPoint::Action::Fail, 0});
    auto failed = f.try_clean();
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().to_string().find("injected fault"), std::string::npos) << failed.error().to_string();
    EXPECT_TRUE(f.run(current_manifest(*f.engine, 3, 7, std::nullopt)));
    EXPECT_EQ(f.store_check().value_or("ok\n"), "ok\n");

    f.clean();
    for (const char* path : kGarbage) EXPECT_FALSE(f.present(path)) << path;
    EXPECT_TRUE(f.stored_pins().runs.empty());
  }
}

// A writer whose lease had lapsed published while the manifests were read: the judgement rests on
// a current that no longer holds, so nothing is deleted.
TEST(DatasetCleanup, ACurrentThatMovesDuringTheCleanUpStopsItBeforeAnyDeletion) {
  CleanupFixture f;
  put_garbage(f);
  core::Pins moved = f.stored_pins();
  moved.current = 11;
  store_pins_after_read(f, 2, moved);
  auto failed = f.try_clean();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "concurrent update: dataset 7 was published by another writer");
  for (const char* path : kGarbage) EXPECT_TRUE(f.present(path)) << path;
}

TEST(DatasetCleanup, AManifestRemovedBetweenTheListingAndItsReadIsPassedOver) {
  CleanupFixture f;
  f.put_aged_manifest(CleanupFixture::manifest(5, 2), 72h);
  f.put_aged_manifest(CleanupFixture::manifest(6, 2), 72h);
  f.racing->watched = dataset_manifest_path(3, 7, 5);
  f.racing->races = 1;
  f.racing->after_read = [](store::ObjectStore& inner) {
    ASSERT_TRUE(inner.delete_object(store::ObjectPath::from_text(dataset_manifest_path(3, 7, 6))));
  };
  EXPECT_EQ(f.clean().removed_versions, 1u);
  EXPECT_FALSE(f.manifest_present(5));
}

}  // namespace
}  // namespace tabrix::engine
