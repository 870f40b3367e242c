// A report travelling from one library to another through a report file: exported from library A
// over a real engine, written, zipped by Python's zipfile, opened and imported into library B over
// another engine; Python then compares what B holds with the package. And two processes importing
// one file into one library at once, both wanting the connection the file adds apart.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tabrix-core/dataset/dataset_input.hpp"
#include "tabrix-core/desktop/connection_input.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/source/connection.hpp"
#include "tabrix-core/source/dataset_binding.hpp"
#include "tabrix-core/workspace/engine_event.hpp"
#include "tabrix-engine/access/connection_saves.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/catalog/desktop_connections.hpp"
#include "tabrix-engine/catalog/summary_calcs.hpp"
#include "tabrix-engine/datasets/dataset_binding.hpp"
#include "tabrix-engine/datasets/dataset_create.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/datasets/writeback_audit.hpp"
#include "tabrix-engine/imports/import_publish.hpp"
#include "tabrix-engine/imports/imports.hpp"
#include "tabrix-engine/live/runs.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-engine/reports/report_changes.hpp"
#include "tabrix-engine/reports/reports.hpp"
#include "tabrix-engine/live/read_scope.hpp"
#include "tabrix-engine/views/views.hpp"
#include "tabrix-qvrr/package_import.hpp"
#include "tabrix-qvrr/reader.hpp"
#include "tabrix-qvrr/report_export.hpp"
#include "tabrix-qvrr/writer.hpp"
#include "tabrix-testing/child_process.hpp"
#include "tabrix-testing/engine_fixture.hpp"
#include "tabrix-testing/json_test_support.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/temp_folder.hpp"
#include "tabrix-testing/writeback_fixtures.hpp"
#include "zip_test_support.hpp"

namespace tabrix::qvrr::report_roundtrip_test {
namespace {

namespace asio = boost::asio;
namespace json = core::json;
using engine::EngineError;

// The two libraries use different workspace ids, so a binding or report that kept A's 7 after the
// import would not match the 9 that the judge expects. The connection record that the first test
// writes as raw JSON repeats this 7 and has to change with it.
constexpr std::uint64_t kTenantA = 7;
constexpr std::uint64_t kTenantB = 9;
constexpr std::uint64_t kActor = 21;

// For literals of the tests only: text that doesn't parse makes value() throw, which ends the test
// at once.
json::Value parse(std::string_view text) { return json::parse_value(text).value(); }

// Everything but the host is fixed, so two of these specs differ only in the server they read
// from. The tests rely on that to make two connections with the same id clash.
core::ConnectionSpec postgres(std::string host) {
  core::ConnectionSpec s;
  s.source_type = core::SourceType::PostgreSql;
  s.host = std::move(host);
  s.database = "sales";
  return s;
}

// The library's own connection of `id`, with a password of its own, reading from `settings`.
core::Connection library_connection(const std::string& id, std::uint64_t tenant, core::ConnectionSpec settings) {
  // Name and user are constants, so two calls with the same arguments give equal records. The
  // tests use that to say what a stored connection must still look like after an import.
  return core::Connection{id, "Mine", core::LibraryOwner{tenant}, std::move(settings),
                          core::PasswordCredential{"ann"}};
}

// Keeps the fields in the order given; the judge compares them as an ordered list of name and
// type.
core::DatasetInput dataset_input(std::string name, std::vector<std::pair<const char*, core::FieldType>> fields) {
  core::DatasetInput in;
  in.name = std::move(name);
  for (const auto& [field, type] : fields) in.fields.push_back({field, type});
  return in;
}

// A library over the store folder `root`, with a runtime of its own, as another computer or
// process has it.
struct Library {
  // Two Library objects, or a Library and another engine, may be opened over the same root; the
  // tests with a rival or with child processes do so. A root that can't be opened makes value()
  // throw.
  explicit Library(const std::filesystem::path& root)
      : store(store::DocumentStore::routed(
            std::make_shared<store::TenantRouter>(store::SharedFileStore::open(root).value()), pool)),
        engine(std::make_shared<engine::Engine>(store, engine::EngineSettings{}, clock)) {}

  template <class T>
  T run(asio::awaitable<T> a) {
    // Drives one awaitable to its end on this library's own io_context and hands back its result,
    // so the test bodies read as plain sequential code and each engine call is finished before the
    // next one starts.
    return engine::test::run_on(io, std::move(a));
  }

