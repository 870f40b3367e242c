// Publishing a dataset version: reserving its number, closing what failed writers left, index files
// that never replace another writer's, the publication's refusals, the storage limit, the pins
// compare-and-swap of writers that only keep versions, and which commit receipts count.
#include "tabrix-engine/dataset_store/publication.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "catalog_fixture.hpp"
#include "tabrix-core/storage/index_frame.hpp"
#include "tabrix-core/storage/manifest.hpp"
#include "tabrix-store/json_document.hpp"
#include "tabrix-store/lease.hpp"
#include "tabrix-testing/trace_capture.hpp"

namespace tabrix::engine {
namespace publication_test {
namespace {

using namespace std::chrono_literals;

// Tenant 3 is the "u3" in the paths and messages below.
constexpr std::uint64_t kTenant = 3;
constexpr std::uint64_t kDataset = 7;

// Public: the tables' cases act on the fixture.
class PublicationTest : public ::testing::Test, public test::CatalogFixture {
 public:
  // The set-up lives in `reset()` so that table tests can start each case afresh, and because
  // ASSERT macros return from the function, which a constructor does not allow.
  PublicationTest() { reset(); }
  // Runs before the fixture base is destroyed, so the runtime and the store that the release needs
  // still exist.
  ~PublicationTest() override { run(store::release_lease(std::move(lease))); }

  // Version 1 of generation 1 is current; the next version is 2 and the next generation 2. The
  // dataset's lease is held.
  void reset() {
    // The path is empty on the first call, when no lease has been taken yet. Later calls must give
    // the old lease up first, or taking it again below with a wait of 0 s would fail.
    if (lease.path().size() > 0) run(store::release_lease(std::move(lease)));
    ASSERT_TRUE(run(store.delete_prefix(dataset_dir_path(kTenant, kDataset))));
    // The files are replaced behind the engine's back, so pins cached by an earlier case would
    // otherwise outlive them.
    engine->caches().pins_cache.remove({kTenant, kDataset});
    current = manifest(1, 1);
    // Set so that the tests can see that tombstones do not inherit it.
    current.import_id = "import-1";
    // Two rows in 100 bytes. `next_manifest` adds one row of 50 bytes, which gives the 3 records
    // and 150 stored bytes expected further down.
    current.chunks = {core::ChunkRef{"gen1/chunks/a.bin", 11, 2, 100, 1, 2}};
    current.record_count = 2;
    put_manifest(kTenant, kDataset, current);
    core::Pins first = pins(1, 2);
    first.next_generation = 2;
    put_pins(kTenant, kDataset, first);
    // Runs on the fixture's manual clock: advancing it by 31 s makes this 30 s lease invalid
    // without any waiting.
    lease = run(store::acquire_lease(store, dataset_lease_path(kTenant, kDataset), 30s, 0s, store::LeaseOptions{clock}))
                .value();
  }

  // The pins together with the store version they were read at, which is what a reservation swaps
  // against.
  WithVersion<core::Pins> base() { return run(read_dataset_pins(*engine, kTenant, kDataset)).value(); }
  // Reads the stored document and not the engine's cache, so tests can compare the two.
  core::Pins stored_pins() {
    return run(store::get_json<core::Pins>(store, dataset_pins_path(kTenant, kDataset))).value().value().document;
  }
  std::optional<core::DatasetManifest> stored_manifest(std::uint64_t version) {
    auto got = run(store::get_json<core::DatasetManifest>(store, dataset_manifest_path(kTenant, kDataset, version)));
    if (!got.value()) return std::nullopt;
    return got.value()->document;
  }
  // Reads fresh pins on each call, so the reservation does not start out of date. The test of
  // rebasing calls `reserve_version` itself in order to pass older ones.
  std::expected<Reservation, EngineError> reserve(NewGeneration generation = NewGeneration::No) {
    return run(reserve_version(*engine, kTenant, kDataset, lease, base(), generation));
  }
  core::DatasetManifest next_manifest(const Reservation& r) {
    core::DatasetManifest m = current;
    m.version = r.version;
    m.commit_id = "commit-" + std::to_string(r.version);
    m.import_id.reset();
    m.chunks.push_back(core::ChunkRef{"gen1/chunks/b.bin", 12, 1, 50, 3, 3});
    m.record_count = 3;
    return m;
  }
  std::expected<void, EngineError> publish(const Reservation& r, const core::DatasetManifest& m,
                                           std::optional<StorageLimitScope> storage = std::nullopt) {
    return run(publish_manifest(*engine, r, m, lease, storage));
  }
  void put_summary(std::uint64_t dataset, std::uint64_t stored_bytes, bool deleted = false) {
    // Adds to the catalog that is there, or starts one, so several calls build up several
    // summaries; a second call for the same dataset replaces its summary.
    core::Catalog c = bytes(catalog_path(kTenant)) ? catalog() : core::Catalog{};
    core::DatasetSummary s;
    s.dataset_id = dataset;
    s.name = "d" + std::to_string(dataset);
    s.stored_bytes = stored_bytes;
    s.deleted = deleted;
    c.datasets.insert_or_assign(dataset, s);
    put_catalog(c);
  }

