// Gathering a library's report into a report file's content, over a real engine in a temporary
// folder: which datasets travel and under which names, the rows and audit the caller's restriction
// lets through (none without one), the run log, the connections and summary calculations among the
// exported datasets, the connection settings of a binding and the refresh state; and the file
// streamed from the same export: the whole file's members and bytes, rows written in bounded
// pieces, "manifest.json" last with every row count, the sink's first failure ending it.
#include "tabrix-qvrr/report_export.hpp"
#include "tabrix-qvrr/report_stream.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/source/connection.hpp"
#include "tabrix-core/source/dataset_binding.hpp"
#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-engine/catalog/desktop_connections.hpp"
#include "tabrix-engine/catalog/summary_calcs.hpp"
#include "tabrix-engine/commits/commit_queue.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/datasets/writeback_audit.hpp"
#include "tabrix-engine/live/runs.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-qvrr/writer.hpp"
#include "tabrix-testing/engine_fixture.hpp"
#include "tabrix-testing/json_test_support.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/stored_datasets.hpp"
#include "tabrix-testing/temp_folder.hpp"
#include "tabrix-testing/writeback_fixtures.hpp"

namespace tabrix::qvrr::report_export_test {
namespace {

namespace json = core::json;
using core::test::parsed;

// Some expectations spell this number out, such as the path "u7/connections/c1.json" and the
// "workspaceId":7 of a stored connection, so a new value has to be carried into those texts too.
constexpr std::uint64_t kTenant = 7;
constexpr std::uint64_t kReport = 40;

using Restrictions = std::unordered_map<std::uint64_t, ReaderRestriction>;

ReaderRestriction reading(core::RowFilter rows) {
  ReaderRestriction restriction;
  restriction.rows = std::move(rows);
  return restriction;
}

const core::RowFilter kEveryRow = core::AllRows{};

json::Object region_row(std::string region, std::string n) {
  json::Object row;
  row.insert("Region", json::Value(std::move(region)));
  row.insert("N", json::Value(std::move(n)));
  return row;
}

// Each row's N is the number of rows before it, taken before the row is added: {"EU", "US"} gives
// N "0" and "1".
std::vector<json::Object> region_rows(std::initializer_list<const char*> regions) {
  std::vector<json::Object> rows;
  for (const char* region : regions) rows.push_back(region_row(region, std::to_string(rows.size())));
  return rows;
}

// A binding that the file carries the rows of, whatever else the narrowing for the file changes.
core::DatasetBinding kept_in_document() {
  core::DatasetBinding binding;
  binding.home = core::BindingHome::Document;
  return binding;
}

// `embedded` is the copy of the connection's settings that the binding carries beside its id;
// nullopt means the id alone. The home stays at its default, so tests can compare an exported
// binding with a freshly built one.
core::DatasetBinding local_query(std::string connection_id, std::optional<core::PortableConnection> embedded) {
  core::DatasetBinding binding;
  binding.source = core::QuerySource{core::LocalConnection{std::move(connection_id), std::move(embedded)}, {}, {}};
  return binding;
}

// Gives one text per row in row order. A row that is no object, lacks the member or holds
// something other than text shows up as "?", so it fails a comparison instead of shortening the
// list.
std::vector<std::string> texts_of(const ReportFileDataset& dataset, std::string_view member) {
  std::vector<std::string> texts;
  for (const json::Value& row : dataset.rows) {
    const json::Value* cell = row.if_object() == nullptr ? nullptr : row.if_object()->find(member);
    const auto text = cell == nullptr ? std::nullopt : cell->if_text();
    texts.emplace_back(text ? *text : "?");
  }
  return texts;
}

std::vector<std::string> names_of(const ReportFile& file) {
  std::vector<std::string> names;
  for (const ReportFileDataset& d : file.datasets) names.push_back(d.schema.name);
  return names;
}

// A missing or non-numeric member gives the largest 64-bit value and not 0, so a check for 0, such
// as the one on "reportId", cannot pass merely because the member is absent.
std::uint64_t unsigned_member(const json::Value& value, std::string_view name) {
  const json::Value* member = value.if_object() == nullptr ? nullptr : value.if_object()->find(name);
  const std::uint64_t* number = member == nullptr ? nullptr : member->if_unsigned();
  return number == nullptr ? ~std::uint64_t{0} : *number;
}

core::WritebackAuditEntry audit_entry(std::uint32_t row_index, const core::UtcDateTime& at) {
  core::WritebackAuditEntry entry = core::test::full_audit_entry();
  entry.row_index = row_index;
  entry.at = at;
  return entry;
}

// What the sink was handed, member by member.
struct SunkMember {
  std::string name;
  std::string bytes;
  bool streamed = false;
  std::vector<std::size_t> pieces;  // the sizes of the writes into a streamed member
};

// Plays the receiving end of a stream: it copies the names and bytes it is handed, and can refuse
// one chosen call. Each method asks `failing` first, so a refused call leaves nothing in
// `members`, and what is there afterwards is exactly what was accepted.
class CollectingSink final : public ReportMemberSink {
 public:
  std::vector<SunkMember> members;
  // The call (counted from 1 over every call) that fails; 0: none.
  int fail_at = 0;

