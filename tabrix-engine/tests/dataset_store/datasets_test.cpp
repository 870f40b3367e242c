// Reading a dataset's pins, manifests and schema: which version a reader gets, when a named version
// is gone, and how the caches follow fresh reads.
#include "tabrix-engine/dataset_store/datasets.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tabrix-testing/engine_fixture.hpp"

namespace tabrix::engine {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Most tests here work on dataset 7 of tenant 3: they write documents straight into the store,
// then ask the engine. Time moves only through clock->advance, so a cached entry stays fresh until
// a test says otherwise.
class DatasetReadTest : public ::testing::Test, protected test::EngineFixture {
 protected:
  // Passing nullopt asks for whatever version the pins call current, while a number names one
  // version. The two can fail differently for the same stored state.
  std::expected<core::DatasetManifest, EngineError> current(std::optional<std::uint64_t> wanted) {
    return run(current_manifest(*engine, 3, 7, wanted));
  }
  // Success is folded into "ok", so one string comparison covers both outcomes and an unexpected
  // success shows up as a readable mismatch.
  std::string error_text(const std::expected<core::DatasetManifest, EngineError>& r) {
    return r ? std::string("ok") : r.error().to_string();
  }
};

TEST_F(DatasetReadTest, PathsOfTheDatasetFolder) {
  EXPECT_EQ(dataset_pins_path(3, 7), "u3/datasets/7/pins.json");
  // Dataset id 0 does not get a numbered folder: it maps to the "permissions" folder.
  EXPECT_EQ(dataset_schema_path(3, 0), "u3/datasets/permissions/schema.json");
  // The version is padded with zeros to twenty digits, the width of the largest 64-bit value, so
  // file names sort as text in version order.
  EXPECT_EQ(dataset_manifest_path(3, 7, 12), "u3/datasets/7/manifests/00000000000000000012.json");
}

TEST_F(DatasetReadTest, AbsentPinsAreNotFoundAndLeaveTheCache) {
  put_pins(3, 7, pins(1, 2));
  // This read puts the pins into the cache. Without it the checks below would have no entry to
  // serve or to drop.
  ASSERT_TRUE(run(dataset_pins(*engine, 3, 7)));
  ASSERT_TRUE(run(store.delete_object(dataset_pins_path(3, 7))));
  EXPECT_TRUE(run(dataset_pins(*engine, 3, 7)));  // still served while fresh
  // read_dataset_pins goes to the store even though the cached entry is fresh. Finding nothing
  // there, it also drops the entry, so later cached reads stop returning the deleted pins.
  auto fresh = run(read_dataset_pins(*engine, 3, 7));
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error().to_string(), "not found: dataset 7");
  EXPECT_FALSE(engine->caches().pins_cache.holds({3, 7}));
}

// An expired live result stays readable exactly while the pins keep its version; runs and the
// saved versions awaiting a run keep nothing.
TEST_F(DatasetReadTest, KeepTestLooksAtCurrentLatestSharesAndSavedOnly) {
  struct Case {
    std::string label;
    // The edit that makes the pins refer, or only seem to refer, to version 8. The lambdas capture
    // nothing, so they convert to a plain function pointer.
    void (*keep)(core::Pins&);
    bool kept;
  };
  // Version 8 is the live result in every row. The last row uses 8 only as a map key, with 6 as
  // the value, to show that the values of shares and saved are what keep a version, not their
  // keys.
  const std::vector<Case> cases = {
      {"latest", [](core::Pins& p) { p.latest = 8; }, true},
      {"a share", [](core::Pins& p) { p.shares[40] = 8; }, true},
      {"inside a saved list", [](core::Pins& p) { p.saved[2] = {1, 8}; }, true},
      {"a run", [](core::Pins& p) { p.runs["r"] = 8; }, false},
      {"awaiting", [](core::Pins& p) { p.awaiting["r"] = {8}; }, false},
      {"keys only", [](core::Pins& p) { p.shares[8] = 6; p.saved[8] = {6}; }, false},
  };
  // Version 5 is current and shares generation 1 with the live result, so a "gone" below can come
  // only from the expiry and never from a generation change.
  put_manifest(3, 7, manifest(5, 1));
  core::DatasetManifest live = manifest(8, 1);
  live.origin = core::ManifestOrigin{core::manifest_origin::LiveResult{1, "q", "v"}};
  // An expiry equal to the present instant already counts as expired, so the clock need not move
  // before the first case.
  live.expires_at = utc_now(*engine);
  put_manifest(3, 7, live);
  for (const Case& c : cases) {
    // Each case starts from new pins, with current 5 and next version 9, so an edit of one case
    // does not keep version 8 alive in the next.
    core::Pins p = pins(5, 9);
    c.keep(p);
    put_pins(3, 7, p);
    clock->advance(1s);  // the cached pins go stale; the live result stays expired
    EXPECT_EQ(error_text(current(8)), c.kept ? "ok" : "gone: dataset 7 version 8 is no longer available") << c.label;
  }
}