  // Another writer adds a share after each of the next reads of the pins (as many as `racing->races`).
  void share_after_each_read() {
    racing->watched = dataset_pins_path(kTenant, kDataset);
    // Writes through the inner store, beneath the racing layer, so the change lands between a
    // writer's read and its write and makes its compare-and-swap fail. `n` lives on in the
    // closure, so the shares get ids 100, 101 and so on, and each race really changes the pins.
    racing->after_read = [n = 0](store::ObjectStore& inner) mutable {
      const auto path = store::ObjectPath::from_text(dataset_pins_path(kTenant, kDataset));
      auto p = store::decode_json<core::Pins>(path.as_str(), inner.get(path, store::GetOptions{}).value().bytes).value();
      p.shares[100 + n++] = 1;
      ASSERT_TRUE(inner.put(path, store::encode_json(p), store::PutMode::overwrite()));
    };
  }

  core::DatasetManifest current;
  store::Lease lease;
};

TEST_F(PublicationTest, AReservationTakesTheNextNumberAndRebasesOnlyOverOtherMembers) {
  struct Case {
    const char* label;
    std::function<void(core::Pins&)> meanwhile;  // another writer, between our read and our write
    NewGeneration generation;
    const char* error;  // nullptr: reserved
  };
  const std::vector<Case> cases = {
      {"nobody", nullptr, NewGeneration::No, nullptr},
      {"an import", nullptr, NewGeneration::Yes, nullptr},
      {"a share", [](core::Pins& p) { p.shares[9] = 1; }, NewGeneration::No, nullptr},
      {"a run and a saved version", [](core::Pins& p) { p.runs["r"] = 1, p.saved[4] = {1}; }, NewGeneration::Yes,
       nullptr},
      {"a publication", [](core::Pins& p) { p.current = 2, p.next_version = 3; }, NewGeneration::No,
       "concurrent update: dataset 7 was published by another writer"},
      {"another reservation", [](core::Pins& p) { p.next_version = 3; }, NewGeneration::No,
       "concurrent update: dataset 7 was published by another writer"},
      {"another import's generation", [](core::Pins& p) { p.next_generation = 3; }, NewGeneration::Yes,
       "concurrent update: dataset 7 was published by another writer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    reset();
    // Read before the other writer's change is put, so the reservation starts from pins that may
    // be out of date and has to rebase or refuse.
    WithVersion<core::Pins> read = base();
    core::Pins expected = read.value;
    if (c.meanwhile) {
      // From here on `expected` is what the store holds, the other writer's change included. A
      // refusal must leave exactly that; a success adds the reservation to it.
      c.meanwhile(expected);
      put_pins(kTenant, kDataset, expected);
    }
    auto reserved = run(reserve_version(*engine, kTenant, kDataset, lease, read, c.generation));
    if (c.error) {
      ASSERT_FALSE(reserved);
      EXPECT_EQ(reserved.error().to_string(), c.error);
      EXPECT_EQ(stored_pins(), expected);
      continue;
    }
    ASSERT_TRUE(reserved) << reserved.error().to_string();
    EXPECT_EQ(reserved->version, 2u);
    // A generation number is handed out on request alone; without one the field stays empty.
    EXPECT_EQ(reserved->generation, c.generation == NewGeneration::Yes ? std::optional<std::uint32_t>(2) : std::nullopt);
    // The reservation took 2, so the pins now offer 3. The generation moves in the same way when
    // one was asked for.
    expected.next_version = 3;
    if (c.generation == NewGeneration::Yes) expected.next_generation = 3;
    EXPECT_EQ(stored_pins(), expected);
    // `reserved` holds the pins as written, with the other writer's change; `base` stays what the
    // caller read, even after a rebase.
    EXPECT_EQ(reserved->reserved, expected);
    EXPECT_EQ(reserved->base, read.value);
    // Reserving a number writes no manifest for it, so a writer that dies now leaves a gap for the
    // next reservation to close.
    EXPECT_FALSE(stored_manifest(2));
  }
}

TEST_F(PublicationTest, AStaleLeaseReservesNothing) {
  // One second past the 30 s lease.
  clock->advance(31s);
  const core::Pins before = stored_pins();
  auto reserved = reserve();
  ASSERT_FALSE(reserved);
  EXPECT_EQ(reserved.error().to_string(), "concurrent update: lost the lease on dataset 7");
  EXPECT_EQ(stored_pins(), before);
}

TEST_F(PublicationTest, AReservationClosesTheVersionsFailedWritersLeft) {
  // Current 1 and next 8, so versions 2 to 7 were given out and not published. They cover the
  // possible leftovers: 2 and 7 have no manifest, 3 has a live one, 4 is closed already, 5 is
  // named by a share and 6 does not parse.
  core::Pins p = pins(1, 8);
  p.shares[40] = 5;  // a version the pins name was made readable elsewhere
  put_pins(kTenant, kDataset, p);
  core::DatasetManifest leftover = manifest(3, 1);
  put_manifest(kTenant, kDataset, leftover);
  // A failed writer's bytes that do not even read as a manifest.
  ASSERT_TRUE(run(store.put_object(dataset_manifest_path(kTenant, kDataset, 6), "{\"version\":6,")));
  core::DatasetManifest closed = current;
  closed.version = 4;
  // A tombstone's commit id is "void-" and 32 hexadecimal digits.
  closed.commit_id = "void-0123456789abcdef0123456789abcdef";
  put_manifest(kTenant, kDataset, closed);
  put_manifest(kTenant, kDataset, manifest(5, 1));
  // Kept to show that versions 4 and 5 are not rewritten: closing again would bring a new commit
  // id, and closing a shared version would break its readers.
  const std::string closed_bytes = bytes(dataset_manifest_path(kTenant, kDataset, 4)).value();
  const std::string shared_bytes = bytes(dataset_manifest_path(kTenant, kDataset, 5)).value();

  auto reserved = reserve();
  ASSERT_TRUE(reserved) << reserved.error().to_string();
  EXPECT_EQ(reserved->version, 8u);
  for (std::uint64_t version : {2u, 3u, 6u, 7u}) {
    SCOPED_TRACE(version);
    auto tombstone = stored_manifest(version).value();
    EXPECT_TRUE(core::is_tombstone(tombstone));
    EXPECT_EQ(tombstone.commit_id.size(), 5u + 32u);
    // The search starts at 5, behind "void-", so the remaining 32 characters must be lowercase
    // hexadecimal digits.
    EXPECT_EQ(tombstone.commit_id.find_first_not_of("0123456789abcdef", 5), std::string::npos);
    // A tombstone is the current manifest under the closed version's number, with a commit id and
    // creation time of its own and without the import id.
    core::DatasetManifest expected = current;
    expected.version = version;
    expected.commit_id = tombstone.commit_id;
    expected.import_id.reset();
    expected.created_at = utc_now(*engine);
    EXPECT_EQ(tombstone, expected);
  }
  // Each closed version draws its own id.
  EXPECT_NE(stored_manifest(2)->commit_id, stored_manifest(3)->commit_id);
  EXPECT_EQ(bytes(dataset_manifest_path(kTenant, kDataset, 4)), closed_bytes);
  EXPECT_EQ(bytes(dataset_manifest_path(kTenant, kDataset, 5)), shared_bytes);
  // The writer's own number stays open: closing stops below the version just reserved.
  EXPECT_FALSE(stored_manifest(8));
}

TEST_F(PublicationTest, APublicationMovesThePinsCachesAndNotesTheSize) {
  // An old size of 100, so that the note of 150 at the end is a visible change.
  put_summary(kDataset, 100);
  auto reserved = reserve();
  ASSERT_TRUE(reserved);
  // A writer that only keeps versions slips in between; its pin survives the publication.
  auto shared = run(update_dataset_pins(*engine, kTenant, kDataset, [](core::Pins& p) { p.shares[8] = 1; }));
  ASSERT_TRUE(shared);
  const core::DatasetManifest next = next_manifest(*reserved);
  auto published = publish(*reserved, next);
  ASSERT_TRUE(published) << published.error().to_string();

  // Version 2 is current and 3 is next, and share 8 is still there. The publication rebased on the
  // changed pins and did not write back those of its reservation.
  core::Pins expected = pins(2, 3);
  expected.next_generation = 2;
  expected.shares[8] = 1;
  EXPECT_EQ(stored_pins(), expected);
  EXPECT_EQ(stored_manifest(2), next);
  // The publication also fills the caches, so the next reader gets the new pins and manifest
  // without going to the store.
  ASSERT_TRUE(ttl_cache_get_pins(*engine, kTenant, kDataset));
  EXPECT_EQ(*ttl_cache_get_pins(*engine, kTenant, kDataset), expected);
  auto cached = engine->caches().manifest_cache.get({kTenant, kDataset, 2}, clock->now());
  ASSERT_TRUE(cached);
  EXPECT_EQ(*cached, next);
  // The first chunk's 100 bytes and the new one's 50.
  EXPECT_EQ(catalog().datasets.at(kDataset).stored_bytes, 150u);
}

// Nobody else can publish a reserved version: pins that already name it current mean a write of
// this publication landed although its answer was lost, and closing the version would break the
// dataset.
TEST_F(PublicationTest, FindingItsOwnVersionCurrentIsSuccess) {
  auto reserved = reserve();
  ASSERT_TRUE(reserved);
  const core::DatasetManifest next = next_manifest(*reserved);
  // Builds the pins as this very publication would have written them and stores them, as if the
  // first write had landed and its answer had been lost.
  core::Pins landed = reserved->reserved;
  core::publish_version(landed, next);
  put_pins(kTenant, kDataset, landed);
  auto published = publish(*reserved, next);
  ASSERT_TRUE(published) << published.error().to_string();
  // Neither the pins nor the manifest change on this second pass; above all, version 2 has not
  // become a tombstone.
  EXPECT_EQ(stored_pins(), landed);
  EXPECT_EQ(stored_manifest(2), next);
}

TEST_F(PublicationTest, ANewGenerationMovesTheNextGenerationPastIt) {
  auto reserved = reserve(NewGeneration::Yes);
  ASSERT_TRUE(reserved);
  core::DatasetManifest next = next_manifest(*reserved);
  // The manifest has to carry the generation that the reservation handed out, here 2.
  next.generation = *reserved->generation;
  ASSERT_TRUE(publish(*reserved, next));
  core::Pins expected = pins(2, 3);
  // Generation 2 is in use, so 3 is the next one; an import that follows cannot write into the
  // same folder.
  expected.next_generation = 3;
  EXPECT_EQ(stored_pins(), expected);
}

TEST_F(PublicationTest, AFailedPublicationLeavesThePinsAndClosesItsOwnVersion) {
  struct Case {
    const char* label;
    std::function<void(PublicationTest&)> meanwhile;
    std::function<core::DatasetManifest(const core::DatasetManifest&)> manifest;  // null: the reserved one
    // In the case that uses it up, the limit of 100 allows 110 with its tenth, while the new
    // version would store 150 bytes.
    std::optional<StorageLimitScope> storage;
    const char* error;
    bool own_version_closed;
  };
  const std::vector<Case> cases = {
      {"another writer reserved after us and has not closed our version yet",
       [](PublicationTest& t) {
         // Stands for a writer that took version 3 and died or stalled before closing 2. The
         // publication must refuse on the moved next version alone, since no tombstone warns it,
         // and then close version 2 itself.
         core::Pins p = t.stored_pins();
         p.next_version = 4;
         t.put_pins(kTenant, kDataset, p);
       },
       nullptr, std::nullopt, "concurrent update: dataset 7 was published by another writer", true},
      {"a later writer closed our version",
       [](PublicationTest& t) {
         // A real later reservation: it takes 3 and closes version 2, so our writer finds a
         // tombstone where its manifest should go.
         auto later = t.reserve();
         ASSERT_TRUE(later);
         EXPECT_EQ(later->version, 3u);
       },
       nullptr, std::nullopt, "concurrent update: version 2 of dataset 7 was closed by a later writer", true},
      {"the lease is no longer valid", [](PublicationTest& t) { t.clock->advance(31s); }, nullptr, std::nullopt,
       "concurrent update: lost the lease on dataset 7", true},
      {"the storage limit", [](PublicationTest& t) { t.put_summary(kDataset, 100); }, nullptr,
       StorageLimitScope{kTenant, 100},
       "This would take the workspace's storage above 0.0 GB (0.0 GB of 0.0 GB used): free space or add storage first",
       true},
      {"a catalog that does not read, under a limit",
       [](PublicationTest& t) { ASSERT_TRUE(t.run(t.store.put_object(catalog_path(kTenant), "{"))); }, nullptr,
       StorageLimitScope{kTenant, 1000}, "store: corrupt json at u3/catalog.json: ", true},
      {"a manifest of another version", nullptr,
       [](const core::DatasetManifest& m) {
         // A mismatch of the caller's own making. It is refused before anything is written, so
         // version 2 has neither a manifest nor a tombstone afterwards.
         core::DatasetManifest other = m;
         other.version = 3;
         return other;
       },
       std::nullopt, "invalid: manifest version 3 is not the reserved version 2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    reset();
    auto reserved = reserve();
    ASSERT_TRUE(reserved);
    if (c.meanwhile) c.meanwhile(*this);
    // Taken after the interfering step, so the comparison below covers what the failed publication
    // did and not what the other writer did.
    const core::Pins before = stored_pins();
    core::DatasetManifest next = next_manifest(*reserved);
    if (c.manifest) next = c.manifest(next);
    auto published = publish(*reserved, next, c.storage);
    ASSERT_FALSE(published);
    const std::string error = c.error;
    // An expected text that ends in a colon and a space is compared as a beginning.
    if (error.ends_with(": ")) {  // the decoder's own words follow
      EXPECT_TRUE(published.error().to_string().starts_with(error)) << published.error().to_string();
    } else {
      EXPECT_EQ(published.error().to_string(), error);
    }
    EXPECT_EQ(stored_pins(), before);
    auto own = stored_manifest(2);
    EXPECT_EQ(own.has_value() && core::is_tombstone(*own), c.own_version_closed);
    if (!c.own_version_closed) {
      EXPECT_FALSE(own);
    }
    // A failed publication must not leave a live manifest under the number of a later writer
    // either.
    EXPECT_FALSE(stored_manifest(3).has_value() && !core::is_tombstone(*stored_manifest(3)));
  }
}

TEST_F(PublicationTest, PinsThatKeepChangingUntilTheLastAttemptFailTheWriterAndCloseItsVersion) {
  auto reserved = reserve();
  ASSERT_TRUE(reserved);
  // Its reservation is out of date from the start, and another writer adds a share after each of
  // its reads: 1 + 7 lost writes.
  ASSERT_TRUE(run(update_dataset_pins(*engine, kTenant, kDataset, [](core::Pins& p) { p.shares[1] = 1; })));
  share_after_each_read();
  // One race fewer than the attempts: the first attempt uses the pins of the reservation, which
  // are out of date already, and so fails without a read. Each later attempt reads the pins again
  // and loses to one more share.
  racing->races = kPinsUpdateAttempts - 1;
  auto published = publish(*reserved, next_manifest(*reserved));
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error().to_string(), "concurrent update: the pins of dataset 7 kept changing");
  // No race is left over, so the writer used up its attempts and did not give up early.
  EXPECT_EQ(racing->races, 0);
  EXPECT_EQ(stored_pins().current, 1u);
  EXPECT_TRUE(core::is_tombstone(stored_manifest(2).value()));
}

TEST_F(PublicationTest, TheSizeNoteNeverFailsAPublication) {
  struct Case {
    const char* label;
    std::function<void()> catalog;
    // True when the failure is worth a trace event. A missing catalog or summary, a deleted
    // summary and an unchanged size are ordinary and stay silent.
    bool warned;
  };
  const std::vector<Case> cases = {
      {"no catalog", [] {}, false},
      {"no summary of the dataset", [this] { put_summary(8, 10); }, false},
      {"a deleted summary", [this] { put_summary(kDataset, 10, true); }, false},
      {"the size already noted", [this] { put_summary(kDataset, 150); }, false},
      {"a catalog that does not read", [this] { ASSERT_TRUE(run(store.put_object(catalog_path(kTenant), "{"))); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    reset();
    // `reset()` clears the dataset's folder but not the catalog, which would carry over from the
    // case before.
    ASSERT_TRUE(run(store.delete_object(catalog_path(kTenant))));
    c.catalog();
    const std::optional<std::string> before = bytes(catalog_path(kTenant));
    auto reserved = reserve();
    ASSERT_TRUE(reserved);
    // Starts after the reservation, so the events counted are those of the publication.
    core::trace::test::CaptureEvents capture;
    auto published = publish(*reserved, next_manifest(*reserved));
    ASSERT_TRUE(published) << published.error().to_string();
    EXPECT_EQ(stored_pins().current, 2u);
    // In none of these cases is the catalog written, not even the one that does not parse.
    EXPECT_EQ(bytes(catalog_path(kTenant)), before);
    const auto events = capture.events();
    ASSERT_EQ(events.size(), c.warned ? 1u : 0u);
    if (c.warned) {
      EXPECT_EQ(events[0].message, "noting a dataset's stored bytes failed");
      EXPECT_EQ(events[0].values.at(1), (std::variant<std::uint64_t, std::string>(kDataset)));
    }
  }
}

TEST_F(PublicationTest, AbandoningReplacesTheWritersOwnManifest) {
  auto reserved = reserve();
  ASSERT_TRUE(reserved);
  // Puts the state of a writer that wrote its manifest and then gave up before moving the pins.
  put_manifest(kTenant, kDataset, next_manifest(*reserved));
  ASSERT_TRUE(run(abandon_reservation(*engine, *reserved)));
  EXPECT_TRUE(core::is_tombstone(stored_manifest(2).value()));
  // Closing is idempotent: a tombstone stays as it is.
  const std::string closed = bytes(dataset_manifest_path(kTenant, kDataset, 2)).value();
  // A second closing that wrote again would draw a new commit id, and the bytes would differ.
  ASSERT_TRUE(run(abandon_reservation(*engine, *reserved)));
  EXPECT_EQ(bytes(dataset_manifest_path(kTenant, kDataset, 2)), closed);
}

TEST_F(PublicationTest, TheStorageLimitAllowsATenthMoreAndNeverRefusesShrinking) {
  // Dataset 7 notes 100 bytes and dataset 8 800; a deleted summary and dataset 0 do not count.
  put_summary(7, 100);
  // Together with dataset 7, 900 bytes are in use.
  put_summary(8, 800);
  put_summary(9, 5000, true);
  put_summary(0, 5000);
  // The new total is the use without the dataset's old size, plus its new size, held against the
  // limit and a tenth. For dataset 7 under 1000, 800 + 300 = 1100 just fits and 301 does not.
  // Dataset 12 has no old size to take off, so 900 + 200 fits and 201 does not. A dataset that
  // does not grow passes even when the workspace is far over.
  struct Case {
    const char* label;
    std::uint64_t dataset;
    std::uint64_t new_bytes;
    std::optional<StorageLimitScope> scope;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"shrinking while over the limit", 7, 100, StorageLimitScope{kTenant, 10}, false},
      {"reaching the limit plus a tenth", 7, 300, StorageLimitScope{kTenant, 1000}, false},
      {"passing it by a byte", 7, 301, StorageLimitScope{kTenant, 1000}, true},
      // 909 + 90.9 rounds down to a ceiling of 999.
      {"reaching a tenth rounded down", 7, 199, StorageLimitScope{kTenant, 909}, false},
      {"passing a tenth rounded down", 7, 200, StorageLimitScope{kTenant, 909}, true},
      {"the largest limit, whose tenth more stops at the largest size", 7, std::uint64_t{1} << 63,
       StorageLimitScope{kTenant, std::numeric_limits<std::uint64_t>::max()}, false},
      {"without a scope", 7, 1'000'000, std::nullopt, false},
      {"a scope of another workspace", 7, 1'000'000, StorageLimitScope{kTenant + 1, 10}, false},
      {"a dataset without a summary reaching it", 12, 200, StorageLimitScope{kTenant, 1000}, false},
      {"a dataset without a summary passing it", 12, 201, StorageLimitScope{kTenant, 1000}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    core::DatasetManifest m = manifest(2, 1);
    // A single chunk, so `new_bytes` is the whole size of the version.
    m.chunks = {core::ChunkRef{"gen1/chunks/x.bin", 1, 1, c.new_bytes, 1, 1}};
    auto checked = run(check_storage_limit(*engine, kTenant, c.dataset, m, c.scope));
    EXPECT_EQ(!checked, c.refused);
    if (!checked) {
      EXPECT_EQ(checked.error().kind, EngineError::Kind::StorageLimit);
      // The error reports the use as it stands, 900, not the total that the refused version would
      // have reached.
      EXPECT_EQ(checked.error().data, EngineError::Data(EngineError::StorageUse{900, c.scope->limit, true}));
    }
  }
  // No catalog: nothing is used yet.
  ASSERT_TRUE(run(store.delete_object(catalog_path(kTenant))));
  core::DatasetManifest m = manifest(2, 1);
  // 1101 is one byte above the 1100 that a limit of 1000 allows; an absent catalog counts as 0
  // bytes used and does not lift the limit.
  m.chunks = {core::ChunkRef{"gen1/chunks/x.bin", 1, 1, 1101, 1, 1}};
  auto refused = run(check_storage_limit(*engine, kTenant, 7, m, StorageLimitScope{kTenant, 1000}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().data, EngineError::Data(EngineError::StorageUse{0, 1000, true}));
}

// Builds an index whose filter and field share one number and whose labels equal their keys, from
// pairs of a key and its record ids.
core::IndexState index_of(std::uint32_t filter, std::vector<std::pair<std::string, std::vector<std::uint64_t>>> keys) {
  core::IndexState state;
  state.filter_id = filter;
  state.field_id = filter;
  for (auto& [key, ids] : keys) {
    core::Posting posting;
    posting.label = key;
    for (std::uint64_t id : ids) posting.ids.insert(id);
    state.postings.emplace(key, std::move(posting));
  }
  return state;
}

TEST_F(PublicationTest, IndexFilesNeverReplaceAnotherWritersFile) {
  // Nothing to write is a success with an empty list.
  EXPECT_TRUE(run(write_index_files(*engine, kTenant, kDataset, {})).value().empty());

  // Another writer from the same base already took filter 5's next name.
  const std::string taken = dataset_subpath(kTenant, kDataset, "gen2/index/5/2/postings.bin");
  // Filter 5 will ask for index generation 2 in generation 2, which is this very file.
  ASSERT_TRUE(run(store.put_object(taken, "another writer's file")));
  std::vector<IndexToWrite> indexes = {
      {2, 4, 2, index_of(4, {{"North", {1, 2}}, {"South", {3}}})},
      {2, 5, 2, index_of(5, {{"a", {1}}})},
      {2, 6, 1, index_of(6, {})},
  };
  // A copy for the comparison, because the call takes the originals over.
  const std::vector<IndexToWrite> given = indexes;
  auto written = run(write_index_files(*engine, kTenant, kDataset, std::move(indexes)));
  ASSERT_TRUE(written) << written.error().to_string();
  ASSERT_EQ(written->size(), 3u);
  const std::vector<std::pair<std::string, std::uint32_t>> names = {
      {"gen2/index/4/2/postings.bin", 2}, {"gen2/index/5/3/postings.bin", 3}, {"gen2/index/6/1/postings.bin", 1}};
  // The results come in the order of the request, whichever write ended first, so they are matched
  // by position. Filter 5 asked for index generation 2, found it taken and got 3; the others got
  // what they asked for.
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i].first);
    const WrittenIndexFile& file = (*written)[i];
    EXPECT_EQ(file.path, names[i].first);
    EXPECT_EQ(file.index_generation, names[i].second);
    const std::string frame = bytes(dataset_subpath(kTenant, kDataset, file.path)).value();
    EXPECT_EQ(file.bytes, frame.size());
    // Decoding with the returned checksum shows that the stored bytes, the checksum and the index
    // handed in belong together.
    auto decoded = core::decode_index_frame(frame, file.checksum);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, given[i].index);
  }
  EXPECT_EQ(bytes(taken), "another writer's file");

  // Dataset 0 keeps its files under "permissions".
  auto permissions = run(write_index_files(*engine, kTenant, 0, {{1, 1, 1, index_of(1, {{"x", {1}}})}}));
  ASSERT_TRUE(permissions);
  EXPECT_TRUE(bytes("u3/datasets/permissions/gen1/index/1/1/postings.bin"));

  // One failed write fails the call. The lease's renewal timer goes first, so that the runtime can
  // run dry afterwards: the other write may still be under way and must end before the fixture.
  run(store::release_lease(std::move(lease)));
  // The budget lets one write through and fails the next, so exactly one of the two files below
  // cannot be written.
  faults->set_write_budget(1);
  auto failed = run(write_index_files(*engine, kTenant, kDataset,
                                      {{3, 1, 1, index_of(1, {})}, {3, 2, 1, index_of(2, {})}}));
  // A stopped `io_context` returns from `run()` at once, so it needs the restart before it can
  // finish what is still under way.
  io.restart();
  io.run();
  faults->set_write_budget(std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, EngineError::Kind::Store);
  // Either of the two writes may be the one that fails, so the text is compared up to the folder
  // they share.
  EXPECT_NE(failed.error().to_string().find("injected fault on write to u3/datasets/7/gen3/index/"), std::string::npos);
}

TEST_F(PublicationTest, UpdatingPinsWritesOnlyChangesAndKeepsOtherWritersChanges) {
  const std::string before = bytes(dataset_pins_path(kTenant, kDataset)).value();
  // A change that leaves the pins equal returns them as a success, and the stored bytes stay the
  // same.
  auto same = run(update_dataset_pins(*engine, kTenant, kDataset, [](core::Pins&) {}));
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, stored_pins());
  EXPECT_EQ(bytes(dataset_pins_path(kTenant, kDataset)), before);

