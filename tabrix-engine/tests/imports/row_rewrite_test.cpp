// Row rewrites: every row of a version through a transform into new chunk, history and index files,
// published as the next version; what a writer publishing meanwhile and a failing transform leave.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "generation_fixture.hpp"
#include "imports/import_fixture.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/storage/manifest.hpp"
#include "tabrix-engine/imports/import_publish.hpp"
#include "tabrix-engine/imports/imports.hpp"
#include "tabrix-engine/dataset_store/publication.hpp"
#include "views/view_loading.hpp"
#include "imports/row_rewrite.hpp"

namespace tabrix::engine::test {
namespace {

using core::json::Value;

constexpr std::uint64_t kLastRecord = 20'001;  // 20,000 in chunks, one more only in a delta file

// A version of the sales dataset as commits leave it: three chunks of uneven sizes, a delta file
// that changes, deletes and adds rows, an earlier history file, and indexes of earlier index
// generations (filter 1 at 5, filter 2 at 2, filter 3 none).
struct RewriteFixture : GenerationFixture {
  // Stores version 11 as chunks 1 to 20,000 overlaid by one delta file, then brings original in
  // line with the merged result. The order matters: the chunks and the history entry must be cut
  // from original while it still holds the old rows, and only afterwards are the changed, deleted
  // and added records put into it.
  RewriteFixture() {
    const core::DatasetSchema sales = import_test::sales_schema();
    EXPECT_TRUE(run(store::put_json(store, dataset_schema_path(kTenant, kDataset), sales)));

    for (std::uint64_t id = 1; id < kLastRecord; ++id) original.push_back(sale(id));
    // Positions run one behind ids, so original[4] is record 5. sale gives it version 1 + 5 % 3 =
    // 3, which is why the change carries version 4.
    core::Record changed = original[4];
    changed.fields.insert_or_assign(1, Value("North"));
    changed.version = 4;
    changed.field_versions.insert_or_assign(1, 4);
    // Record 9001 is live in its chunk, since 9001 % 50 is 1. Only the delta marks it deleted, so
    // a rewrite that read the chunks alone would bring it back.
    core::Record removed = original[9000];
    removed.deleted = true;
    ++removed.version;
    core::Record added = sale(kLastRecord);

    core::DatasetManifest m = manifest(11, 2);
    // The chunks hold 7,000, 9,000 and 4,000 records, none of them the 8,192 rows the rewrite
    // writes per chunk, so the new chunks have to cut across the old borders.
    m.chunks = {put_chunk("gen2/chunks/a.bin", slice(1, 7000)), put_chunk("gen2/chunks/b.bin", slice(7001, 16000)),
                put_chunk("gen2/chunks/c.bin", slice(16001, 20000))};
    m.deltas = {put_deltas("gen2/deltas/000000000003-old.bin", 3, {changed, removed, added})};
    m.history = {put_history("gen2/history/000000000003-old.bin", 3,
                             {{original[4], "op-5", core::UtcDateTime{}, 2}})};
    m.indexes = {old_index(1, 5), old_index(2, 2)};
    // Sequence 3 is taken by the old delta and history files, so the rewrite gets 4 and leaves 5
    // behind.
    m.next_seq = 4;
    m.next_record_id = kLastRecord + 1;
    original[4] = changed;
    original[9000] = removed;
    original.push_back(added);
    // Deleted rows stay in original but do not count: of 20,001 records, 400 are deleted by the
    // rule in sale and record 9001 by the delta, so 19,600 are added here.
    for (const auto& r : original) m.record_count += r.deleted ? 0 : 1;
    // Copied once the manifest is complete, so that tests can compare the stored version 11 with
    // it after the rewrite.
    before = m;
    put_manifest(kTenant, kDataset, m);
    // Version 11 is current and 12 is the next number to hand out.
    core::Pins p = pins(11, 12);
    p.next_generation = 3;
    put_pins(kTenant, kDataset, p);
  }

