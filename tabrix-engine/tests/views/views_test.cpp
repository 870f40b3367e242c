// Generation views over generations written with the core encoders: where chunks come from (slot,
// engine cache, store) and how a damaged or missing file fails, the overlay of delta files, index
// selection with index deltas, history cells, and the reads (pages, batches, single records)
// against a plain map of the same generation.
#include "tabrix-engine/views/views.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "generation_fixture.hpp"
#include "tabrix-core/storage/codec.hpp"
#include "views/view_loading.hpp"
#include "tabrix-testing/live_test_support.hpp"
#include "tabrix-store/json_document.hpp"

namespace tabrix::engine {
namespace {

using core::Record;

// The ids keep the order and the repeats of the rows, so comparing two results checks sorting and
// duplicates as well as membership.
std::vector<std::uint64_t> ids_of(const std::vector<Record>& rows) {
  std::vector<std::uint64_t> out;
  for (const auto& r : rows) out.push_back(r.record_id);
  return out;
}

// The fixture base is inherited as protected, so test bodies, which gtest compiles as subclasses,
// can call its helpers while outside code cannot. Each test runs on a fresh object.
class ViewsTest : public ::testing::Test, protected test::GenerationFixture {};

// ---- chunks: slot, engine cache, store ----

TEST_F(ViewsTest, AChunkIsReadOncePerViewAndSharedBetweenViewsThroughTheCache) {
  auto m = manifest(1, 1);
  m.chunks = {put_chunk("gen1/chunks/0.bin", {rec(1, "a"), rec(2, "b")})};
  // Both views are opened from one manifest on one engine, so each has its own slots while the
  // engine's chunk cache is common to them.
  auto first = view(m);
  auto second = view(m);
  auto loaded = run(load_chunk_rows(*first, 0));
  ASSERT_TRUE(loaded) << loaded.error().to_string();

  // Without the file, only the view's slot or the engine's cache can answer.
  remove_file("gen1/chunks/0.bin");
  // The second view has loaded nothing yet, so its slot is empty and the answer must come from the
  // cache. Comparing raw pointers proves that the very same decoded chunk is shared, which equal
  // contents would not.
  auto through_cache = run(load_chunk_rows(*second, 0));
  ASSERT_TRUE(through_cache) << through_cache.error().to_string();
  EXPECT_EQ(through_cache->get(), loaded->get());

  // Dropping the dataset's cache entries takes away the second source, which leaves the slot
  // filled by the first load as the one place that can still answer.
  invalidate_dataset_caches(engine->caches(), kTenant, kDataset);
  auto from_slot = run(load_chunk_rows(*first, 0));
  ASSERT_TRUE(from_slot) << from_slot.error().to_string();
  EXPECT_EQ(from_slot->get(), loaded->get());

  // A cleared slot goes back to the cache and the store, which now lack it.
  clear_chunk_slot(*first, 0);
  // With slot, cache and file all empty, the load has to fail. The path is spelled out in full, so
  // a change in how tenant and dataset are laid out in the store shows up here.
  EXPECT_EQ(run(load_chunk_rows(*first, 0)).error().to_string(),
            "corrupt: manifest names missing file u3/datasets/7/gen1/chunks/0.bin");
}

TEST_F(ViewsTest, AMissingChunkNamesItsFullPathAndARetrySucceedsOnceItIsBack) {
  // Dataset 0 is a case of its own because its directory is named "permissions" instead of by its
  // number.
  struct Case {
    std::uint64_t dataset;
    const char* text;
  } cases[] = {
      {7, "corrupt: manifest names missing file u3/datasets/7/gen1/chunks/0.bin"},
      {0, "corrupt: manifest names missing file u3/datasets/permissions/gen1/chunks/0.bin"},
  };
  for (const auto& c : cases) {
    auto m = manifest(1, 1);
    // The file is written first to obtain a valid reference with its checksum, and then removed,
    // so the manifest is sound and the store is what lacks the file.
    m.chunks = {put_chunk("gen1/chunks/0.bin", {rec(1, "a")}, 0, 0, c.dataset)};
    remove_file("gen1/chunks/0.bin", c.dataset);
    auto v = view(m, c.dataset);
    auto missing = run(load_chunk_rows(*v, 0));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), c.text);
    // A failed load must leave the slot null. If the slot kept anything from the failure, the
    // retry below would never reach the store again.
    EXPECT_EQ(v->chunk_slots[0], nullptr);

    // The same records are encoded again, so the restored file meets the checksum already recorded
    // in the manifest. The lookup goes through the view that failed before, not through a new one.
    put_chunk("gen1/chunks/0.bin", {rec(1, "a")}, 0, 0, c.dataset);
    auto back = run(find_record(*v, 1));
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(back->value(), rec(1, "a"));
  }
}

TEST_F(ViewsTest, AChunkFileReplacedUnderItsPathIsRefusedByTheManifestChecksum) {
  auto m = manifest(1, 1);
  m.chunks = {put_chunk("gen1/chunks/0.bin", {rec(1, "a")})};
  // The checksum is kept from the first write. The second write puts other records under the same
  // path, and its new reference is deliberately not placed in the manifest.
  const auto recorded = m.chunks[0].checksum;
  const auto replacement = put_chunk("gen1/chunks/0.bin", {rec(1, "other")});
  // Without this check the test could pass for the wrong reason: if both contents gave the same
  // checksum, nothing would distinguish the replacement.
  ASSERT_NE(replacement.checksum, recorded);
  auto v = view(m);
  auto got = run(scan_version_rows(*v, 0, 10, nullptr, false, {}));
  ASSERT_FALSE(got);
  // The expected error is made by decoding the replaced bytes against the old checksum directly.
  // The view has to pass that text on behind "corrupt: ", and the test does not repeat the
  // decoder's wording.
  const auto expected = core::decode_chunk(*bytes(dataset_subpath(kTenant, kDataset, "gen1/chunks/0.bin")), recorded);
  ASSERT_FALSE(expected);
  EXPECT_EQ(got.error().to_string(), "corrupt: " + expected.error().to_string());
  EXPECT_NE(got.error().to_string().find("checksum"), std::string::npos) << got.error().to_string();
  EXPECT_EQ(v->chunk_slots[0], nullptr);
  // A refused chunk must not reach the cache, because other views of the same manifest would then
  // be served the wrong rows without another checksum comparison.
  EXPECT_EQ(engine->caches().chunk_cache.used(), 0u);
}

// ---- chunk slots and records after a cursor, on views built by hand ----