  // Returns 0 when the creation fails. The failure is recorded with EXPECT because GoogleTest's
  // ASSERT macros need a function returning void.
  std::uint64_t create(std::uint64_t tenant, core::DatasetInput input) {
    auto made = run(engine::create_dataset(*engine, tenant, 0, kActor, std::move(input)));
    EXPECT_TRUE(made) << made.error().to_string();
    return made ? made->dataset_id : 0;
  }
  // Takes a dataset through a whole import: start it, write into the pending import, publish it.
  // An ASSERT that fails here leaves only this helper; the calling test is marked as failed but
  // runs on.
  void put_rows(std::uint64_t tenant, std::uint64_t dataset, const std::vector<json::Object>& rows) {
    auto started = run(engine::import_into_dataset_async(*engine, tenant, dataset, "first", kActor));
    ASSERT_TRUE(started) << started.error().to_string();
    // Starting an import answers with a variant. Any alternative but PendingImport gives null
    // here, as there would be nothing to write rows into.
    auto* pending = std::get_if<engine::PendingImport>(&*started);
    ASSERT_NE(pending, nullptr);
    // One write call for each row, all into the same pending import; the 300 Sales rows make 300
    // calls.
    for (const json::Object& row : rows) {
      auto written = run(engine::write_import_chunks(*engine, *pending, row, std::nullopt));
      ASSERT_TRUE(written) << written.error().to_string();
    }
    // The pending import is moved away here, so nothing can be written to it afterwards.
    auto published = run(engine::publish_import(*engine, std::move(*pending)));
    ASSERT_TRUE(published) << published.error().to_string();
  }
  // Sets only the owner and the source. Mode and home keep the defaults of DatasetBinding, and the
  // judge later wants the mode to read "kept" in the file and in B.
  void bind(std::uint64_t tenant, std::uint64_t dataset, core::BindingSource source) {
    core::DatasetBinding binding;
    binding.workspace_id = tenant;
    binding.dataset_id = dataset;
    binding.source = std::move(source);
    auto set = run(engine::set_dataset_binding(*engine, tenant, dataset, std::move(binding)));
    ASSERT_TRUE(set) << set.error().to_string();
  }
  void save_connection(std::uint64_t tenant, const core::Connection& connection) {
    // The id to save under is taken from the record itself, so the two can't disagree.
    auto saved = run(engine::save_desktop_connection(*engine, tenant, connection.connection_id, connection,
                                                     std::nullopt));
    ASSERT_TRUE(saved) << saved.error().to_string();
  }
  // Two layers are unwrapped: a failed load and a connection that doesn't exist. Both give
  // nullopt, but only the failed load marks the test as failed, so a test may ask for an id that
  // it expects to be absent.
  std::optional<core::Connection> connection(std::uint64_t tenant, const std::string& id) {
    auto got = run(engine::load_desktop_connection(store, tenant, id));
    EXPECT_TRUE(got) << got.error().to_string();
    if (!got || !*got) return std::nullopt;
    return (*got)->connection;
  }
  core::Catalog catalog(std::uint64_t tenant) { return run(engine::load_catalog(*engine, tenant)).value(); }
  core::DatasetSchema schema(std::uint64_t tenant, std::uint64_t dataset) {
    return run(engine::load_dataset_schema(*engine, tenant, dataset)).value();
  }

  // The connection id that the dataset's query binding names.
  std::string bound_connection(std::uint64_t tenant, std::uint64_t dataset) {
    // A named copy is needed: schema() returns a temporary, and the pointers taken below point
    // into this binding.
    const core::DatasetBinding binding = schema(tenant, dataset).binding;
    // Steps through the optional source and two variants. Another shape at any step ends in a null
    // pointer and then in the text "(no local query)", which makes a failed comparison readable
    // instead of crashing.
    const auto* query = binding.source ? std::get_if<core::QuerySource>(&*binding.source) : nullptr;
    const auto* local = query ? std::get_if<core::LocalConnection>(&query->connection) : nullptr;
    return local ? local->connection_id : "(no local query)";
  }

  // The current version's rows as row objects, ascending by record id.
  json::Array rows(std::uint64_t tenant, std::uint64_t dataset) {
    json::Array out;
    auto view = run(engine::open_dataset_view(engine::ReadScope::for_request(), std::nullopt, engine, tenant, dataset));
    EXPECT_TRUE(view) << view.error().to_string();
    // An empty array after a failed open lets the caller go on; the failure has already been
    // recorded.
    if (!view) return out;
    const auto fields = engine::view_fields(**view);
    // The step refers to out and fields by reference. Both outlive it, because run() returns only
    // when the last batch has been handled.
    engine::RecordBatchStep step = [&](std::vector<core::Record> batch) -> std::expected<void, EngineError> {
      for (const core::Record& r : batch) out.push_back(json::Value(core::row_object(r, fields)));
      // An empty expected means success; this step never stops the reading early.
      return {};
    };
    EXPECT_TRUE(run(engine::for_each_record_batch(**view, false, std::move(step))));
    return out;
  }

  // The write-back history, oldest first.
  json::Array audit(std::uint64_t tenant, std::uint64_t dataset) {
    json::Array out;
    // Empty for the first page; afterwards it holds what the previous page gave as next.
    std::optional<std::string> cursor;
    for (;;) {
      auto page = run(engine::read_writeback_audit(*engine, tenant, dataset, {}, cursor, 500));
      EXPECT_TRUE(page) << page.error().to_string();
      // Without this break a failing page would be asked for again and again, since the cursor
      // would not move.
      if (!page) break;
      for (const core::WritebackAuditEntry& e : page->entries) out.push_back(json::write_json_value(e));
      if (!page->next) break;
      cursor = std::move(page->next);
    }
    // The pages come newest first, so the joined list is turned round once at the end. Of the two
    // entries in the first test, 2 April is read before 31 March and ends up after it, which is
    // the order of the lines in the package.
    std::ranges::reverse(out);
    return out;
  }

