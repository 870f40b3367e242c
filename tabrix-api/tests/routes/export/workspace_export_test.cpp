// The workspace download as a client meets it: curl -o over real HTTP gets an archive that unzip -t
// and Python's zipfile accept, whose entries come in their order, whose manifest counts each
// dataset's CSV data lines as Python's csv reads them, whose CSV cells are quoted as the quoting
// table says, whose report documents parse as JSON and embed only datasets whose files were
// written, and whose saved versions of a deleted report stand under "report-{id}"; an empty
// workspace gives its three files and the manifest; the file name carries the UTC date (the role
// gates are in export_tables_test.cpp). A revoked session ends the body without its last chunk
// (curl exit 18, no central directory), and a client gone mid-way ends the task with the logged
// warning. The body alone writes into any sink: chunks of 64 KiB but the last, and a refused chunk
// stops it with "the download was closed".
#include "routes/export/workspace_export.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "routes/route_world.hpp"
#include "tabrix-api/http/download_channel.hpp"
#include "tabrix-api/http/request_body.hpp"
#include "tabrix-auth/trust.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-engine/reports/report_changes.hpp"
#include "tabrix-engine/snapshots/saved_versions.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/token_signer.hpp"
#include "tabrix-testing/trace_capture.hpp"

namespace tabrix::api::workspace_export_test {
namespace {

using core::AccountRole;
using test::Headers;
using test::RouteWorld;
using test::Seed;

// Reads the archive named by its one argument and prints what a test compares: testzip's answer,
// the names in order, the streamed entries, the manifest, every CSV as Python's csv reads it and
// every report document parsed, and the raw text of the small files.
constexpr std::string_view kArchiveOracle = R"(
import sys, zipfile, json, csv, io
z = zipfile.ZipFile(sys.argv[1])
out = {"testzip": z.testzip(), "names": z.namelist(),
       "streamed": [i.filename for i in z.infolist() if i.flag_bits & 8]}
manifest = json.loads(z.read("manifest.json").decode("utf-8"))
out["manifest"] = manifest
out["csv"] = {}
for d in manifest["datasets"]:
    text = z.read(d["csv"]).decode("utf-8")
    rows = list(csv.reader(io.StringIO(text, newline="")))
    out["csv"][d["csv"]] = {"raw": text, "header": rows[0], "data": rows[1:], "counted": len(rows) - 1 == d["rows"]}
out["reports"] = {r["file"]: json.loads(z.read(r["file"]).decode("utf-8")) for r in manifest["reports"]}
out["raw"] = {n: z.read(n).decode("utf-8") for n in z.namelist() if not n.endswith(".csv") and not n.startswith("reports/")}
print(json.dumps(out))
)";

// The builtAt text a test expects is made here from the engine's clock at the moment of the call.
// The tests call it after the download, so their comparisons hold only while that clock gives the
// same text as it did when the archive was built.
std::string export_built_at(RouteWorld& world) {
  std::string at;
  core::write_rfc3339(at, engine::utc_now(*world.state.engine));
  return at;
}

/// The exit code of a shell command.
int exit_code_of(const std::string& command) {
  // std::system hands back a wait status, not the exit code itself: on Linux a command that exits
  // with 18 gives 18 * 256 = 4608, which WEXITSTATUS turns back into 18. A shell ended by a signal
  // has no exit code and gives -1, which matches neither 0 nor 18 in the tests.
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Holds one route world with its seed data and a scratch folder. A test seeds through `seed`,
// fetches the archive with `curl` over the world's real port, turns it into JSON with
// `read_archive` and picks parts out with `compact_at`. GoogleTest builds a new fixture for each
// test, so seeded data and file numbers do not carry over.
class WorkspaceExportTest : public ::testing::Test {
 protected:
  // A skip raised in SetUp also keeps the test body from running, so the bodies need no check of
  // their own for Node, curl, python3 or unzip. The members are built before SetUp, so the world
  // already exists when the skip is decided.
  void SetUp() override {
    if (!RouteWorld::can_mint()) GTEST_SKIP() << "no Node to sign tokens";
    if (!core::test::has_program("curl") || !core::test::has_program("python3") || !core::test::has_program("unzip"))
      GTEST_SKIP() << "curl, python3 and unzip read the archive";
  }

  /// curl -o of GET `target`: its exit code, the response head and the archive's bytes.
  struct Download {
    // Stays -1 until curl has run, so a Download that was never filled cannot pass for a success.
    int exit_code = -1;
    std::string head;
    std::filesystem::path archive;
  };
  // Runs the real curl as a child process and blocks until it ends, so the world must be answering
  // on its port meanwhile. The target and the header values go into single quotes of a shell
  // command; a value that holds a single quote itself would break the command.
  Download curl(const std::string& target, const Headers& headers) {
    Download out;
    // The counter rises here and is reused for the head file, so the first call writes ws1.zip and
    // head1 and the second ws2.zip and head2. Two downloads in one test therefore do not overwrite
    // each other.
    out.archive = scratch.path() / fmt::format("ws{}.zip", ++downloads);
    const auto head = scratch.path() / fmt::format("head{}", downloads);
    std::string command = fmt::format("curl -sS -D '{}' -o '{}' 'http://127.0.0.1:{}{}'", head.string(),
                                      out.archive.string(), world.port(), target);
    for (const auto& [name, value] : headers) command += " -H '" + name + ": " + value + "'";
    // Without -f curl exits with 0 for a 403 too and saves the error body as the archive. Exit
    // code 0 therefore says just that the transfer was complete, and the tests check the status
    // line or the archive besides.
    out.exit_code = exit_code_of(command + " 2>/dev/null");
    // Read in binary so the CRLF line ends survive, as the header checks search for them. If curl
    // wrote no head, the stream fails to open and the head stays empty.
    std::ifstream in(head, std::ios::binary);
    out.head.assign(std::istreambuf_iterator<char>(in), {});
    return out;
  }

  /// What the archive oracle prints, parsed.
  core::json::Value read_archive(const std::filesystem::path& archive) {
    const std::filesystem::path script = scratch.write("oracle.py", kArchiveOracle);
    const auto printed = core::test::run_program("python3 '" + script.string() + "' '" + archive.string() + "'");
    // EXPECT and not ASSERT, because GoogleTest's ASSERT macros return without a value and fit
    // only functions that return void. The failure is recorded and a default value goes back to
    // the caller.
    EXPECT_TRUE(printed) << "python could not read " << archive;
    if (!printed) return {};
    auto parsed = core::json::parse_value(*printed);
    EXPECT_TRUE(parsed) << *printed;
    return parsed ? std::move(*parsed) : core::json::Value{};
  }

  // Walks down the objects key by key and gives the compact JSON of what it reaches. A step that
  // is absent, or that is looked up in something other than an object, gives a text such as
  // <missing names>, so the comparison fails with a readable message. Strings keep their JSON
  // quotes: a file holding [] comes back as "[]" with the quotes included.
  static std::string compact_at(const core::json::Value& value, std::initializer_list<std::string_view> path) {
    const core::json::Value* at = &value;
    for (const std::string_view key : path) {
      const core::json::Object* object = at->if_object();
      at = object != nullptr ? object->find(key) : nullptr;
      if (at == nullptr) return "<missing " + std::string(key) + ">";
    }
    return core::json::to_compact(*at);
  }

  // User 5 is the same id that the manifest expects as builtBy and that the revocation blobs name,
  // so a change here must be carried over to them.
  Headers owner() { return world.person(5, {test::member_of(7, AccountRole::Owner)}); }

  // Must stay declared before `seed`: members are built in the order of declaration and destroyed
  // in reverse, and the seed works on this world.
  RouteWorld world;
  Seed seed{world};
  core::test::TempFolder scratch;
  // Numbers the files that `curl` writes into the scratch folder.
  int downloads = 0;
};

// The workspace is seeded with a case for each part of the archive: a dataset with row access, a
// deleted one, one without rows, a live report over the three, a deleted report with a saved
// version, and a group. One download is then compared piece by piece with the texts these should
// give.
TEST_F(WorkspaceExportTest, CurlGetsTheWholeWorkspaceAsZipfileAndCsvReadIt) {
  // The eight notes are the quoting cases: a comma, quotes, a line break, spaces at the edges,
  // leading zeros, a formula, an absent field and a null. The SUM row needs the R"x( form, because
  // its own text contains a parenthesis followed by a quote, which would end a plain raw string
  // early.
  const std::uint64_t sales = seed.dataset("Sales / West", {"Region", "Amount:number", "Note"},
                                           {R"({"Region":"R1","Amount":1,"Note":"a,b"})",
                                            R"({"Region":"R2","Amount":2.5,"Note":"say \"hi\""})",
                                            R"({"Region":"R1","Amount":3,"Note":"two\r\nlines"})",
                                            R"({"Region":"R2","Amount":4,"Note":" edge "})",
                                            R"({"Region":"R1","Amount":5,"Note":"007"})",
                                            R"x({"Region":"R2","Amount":6,"Note":"=SUM(A1)"})x",
                                            R"({"Region":"R1","Amount":7})",
                                            R"({"Region":"R2","Amount":8,"Note":null})"});
  // Must exist when the report is seeded, as the report names it, and is deleted further down. The
  // report document then still lists its id among the report's datasets but embeds no rows for it.
  const std::uint64_t gone = seed.dataset("Gone", {"Region"}, {R"({"Region":"R9"})"});
  // Two edge cases in one: a name without a letter or digit, whose files become item-{id}, and a
  // column name with a comma, which has to be quoted in the header line.
  const std::uint64_t empty = seed.dataset("!!!", {"A, B"});
  // The rule limits user 9 to R1, while the download is made by user 5, an owner. The archive must
  // carry the rule as a file and still hold all eight rows, R2 included.
  engine::RowAccessInput rules;
  rules.enabled = true;
  rules.field_names = {"Region"};
  rules.users[9] = {{"Region", {"R1"}}};
  seed.row_access(sales, rules);
  const std::uint64_t board = seed.report("Q3 Board", {sales, gone, empty});
  const std::uint64_t old = seed.report("Old", {sales});
  // The version has to be saved while the report still exists; the report is deleted right after.
  // The archive should then hold no report file for it, just the saved version in a folder named
  // after the old id.
  engine::SavedVersionRequest before;
  before.name = "Before";
  const auto saved = world.run(engine::create_saved_version(*world.state.engine, 7, old, std::move(before), 1));
  ASSERT_TRUE(saved) << saved.error().to_string();
  ASSERT_TRUE(world.run(engine::delete_report(*world.state.engine, 7, old, 1)));
  seed.delete_dataset(gone);
  const std::uint64_t team = seed.group("Team", {5});

