// GET "/v1/reports/{id}/export" and POST "/v1/reports/import" over real HTTP. The download is a
// report file named after the report that Python's zipfile and `unzip -t` accept, its rows
// members streamed (bit 3, data descriptors; 30,000 rows across pages and chunks), "manifest.json"
// last, each dataset's rows as the caller's row access lets them by (none for a dataset the caller
// may not view); importing it creates a new report and new datasets and answers
// {"reportId","datasets","notes"}. Names without letters or digits download as item.qvrr, long
// ones cut to 80 characters, others outside ASCII with their UTF-8 filename* too. The import's
// refusals: an empty or foreign body 400 with the report file's text, a public link 403 (the
// route's credential policy refuses one before), a body at the route's limit read and one byte
// more 413. A client gone mid-way ends the download's task with the warning "report download
// failed" and "the download was closed".
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "routes/reports/report_file.hpp"
#include "routes/route_world.hpp"
#include "tabrix-api/http/download_channel.hpp"
#include "tabrix-api/http/request_body.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/temp_folder.hpp"
#include "tabrix-testing/trace_capture.hpp"

namespace tabrix::api::report_file_test {
namespace {

using test::RouteWorld;
using test::Seed;
using test::route_answers::shown;

constexpr std::uint64_t kWorkspace = 7;

// What Python's zipfile reads of the archive at argv[1]: one line of JSON with the members in
// order, each with its flag bit 3 and size, testzip()'s answer, the manifest's row counts and the
// rows members' lines.
constexpr std::string_view kReadArchive = R"py(
import json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    members = [[i.filename, bool(i.flag_bits & 8), i.compress_type] for i in z.infolist()]
    manifest = json.loads(z.read('manifest.json'))
    rows = {}
    for i in z.infolist():
        if i.filename.endswith('rows.ndjson'):
            rows[i.filename] = [json.loads(l)['Region'] for l in z.read(i).decode('utf-8').splitlines()]
    print(json.dumps({'members': members, 'bad': z.testzip(),
                      'counts': [[d['dir'], d['rowCount']] for d in manifest['datasets']],
                      'savedBy': manifest['savedBy'], 'rows': rows}, sort_keys=True))
)py";

struct ReportFileWorld {
  RouteWorld world;
  Seed seed{world};
  std::uint64_t sales = seed.dataset("Sales", {"Region", "N:number"},
                                     {R"({"Region":"EU","N":1})", R"({"Region":"US","N":2})",
                                      R"({"Region":"EU","N":3})"});
  std::uint64_t costs = seed.dataset("Costs", {"Region"}, {R"({"Region":"APAC"})"});
  std::uint64_t report = seed.report("Q3 Sales / West", {sales, costs});

  core::test::HttpAnswer download(const test::Headers& who) {
    return world.http("GET", "/v1/reports/" + std::to_string(report) + "/export?owner=7", who);
  }
  // Python's reading of `archive`, or none without python3.
  std::optional<std::string> read_archive(const std::string& archive) {
    if (!core::test::has_program("python3")) return std::nullopt;
    core::test::TempFolder folder;
    const auto path = folder.write("export.qvrr", archive);
    const auto script = folder.write("read.py", kReadArchive);
    auto out = core::test::run_program("python3 '" + script.string() + "' '" + path.string() + "'");
    EXPECT_TRUE(out) << "python could not read the archive";
    return out;
  }
  bool unzip_accepts(const std::string& archive) {
    core::test::TempFolder folder;
    const auto path = folder.write("export.qvrr", archive);
    return core::test::run_program("unzip -tq '" + path.string() + "'").has_value();
  }
};

TEST(ReportFile, TheExportIsAReportFileNamedAfterTheReportWithRowsStreamedAndTheManifestLast) {
  ReportFileWorld w;
  const auto answer = w.download(RouteWorld::launch_key());
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.field("content-type"), "application/vnd.quorvia.report+zip");
  EXPECT_EQ(answer.field("content-disposition"), R"(attachment; filename="Q3-Sales-West.qvrr")");
  EXPECT_EQ(answer.field("cache-control"), "no-store");
  EXPECT_EQ(answer.field("transfer-encoding"), "chunked");