// Which manifest a reader gets, or why not, for each shape of stored pins and manifests. Each case
// has a tenant of its own, so no cached entry of one case reaches another.
TEST_F(DatasetReadTest, CurrentManifestDecisionTable) {
  // Live gets a LiveResult origin and Tombstone gets a "void-" commit id. Stored is left as the
  // manifest helper builds it.
  enum class Made { Stored, Live, Tombstone };
  struct Stored {
    std::uint64_t version;
    std::uint32_t generation;
    Made made = Made::Stored;
    // Left empty, the manifest carries no expiry at all, which for a live result means that it
    // stays readable.
    std::optional<std::chrono::nanoseconds> expires_in = std::nullopt;  ///< from now; negative: in the past
  };
  struct Case {
    std::string label;
    std::optional<core::Pins> pins;  ///< nothing: no pins document
    std::vector<Stored> manifests;
    std::optional<std::uint64_t> wanted;
    std::string result;  ///< "v" and the version returned, or the error's display
  };
  // Builds the pins of one row. The optional edit adds what should keep a version; a null edit
  // leaves only the current and next versions set.
  const auto with = [](std::uint64_t current, std::uint64_t next, void (*edit)(core::Pins&) = nullptr) {
    core::Pins p = pins(current, next);
    if (edit) edit(p);
    return std::optional<core::Pins>(p);
  };
  using std::chrono::nanoseconds;
  const std::string gone4 = "gone: dataset 7 version 4 is no longer available";
  const std::string gone8 = "gone: dataset 7 version 8 is no longer available";
  // A tombstone under the current version is corruption whether or not the reader named that
  // version. A current manifest that is merely absent is corrupt only for an unnamed read and
  // "gone" for a named one.
  const std::string closed5 =
      "corrupt: dataset 7 current names manifest 5, which is the tombstone of a version never published";
  // An older version is refused when its generation is below that of the current manifest: 4 in
  // generation 1 is gone beside 5 in generation 2, but 4 in generation 3 is served. If the current
  // manifest is absent or a tombstone there is no generation to compare with, so 4 is served.
  // Being kept by the pins overrides both generation and expiry, as the row with version 4 of
  // generation 0 shows. The current version itself skips these tests, even with a long past
  // expiry.
  const std::vector<Case> cases = {
      {"current, expired live result: no test at all", with(5, 9),
       {{5, 2, Made::Live, nanoseconds(-1'000'000'000)}}, std::nullopt, "v5"},
      {"current named", with(5, 9), {{5, 2, Made::Live, nanoseconds(-1)}}, 5, "v5"},
      {"older, same generation", with(5, 9), {{4, 2}, {5, 2}}, 4, "v4"},
      {"older, older generation", with(5, 9), {{4, 1}, {5, 2}}, 4, gone4},
      {"older, newer generation than current", with(5, 9), {{4, 3}, {5, 2}}, 4, "v4"},
      {"older, current manifest absent", with(5, 9), {{4, 1}}, 4, "v4"},
      {"older, current manifest a tombstone", with(5, 9), {{4, 1}, {5, 2, Made::Tombstone}}, 4, "v4"},
      {"current absent", with(5, 9), {}, std::nullopt, "corrupt: dataset 7 current names missing manifest 5"},
      {"current absent, named", with(5, 9), {}, 5, "gone: dataset 7 version 5 is no longer available"},
      {"current a tombstone", with(5, 9), {{5, 2, Made::Tombstone}}, std::nullopt, closed5},
      {"current a tombstone, named", with(5, 9), {{5, 2, Made::Tombstone}}, 5, closed5},
      {"older tombstone", with(5, 9), {{4, 2, Made::Tombstone}, {5, 2}}, 4, gone4},
      {"older absent", with(5, 9), {{5, 2}}, 3, "gone: dataset 7 version 3 is no longer available"},
      {"above current, unpublished", with(5, 9), {{5, 2}, {6, 2}}, 6, "v6"},
      {"above current, tombstone", with(5, 9), {{5, 2}, {7, 2, Made::Tombstone}}, 7,
       "gone: dataset 7 version 7 is no longer available"},
      {"at next version, never published", with(5, 9), {{5, 2}}, 9,
       "gone: dataset 7 version 9 is no longer available"},
      {"live result without expiry", with(5, 9), {{5, 2}, {8, 1, Made::Live}}, 8, "v8"},
      {"live result expiring a nanosecond from now", with(5, 9), {{5, 2}, {8, 1, Made::Live, nanoseconds(1)}}, 8,
       "v8"},
      {"live result expiring now", with(5, 9), {{5, 2}, {8, 1, Made::Live, nanoseconds(0)}}, 8, gone8},
      {"live result expired, kept", with(5, 9, [](core::Pins& p) { p.latest = 8; }),
       {{5, 2}, {8, 1, Made::Live, nanoseconds(-1)}}, 8, "v8"},
      {"live result of an older generation, expired, kept", with(5, 9, [](core::Pins& p) { p.shares[1] = 4; }),
       {{5, 2}, {4, 0, Made::Live, nanoseconds(-1)}}, 4, "v4"},
      {"no pins", std::nullopt, {{5, 2}}, std::nullopt, "not found: dataset 7"},
      {"no pins, named", std::nullopt, {{5, 2}}, 5, "not found: dataset 7"},
  };
  // Taken once, while the clock stands still, so offsets of a single nanosecond are exact: +1 is
  // still readable, 0 and -1 are expired.
  const core::UtcDateTime now = utc_now(*engine);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // The clock does not advance inside the loop, so entries cached under a shared tenant would
    // still be fresh in the next case and hide its pins and manifests.
    const std::uint64_t tenant = 100 + i;
    if (c.pins) put_pins(tenant, 7, *c.pins);
    for (const Stored& s : c.manifests) {
      core::DatasetManifest m = manifest(s.version, s.generation);
      if (s.made == Made::Live) m.origin = core::ManifestOrigin{core::manifest_origin::LiveResult{2, "q", "v"}};
      // Only the commit id marks the tombstone. Version and generation stay those of an ordinary
      // manifest.
      if (s.made == Made::Tombstone) m.commit_id = "void-0123456789abcdef0123456789abcdef";
      // For example, an offset of -1'000'000'000 puts the expiry one second before now.
      if (s.expires_in) m.expires_at = core::UtcDateTime::from_sys_time(*now.to_sys_time() + *s.expires_in);
      put_manifest(tenant, 7, m);
    }
    auto got = run(load_current_manifest(*engine, tenant, 7, c.wanted));
    // Both outcomes become one string, such as "v5" or the error's text, so a row needs a single
    // expected value. The label tells which row failed.
    EXPECT_EQ(got ? "v" + std::to_string((*got)->version) : got.error().to_string(), c.result) << c.label;
  }
}

// A tombstone is never taken into the manifest cache, so the version it closed can never be served
// from memory after the tombstone was read.
TEST_F(DatasetReadTest, TombstonesAreNeverCached) {
  // Version 4 lies below the current version 5, so it is the tombstone, and not its place above
  // current, that keeps it out of the cache.
  put_pins(3, 7, pins(5, 9));
  core::DatasetManifest closed = manifest(4, 2);
  closed.commit_id = "void-0123456789abcdef0123456789abcdef";
  put_manifest(3, 7, closed);
  // The last argument is the current version. A tombstone gives a successful result holding null,
  // the same answer as for an absent manifest, and not an error.
  EXPECT_EQ(run(cached_manifest(*engine, 3, 7, 4, 5)).value(), nullptr);
  // The same tombstone reads differently through each entry: read_manifest calls it corrupt, while
  // current_manifest, asked for an older version by name, reports it as gone.
  EXPECT_EQ(error_text(run(read_manifest(*engine, 3, 7, 4))),
            "corrupt: dataset 7 current names manifest 4, which is the tombstone of a version never published");
  EXPECT_EQ(error_text(current(4)), "gone: dataset 7 version 4 is no longer available");
  // Checked after all three reads, so none of these paths may have added any weight to the cache.
  EXPECT_EQ(engine->caches().manifest_cache.used(), 0u);
  // Whatever replaces the tombstone is read from the store, not from memory.
  put_manifest(3, 7, manifest(4, 2));
  // "c4" is the commit id of the replacement. A remembered tombstone or a remembered null would
  // fail here.
  EXPECT_EQ(run(cached_manifest(*engine, 3, 7, 4, 5)).value()->commit_id, "c4");
}

TEST_F(DatasetReadTest, CurrentAndOlderVersionsOfOneGeneration) {
  put_pins(3, 7, pins(5, 6));
  put_manifest(3, 7, manifest(4, 1));
  put_manifest(3, 7, manifest(5, 1));
  EXPECT_EQ(current(std::nullopt).value().version, 5u);
  EXPECT_EQ(current(5).value().version, 5u);
  EXPECT_EQ(current(4).value().version, 4u);
  // The current version moves to a new storage generation: the old version is gone.
  put_manifest(3, 7, manifest(6, 2));
  // The pins move after manifest 6 is in the store, so they never name a manifest that is not
  // there yet.
  put_pins(3, 7, pins(6, 7));
  // The cached pins must go stale first. While fresh they would still name 5 as current, in
  // generation 1, and version 4 would still be served.
  clock->advance(2s);
  EXPECT_EQ(error_text(current(4)), "gone: dataset 7 version 4 is no longer available");
}

TEST_F(DatasetReadTest, MissingManifestIsCorruptUnlessNamed) {
  // No manifest is stored at all. An unnamed read blames the pins for naming something missing,
  // while a reader who asked for 12 by number is told only that it is gone.
  put_pins(3, 7, pins(12, 13));
  EXPECT_EQ(error_text(current(std::nullopt)), "corrupt: dataset 7 current names missing manifest 12");
  EXPECT_EQ(error_text(current(12)), "gone: dataset 7 version 12 is no longer available");
  EXPECT_EQ(error_text(run(read_manifest(*engine, 3, 7, 12))),
            "corrupt: dataset 7 current names missing manifest 12");
}

TEST_F(DatasetReadTest, VersionBeyondCachedPinsReadsThePinsAfresh) {
  put_pins(3, 7, pins(5, 6));
  put_manifest(3, 7, manifest(5, 1));
  // Caches pins that say current 5 and next 6, the state that the later reads must see past.
  ASSERT_TRUE(current(std::nullopt));
  // Another process publishes version 6 and moves the pins; the cached pins do not know it yet.
  put_manifest(3, 7, manifest(6, 1));
  put_pins(3, 7, pins(6, 7));
  // No time has passed, so an unnamed read is answered from the cached pins and still gets the
  // older version.
  EXPECT_EQ(current(std::nullopt).value().version, 5u);
  // Version 6 lies beyond what the cached pins know, so they cannot settle the question and are
  // read again before the engine answers.
  EXPECT_EQ(current(6).value().version, 6u);
  EXPECT_EQ(current(std::nullopt).value().version, 6u);  // the fresh read refreshed the cache
}

TEST_F(DatasetReadTest, ExpiredLiveResultsStayWhileThePinsKeepThem) {
  core::Pins p = pins(5, 9);
  // Saved list 1 holds version 8, and that alone keeps the expired live result readable.
  p.saved[1] = {8};
  put_pins(3, 7, p);
  put_manifest(3, 7, manifest(5, 1));
  core::DatasetManifest live = manifest(8, 1);
  live.origin = core::ManifestOrigin{core::manifest_origin::LiveResult{1, "q", "v"}};
  live.expires_at = core::UtcDateTime::from_sys_time(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(clock->wall_now()));
  put_manifest(3, 7, live);
  EXPECT_EQ(current(8).value().version, 8u);  // expired at this very instant, but kept by a saved version
  p.saved.clear();
  put_pins(3, 7, p);
  // The cached pins still carry the saved list. Only once they are stale does the engine see that
  // nothing keeps version 8 any more.
  clock->advance(2s);
  EXPECT_EQ(error_text(current(8)), "gone: dataset 7 version 8 is no longer available");
}

TEST_F(DatasetReadTest, ManifestsAboveCurrentWithoutOriginAreNotCached) {
  put_manifest(3, 7, manifest(9, 1));
  // Version 9 is above the given current version 5 and has no origin, so it is returned but not
  // remembered.
  auto first = run(cached_manifest(*engine, 3, 7, 9, 5));
  ASSERT_TRUE(first && *first);
  // With the object deleted, the next read can succeed only from memory. The null that follows
  // proves that nothing was cached.
  ASSERT_TRUE(run(store.delete_object(dataset_manifest_path(3, 7, 9))));
  auto second = run(cached_manifest(*engine, 3, 7, 9, 5));
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, nullptr);
  put_manifest(3, 7, manifest(9, 1));
  ASSERT_TRUE(run(read_manifest(*engine, 3, 7, 9)));  // a fresh read caches whatever the version
  ASSERT_TRUE(run(store.delete_object(dataset_manifest_path(3, 7, 9))));
  // The same call now succeeds without an object in the store, because read_manifest has put
  // version 9 into the cache.
  EXPECT_NE(run(cached_manifest(*engine, 3, 7, 9, 5)).value(), nullptr);
  EXPECT_EQ(manifest_weight(manifest(1, 1)), 256u);
}

class DatasetSchemaReadTest : public DatasetReadTest {
 protected:
  // Sets only id and name. The deleted flag stays false, which is also how it is written into the
  // stored JSON.
  static core::DatasetSchema schema(std::uint64_t id, std::string name) {
    core::DatasetSchema s;
    s.dataset_id = id;
    s.name = std::move(name);
    return s;
  }
};

TEST_F(DatasetSchemaReadTest, AbsentOrDeletedIsNotFoundAndLeavesTheCache) {
  EXPECT_EQ(run(dataset_schema(*engine, 3, 7)).error().to_string(), "not found: dataset 7");
  core::DatasetSchema deleted = schema(7, "gone");
  deleted.deleted = true;
  put_schema(3, deleted);
  // A document with the deleted flag set gives the same error as no document, so callers cannot
  // tell the two apart.
  EXPECT_EQ(run(load_dataset_schema(*engine, 3, 7)).error().to_string(), "not found: dataset 7");
  put_schema(3, schema(7, "Sales"));
  // The two failed reads above left nothing behind: with no time passed, the new document is found
  // at once.
  ASSERT_TRUE(run(dataset_schema(*engine, 3, 7)));
  put_schema(3, deleted);
  EXPECT_EQ(run(dataset_schema(*engine, 3, 7)).value()->name, "Sales");  // fresh in the cache
  // The direct read sees the deleted flag although the cached copy is fresh, and it removes that
  // copy as an absent document would.
  EXPECT_FALSE(run(read_dataset_schema_doc(*engine, 3, 7)));
  EXPECT_FALSE(engine->caches().schema_cache.holds({3, 7}));
}

TEST_F(DatasetSchemaReadTest, CorruptDocumentNamesItsPathAndKeepsTheCachedCopy) {
  put_schema(3, schema(7, "Sales"));
  ASSERT_TRUE(run(dataset_schema(*engine, 3, 7)));
  ASSERT_TRUE(run(store.put_object(dataset_schema_path(3, 7), "{]")));
  auto fresh = run(load_dataset_schema(*engine, 3, 7));
  ASSERT_FALSE(fresh);
  // Only the prefix is compared, since the rest is the parser's own description of the fault.
  EXPECT_TRUE(fresh.error().to_string().starts_with("store: corrupt json at u3/datasets/7/schema.json: "))
      << fresh.error().to_string();
  // Unlike "not found", a corrupt document does not evict. The earlier copy serves until its
  // lifetime ends.
  EXPECT_EQ(run(dataset_schema(*engine, 3, 7)).value()->name, "Sales");
  clock->advance(1s);
  // Once stale, the old copy is not a fallback: the read goes to the store and its error reaches
  // the caller.
  EXPECT_FALSE(run(dataset_schema(*engine, 3, 7)));
}

// The stored bytes as another writer may have left them, read through each of the three entries.
TEST_F(DatasetSchemaReadTest, StoredTextDecidesTheResult) {
  const std::string doc = store::encode_json(schema(7, "Sales"));
  // Matches the encoder's exact text, with no spaces and with the comma after it. Taking the comma
  // along lets the erase below leave valid JSON.
  const std::string flag = R"("deleted":false,)";
  const std::size_t at = doc.find(flag);
  // Stops here if the encoding ever changes, because replace and erase throw when given npos as
  // the position.
  ASSERT_NE(at, std::string::npos) << doc;
  std::string deleted_doc = doc;
  deleted_doc.replace(at, flag.size(), R"("deleted":true,)");
  std::string undeleted_doc = doc;  // written by an older writer that left the flag out
  undeleted_doc.erase(at, flag.size());
  struct Case {
    std::string label;
    std::optional<std::string> text;  // nothing: no document at all
    std::string result;               // "Sales" when it reads, else the error's display
  };
  const std::string corrupt = "store: corrupt json at u3/datasets/7/schema.json: ";
  const std::vector<Case> cases = {
      {"plain", doc, "Sales"},
      {"trailing white space", doc + " \t\r\n \n", "Sales"},
      {"no deleted key", undeleted_doc, "Sales"},
      {"deleted", deleted_doc, "not found: dataset 7"},
      {"deleted with trailing white space", deleted_doc + "\n", "not found: dataset 7"},
      {"absent", std::nullopt, "not found: dataset 7"},
      {"second value", doc + "\n{}", corrupt + "trailing characters at line 2 column 1"},
      {"trailing text", doc + " x", corrupt + "trailing characters at line 1 column " +
                                        std::to_string(doc.size() + 2)},
      {"empty", "", corrupt + "EOF while parsing a value at line 1 column 0"},
      {"only white space", "  \n", corrupt + "EOF while parsing a value at line 2 column 0"},
  };
  // The three entries return different shapes: a document wrapping the schema, the schema itself
  // and a pointer to it. Each caller passes the way to reach the name.
  auto shown = [](const auto& read, auto name) -> std::string {
    return read ? name(*read) : read.error().to_string();
  };
  for (const Case& c : cases) {
    if (c.text) {
      ASSERT_TRUE(run(store.put_object(dataset_schema_path(3, 7), *c.text))) << c.label;
    } else {
      ASSERT_TRUE(run(store.delete_object(dataset_schema_path(3, 7)))) << c.label;
    }
    clock->advance(1s);  // each case starts with a stale cache
    EXPECT_EQ(shown(run(read_dataset_schema_doc(*engine, 3, 7)), [](auto& r) { return r.value.name; }), c.result)
        << c.label;
    EXPECT_EQ(shown(run(load_dataset_schema(*engine, 3, 7)), [](auto& r) { return r.name; }), c.result) << c.label;
    // A successful load has just refreshed the cache. Without this step dataset_schema would
    // answer from that copy and the stored text would go untested through the third entry.
    clock->advance(1s);
    EXPECT_EQ(shown(run(dataset_schema(*engine, 3, 7)), [](auto& r) { return r->name; }), c.result) << c.label;
  }
}

// Replaces the fixture's engine with one that reads through a counting store, so a test can tell a
// cache hit from a store read that returns the same value.
class SchemaCacheTest : public DatasetSchemaReadTest {
 protected:
  SchemaCacheTest() {
    // The member initializer of counting runs before this body, so the store is ready although it
    // is declared further down.
    engine = std::make_unique<Engine>(store::DocumentStore::routed(std::make_shared<store::TenantRouter>(counting), pool),
                                      CacheSettings{}, clock);
  }
  // Calls value() without a check, so a failed read throws and fails the test. Use dataset_schema
  // directly where an error is expected.
  std::string name() { return run(dataset_schema(*engine, 3, 7)).value()->name; }
  // Counts tenant 3's schema only. Reads of pins or of another tenant's dataset 7 do not change
  // it.
  int reads() const { return counting->reads("u3/datasets/7/schema.json"); }
  std::shared_ptr<test::ReadCountingStore> counting = std::make_shared<test::ReadCountingStore>(racing);
};

TEST_F(SchemaCacheTest, FreshEntryServesWithoutAReadForOneLifetime) {
  put_schema(3, schema(7, "Sales"));
  auto first = run(dataset_schema(*engine, 3, 7)).value();
  auto second = run(dataset_schema(*engine, 3, 7)).value();
  EXPECT_EQ(reads(), 1);
  EXPECT_NE(first.get(), second.get());  // the miss hands out its own decode, not the cache's copy
  EXPECT_EQ(run(dataset_schema(*engine, 3, 7)).value().get(), second.get());  // hits share the cached one
  put_schema(3, schema(7, "Renamed"));
  // One millisecond short of the one second lifetime, so the renamed document must stay unseen and
  // the read count must stay at 1.
  clock->advance(999ms);
  EXPECT_EQ(name(), "Sales");
  EXPECT_EQ(reads(), 1);
  clock->advance(1ms);  // exactly one lifetime old: stale
  EXPECT_EQ(name(), "Renamed");
  EXPECT_EQ(reads(), 2);
  // Another tenant's dataset 7 is another entry.
  ASSERT_TRUE(run(store::put_json(store, dataset_schema_path(4, 7), schema(7, "Other"))));
  EXPECT_EQ(run(dataset_schema(*engine, 4, 7)).value()->name, "Other");
  EXPECT_EQ(name(), "Renamed");
}

TEST_F(SchemaCacheTest, FreshReadsReplaceTheEntryAndRemovalsDropIt) {
  put_schema(3, schema(7, "Sales"));
  EXPECT_EQ(name(), "Sales");
  put_schema(3, schema(7, "Renamed"));
  clock->advance(600ms);
  EXPECT_EQ(run(load_dataset_schema(*engine, 3, 7)).value().name, "Renamed");  // reads although fresh
  EXPECT_EQ(reads(), 2);
  // The clock is now 1200 ms past the first read but only 600 ms past the load, so a hit here
  // shows that the load renewed the stamp as well as the value.
  clock->advance(600ms);  // stale by the first stamp, fresh by the load's
  EXPECT_EQ(name(), "Renamed");
  EXPECT_EQ(reads(), 2);
  // The entry is still fresh, so the third read can come only from this removal.
  ttl_cache_remove(*engine, 3, 7);
  EXPECT_EQ(name(), "Renamed");
  EXPECT_EQ(reads(), 3);
}

TEST_F(SchemaCacheTest, StoreFailureOnAStaleEntryIsReturnedAndKeepsTheEntry) {
  put_schema(3, schema(7, "Sales"));
  EXPECT_EQ(name(), "Sales");
  // A fresh entry would be served without touching the store, and the refusal set next would never
  // be met.
  clock->advance(1s);
  counting->refused = "u3/datasets/7/schema.json";
  auto failed = run(dataset_schema(*engine, 3, 7));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "store: read refused");
  // The entry is stale yet still held: holds() tells presence, not freshness. A store failure says
  // nothing about the document, so it does not evict as "not found" does.
  EXPECT_TRUE(engine->caches().schema_cache.holds({3, 7}));
}

// The store reads on the pool, so every reader below misses before the first read is back; the
// entries of a whole list go stale at the same instant, and each key must still be read once.
TEST_F(SchemaCacheTest, ConcurrentMissesOfOneKeyWaitForTheOneReadInFlight) {
  put_schema(3, schema(7, "Sales"));
  put_pins(3, 7, pins(4, 5));
  constexpr int kReaders = 12;
  // Starts all the readers before any of them runs, lets them finish together and returns what
  // they saw. Each reader adds two strings, the schema's name and the pins' current version.
  const auto read_together = [&] {
    std::vector<std::string> seen;
    for (int i = 0; i < kReaders; ++i) {
      // Spawning only queues the coroutine. All of them resume on io, which this one thread runs,
      // so they can share the seen list without a lock.
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            auto got = co_await dataset_schema(*engine, 3, 7);
            seen.push_back(got ? (*got)->name : got.error().to_string());
            auto held = co_await dataset_pins(*engine, 3, 7);
            seen.push_back(held ? std::to_string((*held)->current) : held.error().to_string());
          },
          asio::detached);
    }
    // An earlier run leaves the context stopped, and run() would then return at once without
    // starting a reader.
    io.restart();
    io.run();
    // The readers finish in no fixed order. Sorted, the digits come before the letters: twelve "4"
    // and then twelve "Sales".
    std::ranges::sort(seen);
    return seen;
  };
  std::vector<std::string> expected(kReaders, "4");
  expected.insert(expected.end(), kReaders, "Sales");
  EXPECT_EQ(read_together(), expected);
  // Twelve schema lookups cost one store read, and so do the twelve pins lookups. The other
  // readers take the result of the read already in flight.
  EXPECT_EQ(reads(), 1);
  EXPECT_EQ(counting->reads("u3/datasets/7/pins.json"), 1);
  // Makes both entries stale at the same instant, so the second round repeats the race with old
  // entries present instead of an empty cache. Each count rises by exactly one.
  clock->advance(1s);
  EXPECT_EQ(read_together(), expected);
  EXPECT_EQ(reads(), 2);
  EXPECT_EQ(counting->reads("u3/datasets/7/pins.json"), 2);
}

