/*
 * Runs batches of operations through `drain_commit_batch` and checks the outcome in two places:
 * the receipts and change event it returns, and the files it leaves in the store. A typical test
 * drains one batch, reads the manifest of the expected version, then follows its refs into the
 * delta and history files. Expected numbers build on the fixture's starting state, so a first
 * commit becomes version 12 with sequence number 7, and a second drain on the same fixture
 * continues from the first. Failure cases prepare leftovers, cap the store writes, delete a chunk
 * or let the lease expire, then check that the current version has not moved.
 */
#include "tabrix-engine/commits/commit_drain.hpp"

#include <gtest/gtest.h>

#include "commits/commit_fixture.hpp"
#include "tabrix-core/cell/value.hpp"
#include "tabrix-core/storage/chunk.hpp"
#include "tabrix-core/storage/codec.hpp"
#include "tabrix-core/storage/entry_lines.hpp"
#include "tabrix-store/lease.hpp"

namespace tabrix::engine::test {
namespace {

using namespace std::chrono_literals;

// Adds to the commit fixture the steps these tests share: draining under a lease, unwrapping the
// result and decoding the entry files a manifest refers to.
struct DrainFixture : CommitFixture {
  /// Drains under the commit lease; `writes`, when given, is how many store writes the drain
  /// itself may make before the rest fail.
  std::expected<DrainedBatch, EngineError> drain(std::vector<core::Operation> operations,
                                                 std::optional<std::uint64_t> writes = std::nullopt) {
    std::vector<CommitEntry> entries;
    // The 42 is the user the entries are committed for; it comes back as `who` in the history
    // entries.
    for (auto& op : operations) entries.push_back(CommitEntry{std::move(op), std::nullopt, 42, false});
    auto lease = run(store::acquire_lease(store, dataset_lease_path(kTenant, kDataset), 30s, 0s,
                                          store::LeaseOptions{clock}));
    EXPECT_TRUE(lease);
    auto shared = std::make_shared<const core::DatasetSchema>(schema);
    // The budget starts after the lease is taken and is lifted before the lease is released, so
    // neither of those store writes counts against it and the release still works after a drain
    // that ran out.
    faults->set_write_budget(writes);
    auto drained = run(drain_commit_batch(engine, kTenant, kDataset, std::move(entries), shared, *lease));
    faults->set_write_budget(std::nullopt);
    run(store::release_lease(std::move(*lease)));
    return drained;
  }
  // For drains expected to succeed. On an error it records a test failure and returns an empty
  // batch, so callers check the receipt count before indexing, or use `at`, which throws instead
  // of reading past the end.
  DrainedBatch drained(std::vector<core::Operation> operations) {
    auto got = drain(std::move(operations));
    EXPECT_TRUE(got) << got.error().to_string();
    return got ? std::move(*got) : DrainedBatch{};
  }

  // Follows a manifest's file ref: reads the bytes, decodes the frame against the checksum in the
  // ref, then parses the entries. A missing or undecodable file fails the test and gives an empty
  // list, which the callers' size assertions then stop on.
  template <class Entry>
  std::vector<Entry> lines(const core::FileRef& ref, core::FrameKind kind) {
    auto bytes = dataset_bytes(ref.path);
    EXPECT_TRUE(bytes) << ref.path;
    if (!bytes) return {};
    auto payload = core::decode_frame(kind, *bytes, ref.checksum);
    EXPECT_TRUE(payload) << ref.path;
    if (!payload) return {};
    return core::read_entry_lines<Entry>(*payload).value();
  }