  const auto read = w.read_archive(answer.body);
  if (!read) GTEST_SKIP() << "python3 is not installed";
  EXPECT_EQ(*read,
            R"({"bad": null, "counts": [["datasets/1-Sales", 3], ["datasets/2-Costs", 1]], )"
            R"("members": [["report.json", false, 0], ["datasets/1-Sales/schema.json", false, 0], )"
            R"(["datasets/1-Sales/rows.ndjson", true, 0], ["datasets/2-Costs/schema.json", false, 0], )"
            R"(["datasets/2-Costs/rows.ndjson", true, 0], ["summary-calculations.json", false, 0], )"
            R"(["connections.json", false, 0], ["manifest.json", false, 0]], )"
            R"("rows": {"datasets/1-Sales/rows.ndjson": ["EU", "US", "EU"], "datasets/2-Costs/rows.ndjson": ["APAC"]}, )"
            R"("savedBy": {"app": "tabrix-api", "version": "0.1.0"}})"
            "\n");
  if (!core::test::has_program("unzip")) GTEST_SKIP() << "unzip is not installed";
  EXPECT_TRUE(w.unzip_accepts(answer.body));
}

TEST(ReportFile, RowsOfManyPagesGoOutWholeAcrossChunks) {
  ReportFileWorld w;
  std::vector<std::string> rows;
  for (int i = 0; i < 30'000; ++i) rows.push_back(fmt::format(R"({{"Region":"R{}","N":{}}})", i, i));
  const std::uint64_t big = w.seed.dataset("Big", {"Region", "N:number"}, rows);
  const std::uint64_t report = w.seed.report("Big board", {big});
  const auto answer =
      w.world.http("GET", "/v1/reports/" + std::to_string(report) + "/export?owner=7", RouteWorld::launch_key());
  ASSERT_EQ(answer.status, 200);
  EXPECT_GT(answer.body.size(), 8u * 65'536) << "more chunks than the channel holds";
  const auto read = w.read_archive(answer.body);
  if (!read) GTEST_SKIP() << "python3 is not installed";
  const core::json::Value got = core::json::parse_value(*read).value();
  EXPECT_TRUE(got.if_object()->find("bad")->is_null());
  const core::json::Array& regions = *got.if_object()->find("rows")->if_object()->find("datasets/1-Big/rows.ndjson")->if_array();
  ASSERT_EQ(regions.size(), 30'000u);
  EXPECT_EQ(core::json::to_compact(regions[0]), R"("R0")");
  EXPECT_EQ(core::json::to_compact(regions[29'999]), R"("R29999")");
  EXPECT_EQ(core::json::to_compact(*got.if_object()->find("counts")), R"([["datasets/1-Big",30000]])");
  if (!core::test::has_program("unzip")) GTEST_SKIP() << "unzip is not installed";
  EXPECT_TRUE(w.unzip_accepts(answer.body));
}

TEST(ReportFile, TheDownloadIsNamedByTheReportNamesSlug) {
  ReportFileWorld w;
  struct Named {
    std::string report;
    std::string disposition;
  };
  const Named cases[] = {
      {"?? / !!", R"(attachment; filename="item.qvrr")"},
      {std::string(200, 'a'), R"(attachment; filename=")" + std::string(80, 'a') + R"(.qvrr")"},
      {"Umsätze Süd", R"(attachment; filename="Ums_tze-S_d.qvrr"; filename*=UTF-8''Ums%C3%A4tze-S%C3%BCd.qvrr)"},
  };
  for (const Named& c : cases) {
    SCOPED_TRACE(c.report);
    const std::uint64_t report = w.seed.report(c.report, {w.costs});
    const auto answer =
        w.world.http("GET", "/v1/reports/" + std::to_string(report) + "/export?owner=7", RouteWorld::launch_key());
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.field("content-disposition"), c.disposition);
  }
}

TEST(ReportFile, ImportingTheExportCreatesANewReportAndNewDatasets) {
  ReportFileWorld w;
  const auto answer = w.download(RouteWorld::launch_key());
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto imported = w.world.http("POST", "/v1/reports/import?owner=7", RouteWorld::launch_key(), answer.body);
  EXPECT_EQ(imported.status, 200);
  EXPECT_EQ(imported.body,
            R"({"reportId":2,"datasets":[{"name":"Sales","datasetId":3},{"name":"Costs","datasetId":4}],"notes":[]})");
  const auto catalog = w.world.run(engine::load_catalog(*w.world.state.engine, kWorkspace));
  ASSERT_TRUE(catalog) << catalog.error().to_string();
  EXPECT_EQ(catalog->reports.size(), 2u);
  EXPECT_EQ(catalog->datasets.size(), 4u);
  // The new dataset holds the rows the file carried, and the cached catalog shows it at once.
  const auto records = w.world.http("GET", "/v1/datasets/3/records?owner=7", RouteWorld::launch_key());
  EXPECT_EQ(records.status, 200) << records.body;
  EXPECT_NE(records.body.find(R"("Region":"US")"), std::string::npos) << records.body;
  const auto listed = w.world.http("GET", "/v1/datasets?owner=7", RouteWorld::launch_key());
  EXPECT_NE(listed.body.find(R"("datasetId":4)"), std::string::npos) << listed.body;
}

TEST(ReportFile, AReaderGetsOnlyTheRowsItsRowAccessLetsByAndNoneOfADatasetItMayNotView) {
  ReportFileWorld w;
  engine::RowAccessInput rules;
  rules.enabled = true;
  rules.field_names = {"Region"};
  rules.users[5] = {{"Region", {"EU"}}};
  w.seed.row_access(w.sales, rules);
  w.seed.grant_report(w.report, 5, core::AccessLevel::View);
  // The catalog no longer counts Costs among the report's datasets, while the report's definition
  // still uses it: no report user 5 may view reaches Costs.
  w.seed.catalog([&](core::Catalog& c) {
    core::ReportSummary& entry = c.reports.at(w.report);
    entry.dataset_ids = {w.sales};
    entry.dataset_count = 1;
  });
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting needs node";
  const auto reader = w.world.person(5, {test::member_of(kWorkspace, core::AccountRole::Viewer)});
  const auto costs = w.world.http("GET", "/v1/datasets/" + std::to_string(w.costs) + "/records?owner=7", reader);
  EXPECT_EQ(costs.status, 403) << costs.body;
  const auto answer = w.download(reader);
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto read = w.read_archive(answer.body);
  if (!read) GTEST_SKIP() << "python3 is not installed";
  const core::json::Value got = core::json::parse_value(*read).value();
  EXPECT_EQ(core::json::to_compact(*got.if_object()->find("rows")),
            R"({"datasets/1-Sales/rows.ndjson":["EU","EU"],"datasets/2-Costs/rows.ndjson":[]})");
  EXPECT_EQ(core::json::to_compact(*got.if_object()->find("counts")),
            R"([["datasets/1-Sales",2],["datasets/2-Costs",0]])");
}

TEST(ReportFile, TheImportRefusesWhatIsNotAReportFileAPublicLinkAndABodyOverItsLimit) {
  ReportFileWorld w;
  const auto empty = w.world.http("POST", "/v1/reports/import?owner=7", RouteWorld::launch_key(), "");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, R"({"error":"invalid","message":"this is not a report file: not a zip file"})");
  const auto text = w.world.http("POST", "/v1/reports/import?owner=7", RouteWorld::launch_key(), "Region,N\nEU,1\n");
  EXPECT_EQ(text.status, 400);
  EXPECT_EQ(text.body, R"({"error":"invalid","message":"this is not a report file: not a zip file"})");

  // At the limit the body is read (and refused as no report file); one byte more is not read.
  const std::string at_limit(268'435'456, 'x');
  const auto read = w.world.http("POST", "/v1/reports/import?owner=7", RouteWorld::launch_key(), at_limit);
  EXPECT_EQ(read.status, 400) << read.body;
  // The server answers before the client has sent it all, so the answer is taken in process.
  EXPECT_EQ(shown(w.world.serve("POST", "/v1/reports/import?owner=7", RouteWorld::launch_key(), at_limit + "x")),
            "413 Failed to buffer the request body: length limit exceeded");

  // A public link is refused by the route's credential policy, and by the import itself, whatever
  // workspace it names.
  core::Principal linked;
  linked.link = core::LinkScope{kWorkspace, w.report, std::nullopt, std::nullopt};
  linked.memberships.push_back(test::member_of(kWorkspace, core::AccountRole::Owner));
  ReportImportQuery owned;
  owned.owner = kWorkspace;
  auto refused = w.world.run(import_report_file(w.world.state, linked, owned, w.download(RouteWorld::launch_key()).body));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 403);
  EXPECT_EQ(refused.error().body_text(), R"({"error":"forbidden","message":"a public link can't import a report"})");
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting needs node";
  const auto link = w.world.http("POST", "/v1/reports/import?owner=7",
                                 test::session_cookie(w.world.mint_link(kWorkspace, w.report)), "");
  EXPECT_EQ(link.status, 403);
  EXPECT_EQ(link.body, R"({"error":"forbidden","message":"a public link can only view its report"})");
}

// In process: the body's first chunk is taken and the response dropped, as a client that went away
// drops it; the task's next send fails and it ends with the warning.
TEST(ReportFile, AClientGoneMidwayEndsTheDownloadWithTheWarning) {
  ReportFileWorld w;
  std::vector<std::string> rows;
  for (int i = 0; i < 30'000; ++i) rows.push_back(fmt::format(R"({{"Region":"Region {}","N":{}}})", i % 7, i));
  const std::uint64_t big = w.seed.dataset("Big", {"Region", "N:number"}, rows);
  const std::uint64_t report = w.seed.report("Big board", {big});

  core::trace::test::CaptureEvents capture;
  {
    http::Request request{"GET", "/v1/reports/" + std::to_string(report) + "/export?owner=7", 11, {}};
    for (const auto& [name, value] : RouteWorld::launch_key()) request.fields.add(name, value);
    http::MemoryBody none;
    http::Response answer = w.world.run(w.world.app->serve(request, none));
    ASSERT_EQ(answer.status, 200) << answer.body;
    ASSERT_TRUE(answer.stream);
    auto item = w.world.run(answer.stream.receiver().recv());
    ASSERT_TRUE(item);
    EXPECT_GE(item->chunk.size(), 65'536u);
  }
  const auto warned = [&] {
    for (const auto& event : capture.events())
      if (event.message == "report download failed") return true;
    return false;
  };
  w.world.io.restart();
  while (!warned() && w.world.io.run_one() != 0) {
  }
  std::vector<core::trace::test::CapturedEvent> events;
  for (auto& event : capture.events())
    if (event.target == "tabrix_api::routes::qvrr") events.push_back(std::move(event));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "report download failed");
  EXPECT_EQ(events[0].fields, (std::vector<std::string>{"tenant", "report", "error"}));
  ASSERT_EQ(events[0].values.size(), 3u);
  EXPECT_EQ(std::get<std::uint64_t>(events[0].values[0]), kWorkspace);
  EXPECT_EQ(std::get<std::uint64_t>(events[0].values[1]), report);
  EXPECT_EQ(std::get<std::string>(events[0].values[2]), "the download was closed");
}

}  // namespace
}  // namespace tabrix::api::report_file_test