  // The order of these members matters: they are initialised from top to bottom, and the
  // constructor hands pool to store and then store and clock to engine. Moving store above pool
  // would pass on a pointer not yet constructed. Destruction runs the other way, so the engine
  // goes first.
  asio::io_context io;
  std::shared_ptr<qvr::platform::BlockingPool> pool = std::make_shared<qvr::platform::BlockingPool>(2);
  // 56 times 365 is 20440 days after the epoch, which is 18 December 2025. Every library starts
  // from this same moment, and it lies after the 2024 dates in the test data.
  std::shared_ptr<qvr::platform::ManualClock> clock = std::make_shared<qvr::platform::ManualClock>(
      std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 365 * 56));
  store::DocumentStore store;
  std::shared_ptr<engine::Engine> engine;
};

// The package that Python's zipfile makes of `members`, written as `name` into `folder`.
std::optional<std::filesystem::path> zip_with_python(const std::vector<ReportFileMember>& members,
                                                     const core::test::TempFolder& folder, std::string_view name) {
  // No archive from Python means no path, so callers assert on the optional before they use it.
  auto zipped = zip_test::python_zip(members);
  if (!zipped) return std::nullopt;
  return folder.write(name, *zipped);
}

// Compares library B (argv[2], the JSON dump the test wrote) with the package (argv[1]) as Python
// reads it. Prints "ok" or each difference on a line of its own.
constexpr const char* kJudge = R"py(
import json, sys, zipfile
package, dump = sys.argv[1], sys.argv[2]
b = json.load(open(dump, encoding='utf-8'))
problems = []
def visible(row):
    return {k: v for k, v in row.items() if not k.startswith('__')}
with zipfile.ZipFile(package) as z:
    listed = z.namelist()
    member = lambda name: json.loads(z.read(name))
    lines = lambda name: [json.loads(l) for l in z.read(name).decode('utf-8').splitlines() if l.strip()]
    for name in listed:
        if b'pwd=' in z.read(name).lower():
            problems.append(name + ' holds a password')
    manifest = member('manifest.json')
    report = member('report.json')
    calcs = member('summary-calculations.json')
    connections = member('connections.json')
    run_log = lines('run-log.ndjson')
    ids = {}
    added = {}
    for entry in manifest['datasets']:
        d = entry['dir']
        schema = member(d + '/schema.json')
        name = schema['name']
        mine = b['datasets'].get(name)
        if mine is None:
            problems.append(name + ' was not imported')
            continue
        ids[schema['datasetId']] = mine['id']
        rows = lines(d + '/rows.ndjson') if d + '/rows.ndjson' in listed else []
        if not rows:
            problems.append(name + ' came without rows')
        if [visible(r) for r in rows] != [visible(r) for r in mine['rows']]:
            problems.append(name + ': rows differ')
        want = [(f['name'], f['type']) for f in schema['fields']]
        have = [(f['name'], f['type']) for f in mine['schema']['fields']]
        if want != have:
            problems.append(f'{name}: fields {have} for {want}')
        audit = [e for m in sorted(n for n in listed if n.startswith(d + '/writeback-audit/')) for e in lines(m)]
        if audit != mine['audit']:
            problems.append(f'{name}: audit {mine["audit"]} for {audit}')
        fb, bb = schema['binding'], mine['schema']['binding']
        if fb['home'] != 'document' or fb['mode'] != 'kept':
            problems.append(f'{name}: the file binds it {fb["home"]} {fb["mode"]}')
        source = fb['source']
        if source is not None and source['kind'] == 'query':
            connection = source['connection']
            embedded = connection.pop('connection')
            file_id = connection['connectionId']
            connection['connectionId'] = file_id + '-2' if file_id in b['connectionsBefore'] else file_id
            added[connection['connectionId']] = embedded
        expected = {'mode': 'kept', 'home': 'local', 'workspaceId': b['workspace'], 'datasetId': mine['id'],
                    'source': source}
        for key, value in expected.items():
            if bb.get(key) != value:
                problems.append(f'{name}: binding {key} {json.dumps(bb.get(key))} for {json.dumps(value)}')
        for key in ('refreshSchedule', 'refreshOnOpen'):
            if key in bb:
                problems.append(f'{name}: binding has {key}')
    for connection_id, embedded in added.items():
        stored = b['connections'].get(connection_id)
        if stored is None:
            problems.append('no connection ' + connection_id)
            continue
        for key in ('sourceType', 'host', 'database', 'odbc'):
            if stored.get(key) != embedded.get(key):
                problems.append(f'connection {connection_id}: {key} {stored.get(key)} for {embedded.get(key)}')
        if stored['credential'] != {'kind': 'none'}:
            problems.append(f'connection {connection_id}: credential {stored["credential"]}')
    for connection_id, before in b['connectionsBefore'].items():
        if b['connections'].get(connection_id) != before:
            problems.append('connection ' + connection_id + ' changed')
    if report.get('reportId') != 0:
        problems.append(f'the file gives reportId {report.get("reportId")}')
    if len(run_log) != 1 or run_log[0]['datasetId'] not in ids:
        problems.append('run log ' + json.dumps(run_log))