  static std::string receipt_json(const core::Receipt& r) { return store::encode_json(r); }
};

TEST(CommitDrain, OneAppliedOperationWritesItsFilesReceiptAndManifestThenPublishes) {
  DrainFixture f;
  const DrainedBatch batch = f.drained({DrainFixture::insert("op-1", "North", 5)});
  ASSERT_EQ(batch.receipts.size(), 1U);
  const core::Receipt& receipt = batch.receipts[0];
  ASSERT_TRUE(receipt.commit_id);
  const std::string commit = *receipt.commit_id;
  EXPECT_EQ(commit.size(), 32U);
  EXPECT_EQ(receipt.manifest_version, 12U);
  EXPECT_EQ(receipt.record_id, 1U);

  // The name is the sequence number padded to twelve digits followed by the commit id; the
  // sequence is the 7 the fixture's manifest offered, which is why `next_seq` is 8 afterwards.
  const std::string delta_path = "gen2/deltas/000000000007-" + commit + ".bin";
  const auto manifest = f.stored_manifest(12);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->version, 12U);
  EXPECT_EQ(manifest->next_seq, 8U);
  EXPECT_EQ(manifest->commit_id, commit);
  EXPECT_EQ(manifest->record_count, 1U);
  EXPECT_EQ(manifest->next_record_id, 2U);
  ASSERT_EQ(manifest->deltas.size(), 1U);
  EXPECT_EQ(manifest->deltas[0].path, delta_path);
  EXPECT_EQ(manifest->deltas[0].seq, 7U);
  // Inserts into a dataset without filters replace nothing and move no index.
  EXPECT_TRUE(manifest->history.empty());
  EXPECT_TRUE(manifest->index_deltas.empty());
  EXPECT_EQ(f.stored_pins().current, 12U);

  const auto deltas = f.lines<core::DeltaEntry>(manifest->deltas[0], core::FrameKind::Delta);
  ASSERT_EQ(deltas.size(), 1U);
  EXPECT_EQ(deltas[0].operation_id, "op-1");
  EXPECT_EQ(f.dataset_bytes("gen2/receipts/op-1.json"), DrainFixture::receipt_json(receipt));
  // The listing is sorted and complete, so a stray extra file would fail here too. Manifest 11 is
  // the fixture's own, and the lease file stays in the folder after the lease is released.
  EXPECT_EQ(f.dataset_files(),
            (std::vector<std::string>{delta_path, "gen2/receipts/op-1.json", "lease",
                                      "manifests/00000000000000000011.json", "manifests/00000000000000000012.json",
                                      "pins.json", "schema.json"}));