// A view of chunks ending at `chunk_ends` and an overlay of `overlay_ids`, with one empty slot per
// chunk; nothing is read from a store.
std::shared_ptr<GenerationView> bare_view(std::vector<std::uint64_t> chunk_ends, std::vector<std::uint64_t> overlay_ids) {
  // Each chunk covers a single id, so {5, 9} gives the ranges 5..5 and 9..9. Just the manifest,
  // the overlay and the slots are set, which suits functions that work from these alone and not
  // those that load files.
  auto manifest = std::make_shared<core::DatasetManifest>();
  for (std::uint64_t end : chunk_ends) {
    core::ChunkRef ref;
    ref.min_record_id = end;
    ref.max_record_id = end;
    manifest->chunks.push_back(ref);
  }
  auto overlay = std::make_shared<RecordOverlay>();
  // An id listed twice would keep its first record, since emplace does not overwrite.
  for (std::uint64_t id : overlay_ids) overlay->emplace(id, test::GenerationFixture::rec(id, "x"));
  auto view = std::make_shared<GenerationView>();
  view->manifest = std::move(manifest);
  view->overlay = std::move(overlay);
  // Slots are addressed by chunk position, so their number must equal the number of chunks. The
  // new elements are null pointers, which is the state of a chunk not yet loaded.
  view->chunk_slots.resize(chunk_ends.size());
  return view;
}

TEST(ViewCursor, RecordsAfterAnIdComeFromAChunkEndingPastItOrAGreaterOverlayId) {
  // The largest possible id is the edge case for a strict comparison: a check written with after +
  // 1 would wrap to 0 and find rows where none can follow.
  constexpr std::uint64_t kTop = ~std::uint64_t{0};
  struct Case {
    std::vector<std::uint64_t> chunk_ends;
    std::vector<std::uint64_t> overlay_ids;
    std::uint64_t after;
    bool expected;
  } cases[] = {
      {{}, {}, 0, false},
      {{}, {}, 7, false},
      {{}, {}, kTop, false},
      {{5, 9}, {}, 9, false},  // a chunk ending at the id does not count
      {{5, 9}, {}, 8, true},   // one ending one past it does
      {{5, 9}, {}, 10, false},
      {{5, 9}, {12}, 9, true},
      {{5, 9}, {12}, 11, true},
      {{5, 9}, {12}, 12, false},
      {{9, 5}, {3}, 6, true},  // any chunk, not only the last in manifest order
      {{9}, {3}, 9, false},    // overlay ids at or below the id do not count
      {{}, {kTop}, kTop - 1, true},
      {{kTop}, {}, kTop, false},
  };
  for (const auto& c : cases) {
    auto v = bare_view(c.chunk_ends, c.overlay_ids);
    // The check needs no loaded chunk, as every slot here is null. For {5, 9} and the id 8 the end
    // 9 is greater, so the answer is true; for 9 no end is greater, so it is false.
    EXPECT_EQ(has_rows_after(*v, c.after), c.expected) << "after " << c.after;
  }
}

TEST(ViewCursor, ReleasingASlotDropsOnlyTheViewsHoldAndAnEmptySlotStaysEmpty) {
  auto v = bare_view({4, 8}, {});
  auto chunk = std::make_shared<const core::DecodedChunk>();
  // A weak pointer observes the chunk without holding it, so it tells whether any owner is left.
  const std::weak_ptr<const core::DecodedChunk> watch = chunk;
  v->chunk_slots[0] = chunk;
  std::shared_ptr<const core::DecodedChunk> cache_hold = std::move(chunk);

  clear_chunk_slot(*v, 0);
  EXPECT_EQ(v->chunk_slots[0], nullptr);
  EXPECT_FALSE(watch.expired());  // the other holder keeps it
  clear_chunk_slot(*v, 0);        // releasing an empty slot again does nothing
  EXPECT_EQ(v->chunk_slots[0], nullptr);
  EXPECT_FALSE(watch.expired());
  // Once the second owner lets go, the chunk must be freed. This shows that clearing the slot
  // really gave up its share and did not move it elsewhere.
  cache_hold.reset();
  EXPECT_TRUE(watch.expired());

  // The view as the last holder frees the chunk on release; the other slot is untouched.
  v->chunk_slots[0] = std::make_shared<const core::DecodedChunk>();
  const std::weak_ptr<const core::DecodedChunk> only = v->chunk_slots[0];
  v->chunk_slots[1] = std::make_shared<const core::DecodedChunk>();
  clear_chunk_slot(*v, 0);
  EXPECT_TRUE(only.expired());
  EXPECT_NE(v->chunk_slots[1], nullptr);
}

// ---- the overlay of delta files ----

TEST_F(ViewsTest, TheLaterDeltaFileAndTheLaterLineWinWhateverTheVersions) {
  auto m = manifest(4, 1);
  // The versions run against the file order on purpose: record 12 has version 9 in the first file
  // and 2 in the second. A merge that picked the highest version would wrongly keep "first".
  // Record 5 appears twice under one version, so line order alone decides.
  m.deltas = {put_deltas("gen1/deltas/000000000001-a.bin", 1, {rec(12, "first", 9), rec(5, "early", 1), rec(5, "late", 1)}),
              put_deltas("gen1/deltas/000000000002-b.bin", 2, {rec(12, "second", 2)})};
  auto v = view(m);
  // Four delta lines name two distinct ids, so the overlay holds one record per id and not one per
  // line.
  ASSERT_EQ(v->overlay->size(), 2u);
  EXPECT_EQ(v->overlay->at(12), rec(12, "second", 2));
  EXPECT_EQ(v->overlay->at(5), rec(5, "late", 1));
}

TEST_F(ViewsTest, TheOverlayIsCachedByVersionAndCommitId) {
  auto m = manifest(4, 1);
  m.deltas = {put_deltas("gen1/deltas/000000000001-a.bin", 1, {rec(12, "x")})};
  auto first = view(m);
  // With the delta file gone, the second view can be opened only from what the first one left in
  // the caches, and the equal overlay pointers show that the merged map itself was reused.
  remove_file("gen1/deltas/000000000001-a.bin");
  auto again = view(m);
  EXPECT_EQ(again->overlay.get(), first->overlay.get());

  // Another commit under the same version has its own overlay; its delta file is gone, and the
  // delta-file cache still holds it, so it is built from that cache, not from the first overlay.
  auto other = m;
  // The commit id is part of the overlay's cache key. Changing it while the version stays 4 forces
  // a miss, so two commits that share a version number cannot see each other's records.
  other.commit_id = "c4-again";
  auto rebuilt = view(other);
  EXPECT_NE(rebuilt->overlay.get(), first->overlay.get());
  // The pointers differ but the contents agree: the overlay was merged anew from the same delta
  // file.
  EXPECT_EQ(*rebuilt->overlay, *first->overlay);

  // Emptying the delta-file cache removes the last copy of the file. A third commit id, which has
  // no overlay of its own, must then go to the store and fail.
  engine->caches().delta_file_cache.remove_if([](const auto&) { return true; });
  auto third = other;
  third.commit_id = "c4-third";
  EXPECT_EQ(try_view(third).error().to_string(),
            "corrupt: manifest names missing file u3/datasets/7/gen1/deltas/000000000001-a.bin");
  // A failed build must not leave an entry under its key, or a later open would get an overlay
  // that was never completed.
  EXPECT_EQ(engine->caches().delta_map_cache.get({kTenant, kDataset, 4, "c4-third"}, clock->now()), nullptr);
}