    calc_ids = {}
    for calc in calcs:
        same = [c for c in b['summaryCalcs'] if c['name'] == calc['name']]
        if len(same) != 1:
            problems.append(f'summary calculation {calc["name"]}: {len(same)} in B')
            continue
        mine = same[0]
        calc_ids[calc['summaryCalcId']] = mine['summaryCalcId']
        if mine['formula'] != calc['formula'] or mine['primaryDatasetId'] != ids.get(calc['primaryDatasetId']) \
                or mine['datasetIds'] != [ids.get(i) for i in calc['datasetIds']]:
            problems.append(f'summary calculation {json.dumps(mine)} for {json.dumps(calc)}')
    if not calcs:
        problems.append('the file has no summary calculation')
    if len(connections) != 1 or len(b['datasetConnections']) != 1:
        problems.append(f'{len(connections)} connections in the file, {len(b["datasetConnections"])} in B')
    for c, mine in zip(connections, b['datasetConnections']):
        if (mine['fromDatasetId'], mine['toDatasetId']) != (ids.get(c['fromDatasetId']), ids.get(c['toDatasetId'])) \
                or mine['kind'] != c['kind'] or mine['fields'] != c['fields']:
            problems.append(f'connection {json.dumps(mine)} for {json.dumps(c)}')

    if not any('binding' in entry for entry in report.get('datasets', [])):
        problems.append('the file has no binding member to drop')
    names = {name: mine['id'] for name, mine in b['datasets'].items()}
    expected = report
    expected['reportId'] = b['reportId']
    for entry in expected.get('datasets', []):
        entry.pop('datasetId', None)
        entry.pop('binding', None)
        entry['dataset'] = {'home': 'local', 'workspaceId': b['workspace'], 'datasetId': names[entry['datasetName']]}
        entry['datasetId'] = names[entry['datasetName']]
    for entry in expected.get('summaryCalculations', []):
        entry['summaryCalcId'] = calc_ids.get(entry['summaryCalcId'])
    if b['report'] != expected:
        problems.append('report ' + json.dumps(b['report']) + ' for ' + json.dumps(expected))
    if any('binding' in entry for entry in b['report'].get('datasets', [])):
        problems.append('a binding member stayed')
print('\n'.join(problems) if problems else 'ok')
)py";

