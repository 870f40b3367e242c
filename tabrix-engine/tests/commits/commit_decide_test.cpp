/*
 * Decides operations against a small stored generation and compares receipts, record changes,
 * history and index lines with what they should be. Each case builds a batch state from stored
 * records, then feeds it operations one after another, so a later operation sees what the earlier
 * ones did. Fixed cases spell out exact receipts, others fill in receipts stored earlier, and a
 * random run is compared with EditModel, a second implementation of the editing rules. States are
 * stored at the same paths again and again, so a case that builds several of different content
 * drops the dataset caches in between.
 */
#include "tabrix-engine/commits/commit_decide.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "generation_fixture.hpp"
#include "tabrix-core/documents.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-store/json_document.hpp"
#include "tabrix-store/memory_store.hpp"
#include "tabrix-store/tenant_router.hpp"
#include "tabrix-testing/case_folding_store.hpp"
#include "commits/commit.hpp"

namespace tabrix::engine {
namespace {

using core::CellValue;
using core::Record;

// Selects which feature the schema turns on: keyed input rows, snapshots, write-back keys, or none
// of them.
enum class Kind { Plain, Input, Snapshot, Writeback };

// Field ids as the schema, the stored records and the history lines use them. Operations and
// receipts name fields by their labels instead.
constexpr std::uint32_t kDecideRegion = 1, kDecideAmount = 2, kDecideName = 3, kDecideSnap = 4;

std::shared_ptr<const core::DatasetSchema> decide_schema_of(Kind kind) {
  auto s = std::make_shared<core::DatasetSchema>();
  s->dataset_id = test::GenerationFixture::kDataset;
  s->name = "Sales";
  s->fields = {{kDecideRegion, "Region", core::FieldType::Text},
               {kDecideAmount, "Amount", core::FieldType::Number},
               {kDecideName, "Name", core::FieldType::Text},
               {kDecideSnap, "Snap", core::FieldType::Date}};
  s->next_field_id = 5;
  // Region is the one field with a filter, which is why the index delta lines checked later speak
  // of field 1 alone.
  core::FilterDef by_region;
  by_region.filter_id = 1;
  by_region.field_id = kDecideRegion;
  s->filters = {by_region};
  s->next_filter_id = 2;
  // Each kind builds on the Name or Snap field, so the same stored records serve all four schemas.
  if (kind == Kind::Input) s->rows.input = core::InputKeys{{"Name"}, "Source"};
  if (kind == Kind::Snapshot) s->rows.snapshot = core::SnapshotSettings{"Snap", false, true, std::nullopt};
  if (kind == Kind::Writeback) s->writeback = core::WritebackSettings{{"Name"}, {}};
  return s;
}

// The first map holds the values by field id, the second the record version at which each field
// was last written. Receipts name a field as overwritten by comparing that second number with the
// version an edit started from.
Record make_record(std::uint64_t id, std::uint64_t version, std::map<std::uint32_t, CellValue> fields,
                   std::map<std::uint32_t, std::uint64_t> versions, bool deleted = false,
                   std::optional<std::string> key = std::nullopt) {
  Record r;
  r.record_id = id;
  r.version = version;
  for (auto& [f, v] : fields) r.fields.insert_or_assign(f, v);
  for (auto& [f, v] : versions) r.field_versions.insert_or_assign(f, v);
  r.deleted = deleted;
  r.key = std::move(key);
  return r;
}

// The stored generation every case starts from. Record 1 was edited at versions 1, 3 and 4 (its
// earlier versions are not kept); record 3 keeps version 2 in a history file.
std::vector<Record> stored_records() {
  // Three records cover the states an operation can meet: a live one with a key, a deleted one,
  // and a live one without a key and with an older version on file.
  return {
      make_record(1, 4, {{kDecideRegion, CellValue("North")}, {kDecideAmount, CellValue(10)}, {kDecideName, CellValue("alpha")},
                         {kDecideSnap, CellValue("2024-02-01")}},
                  {{kDecideRegion, 1}, {kDecideAmount, 3}, {kDecideName, 4}, {kDecideSnap, 1}}, false, "alpha"),
      make_record(2, 2, {{kDecideRegion, CellValue("North")}}, {{kDecideRegion, 1}}, true),
      make_record(3, 3, {{kDecideRegion, CellValue("South")}, {kDecideAmount, CellValue(5)}, {kDecideSnap, CellValue("2024-01-01")}},
                  {{kDecideRegion, 1}, {kDecideAmount, 3}, {kDecideSnap, 1}}),
  };
}
Record record3_v2() {
  // Amount was 7 at version 2 and is 5 now. An edit from version 2 that sends 7 therefore changes
  // nothing, although 7 differs from the current value.
  return make_record(3, 2, {{kDecideRegion, CellValue("South")}, {kDecideAmount, CellValue(7)}, {kDecideSnap, CellValue("2024-01-01")}},
                     {{kDecideRegion, 1}, {kDecideAmount, 2}, {kDecideSnap, 1}});
}
// Lies well above the stored ids 1 to 3, so a receipt with record 10 or 11 can be told apart at
// once as an insert.
constexpr std::uint64_t kNextRecordId = 10;

// The flags stand for what the server knows about the sender and the JSON does not say: a row rule
// limited to Region North, and write-back keys that may not be changed.
struct Op {
  std::string json;  // the operation as a client sends it
  bool north_only = false;
  bool keys_fixed = false;
};

struct DecideTest : ::testing::Test, test::GenerationFixture {
  // Stores the records as one chunk and the history as one file, opens a view on them and prepares
  // the batch state by hand, including the parts that are otherwise filled from the store.
  CommitBatchState state_for(Kind kind, std::vector<Record> records, std::vector<core::HistoryEntry> history) {
    schema = decide_schema_of(kind);
    // The manifest belongs to generation 1, so an operation that names generation 1 passes and one
    // that names 9 is refused.
    auto m = manifest(5, 1);
    m.chunks = {put_chunk("gen1/chunks/0.bin", records)};
    if (!history.empty()) m.history = {put_history("gen1/history/000000000001-c1.bin", 1, history)};
    m.next_record_id = kNextRecordId;
    // Counts live records: three are stored and one of them is deleted.
    m.record_count = 2;
    auto built = view(m);
    auto state = new_commit_batch_state(built, 5, core::UtcDateTime());
    // The index exists only for some schemas. It takes live records with a key, so the key of a
    // deleted record is free for a new one.
    if (state.key_index)
      for (const Record& r : records)
        if (r.key && !r.deleted) (*state.key_index)[*r.key] = r.record_id;
    std::optional<std::string> latest;
    // Dates are text in year, month, day order, so comparing them as text finds the latest. For
    // the stored records that is 2024-02-01 from record 1, which locks record 3 with its
    // 2024-01-01.
    for (const Record& r : records)
      if (auto snap = r.fields.find(kDecideSnap); snap != r.fields.end() && (!latest || *snap->second.if_text() > *latest))
        latest = std::string(*snap->second.if_text());
    // A coroutine lambda keeps its captures in the closure, not in the coroutine frame, so the
    // state that holds the closure has to outlive each call. The counter shows how often the
    // latest snapshot was asked for.
    state.latest_snapshot_source = [latest, this]() -> boost::asio::awaitable<
                                                        std::expected<std::optional<std::string>, EngineError>> {
      ++snapshot_reads;
      co_return latest;
    };
    return state;
  }
  CommitBatchState state_for(Kind kind) {
    // The history file holds version 2 of record 3 and nothing for record 1, so one record has a
    // findable older base and the other does not.
    return state_for(kind, stored_records(), {core::HistoryEntry{record3_v2(), "op-old", core::UtcDateTime(), 1}});
  }