  const Download got = curl("/v1/workspace/export?owner=7", owner());
  ASSERT_EQ(got.exit_code, 0) << got.head;
  EXPECT_EQ(got.head.substr(0, got.head.find("\r\n")), "HTTP/1.1 200 OK");
  // The date comes from the engine's clock, the same source the manifest time is compared with,
  // and not from the machine's. Month and day are padded to two digits, so 7 March 2025 reads
  // 20250307.
  const core::NaiveDateTime today = engine::utc_now(*world.state.engine).wall();
  EXPECT_NE(got.head.find(fmt::format("content-disposition: attachment; filename=\"workspace-7-{:04}{:02}{:02}.zip\"\r\n",
                                      today.year(), today.month(), today.day())),
            std::string::npos)
      << got.head;
  EXPECT_NE(got.head.find("content-type: application/zip\r\n"), std::string::npos) << got.head;
  EXPECT_NE(got.head.find("cache-control: no-store\r\n"), std::string::npos) << got.head;
  EXPECT_EQ(exit_code_of("unzip -tqq '" + got.archive.string() + "' >/dev/null"), 0);

  const core::json::Value read = read_archive(got.archive);
  // The space, slash and space in the name collapse into one hyphen, so "Sales / West" with id 1
  // gives Sales-West-1. The id at the end keeps files of equally named datasets apart.
  const std::string stem = fmt::format("Sales-West-{}", sales);
  const std::string blank = fmt::format("item-{}", empty);
  const std::string report = fmt::format("reports/Q3-Board-{}.qvr-report.json", board);
  const std::string saved_entry = fmt::format("saved-versions/report-{}/{}.json", old, saved->saved_version_id);
  // Python's testzip gives the first entry whose checksum is wrong, or None when there is none;
  // None is printed as null.
  EXPECT_EQ(compact_at(read, {"testzip"}), "null");
  // The order is part of what is checked: a dataset's schema, its CSV and its row access if it has
  // rules, then reports, saved versions and the three workspace files, with the manifest last. The
  // deleted dataset has no entry.
  EXPECT_EQ(compact_at(read, {"names"}),
            fmt::format(R"(["datasets/{0}.schema.json","datasets/{0}.csv","row-access/{0}.json",)"
                        R"("datasets/{1}.schema.json","datasets/{1}.csv","{2}","{3}","groups.json",)"
                        R"("connections.json","summary-calculations.json","manifest.json"])",
                        stem, blank, report, saved_entry));
  // These entries have bit 3 of the zip flags set (value 8), which means that their checksum and
  // sizes follow the data in a descriptor instead of standing in the local header. The small files
  // are written without it.
  EXPECT_EQ(compact_at(read, {"streamed"}),
            fmt::format(R"(["datasets/{0}.csv","datasets/{1}.csv","{2}"])", stem, blank, report));

