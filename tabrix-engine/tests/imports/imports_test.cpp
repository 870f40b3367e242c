// Imports: rows turned into records and chunks, the filters' postings, repeats of an import id,
// giving up, a lost lease, and what a store that folds case or fails writes does to import records.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "access/connection_fixture.hpp"
#include "imports/import_fixture.hpp"
#include "tabrix-core/dataset/row_access.hpp"
#include "tabrix-core/storage/chunk.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-testing/trace_capture.hpp"
#include "tabrix-engine/imports/import_publish.hpp"
#include "tabrix-engine/imports/imports.hpp"
#include "tabrix-testing/case_folding_store.hpp"

namespace tabrix::engine::import_test {
namespace {

using namespace std::chrono_literals;

struct ImportFixture : EngineFixture {
  explicit ImportFixture(EngineSettings settings = {}) {
    engine = std::make_shared<Engine>(store, settings, clock);
    put_sales_dataset(io, store, schema);
  }

  std::expected<ImportStart, EngineError> begin(const std::string& id) {
    return run(import_into_dataset(*engine, kTenant, kDataset, id, 5));
  }
  PendingImport started(const std::string& id) {
    auto begun = begin(id);
    EXPECT_TRUE(begun) << begun.error().to_string();
    EXPECT_TRUE(begun && std::holds_alternative<PendingImport>(*begun));
    return std::move(std::get<PendingImport>(*begun));
  }
  void add_all(PendingImport& import, const std::vector<Object>& rows) {
    for (const Object& row : rows) {
      auto added = run(write_import_chunks(*engine, import, row, std::nullopt));
      ASSERT_TRUE(added) << added.error().to_string();
    }
  }
  core::ImportResult import_rows(const std::string& id, const std::vector<Object>& rows) {
    PendingImport import = started(id);
    add_all(import, rows);
    auto published = run(publish_import(*engine, std::move(import)));
    EXPECT_TRUE(published) << published.error().to_string();
    return published.value_or(core::ImportResult{});
  }

  core::Pins stored_pins() { return run(load_dataset_pins(*engine, kTenant, kDataset)).value(); }
  std::optional<core::DatasetManifest> stored_manifest(std::uint64_t version) {
    auto got = run(store::get_json<core::DatasetManifest>(store, dataset_manifest_path(kTenant, kDataset, version)));
    if (!got.value()) return std::nullopt;
    return got.value()->document;
  }
  std::optional<core::ImportResult> stored_record(const std::string& id) {
    auto got = run(store::get_json<core::ImportResult>(store, dataset_import_path(kTenant, kDataset, id)));
    if (!got.value()) return std::nullopt;
    return got.value()->document;
  }
  std::vector<std::string> files_under(const std::string& relative) {
    auto listed = run(store.list_objects(dataset_subpath(kTenant, kDataset, relative))).value();
    std::vector<std::string> out;
    for (const auto& entry : listed) out.push_back(entry.path);
    return out;
  }

  /// What the outside checker says of the dataset, against `rows` when given; nothing when python3
  /// or zstd is missing.
  std::optional<std::string> store_check(const std::vector<Object>* rows = nullptr) {
    return check_imported_dataset(folder.path(), rows_folder.path(), rows);
  }