// The checks are split. This body looks at the embedded connection settings, the notes and the new
// name of Sales, while the Python judge compares the rest of B with the package without using the
// project's own reader. The data in A gives the judge something to find in every section: it
// reports a package without rows, without a summary calculation or without a binding member in the
// report.
TEST(ReportRoundTrip, AReportOfOneLibraryArrivesInAnotherAsItsAuthorLeftIt) {
  if (!core::test::has_program("python3")) GTEST_SKIP() << "python3 is not installed";
  const core::test::TempFolder folder_a;
  const core::test::TempFolder folder_b;
  // Separate folders, so that the package is the only way for anything of A to reach B.
  Library a(folder_a.path());
  Library b(folder_b.path());

  // Library A: kept rows of every kind, a spreadsheet and a query over its ODBC connection "c1",
  // whose stored string still holds a password (as an older or hand-edited record may).
  const std::uint64_t sales = a.create(kTenantA, dataset_input("Sales", {{"Region", core::FieldType::Text},
                                                                        {"Amount", core::FieldType::Number},
                                                                        {"Day", core::FieldType::Date},
                                                                        {"Note", core::FieldType::Text}}));
  std::vector<json::Object> sales_rows;
  const char* regions[] = {"EU", "US", "APAC"};
  // Row 7 shows the pattern: region 7 % 3 = 1 is "US", the amount is -1.25 * 7 = -8.75, the day is
  // 2024-08-08, and there is no Note at all. Amounts are fractional, with a negative one in every
  // seventh row, so sign and decimals are tested as well.
  for (int i = 0; i < 300; ++i) {
    json::Object row;
    row.insert("Region", regions[i % 3]);
    row.insert("Amount", i % 7 == 0 ? -1.25 * i : 1.5 * i);
    // The day runs from 1 to 28, so it exists in every month, February included.
    row.insert("Day", fmt::format("2024-{:02}-{:02}T08:30:00", 1 + i % 12, 1 + i % 28));
    // Every fiftieth note has quotes and characters outside ASCII, which have to survive the JSON
    // escaping and the UTF-8 of the package. Row 7 leaves the field out instead of setting it to
    // null.
    if (i != 7) row.insert("Note", i % 50 == 0 ? std::string("Zürich \"quoted\" ✓") : fmt::format("note {}", i));
    sales_rows.push_back(std::move(row));
  }
  a.put_rows(kTenantA, sales, sales_rows);

  const std::uint64_t budget =
      a.create(kTenantA, dataset_input("Budget", {{"Region", core::FieldType::Text}, {"Target", core::FieldType::Number}}));
  a.put_rows(kTenantA, budget,
             {json::Object{{"Region", json::Value("EU")}, {"Target", json::Value(1000)}},
              json::Object{{"Region", json::Value("US")}, {"Target", json::Value(2500.5)}}});
  // A source that has no connection: the judge wants it in B exactly as it stands in the file.
  a.bind(kTenantA, budget, core::SpreadsheetSource{"budget 2024.xlsx"});

  // Written straight into the store as a document, so the connection string arrives there with its
  // PWD part as typed here. The id in the path and the one in the JSON must both be c1. The judge
  // later searches each member of the package for "pwd=" in lower case.
  ASSERT_TRUE(a.run(a.store.put_object(
      engine::connection_doc_path(kTenantA, "c1"),
      R"({"connectionId":"c1","name":"Orders DB","owner":{"kind":"library","workspaceId":7},)"
      R"("sourceType":"odbc","odbc":{"connectionString":"Driver=PostgreSQL;Server=db.a;PWD=x;Database=orders"},)"
      R"("credential":{"kind":"password","user":"ann"}})")));
  const std::uint64_t orders =
      a.create(kTenantA, dataset_input("Orders", {{"Region", core::FieldType::Text}, {"Units", core::FieldType::Number}}));
  a.put_rows(kTenantA, orders, {json::Object{{"Region", json::Value("EU")}, {"Units", json::Value(4)}}});
  core::QuerySource query;
  // Only the id is given and the embedded copy is left empty. The export has to fill in the copy
  // from the stored record, because c1 means something else, or nothing, in another library.
  query.connection = core::LocalConnection{"c1", std::nullopt};
  query.query.time_zone = "Europe/Berlin";
  a.bind(kTenantA, orders, query);

  // Budget has one row for a region and Sales has a hundred, hence one to many from Budget to
  // Sales. The judge counts exactly one such link in the file and one in B, so a second link here
  // would need a change there.
  core::ConnectionInput link;
  link.from_dataset_id = budget;
  link.to_dataset_id = sales;
  link.kind = core::ConnectionKind::OneToMany;
  link.fields = {{"Region", "Region"}};
  ASSERT_TRUE(a.run(engine::save_dataset_connection(*a.engine, kTenantA, 0, kActor, link)));
  engine::SummaryCalcInput total;
  total.name = "Total";
  // The formula names Sales by its name in A. The imported dataset is called "Sales (2)" in B, yet
  // the judge expects this text unchanged and only the dataset ids translated.
  total.formula = "SUM(Sales[Amount])";
  total.primary_dataset_id = sales;
  // Two datasets, listed in a fixed order, so that the judge can see each id translated and the
  // order kept.
  total.dataset_ids = {sales, budget};
  auto calc = a.run(engine::save_summary_calc(*a.engine, kTenantA, 0, total, kActor));
  ASSERT_TRUE(calc) << calc.error().to_string();

  std::vector<core::WritebackAuditEntry> entries{core::test::full_audit_entry(), core::test::full_audit_entry()};
  // The two entries lie in different months. The judge joins the audit members of a dataset in the
  // order of their names, so those names have to sort by time. Half past eleven in the evening UTC
  // is already 1 April one hour further east, so a month taken from local time could come out
  // differently.
  entries[0].at = core::test::utc(2024, 3, 31, 23, 30);
  entries[1].at = core::test::utc(2024, 4, 2, 9);
  entries[1].row_index = 2;
  ASSERT_TRUE(a.run(engine::append_writeback_audit(*a.engine, kTenantA, sales, entries)));
  // The judge wants exactly one run log line in the package, for a dataset that the package holds.
  core::RunLog log;
  log.dataset_id = sales;
  log.started_at = core::test::utc(2024, 4, 2, 9);
  ASSERT_TRUE(a.run(engine::create_run_record(*a.engine, kTenantA, log)));

  // In a fmt string doubled braces stand for single ones, and the four plain pairs are filled in
  // order: sales, budget, orders, calculation id. The entries differ on purpose. Budget has its
  // name before its id, and Orders carries a binding, which the import has to drop, and a member
  // "x", which has to stay because the judge compares the whole report.
  const json::Value definition = parse(fmt::format(
      R"({{"reportName":"Quarter","kind":"dashboard","datasets":[)"
      R"({{"datasetId":{},"datasetName":"Sales"}},{{"datasetName":"Budget","datasetId":{}}},)"
      R"({{"datasetId":{},"datasetName":"Orders","binding":{{"home":"local","mode":"kept"}},"x":1}}],)"
      R"("summaryCalculations":[{{"summaryCalcId":{},"label":"Total"}}],"pages":[{{"visuals":[]}}]}})",
      sales, budget, orders, calc->summary_calc_id));
  auto report = a.run(engine::save_report(*a.engine, kTenantA, 0, 0, kActor, std::nullopt, definition));
  ASSERT_TRUE(report) << report.error().to_string();

  // Library B holds a Sales and a summary calculation of its own, so that no id of A's means the
  // same in B, and its own "c1", reading from another server.
  const std::uint64_t own_sales = b.create(kTenantB, dataset_input("Sales", {{"Region", core::FieldType::Text}}));
  engine::SummaryCalcInput own_calc;
  own_calc.name = "Mine";
  own_calc.formula = "1";
  own_calc.primary_dataset_id = own_sales;
  ASSERT_TRUE(b.run(engine::save_summary_calc(*b.engine, kTenantB, 0, own_calc, kActor)));
  b.save_connection(kTenantB, library_connection("c1", kTenantB, postgres("db.b")));

  // A reads every dataset whole.
  ReaderRestriction whole;
  whole.rows = core::AllRows{};
  const std::unordered_map<std::uint64_t, ReaderRestriction> readers{{sales, whole}, {budget, whole}, {orders, whole}};
  // The export runs in A and gives a report file in memory, which write_report_file then turns
  // into the members that Python zips.
  auto file = a.run(build_report_export(a.engine, kTenantA, report->manifest.report_id, readers));
  ASSERT_TRUE(file) << file.error().to_string();
  auto members = write_report_file(*file);
  ASSERT_TRUE(members) << members.error().to_string();
  core::test::TempFolder work;
  const auto zipped = zip_with_python(*members, work, "quarter.qvrr");
  ASSERT_TRUE(zipped);
  // The reader and the judge both work on this one file on disk, so they see the same bytes.
  const std::filesystem::path package = *zipped;
  auto opened = open_report_file(zip_test::read_file(package));
  ASSERT_TRUE(opened) << opened.error().to_string();

  // The file embeds A's connection settings, all but the password.
  ASSERT_EQ(opened->datasets.size(), 3u);
  const core::DatasetBinding& carried = opened->datasets[2].schema.binding;
  ASSERT_TRUE(carried.source);
  // std::get throws if the binding isn't a query over a local connection, which ends the test
  // here.
  const auto& embedded = std::get<core::LocalConnection>(std::get<core::QuerySource>(*carried.source).connection);
  ASSERT_TRUE(embedded.connection);
  // Only the pair "PWD=x;" has gone from the stored string; the other three pairs keep their order
  // and spelling.
  EXPECT_EQ(embedded.connection->settings.odbc.connection_string, "Driver=PostgreSQL;Server=db.a;Database=orders");

  auto imported = b.run(import_report_package(*b.engine, kTenantB, kActor, std::nullopt, *opened));
  ASSERT_TRUE(imported) << imported.error().to_string();
  ASSERT_EQ(imported->datasets.size(), 3u);
  // The comparison is exact, so it also shows that renaming Sales gives no note and that Budget,
  // whose source is a spreadsheet, gives none either.
  EXPECT_EQ(imported->notes,
            (std::vector<std::string>{
                "Orders: this library's connection c1 reads from another server, so the file's was added as c1-2",
                "Orders: its connection c1-2 came with the file and was added without a password"}));
  EXPECT_EQ(b.schema(kTenantB, imported->datasets[0].dataset_id).name, "Sales (2)");

  // What B holds, for Python.
  json::Object datasets;
  for (const ImportedDataset& d : imported->datasets) {
    json::Object held;
    held.insert("id", d.dataset_id);
    held.insert("schema", json::write_json_value(b.schema(kTenantB, d.dataset_id)));
    held.insert("rows", b.rows(kTenantB, d.dataset_id));
    held.insert("audit", b.audit(kTenantB, d.dataset_id));
    // The key is the name that the dataset has in the file. The judge looks up "Sales" here,
    // although the schema stored in B says "Sales (2)".
    datasets.insert(d.name, std::move(held));
  }
  const core::Catalog catalog = b.catalog(kTenantB);
  json::Array calcs;
  // This includes B's own calculation "Mine". The judge picks calculations by name and wants
  // exactly one for each in the file, so the extra one does no harm.
  for (const auto& [id, entry] : catalog.summary_calcs)
    calcs.push_back(json::write_json_value(b.run(engine::load_summary_calc(b.store, kTenantB, id)).value()));
  json::Array links;
  for (const auto& [id, entry] : catalog.connections) links.push_back(json::write_json_value(entry));
  json::Object connections;
  // An id that B doesn't have is left out of the object, and the judge reports it as a missing
  // connection if the file needed it.
  for (const char* id : {"c1", "c1-2", "c1-3"})
    if (auto c = b.connection(kTenantB, id)) connections.insert(id, json::write_json_value(*c));
  json::Object before;
  // Built anew from the arguments that the connection was saved with, not read back from B, so a
  // change made to it by the import can't slip into both sides of the comparison. The arguments
  // must stay the same in both places.
  before.insert("c1", json::write_json_value(library_connection("c1", kTenantB, postgres("db.b"))));
  auto saved = b.run(engine::load_current_report(b.store, kTenantB, imported->report_id));
  ASSERT_TRUE(saved) << saved.error().to_string();

  // The judge reads these keys by name, so renaming one means changing the script too. From
  // workspace, reportId and the new dataset ids it rewrites the file's bindings and report into
  // what B should hold. From connectionsBefore it works out the connection id: c1 is in there, so
  // it expects c1-2.
  const json::Object dump{{"workspace", json::Value(kTenantB)},
                          {"reportId", json::Value(imported->report_id)},
                          {"datasets", json::Value(std::move(datasets))},
                          {"summaryCalcs", json::Value(std::move(calcs))},
                          {"datasetConnections", json::Value(std::move(links))},
                          {"connections", json::Value(std::move(connections))},
                          {"connectionsBefore", json::Value(std::move(before))},
                          {"report", saved->definition}};
  const auto dumped = work.write("b.json", json::to_compact(json::Value(dump)));
  // The paths stand in single quotes for the shell, so they may hold spaces but no single quote.
  const auto verdict = core::test::run_program("python3 '" + work.write("judge.py", kJudge).string() + "' '" +
                                               package.string() + "' '" + dumped.string() + "'");
  ASSERT_TRUE(verdict);
  // Python's print adds the newline. When something differs, the output is the list of problems,
  // and the failure message shows it.
  EXPECT_EQ(*verdict, "ok\n");
}