  boost::asio::awaitable<Done> add_file(std::string_view name, std::string_view bytes) override {
    if (failing()) co_return std::unexpected(std::string("the download was closed"));
    members.push_back({std::string(name), std::string(bytes), false, {}});
    co_return Done{};
  }
  boost::asio::awaitable<Done> start_entry(std::string_view name) override {
    if (failing()) co_return std::unexpected(std::string("the download was closed"));
    members.push_back({std::string(name), {}, true, {}});
    co_return Done{};
  }
  // Appends to the newest member, so `start_entry` has to come first; with no member yet, `back()`
  // on the empty vector would be undefined.
  boost::asio::awaitable<Done> write(std::string_view bytes) override {
    if (failing()) co_return std::unexpected(std::string("the download was closed"));
    members.back().bytes.append(bytes);
    members.back().pieces.push_back(bytes.size());
    co_return Done{};
  }

 private:
  // Counts the call as well as testing it, so each sink method must ask exactly once. Counting
  // starts at 1, which is why a `fail_at` of 0 matches nothing. Only the one call fails: a writer
  // that carried on afterwards would succeed again, and its later members would show up in
  // `members`.
  bool failing() { return ++calls_ == fail_at; }
  int calls_ = 0;
};

// Seeds a store through the `put_` helpers and then exports the report in one of two ways:
// `export_report` and `exported` gather a whole ReportFile, `streamed` sends it to a
// CollectingSink. `run` drives a coroutine to its result, so each step has finished before the
// next begins. Ids in a report's manifest need not exist in the store, which some tests rely on.
class ReportExportTest : public ::testing::Test, protected engine::test::EngineFixture {
 protected:
  // Dataset `id` ("D{id}") of the text fields Region and N, `rows` as its current version, then
  // `binding`.
  void put_dataset(std::uint64_t id, std::vector<json::Object> rows,
                   const core::DatasetBinding& binding = kept_in_document()) {
    auto stored = run(engine::test::store_text_dataset(*engine, kTenant, id, {"Region", "N"}, false, std::move(rows)));
    ASSERT_TRUE(stored) << stored.error().to_string();
    change_schema(id, [&](core::DatasetSchema& schema) { schema.binding = binding; });
  }
  // Loads the schema, lets `change` edit it in place and puts the whole document back at its path,
  // so the dataset must have been stored before. The rows are not touched: a dataset can be marked
  // deleted or given another binding while its data stays.
  template <class Change>
  void change_schema(std::uint64_t id, Change change) {
    auto schema = run(engine::load_dataset_schema(*engine, kTenant, id));
    ASSERT_TRUE(schema) << schema.error().to_string();
    change(*schema);
    ASSERT_TRUE(run(store::put_json(store, engine::dataset_schema_path(kTenant, id), *schema)));
  }
  void store_report(std::vector<std::uint64_t> datasets, const json::Value& definition,
                    std::vector<core::DatasetRef> references = {}, std::uint64_t report = kReport) {
    engine::ReportManifest manifest;
    manifest.version = 1;
    manifest.report_id = report;
    manifest.name = "Report";
    manifest.dataset_ids = std::move(datasets);
    manifest.references = std::move(references);
    put_report(kTenant, manifest, definition);
  }
  void put_audit(std::uint64_t dataset, std::vector<core::WritebackAuditEntry> entries) {
    ASSERT_TRUE(run(engine::append_writeback_audit(*engine, kTenant, dataset, std::move(entries))));
  }
  // A run is filed here under a dataset or under a report, with 0 for the other. The stored record
  // is returned because its id is what the tests look for in the log. EXPECT is used since the
  // ASSERT macros need a function that returns void.
  core::RunLog put_run(std::uint64_t dataset, std::uint64_t report, std::int64_t started) {
    core::RunLog log;
    log.dataset_id = dataset;
    log.report_id = report;
    log.started_at = core::test::utc(started);
    auto made = run(engine::create_run_record(*engine, kTenant, log));
    EXPECT_TRUE(made);
    return made ? *made : log;
  }
  void put_catalog(const core::Catalog& catalog) {
    ASSERT_TRUE(run(engine::test::store_catalog(*engine, kTenant, catalog)));
  }
  void put_bytes(const std::string& path, std::string bytes) {
    ASSERT_TRUE(run(store.put_object(path, std::move(bytes))));
  }
  std::expected<ReportFile, engine::EngineError> export_report(const Restrictions& rows,
                                                               std::uint64_t report = kReport) {
    return run(build_report_export(engine, kTenant, report, rows));
  }
  // The sink's members, and the streaming's outcome.
  std::pair<std::expected<void, std::string>, CollectingSink> streamed(const Restrictions& rows, int fail_at = 0) {
    CollectingSink sink;
    sink.fail_at = fail_at;
    // Three steps, each consuming the result of the one before: open the export, plan the stream,
    // write it to the sink. If one of the first two fails, the outcome carries its own text, so a
    // test waiting for the sink's failure text cannot take it for that.
    auto opened = run(open_report_export(engine, kTenant, kReport, rows));
    EXPECT_TRUE(opened) << opened.error().to_string();
    if (!opened) return {std::unexpected(std::string("not opened")), std::move(sink)};
    auto planned = plan_report_stream(std::move(*opened));
    EXPECT_TRUE(planned) << planned.error().to_string();
    if (!planned) return {std::unexpected(std::string("not planned")), std::move(sink)};
    auto done = run(stream_report_file(std::move(*planned), sink));
    return {std::move(done), std::move(sink)};
  }
  ReportFile exported(const Restrictions& rows, std::uint64_t report = kReport) {
    auto file = export_report(rows, report);
    EXPECT_TRUE(file) << file.error().to_string();
    return file ? std::move(*file) : ReportFile{};
  }
};

TEST_F(ReportExportTest, AMissingReportIsNotFound) {
  auto file = export_report({});
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().kind, engine::EngineError::Kind::NotFound);
}

TEST_F(ReportExportTest, DeletedDatasetsAreLeftOutAndTheFirstElementNamingADatasetDecidesItsName) {
  put_dataset(1, region_rows({"EU"}));
  put_dataset(2, region_rows({"US"}));
  put_dataset(3, region_rows({"EU"}));
  change_schema(3, [](core::DatasetSchema& schema) { schema.deleted = true; });
  // The ids of these two runs are the ones expected in the log. The runs of dataset 3, deleted,
  // and dataset 9, not stored at all, start later and must be missing from it.
  const std::uint64_t of_one = put_run(1, 0, 1000).run_log_id;
  const std::uint64_t of_report = put_run(0, kReport, 1001).run_log_id;
  put_run(3, 0, 1002);
  put_run(9, 0, 1003);
  // The manifest's order 1, 9, 3, 2 decides the order in the file, less the two that are gone. The
  // first element for dataset 1 has a number as its name, so the stored name "D1" is used and the
  // later "Sales" is not tried. The id -3 matches no dataset and is passed over.
  store_report({1, 9, 3, 2}, parsed(R"({"datasets":[
    {"datasetId":1,"datasetName":5},{"datasetId":1,"datasetName":"Sales"},
    {"datasetName":"Costs","datasetId":2},{"datasetId":9,"datasetName":"Gone"},{"datasetId":-3}]})"));