  // The quoting table, as written and as Python's csv reads it back.
  const core::json::Value& sales_csv = *read.if_object()->find("csv")->if_object()->find("datasets/" + stem + ".csv");
  // Both sides are put into compact JSON, so line ends and quotes are escaped alike and a
  // difference shows up in the message. The absent note and the null one both become an empty
  // cell, while 007 and the formula are written unchanged and unquoted.
  EXPECT_EQ(compact_at(sales_csv, {"raw"}),
            core::json::to_compact(core::json::Value(
                "Region,Amount,Note\r\nR1,1,\"a,b\"\r\nR2,2.5,\"say \"\"hi\"\"\"\r\nR1,3,\"two\r\nlines\"\r\n"
                "R2,4,\" edge \"\r\nR1,5,007\r\nR2,6,=SUM(A1)\r\nR1,7,\r\nR2,8,\r\n")));
  // Python's csv gives text for every cell, so the number 2.5 is expected as the string "2.5" and
  // a missing note as an empty string.
  EXPECT_EQ(compact_at(sales_csv, {"data"}),
            R"([["R1","1","a,b"],["R2","2.5","say \"hi\""],["R1","3","two\r\nlines"],["R2","4"," edge "],)"
            R"x(["R1","5","007"],["R2","6","=SUM(A1)"],["R1","7",""],["R2","8",""]])x");
  // True when the records Python reads, less the header, equal the manifest's row count: 9 - 1 =
  // 8. The line break inside the quoted note makes ten lines in the file but no extra record, so a
  // count of plain line ends would give the wrong number.
  EXPECT_EQ(compact_at(sales_csv, {"counted"}), "true");
  const core::json::Value& blank_csv = *read.if_object()->find("csv")->if_object()->find("datasets/" + blank + ".csv");
  EXPECT_EQ(compact_at(blank_csv, {"raw"}), R"("\"A, B\"\r\n")");
  EXPECT_EQ(compact_at(blank_csv, {"counted"}), "true");

  const std::string at = export_built_at(world);
  // The binding in its own JSON form, as the catalog holds it.
  const auto catalog = world.run(engine::load_catalog(*world.state.engine, 7));
  ASSERT_TRUE(catalog);
  // The lookup is used without a check, so it may be called only for datasets that the catalog
  // holds, as `sales` and `empty` are. The text it gives is spliced into the expected manifest as
  // it stands.
  const auto binding_of = [&](std::uint64_t dataset) {
    return core::json::to_compact(core::json::write_json_value(catalog->datasets.find(dataset)->second.binding));
  };
  // Compared as text, so the order of the keys counts as well as their values. The deleted dataset
  // must be missing from "datasets", and the deleted report shows up just as the reportId of its
  // saved version. Doubled braces are fmt's way of writing one brace.
  EXPECT_EQ(compact_at(read, {"manifest"}),
            fmt::format(R"({{"formatVersion":1,"tenantId":7,"builtAt":"{at}","builtBy":5,)"
                        R"("reports":[{{"reportId":{board},"name":"Q3 Board","kind":"dashboard","file":"{report}"}}],)"
                        R"("datasets":[{{"datasetId":{sales},"name":"Sales / West","input":false,"binding":{sb},"rows":8,)"
                        R"("csv":"datasets/{stem}.csv","schema":"datasets/{stem}.schema.json"}},)"
                        R"({{"datasetId":{empty},"name":"!!!","input":false,"binding":{eb},"rows":0,)"
                        R"("csv":"datasets/{blank}.csv","schema":"datasets/{blank}.schema.json"}}],)"
                        R"("savedVersions":[{{"savedVersionId":{sv},"reportId":{old},"file":"{saved_entry}"}}],)"
                        R"("rowAccess":[{{"datasetId":{sales},"file":"row-access/{stem}.json"}}],)"
                        R"("groups":"groups.json","connections":"connections.json",)"
                        R"("summaryCalculations":"summary-calculations.json"}})",
                        fmt::arg("at", at), fmt::arg("board", board), fmt::arg("report", report),
                        fmt::arg("sales", sales), fmt::arg("stem", stem), fmt::arg("empty", empty),
                        fmt::arg("blank", blank), fmt::arg("sv", saved->saved_version_id), fmt::arg("old", old),
                        fmt::arg("saved_entry", saved_entry),
                        fmt::arg("sb", binding_of(sales)), fmt::arg("eb", binding_of(empty))));

  // The report embeds the one exported dataset that holds records, every row the owner sees.
  EXPECT_EQ(compact_at(*read.if_object()->find("reports"), {report}),
            fmt::format(R"({{"formatVersion":1,"exportedAt":"{0}","report":{{"reportName":"Q3 Board","datasets":[)"
                        R"({{"datasetId":{1},"dataset":{{"home":"local","workspaceId":7,"datasetId":{1}}}}},)"
                        R"({{"datasetId":{2},"dataset":{{"home":"local","workspaceId":7,"datasetId":{2}}}}},)"
                        R"({{"datasetId":{3},"dataset":{{"home":"local","workspaceId":7,"datasetId":{3}}}}}],)"
                        R"("reportId":{4}}},"datasets":[{{"datasetName":)"
                        R"("Sales / West","rows":[{{"__rowId":1,"__version":1,"Region":"R1","Amount":1,"Note":"a,b"}},)"
                        R"({{"__rowId":2,"__version":1,"Region":"R2","Amount":2.5,"Note":"say \"hi\""}},)"
                        R"({{"__rowId":3,"__version":1,"Region":"R1","Amount":3,"Note":"two\r\nlines"}},)"
                        R"({{"__rowId":4,"__version":1,"Region":"R2","Amount":4,"Note":" edge "}},)"
                        R"({{"__rowId":5,"__version":1,"Region":"R1","Amount":5,"Note":"007"}},)"
                        R"x({{"__rowId":6,"__version":1,"Region":"R2","Amount":6,"Note":"=SUM(A1)"}},)x"
                        R"({{"__rowId":7,"__version":1,"Region":"R1","Amount":7,"Note":null}},)"
                        R"({{"__rowId":8,"__version":1,"Region":"R2","Amount":8,"Note":null}}],"edits":[]}}]}})",
                        at, sales, gone, empty, board));

  // The file should be exactly the pretty form of what the save call returned. It is wrapped in a
  // JSON string because the oracle's "raw" map holds file texts, not parsed values.
  const std::string saved_text = core::json::write_json_pretty(*saved);
  EXPECT_EQ(compact_at(*read.if_object()->find("raw"), {saved_entry}), core::json::to_compact(core::json::Value(saved_text)));
  // This is the file's text as a JSON string, so its inner quotes carry backslashes, and the space
  // after the colon comes from the pretty form.
  const auto raw_groups = compact_at(*read.if_object()->find("raw"), {"groups.json"});
  EXPECT_NE(raw_groups.find(fmt::format(R"(\"groupId\": {})", team)), std::string::npos) << raw_groups;
}