  core::DatasetSchema schema = sales_schema();
  TempFolder rows_folder;
};

// Python decodes every chunk and index file and checks them against the rows given, not against
// what the engine says it stored.
TEST(ImportTest, RowsInSeveralChunksHoldTheRowsInOrderWithPostingsTheRowsGive) {
  if (!core::test::has_program("python3") || !core::test::has_program("zstd"))
    GTEST_SKIP() << "python3 and zstd check the stored files";
  ImportFixture f;
  const std::vector<Object> rows = varied_rows(20'000);
  PendingImport import = f.started("bulk-1");
  EXPECT_EQ(import.generation(), 3u);
  const std::vector<Object> first(rows.begin(), rows.begin() + kImportChunkRecords);
  f.add_all(import, first);
  // A full chunk goes out with the row that fills it.
  ASSERT_EQ(import.chunks.size(), 1u);
  EXPECT_TRUE(import.pending.empty());
  f.add_all(import, std::vector<Object>(rows.begin() + kImportChunkRecords, rows.end()));
  auto published = f.run(publish_import(*f.engine, std::move(import)));
  ASSERT_TRUE(published) << published.error().to_string();

  const core::ImportResult want{kDataset, "bulk-1", 3, 12, 1, 20'000};
  EXPECT_EQ(*published, want);
  EXPECT_EQ(f.stored_record("bulk-1"), want);
  const core::Pins pins = f.stored_pins();
  EXPECT_EQ(pins.current, 12u);
  EXPECT_EQ(pins.next_version, 13u);
  EXPECT_EQ(pins.next_generation, 4u);
  const core::DatasetManifest manifest = f.stored_manifest(12).value();
  EXPECT_EQ(manifest.import_id, "bulk-1");
  EXPECT_EQ(manifest.generation, 3u);
  std::vector<std::uint64_t> counts;
  for (const auto& chunk : manifest.chunks) counts.push_back(chunk.count);
  EXPECT_EQ(counts, (std::vector<std::uint64_t>{8192, 8192, 3616}));
  ASSERT_EQ(manifest.indexes.size(), 3u);
  EXPECT_EQ(manifest.indexes[2].field_ids, (std::vector<std::uint32_t>{1, 3}));
  EXPECT_TRUE(manifest.indexes[0].field_ids.empty());
  EXPECT_EQ(f.store_check(&rows), "ok\n");
  // A full chunk's JSON is written in runs on several threads; the file is the one pass's frame.
  for (const core::ChunkRef& chunk : manifest.chunks) {
    auto stored = f.run(f.store.get_object(dataset_subpath(kTenant, kDataset, chunk.path))).value();
    ASSERT_TRUE(stored);
    auto records = core::decode_chunk_records(core::decode_chunk(stored->bytes).value());
    ASSERT_TRUE(records);
    EXPECT_EQ(stored->bytes, core::encode_chunk(*records).value().bytes) << chunk.count;
  }
}

// Rows handed over in runs, as the import request hands them: the chunk files go out while the
// postings follow behind, several chunks at a time, and the published postings are still the ones
// the rows give, chunk after chunk in order. The records that come back to be read into again are
// overwritten at once, as the reading overwrites them: none may still be wanted by a chunk's file or
// its postings.
TEST(ImportTest, RowsAddedInRunsPastManyChunksPublishThePostingsTheRowsGive) {
  if (!core::test::has_program("python3") || !core::test::has_program("zstd"))
    GTEST_SKIP() << "python3 and zstd check the stored files";
  ImportFixture f;
  const std::size_t count = (kImportPostingsBehind + 3) * kImportChunkRecords + 77;
  const std::vector<Object> rows = varied_rows(count);
  PendingImport import = f.started("runs-1");
  const auto bin = std::make_shared<ImportRecordBin>();
  {
    ImportChunkFlights flights(*f.engine, import, bin);
    constexpr std::size_t kRun = 1000;
    for (std::size_t at = 0; at < rows.size(); at += kRun) {
      std::vector<core::Record> records;
      for (std::size_t i = at; i < std::min(rows.size(), at + kRun); ++i)
        records.push_back(import_row_record(import.schema, rows[i]).value());
      ASSERT_TRUE(f.run(flights.add(std::move(records), std::nullopt)));
      for (core::Record& used : bin->take(kRun)) {
        used.fields.clear();
        used.fields.insert_or_assign(1, core::CellValue("overwritten"));
        used.record_id = 1;
      }
    }
    ASSERT_TRUE(f.run(flights.settle()));
  }
  EXPECT_EQ(import.chunks.size(), kImportPostingsBehind + 3);
  auto published = f.run(publish_import(*f.engine, std::move(import)));
  ASSERT_TRUE(published) << published.error().to_string();
  EXPECT_EQ(published->record_count, count);
  EXPECT_EQ(f.store_check(&rows), "ok\n");
}

// The datasets that an imported dataset's rows limit are told; when that cannot be done the import
// still stands and a warning says so.
TEST(ImportTest, APublishedImportTellsTheConnectedDatasets) {
  ImportFixture f;
  core::Catalog catalog;
  catalog.connections.emplace(1, test::connection(1, kDataset, 8, core::ConnectionKind::OneToMany));
  ASSERT_TRUE(f.run(store::put_json(f.store, catalog_path(kTenant), catalog)));
  core::RowAccessDoc rules;
  rules.enabled = true;
  rules.field_names = {"Region"};
  const std::string rules_path = dataset_row_access_path(kTenant, kDataset);
  ASSERT_TRUE(f.run(store::put_json(f.store, rules_path, rules)));
  auto listener = f.engine->events().subscribe(f.io.get_executor());

  f.import_rows("told-1", varied_rows(3));
  EXPECT_EQ(test::row_access_told(listener), std::vector<std::uint64_t>{8});

  ASSERT_TRUE(f.run(f.store.put_object(rules_path, "{")));
  core::trace::test::CaptureEvents logged;
  EXPECT_EQ(f.import_rows("told-2", varied_rows(2)).record_count, 2u);
  EXPECT_TRUE(test::row_access_told(listener).empty());
  bool warned = false;
  for (const auto& event : logged.events())
    warned |= event.message == "telling the connected datasets about the import failed";
  EXPECT_TRUE(warned);
}

// The oracle above must see a wrong record, a gap or a wrong posting, or it proves nothing.
TEST(ImportTest, TheCheckerRefusesRowsTheImportDidNotStore) {
  if (!core::test::has_program("python3") || !core::test::has_program("zstd"))
    GTEST_SKIP() << "python3 and zstd check the stored files";
  ImportFixture f;
  std::vector<Object> rows = varied_rows(50);
  f.import_rows("small", rows);
  ASSERT_EQ(f.store_check(&rows), "ok\n");
  struct Case {
    const char* label;
    std::function<void(std::vector<Object>&)> change;
    const char* problem;
  };
  const std::vector<Case> cases = {
      {"a changed value", [](std::vector<Object>& r) { r[3].insert("Region", Value("Elsewhere")); }, "record 4 is "},
      {"a row less", [](std::vector<Object>& r) { r.pop_back(); }, "recordCount 50 and nextRecordId 51 for 49 rows"},
      {"a row more", [](std::vector<Object>& r) { r.push_back(sale("x", 1, "2024-01-01")); }, "not 1 to 51"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<Object> changed = rows;
    c.change(changed);
    const std::string said = f.store_check(&changed).value();
    EXPECT_NE(said.find(c.problem), std::string::npos) << said;
  }
}

TEST(ImportTest, AnImportIdThatCannotNameAFileIsRefusedBeforeAnythingIsReadOrWritten) {
  struct Case {
    std::string id;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {std::string(128, 'a'), true}, {"A-b_9", true},      {std::string(129, 'a'), false}, {"", false},
      {"a.b", false},                {"a b", false},       {"caf\xc3\xa9", false},          {"../x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    ImportFixture f;
    const std::uint64_t writes = f.faults->writes_seen();
    auto begun = f.begin(c.id);
    if (c.accepted) {
      ASSERT_TRUE(begun) << begun.error().to_string();
      f.run(abort_import(*f.engine, std::move(std::get<PendingImport>(*begun))));
      continue;
    }
    ASSERT_FALSE(begun);
    EXPECT_EQ(begun.error().to_string(), "invalid: importId must be 1-128 of [A-Za-z0-9_-]");
    EXPECT_EQ(f.faults->writes_seen(), writes);
  }
}

TEST(ImportTest, OnlySourceDatasetsAreImportedByCallersThatMayMeetAnyDataset) {
  ImportFixture f;
  f.schema.rows.input = core::InputKeys{{"Region"}, "Sales"};
  ASSERT_TRUE(f.run(store::put_json(f.store, dataset_schema_path(kTenant, kDataset), f.schema)));
  const std::uint64_t writes = f.faults->writes_seen();
  auto begun = f.run(import_into_dataset_async(*f.engine, kTenant, kDataset, "copy-1", 0));
  ASSERT_FALSE(begun);
  EXPECT_EQ(begun.error().to_string(),
            "invalid: only source datasets are imported; input rows are upserted by key");
  EXPECT_EQ(f.faults->writes_seen(), writes);
}

// A refused row takes no record id, hidden members are skipped, and an empty row is a record.
TEST(ImportTest, RowsBecomeRecordsNumberedWithoutGaps) {
  ImportFixture f;
  PendingImport import = f.started("rows");
  struct Step {
    Object row;
    const char* refusal;  ///< nullptr: accepted
  };
  const std::vector<Step> steps = {
      {sale("North", 1, "2024-03-05"), nullptr},
      {Object{{"Nope", Value(1)}}, "invalid: row 2: unknown field 'Nope'"},
      {Object{{"Amount", Value("ten")}}, "invalid: row 2: 'Amount' is not a valid Number"},
      {Object{{"Day", Value("soon")}}, "invalid: row 2: 'Day' is not a valid Date"},
      {Object{{"region", Value("x")}}, "invalid: row 2: unknown field 'region'"},
      {Object{{"__rowId", Value(9)}, {"__deleted", Value(true)}, {"Region", Value("South")}}, nullptr},
      {Object{}, nullptr},
      {Object{{"Region", Value(nullptr)}, {"Amount", Value(2)}}, nullptr},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(compact(step.row));
    auto added = f.run(write_import_chunks(*f.engine, import, step.row, std::nullopt));
    if (step.refusal == nullptr) {
      EXPECT_TRUE(added) << added.error().to_string();
    } else {
      ASSERT_FALSE(added);
      EXPECT_EQ(added.error().to_string(), step.refusal);
    }
  }
  ASSERT_EQ(import.pending.size(), 4u);
  EXPECT_EQ(import.next_record_id, 5u);
  std::vector<std::string> stored;
  for (const core::Record& r : import.pending) {
    std::string json;
    core::write_record_json(r, json);
    stored.push_back(json);
  }
  EXPECT_EQ(stored, (std::vector<std::string>{
                        R"({"recordId":1,"version":1,"fields":{"1":"North","2":1.0,"3":"2024-03-05"},"fieldVersions":{"1":1,"2":1,"3":1}})",
                        R"({"recordId":2,"version":1,"fields":{"1":"South"},"fieldVersions":{"1":1}})",
                        R"({"recordId":3,"version":1,"fields":{},"fieldVersions":{}})",
                        R"({"recordId":4,"version":1,"fields":{"2":2},"fieldVersions":{"2":1}})",
                    }));
  f.run(abort_import(*f.engine, std::move(import)));
}

// The batch entry point against the per-row one over seeded rows with refusals here and there: the
// same answer, the same records with the same ids, and a chunk that fills in the middle of a batch
// written before the rows after it are taken.
TEST(ImportTest, ABatchOfRowsIsTakenExactlyAsTheSameRowsOneByOne) {
  struct Outcome {
    std::string answer;  ///< empty: every row accepted
    std::size_t chunks = 0;
    std::uint64_t next_record_id = 0;
    std::vector<std::string> pending;
  };
  auto outcome_of = [](const PendingImport& import, std::string answer) {
    Outcome out{std::move(answer), import.chunks.size(), import.next_record_id, {}};
    for (const core::Record& r : import.pending) {
      std::string json;
      core::write_record_json(r, json);
      out.pending.push_back(std::move(json));
    }
    return out;
  };
  const std::vector<Object> refusals = {
      Object{{"Nope", Value(1)}},
      Object{{"Amount", Value("ten")}},
      Object{{"Day", Value("soon")}},
      Object{{"region", Value("x")}},
  };
  struct Case {
    const char* name;
    std::size_t rows;
    std::size_t refused_at;  ///< rows: none refused
    std::size_t batch;       ///< rows per batch call
  };
  const std::size_t n = kImportChunkRecords;
  const std::vector<Case> cases = {
      {"no rows", 0, 0, 1},
      {"a few rows, none refused", 7, 7, 3},
      {"the first row refused", 5, 0, 5},
      {"a refusal after a chunk filled in the same batch", n + 6, n + 2, n + 6},
      {"the row that fills a chunk refused", n + 1, n - 1, 1000},
      {"two chunks exactly, none refused", 2 * n, 2 * n, 777},
  };
  std::mt19937 random(59);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Object> rows;
    for (std::size_t i = 0; i < c.rows; ++i) {
      if (i == c.refused_at) {
        rows.push_back(refusals[random() % refusals.size()]);
        continue;
      }
      switch (random() % 4) {
        case 0: rows.push_back(Object{{"__rowId", Value(9)}, {"Region", Value("South")}}); break;
        case 1: rows.push_back(Object{{"Region", Value(nullptr)}, {"Amount", Value(double(random() % 100))}}); break;
        default: rows.push_back(sale(random() % 2 ? "North" : "West", double(random() % 1000) / 4, "2024-03-05"));
      }
    }
    ImportFixture f;
    PendingImport one_by_one = f.started("single");
    std::string single_answer;
    for (const Object& row : rows) {
      auto added = f.run(write_import_chunks(*f.engine, one_by_one, row, std::nullopt));
      if (!added) {
        single_answer = added.error().to_string();
        break;
      }
    }
    const Outcome single = outcome_of(one_by_one, single_answer);
    f.run(abort_import(*f.engine, std::move(one_by_one)));

    PendingImport batched = f.started("batched");
    std::string batch_answer;
    for (std::size_t at = 0; at < rows.size() && batch_answer.empty(); at += c.batch) {
      const std::span<const Object> batch(rows.data() + at, std::min(c.batch, rows.size() - at));
      auto added = f.run(write_import_rows(*f.engine, batched, batch));
      if (!added) batch_answer = added.error().to_string();
    }
    const Outcome batch = outcome_of(batched, batch_answer);
    EXPECT_EQ(batch.answer, single.answer);
    EXPECT_EQ(batch.chunks, single.chunks);
    EXPECT_EQ(batch.next_record_id, single.next_record_id);
    EXPECT_EQ(batch.pending, single.pending);
    if (c.refused_at < c.rows) {
      EXPECT_FALSE(batch.answer.empty());
    }
    EXPECT_EQ(batch.chunks * n + batch.pending.size() + 1, batch.next_record_id);
    f.run(abort_import(*f.engine, std::move(batched)));
  }
}

TEST(ImportTest, TheSameImportIdAgainAnswersWithTheRecordedResultAndWritesNothing) {
  ImportFixture f;
  const core::ImportResult first = f.import_rows("nightly-7", varied_rows(10));
  // Other imports since do not change what the id answers.
  f.import_rows("nightly-8", varied_rows(3));
  const std::uint64_t writes = f.faults->writes_seen();
  auto again = f.begin("nightly-7");
  ASSERT_TRUE(again) << again.error().to_string();
  ASSERT_TRUE(std::holds_alternative<AlreadyImported>(*again));
  EXPECT_EQ(std::get<AlreadyImported>(*again).result, first);
  EXPECT_EQ(f.faults->writes_seen(), writes);
}

// Published, but the record never landed: the current manifest still says which import made it.
TEST(ImportTest, APublishedImportWhoseRecordIsMissingIsAnsweredFromTheManifestAndRecorded) {
  ImportFixture f;
  const core::ImportResult first = f.import_rows("lost-record", varied_rows(10));
  ASSERT_TRUE(f.run(f.store.delete_object(dataset_import_path(kTenant, kDataset, "lost-record"))));
  auto again = f.begin("lost-record");
  ASSERT_TRUE(again) << again.error().to_string();
  ASSERT_TRUE(std::holds_alternative<AlreadyImported>(*again));
  EXPECT_EQ(std::get<AlreadyImported>(*again).result, first);
  EXPECT_EQ(f.stored_record("lost-record"), first);
  EXPECT_EQ(f.stored_pins().current, first.manifest_version);
  // The lease was given back: another import begins at once.
  auto other = f.begin("next");
  ASSERT_TRUE(other) << other.error().to_string();
  f.run(abort_import(*f.engine, std::move(std::get<PendingImport>(*other))));
}

// On a store that folds case, "Batch-A" and "batch-a" share one import record: the second must not
// be answered with the first's result.
TEST(ImportTest, AnImportRecordCountsOnlyForExactlyItsId) {
  TempFolder folder;
  auto faults = std::make_shared<store::FaultInjectingStore>(store::SharedFileStore::open(folder.path()).value());
  Importer folded(std::make_shared<store::test::CaseFoldingStore>(faults));
  put_sales_dataset(folded.io, folded.store, sales_schema());
  ASSERT_TRUE(folded.import("Batch-A", {sale("North", 1, "2024-03-05")}));

  const std::uint64_t writes = faults->writes_seen();
  auto other = folded.import("batch-a", {sale("South", 2, "2024-03-05")});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().to_string(), "invalid: import record of 'batch-a' belongs to import 'Batch-A'");
  EXPECT_EQ(faults->writes_seen(), writes);
}

TEST(ImportTest, ASecondRequestWithTheSameIdWhileTheFirstIsFillingIsBusy) {
  EngineSettings settings;
  settings.lease_wait = 0s;
  ImportFixture f(settings);
  PendingImport first = f.started("same");
  ASSERT_TRUE(f.run(write_import_chunks(*f.engine, first, sale("North", 1, "2024-03-05"), std::nullopt)));
  auto second = f.begin("same");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, EngineError::Kind::Busy);
  EXPECT_EQ(second.error().to_string(), "busy: " + dataset_lease_path(kTenant, kDataset));
  ASSERT_TRUE(f.run(publish_import(*f.engine, std::move(first))));
  EXPECT_EQ(f.stored_manifest(12).value().record_count, 1u);
}

// The second request waits for the lease; meanwhile the first publishes and yet another import
// publishes after it, so the current manifest no longer names the id: only the import record,
// read again under the lease, tells the second that its rows are in.
TEST(ImportTest, ARequestThatWaitedForTheLeaseFindsTheImportItsTwinPublishedMeanwhile) {
  ImportFixture f;
  PendingImport first = f.started("twin");
  f.add_all(first, varied_rows(5));

  asio::io_context io;
  auto racing = std::make_shared<RacingStore>(store::SharedFileStore::open(f.folder.path()).value());
  store::DocumentStore docs = store::DocumentStore::routed(std::make_shared<store::TenantRouter>(racing),
                                                           std::make_shared<qvr::platform::BlockingPool>(2));
  Engine second(docs, EngineSettings{}, f.clock);
  racing->watched = dataset_lease_path(kTenant, kDataset);
  racing->races = 1;
  racing->after_read = [&](store::ObjectStore&) {
    EXPECT_TRUE(f.run(publish_import(*f.engine, std::move(first))));
    f.import_rows("after-twin", varied_rows(2));
  };
  auto begun = run_on(io, import_into_dataset(second, kTenant, kDataset, "twin", 0));
  ASSERT_TRUE(begun) << begun.error().to_string();
  ASSERT_TRUE(std::holds_alternative<AlreadyImported>(*begun)) << "the rows of 'twin' would be imported twice";
  EXPECT_EQ(std::get<AlreadyImported>(*begun).result, f.stored_record("twin").value());
  EXPECT_EQ(f.stored_pins().current, 13u);
}

TEST(ImportTest, AnAbandonedImportClosesItsVersionAndLeavesTheDatasetAsItWas) {
  ImportFixture f;
  PendingImport import = f.started("given-up");
  f.add_all(import, varied_rows(kImportChunkRecords + 1));
  ASSERT_EQ(f.files_under("gen3/chunks").size(), 1u);
  f.run(abort_import(*f.engine, std::move(import)));

  const core::Pins pins = f.stored_pins();
  EXPECT_EQ(pins.current, 11u);
  EXPECT_EQ(pins.next_version, 13u);
  EXPECT_TRUE(core::is_tombstone(f.stored_manifest(12).value()));
  EXPECT_FALSE(f.stored_record("given-up"));
  if (auto said = f.store_check()) {
    EXPECT_EQ(*said, "ok\n");
  }

  // The lease is free at once, and the next import takes the next numbers.
  const std::vector<Object> rows = varied_rows(3);
  const core::ImportResult next = f.import_rows("given-up", rows);
  EXPECT_EQ(next, (core::ImportResult{kDataset, "given-up", 4, 13, 1, 3}));
  if (auto said = f.store_check(&rows)) {
    EXPECT_EQ(*said, "ok\n");
  }
}

TEST(ImportTest, AnImportWhoseLeaseRanOutAddsNoRowAndPublishesNothing) {
  ImportFixture f;
  PendingImport import = f.started("slow");
  ASSERT_TRUE(f.run(write_import_chunks(*f.engine, import, sale("North", 1, "2024-03-05"), std::nullopt)));
  f.clock->advance(f.engine->settings().lease_ttl);
  auto added = f.run(write_import_chunks(*f.engine, import, sale("South", 2, "2024-03-05"), std::nullopt));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().to_string(), "concurrent update: lost the import lease");
  EXPECT_EQ(import.next_record_id, 2u);

  auto published = f.run(publish_import(*f.engine, std::move(import)));
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error().kind, EngineError::Kind::ConcurrentUpdate);
  EXPECT_EQ(f.stored_pins().current, 11u);
  EXPECT_TRUE(core::is_tombstone(f.stored_manifest(12).value()));
  EXPECT_FALSE(f.stored_record("slow"));
}

// Runs of parsed records ask the lease before they are taken, and before a refusal is answered.
TEST(ImportTest, RecordsAddedInRunsAfterTheLeaseRanOutAreNotTaken) {
  for (const bool with_refusal : {false, true}) {
    SCOPED_TRACE(with_refusal ? "with a refusal" : "records only");
    ImportFixture f;
    PendingImport import = f.started("slow-runs");
    std::vector<core::Record> records;
    for (const Object& row : varied_rows(3)) records.push_back(import_row_record(import.schema, row).value());
    ImportChunkFlights flights(*f.engine, import);
    ASSERT_TRUE(f.run(flights.add(records, std::nullopt)));
    EXPECT_EQ(import.next_record_id, 4u);
    f.clock->advance(f.engine->settings().lease_ttl);
    auto added = f.run(flights.add(records, with_refusal ? std::optional<std::string>("no") : std::nullopt));
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().to_string(), "concurrent update: lost the import lease");
    EXPECT_EQ(import.next_record_id, 4u);
    EXPECT_EQ(import.pending.size(), 3u);
    ASSERT_TRUE(f.run(flights.settle()));
    auto published = f.run(publish_import(*f.engine, std::move(import)));
    ASSERT_FALSE(published);
    EXPECT_EQ(published.error().kind, EngineError::Kind::ConcurrentUpdate);
    EXPECT_EQ(f.stored_pins().current, 11u);
  }
}