  const ReportFile file = exported({{1, reading(kEveryRow)}, {2, reading(kEveryRow)}, {3, reading(kEveryRow)}});
  ASSERT_EQ(names_of(file), (std::vector<std::string>{"D1", "Costs"}));
  EXPECT_EQ(file.datasets[0].schema.dataset_id, 1u);
  EXPECT_EQ(texts_of(file.datasets[1], "Region"), (std::vector<std::string>{"US"}));
  std::vector<std::uint64_t> runs;
  for (const json::Value& entry : file.run_log) runs.push_back(unsigned_member(entry, "runLogId"));
  EXPECT_EQ(runs, (std::vector<std::uint64_t>{of_one, of_report}));
  // The document is the one prepared for a file.
  EXPECT_EQ(unsigned_member(file.report, "reportId"), 0u);
}

TEST_F(ReportExportTest, ReferencesAreNamedByTheFirstElementThatReadsAsThem) {
  const core::DatasetRef remote{core::BindingHome::Web, 5, 11};
  const core::DatasetRef nearby{core::BindingHome::Local, 6, 12};
  const core::DatasetRef unnamed{core::BindingHome::Web, 5, 13};
  // A reference reads both as an object and as a list, so ["local",6,12] is the first element for
  // `nearby`. Its name is no text, which gives the fallback "Dataset" rather than "Later".
  // `unnamed` has no element and falls back too, so two datasets may share a name.
  store_report({}, parsed(R"({"datasets":[
    {"dataset":"no reference","datasetName":"Wrong"},
    {"datasetName":"Remote","dataset":{"home":"web","workspaceId":5,"datasetId":11}},
    {"dataset":["local",6,12],"datasetName":3},
    {"dataset":{"home":"local","workspaceId":6,"datasetId":12},"datasetName":"Later"},
    {"datasetName":"Dangling"}]})"),
               {remote, nearby, unnamed});

  const ReportFile file = exported({});
  ASSERT_EQ(names_of(file), (std::vector<std::string>{"Remote", "Dataset", "Dataset"}));
  const core::DatasetRef expected[] = {remote, nearby, unnamed};
  for (std::size_t i = 0; i < file.datasets.size(); ++i) {
    const ReportFileDataset& d = file.datasets[i];
    SCOPED_TRACE(d.schema.name);
    EXPECT_EQ(d.schema.dataset_id, 0u);
    EXPECT_EQ(d.schema.binding.home, expected[i].home);
    EXPECT_EQ(d.schema.binding.workspace_id, expected[i].workspace_id);
    EXPECT_EQ(d.schema.binding.dataset_id, expected[i].dataset_id);
    EXPECT_TRUE(d.rows.empty());
    EXPECT_TRUE(d.writeback_audit.empty());
    EXPECT_FALSE(d.as_of);
    EXPECT_TRUE(d.refresh.is_default());
  }
}