TEST_F(WorkspaceExportTest, AnEmptyWorkspaceGivesItsThreeFilesAndTheManifest) {
  // `owner()` belongs to workspace 7 alone, so this test makes its own person for workspace 8, in
  // which nothing was seeded.
  const Download got = curl("/v1/workspace/export?owner=8", world.person(5, {test::member_of(8, AccountRole::Owner)}));
  ASSERT_EQ(got.exit_code, 0) << got.head;
  EXPECT_EQ(exit_code_of("unzip -tqq '" + got.archive.string() + "' >/dev/null"), 0);
  const core::json::Value read = read_archive(got.archive);
  EXPECT_EQ(compact_at(read, {"names"}),
            R"(["groups.json","connections.json","summary-calculations.json","manifest.json"])");
  const core::json::Value& raw = *read.if_object()->find("raw");
  EXPECT_EQ(compact_at(raw, {"groups.json"}), R"("[]")");
  EXPECT_EQ(compact_at(raw, {"connections.json"}), R"("[]")");
  EXPECT_EQ(compact_at(raw, {"summary-calculations.json"}), R"("[]")");
  // Written out in full to fix the pretty form itself: two spaces of indent, empty lists on one
  // line and no line break at the end.
  const std::string manifest = fmt::format(
      "{{\n  \"formatVersion\": 1,\n  \"tenantId\": 8,\n  \"builtAt\": \"{}\",\n  \"builtBy\": 5,\n"
      "  \"reports\": [],\n  \"datasets\": [],\n  \"savedVersions\": [],\n  \"rowAccess\": [],\n"
      "  \"groups\": \"groups.json\",\n  \"connections\": \"connections.json\",\n"
      "  \"summaryCalculations\": \"summary-calculations.json\"\n}}",
      export_built_at(world));
  EXPECT_EQ(compact_at(raw, {"manifest.json"}), core::json::to_compact(core::json::Value(manifest)));
}