  // Dataset 99 has no pins, and updating does not create them.
  auto missing = run(update_dataset_pins(*engine, kTenant, 99, [](core::Pins& p) { p.shares[1] = 1; }));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "not found: dataset 99");

  share_after_each_read();
  // One race for each attempt. An update starts each attempt with a read, unlike a publication,
  // whose first attempt uses the pins of its reservation and so needs one race fewer.
  racing->races = kPinsUpdateAttempts;
  auto lost = run(update_dataset_pins(*engine, kTenant, kDataset, [](core::Pins& p) { p.saved[5] = {1}; }));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().to_string(), "concurrent update: the pins of dataset 7 kept changing");
  // The last attempt lost too, so nothing of this change may be stored.
  EXPECT_FALSE(stored_pins().saved.contains(5));

  // A single race: the first attempt loses, the second reads again, applies the change to the
  // newer pins and lands.
  racing->races = 1;
  auto kept = run(update_dataset_pins(*engine, kTenant, kDataset, [](core::Pins& p) { p.saved[5] = {1}; }));
  ASSERT_TRUE(kept) << kept.error().to_string();
  // The failed update left one share for each attempt and this one adds another. They are still
  // there, so the change was applied over the other writer's and did not replace it.
  EXPECT_EQ(kept->shares.size(), static_cast<std::size_t>(kPinsUpdateAttempts + 1));
  EXPECT_EQ(kept->saved.at(5), std::vector<std::uint64_t>{1});
  EXPECT_EQ(*kept, stored_pins());
  // What was written is also what the cache now holds.
  EXPECT_EQ(*ttl_cache_get_pins(*engine, kTenant, kDataset), *kept);
}