// The last chunk's file and the index files are written side by side at publication; a failure
// of either publishes nothing and answers with the store's error, the chunk's first when both fail.
TEST(ImportTest, APublicationWhoseLastFilesCannotBeWrittenPublishesNothing) {
  const struct {
    std::vector<std::string> failing;
    std::string answer;
  } cases[] = {
      {{"*/chunks/*"}, "/chunks/"},
      {{"*/index/*"}, "/index/"},
      {{"*/index/*", "*/chunks/*"}, "/chunks/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer + " of " + std::to_string(c.failing.size()));
    ImportFixture f;
    PendingImport import = f.started("half");
    f.add_all(import, varied_rows(5));
    for (std::size_t i = 0; i < c.failing.size(); ++i)
      f.faults->add_hook({"fails " + std::to_string(i), c.failing[i], store::HookPoint::When::Before,
                          store::HookPoint::Action::Fail, 0});
    auto published = f.run(publish_import(*f.engine, std::move(import)));
    ASSERT_FALSE(published);
    EXPECT_EQ(published.error().kind, EngineError::Kind::Store);
    EXPECT_NE(published.error().to_string().find(c.answer), std::string::npos) << published.error().to_string();
    EXPECT_EQ(f.stored_pins().current, 11u);
    EXPECT_TRUE(core::is_tombstone(f.stored_manifest(12).value()));
    EXPECT_FALSE(f.stored_record("half"));
  }
}

// What a read-through dataset publishes: no rows, one empty index per filter.
TEST(ImportTest, AnImportOfNoRowsPublishesAnEmptyGenerationWithoutChunkFiles) {
  ImportFixture f;
  const std::string id = "live-0f3c9d2b7a4e4f5c8d1e2a3b4c5d6e7f";
  const core::ImportResult result = f.import_rows(id, {});
  EXPECT_EQ(result, (core::ImportResult{kDataset, id, 3, 12, 1, 0}));
  const core::DatasetManifest manifest = f.stored_manifest(12).value();
  EXPECT_TRUE(manifest.chunks.empty());
  EXPECT_EQ(manifest.record_count, 0u);
  EXPECT_EQ(manifest.next_record_id, 1u);
  EXPECT_EQ(manifest.next_seq, 1u);
  EXPECT_EQ(manifest.commit_id.size(), 32u);
  EXPECT_EQ(manifest.commit_id.find_first_not_of("0123456789abcdef"), std::string::npos);
  std::vector<std::string> paths;
  for (const auto& index : manifest.indexes) paths.push_back(index.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"gen3/index/1/1/postings.bin", "gen3/index/2/1/postings.bin",
                                             "gen3/index/3/1/postings.bin"}));
  EXPECT_TRUE(f.files_under("gen3/chunks").empty());
  const std::vector<Object> none;
  if (auto said = f.store_check(&none)) {
    EXPECT_EQ(*said, "ok\n");
  }
}