// The revocation lands while the first dataset is read: its files were written, the session check
// before the next dataset ends the body without its last chunk.
TEST_F(WorkspaceExportTest, ASessionRevokedMidwayEndsCurlWithAnIncompleteTransfer) {
  const std::uint64_t first = seed.dataset("First", {"Region"}, {R"({"Region":"R1"})"});
  seed.dataset("Second", {"Region"}, {R"({"Region":"R2"})"});
  // The blob keeps the key that signed the caller's token, so the revocation and not an unknown
  // key is what ends the session. It names user 5 and tokens issued before 2099, which takes in
  // the caller's.
  const std::string blob = R"({"keys":[)" +
                           core::test::trust_key_json("k1", test::route_world_detail::Minter::get()->public_pem()) +
                           R"(],"revocations":[{"userId":5,"issuedBefore":"2099-01-01T00:00:00Z"}]})";
  const auto revoked = core::json::read_json_text<core::TrustBlob>(blob);
  ASSERT_TRUE(revoked);
  const Headers caller = owner();
  world.racing->watched = engine::dataset_schema_path(7, first);
  world.racing->races = 1;
  // The hook runs while the download is in progress and refers to `revoked`, which must therefore
  // live until curl has returned.
  world.racing->after_read = [&](store::ObjectStore&) { (void)auth::install_trust_blob(*world.state.trust, *revoked, std::nullopt); };

  core::trace::test::CaptureEvents capture;
  const Download got = curl("/v1/workspace/export?owner=7", caller);
  // 18 is curl's code for a partial transfer. The status line still says 200, because it was sent
  // before the session ended and HTTP cannot take it back; the broken ending is the client's one
  // sign of failure.
  EXPECT_EQ(got.exit_code, 18) << got.head;
  EXPECT_EQ(got.head.substr(0, got.head.find("\r\n")), "HTTP/1.1 200 OK");
  std::ifstream in(got.archive, std::ios::binary);
  const std::string bytes(std::istreambuf_iterator<char>(in), {});
  // Zip readers find the entries through the directory at the end. With neither its end record nor
  // its file headers written, the cut archive cannot be taken for a shorter but complete one.
  EXPECT_EQ(bytes.find("PK\x05\x06"), std::string::npos) << "no end of central directory";
  EXPECT_EQ(bytes.find("PK\x01\x02"), std::string::npos) << "no central directory";
  EXPECT_NE(exit_code_of("unzip -tqq '" + got.archive.string() + "' >/dev/null 2>&1"), 0);
  // Without this flag the loop would pass when no event matched, since its checks run only for the
  // event it looks for.
  bool logged = false;
  for (const auto& event : capture.events()) {
    if (event.message != "workspace download failed") continue;
    logged = true;
    EXPECT_EQ(event.target, "tabrix_api::routes::export");
    EXPECT_EQ(event.fields, (std::vector<std::string>{"tenant", "error"}));
    // The count is asserted before the values are indexed. The typed std::get calls then check the
    // kind of each value too, as they throw when it holds another type.
    ASSERT_EQ(event.values.size(), 2u);
    EXPECT_EQ(std::get<std::uint64_t>(event.values[0]), 7u);
    EXPECT_EQ(std::get<std::string>(event.values[1]), "the session ended during the download");
  }
  EXPECT_TRUE(logged);
}