TEST_F(ViewsTest, AViewHasOneEmptySlotPerChunkAndOneEmptyCellPerHistoryFileAndNoDeltasMeanNoCacheTraffic) {
  auto m = manifest(2, 1);
  // The references point at files that are never written, so opening the view succeeds only if it
  // reads no chunk. The ranges do not overlap: i = 0 gives 1..9 and i = 4 gives 41..49.
  for (int i = 0; i < 5; ++i)
    m.chunks.push_back(core::ChunkRef{"gen1/chunks/" + std::to_string(i) + ".bin", 1, 1, 1,
                                      std::uint64_t(10 * i + 1), std::uint64_t(10 * i + 9)});
  m.history = {core::FileRef{"gen1/history/1.bin", 1, 1, 1, 1}, core::FileRef{"gen1/history/2.bin", 2, 1, 1, 1}};
  auto v = view(m);
  // The comparison is with a vector of five null pointers, so it checks the number of slots and
  // their emptiness together.
  EXPECT_EQ(v->chunk_slots, std::vector<std::shared_ptr<const core::DecodedChunk>>(5));
  ASSERT_EQ(v->history_slots.size(), 2u);
  EXPECT_EQ(v->history_slots[0].get(), nullptr);
  EXPECT_TRUE(v->overlay->empty());
  // A manifest without delta files still gets an overlay object, so readers need no null check,
  // but the empty map takes up no cache budget.
  EXPECT_EQ(engine->caches().delta_map_cache.used(), 0u);
}

// ---- history cells ----

TEST_F(ViewsTest, AHistoryFileFillsItsCellOnceAndAFailedLoadLeavesItEmpty) {
  const core::HistoryEntry entry{rec(3, "before"), "op-9", *core::UtcDateTime::from_unix_seconds(1709647629), 4};
  auto m = manifest(2, 1);
  m.history = {put_history("gen1/history/000000000001-c1.bin", 1, {entry})};
  // The file is written to get a valid reference and removed before the first load, so the first
  // attempt fails and the same view can be retried later.
  remove_file("gen1/history/000000000001-c1.bin");
  auto v = view(m);
  EXPECT_EQ(run(load_history_file(*v, 0)).error().to_string(),
            "corrupt: manifest names missing file u3/datasets/7/gen1/history/000000000001-c1.bin");
  // The cell is filled by a successful load only. If a failure settled it, the view could not
  // recover once the file is back.
  EXPECT_EQ(v->history_slots[0].get(), nullptr);

  put_history("gen1/history/000000000001-c1.bin", 1, {entry});
  auto loaded = run(load_history_file(*v, 0));
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(**loaded, std::vector<core::HistoryEntry>{entry});
  remove_file("gen1/history/000000000001-c1.bin");
  // The file is gone again, so the load can succeed only from what the previous one kept, and the
  // equal pointer shows that the entries were not decoded a second time.
  EXPECT_EQ(run(load_history_file(*v, 0)).value().get(), loaded->get());
}

// ---- indexes ----

core::IndexState index_on(std::uint32_t field, std::vector<std::uint32_t> fields, std::string key,
                          core::RecordIdSet ids) {
  // An empty field list marks a one-field index on the given field, while a filled list marks a
  // combination, even if it names one field. The posting's label is the same text as its key.
  core::IndexState s;
  s.field_id = field;
  s.field_ids = std::move(fields);
  s.postings[key] = core::Posting{key, std::move(ids)};
  return s;
}

TEST_F(ViewsTest, IndexSelectionTakesOnlyAnExactFieldListFirstInManifestOrder) {
  // Every index has its own key and record id, so comparing the returned state tells which of the
  // five files was chosen. Several share field 7, which makes the field id alone insufficient to
  // choose by.
  const auto single_a = index_on(7, {}, "a", {1});
  const auto single_b = index_on(7, {}, "b", {2});
  const auto combo_7 = index_on(7, {7}, "c", {3});
  const auto combo_78 = index_on(7, {7, 8}, "d", {4});
  const auto combo_78_later = index_on(7, {7, 8}, "e", {5});
  const auto r_single_a = put_index("gen1/indexes/a.bin", single_a);
  const auto r_single_b = put_index("gen1/indexes/b.bin", single_b);
  const auto r_combo_7 = put_index("gen1/indexes/c.bin", combo_7);
  const auto r_combo_78 = put_index("gen1/indexes/d.bin", combo_78);
  const auto r_combo_78_later = put_index("gen1/indexes/e.bin", combo_78_later);
  struct Case {
    const char* what;
    std::vector<core::IndexRef> indexes;
    std::vector<std::uint32_t> fields;
    std::optional<core::IndexState> expected;
  } cases[] = {
      {"a combination naming one field is no one-field index", {r_combo_7}, {7}, std::nullopt},
      {"the first of two one-field indexes", {r_combo_7, r_single_a, r_single_b}, {7}, single_a},
      {"another field", {r_single_a}, {8}, std::nullopt},
      {"no indexes at all", {}, {7}, std::nullopt},
      {"a combination, first in order", {r_single_a, r_combo_78, r_combo_78_later}, {7, 8}, combo_78},
      {"the same fields in another order", {r_combo_78}, {8, 7}, std::nullopt},
      {"no fields name no index", {r_single_a, r_combo_78}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto m = manifest(2, 1);
    // The order of this list matters: when two indexes name the same fields, the earlier one is
    // taken. For {7, 8} with "d" before "e", the result is the index holding id 4.
    m.indexes = c.indexes;
    auto v = view(m);
    auto got = run(find_index_for_fields(*v, c.fields));
    ASSERT_TRUE(got) << c.what << ": " << got.error().to_string();
    if (!c.expected) {
      // Finding no match is a success that carries a null pointer, not an error, so callers must
      // test the pointer after testing the result.
      EXPECT_EQ(*got, nullptr) << c.what;
      continue;
    }
    ASSERT_NE(*got, nullptr) << c.what;
    EXPECT_EQ(**got, *c.expected) << c.what;
  }
}

TEST_F(ViewsTest, IndexSelectionReadsNothingWhenNoIndexMatches) {
  auto m = manifest(2, 1);
  // The reference names a file that was never written, so any attempt to read it fails. A
  // successful null result therefore proves that the choice is made from the manifest alone.
  m.indexes = {core::IndexRef{0, 7, {7, 8}, 1, "gen1/indexes/missing.bin", 1, 1, 0}};
  auto v = view(m);
  // The three lists are near misses of {7, 8}: a part of it, the same fields in reverse order, and
  // no fields.
  for (std::vector<std::uint32_t> fields : {std::vector<std::uint32_t>{7}, {8, 7}, {}}) {
    auto got = run(find_index_for_fields(*v, fields));
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, nullptr);
  }
  // The exact list does match and so triggers the read. This confirms that the earlier successes
  // were not due to the missing file going unnoticed.
  EXPECT_EQ(run(find_index_for_fields(*v, {7, 8})).error().to_string(),
            "corrupt: manifest names missing file u3/datasets/7/gen1/indexes/missing.bin");
}