// Fails the first `failures` writes of import records.
class FlakyImportRecords final : public store::ForwardingStore {
 public:
  FlakyImportRecords(std::shared_ptr<store::ObjectStore> inner, int failures)
      : store::ForwardingStore("FlakyImportRecords", std::move(inner)), failures_(failures) {}
  std::expected<store::PutResult, store::ObjectStoreError> put(const store::ObjectPath& path, std::string_view bytes,
                                                               const store::PutMode& mode) override {
    if (path.as_str().find("/imports/") != std::string_view::npos && failures_.fetch_sub(1) > 0)
      return std::unexpected(store::ObjectStoreError::generic("FlakyImportRecords", "the share went away"));
    return inner().put(path, bytes, mode);
  }

 private:
  std::atomic<int> failures_;
};

// The record goes down before the pins move: a record write that fails once must not fail the
// import; when every attempt fails nothing is published, and a repeat imports the rows anew.
TEST(ImportTest, TheImportRecordIsWrittenWithAFewAttemptsBeforeThePinsMove) {
  for (int failures : {0, kImportRecordAttempts - 1, kImportRecordAttempts}) {
    SCOPED_TRACE(failures);
    TempFolder folder;
    Importer importer(std::make_shared<FlakyImportRecords>(store::SharedFileStore::open(folder.path()).value(), failures));
    put_sales_dataset(importer.io, importer.store, sales_schema());
    const std::vector<Object> rows = {sale("North", 1, "2024-03-05")};
    auto published = importer.import("flaky", rows);
    core::ImportResult want{kDataset, "flaky", 3, 12, 1, 1};
    if (failures < kImportRecordAttempts) {
      ASSERT_TRUE(published) << published.error().to_string();
      EXPECT_EQ(*published, want);
    } else {
      ASSERT_FALSE(published);
      EXPECT_EQ(published.error().kind, EngineError::Kind::Store);
      EXPECT_EQ(importer.run(load_dataset_pins(importer.engine, kTenant, kDataset)).value().current, 11u);
      want = core::ImportResult{kDataset, "flaky", 4, 13, 1, 1};
      EXPECT_EQ(importer.import("flaky", rows), want);
    }
    // A repeat finds the one publication without importing again.
    EXPECT_EQ(importer.import("flaky", rows), want);
    EXPECT_EQ(importer.run(load_dataset_pins(importer.engine, kTenant, kDataset)).value().current,
              want.manifest_version);
  }
}