// A file of another library: dataset Sales (its own id 3) kept in the document with two rows, read
// by a query over that library's connection "c1" to db.theirs, which the binding embeds.
ReportFile sales_file() {
  ReportFileDataset d;
  // The report below refers to the dataset by this same 3; the two must agree for the import to
  // tie them together.
  d.schema.dataset_id = 3;
  d.schema.name = "Sales";
  d.schema.fields = {{0, "Region", core::FieldType::Text}};
  // Field id 0 is taken by Region, so the next free one is 1.
  d.schema.next_field_id = 1;
  d.schema.binding.home = core::BindingHome::Document;
  core::QuerySource query;
  // The id c1 stands both in the reference and in the embedded copy. A library with a c1 for
  // another host therefore has to add this one under a new id.
  query.connection = core::LocalConnection{"c1", core::PortableConnection{"c1", "Sales DB", postgres("db.theirs")}};
  query.query.time_zone = "Europe/Berlin";
  d.schema.binding.source = query;
  d.rows = {parse(R"({"Region":"EU"})"), parse(R"({"Region":"US"})")};
  ReportFile file;
  file.created_at = "2024-05-01T10:00:00+00:00";
  file.datasets = {d};
  file.report = parse(R"({"reportName":"R","datasets":[{"datasetId":3,"datasetName":"Sales"}]})");
  return file;
}