class UncachedSchemaTest : public ::testing::Test, protected test::EngineFixture {
 protected:
  // The fixture's argument is the cache lifetime. At zero an entry has no time in which it could
  // be fresh.
  UncachedSchemaTest() : test::EngineFixture(std::chrono::nanoseconds(0)) {}
};

TEST_F(UncachedSchemaTest, ZeroLifetimeReadsEveryTimeAndKeepsNothing) {
  core::DatasetSchema s;
  s.dataset_id = 7;
  s.name = "Sales";
  ASSERT_TRUE(run(store::put_json(store, dataset_schema_path(3, 7), s)));
  EXPECT_EQ(run(dataset_schema(*engine, 3, 7)).value()->name, "Sales");
  EXPECT_FALSE(engine->caches().schema_cache.holds({3, 7}));
  s.name = "Renamed";
  ASSERT_TRUE(run(store::put_json(store, dataset_schema_path(3, 7), s)));
  // The clock has not moved since the first read, so the new name can come only from reading the
  // store again.
  EXPECT_EQ(run(dataset_schema(*engine, 3, 7)).value()->name, "Renamed");
}

TEST(DatasetSchemaEqTest, ListsCompareInOrder) {
  core::DatasetSchema a;
  a.query_editors = {1, 2};
  core::DatasetSchema b = a;
  EXPECT_TRUE(dataset_schema_eq(a, b));
  // The same editors in another order make the schemas unequal: the lists are compared position by
  // position, not as sets.
  b.query_editors = {2, 1};
  EXPECT_FALSE(dataset_schema_eq(a, b));
}

}  // namespace
}  // namespace tabrix::engine