  // Parses the operation from JSON as a client's request would be, then adds it to the same state.
  // A refusal is a normal receipt in the state; the assertion on the result concerns failures such
  // as an unreadable store.
  void decide(CommitBatchState& state, const Op& op) {
    auto operation = core::parse_document<core::Operation>(op.json);
    ASSERT_TRUE(operation) << op.json << ": " << operation.error().to_string();
    // User 42 is the one that the history entries name later. Without a row filter the entry may
    // see and edit every record.
    CommitEntry entry{*operation, std::nullopt, 42, op.keys_fixed};
    if (op.north_only) entry.row_access = core::RowFilter(core::ValueRules{{{{"Region", {"North"}}}}});
    auto decided = run(decide_operation(state, entry));
    ASSERT_TRUE(decided) << decided.error().to_string();
  }

  int snapshot_reads = 0;
};

// A refused operation names no record, has version 0 and leaves all three field lists empty. The
// detail is left out of the JSON when there is none, instead of being written as empty text.
std::string refused(std::string_view id, std::string_view reason, std::string_view detail = {}) {
  const std::string rejection = detail.empty() ? fmt::format(R"({{"reason":"{}"}})", reason)
                                               : fmt::format(R"({{"reason":"{}","detail":"{}"}})", reason, detail);
  return fmt::format(
      R"({{"operationId":"{}","status":"rejected","version":0,"appliedFields":[],"droppedFields":[],"overwroteFields":[],"rejection":{}}})",
      id, rejection);
}

// The operations of one case share a state, so their order matters: an edit may start from a
// version that an earlier operation of the same case made.
struct DecideCase {
  std::string name;
  Kind kind = Kind::Plain;
  std::vector<Op> ops;
  std::vector<std::string> receipts;  // exact compact JSON, one per op
  // Refused, repeated and no-op operations write no record. In the input dataset case two of seven
  // operations are refused, which leaves 5.
  std::size_t deltas = 0;             // records written by the batch
};

// An example of the rules behind the receipts: c1 and c2 both edit record 1 from version 4. c1
// sets Amount to 20 and makes version 5. c2 sends Amount 30 and Name beta; both differ from
// version 4, so both are applied in version 6. Amount is named as overwritten because it was
// written at 5, after 4, while Name was last written at 4 itself.
std::vector<DecideCase> decide_cases() {
  // The longest id that passes, at 128 characters; its operation is applied and inserts record 10.
  const std::string long_id(128, 'a');
  // One character more than allowed. The refusal still repeats the whole id, so the caller can
  // match the receipt to the operation.
  const std::string too_long(129, 'a');
  // When the base of an edit cannot be found, the current record stands in for it. Record 1 edited
  // from version 2 sends Amount 10, which equals the current value and is dropped, and Name beta,
  // which is applied. Name was written at 4, after 2, so it is also listed as overwritten, and the
  // receipt carries baseUnavailable.
  return {
      {"operation ids: 129 characters, a space, a dot, an empty one refused; 128 letters pass",
       Kind::Plain,
       {{R"({"operationId":")" + too_long + R"(","fields":{"Region":"East"}})"},
        {R"({"operationId":"a b","fields":{"Region":"East"}})"},
        {R"({"operationId":"a.b","fields":{"Region":"East"}})"},
        {R"({"operationId":"","fields":{"Region":"East"}})"},
        {R"({"operationId":")" + long_id + R"(","fields":{"Region":"East"}})"}},
       {refused(too_long, "invalidValue", "operationId"), refused("a b", "invalidValue", "operationId"),
        refused("a.b", "invalidValue", "operationId"), refused("", "invalidValue", "operationId"),
        R"({"operationId":")" + long_id +
            R"(","status":"applied","recordId":10,"version":1,"appliedFields":["Region"],"droppedFields":[],"overwroteFields":[]})"},
       1},
      {"a repeated id copies the first receipt and applies nothing twice, refused or not",
       Kind::Plain,
       {{R"({"operationId":"dup","recordId":1,"editedFromVersion":4,"fields":{"Amount":20}})"},
        {R"({"operationId":"dup","recordId":1,"editedFromVersion":5,"fields":{"Amount":30}})"},
        {R"({"operationId":"miss","recordId":99,"fields":{"Amount":1}})"},
        {R"({"operationId":"miss","fields":{"Amount":1}})"}},
       {R"({"operationId":"dup","status":"applied","recordId":1,"version":5,"appliedFields":["Amount"],"droppedFields":[],"overwroteFields":[]})",
        R"({"operationId":"dup","status":"applied","recordId":1,"version":5,"appliedFields":["Amount"],"droppedFields":[],"overwroteFields":[]})",
        refused("miss", "notFound"), refused("miss", "notFound")},
       1},
      {"ids of one batch that differ only in case: the later is refused, and its own repeat copies that",
       Kind::Plain,
       {{R"({"operationId":"Op-1","fields":{"Region":"East"}})"},
        {R"({"operationId":"op-1","fields":{"Region":"West"}})"},
        {R"({"operationId":"op-1","fields":{"Region":"West"}})"}},
       {R"({"operationId":"Op-1","status":"applied","recordId":10,"version":1,"appliedFields":["Region"],"droppedFields":[],"overwroteFields":[]})",
        refused("op-1", "invalidValue", "operationId"), refused("op-1", "invalidValue", "operationId")},
       1},
      {"from the current version: the changed field applied, the unchanged one dropped",
       Kind::Plain,
       {{R"({"operationId":"o","recordId":1,"editedFromVersion":4,"fields":{"Amount":20,"Region":"North"}})"}},
       {R"({"operationId":"o","status":"applied","recordId":1,"version":5,"appliedFields":["Amount"],"droppedFields":["Region"],"overwroteFields":[]})"},
       1},
      {"two clients edit version 4: the second overwrites the first one's field",
       Kind::Plain,
       {{R"({"operationId":"c1","recordId":1,"editedFromVersion":4,"fields":{"Amount":20}})"},
        {R"({"operationId":"c2","recordId":1,"editedFromVersion":4,"fields":{"Amount":30,"Name":"beta"}})"}},
       {R"({"operationId":"c1","status":"applied","recordId":1,"version":5,"appliedFields":["Amount"],"droppedFields":[],"overwroteFields":[]})",
        R"({"operationId":"c2","status":"applied","recordId":1,"version":6,"appliedFields":["Amount","Name"],"droppedFields":[],"overwroteFields":["Amount"]})"},
       2},
      {"two clients edit version 4: the second sends the first one's field unchanged, which is kept",
       Kind::Plain,
       {{R"({"operationId":"c1","recordId":1,"editedFromVersion":4,"fields":{"Amount":20}})"},
        {R"({"operationId":"c2","recordId":1,"editedFromVersion":4,"fields":{"Amount":10,"Name":"beta"}})"},
        {R"({"operationId":"c3","recordId":1,"editedFromVersion":6,"fields":{"Amount":20,"Name":"beta"}})"}},
       {R"({"operationId":"c1","status":"applied","recordId":1,"version":5,"appliedFields":["Amount"],"droppedFields":[],"overwroteFields":[]})",
        R"({"operationId":"c2","status":"applied","recordId":1,"version":6,"appliedFields":["Name"],"droppedFields":["Amount"],"overwroteFields":[]})",
        R"({"operationId":"c3","status":"noOp","recordId":1,"version":6,"appliedFields":[],"droppedFields":["Amount","Name"],"overwroteFields":[]})"},
       2},
      {"a base in no history file: compared with the current record, and said so",
       Kind::Plain,
       {{R"({"operationId":"o","recordId":1,"editedFromVersion":2,"fields":{"Amount":10,"Name":"beta"}})"}},
       {R"({"operationId":"o","status":"applied","recordId":1,"version":5,"appliedFields":["Name"],"droppedFields":["Amount"],"overwroteFields":["Name"],"baseUnavailable":true})"},
       1},
      {"a base found in the generation's history file",
       Kind::Plain,
       {{R"({"operationId":"o","recordId":3,"editedFromVersion":2,"fields":{"Amount":7,"Region":"West"}})"}},
       {R"({"operationId":"o","status":"applied","recordId":3,"version":4,"appliedFields":["Region"],"droppedFields":["Amount"],"overwroteFields":[]})"},
       1},
      {"no edited-from version: every value applied, a null dropped, fields with versions overwritten",
       Kind::Plain,
       {{R"({"operationId":"o","recordId":1,"fields":{"Region":"North","Amount":null,"Name":"alpha"}})"}},
       {R"({"operationId":"o","status":"applied","recordId":1,"version":5,"appliedFields":["Region","Name"],"droppedFields":["Amount"],"overwroteFields":["Region","Name"]})"},
       1},
      {"the current values sent back from the current version change nothing",
       Kind::Plain,
       {{R"({"operationId":"o","recordId":1,"editedFromVersion":4,"fields":{"Region":"North","Amount":10.0,"Name":"alpha"}})"}},
       {R"({"operationId":"o","status":"noOp","recordId":1,"version":4,"appliedFields":[],"droppedFields":["Region","Amount","Name"],"overwroteFields":[]})"},
       0},
      {"deletes: of a deleted record, of an id never used, without id or key",
       Kind::Plain,
       {{R"({"operationId":"d1","recordId":2,"delete":true})"},
        {R"({"operationId":"d2","recordId":77,"delete":true})"},
        {R"({"operationId":"d3","delete":true})"},
        {R"({"operationId":"d4","recordId":3,"delete":true})"},
        {R"({"operationId":"d5","recordId":3,"fields":{"Amount":1}})"}},
       {refused("d1", "deleted"), refused("d2", "notFound"), refused("d3", "notFound"),
        R"({"operationId":"d4","status":"applied","recordId":3,"version":4,"appliedFields":[],"droppedFields":[],"overwroteFields":[]})",
        refused("d5", "deleted")},
       1},
      {"generation, unknown field and unfit value refused",
       Kind::Plain,
       {{R"({"operationId":"g","datasetGeneration":9,"recordId":1,"fields":{"Amount":1}})"},
        {R"({"operationId":"g1","datasetGeneration":1,"recordId":1,"editedFromVersion":4,"fields":{"Amount":1}})"},
        {R"({"operationId":"u","recordId":1,"fields":{"Nope":1}})"},
        {R"({"operationId":"v","recordId":1,"fields":{"Amount":"x"}})"}},
       {refused("g", "generation"),
        R"({"operationId":"g1","status":"applied","recordId":1,"version":5,"appliedFields":["Amount"],"droppedFields":[],"overwroteFields":[]})",
        refused("u", "unknownField", "Nope"), refused("v", "invalidValue", "Amount")},
       1},
      {"addressing by key: only input datasets, and every key field needed",
       Kind::Plain,
       {{R"({"operationId":"k","key":{"Name":"alpha"},"fields":{"Amount":1}})"}},
       {refused("k", "invalidKey", "only input datasets are addressed by key")},
       0},
      {"input dataset: rows by key; a new key inserts, the same key later finds that record",
       Kind::Input,
       {{R"({"operationId":"n","fields":{"Amount":1}})"},
        {R"({"operationId":"m","key":{"Region":"x"},"fields":{"Amount":1}})"},
        {R"({"operationId":"i1","key":{"Name":"gamma"},"fields":{"Amount":1}})"},
        {R"({"operationId":"i2","key":{"Name":"gamma"},"editedFromVersion":1,"fields":{"Amount":2}})"},
        {R"({"operationId":"i3","key":{"Name":"alpha"},"editedFromVersion":4,"fields":{"Amount":3}})"},
        {R"({"operationId":"i4","key":{"Name":"alpha"},"delete":true})"},
        {R"({"operationId":"i5","key":{"Name":"alpha"},"fields":{"Amount":4}})"}},
       {refused("n", "invalidKey", "input rows are addressed by key"),
        refused("m", "invalidKey", "key field 'Name' is missing"),
        R"({"operationId":"i1","status":"applied","recordId":10,"version":1,"appliedFields":["Amount","Name"],"droppedFields":[],"overwroteFields":[]})",
        R"({"operationId":"i2","status":"applied","recordId":10,"version":2,"appliedFields":["Amount"],"droppedFields":["Name"],"overwroteFields":[]})",
        R"({"operationId":"i3","status":"applied","recordId":1,"version":5,"appliedFields":["Amount"],"droppedFields":["Name"],"overwroteFields":[]})",
        R"({"operationId":"i4","status":"applied","recordId":1,"version":6,"appliedFields":[],"droppedFields":[],"overwroteFields":[]})",
        R"({"operationId":"i5","status":"applied","recordId":11,"version":1,"appliedFields":["Amount","Name"],"droppedFields":[],"overwroteFields":[]})"},
       5},
      {"row access: a visible record may not leave the region, an invisible one is not edited",
       Kind::Plain,
       {{R"({"operationId":"r1","recordId":1,"editedFromVersion":4,"fields":{"Region":"South"}})", true},
        {R"({"operationId":"r2","recordId":3,"editedFromVersion":3,"fields":{"Region":"North"}})", true},
        {R"({"operationId":"r3","recordId":3,"delete":true})", true},
        {R"({"operationId":"r4","fields":{"Region":"South"}})", true},
        {R"({"operationId":"r5","recordId":1,"editedFromVersion":4,"fields":{"Amount":11}})", true},
        {R"({"operationId":"r6","recordId":1,"delete":true})", true}},
       {refused("r1", "rowAccess"), refused("r2", "rowAccess"), refused("r3", "rowAccess"),
        refused("r4", "rowAccess"),
        R"({"operationId":"r5","status":"applied","recordId":1,"version":5,"appliedFields":["Amount"],"droppedFields":[],"overwroteFields":[]})",
        R"({"operationId":"r6","status":"applied","recordId":1,"version":6,"appliedFields":[],"droppedFields":[],"overwroteFields":[]})"},
       2},
      {"fixed write-back keys: an update may not change one; other fields, inserts and deletes may",
       Kind::Writeback,
       {{R"({"operationId":"w1","recordId":1,"editedFromVersion":4,"fields":{"Name":"beta"}})", false, true},
        {R"({"operationId":"w2","recordId":1,"editedFromVersion":4,"fields":{"Name":null}})", false, true},
        {R"({"operationId":"w3","recordId":1,"editedFromVersion":4,"fields":{"Amount":1}})", false, true},
        {R"({"operationId":"w4","fields":{"Name":"new"}})", false, true},
        {R"({"operationId":"w5","recordId":1,"editedFromVersion":5,"fields":{"Name":"beta"}})"},
        {R"({"operationId":"w6","recordId":1,"delete":true})", false, true}},
       {refused("w1", "keyField", "Name"), refused("w2", "keyField", "Name"),
        R"({"operationId":"w3","status":"applied","recordId":1,"version":5,"appliedFields":["Amount"],"droppedFields":[],"overwroteFields":[]})",
        R"({"operationId":"w4","status":"applied","recordId":10,"version":1,"appliedFields":["Name"],"droppedFields":[],"overwroteFields":[]})",
        R"({"operationId":"w5","status":"applied","recordId":1,"version":6,"appliedFields":["Name"],"droppedFields":[],"overwroteFields":[]})",
        R"({"operationId":"w6","status":"applied","recordId":1,"version":7,"appliedFields":[],"droppedFields":[],"overwroteFields":[]})"},
       4},
      {"snapshots: no blank value given; older snapshots locked; a newer one becomes the latest",
       Kind::Snapshot,
       {{R"({"operationId":"s1","recordId":1,"editedFromVersion":4,"fields":{"Snap":null}})"},
        {R"({"operationId":"s2","fields":{"Amount":1}})"},
        {R"({"operationId":"s3","recordId":3,"editedFromVersion":3,"fields":{"Amount":1}})"},
        {R"({"operationId":"s4","fields":{"Snap":"2024-01-15"}})"},
        {R"({"operationId":"s5","recordId":1,"editedFromVersion":4,"fields":{"Amount":1}})"},
        {R"({"operationId":"s6","fields":{"Snap":"2024-03-01"}})"},
        {R"({"operationId":"s7","recordId":1,"editedFromVersion":5,"fields":{"Amount":2}})"},
        {R"({"operationId":"s8","recordId":1,"delete":true})"},
        {R"({"operationId":"s9","recordId":10,"editedFromVersion":1,"fields":{"Amount":2}})"}},
       {refused("s1", "snapshotBlank"), refused("s2", "snapshotBlank"), refused("s3", "snapshotLocked"),
        refused("s4", "snapshotLocked"),
        R"({"operationId":"s5","status":"applied","recordId":1,"version":5,"appliedFields":["Amount"],"droppedFields":[],"overwroteFields":[]})",
        R"({"operationId":"s6","status":"applied","recordId":10,"version":1,"appliedFields":["Snap"],"droppedFields":[],"overwroteFields":[]})",
        refused("s7", "snapshotLocked"), refused("s8", "snapshotLocked"),
        R"({"operationId":"s9","status":"applied","recordId":10,"version":2,"appliedFields":["Amount"],"droppedFields":[],"overwroteFields":[]})"},
       3},
  };
}