// These are the notes without the dataset name in front, to be matched by their ending.
const char* const kAddedApart =
    "this library's connection c1 reads from another server, so the file's was added as c1-2";
const char* const kAddedWithoutPassword = "its connection c1-2 came with the file and was added without a password";

// How many of `notes` end with `text`: a note begins with the dataset's unique name, which depends
// on which import came first.
std::size_t notes_ending(const std::vector<std::string>& notes, std::string_view text) {
  // "Sales: ..." and "Sales (2): ..." both count when the rest is the same. The cast is there
  // because count_if gives a signed number and the tests compare with 1u.
  return static_cast<std::size_t>(std::ranges::count_if(notes, [&](const std::string& n) { return n.ends_with(text); }));
}

// Runs in three stages: one child saves the library's own c1, two children import the same file
// side by side, and then this process opens the library and looks at the result. Whichever import
// comes first, the outcome has to be the same, so no check depends on the winner.
TEST(ReportImportProcesses, TwoImportsOfOneFileAtOnceAddTheFilesConnectionOnceAndBothUseIt) {
  if (!core::test::has_program("python3")) GTEST_SKIP() << "python3 zips the file";
  // Made before any thread of this test exists: the children are forked from it.
  auto members = write_report_file(sales_file());
  ASSERT_TRUE(members) << members.error().to_string();
  const core::test::TempFolder work;
  const auto package = zip_with_python(*members, work, "sales.qvrr");
  ASSERT_TRUE(package);
  // Opened once, before the fork, so both importers work from the same contents in their own copy
  // of the memory.
  const auto opened = open_report_file(zip_test::read_file(*package));
  ASSERT_TRUE(opened) << opened.error().to_string();

  const core::test::TempFolder library;
  const core::Connection mine = library_connection("c1", kTenantB, postgres("db.mine"));
  // The setup runs in a child as well, so that this process has no engine of its own yet when the
  // importers are forked. The child answers through its exit code, because a GoogleTest failure
  // inside it would not reach the parent.
  const auto setup = core::test::run_reporting_children(1, [&](std::size_t, int, core::test::StartGate& gate) {
    return engine::test::engine_child(library.path(), gate, [&](asio::io_context& io, engine::Engine& engine) {
      return engine::test::run_on(io, engine::save_desktop_connection(engine, kTenantB, "c1", mine, std::nullopt))
                 ? 0
                 : 1;
    });
  });
  ASSERT_EQ(setup[0].exit, 0);

  // Each child runs an engine of its own over the shared folder, so the two imports meet only in
  // the stored files and not in memory.
  const auto importers = core::test::run_reporting_children(2, [&](std::size_t, int out, core::test::StartGate& gate) {
    return engine::test::engine_child(library.path(), gate, [&](asio::io_context& io, engine::Engine& engine) {
      auto imported = engine::test::run_on(io, import_report_package(engine, kTenantB, kActor, std::nullopt, *opened));
      // The pipe carries the JSON answer after a success and the error text after a failure; the
      // parent prints it if the exit code isn't 0.
      const std::string said = imported ? json::write_json_text(*imported) : imported.error().to_string();
      // write may take fewer bytes than asked. A short write counts as a failure, since the parent
      // could not read half an answer.
      const bool told = ::write(out, said.data(), said.size()) == static_cast<ssize_t>(said.size());
      return imported && told ? 0 : 1;
    });
  });
  std::vector<ImportedPackage> answers;
  for (const auto& report : importers) {
    ASSERT_EQ(report.exit, 0) << report.output;
    auto answer = json::read_json_text<ImportedPackage>(report.output, {});
    ASSERT_TRUE(answer) << report.output;
    ASSERT_EQ(answer->datasets.size(), 1u) << report.output;
    answers.push_back(std::move(*answer));
  }

  // Opened only after the last fork, because a Library brings its own thread pool with it.
  Library b(library.path());
  for (const ImportedPackage& answer : answers) {
    // Both datasets must name c1-2: the import that added the connection and the one that found it
    // already there.
    EXPECT_EQ(b.bound_connection(kTenantB, answer.datasets[0].dataset_id), "c1-2");
    EXPECT_EQ(notes_ending(answer.notes, kAddedApart), 1u);
  }
  // Only the connection is shared; each import makes a dataset of its own.
  EXPECT_NE(answers[0].datasets[0].dataset_id, answers[1].datasets[0].dataset_id);
  // The sum is 1 + 0 or 0 + 1, depending on who came first. A sum of 2 would mean that both say
  // they added the connection.
  EXPECT_EQ(notes_ending(answers[0].notes, kAddedWithoutPassword) + notes_ending(answers[1].notes, kAddedWithoutPassword),
            1u)
      << "one import added c1-2, the other reused it";
  const std::optional<core::Connection> added = b.connection(kTenantB, "c1-2");
  ASSERT_TRUE(added);
  EXPECT_EQ(added->settings, postgres("db.theirs"));
  EXPECT_EQ(added->credential, core::Credential(core::NoCredential{}));
  // An import that took the next free id instead of reusing c1-2 would leave a c1-3 behind.
  EXPECT_FALSE(b.connection(kTenantB, "c1-3"));
  // An empty optional is unequal to any connection, so this fails if c1 is gone as well as if it
  // was changed.
  EXPECT_EQ(b.connection(kTenantB, "c1"), mine);
  std::vector<std::string> names;
  // A creation that lost the name after drawing its id stays in the catalog as deleted.
  for (const auto& [id, entry] : b.catalog(kTenantB).datasets)
    if (!entry.deleted) names.push_back(entry.name);
  // The catalog's order depends on the race, so the names are sorted before the comparison;
  // "Sales" comes before "Sales (2)" as its prefix.
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"Sales", "Sales (2)"}));
}