TEST_F(ViewsTest, AnIndexGetsTheIndexDeltasWrittenAfterItInBothStoredKinds) {
  const auto state = index_on(7, {}, "a", {1, 2});
  std::string id_bytes;
  // The JSON kind stores the id set as its serialized bytes, written as decimal numbers in an
  // array. The comma is put before each number except the first.
  for (unsigned char b : core::RecordIdSet{1, 2}.serialize())
    id_bytes += (id_bytes.empty() ? "" : ",") + std::to_string(b);
  const std::string json_text =
      R"({"filterId":0,"fieldId":7,"postings":{"a":{"label":"a","ids":[)" + id_bytes + "]}}}";
  // This change belongs to sequence 3, which the index was built through. Applying it again would
  // move record 1 from "a" to "z", and the expected state has no "z", so a wrong bound is noticed.
  const std::vector<core::IndexDeltaEntry> old_changes{{7, std::nullopt, 1, "a", "z", "z"}};
  // An entry names the record, its old key, its new key and a label. Record 2 moves from "a" to
  // "b" and creates that posting with label "B". Record 9 has no old key and joins "b", whose
  // label is already set and stays. The two middle entries must be skipped, or record 1 would
  // leave "a".
  const std::vector<core::IndexDeltaEntry> changes{
      {7, std::nullopt, 2, "a", "b", "B"},
      {8, std::nullopt, 1, "a", "q", "q"},  // another field's change
      {7, 4, 1, "a", "q", "q"},             // a combination's change
      {7, std::nullopt, 9, std::nullopt, "b", "ignored label"},
  };
  for (bool json : {false, true}) {
    auto m = manifest(json ? 6 : 5, 1);
    const std::string path = json ? "gen1/indexes/json.bin" : "gen1/indexes/bin.bin";
    // The index is recorded as built through sequence 3. An empty text selects the binary kind;
    // otherwise the hand-written JSON is stored in its place, and both must decode to the same
    // state.
    m.indexes = {put_index(path, state, 3, json ? json_text : std::string())};
    m.index_deltas = {put_index_deltas("gen1/index-deltas/000000000003-a.bin", 3, old_changes),
                      put_index_deltas("gen1/index-deltas/000000000004-b.bin", 4, changes)};
    auto v = view(m);
    auto got = run(find_index_for_fields(*v, {7}));
    ASSERT_TRUE(got) << got.error().to_string();
    ASSERT_NE(*got, nullptr);
    // Starting from "a" with {1, 2}, the file at sequence 4 takes 2 away and the file at sequence
    // 3 is left out, so "a" keeps {1} and "b" ends with {2, 9}.
    core::IndexState expected = index_on(7, {}, "a", {1});
    expected.postings["b"] = core::Posting{"B", {2, 9}};
    EXPECT_EQ(**got, expected) << (json ? "json kind" : "binary kind");

    // The cache key holds the last applied delta file: the same manifest is served without a read,
    // one more delta file makes a new entry and a fresh read.
    remove_file(path);
    EXPECT_EQ(run(find_index_for_fields(*v, {7})).value().get(), got->get());
    // The added file holds no changes, so the index contents would be the same. The last sequence
    // still goes from 4 to 5, which alone must give a new cache key.
    m.index_deltas.push_back(put_index_deltas("gen1/index-deltas/000000000005-c.bin", 5, {}));
    auto later = view(m);
    EXPECT_EQ(run(find_index_for_fields(*later, {7})).error().to_string(),
              "corrupt: manifest names missing file u3/datasets/7/" + path);
  }
}

TEST_F(ViewsTest, AnIndexBuiltThroughEveryIndexDeltaIsServedFromItsFileAlone) {
  const auto state = index_on(7, {}, "a", {1, 2});
  // Equal and greater are both tried because the bound includes its own sequence: an index built
  // through 4 already contains file 4.
  for (const std::uint64_t built_through : {4, 9}) {  // at the last file's sequence, and past it
    SCOPED_TRACE(built_through);
    auto m = manifest(5 + built_through, 1);
    // Each round uses its own path, so the second cannot be answered by the cache entry that the
    // first one left.
    const std::string path = "gen1/indexes/through-" + std::to_string(built_through) + ".bin";
    m.indexes = {put_index(path, state, built_through)};
    m.index_deltas = {put_index_deltas("gen1/index-deltas/000000000003-a.bin", 3, {{7, std::nullopt, 1, "a", "z", "z"}}),
                      put_index_deltas("gen1/index-deltas/000000000004-b.bin", 4, {{7, std::nullopt, 2, "a", "y", "y"}})};
    // Gone from the store, so reading either would fail the load.
    remove_file("gen1/index-deltas/000000000003-a.bin");
    remove_file("gen1/index-deltas/000000000004-b.bin");
    auto v = view(m);
    auto got = run(find_index_for_fields(*v, {7}));
    ASSERT_TRUE(got) << got.error().to_string();
    ASSERT_NE(*got, nullptr);
    // Applying either change would move a record from "a" to "z" or "y", so an unchanged state
    // shows that neither was applied.
    EXPECT_EQ(**got, state);
    // Qualified: a test file that shares this one's unity batch names query::IndexKey.
    const engine::IndexKey alone{path, kTenant, kDataset, m.indexes[0].checksum, 0, 0};
    // The entry is looked up under a key that ends in zeros, the form used when no index delta is
    // applied. The index is thus shared by manifests that add only delta files it already covers.
    EXPECT_EQ(engine->caches().index_cache.get(alone, clock->now()).get(), got->get());
  }
}