TEST(ImportTest, ARecordWriteWhoseAnswerWasLostCountsAsWritten) {
  ImportFixture f;
  f.faults->add_hook({"lost", "*/imports/*", store::HookPoint::When::After, store::HookPoint::Action::Fail, 0});
  const core::ImportResult result = f.import_rows("echo", varied_rows(4));
  EXPECT_EQ(result, (core::ImportResult{kDataset, "echo", 3, 12, 1, 4}));
  EXPECT_EQ(f.stored_record("echo"), result);
  EXPECT_EQ(f.stored_pins().current, 12u);
}

// The importer's pins write lands but its answer is lost, as when the process dies right after it;
// another import publishes; the current manifest no longer names the id, and only the record
// written before the pins moved says the rows are in.
TEST(ImportTest, AnImportThatStoppedOnceItsPinsMovedIsAnsweredByItsRecordAfterAnotherImportPublished) {
  ImportFixture f;
  f.faults->add_hook({"lost", "*/pins.json", store::HookPoint::When::After, store::HookPoint::Action::Fail, 1});
  const std::vector<Object> rows = varied_rows(6);
  PendingImport first = f.started("first");
  f.add_all(first, rows);
  auto stopped = f.run(publish_import(*f.engine, std::move(first)));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, EngineError::Kind::Store);
  ASSERT_EQ(f.stored_pins().current, 12u);

  const core::ImportResult rival = f.import_rows("rival", varied_rows(2));
  ASSERT_EQ(rival.manifest_version, 13u);

  const std::uint64_t writes = f.faults->writes_seen();
  auto again = f.begin("first");
  ASSERT_TRUE(again) << again.error().to_string();
  ASSERT_TRUE(std::holds_alternative<AlreadyImported>(*again)) << "the rows of 'first' would be published twice";
  EXPECT_EQ(std::get<AlreadyImported>(*again).result, (core::ImportResult{kDataset, "first", 3, 12, 1, 6}));
  EXPECT_EQ(f.faults->writes_seen(), writes);
  EXPECT_EQ(f.stored_pins().current, 13u);
}