TEST(ReceiptRule, AReceiptCountsOnlyForItsOwnOperationAndAPublishedCommit) {
  // The cases below vary one thing at a time from this receipt: operation A1, version 4, commit
  // c4.
  core::Receipt receipt;
  receipt.operation_id = "A1";
  receipt.manifest_version = 4;
  receipt.commit_id = "c4";
  core::DatasetManifest published;
  published.version = 4;
  published.commit_id = "c4";
  // The same version number published by another commit, as when the receipt's own writer did not
  // get to publish it.
  core::DatasetManifest other_commit = published;
  other_commit.commit_id = "c9";
  core::DatasetManifest tombstone = published;
  tombstone.commit_id = "void-00000000000000000000000000000000";
  core::Receipt unfilled = receipt;
  // A receipt without a commit id or a version cannot be tied to a publication, so neither of
  // these two counts.
  unfilled.commit_id.reset();
  core::Receipt unversioned = receipt;
  unversioned.manifest_version.reset();

  struct Case {
    const char* label;
    const core::Receipt* receipt;
    std::string_view asked;
    std::uint64_t current;
    // Null when the version's manifest no longer exists. The receipt still counts then, as its
    // version is not above the current one and nothing contradicts the commit.
    const core::DatasetManifest* manifest;
    bool counts;
  };
  const std::vector<Case> cases = {
      {"published and current", &receipt, "A1", 4, &published, true},
      {"published before the current version", &receipt, "A1", 9, &published, true},
      {"its manifest since removed", &receipt, "A1", 9, nullptr, true},
      {"another id differing only in case", &receipt, "a1", 4, &published, false},
      {"another id", &receipt, "A2", 4, &published, false},
      {"a version not yet current", &receipt, "A1", 3, &published, false},
      {"its version closed", &receipt, "A1", 9, &tombstone, false},
      {"its version made by another commit", &receipt, "A1", 9, &other_commit, false},
      {"no commit id", &unfilled, "A1", 4, &published, false},
      {"no manifest version", &unversioned, "A1", 4, &published, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(receipt_counts(*c.receipt, c.asked, c.current, c.manifest), c.counts) << c.label;
}

}  // namespace
}  // namespace publication_test
}  // namespace tabrix::engine