  ASSERT_TRUE(batch.change);
  const auto& changed = std::get<core::events::RecordsChanged>(*batch.change);
  EXPECT_EQ(changed.manifest_version, 12U);
  EXPECT_EQ(changed.generation, 2U);
  ASSERT_TRUE(changed.records);
  ASSERT_EQ(changed.records->size(), 1U);
  EXPECT_EQ(core::json::write_json_text(core::json::Value((*changed.records)[0])),
            R"({"__rowId":1,"__version":1,"Region":"North","Amount":5})");
  f.expect_store_check_ok();
}

TEST(CommitDrain, ABatchThatChangesNothingWritesAndPublishesNothing) {
  DrainFixture f;
  const auto before = f.dataset_files();
  // Three different rejections: an update of a record that does not exist, an insert whose id
  // contains a space, and a removal of a missing record.
  const DrainedBatch batch = f.drained({DrainFixture::update("op-1", 99, "North"), DrainFixture::insert("bad id", "x"),
                                        DrainFixture::remove("op-3", 5)});
  ASSERT_EQ(batch.receipts.size(), 3U);
  for (const auto& r : batch.receipts) EXPECT_EQ(r.status, core::ReceiptStatus::Rejected) << r.operation_id;
  EXPECT_FALSE(batch.change);
  auto after = f.dataset_files();
  // Taking the lease created this file, which the listing made before the drain does not have; the
  // rest must match exactly.
  std::erase(after, "lease");
  EXPECT_EQ(after, before);
  EXPECT_EQ(f.stored_pins().current, 11U);
  // Still 12, so a batch with nothing to apply does not even use up a version number.
  EXPECT_EQ(f.stored_pins().next_version, 12U);
}

// What one batch publishes, checked from the files it wrote.
TEST(CommitDrain, PublishedFilesHoldEveryChangeAndTheEventTheFinalStates) {
  DrainFixture f;
  f.drained({DrainFixture::insert("seed-1", "North"), DrainFixture::insert("seed-2", "South")});
  const DrainedBatch batch =
      f.drained({DrainFixture::update("a", 1, "East", 1), DrainFixture::update("b", 1, "West", 2),
                 DrainFixture::update("c", 1, "Up", 3), DrainFixture::remove("d", 2)});
  const auto manifest = f.stored_manifest(13);
  ASSERT_TRUE(manifest);
  ASSERT_EQ(manifest->deltas.size(), 2U);
  const auto deltas = f.lines<core::DeltaEntry>(manifest->deltas[1], core::FrameKind::Delta);
  ASSERT_EQ(deltas.size(), 4U);
  // One history file against two delta files, because the seeding commit held only inserts and
  // replaced nothing.
  ASSERT_EQ(manifest->history.size(), 1U);
  const auto history = f.lines<core::HistoryEntry>(manifest->history[0], core::FrameKind::History);
  ASSERT_EQ(history.size(), 4U);
  // History holds the states that were replaced: record 1 at versions 1, 2 and 3, then record 2 as
  // it was before `d` removed it.
  EXPECT_EQ(history[0].record.version, 1U);
  EXPECT_EQ(history[2].record.version, 3U);
  EXPECT_EQ(history[3].replaced_by, "d");
  EXPECT_EQ(history[3].who, 42U);
  EXPECT_EQ(manifest->record_count, 1U);
  // The sequence advances once per commit, not per operation: 7 for the seeds, 8 for this batch, 9
  // next.
  EXPECT_EQ(manifest->next_seq, 9U);

  ASSERT_TRUE(batch.change);
  const auto& rows = *std::get<core::events::RecordsChanged>(*batch.change).records;
  // Four changes give two rows, one per record in its final state. Record 1 goes from version 1
  // through three updates to 4, and keeps Amount 1 because the updates name only Region.
  ASSERT_EQ(rows.size(), 2U);
  EXPECT_EQ(core::json::write_json_text(core::json::Value(rows[0])),
            R"({"__rowId":1,"__version":4,"Region":"Up","Amount":1})");
  EXPECT_EQ(core::json::write_json_text(core::json::Value(rows[1])),
            R"({"__rowId":2,"__version":2,"__deleted":true,"Region":"South","Amount":1})");
  f.expect_store_check_ok();
}

TEST(CommitDrain, RecordCountNeverGoesBelowZero) {
  DrainFixture f;
  f.drained({DrainFixture::insert("seed", "North")});
  auto m = f.stored_manifest(12).value();
  m.record_count = 0;  // a count that lags its records
  // Overwrites the current manifest in place, so the next drain starts from a count of 0 while
  // record 1 still exists; subtracting the removal must stop at 0.
  f.put_manifest(CommitFixture::kTenant, CommitFixture::kDataset, m);
  f.drained({DrainFixture::remove("gone", 1)});
  EXPECT_EQ(f.stored_manifest(13).value().record_count, 0U);
}

TEST(CommitDrain, AReSentOperationGetsItsStoredReceiptOnlyWhileItsCommitStands) {
  DrainFixture f;
  const core::Receipt first = f.drained({DrainFixture::insert("op-1", "North")}).receipts.at(0);
  const DrainedBatch again = f.drained({DrainFixture::insert("op-1", "North")});
  ASSERT_EQ(again.receipts.size(), 1U);
  EXPECT_EQ(DrainFixture::receipt_json(again.receipts[0]), DrainFixture::receipt_json(first));
  EXPECT_FALSE(again.change);
  EXPECT_EQ(f.stored_pins().current, 12U);

  // A commit whose publication failed (reservation, delta file, manifest and receipt written, the
  // pins write refused) leaves a receipt naming a version that never became current: the re-send
  // is decided afresh.
  auto failed = f.drain({DrainFixture::insert("op-2", "South")}, 4);
  ASSERT_FALSE(failed);
  EXPECT_EQ(f.stored_pins().current, 12U);
  // Shows that the write budget reached as far as the receipt; without this file the retry would
  // not meet a leftover receipt at all.
  ASSERT_TRUE(f.dataset_bytes("gen2/receipts/op-2.json"));
  const DrainedBatch retried = f.drained({DrainFixture::insert("op-2", "South")});
  ASSERT_EQ(retried.receipts.size(), 1U);
  EXPECT_EQ(retried.receipts[0].status, core::ReceiptStatus::Applied);
  // The failed attempt had already reserved a version number, so the expected one is read from the
  // pins instead of being counted on from 12.
  EXPECT_EQ(retried.receipts[0].manifest_version, f.stored_pins().current);
  EXPECT_TRUE(retried.change);
  f.expect_store_check_ok();
}

TEST(CommitDrain, AStoredReceiptOfAVersionPastTheCurrentOneIsIgnored) {
  DrainFixture f;
  core::Receipt stale;
  stale.operation_id = "op-1";
  stale.record_id = 9;
  stale.version = 1;
  stale.manifest_version = 40;
  stale.commit_id = "feed";
  // Planted at the path where the drain stores the receipt of `op-1`. Were it believed, the answer
  // would name record 9 and version 40 instead of record 1 and version 12.
  ASSERT_TRUE(f.run(store::put_json(f.store, dataset_subpath(3, 7, "gen2/receipts/op-1.json"), stale)));
  const DrainedBatch batch = f.drained({DrainFixture::insert("op-1", "North")});
  EXPECT_EQ(batch.receipts.at(0).record_id, 1U);
  EXPECT_EQ(batch.receipts.at(0).manifest_version, 12U);
  EXPECT_EQ(f.stored_pins().current, 12U);
}

// A version an earlier attempt reserved and left a manifest at is closed, and the next number used.
TEST(CommitDrain, AManifestLeftByAnUnpublishedAttemptIsClosedNotOverwritten) {
  DrainFixture f;
  core::DatasetManifest left = DrainFixture::manifest(12, 2);
  left.commit_id = "abandoned";
  f.put_manifest(3, 7, left);
  // Current 11 with next version 13 is the state after 12 was reserved but not published.
  f.put_pins(3, 7, DrainFixture::pins(11, 13));
  const DrainedBatch batch = f.drained({DrainFixture::insert("op-1", "North")});
  EXPECT_EQ(batch.receipts.at(0).manifest_version, 13U);
  EXPECT_EQ(f.stored_pins().current, 13U);
  EXPECT_TRUE(core::is_tombstone(f.stored_manifest(12).value()));
  f.expect_store_check_ok();
}

// Rows of a batch spread over many stored chunks: each operation is decided against the record
// its chunk holds, and a chunk that cannot be read fails the batch with nothing published.
TEST(CommitDrain, ABatchOverRowsOfManyChunksDecidesEachAgainstItsStoredRecord) {
  for (const bool lose_a_chunk : {false, true}) {
    DrainFixture f;
    core::DatasetManifest stored = DrainFixture::manifest(11, 2);
    stored.next_seq = 7;
    // Builds six chunks of five records, with first ids 1, 6, 11, 16, 21 and 26; each file is
    // named after its first id, so `016.bin` holds records 16 to 20.
    for (std::uint64_t first = 1; first <= 30; first += 5) {
      std::vector<core::Record> records;
      for (std::uint64_t id = first; id < first + 5; ++id) {
        core::Record r;
        r.record_id = id;
        r.version = 1;
        r.fields.insert_or_assign(1, core::CellValue(fmt::format("R{}", id)));
        r.fields.insert_or_assign(2, core::CellValue(static_cast<double>(id)));
        r.field_versions.insert_or_assign(1, 1);
        r.field_versions.insert_or_assign(2, 1);
        records.push_back(std::move(r));
      }
      auto frame = core::encode_chunk(records).value();
      // The ref takes the checksum and byte size from the frame, so it has to be built before the
      // bytes are moved into the store.
      core::ChunkRef ref{fmt::format("gen2/chunks/{:03}.bin", first), frame.checksum, 5, frame.bytes.size(), first,
                         first + 4};
      ASSERT_TRUE(f.run(f.store.put_object(dataset_subpath(3, 7, ref.path), std::move(frame.bytes))));
      stored.chunks.push_back(std::move(ref));
    }
    stored.record_count = 30;
    stored.next_record_id = 31;
    f.put_manifest(3, 7, stored);
    if (lose_a_chunk) {
      // This chunk holds record 17, which operation `d` removes, so the batch cannot be decided
      // without it.
      ASSERT_TRUE(f.run(f.store.delete_object(dataset_subpath(3, 7, "gen2/chunks/016.bin"))));
    }

    // The record ids are deliberately out of order and touch four of the six chunks, with 5 and 2
    // sharing one. Record 31 is one past the last stored id, so `f` is rejected while the others
    // apply.
    auto drained = f.drain({DrainFixture::remove("a", 30), DrainFixture::update("b", 5, "East", 1),
                            DrainFixture::remove("c", 2), DrainFixture::remove("d", 17),
                            DrainFixture::update("e", 23, "West", 1), DrainFixture::remove("f", 31)});
    if (lose_a_chunk) {
      ASSERT_FALSE(drained);
      EXPECT_EQ(drained.error().kind, EngineError::Kind::Corrupt) << drained.error().to_string();
      EXPECT_EQ(f.stored_pins().current, 11U);
      continue;
    }
    ASSERT_TRUE(drained) << drained.error().to_string();
    std::vector<core::ReceiptStatus> statuses;
    for (const core::Receipt& r : drained->receipts) statuses.push_back(r.status);
    EXPECT_EQ(statuses, (std::vector<core::ReceiptStatus>{core::ReceiptStatus::Applied, core::ReceiptStatus::Applied,
                                                          core::ReceiptStatus::Applied, core::ReceiptStatus::Applied,
                                                          core::ReceiptStatus::Applied, core::ReceiptStatus::Rejected}));
    const auto manifest = f.stored_manifest(12);
    ASSERT_TRUE(manifest);
    // 30 minus the removals of 30, 2 and 17; the two updates and the rejected removal leave the
    // count alone.
    EXPECT_EQ(manifest->record_count, 27U);
    ASSERT_EQ(manifest->history.size(), 1U);
    std::vector<std::string> replaced;
    for (const auto& entry : f.lines<core::HistoryEntry>(manifest->history[0], core::FrameKind::History))
      replaced.push_back(fmt::format("{} {} {}", entry.record.record_id,
                                     core::cell_text(core::text_mode(core::FieldType::Text), &entry.record.fields.at(1)),
                                     core::cell_text(core::text_mode(core::FieldType::Number), &entry.record.fields.at(2))));
    // The old values appear in the order of the operations, not of the record ids, and each pairs
    // an id with that same record's fields, which would show a mix-up between chunks.
    EXPECT_EQ(replaced, (std::vector<std::string>{"30 R30 30", "5 R5 5", "2 R2 2", "17 R17 17", "23 R23 23"}));
  }
}

TEST(CommitDrain, ALostLeaseFailsTheDrainAndLeavesTheCurrentVersion) {
  DrainFixture f;
  std::vector<CommitEntry> entries{CommitEntry{DrainFixture::insert("op-1", "North"), std::nullopt, 1, false}};
  // Takes the lease directly instead of through `drain`, because the clock has to move between
  // taking the lease and draining: 31 seconds pass on a lease of 30.
  auto lease = f.run(store::acquire_lease(f.store, dataset_lease_path(3, 7), 30s, 0s, store::LeaseOptions{f.clock}));
  ASSERT_TRUE(lease);
  f.clock->advance(31s);
  auto shared = std::make_shared<const core::DatasetSchema>(f.schema);
  auto drained = f.run(drain_commit_batch(f.engine, 3, 7, std::move(entries), shared, *lease));
  ASSERT_FALSE(drained);
  EXPECT_EQ(drained.error().to_string(), "concurrent update: lost the lease on dataset 7");
  EXPECT_EQ(f.stored_pins().current, 11U);
}

}  // namespace
}  // namespace tabrix::engine::test