TEST_F(ReportExportTest, RowsAreEveryLiveRecordOfOneVersionAcrossPages) {
  std::vector<json::Object> rows;
  // Each row has its own N, so a row lost, repeated or out of order where two pages meet changes
  // the list compared below.
  for (int i = 0; i < 12'001; ++i) rows.push_back(region_row(i % 3 == 0 ? "EU" : "US", std::to_string(i)));
  put_dataset(1, rows);
  core::Operation deletion;
  deletion.operation_id = "d";
  deletion.dataset_id = 1;
  // Record ids start at 1, so record 5001 is the row with N "5000". That is the value left out of
  // the expected list, and the row now at index 5000 is record 5002.
  deletion.record_id = 5001;
  deletion.delete_record = true;
  ASSERT_TRUE(run(engine::commit_dataset(engine, kTenant, 1, {deletion}, std::nullopt, 1, false)));
  store_report({1}, parsed(R"({"datasets":[{"datasetId":1,"datasetName":"Sales"}]})"));

  const ReportFile file = exported({{1, reading(kEveryRow)}});
  ASSERT_EQ(file.datasets.size(), 1u);
  const std::vector<json::Value>& got = file.datasets[0].rows;
  ASSERT_EQ(got.size(), 12'000u);
  std::vector<std::string> expected;
  for (int i = 0; i < 12'001; ++i)
    if (i != 5000) expected.push_back(std::to_string(i));
  EXPECT_EQ(texts_of(file.datasets[0], "N"), expected);
  std::vector<std::string> keys;
  for (const json::Member& member : *got[0].if_object()) keys.emplace_back(std::string_view(member.name));
  EXPECT_EQ(keys, (std::vector<std::string>{"__rowId", "__version", "Region", "N"}));
  EXPECT_EQ(unsigned_member(got[5000], "__rowId"), 5002u);
}

TEST_F(ReportExportTest, ACallerGetsTheRowsItMayReadAndTheAuditOnlyOfWhatItReadsWhole) {
  const std::vector<json::Object> rows = region_rows({"EU", "US", "EU", "APAC"});
  // All four datasets hold the same rows and audit entries, so a difference between them in the
  // export comes from the restrictions.
  for (std::uint64_t id : {1, 2, 3, 4}) {
    put_dataset(id, rows);
    put_audit(id, {audit_entry(0, core::test::may_first(1)), audit_entry(1, core::test::may_first(2))});
  }
  store_report({1, 2, 3, 4}, parsed(R"({"kind":"dashboard"})"));
  // 1 is read as a reader of region EU; 2 whole; 3 is refused; 4 has no entry at all.
  const Restrictions restrictions{{1, reading(core::ValueRules{{{{"Region", {"EU"}}}}})},
                                  {2, reading(kEveryRow)},
                                  {3, reading(core::NoRows{})}};
  const ReportFile file = exported(restrictions);
  ASSERT_EQ(file.datasets.size(), 4u);
  const std::vector<std::string> eu{"EU", "EU"};
  const std::vector<std::string> all{"EU", "US", "EU", "APAC"};
  EXPECT_EQ(texts_of(file.datasets[0], "Region"), eu);
  EXPECT_EQ(texts_of(file.datasets[1], "Region"), all);
  EXPECT_TRUE(file.datasets[2].rows.empty());
  EXPECT_TRUE(file.datasets[3].rows.empty());
  // The reader of region EU gets two rows but no audit. The entries are held back as a whole once
  // some rows are, and are not filtered by region.
  const std::size_t audits[] = {0, 2, 0, 0};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(file.datasets[i].writeback_audit.size(), audits[i]) << i;

  // The file itself, zipped and read back by Python.
  if (!core::test::has_program("python3")) GTEST_SKIP() << "python3 is not installed";
  auto members = write_report_file(file);
  ASSERT_TRUE(members);
  core::test::TempFolder folder;
  std::string names;
  for (std::size_t i = 0; i < members->size(); ++i) {
    // Member names hold slashes, so the bytes are saved as m0, m1 and so on, with the names listed
    // one per line in the same order. The script pairs the two by position, so the "m{}" here and
    // its 'm%d' have to stay alike.
    folder.write(fmt::format("m{}", i), (*members)[i].bytes);
    names += (*members)[i].name + "\n";
  }
  folder.write("names", names);
  // The script builds the archive from those files, reopens it and finds each dataset's folder by
  // its schema.json. Rows or audit that are absent count as empty. Sorted keys and compact
  // separators make the printed JSON a fixed text, which can be compared whole, together with the
  // newline that print adds.
  const auto script = folder.write("read.py", R"py(
import json, os, sys, zipfile
folder = sys.argv[1]
names = [n for n in open(os.path.join(folder, 'names'), encoding='utf-8').read().split('\n') if n]
path = os.path.join(folder, 'export.qvrr')
with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as z:
    for i, n in enumerate(names):
        z.writestr(n, open(os.path.join(folder, 'm%d' % i), 'rb').read())
out = {}
with zipfile.ZipFile(path) as z:
    listed = z.namelist()
    for n in listed:
        if not n.endswith('/schema.json'):
            continue
        d = n[:-len('schema.json')]
        rows = z.read(d + 'rows.ndjson').decode('utf-8').splitlines() if d + 'rows.ndjson' in listed else []
        audit = [m for m in listed if m.startswith(d + 'writeback-audit/')]
        out[json.loads(z.read(n))['name']] = {
            'regions': [json.loads(r)['Region'] for r in rows if r.strip()],
            'audit': sum(len([l for l in z.read(m).decode('utf-8').splitlines() if l.strip()]) for m in audit),
        }
print(json.dumps(out, sort_keys=True, separators=(',', ':')))
)py");
  const auto said = core::test::run_program("python3 '" + script.string() + "' '" + folder.path().string() + "'");
  ASSERT_TRUE(said);
  EXPECT_EQ(*said,
            R"({"D1":{"audit":0,"regions":["EU","EU"]},"D2":{"audit":2,"regions":["EU","US","EU","APAC"]},)"
            R"("D3":{"audit":0,"regions":[]},"D4":{"audit":0,"regions":[]}})"
            "\n");
}

TEST(ReaderRestrictionTest, UnrestrictedOnlyWhenEveryRowIsLetBy) {
  const core::ValueRule eu{{"Region", {"EU"}}};
  const core::ValueRule any_region{{"Region", {"*"}}};
  core::KeySet keys;
  keys.key_fields = {"Region"};
  keys.keys = {"EU"};
  struct Case {
    const char* label;
    core::RowFilter rows;
    bool narrowed;
    bool unrestricted;
  };
  // Rules are alternatives, and a rule with no conditions lets every row by, so one such rule
  // lifts the restriction, whereas an empty list of rules leaves nothing that could match. `AllOf`
  // goes the other way: with no part to meet it lets everything by, and one narrowing part is
  // enough to restrict it.
  const Case cases[] = {
      {"every row", core::AllRows{}, false, true},
      {"every row, narrowed by the route", core::AllRows{}, true, false},
      {"a region", core::ValueRules{{eu}}, false, false},
      {"a rule of all values only", core::ValueRules{{any_region}}, false, true},
      {"an empty rule among others", core::ValueRules{{eu, core::ValueRule{}}}, false, true},
      {"no rules", core::ValueRules{}, false, false},
      {"no rows", core::NoRows{}, false, false},
      {"carried keys", keys, false, false},
      {"every row and a region", core::AllOf{{core::AllRows{}, core::ValueRules{{eu}}}}, false, false},
      {"every row twice", core::AllOf{{core::AllRows{}, core::ValueRules{{any_region}}}}, false, true},
      {"nothing to meet", core::AllOf{}, false, true},
  };
  for (const Case& c : cases) {
    ReaderRestriction restriction = reading(c.rows);
    // The presence of field values is enough to end the unrestricted state, even though the row
    // filter still lets every row by.
    if (c.narrowed) restriction.field_values = engine::FieldValues{{"Region", {"EU"}}};
    EXPECT_EQ(restriction.unrestricted(), c.unrestricted) << c.label;
  }
  // A restriction that nobody filled in is not unrestricted; reading everything has to be granted
  // by setting `rows`.
  EXPECT_FALSE(ReaderRestriction{}.unrestricted());
}

TEST_F(ReportExportTest, APrintableReportCarriesNoRowsAndItsBindingsWithFreshConnectionSettings) {
  core::Connection library;
  library.name = "Sales DB";
  library.owner = core::LibraryOwner{kTenant};
  library.settings.source_type = core::SourceType::PostgreSql;
  library.settings.host = "db.new";
  library.settings.port = 5432;
  library.settings.database = "sales";
  ASSERT_TRUE(run(engine::save_desktop_connection(*engine, kTenant, "c1", library, std::nullopt)));
  // The bindings stored with the datasets carry older settings, with another name and host than
  // the library's, so the export shows whether it looked the connection up again.
  core::ConnectionSpec stale;
  stale.host = "db.old";
  const core::DatasetBinding with_c1 = local_query("c1", core::PortableConnection{"c1", "Old", stale});
  const core::DatasetBinding with_gone = local_query("gone", core::PortableConnection{"gone", "Old", stale});
  put_dataset(1, region_rows({"EU"}), with_c1);
  put_dataset(2, region_rows({"EU"}), with_gone);
  put_audit(1, {audit_entry(0, core::test::may_first(1))});
  put_run(1, 0, 1000);
  core::RefreshState state;
  state.last_run_at = core::test::may_first(3);
  state.last_status = core::RefreshStatus::Ok;
  ASSERT_TRUE(run(store::put_json(store, engine::dataset_refresh_path(kTenant, 1), state)));
  store_report({1, 2}, parsed(R"({"kind":"printable"})"));

  const ReportFile file = exported({{1, reading(kEveryRow)}, {2, reading(kEveryRow)}});
  ASSERT_EQ(file.datasets.size(), 2u);
  // The save took the id as a separate argument, so `library` does not have it yet; the expected
  // portable copy needs it.
  library.connection_id = "c1";
  core::DatasetBinding fresh = local_query("c1", core::portable_connection(library));
  EXPECT_EQ(file.datasets[0].schema.binding, fresh);
  // With no stored connection to refresh from, the old embedded settings are dropped instead of
  // kept, and the id stays.
  EXPECT_EQ(file.datasets[1].schema.binding, local_query("gone", std::nullopt));
  for (const ReportFileDataset& d : file.datasets) EXPECT_TRUE(d.rows.empty()) << d.schema.name;
  // The printable kind holds back the rows alone; the audit, the run log and the refresh state
  // still travel.
  EXPECT_EQ(file.datasets[0].writeback_audit.size(), 1u);
  EXPECT_EQ(file.run_log.size(), 1u);
  EXPECT_EQ(file.datasets[0].refresh, (DocumentRefresh{state.last_run_at, core::RefreshStatus::Ok, std::nullopt}));
}

TEST_F(ReportExportTest, ABindingsConnectionIdIsCheckedAndItsDocumentMustRead) {
  put_dataset(1, region_rows({"EU"}));
  store_report({1}, parsed(R"({"datasets":[]})"));
  const std::string longest =
      std::string(60, 'a') + std::string(60, 'Z') + "0123-_x9";  // 128 bytes of every allowed kind
  ASSERT_EQ(longest.size(), 128u);
  struct Case {
    std::string id;
    bool refused;
  };
  // One more character makes `longest` 129 long and is refused. `longest` itself has no stored
  // connection, yet its export succeeds: a missing connection is no error, a malformed id is.
  const Case cases[] = {{longest, false}, {longest + "b", true}, {"sales.db", true}, {"", true}, {"c/1", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    change_schema(1, [&](core::DatasetSchema& schema) { schema.binding = local_query(c.id, std::nullopt); });
    auto file = export_report({{1, reading(kEveryRow)}});
    if (!c.refused) {
      EXPECT_TRUE(file) << file.error().to_string();
      continue;
    }
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().kind, engine::EngineError::Kind::Invalid);
    EXPECT_EQ(file.error().text, "a connection id is 1-128 of [A-Za-z0-9_-]");
  }

  change_schema(1, [&](core::DatasetSchema& schema) { schema.binding = local_query("c1", std::nullopt); });
  // A well-formed id whose document is cut off after "name": the failure is now of kind Store and
  // names the document's path, where a bad id gave Invalid.
  put_bytes(engine::connection_doc_path(kTenant, "c1"), R"({"connectionId":"c1","name":)");
  auto file = export_report({{1, reading(kEveryRow)}});
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().kind, engine::EngineError::Kind::Store);
  EXPECT_TRUE(file.error().to_string().starts_with("store: corrupt json at u7/connections/c1.json: "))
      << file.error().to_string();
}

TEST_F(ReportExportTest, AnOdbcPasswordNeverReachesTheFile) {
  put_bytes(engine::connection_doc_path(kTenant, "c1"),
            R"({"connectionId":"c1","name":"Odbc","owner":{"kind":"library","workspaceId":7},)"
            R"("sourceType":"odbc","odbc":{"connectionString":"Driver=x;PWD=x;Database=y"}})");
  put_dataset(1, region_rows({"EU"}), local_query("c1", std::nullopt));
  store_report({1}, parsed(R"({"kind":"printable"})"), {}, kReport);
  store_report({1}, parsed(R"({"kind":"dashboard"})"), {}, kReport + 1);

  for (const std::uint64_t report : {kReport, kReport + 1}) {
    SCOPED_TRACE(report);
    const ReportFile file = exported({{1, reading(kEveryRow)}}, report);
    ASSERT_EQ(file.datasets.size(), 1u);
    if (report == kReport) {
      // The printable report embeds the library's settings as they were read, password included.
      const auto& query = std::get<core::QuerySource>(*file.datasets[0].schema.binding.source);
      const auto& local = std::get<core::LocalConnection>(query.connection);
      ASSERT_TRUE(local.connection);
      // This shows that the password is in the gathered file, so the search below has something to
      // look for. `write_report_file` is the step that keeps it out of the bytes.
      ASSERT_EQ(local.connection->settings.odbc.connection_string, "Driver=x;PWD=x;Database=y");
    }
    auto members = write_report_file(file);
    ASSERT_TRUE(members);
    for (const ReportFileMember& member : *members) {
      // Lower-casing a copy lets one search find any spelling of the key. The lambda takes
      // unsigned char because std::tolower is undefined for most negative values, which a plain
      // char may hold for a non-ASCII byte.
      std::string lower = member.bytes;
      std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      EXPECT_EQ(lower.find("pwd="), std::string::npos) << member.name;
    }
  }
}

TEST_F(ReportExportTest, TheAuditTravelsOldestFirstAcrossPagesAndMonths) {
  put_dataset(1, region_rows({"EU"}));
  std::vector<core::WritebackAuditEntry> entries;
  // Seconds repeat every 60 entries: entry 60 has the same time as entry 0. The expected order is
  // still 0 to 702, so within March entries keep the order in which they were appended and are not
  // sorted by time; April's three come after.
  for (std::uint32_t i = 0; i < 700; ++i) entries.push_back(audit_entry(i, core::test::utc(2024, 3, 10, 0, 0, i % 60)));
  for (std::uint32_t i = 700; i < 703; ++i) entries.push_back(audit_entry(i, core::test::utc(2024, 4, 2)));
  put_audit(1, entries);
  store_report({1}, parsed("{}"));

  const ReportFile file = exported({{1, reading(kEveryRow)}});
  ASSERT_EQ(file.datasets.size(), 1u);
  std::vector<std::uint64_t> order;
  for (const json::Value& entry : file.datasets[0].writeback_audit) order.push_back(unsigned_member(entry, "rowIndex"));
  std::vector<std::uint64_t> expected(703);
  std::ranges::generate(expected, [n = std::uint64_t{0}]() mutable { return n++; });
  EXPECT_EQ(order, expected);
  EXPECT_EQ(file.datasets[0].writeback_audit[0], json::write_json_value(entries[0]));
}

TEST_F(ReportExportTest, TheRunLogIsTheLast200OfTheDatasetsAndTheReport) {
  put_dataset(1, region_rows({"EU"}));
  put_dataset(2, region_rows({"EU"}));
  std::vector<core::RunLog> of_one;
  std::vector<core::RunLog> of_report;
  // Runs of the dataset start on even seconds and runs of the report on odd ones, so the two lists
  // interleave and no start time occurs twice, which leaves one possible order after sorting.
  for (int i = 0; i < 205; ++i) of_one.push_back(put_run(1, 0, 100'000 + 2 * i));
  for (int i = 190; i < 205; ++i) of_report.push_back(put_run(0, kReport, 100'000 + 2 * i + 1));
  // These start after all the others, so they would push out wanted runs if they were counted.
  for (int i = 0; i < 3; ++i) put_run(2, 0, 200'000 + i);  // not the report's
  store_report({1}, parsed("{}"));

  const ReportFile file = exported({});
  // Each listing gives its 200 newest; of those together the 200 last in start order stay.
  std::vector<core::RunLog> gathered(of_one.end() - 200, of_one.end());
  gathered.insert(gathered.end(), of_report.begin(), of_report.end());
  // Here 200 dataset runs, i from 5 to 204, meet 15 report runs. The earliest 15 of the 215,
  // dataset runs 5 to 19, drop out, which leaves 185 of the dataset and 15 of the report.
  std::ranges::sort(gathered, {}, [](const core::RunLog& log) { return log.started_at.unix_seconds(); });
  std::vector<std::uint64_t> expected;
  for (auto it = gathered.end() - 200; it != gathered.end(); ++it) expected.push_back(it->run_log_id);
  std::vector<std::uint64_t> got;
  for (const json::Value& entry : file.run_log) got.push_back(unsigned_member(entry, "runLogId"));
  EXPECT_EQ(got, expected);
  EXPECT_EQ(file.run_log.back(), json::write_json_value(gathered.back()));
}

TEST_F(ReportExportTest, ConnectionsAndSummaryCalculationsTravelOnlyAmongExportedDatasets) {
  for (std::uint64_t id : {1, 2, 3}) put_dataset(id, region_rows({"EU"}));
  core::Catalog catalog;
  const auto connection = [](std::uint64_t id, std::uint64_t from, std::uint64_t to) {
    return engine::test::connection_summary(id, from, to, core::ConnectionKind::OneToMany, {{"Region", "Region"}});
  };
  // 3 is a dataset of the library the report does not use; 11 the dataset a reference names.
  const core::DatasetConnectionSummary connections[] = {connection(1, 1, 2), connection(2, 1, 3),
                                                        connection(3, 2, 1), connection(4, 1, 11)};
  for (const auto& c : connections) catalog.connections.insert_or_assign(c.connection_id, c);
  const auto calc = [](std::uint64_t id, std::vector<std::uint64_t> datasets) {
    core::SummaryCalcSummary c;
    c.summary_calc_id = id;
    c.name = fmt::format("calc {}", id);
    c.formula = "1";
    c.dataset_ids = std::move(datasets);
    return c;
  };
  const auto listed = [](std::uint64_t id) {
    core::SummaryCalcRef entry;
    entry.summary_calc_id = id;
    return entry;
  };
  const core::SummaryCalcSummary calcs[] = {calc(1, {1}), calc(2, {1, 3}), calc(3, {}), calc(5, {2, 1}),
                                            calc(6, {1})};
  for (const auto& c : calcs) {
    ASSERT_TRUE(run(store::put_json(store, engine::summary_calc_path(kTenant, c.summary_calc_id), c)));
    // 6 has a document but no catalog entry, the reverse of 4 below. Neither travels, so a
    // calculation needs both.
    if (c.summary_calc_id != 6) catalog.summary_calcs.insert_or_assign(c.summary_calc_id, listed(c.summary_calc_id));
  }
  catalog.summary_calcs.insert_or_assign(4, listed(4));  // listed, its document missing
  put_catalog(catalog);
  store_report({1, 2}, parsed(R"({"summaryCalculations":[{"summaryCalcId":5},{"summaryCalcId":6},
    {"summaryCalcId":"1"},{"other":1},7,{"summaryCalcId":1},{"summaryCalcId":2},{"summaryCalcId":4},
    {"summaryCalcId":3}]})"),
               {core::DatasetRef{core::BindingHome::Web, 5, 11}});

  const ReportFile file = exported({});
  // Connections 1 and 3 have both ends among datasets 1 and 2. Connection 2 ends at dataset 3, and
  // connection 4 at 11, which the report knows only through a reference, and that does not count
  // as an end inside the file.
  EXPECT_EQ(file.connections,
            (std::vector<json::Value>{json::write_json_value(connections[0]), json::write_json_value(connections[2])}));
  // The report's own order holds: 5, 1, 3. Calculation 2 also uses dataset 3 and is left out,
  // while calculation 3, which uses no dataset at all, is kept.
  EXPECT_EQ(file.summary_calculations,
            (std::vector<json::Value>{json::write_json_value(calcs[3]), json::write_json_value(calcs[0]),
                                      json::write_json_value(calcs[2])}));

  // A calculation that is there but does not read ends the export.
  put_bytes(engine::summary_calc_path(kTenant, 4), "{");
  auto broken = export_report({});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, engine::EngineError::Kind::Store);
}

TEST_F(ReportExportTest, TheReloadStartTravelsOnlyWithAnIncrementalRule) {
  // Both datasets get the same refresh state below, so the reload rule is what makes their
  // exported states differ.
  core::DatasetBinding incremental = kept_in_document();
  incremental.reload = core::IncrementalRule{};
  put_dataset(1, region_rows({"EU"}));
  put_dataset(2, region_rows({"EU"}), incremental);
  core::RefreshState state;
  state.last_run_at = core::test::may_first(3);
  state.last_status = core::RefreshStatus::Failed;
  state.last_message = "no route to host";
  state.reload_since_at = core::OffsetDateTime::from_utc(core::test::may_first(1), 7200);
  // Without a value here the two expected results would be the same, and the test would show
  // nothing.
  ASSERT_TRUE(state.reload_since_at);
  for (std::uint64_t id : {1, 2})
    ASSERT_TRUE(run(store::put_json(store, engine::dataset_refresh_path(kTenant, id), state)));
  store_report({1, 2}, parsed("{}"));

  const ReportFile file = exported({});
  ASSERT_EQ(file.datasets.size(), 2u);
  EXPECT_EQ(file.datasets[0].refresh, (DocumentRefresh{state.last_run_at, state.last_status, std::nullopt}));
  EXPECT_EQ(file.datasets[1].refresh, (DocumentRefresh{state.last_run_at, state.last_status, state.reload_since_at}));
}

TEST_F(ReportExportTest, TheStreamedFileHasTheWholeFilesMembersWithTheManifestLastAndRowsStreamedInBoundedPieces) {
  // Enough rows that dataset 1 has to be written in more than one piece, which is checked at the
  // end.
  std::vector<json::Object> many;
  for (int i = 0; i < 12'001; ++i) many.push_back(region_row(i % 3 == 0 ? "EU" : "US", std::to_string(i)));
  put_dataset(1, many);
  put_dataset(2, {region_row("EU", "a"), region_row("US", "b")});
  put_dataset(3, {region_row("EU", "c")});
  put_dataset(4, {});
  store_report({1, 2, 3, 4}, parsed(R"({"reportName":"Q3","datasets":[
    {"datasetId":1,"datasetName":"Sales"},{"datasetId":2,"datasetName":"Costs"},
    {"datasetId":3,"datasetName":"Hidden"},{"datasetId":4,"datasetName":"Empty"}]})"));
  // 1 whole, 2 as a reader of region EU, 3 refused (no entry), 4 whole but empty.
  const Restrictions rows{{1, reading(core::AllRows{})},
                          {2, reading(core::ValueRules{{{{"Region", {"EU"}}}}})},
                          {4, reading(core::AllRows{})}};

  auto whole_file = run(build_report_export(engine, kTenant, kReport, rows));
  ASSERT_TRUE(whole_file) << whole_file.error().to_string();
  auto whole = write_report_file(*whole_file);
  ASSERT_TRUE(whole) << whole.error().to_string();
  // `write_report_file` puts the manifest first. Rotating by one moves it to the end and keeps the
  // order of the rest, which a swap would not.
  std::ranges::rotate(*whole, whole->begin() + 1);  // the manifest goes last

  auto [done, sink] = streamed(rows);
  ASSERT_TRUE(done) << done.error();
  ASSERT_EQ(sink.members.size(), whole->size());
  for (std::size_t i = 0; i < whole->size(); ++i) {
    const SunkMember& got = sink.members[i];
    SCOPED_TRACE(got.name);
    EXPECT_EQ(got.name, (*whole)[i].name);
    EXPECT_EQ(got.bytes, (*whole)[i].bytes);
    EXPECT_EQ(got.streamed, got.name.ends_with("rows.ndjson"));
    // A piece may run past kRowsPieceBytes, here by less than 100 bytes, so the limit is
    // approximate.
    for (std::size_t piece : got.pieces) EXPECT_LT(piece, kRowsPieceBytes + 100);
  }
  EXPECT_EQ(sink.members.back().name, "manifest.json");
  const json::Value manifest = parsed(sink.members.back().bytes);
  std::vector<std::uint64_t> counts;
  for (const json::Value& entry : *manifest.if_object()->find("datasets")->if_array())
    counts.push_back(*entry.if_object()->find("rowCount")->if_unsigned());
  // The counts are of rows that went out, not of rows stored: dataset 2 has two rows and one in
  // region EU, and dataset 3 has one that this caller may not read.
  EXPECT_EQ(counts, (std::vector<std::uint64_t>{12'001, 1, 0, 0}));
  const auto rows_of = [&](std::string_view dir) {
    return std::ranges::find_if(sink.members, [&](const SunkMember& m) { return m.name == std::string(dir) + "/rows.ndjson"; });
  };
  ASSERT_NE(rows_of("datasets/1-Sales"), sink.members.end());
  EXPECT_GT(rows_of("datasets/1-Sales")->pieces.size(), 1u);
  // A dataset with no rows to give still has its rows member: it is started and nothing is written
  // to it, so the refused dataset and the truly empty one look alike here.
  ASSERT_NE(rows_of("datasets/3-Hidden"), sink.members.end());
  EXPECT_TRUE(rows_of("datasets/3-Hidden")->pieces.empty());
  EXPECT_TRUE(rows_of("datasets/4-Empty")->pieces.empty());
}

TEST_F(ReportExportTest, TheSinksFirstFailureEndsTheWritingWithItsText) {
  std::vector<json::Object> many;
  // Enough rows for a second write, so that call 5 falls in the middle of the row data, after one
  // piece has been accepted.
  for (int i = 0; i < 20'000; ++i) many.push_back(region_row("EU", std::to_string(i)));
  put_dataset(1, many);
  store_report({1}, parsed(R"({"datasets":[{"datasetId":1,"datasetName":"Sales"}]})"));
  const Restrictions rows{{1, reading(core::AllRows{})}};
  // Calls: report.json, schema.json, the rows' start, then their writes.
  for (const int fail_at : {1, 3, 5}) {
    SCOPED_TRACE(fail_at);
    auto [done, sink] = streamed(rows, fail_at);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "the download was closed");
    // The sink refuses a single call, so a writer that went on would have its manifest accepted.
    // Its absence shows that writing stopped, and it also marks the output as incomplete, since a
    // finished stream ends with the manifest.
    EXPECT_TRUE(std::ranges::none_of(sink.members, [](const SunkMember& m) { return m.name == "manifest.json"; }));
  }
}

}  // namespace
}  // namespace tabrix::qvrr::report_export_test