  // Every 50th row is deleted; regions repeat, a few rows have none.
  static core::Record sale(std::uint64_t id) {
    // Only the exact text "North" is touched by shout_north. The padded, accented and lower-case
    // entries must come through byte for byte. The index is id % 5, so "North" falls on ids
    // divisible by 5.
    static const std::vector<std::string> regions = {"North", "South", "Zürich", " East ", "north"};
    core::Record r;
    r.record_id = id;
    r.version = 1 + id % 3;
    if (id % 23 != 0) r.fields.insert_or_assign(1, Value(regions[id % regions.size()]));
    // Amounts mix floats and integers: record 4 gets the float 1.0, record 5 the integer 5.
    // Rewritten files must keep the two kinds apart.
    r.fields.insert_or_assign(2, id % 4 == 0 ? Value(static_cast<double>(id) / 4) : Value(std::int64_t(id % 9)));
    r.fields.insert_or_assign(3, Value(id % 2 == 0 ? "2024-03-05" : "2024-03-05T10:00:00+02:00"));
    for (const auto& [field, value] : r.fields) r.field_versions.insert_or_assign(field, r.version);
    r.deleted = id % 50 == 0;
    return r;
  }
  // Takes ids, both ends included, and relies on record id standing at position id - 1:
  // slice(7001, 16000) copies positions 7000 to 15999.
  std::vector<core::Record> slice(std::uint64_t first, std::uint64_t last) const {
    return {original.begin() + static_cast<std::ptrdiff_t>(first - 1), original.begin() + static_cast<std::ptrdiff_t>(last)};
  }
  // Builds the manifest entry alone and stores no postings file at its path, so the new indexes
  // have to be built from the rows. What counts is the index generation, from which the next one
  // follows.
  static core::IndexRef old_index(std::uint32_t filter, std::uint32_t index_generation) {
    core::IndexRef ref;
    ref.filter_id = filter;
    ref.field_id = filter;
    ref.index_generation = index_generation;
    ref.path = index_file_path(2, filter, index_generation);
    return ref;
  }

  // Runs on the engine member at the time of the call, so a test may swap the engine first. The
  // "test" and 5 given here come back in the history entries as the prefix of replaced_by and as
  // who.
  std::expected<RowRewriteResult, EngineError> rewrite(RecordTransform transform) {
    return run(rewrite_dataset_rows(engine, kTenant, kDataset, RowRewrite{"test", 5}, std::move(transform)));
  }
  core::Pins stored_pins() { return run(load_dataset_pins(*engine, kTenant, kDataset)).value(); }
  // Empty when no manifest is stored for that version, which is how tests show that nothing was
  // published. A failing store read throws from value() instead of passing for an absent version.
  std::optional<core::DatasetManifest> stored_manifest(std::uint64_t version) {
    auto got = run(store::get_json<core::DatasetManifest>(store, dataset_manifest_path(kTenant, kDataset, version)));
    if (!got.value()) return std::nullopt;
    return got.value()->document;
  }