// The pins write fails before it reaches the store, and the importer cannot tell whether it
// landed: its record names a version that never became current, which answers nobody.
TEST(ImportTest, ARecordOfAVersionNeverPublishedIsReplacedByTheNextAttempt) {
  ImportFixture f;
  f.faults->add_hook({"lost", "*/pins.json", store::HookPoint::When::Before, store::HookPoint::Action::Fail, 1});
  PendingImport first = f.started("retry");
  f.add_all(first, varied_rows(9));
  ASSERT_FALSE(f.run(publish_import(*f.engine, std::move(first))));
  ASSERT_EQ(f.stored_record("retry"), (core::ImportResult{kDataset, "retry", 3, 12, 1, 9}));
  ASSERT_EQ(f.stored_pins().current, 11u);

  const std::vector<Object> rows = varied_rows(2);
  const core::ImportResult again = f.import_rows("retry", rows);
  EXPECT_EQ(again, (core::ImportResult{kDataset, "retry", 4, 13, 1, 2}));
  EXPECT_EQ(f.stored_record("retry"), again);
  EXPECT_TRUE(core::is_tombstone(f.stored_manifest(12).value()));
  EXPECT_EQ(f.stored_pins().current, 13u);
  if (auto said = f.store_check(&rows)) {
    EXPECT_EQ(*said, "ok\n");
  }
}