// What each load puts into its cache weighs what the cache's rule says, counted from the file it
// read: twice the decoded JSON of a delta file, four times the stored bytes of all the delta files
// for their overlay, and the decoded chunk's and index's own estimates.
TEST_F(ViewsTest, EachLoadWeighsWhatItCachesByTheFileItRead) {
  auto m = manifest(4, 1);
  m.chunks = {put_chunk("gen1/chunks/0.bin", {rec(1, "a"), rec(2, "bb")})};
  m.deltas = {put_deltas("gen1/deltas/000000000001-a.bin", 1, {rec(3, "x")}),
              put_deltas("gen1/deltas/000000000002-b.bin", 2, {rec(4, "yy"), rec(5, "a longer text")})};
  m.indexes = {put_index("gen1/indexes/a.bin", index_on(7, {}, "a", {1, 2}), 0)};
  m.index_deltas = {put_index_deltas("gen1/index-deltas/000000000001-a.bin", 1, {{7, std::nullopt, 2, "a", "b", "B"}})};
  // Opening the view already loads the delta files and builds the overlay, so those two caches can
  // be measured before any row is read. Chunk and index stay unloaded until they are asked for.
  auto v = view(m);
  auto& caches = engine->caches();

  std::uint64_t delta_files = 0;
  std::uint64_t stored = 0;
  for (const auto& delta : m.deltas) {
    const auto payload =
        core::decode_frame(core::FrameKind::Delta, *bytes(dataset_subpath(kTenant, kDataset, delta.path)), delta.checksum);
    ASSERT_TRUE(payload);
    // Each delta file is charged a fixed 64 plus twice its decoded payload, so a payload of 100
    // bytes weighs 264. The payload size is used here, not the size of the stored frame.
    delta_files += 64 + 2 * payload->size();
    stored += delta.bytes;
  }
  EXPECT_EQ(caches.delta_file_cache.used(), delta_files);
  // The overlay pays the fixed 64 once, however many files it merges, and here the stored sizes
  // count: 300 stored bytes in all would weigh 64 + 1200 = 1264.
  EXPECT_EQ(caches.delta_map_cache.used(), 64 + 4 * stored);

  auto chunk = run(load_chunk_rows(*v, 0));
  ASSERT_TRUE(chunk) << chunk.error().to_string();
  EXPECT_EQ(caches.chunk_cache.used(), chunk_weight(**chunk));

  auto index = run(find_index_for_fields(*v, {7}));
  ASSERT_TRUE(index) << index.error().to_string();
  ASSERT_NE(*index, nullptr);
  // Record 2 moves from "a" to the new key "b", which makes two postings. Weighing the index
  // before the change would count one posting too few.
  EXPECT_EQ((*index)->postings.size(), 2u);  // the weight is of the index with its delta applied
  EXPECT_EQ(caches.index_cache.used(), index_cache_weight(**index));
}

// The texts an equality reads back one by one, found once per index file, are held in a budgeted
// cache like the rest: they count in the caches' weight and go with their dataset.
TEST_F(ViewsTest, AnIndexFilesUnsettledKeysCountInTheWeightAndGoWithTheirDataset) {
  auto m = manifest(4, 1);
  m.indexes = {put_index("gen1/indexes/a.bin", index_on(7, {}, "a", {1, 2}), 0)};
  auto v = view(m);
  auto& caches = engine->caches();
  auto file = run(load_index_file(*v, m.indexes[0]));
  ASSERT_TRUE(file) << file.error().to_string();
  // The weight is taken after the index file is loaded and before its unsettled keys are computed,
  // so the later difference is due to those keys alone.
  const CacheWeight before = cache_weight(caches);
  ASSERT_NE(index_file_unsettled_keys(*v, m.indexes[0], **file), nullptr);
  ASSERT_GT(caches.index_unsettled_cache.used(), 0u);
  // The total must grow by exactly what the new cache reports. A cache left out of the sum would
  // hold memory that the budget never sees.
  EXPECT_EQ(cache_weight(caches).used, before.used + caches.index_unsettled_cache.used());
  invalidate_dataset_caches(caches, kTenant, kDataset);
  EXPECT_EQ(caches.index_unsettled_cache.used(), 0u);
  // The engine has worked on one dataset only, so removing its entries must bring the total back
  // to zero. A cache forgotten by the invalidation would leave a remainder.
  EXPECT_EQ(cache_weight(caches).used, 0u);
}

// ---- reads against a plain map of the generation ----

// Chunks with gaps in their ranges, delta records inside a chunk's range, between two ranges and
// after the last, deleted records in chunks and in deltas, and a record deleted only to come back.
class ViewReadsTest : public ViewsTest {
 protected:
  void SetUp() override {
    // The chunks hold ids 1..6, 10..15 and 20..21, with holes at 3, 5, 12 and 14. Record 4 is
    // deleted within its chunk, so the deletion is met without any help from the overlay.
    chunk_records = {
        {rec(1, "c1"), rec(2, "c2"), gone(4, "c4"), rec(6, "c6")},
        {rec(10, "c10"), rec(11, "c11"), rec(13, "c13"), rec(15, "c15")},
        {rec(20, "c20"), rec(21, "c21")},
    };
    // Id 3 falls inside the first range, 8 between two ranges and 30 to 32 after the last. Record
    // 13 is deleted by the first file and restored by the second, and 8 is written by both, so the
    // files must be merged in order.
    delta_files = {
        {rec(2, "d2", 2), rec(3, "d3"), rec(8, "d8"), gone(11, "d11"), rec(30, "d30"), gone(13, "d13")},
        {rec(8, "d8 again", 3), rec(13, "d13 back", 4), rec(31, "d31"), gone(21, "d21"), gone(32, "d32")},
    };
    // The manifest is filled in completely before the view is opened from it at the end, because
    // the overlay is built at that moment from the delta files listed.
    gen = manifest(9, 2);
    for (std::size_t i = 0; i < chunk_records.size(); ++i)
      gen.chunks.push_back(put_chunk("gen2/chunks/" + std::to_string(i) + ".bin", chunk_records[i]));
    gen.chunks[1].min_record_id = 9;  // a range wider than its records
    for (std::size_t i = 0; i < delta_files.size(); ++i)
      gen.deltas.push_back(put_deltas("gen2/deltas/" + std::to_string(i) + ".bin", i + 1, delta_files[i]));
    // Plain assignment gives the same rule as the overlay: chunks go in first, then the delta
    // files in order, and the last write wins. Record 13 goes from "c13" to deleted to "d13 back".
    for (const auto& chunk : chunk_records)
      for (const auto& r : chunk) plain[r.record_id] = r;
    for (const auto& file : delta_files)
      for (const auto& r : file) plain[r.record_id] = r;
    v = view(gen);
  }

  // The model answers without a limit; callers cut pages from it. It filters by id set, then by
  // deletion, then by predicate, and a null set or an empty predicate lets every record through.
  std::vector<Record> expected(std::uint64_t after, const core::RecordIdSet* ids, bool include_deleted,
                               const RecordPredicate& predicate) const {
    std::vector<Record> out;
    // The cursor is exclusive: upper_bound starts at the first id greater than `after`, so the
    // record at the cursor is not returned again.
    for (auto it = plain.upper_bound(after); it != plain.end(); ++it) {
      const Record& r = it->second;
      if (ids && !ids->contains(r.record_id)) continue;
      if (!include_deleted && r.deleted) continue;
      if (predicate && !predicate(r)) continue;
      out.push_back(r);
    }
    return out;
  }

  std::vector<std::vector<Record>> chunk_records;
  std::vector<std::vector<Record>> delta_files;
  core::DatasetManifest gen;
  std::map<std::uint64_t, Record> plain;
  std::shared_ptr<GenerationView> v;
};