  std::vector<core::Record> original;  // every record of version 11, by id
  core::DatasetManifest before;
  TempFolder scratch;
};

// The rule a transform applies, stated again as the expected outcome: "North" becomes "NORTH"
// (Region changes), every 10th row loses its Amount, every 97th is deleted, and every 13th is
// handed back unchanged (a replacement all the same).
std::optional<core::Record> shout_north(const core::Record& row) {
  // The rules can meet in one row: record 10 both gets "NORTH" and loses its Amount. The version
  // stays as it was, since raising it is the rewrite's work.
  core::Record out = row;
  bool replaced = false;
  if (const Value* region = row.fields.contains(1) ? &row.fields.find(1)->second : nullptr;
      region && *region == Value("North")) {
    out.fields.insert_or_assign(1, Value("NORTH"));
    replaced = true;
  }
  if (row.record_id % 10 == 0) {
    out.fields.erase(2);
    replaced = true;
  }
  if (row.record_id % 97 == 0) {
    out.deleted = true;
    replaced = true;
  }
  // Returning a row, even an equal one, makes it a replacement with a new version and a history
  // entry; returning nullopt leaves the row alone.
  if (row.record_id % 13 == 0) replaced = true;
  if (!replaced) return std::nullopt;
  return out;
}

// Works out the record the rewrite should store. Rows already deleted come back untouched, as the
// transform must not replace them. Record 10, at version 2, becomes version 3 with Region and
// Amount both stamped 3. Record 13, handed back unchanged, also goes from 2 to 3, but its field
// versions stay at 2.
core::Record expected_after_shout(const core::Record& row) {
  if (row.deleted) return row;
  auto out = shout_north(row);
  if (!out) return row;
  const std::uint64_t v = row.version + 1;
  out->version = v;
  // Only the fields whose values changed take the new version.
  if (row.fields.contains(1) && row.fields.find(1)->second == Value("North")) out->field_versions.insert_or_assign(1, v);
  // The erased Amount keeps an entry in field_versions, now at the new version, so its removal is
  // dated like any other change.
  if (row.record_id % 10 == 0) out->field_versions.insert_or_assign(2, v);
  return *out;
}

// Pairs a transform with a function giving the record that should be stored for each old one. The
// two must be changed together, or the tests compare against the wrong rule.
struct TransformCase {
  const char* label;
  std::function<std::optional<core::Record>(const core::Record&)> transform;
  std::function<core::Record(const core::Record&)> expected;
};

const std::vector<TransformCase> kTransforms = {
    {"north shouted", shout_north, expected_after_shout},
    {"nothing changed", [](const core::Record&) { return std::optional<core::Record>(); },
     [](const core::Record& r) { return r; }},
};

// Adapts a transform that cannot fail to the signature the rewrite takes, wrapping its result as a
// success.
RecordTransform infallible(std::function<std::optional<core::Record>(const core::Record&)> f) {
  return [f = std::move(f)](const core::Record& r) -> std::expected<std::optional<core::Record>, EngineError> {
    return f(r);
  };
}

// Python decodes the new chunks and postings and compares them with the records the rule gives.
TEST(RowRewriteTest, ThePublishedChunksAndPostingsHoldTheTransformedRows) {
  if (!core::test::has_program("python3") || !core::test::has_program("zstd"))
    GTEST_SKIP() << "python3 and zstd check the stored files";
  for (const TransformCase& c : kTransforms) {
    SCOPED_TRACE(c.label);
    RewriteFixture f;
    ASSERT_TRUE(f.rewrite(infallible(c.transform)));
    std::vector<std::string> lines;
    // One line per record in id order, deleted ones included, so lines[19] below is record 20.
    for (const core::Record& r : f.original) lines.push_back(core::json::write_json_text(c.expected(r)));
    EXPECT_EQ(import_test::check_dataset_files(f.folder.path(), f.scratch.path(), "--records", lines), "ok\n");

    // The oracle must see a wrong record, or it proves nothing.
    core::Record wrong = c.expected(f.original[19]);
    // One version too many is the smallest error the checker has to notice, and it must name the
    // record concerned.
    wrong.version += 1;
    lines[19] = core::json::write_json_text(wrong);
    const std::string said =
        import_test::check_dataset_files(f.folder.path(), f.scratch.path(), "--records", lines).value();
    EXPECT_NE(said.find("record 20 is "), std::string::npos) << said;
  }
}

TEST(RowRewriteTest, TheNextVersionNamesPageSizedChunksHistoryPerPageAndNewIndexGenerations) {
  for (const TransformCase& c : kTransforms) {
    SCOPED_TRACE(c.label);
    RewriteFixture f;
    auto done = f.rewrite(infallible(c.transform));
    ASSERT_TRUE(done) << done.error().to_string();

    std::map<std::uint64_t, core::Record> replaced;  // old rows by id
    std::uint64_t live = 0, deleted = 0;
    for (const core::Record& r : f.original) {
      const core::Record after = c.expected(r);
      // A row counts as replaced when any part of it differs, the version included. Rows handed
      // back unchanged are therefore counted, while rows deleted earlier are not.
      if (after == r) continue;
      replaced.emplace(r.record_id, r);
      // A replaced row is counted once, by its state afterwards: the rows the rule deletes go to
      // deleted, the others to live.
      ++(after.deleted ? deleted : live);
    }
    // The id is made during the rewrite and cannot be known beforehand, so it is taken from the
    // result itself and checked through the file names and commit id below.
    EXPECT_EQ(*done, (RowRewriteResult{12, 2, done->id, live, deleted}));
    EXPECT_EQ(f.stored_pins().current, 12u);

    const core::DatasetManifest m = f.stored_manifest(12).value();
    std::vector<std::uint64_t> counts;
    for (const auto& chunk : m.chunks) counts.push_back(chunk.count);
    // The rows are cut into pages of 8,192 regardless of the old chunks: 20,001 - 16,384 leaves
    // 3,617 for the last. Deleted rows take up places too.
    EXPECT_EQ(counts, (std::vector<std::uint64_t>{8192, 8192, kLastRecord - 2 * 8192}));
    for (const auto& chunk : m.chunks) EXPECT_EQ(chunk.path.rfind("gen2/chunks/", 0), 0u) << chunk.path;
    EXPECT_TRUE(m.deltas.empty());
    EXPECT_TRUE(m.index_deltas.empty());
    std::vector<std::string> history;
    for (const auto& file : m.history) history.push_back(file.path);
    std::vector<std::string> want_history = {"gen2/history/000000000003-old.bin"};
    // Each of the three pages has replaced rows and so gets its own history file, numbered from 0.
    // With nothing replaced, the version is still published but the list of history files stays as
    // it was.
    if (!replaced.empty())
      for (int n : {0, 1, 2}) want_history.push_back(fmt::format("gen2/history/000000000004-{}-{}.bin", done->id, n));
    EXPECT_EQ(history, want_history);
    std::vector<std::string> indexes;
    for (const auto& index : m.indexes) {
      indexes.push_back(index.path);
      // The rewrite itself takes sequence 4, so an index built from its rows already covers that
      // sequence and needs no index deltas.
      EXPECT_EQ(index.built_through_seq, 4u);
    }
    // Each index generation goes one up from the old manifest: 5 to 6, 2 to 3, and filter 3, which
    // had no index, starts at 1.
    EXPECT_EQ(indexes, (std::vector<std::string>{"gen2/index/1/6/postings.bin", "gen2/index/2/3/postings.bin",
                                                 "gen2/index/3/1/postings.bin"}));
    EXPECT_EQ(m.next_seq, 5u);
    EXPECT_EQ(m.commit_id, done->id);
    // Only rows deleted by this rewrite lower the count; those deleted before were never in it.
    EXPECT_EQ(m.record_count, f.before.record_count - deleted);
    EXPECT_EQ(m.next_record_id, f.before.next_record_id);
    EXPECT_EQ(m.generation, 2u);

    // The history files hold each replaced row as it was, once, in id order.
    auto view = f.view(m);
    ASSERT_TRUE(view);
    std::vector<std::uint64_t> ids;
    // Starts at 1 because entry 0 is the history file from before the rewrite, which holds an
    // entry of another operation.
    for (std::size_t k = 1; k < m.history.size(); ++k) {
      auto entries = f.run(load_history_file(*view, k));
      ASSERT_TRUE(entries) << entries.error().to_string();
      for (const core::HistoryEntry& e : **entries) {
        ids.push_back(e.record.record_id);
        // The entry must hold the row before the transform, with its old version. An id that
        // should not have been replaced makes at() throw.
        EXPECT_EQ(e.record, replaced.at(e.record.record_id));
        EXPECT_EQ(e.replaced_by, "test-" + done->id);
        EXPECT_EQ(e.who, 5u);
        EXPECT_EQ(e.at, utc_now(*f.engine));
      }
    }
    std::vector<std::uint64_t> want_ids;
    for (const auto& [id, r] : replaced) want_ids.push_back(id);
    // The map yields its ids in ascending order, so this one comparison catches missing, repeated
    // and misordered entries across the files.
    EXPECT_EQ(ids, want_ids);

    // The rewritten version stays readable, its files as they were.
    EXPECT_EQ(f.stored_manifest(11), f.before);
    auto old = f.view(f.before);
    ASSERT_TRUE(old);
    std::vector<core::Record> kept;
    auto walked = f.run(for_each_record_batch(*old, true, [&](std::vector<core::Record> batch) {
      kept.insert(kept.end(), batch.begin(), batch.end());
      return std::expected<void, EngineError>();
    }));
    ASSERT_TRUE(walked) << walked.error().to_string();
    // original includes deleted rows, so the walk over the old version has to deliver them as
    // well, with the delta already laid over the chunks.
    EXPECT_EQ(kept, f.original);
  }
}

// Checks stamp_replacement alone, on a record at version 7, so that every change should be stamped
// 8.
TEST(RowRewriteTest, AReplacementTakesOneMoreVersionAndTheNewVersionOnlyForFieldsThatChanged) {
  core::Record old;
  old.record_id = 4;
  old.version = 7;
  old.fields.insert_or_assign(1, Value("a"));
  old.fields.insert_or_assign(2, Value(3.0));
  // Field 3 holds a null and has no field version, while field 9 below has a version and no value.
  // The first tells null from absent; the second must keep its version through every case.
  old.fields.insert_or_assign(3, Value(nullptr));
  old.field_versions.insert_or_assign(1, 2);
  old.field_versions.insert_or_assign(2, 5);
  old.field_versions.insert_or_assign(9, 1);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* label;
    std::function<void(core::Record&)> change;
    std::map<std::uint32_t, std::uint64_t> field_versions;
  };
  const std::vector<Case> cases = {
      {"nothing changed", [](core::Record&) {}, {{1, 2}, {2, 5}, {9, 1}}},
      {"a text changed", [](core::Record& r) { r.fields.insert_or_assign(1, Value("b")); }, {{1, 8}, {2, 5}, {9, 1}}},
      {"a float became the same unsigned", [](core::Record& r) { r.fields.insert_or_assign(2, Value(std::uint64_t(3))); },
       {{1, 2}, {2, 8}, {9, 1}}},
      {"a null became absent", [](core::Record& r) { r.fields.erase(3); }, {{1, 2}, {2, 5}, {3, 8}, {9, 1}}},
      {"a field added", [](core::Record& r) { r.fields.insert_or_assign(4, Value(false)); },
       {{1, 2}, {2, 5}, {4, 8}, {9, 1}}},
      {"the version the transform gave is ignored", [](core::Record& r) { r.version = 100; }, {{1, 2}, {2, 5}, {9, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    core::Record replacement = old;
    c.change(replacement);
    const core::Record stamped = stamp_replacement(old, replacement);
    EXPECT_EQ(stamped.version, 8u);
    std::map<std::uint32_t, std::uint64_t> got(stamped.field_versions.begin(), stamped.field_versions.end());
    // Compares the whole map, so a stamp on an untouched field fails the test just as a missing
    // one does.
    EXPECT_EQ(got, c.field_versions);
    EXPECT_EQ(stamped.fields, replacement.fields);
  }
  // A NaN is never equal to itself, so it always counts as changed.
  core::Record with_nan = old;
  with_nan.fields.insert_or_assign(2, Value(nan));
  // The same record is passed as old and new, yet field 2 goes from 5 to 8.
  EXPECT_EQ(stamp_replacement(with_nan, with_nan).field_versions.find(2)->second, 8u);
}

// Another engine on the same store: a writer in another process.
std::expected<void, EngineError> publish_from_elsewhere(GenerationFixture& f, const std::vector<import_test::Object>& rows) {
  // This runs inside the transform, while the fixture's own context is busy with the rewrite, so
  // it needs a context of its own. Sharing the store and the clock lets the second engine see the
  // same lease and the same moved time.
  asio::io_context io;
  Engine other(f.store, EngineSettings{}, f.clock);
  auto begun = run_on(io, import_into_dataset(other, f.kTenant, f.kDataset, "elsewhere", 0));
  if (!begun) return std::unexpected(begun.error());
  PendingImport import = std::move(std::get<PendingImport>(*begun));
  for (const auto& row : rows)
    if (auto added = run_on(io, write_import_chunks(other, import, row, std::nullopt)); !added)
      return std::unexpected(added.error());
  // The pending import is handed over for good here; nothing may use it afterwards.
  auto published = run_on(io, publish_import(other, std::move(import)));
  if (!published) return std::unexpected(published.error());
  return {};
}

// The rewrite stalls in its first page: its lease runs out, or a writer ignores it; either way
// that writer publishes version 12 while the rewrite still works on 11.
TEST(RowRewriteTest, AWriterThatPublishesMeanwhileFailsTheRewriteAndKeepsWhatItPublished) {
  const std::vector<import_test::Object> rows = import_test::varied_rows(30);
  struct Case {
    const char* label;
    // Returns void because the ASSERT macros need it. A failed one leaves only this function, and
    // the rewrite then carries on.
    std::function<void(RewriteFixture&)> meanwhile;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"after the lease ran out",
       [&](RewriteFixture& f) {
         // Moves the shared clock on by the full lease time, so the other engine can take the
         // lease that the rewrite still believes it holds.
         f.clock->advance(f.engine->settings().lease_ttl);
         auto published = publish_from_elsewhere(f, rows);
         ASSERT_TRUE(published) << published.error().to_string();
       },
       "concurrent update: lost the lease on dataset 7"},
      {"ignoring the lease",
       [](RewriteFixture& f) {
         asio::io_context io;
         core::DatasetManifest next = f.before;
         // Writes version 12 straight to the store without asking for the lease. The rewrite still
         // holds its lease then, so it can notice the other writer only by the changed pins.
         next.version = 12;
         next.commit_id = "elsewhere";
         core::Pins p = f.pins(12, 13);
         p.next_generation = 3;
         ASSERT_TRUE(run_on(io, store::put_json(f.store, dataset_manifest_path(f.kTenant, f.kDataset, 12), next)));
         ASSERT_TRUE(run_on(io, store::put_json(f.store, dataset_pins_path(f.kTenant, f.kDataset), p)));
       },
       "concurrent update: dataset 7 was published by another writer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RewriteFixture f;
    bool first = true;
    auto done = f.rewrite([&](const core::Record& row) -> std::expected<std::optional<core::Record>, EngineError> {
      // exchange clears the flag on the first call, so the other writer publishes once, before any
      // row has been rewritten.
      if (std::exchange(first, false)) c.meanwhile(f);
      return shout_north(row);
    });
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().to_string(), c.error);

    const core::Pins pins = f.stored_pins();
    const core::DatasetManifest published = f.stored_manifest(12).value();
    EXPECT_EQ(pins.current, 12u);
    EXPECT_EQ(pins.next_version, 13u);
    EXPECT_NE(published.commit_id, f.before.commit_id);
    // The rewrite must neither overwrite version 12 nor move on to 13 with rows derived from
    // version 11.
    EXPECT_FALSE(f.stored_manifest(13));
    EXPECT_TRUE(f.lease_is_free());
    // Only this case imports real rows. In the other, version 12 is a copy of version 11's
    // manifest under a new number and commit id, so there are no imported rows to compare.
    if (std::string(c.label) == "after the lease ran out") {
      if (auto said = import_test::check_imported_dataset(f.folder.path(), f.scratch.path(), &rows)) {
        EXPECT_EQ(*said, "ok\n");
      }
    }
  }
}

TEST(RowRewriteTest, ARewriteThatFailsInItsRowsWritesNoManifestAndGivesTheLeaseBackAtOnce) {
  struct Case {
    const char* label;
    RecordTransform transform;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"the transform fails on the second page",
       [](const core::Record& row) -> std::expected<std::optional<core::Record>, EngineError> {
         // Record 9002 lies in the second page, ids 8,193 to 16,384, so the failure comes after a
         // full page has gone through the transform. It is also live, unlike its neighbour 9001,
         // and so does reach the transform.
         if (row.record_id == 9002) return std::unexpected(EngineError::invalid("cannot convert record 9002"));
         return shout_north(row);
       },
       "invalid: cannot convert record 9002"},
      {"a replacement with another id",
       [](const core::Record& row) -> std::expected<std::optional<core::Record>, EngineError> {
         core::Record other = row;
         // Record 3 comes back as 4, an id that exists already; accepting it would leave two
         // records 4 and no record 3.
         other.record_id = row.record_id == 3 ? 4 : 3;
         return row.record_id == 3 ? std::optional(other) : std::nullopt;
       },
       "invalid: the transform of record 3 gave record 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RewriteFixture f;
    const core::Pins before = f.stored_pins();
    auto done = f.rewrite(c.transform);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().to_string(), c.error);
    EXPECT_FALSE(f.stored_manifest(12));
    // Equal pins mean that the next version number is unchanged as well, which the second rewrite
    // below depends on.
    EXPECT_EQ(f.stored_pins(), before);
    // A lease left behind would make the next rewrite wait on a clock that never moves.
    ASSERT_TRUE(f.lease_is_free());

    // No version number was used up: the next rewrite publishes 12.
    auto next = f.rewrite(infallible(shout_north));
    ASSERT_TRUE(next) << next.error().to_string();
    EXPECT_EQ(next->version, 12u);
  }
}

TEST(RowRewriteTest, ALeaseHeldElsewhereIsBusyAndWritesNothing) {
  EngineSettings settings;
  // With no waiting time, a taken lease is reported at once; the test clock does not move by
  // itself, so a wait would not end.
  settings.lease_wait = std::chrono::seconds(0);
  RewriteFixture f;
  // The engine is replaced before the lease is taken, so both the holder and the rewrite run with
  // these settings.
  f.engine = std::make_shared<Engine>(f.store, settings, f.clock);
  auto held = f.run(acquire_dataset_lease(*f.engine, f.kTenant, f.kDataset));
  ASSERT_TRUE(held);
  bool called = false;
  auto done = f.rewrite([&](const core::Record&) -> std::expected<std::optional<core::Record>, EngineError> {
    called = true;
    return std::nullopt;
  });
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, EngineError::Kind::Busy);
  // The lease comes before any row is read, so a busy dataset costs no transform work.
  EXPECT_FALSE(called);
  EXPECT_FALSE(f.stored_manifest(12));
  f.run(store::release_lease(std::move(*held)));
}

}  // namespace
}  // namespace tabrix::engine::test