// Another request with the id (one that took over after this one's lease ran out) writes the
// record first: this one stops before its pins move, so that at most one of the two publishes.
TEST(ImportTest, ARecordWrittenMeanwhileByAnotherRequestWithTheIdStopsThePublication) {
  struct Case {
    const char* label;
    bool stale_record_first;  ///< a record of an attempt that never published is there at the begin
  };
  for (const Case c : {Case{"no record at the begin", false}, Case{"a stale record at the begin", true}}) {
    SCOPED_TRACE(c.label);
    ImportFixture f;
    const std::string path = dataset_import_path(kTenant, kDataset, "dup");
    if (c.stale_record_first) {
      ASSERT_TRUE(f.run(store::put_json(f.store, path, core::ImportResult{kDataset, "dup", 3, 40, 1, 1})));
    }
    PendingImport import = f.started("dup");
    f.add_all(import, varied_rows(3));
    const core::ImportResult other{kDataset, "dup", 9, 99, 1, 5};
    ASSERT_TRUE(f.run(store::put_json(f.store, path, other)));

    auto published = f.run(publish_import(*f.engine, std::move(import)));
    ASSERT_FALSE(published);
    EXPECT_EQ(published.error().to_string(), "concurrent update: import 'dup' was recorded by another writer");
    EXPECT_EQ(f.stored_pins().current, 11u);
    EXPECT_TRUE(core::is_tombstone(f.stored_manifest(12).value()));
    EXPECT_EQ(f.stored_record("dup"), other);
  }
}

}  // namespace
}  // namespace tabrix::engine::import_test