TEST_F(ViewReadsTest, EveryPageFromEveryCursorMatchesThePlainMap) {
  // The set mixes the awkward cases: 14 lies in a chunk's range but does not exist, 32 is deleted,
  // 8 sits between ranges and 2 is overridden by the overlay.
  const core::RecordIdSet some{2, 3, 8, 14, 30, 32};
  const core::RecordIdSet between_only{8};
  const core::RecordIdSet none{};
  const RecordPredicate not_multiple_of_three = [](const Record& r) { return r.record_id % 3 != 0; };
  const core::RecordIdSet* id_sets[] = {nullptr, &some, &between_only, &none};
  const RecordPredicate predicates[] = {RecordPredicate{}, not_multiple_of_three};
  for (const auto* ids : id_sets)
    for (const auto& predicate : predicates)
      for (bool include_deleted : {false, true})
        for (std::size_t limit : {0u, 1u, 2u, 3u, 7u, 100u})
          for (std::uint64_t after = 0; after <= 33; ++after) {
            // The cursor runs from 0 to 33, one past the highest id 32, so starts on existing ids,
            // in gaps and beyond the end are all tried.
            const auto want = expected(after, ids, include_deleted, predicate);
            // A limit of 0 is treated as 1. A page that could hold nothing would never move the
            // cursor forward, and the loop below would not end.
            const std::size_t page = limit == 0 ? 1 : limit;
            auto got = run(scan_version_rows(*v, after, limit, ids, include_deleted, predicate));
            ASSERT_TRUE(got) << got.error().to_string();
            const std::vector<Record> first(want.begin(), want.begin() + std::min(page, want.size()));
            ASSERT_EQ(ids_of(got->rows), ids_of(first)) << "after " << after << " limit " << limit;
            ASSERT_EQ(got->rows, first);
            // A page that is not full must be the last one. The reverse is not required: a full
            // page may carry a cursor even when no further record qualifies, and the next page is
            // then empty.
            if (got->rows.size() < page) {
              ASSERT_FALSE(got->next) << "after " << after << " limit " << limit;
            }

            // Following `next` to the end gives the rest, each record once.
            std::vector<Record> all = got->rows;
            auto cursor = got->next;
            while (cursor) {
              // The cursor may not fall behind the last record handed out, since a smaller value
              // would return that record again.
              ASSERT_GE(*cursor, all.empty() ? after : all.back().record_id);
              auto more = run(scan_version_rows(*v, *cursor, limit, ids, include_deleted, predicate));
              ASSERT_TRUE(more) << more.error().to_string();
              all.insert(all.end(), more->rows.begin(), more->rows.end());
              cursor = more->next;
            }
            // Joining the pages and comparing them with the unlimited answer reveals both a record
            // lost at a page border and one returned twice.
            ASSERT_EQ(ids_of(all), ids_of(want)) << "after " << after << " limit " << limit;
          }
}

TEST_F(ViewReadsTest, ThePredicateSeesEachWantedLiveCandidateOnce) {
  const core::RecordIdSet ids{1, 2, 4, 8, 11, 13, 20, 31, 32};
  // The ids are collected in a list, not a set, so a candidate examined again on the following
  // page would show up as a repeat.
  std::vector<std::uint64_t> seen;
  const RecordPredicate watch = [&](const Record& r) {
    seen.push_back(r.record_id);
    return r.record_id != 8;
  };
  std::optional<std::uint64_t> cursor = 0;
  std::vector<std::uint64_t> rows;
  while (cursor) {
    // Pages of two put a border inside the data: the first takes 1 and 2, the next sees and
    // refuses 8 and fills up with 13 and 20, and 31 comes after that.
    auto page = run(scan_version_rows(*v, *cursor, 2, &ids, false, watch));
    ASSERT_TRUE(page) << page.error().to_string();
    for (const auto& r : page->rows) rows.push_back(r.record_id);
    cursor = page->next;
  }
  // Not for ids outside the set, nor for deleted records (4, 11, 32); 8 is seen and refused.
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 2, 8, 13, 20, 31}));
  EXPECT_EQ(rows, (std::vector<std::uint64_t>{1, 2, 13, 20, 31}));
}

TEST_F(ViewReadsTest, AnIdSetThatMissesAChunksRangeNeverReadsThatChunk) {
  // Only ids between and after the chunk ranges are wanted: no chunk file is needed at all.
  for (const auto& chunk : gen.chunks) remove_file(chunk.path);
  // Id 8 falls between the ranges 1..6 and 9..15, and 30 and 31 come after 21. All three live in
  // the overlay, so the page is complete without a chunk.
  const core::RecordIdSet ids{8, 30, 31};
  auto page = run(scan_version_rows(*v, 0, 100, &ids, false, {}));
  ASSERT_TRUE(page) << page.error().to_string();
  EXPECT_EQ(ids_of(page->rows), (std::vector<std::uint64_t>{8, 30, 31}));

  // A wanted id inside a chunk's range needs that chunk, and only that one.
  put_chunk(gen.chunks[1].path, chunk_records[1]);
  // Id 3 exists only in the overlay but lies within the first chunk's range, so that chunk is
  // still read. The decision compares wanted ids with ranges and does not first subtract those the
  // overlay can answer.
  const core::RecordIdSet inside{3, 15};
  auto with_chunk = run(scan_version_rows(*v, 0, 100, &inside, false, {}));
  ASSERT_FALSE(with_chunk);
  EXPECT_EQ(with_chunk.error().to_string(),
            "corrupt: manifest names missing file u3/datasets/7/gen2/chunks/0.bin");
  // Here 15 needs the second chunk, which is back in the store, while the first and third files
  // are still missing and must not be touched.
  const core::RecordIdSet second_chunk_only{8, 15};
  auto second = run(scan_version_rows(*v, 0, 100, &second_chunk_only, false, {}));
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(ids_of(second->rows), (std::vector<std::uint64_t>{8, 15}));
}

TEST_F(ViewReadsTest, AFullPageKeepsItsChunkInTheSlotAndAFinishedChunkLeavesIt) {
  auto page = run(scan_version_rows(*v, 0, 2, nullptr, false, {}));
  ASSERT_TRUE(page) << page.error().to_string();
  EXPECT_EQ(page->next, std::optional<std::uint64_t>(2));
  // The page filled up at id 2 with records of the first chunk still to come, so the slot keeps it
  // for the request that continues from the cursor.
  EXPECT_NE(v->chunk_slots[0], nullptr);
  auto rest = run(scan_version_rows(*v, 2, 4, nullptr, false, {}));
  ASSERT_TRUE(rest) << rest.error().to_string();
  // Record 4 is deleted and skipped, so the four rows are 3 from the overlay, 6 from the first
  // chunk, 8 from between the ranges and 10 from the second chunk.
  EXPECT_EQ(ids_of(rest->rows), (std::vector<std::uint64_t>{3, 6, 8, 10}));
  EXPECT_EQ(v->chunk_slots[0], nullptr);
  // The page ended at 10 inside the second chunk, which therefore stays loaded, whereas the first
  // one was walked to its end and released.
  EXPECT_NE(v->chunk_slots[1], nullptr);
}