TEST_F(DecideTest, EdgeCasesGiveTheirReceipts) {
  for (const DecideCase& c : decide_cases()) {
    SCOPED_TRACE(c.name);
    // Every case stores its schema and chunks at the same paths, so cached parts of the previous
    // case would otherwise answer for this one.
    invalidate_dataset_caches(engine->caches(), kTenant, kDataset);
    auto state = state_for(c.kind);
    // The counter belongs to the fixture and runs on across the cases of this loop, so it starts
    // again for each of them.
    snapshot_reads = 0;
    for (const Op& op : c.ops) decide(state, op);
    // The state has to remember the latest snapshot after the first lookup. In the snapshot case
    // nine operations share one read, and s6 then moves the remembered date on to 2024-03-01,
    // which locks record 1.
    EXPECT_LE(snapshot_reads, 1);
    // Stops here on a wrong count, because the loop below reads both lists by the same index.
    ASSERT_EQ(state.receipts.size(), c.receipts.size());
    for (std::size_t i = 0; i < c.receipts.size(); ++i)
      EXPECT_EQ(core::json::write_json_text(state.receipts[i]), c.receipts[i]) << "operation " << i;
    // Deltas count writes and not records: two applied edits of record 1 add two.
    EXPECT_EQ(state.deltas.size(), c.deltas);
  }
}