// Another writer takes the free name between the import's choice and its creation (as a second
// import of the same file does): the name is chosen again rather than the import failing.
TEST(ReportImportNames, ANameTakenBeforeTheCreationIsChosenAgain) {
  engine::test::EngineFixture b;
  // Shares the fixture's folder but has a store of its own, so its writes don't pass through the
  // fixture's racing store.
  Library rival(b.folder.path());
  // The catalog is where the import sees which names are taken. The hook comes right after that
  // read, so "Sales" looks free to the import and is gone by the time it creates the dataset.
  b.racing->watched = engine::catalog_path(kTenantB);
  b.racing->races = 1;
  b.racing->after_read = [&](store::ObjectStore&) { rival.create(kTenantB, dataset_input("Sales", {{"Region", core::FieldType::Text}})); };
  ReportFile file = sales_file();
  // Without a source there is no connection to add, which leaves the name as the only thing in
  // dispute.
  file.datasets[0].schema.binding.source.reset();

  auto imported = b.run(import_report_package(*b.engine, kTenantB, kActor, std::nullopt, file));
  ASSERT_TRUE(imported) << imported.error().to_string();
  // The count set to 1 has been used up, which shows that the rival really stepped in; otherwise
  // the test would prove nothing about the second choice.
  ASSERT_EQ(b.racing->races, 0);
  ASSERT_EQ(imported->datasets.size(), 1u);
  // Read through the rival's engine, so the result is checked as stored in the folder and not as
  // the importing engine remembers it.
  EXPECT_EQ(rival.schema(kTenantB, imported->datasets[0].dataset_id).name, "Sales (2)");
  // Both rows of the file have to arrive under the second name too.
  EXPECT_EQ(rival.rows(kTenantB, imported->datasets[0].dataset_id).size(), 2u);
}

}  // namespace
}  // namespace tabrix::qvrr::report_roundtrip_test