TEST_F(ViewReadsTest, BatchesComeOnePerChunkThenOneForTheRecordsPastTheLastChunk) {
  for (bool include_deleted : {false, true}) {
    std::vector<std::vector<std::uint64_t>> batches;
    auto walked = run(for_each_record_batch(*v, include_deleted, [&](std::vector<Record> batch) {
      batches.push_back(ids_of(batch));
      return std::expected<void, EngineError>{};
    }));
    ASSERT_TRUE(walked) << walked.error().to_string();
    // Overlay records below a chunk's end travel with that chunk: 3 joins the first batch, and 8,
    // which lies before the second range, opens the second. Without deleted records, 4, 11, 21 and
    // 32 drop out, while the restored 13 stays.
    if (include_deleted)
      EXPECT_EQ(batches, (std::vector<std::vector<std::uint64_t>>{
                             {1, 2, 3, 4, 6}, {8, 10, 11, 13, 15}, {20, 21}, {30, 31, 32}}));
    else
      EXPECT_EQ(batches, (std::vector<std::vector<std::uint64_t>>{{1, 2, 3, 6}, {8, 10, 13, 15}, {20}, {30, 31}}));
  }

  // The walk hands records as the overlay left them, and stops at the step's first error.
  std::vector<Record> firsts;
  // The return type is written out because the body returns both an error and an empty success,
  // from which the compiler could not deduce one type.
  auto stopped = run(for_each_record_batch(*v, false, [&](std::vector<Record> batch) -> std::expected<void, EngineError> {
    firsts.push_back(batch.front());
    if (firsts.size() == 2) return std::unexpected(EngineError::busy("stop"));
    return {};
  }));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().to_string(), EngineError::busy("stop").to_string());
  // The step fails on its second call, so two first records are seen and the batch starting at 20
  // never arrives. Record 8 has the text and version of the later delta file.
  EXPECT_EQ(firsts, (std::vector<Record>{rec(1, "c1"), rec(8, "d8 again", 3)}));
}

TEST_F(ViewReadsTest, AChunkWhoseRecordsAreAllDeletedGivesNoBatch) {
  auto m = manifest(3, 1);
  // The first chunk has nothing left once deleted records are dropped. Skipping it instead of
  // passing an empty batch lets a step use batch.front() without a check.
  m.chunks = {put_chunk("gen1/chunks/a.bin", {gone(1, "a"), gone(2, "b")}), put_chunk("gen1/chunks/b.bin", {rec(5, "c")})};
  auto only = view(m);
  std::vector<std::vector<std::uint64_t>> batches;
  ASSERT_TRUE(run(for_each_record_batch(*only, false, [&](std::vector<Record> batch) {
    batches.push_back(ids_of(batch));
    return std::expected<void, EngineError>{};
  })));
  EXPECT_EQ(batches, (std::vector<std::vector<std::uint64_t>>{{5}}));
}