// What the drain writes afterwards: the counters, the key index, and the lines of the delta,
// history and index-delta files.
TEST_F(DecideTest, AppliedOperationsLeaveTheirBookkeeping) {
  auto state = state_for(Kind::Input);
  // This second is 2023-11-14T22:13:20Z, the time that every history line below carries.
  state.now = core::UtcDateTime::from_unix_seconds(1'700'000'000).value();
  // The key gamma is unknown, so this inserts record 10 at version 1 and enters the key in the
  // index.
  decide(state, {R"({"operationId":"i1","key":{"Name":"gamma"},"fields":{"Region":"East"}})"});
  // The key alpha finds record 1, which goes from version 4 to 5.
  decide(state, {R"({"operationId":"i2","key":{"Name":"alpha"},"editedFromVersion":4,"fields":{"Region":"West"}})"});
  decide(state, {R"({"operationId":"i3","key":{"Name":"alpha"},"delete":true})"});
  // Finds the record by its id and not by its key, which an input dataset accepts for a record
  // that exists.
  decide(state, {R"({"operationId":"i4","recordId":10,"editedFromVersion":1,"fields":{"Amount":3}})"});
  // Sends the value that version 2 already holds, so it is a no-op and must leave no trace in the
  // deltas, the history or the index lines.
  decide(state, {R"({"operationId":"i5","recordId":10,"editedFromVersion":2,"fields":{"Amount":3}})"});

  EXPECT_EQ(state.next_record_id, kNextRecordId + 1);
  // Two live records, plus the insert of i1, minus the delete of i3.
  EXPECT_EQ(state.record_count, 2);
  // The delete took alpha out of the index. Had it stayed, a later row with that key would be sent
  // to a deleted record.
  EXPECT_EQ(state.key_index, (std::map<std::string, std::uint64_t>{{"gamma", 10}}));

  std::vector<std::string> delta_ops;
  for (const auto& d : state.deltas) delta_ops.push_back(d.operation_id + "@" + std::to_string(d.record.version));
  EXPECT_EQ(delta_ops, (std::vector<std::string>{"i1@1", "i2@5", "i3@6", "i4@2"}));
  // The deleted record itself keeps its key, even though the index no longer leads to it.
  EXPECT_EQ(state.pending.at(1).key, "alpha");
  EXPECT_TRUE(state.pending.at(1).deleted);

  std::string history;
  // Each line holds the version that was replaced, together with the operation, time and user that
  // replaced it. The insert i1 replaced nothing and the no-op i5 changed nothing, so three lines
  // remain for i2, i3 and i4.
  for (const auto& h : state.history) history += core::json::write_json_text(h) + "\n";
  EXPECT_EQ(history,
            R"({"record":{"recordId":1,"version":4,"fields":{"1":"North","2":10,"3":"alpha","4":"2024-02-01"},"fieldVersions":{"1":1,"2":3,"3":4,"4":1},"key":"alpha"},"replacedBy":"i2","at":"2023-11-14T22:13:20Z","who":42})"
            "\n"
            R"({"record":{"recordId":1,"version":5,"fields":{"1":"West","2":10,"3":"alpha","4":"2024-02-01"},"fieldVersions":{"1":5,"2":3,"3":4,"4":1},"key":"alpha"},"replacedBy":"i3","at":"2023-11-14T22:13:20Z","who":42})"
            "\n"
            R"({"record":{"recordId":10,"version":1,"fields":{"1":"East","3":"gamma"},"fieldVersions":{"1":1,"3":1},"key":"gamma"},"replacedBy":"i4","at":"2023-11-14T22:13:20Z","who":42})"
            "\n");

  std::string index_lines;
  // Lines appear where the Region value changed: set by i1, changed by i2, removed by the delete
  // i3 with a null new key. i4 touched only Amount and adds none.
  core::append_index_delta_lines(index_lines, state.index_deltas, core::AbsentFilter::Null);
  EXPECT_EQ(index_lines,
            R"({"fieldId":1,"filterId":null,"recordId":10,"oldKey":null,"newKey":"East","label":"East"})"
            "\n"
            R"({"fieldId":1,"filterId":null,"recordId":1,"oldKey":"North","newKey":"West","label":"West"})"
            "\n"
            R"({"fieldId":1,"filterId":null,"recordId":1,"oldKey":"West","newKey":null,"label":""})"
            "\n");
}

// Receipts live at a path named by the operation id. On a store that ignores case, the receipt
// looked up for "a1" is the one "A1" stored: it answers another operation and must not count, and
// applying "a1" would have to write where "A1"'s receipt already is.
TEST_F(DecideTest, ReceiptsOnACaseFoldingStoreAnswerOnlyTheirOwnId) {
  // A separate store beside the fixture's own. The records come from the fixture, and the case
  // moves receipts between this store and the batch state by hand.
  auto folding = store::DocumentStore::routed(
      std::make_shared<store::TenantRouter>(
          std::make_shared<store::test::CaseFoldingStore>(std::make_shared<store::InMemoryStore>())),
      pool);
  const auto receipt_path = [](std::string_view id) {
    return dataset_subpath(kTenant, kDataset, fmt::format("gen1/receipts/{}.json", id));
  };
  core::Receipt stored;
  stored.operation_id = "A1";
  stored.record_id = 1;
  stored.version = 5;
  stored.applied_fields = {"Amount"};
  // The manifest version and the commit id match manifest(5, 1), so the receipt counts as
  // published and the id is left as the one thing that can rule it out.
  stored.manifest_version = 5;
  stored.commit_id = "c5";
  // Receipts are stored plainly here: the drain's create-only writer is tested with the drain.
  const auto store_receipts = [&](const std::vector<std::pair<std::string, core::Receipt>>& receipts) {
    for (const auto& [path, receipt] : receipts) ASSERT_TRUE(run(store::put_json(folding, path, receipt)));
  };
  store_receipts({{receipt_path("A1"), stored}});

  // Files the receipt under the id that was asked for, not under the id inside it. After a lookup
  // of "a1" the state holds a receipt whose own id is "A1", which is the mismatch that
  // decide_operation has to notice.
  const auto lookup = [&](CommitBatchState& state, std::string_view id) {
    auto got = run(store::get_json<core::Receipt>(folding, receipt_path(id)));
    ASSERT_TRUE(got && *got);
    state.stored_receipts[std::string(id)] = StoredReceipt{(*got)->document, manifest(5, 1)};
  };
  const std::string stored_json = core::json::write_json_text(stored);
  {
    auto state = state_for(Kind::Plain);
    // Only the lower-case id is looked up, so the state holds no entry under "A1" that could give
    // the clash away; the id inside the receipt has to do it.
    lookup(state, "a1");
    decide(state, {R"({"operationId":"a1","recordId":1,"editedFromVersion":4,"fields":{"Amount":20}})"});
    ASSERT_EQ(state.receipts.size(), 1u);
    EXPECT_EQ(core::json::write_json_text(state.receipts[0]), refused("a1", "invalidValue", "operationId"));
    // An unchanged state means that the batch has nothing to publish: the refusal alone makes no
    // new version.
    EXPECT_FALSE(state.changed());
  }
  {
    auto state = state_for(Kind::Plain);
    lookup(state, "A1");
    lookup(state, "a1");
    decide(state, {R"({"operationId":"A1","recordId":1,"editedFromVersion":4,"fields":{"Amount":20}})"});
    // Both ids lead to the same stored receipt. The first gets it back word for word and the
    // second is refused, even though the two edits are the same.
    decide(state, {R"({"operationId":"a1","recordId":1,"editedFromVersion":4,"fields":{"Amount":20}})"});
    ASSERT_EQ(state.receipts.size(), 2u);
    EXPECT_EQ(core::json::write_json_text(state.receipts[0]), stored_json);
    EXPECT_EQ(core::json::write_json_text(state.receipts[1]), refused("a1", "invalidValue", "operationId"));
    EXPECT_FALSE(state.changed());
  }
  {
    // Two new ids of one batch that differ only in case: once the applied receipts are stored,
    // each must still be found under its own id.
    auto state = state_for(Kind::Plain);
    // Neither id has a stored receipt, so the clash can be seen only between the operations of
    // this batch. The first one to arrive keeps the name.
    decide(state, {R"({"operationId":"B1","fields":{"Region":"East"}})"});
    decide(state, {R"({"operationId":"b1","fields":{"Region":"West"}})"});
    std::vector<std::pair<std::string, core::Receipt>> applied;
    for (const core::Receipt& r : state.receipts)
      if (r.status == core::ReceiptStatus::Applied) applied.emplace_back(receipt_path(r.operation_id), r);
    // Had both been applied, the second write would land on the path of the first, and the read
    // below would find the wrong id.
    store_receipts(applied);
    for (const auto& [path, receipt] : applied) {
      auto got = run(store::get_json<core::Receipt>(folding, path));
      ASSERT_TRUE(got && *got);
      EXPECT_EQ(core::json::write_json_text((*got)->document), core::json::write_json_text(receipt)) << path;
    }
    EXPECT_EQ(core::json::write_json_text(state.receipts[1]), refused("b1", "invalidValue", "operationId"));
  }
}

// A stored receipt of a commit that never became current (its version was closed) does not answer
// the operation, which is then decided afresh.
TEST_F(DecideTest, AStoredReceiptCountsOnlyForItsPublishedCommit) {
  // Lists no applied fields, whereas a freshly decided receipt for the edit below names Amount.
  // The two can therefore be told apart by comparing them.
  core::Receipt stored;
  stored.operation_id = "o";
  stored.record_id = 1;
  stored.version = 5;
  stored.manifest_version = 5;
  stored.commit_id = "c5";
  struct Case {
    std::string name;
    std::optional<core::DatasetManifest> published;
    bool counts;
  };
  // The same version number but another commit id: someone else's commit holds version 5, so the
  // receipt's own commit was not the one published there.
  auto other = manifest(5, 1);
  other.commit_id = "someone-else";
  // With no manifest at that version there is nothing to contradict the receipt, so it counts.
  // Only a manifest with another commit id rules it out.
  const std::vector<Case> cases{{"made by that commit", manifest(5, 1), true},
                                {"no manifest stored there", std::nullopt, true},
                                {"made by another commit", other, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = state_for(Kind::Plain);
    state.stored_receipts["o"] = StoredReceipt{stored, c.published};
    decide(state, {R"({"operationId":"o","recordId":1,"editedFromVersion":4,"fields":{"Amount":20}})"});
    ASSERT_EQ(state.receipts.size(), 1u);
    EXPECT_EQ(state.receipts[0] == stored, c.counts);
    // A receipt that counts answers the operation without touching the record; one that does not
    // lets the edit be applied and marks the state as changed.
    EXPECT_EQ(state.changed(), !c.counts);
  }
}

// An independent model of what a batch of edits does: every version of every record, which of
// them later edits can still find as their base, and the receipts and history that follow.
class EditModel {
 public:
  // One state of a record. Versions are numbered from 1 without gaps, since a no-op makes none.
  struct Version {
    std::uint64_t version = 0;
    std::map<std::uint32_t, std::string> values;  // JSON tokens of the values held
    // The version at which each field was last set or removed. A removed field keeps its entry
    // here although it has no value any more.
    std::map<std::uint32_t, std::uint64_t> written_at;
    bool deleted = false;
  };
  struct Edit {
    std::string id;
    std::optional<std::uint64_t> record_id;  // none: insert
    // 0 means that the edit does not say which version it started from.
    std::uint64_t edited_from = 0;
    std::map<std::uint32_t, std::optional<std::string>> sent;  // none: remove the value
    bool remove_record = false;
  };

  // Version n stands at index n - 1, which apply relies on when it looks up a base.
  std::map<std::uint64_t, std::vector<Version>> records;  // every version, oldest first
  // Holds replaced versions only. The current version is compared separately, and a version known
  // to the model but kept in no reachable place must be taken out of this set.
  std::map<std::uint64_t, std::set<std::uint64_t>> findable;  // versions an edit may take as base
  std::vector<Version> replaced;                              // in the order replaced, with ids below
  std::vector<std::uint64_t> replaced_ids;
  std::uint64_t next_id = 1;

  // Amounts are compared as numbers, so 2 and 2.0 are the same value and sending one over the
  // other changes nothing. Texts are compared as tokens, quotes included.
  static bool same(std::uint32_t field, const std::string& a, const std::string& b) {
    return field == kDecideAmount ? std::stod(a) == std::stod(b) : a == b;
  }
  static std::string label(std::uint32_t field) { return field == kDecideRegion ? "Region" : "Amount"; }

  // Decides one edit in four steps: settle inserts and deleted records, choose the base version,
  // compare each sent field with that base, then record the new version. Changes are measured
  // against the base but applied on top of the current version, which is how two edits of
  // different fields both survive.
  core::Receipt apply(const Edit& e) {
    core::Receipt r;
    r.operation_id = e.id;
    if (!e.record_id) {
      Version v{1, {}, {}, false};
      for (const auto& [f, value] : e.sent) {
        // An insert has nothing to remove, so a null is reported as dropped.
        if (!value) {
          r.dropped_fields.push_back(label(f));
          continue;
        }
        v.values[f] = *value;
        v.written_at[f] = 1;
        r.applied_fields.push_back(label(f));
      }
      r.record_id = next_id;
      r.version = 1;
      records[next_id++].push_back(v);
      return r;
    }
    auto& versions = records.at(*e.record_id);
    // A copy and not a reference, because the push at the end may move the vector's elements while
    // the old version is still needed.
    const Version current = versions.back();
    // Returns before the record id is set, since a refusal names no record.
    if (current.deleted) {
      r.status = core::ReceiptStatus::Rejected;
      r.rejection = core::Rejection::deleted();
      return r;
    }
    r.record_id = *e.record_id;
    const Version empty;
    // With no version given the base is empty, so every value sent counts as a change, even one
    // equal to the current value, and a null finds nothing to remove.
    const Version* base = &empty;
    if (e.edited_from != 0 && e.edited_from == current.version) {
      base = &current;
    } else if (e.edited_from != 0 && !e.remove_record) {
      if (findable[*e.record_id].contains(e.edited_from)) {
        base = &versions.at(e.edited_from - 1);
      } else {
        // Reached for versions that are no longer kept and for numbers above the current one. The
        // receipt says so, because the comparison no longer shows what the sender had seen.
        base = &current;
        r.base_unavailable = true;
      }
    }
    Version next = current;
    next.version = current.version + 1;
    if (e.remove_record) {
      // The values and their versions stay on the deleted record; only the flag and the version
      // number change.
      next.deleted = true;
    } else {
      for (const auto& [f, value] : e.sent) {
        const auto before = base->values.find(f);
        // Removing counts as a change when the base had a value. Setting counts when the base had
        // none or a different one.
        const bool changed = !value ? before != base->values.end()
                                    : before == base->values.end() || !same(f, *value, before->second);
        if (!changed) {
          r.dropped_fields.push_back(label(f));
          continue;
        }
        // The field was written after the version the edit started from, so someone else's value
        // is replaced. Written at 5 and edited from 4 is reported; written at 4 is not. With
        // edited_from at 0 every field ever written is reported. Dropped fields have left the loop
        // already and are not listed.
        if (auto w = current.written_at.find(f); w != current.written_at.end() && w->second > e.edited_from)
          r.overwrote_fields.push_back(label(f));
        if (value)
          next.values[f] = *value;
        else
          next.values.erase(f);
        // Noted for removals too, so that a later edit from an older version is told that it
        // overwrites something.
        next.written_at[f] = next.version;
        r.applied_fields.push_back(label(f));
      }
      // Nothing changed against the base, so the receipt gives the current version and no version,
      // history entry or findable base is added.
      if (r.applied_fields.empty()) {
        r.status = core::ReceiptStatus::NoOp;
        r.version = current.version;
        return r;
      }
    }
    r.version = next.version;
    // The version just replaced goes into the history and becomes a base for later edits of the
    // same batch. This runs for deletes as well as for field changes.
    replaced.push_back(current);
    replaced_ids.push_back(*e.record_id);
    findable[*e.record_id].insert(current.version);
    versions.push_back(next);
    return r;
  }

  // Turns the model's version into the engine's record type so that the two can be compared with
  // ==. No key is set, because the model is used with the plain schema.
  static Record to_record(std::uint64_t id, const Version& v) {
    Record r;
    r.record_id = id;
    r.version = v.version;
    for (const auto& [f, token] : v.values) r.fields.insert_or_assign(f, core::json::parse_value(token).value());
    for (const auto& [f, at] : v.written_at) r.field_versions.insert_or_assign(f, at);
    r.deleted = v.deleted;
    return r;
  }
};

// Writes the edit as the JSON a client would send, so the engine under test and the model start
// from the same edit. A removal becomes null, and an edited_from of 0 is left out. The map puts
// Region before Amount, the order in which the model fills its field lists.
std::string edit_json(const EditModel::Edit& e) {
  std::string fields;
  for (const auto& [f, value] : e.sent)
    fields += fmt::format(R"({}"{}":{})", fields.empty() ? "" : ",", EditModel::label(f), value.value_or("null"));
  std::string out = fmt::format(R"({{"operationId":"{}")", e.id);
  if (e.record_id) out += fmt::format(R"(,"recordId":{})", *e.record_id);
  if (e.edited_from != 0) out += fmt::format(R"(,"editedFromVersion":{})", e.edited_from);
  if (e.remove_record) out += R"(,"delete":true)";
  return out + R"(,"fields":{)" + fields + "}}";
}

// Random edits with random edited-from versions, some of them found in the generation's history
// file, some only among this batch's replaced versions, some nowhere.
TEST_F(DecideTest, RandomEditsMatchAnIndependentModel) {
  for (std::uint32_t seed = 1; seed <= 24; ++seed) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    // This generator gives the same numbers for a seed on every platform, so the seed in the trace
    // is enough to repeat a failing run.
    std::mt19937 random(seed);
    // A plain remainder instead of a standard distribution, whose results may differ between
    // libraries.
    const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    const auto token = [&](std::uint32_t field) -> std::optional<std::string> {
      static const std::vector<std::optional<std::string>> regions{std::nullopt, R"("x")", R"("y")"};
      // Small sets of values make it likely that an edit sends what is already there. 2 and 2.0
      // are both included to meet the comparison by number.
      static const std::vector<std::optional<std::string>> amounts{std::nullopt, "1", "2", "2.0"};
      const auto& from = field == kDecideRegion ? regions : amounts;
      return from[static_cast<std::size_t>(pick(static_cast<int>(from.size())))];
    };
    const auto random_fields = [&] {
      std::map<std::uint32_t, std::optional<std::string>> sent;
      for (std::uint32_t f : {kDecideRegion, kDecideAmount})
        if (pick(3) != 0) sent[f] = token(f);
      // An edit always sends at least one field; without this, both draws can come up empty.
      if (sent.empty()) sent[kDecideAmount] = token(kDecideAmount);
      return sent;
    };

    // The stored generation: four records edited twice each; the history file keeps the earlier
    // versions of records 1 and 2 only.
    EditModel model;
    int op = 0;
    const auto next_id = [&] { return fmt::format("op-{}", ++op); };
    for (int i = 0; i < 4; ++i) {
      model.apply({next_id(), std::nullopt, 0, {{kDecideRegion, R"("x")"}, {kDecideAmount, "1"}}, false});
      const std::uint64_t id = model.next_id - 1;
      // These edits start from the current version and may send its own values, so a record can
      // end this setup at version 1, 2 or 3.
      for (int k = 0; k < 2; ++k) model.apply({next_id(), id, model.records[id].back().version, random_fields(), false});
    }
    std::vector<Record> stored;
    // The chunk holds only the newest version of each record, so older ones can be reached through
    // the history file or not at all.
    for (const auto& [id, versions] : model.records) stored.push_back(EditModel::to_record(id, versions.back()));
    std::vector<core::HistoryEntry> history;
    // Versions of records 3 and 4 go into no file, so they are also taken out of the model's
    // findable set. Otherwise the model would use a base that the engine cannot reach, and
    // baseUnavailable would differ.
    for (std::size_t i = 0; i < model.replaced.size(); ++i)
      if (model.replaced_ids[i] <= 2)
        history.push_back({EditModel::to_record(model.replaced_ids[i], model.replaced[i]), "old", core::UtcDateTime(), 1});
      else
        model.findable[model.replaced_ids[i]].erase(model.replaced[i].version);
    // Forgets the versions replaced during the setup, so that what the model collects from here on
    // lines up with the history of this batch. The findable set is kept, since it includes what
    // the history file offers.
    model.replaced.clear();
    model.replaced_ids.clear();

    // Each seed stores other records at the same paths, so chunks and history cached for the
    // previous seed have to go.
    invalidate_dataset_caches(engine->caches(), kTenant, kDataset);
    auto state = state_for(Kind::Plain, stored, history);
    // state_for sets the fixed start of 10, but the model has made records 1 to 4 and will hand
    // out 5 next. Both must give the same ids to inserts.
    state.next_record_id = model.next_id;

    std::vector<core::Receipt> expected;
    for (int step = 0; step < 60; ++step) {
      EditModel::Edit e{next_id(), std::nullopt, 0, random_fields(), false};
      // About one step in eight inserts. The rest edit a record with any id used so far, including
      // records made or deleted earlier in this batch.
      if (pick(8) != 0) {
        e.record_id = 1 + static_cast<std::uint64_t>(pick(static_cast<int>(model.next_id - 1)));
        const std::uint64_t current = model.records[*e.record_id].back().version;
        // One edit in five gives no version. The others draw from 1 to current + 1, so the current
        // version, older ones and one that does not exist yet all occur.
        e.edited_from = pick(5) == 0 ? 0 : 1 + static_cast<std::uint64_t>(pick(static_cast<int>(current + 1)));
        e.remove_record = pick(20) == 0;
        // A delete sends no field values, in the JSON as in the model.
        if (e.remove_record) e.sent.clear();
      }
      // Engine and model each keep their own state, so a wrong decision also shows in the receipts
      // of later steps for the same record.
      decide(state, {edit_json(e)});
      expected.push_back(model.apply(e));
    }

    ASSERT_EQ(state.receipts.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
      EXPECT_EQ(core::json::write_json_text(state.receipts[i]), core::json::write_json_text(expected[i]))
          << "operation " << i;
    // One history entry for each version the model replaced, in the same order; refusals, no-ops
    // and inserts add none on either side.
    ASSERT_EQ(state.history.size(), model.replaced.size());
    for (std::size_t i = 0; i < model.replaced.size(); ++i) {
      EXPECT_EQ(state.history[i].record, EditModel::to_record(model.replaced_ids[i], model.replaced[i])) << i;
      EXPECT_EQ(state.history[i].who, 42u);
    }
    // Holds the records that this batch changed, each in its final version, so records without an
    // applied edit are not looked at here.
    for (const auto& [id, record] : state.pending)
      EXPECT_EQ(record, EditModel::to_record(id, model.records.at(id).back())) << "record " << id;
  }
}

}  // namespace
}  // namespace tabrix::engine