// In process: the body's first chunk is taken and the response dropped, as a client that went away
// drops it; the task's next send fails and it ends with the warning.
TEST_F(WorkspaceExportTest, AClientGoneMidwayEndsTheTaskWithTheWarning) {
  // The data must be large enough that the task still has something to send after its first chunk,
  // or it could finish before the response is dropped. At roughly 16 bytes a line this makes some
  // 469,000 bytes of CSV before any compression.
  std::vector<std::string> rows;
  for (int i = 0; i < 30'000; ++i) rows.push_back(fmt::format(R"({{"Region":"Region {}","Amount":{}}})", i % 7, i));
  const std::uint64_t sales = seed.dataset("Sales", {"Region", "Amount:number"}, rows);
  seed.report("Board", {sales});

  core::trace::test::CaptureEvents capture;
  {
    http::Request request{"GET", "/v1/workspace/export?owner=7", 11, {}};
    for (const auto& [name, value] : owner()) request.fields.add(name, value);
    http::MemoryBody none;
    http::Response answer = world.run(world.app->serve(request, none));
    ASSERT_EQ(answer.status, 200) << answer.body;
    ASSERT_TRUE(answer.stream);
    // Takes a single chunk, which must have reached 64 KiB = 65,536 bytes. When the block closes,
    // the response and its receiver are destroyed, and that is what the sending task meets as a
    // closed download.
    auto item = world.run(answer.stream.receiver().recv());
    ASSERT_TRUE(item);
    EXPECT_GE(item->chunk.size(), 65'536u);
  }
  const auto warned = [&] {
    for (const auto& event : capture.events())
      if (event.message == "workspace download failed") return true;
    return false;
  };
  // An Asio context that has stopped runs nothing more until it is restarted. The loop then runs
  // one handler at a time until the warning appears; run_one gives 0 when no work is left, so a
  // missing warning ends the loop and fails the count below instead of hanging.
  world.io.restart();
  while (!warned() && world.io.run_one() != 0) {
  }
  std::vector<core::trace::test::CapturedEvent> events;
  for (auto& event : capture.events())
    if (event.target == "tabrix_api::routes::export") events.push_back(std::move(event));
  // Exactly one event from the export target: the dropped client must be reported, and reported
  // once.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "workspace download failed");
  ASSERT_EQ(events[0].values.size(), 2u);
  EXPECT_EQ(std::get<std::uint64_t>(events[0].values[0]), 7u);
  EXPECT_EQ(std::get<std::string>(events[0].values[1]), "the download was closed");
}

// Headless Chromium downloads through a link, with the session in its cookie: a finished archive
// completes, one whose session is revoked mid-way shows as failed.
constexpr std::string_view kBrowserDownloads = R"(
const [, , playwright, api, token] = process.argv;
const { chromium } = require(playwright);
(async () => {
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
  const context = await browser.newContext({ acceptDownloads: true });
  await context.addCookies([{ name: 'lle_dvicqh', value: token, url: api }]);
  const page = await context.newPage();
  await page.goto(api + '/health');
  const out = [];
  for (const owner of ['7', '9']) {
    const [download] = await Promise.all([
      page.waitForEvent('download'),
      page.evaluate(href => {
        const a = document.createElement('a');
        a.href = href;
        document.body.appendChild(a);
        a.click();
      }, api + '/v1/workspace/export?owner=' + owner),
    ]);
    const failure = await download.failure();
    out.push(download.suggestedFilename() + ' ' + (failure === null ? 'completed' : 'failed'));
  }
  console.log(out.join('\n'));
  await browser.close();
})().catch(e => { console.error(e); process.exit(1); });
)";

// One person owns workspaces 7 and 9 and downloads them in that order. The order matters: the
// revocation hits user 5 in both workspaces, so if 9 came first, the session would already be gone
// when 7 was asked for.
TEST_F(WorkspaceExportTest, ChromiumCompletesOneDownloadAndShowsARevokedOneAsFailed) {
  if (!test::has_browser()) GTEST_SKIP() << "node, /usr/bin/chromium or playwright-core (scripts/setup) is missing";
  seed.dataset("Sales", {"Region"}, {R"({"Region":"R1"})"});
  Seed other(world, 9);
  const std::uint64_t first = other.dataset("First", {"Region"}, {R"({"Region":"R1"})"});
  other.dataset("Second", {"Region"}, {R"({"Region":"R2"})"});
  // The bare token is needed here, because the browser sends it as a cookie and not in the request
  // headers that `person` gives.
  const std::string token =
      world.mint_person(5, {test::member_of(7, AccountRole::Owner), test::member_of(9, AccountRole::Owner)});
  const std::string blob = R"({"keys":[)" +
                           core::test::trust_key_json("k1", test::route_world_detail::Minter::get()->public_pem()) +
                           R"(],"revocations":[{"userId":5,"issuedBefore":"2099-01-01T00:00:00Z"}]})";
  const auto revoked = core::json::read_json_text<core::TrustBlob>(blob);
  ASSERT_TRUE(revoked);
  // The watched path lies in workspace 9, so the download of 7 passes without setting off the
  // revocation.
  world.racing->watched = engine::dataset_schema_path(9, first);
  world.racing->races = 1;
  world.racing->after_read = [&](store::ObjectStore&) { (void)auth::install_trust_blob(*world.state.trust, *revoked, std::nullopt); };

  const auto script = scratch.write("downloads.js", kBrowserDownloads);
  // The arguments follow the order in which the script unpacks process.argv after node and the
  // script path: the playwright folder, the API's address and the token.
  const auto printed = core::test::run_program("node '" + script.string() + "' '" + test::playwright_folder().string() +
                                               "' 'http://127.0.0.1:" + std::to_string(world.port()) + "' '" + token + "'");
  ASSERT_TRUE(printed) << "the browser run failed";
  const core::NaiveDateTime today = engine::utc_now(*world.state.engine).wall();
  const std::string date = fmt::format("{:04}{:02}{:02}", today.year(), today.month(), today.day());
  // The failed download has its full name too, since the name comes with the response head, before
  // the body breaks off. The last line break is the one console.log adds.
  EXPECT_EQ(*printed, fmt::format("workspace-7-{0}.zip completed\nworkspace-9-{0}.zip failed\n", date));
}

// The archive body on its own, over sinks of the test's own: one collecting the chunks into a text
// that Python's zipfile reads, one refusing the second chunk as a gone client does.
TEST_F(WorkspaceExportTest, TheBodyWritesIntoAnySinkAndStopsWhenItRefuses) {
  std::vector<std::string> rows;
  for (int i = 0; i < 20'000; ++i) rows.push_back(fmt::format(R"({{"Region":"Region {}","Amount":{}}})", i % 7, i));
  seed.dataset("Sales", {"Region", "Amount:number"}, rows);
  // Built by hand because no request or token is involved here. It takes the test world's issue
  // and expiry times, so it carries an expiry as a minted person does.
  core::Principal person;
  person.user_id = 5;
  person.memberships = {test::member_of(7, AccountRole::Owner)};
  person.iat = test::route_world_detail::kIssued;
  person.exp = test::route_world_detail::kExpires;

  std::string archive;
  std::vector<std::size_t> sizes;
  // Returning true asks for the next chunk. The sink keeps references to `archive` and `sizes`,
  // which stay alive because world.run returns only with the finished result.
  const ZipChunkSink collect = [&](std::string chunk) -> boost::asio::awaitable<bool> {
    sizes.push_back(chunk.size());
    archive += chunk;
    co_return true;
  };
  const auto built = world.run(build_workspace_export(world.state, person, engine::ReadScope::for_request(), 7, collect));
  ASSERT_TRUE(built) << built.error().message;
  // More than two chunks are needed so that the size check covers at least two, and so that the
  // second build below has a second chunk to refuse.
  ASSERT_GT(sizes.size(), 2u);
  // The last chunk is left out, as it holds whatever remains. Writing i + 1 < size, and not i <
  // size - 1, avoids the unsigned wrap-around at size 0.
  for (std::size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_GE(sizes[i], 65'536u) << "chunk " << i;
  const auto path = scratch.write("collected.zip", archive);
  const core::json::Value read = read_archive(path);
  EXPECT_EQ(compact_at(read, {"testzip"}), "null");
  // The id 1 is fixed in the text because this is the first dataset seeded in a new world; seeding
  // another before it would change the names.
  EXPECT_EQ(compact_at(read, {"names"}),
            R"(["datasets/Sales-1.schema.json","datasets/Sales-1.csv","groups.json","connections.json",)"
            R"("summary-calculations.json","manifest.json"])");
  EXPECT_EQ(compact_at(*read.if_object()->find("csv"), {"datasets/Sales-1.csv", "counted"}), "true");

  int taken = 0;
  // The first call makes `taken` 1 and returns true, the second makes it 2 and returns false. A
  // further call would make it 3, which is what the last check rules out.
  const ZipChunkSink refuse_second = [&](std::string) -> boost::asio::awaitable<bool> { co_return ++taken == 1; };
  const auto stopped =
      world.run(build_workspace_export(world.state, person, engine::ReadScope::for_request(), 7, refuse_second));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), (DownloadFailure{std::errc::broken_pipe, "the download was closed"}));
  EXPECT_EQ(taken, 2) << "nothing is written after the refused chunk";
}

// A plain TEST without the fixture, so it runs even where Node, curl, python3 or unzip is missing.
TEST(WorkspaceExportFileName, CarriesTheUtcDate) {
  const auto at = [](std::int64_t seconds) { return *core::UtcDateTime::from_unix_seconds(seconds); };
  // 1,741,305,600 is 20,154 whole days of 86,400 seconds, so it is a UTC midnight, and the next
  // line is 86,399 seconds later, the last second of the same day. A name built from a local time
  // zone would get one of the two wrong wherever the offset is not zero.
  EXPECT_EQ(workspace_export_file_name(42, at(1'741'305'600)), "workspace-42-20250307.zip");   // 00:00 UTC
  EXPECT_EQ(workspace_export_file_name(42, at(1'741'391'999)), "workspace-42-20250307.zip");   // 23:59:59 UTC
  EXPECT_EQ(workspace_export_file_name(7, at(0)), "workspace-7-19700101.zip");
}

}  // namespace
}  // namespace tabrix::api::workspace_export_test