TEST_F(ViewReadsTest, FindRecordTakesTheOverlayFirstThenTheOneChunkWhoseRangeHoldsTheId) {
  // Chunk 2's file is gone: ids outside every range, and overlay ids, never need it.
  remove_file(gen.chunks[2].path);
  // Deleted records are returned with their mark, so a caller can tell a deleted record from an id
  // that was never there, for which the result is a success holding nullopt.
  struct Case {
    std::uint64_t id;
    std::optional<Record> expected;
  } cases[] = {
      {2, rec(2, "d2", 2)},         // overlay over the chunk
      {11, gone(11, "d11")},        // deleted in the overlay, still returned
      {4, gone(4, "c4")},           // deleted in the chunk, still returned
      {10, rec(10, "c10")},         // from the chunk
      {9, std::nullopt},            // inside a range, not in the chunk
      {12, std::nullopt},
      {17, std::nullopt},           // between ranges, not in the overlay
      {32, gone(32, "d32")},        // past every chunk, in the overlay
      {40, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = run(find_record(*v, c.id));
    ASSERT_TRUE(got) << c.id << ": " << got.error().to_string();
    EXPECT_EQ(*got, c.expected) << c.id;
  }
  // Id 20 lies in the range of the chunk whose file is gone and is not in the overlay. The failure
  // must surface as an error, as nullopt would claim that the record does not exist.
  EXPECT_EQ(run(find_record(*v, 20)).error().to_string(),
            "corrupt: manifest names missing file u3/datasets/7/gen2/chunks/2.bin");
}

// ---- opening a dataset ----

class OpenDatasetTest : public ViewsTest {
 protected:
  void put_bound_schema(core::BindingMode mode, std::optional<core::BindingSource> source = std::nullopt,
                        bool with_query = false) {
    // The two cases differ in presence, not in content: with a query the list exists but is empty,
    // and without one there is no list at all.
    auto query_sources = with_query ? std::optional<std::vector<std::uint64_t>>(std::vector<std::uint64_t>{})
                                    : std::nullopt;
    put_schema(kTenant, test::bound_schema(kDataset, mode, std::move(source), query_sources));
  }
  void put_generations() {
    // Every version holds one record whose text names the version, so reading that text tells
    // which version was opened.
    for (std::uint64_t version : {1u, 2u, 3u}) {
      auto m = manifest(version, 1);
      m.deltas = {put_deltas("gen1/deltas/" + std::to_string(version) + ".bin", version,
                             {rec(1, "v" + std::to_string(version))})};
      put_manifest(kTenant, kDataset, m);
    }
  }
  // This opens the view and returns the text of field 1 of record 1 from the overlay. Record 1
  // must be there, because at() throws otherwise. Errors from opening are passed on unchanged.
  std::expected<std::string, EngineError> open_text(const ReadScope& scope, std::optional<std::uint64_t> version) {
    auto opened = run(open_dataset_view(scope, version, engine, kTenant, kDataset));
    if (!opened) return std::unexpected(opened.error());
    return std::string((*opened)->overlay->at(1).fields.find(1)->second.if_text().value());
  }
};

TEST_F(OpenDatasetTest, AKeptDatasetOpensItsCurrentOrAskedVersion) {
  EXPECT_EQ(open_text(ReadScope::for_request(), std::nullopt).error().to_string(), "not found: dataset 7");
  put_bound_schema(core::BindingMode::Kept);
  put_generations();
  // The current version is 2 and the latest result 3, so the two cannot be confused: a kept
  // dataset must give "v2".
  auto p = pins(2, 4);
  p.latest = 3;
  put_pins(kTenant, kDataset, p);
  ReadScope scope = ReadScope::for_request();
  scope.read_version_pin = ReadVersionPin{kDataset, 3};  // pins steer read-through datasets only
  EXPECT_EQ(open_text(scope, std::nullopt).value(), "v2");
  EXPECT_EQ(open_text(scope, 1).value(), "v1");
}

TEST_F(OpenDatasetTest, AReadThroughDatasetReadsThePinnedShareOrLatestResult) {
  put_bound_schema(core::BindingMode::ReadThrough, core::BindingSource{core::QuerySource{}});
  put_generations();
  // Current, latest and the share point to versions 1, 2 and 3, so each source of the version
  // leaves its own text in the result.
  auto p = pins(1, 4);
  p.latest = 2;
  p.shares[55] = 3;
  put_pins(kTenant, kDataset, p);
  // The cases fix the order of precedence: an asked version, then the scope's pin for this
  // dataset, then the share's result, then the latest. A share without an entry and a pin for
  // another dataset fall through to the latest result.
  struct Case {
    const char* what;
    std::optional<std::uint64_t> share;
    std::optional<ReadVersionPin> pin;
    std::optional<std::uint64_t> version;
    const char* expected;
  } cases[] = {
      {"the latest result", std::nullopt, std::nullopt, std::nullopt, "v2"},
      {"the share's result", 55, std::nullopt, std::nullopt, "v3"},
      {"a share the pins lack", 56, std::nullopt, std::nullopt, "v2"},
      {"the scope's pin of this dataset", 55, ReadVersionPin{kDataset, 1}, std::nullopt, "v1"},
      {"a pin of another dataset", std::nullopt, ReadVersionPin{8, 1}, std::nullopt, "v2"},
      {"an asked version over all", 55, ReadVersionPin{kDataset, 1}, 3, "v3"},
  };
  for (const auto& c : cases) {
    ReadScope scope = ReadScope::for_request();
    scope.share_key = c.share;
    scope.read_version_pin = c.pin;
    auto got = open_text(scope, c.version);
    ASSERT_TRUE(got) << c.what << ": " << got.error().to_string();
    EXPECT_EQ(*got, c.expected) << c.what;
  }
}

TEST_F(OpenDatasetTest, ALiveDatasetReadsItsRunAndEveryOtherBindingItsStoredRows) {
  // A source alone does not make a dataset live: the replay source runs under read-through but
  // reads stored rows when kept, and of the two QvqlSource cases only the one holding false is
  // live.
  struct Case {
    core::BindingMode mode;
    core::BindingSource source;
    bool live;
  } cases[] = {
      {core::BindingMode::ReadThrough, core::ReplaySource{4}, true},
      {core::BindingMode::ReadThrough, core::QvqlSource{false}, true},
      {core::BindingMode::ReadThrough, core::QvqlSource{true}, false},
      {core::BindingMode::ReadThrough, core::QuerySource{}, false},
      {core::BindingMode::Kept, core::ReplaySource{4}, false},
  };
  put_generations();
  put_pins(kTenant, kDataset, pins(1, 4));
  engine->set_live_runner(std::make_shared<test::SourceReadingRunner>(engine));
  ReadScope scope = ReadScope::for_request();
  scope.reader->set_once(std::make_shared<const core::Principal>());
  for (const auto& c : cases) {
    put_bound_schema(c.mode, c.source, true);
    // The rounds rebind the same dataset, so the entry cached for it is dropped after each new
    // schema. Otherwise a round could be answered under the binding of the one before.
    ttl_cache_remove(*engine, kTenant, kDataset);
    // The asked version plays no part for a live dataset: its rows are never stored.
    auto opened = run(open_dataset_view(scope, 3, engine, kTenant, kDataset));
    ASSERT_TRUE(opened) << opened.error().to_string();
    const GenerationView& v = **opened;
    const std::string text(v.overlay->at(1).fields.find(1)->second.if_text().value());
    if (c.live) {
      EXPECT_EQ(text, test::SourceReadingRunner::own_row_text(kDataset));
      // A live view has its own manifest with a commit id that starts with "live-" and no chunks,
      // so its rows come entirely from the overlay.
      EXPECT_EQ(v.manifest->commit_id.substr(0, 5), "live-");
      EXPECT_TRUE(v.manifest->chunks.empty());
      EXPECT_TRUE(v.chunk_slots.empty());
    } else {
      EXPECT_EQ(text, "v3");
    }
  }
}

TEST_F(OpenDatasetTest, AVersionNoLongerStoredIsGoneBeforeAnyDeltaFileIsRead) {
  put_bound_schema(core::BindingMode::Kept);
  put_generations();
  put_pins(kTenant, kDataset, pins(3, 4));
  // Only the manifest of version 1 is deleted; its delta file remains. The missing manifest must
  // be reported as "gone" and not as damage, since the version is one that no longer exists.
  ASSERT_TRUE(run(store.delete_object(dataset_manifest_path(kTenant, kDataset, 1))));
  EXPECT_EQ(open_text(ReadScope::for_request(), 1).error().to_string(),
            "gone: dataset 7 version 1 is no longer available");
}

TEST(ReadScope, ANestedLiveScopeSharesTheReaderAndGoesOneLevelDeeper) {
  ReadScope request = ReadScope::for_request();
  request.share_key = 9;
  // The nested scope is derived before the reader is known. Both share one reader cell, so a
  // reader set later on the request also becomes visible in the nested scope.
  const ReadScope nested = request.nested_live();
  core::Principal person;
  person.user_id = 5;
  auto reader = std::make_shared<const core::Principal>(person);
  EXPECT_TRUE(request.reader->set_once(reader));
  // The second attempt returns false and leaves the first reader in place, as the next check shows
  // by pointer. One request thus cannot change its reader halfway.
  EXPECT_FALSE(request.reader->set_once(std::make_shared<const core::Principal>()));
  EXPECT_EQ(nested.reader->get(), reader);
  EXPECT_EQ(nested.live_depth, 1u);
  EXPECT_EQ(nested.nested_live().live_depth, 2u);
  EXPECT_EQ(nested.share_key, std::optional<std::uint64_t>(9));
  // A new request scope starts with an empty cell of its own, so a reader set for one request does
  // not leak into another.
  EXPECT_EQ(ReadScope::for_request().reader->get(), nullptr);
}

TEST(ReadScope, ReadParametersApplyToTheirDatasetOnlyAndTravelIntoEveryDerivedScope) {
  auto values = std::make_shared<const std::map<std::string, std::string>>(
      std::map<std::string, std::string>{{"region", "North"}});
  const ReadScope scope = ReadScope::for_request().with_read_parameters(4, values);
  // Attaching parameters yields a new scope, and a plain request scope has none, which is reported
  // as null.
  EXPECT_EQ(ReadScope::for_request().read_parameters_for(4), nullptr);
  EXPECT_EQ(scope.read_parameters_for(5), nullptr);
  // Each way of deriving a scope is listed, including two nested levels, because a derivation that
  // built its result field by field could drop the parameters.
  const ReadScope derived[] = {scope, scope.nested_live().nested_live(), scope.with_reader(nullptr),
                               scope.with_share_key(3), scope.with_read_version(4, 2)};
  for (const ReadScope& each : derived) EXPECT_EQ(each.read_parameters_for(4), values);
  // A scope carries parameters for one dataset at a time. Setting them for dataset 5 replaces
  // those of 4, so asking for 4 afterwards gives null.
  EXPECT_EQ(scope.with_read_parameters(5, values).read_parameters_for(4), nullptr) << "replaced, not added";
}

}  // namespace
}  // namespace tabrix::engine
