// The answer of an asked question as a Markdown file: the renderer's pieces one behaviour at a
// time (front matter, title and body fallbacks, source labels, evidence headings, fences of three
// and four backticks, table cells, the file name), the download header for ASCII and other names,
// and the route over real HTTP: its headers, a whole document against its golden text, and who may
// open the record. Headless Chromium then saves the answer of "Umsätze März" under that name.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "http/app_test_support.hpp"
#include "http/content_disposition.hpp"
#include "routes/golden_text.hpp"
#include "routes/route_world.hpp"
#include "routes/workspace/answer_markdown.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-engine/live/zororuds.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace tabrix::api::answer_markdown_test {
namespace {

using core::AccountRole;
using test::Headers;
using test::RouteWorld;
using test::member_of;
using test::route_answers::shown;

// EXPECT and not ASSERT, which cannot be used in a function that returns a value. Text that does
// not parse is reported with the record and rendered as a default value, so the case goes on.
AnswerMarkdown rendered(std::string_view record) {
  auto value = core::json::parse_value(record);
  EXPECT_TRUE(value) << record;
  return render_answer_markdown(value ? *value : core::json::Value());
}

// The front matter and title of a record with only a question, which several cases share.
std::string opening(std::string_view question_json, std::string_view title) {
  // question_json goes in as encoded JSON and title as plain text, because the two differ once a
  // question holds quotes or line breaks. The fixed lines are what absent fields give: askedBy 0,
  // an empty askedAt, empty lists. The doubled braces print as {}.
  return fmt::format("---\nquestion: {}\naskedBy: 0\naskedAt: \nsources: []\nfilters: []\nmodel: \"\"\ndataAsOf: {{}}\n---\n\n# {}\n\n",
                     question_json, title);
}

// Each record has just the fields its case is about, and the whole text is compared, so a stray
// blank line fails too. Source labels show the fallbacks: a name is used if it is not empty,
// otherwise kind and id as JSON, with "dataset" and null for what is missing;
// {"kind":"query","id":"q7"} becomes query:"q7" and the bare 7 becomes dataset:null.
TEST(AnswerMarkdown, EachPieceOfTheDocument) {
  struct Case {
    const char* what;
    // Two cases share one filters list but not its outcome: it comes out empty for a record with
    // userId "+42" and no zororudId, and as "Year >= 2024, x" for one the index can read. The
    // entry 3, neither text nor object, is dropped.
    std::string record;
    // In table cells a pipe is escaped, "\r\n" becomes two blanks, null is left empty and objects
    // are written as JSON. A row that is no array, or an empty one, still gives a line, "|  |", so
    // the number of rows is kept.
    std::string text;
  } cases[] = {
      {"only a question", R"({"question":"Sales?"})", opening(R"("Sales?")", "Sales?")},
      {"not even an object", "[1,2]", opening(R"("")", "")},
      {"a blank headline falls back to the question, trimmed",
       R"({"question":" Why \"up\"?\nSay ","answer":{"headline":"  "}})",
       opening(R"(" Why \"up\"?\nSay ")", "Why \"up\"?\nSay")},
      {"the front matter",
       R"({"question":"Q","userId":"+42","createdAt":"2024-05-01 08:30","model":"m","context":{"pinnedVersions":{"5":3}},)"
       R"("sources":[{"name":"Sales","kind":"query","id":5},{},{"kind":"query","id":"q7"},{"name":"","id":[1]},7],)"
       R"("filters":["Region: North",{"field":"Year","op":">=","values":[2024,"x"]},3]})",
       "---\nquestion: \"Q\"\naskedBy: 42\naskedAt: 2024-05-01 08:30\n"
       R"(sources: ["Sales","dataset:null","query:\"q7\"","dataset:[1]","dataset:null"])"
       "\nfilters: []\nmodel: \"m\"\ndataAsOf: {\"5\":3}\n---\n\n# Q\n\n"},
      {"filters of a record the index reads",
       R"({"zororudId":1,"userId":42,"createdAt":"2024-05-01T08:30:00Z","question":"Q",)"
       R"("filters":["Region: North",{"field":"Year","op":">=","values":[2024,"x"]},3]})",
       "---\nquestion: \"Q\"\naskedBy: 42\naskedAt: 2024-05-01T08:30:00Z\nsources: []\n"
       R"(filters: ["Region: North","Year >= 2024, x"])"
       "\nmodel: \"\"\ndataAsOf: {}\n---\n\n# Q\n\n"},
      {"the markdown body, else the summary",
       R"({"question":"Q","answer":{"headline":" H ","markdown":"  ","summary":" S\n "}})", opening(R"("Q")", "H") + "S\n\n"},
      {"evidence headings: ok and no status show none, requestId defaults",
       R"({"question":"Q","evidence":[{"requestId":"r1","purpose":" P ","status":"ok"},{"status":""},)"
       R"({"requestId":"r3","status":"failed"},"x"]})",
       opening(R"("Q")", "Q") + "## Evidence\n\n### r1: P\n\n### ?: \n\n### r3:  (failed)\n\n### ?: \n"},
      {"fences, the second of four backticks, and no line feed after the last",
       R"({"question":"Q","evidence":[{"requestId":"a","query":" SELECT 1 "},{"requestId":"b","query":"PRINT '```'"}]})",
       opening(R"("Q")", "Q") + "## Evidence\n\n### a: \n\n```qvql\nSELECT 1\n```\n### b: \n\n````qvql\nPRINT '```'\n````"},
      {"a table after a fence",
       R"({"question":"Q","evidence":[{"requestId":"a","query":"q","columns":[{"name":"A|B"},"C",{"x":1}],)"
       R"("rows":[["x|y","a\r\nb",1.5],[null,{"k":"|"},true],"no row",[]]}]})",
       opening(R"("Q")", "Q") +
           "## Evidence\n\n### a: \n\n```qvql\nq\n```\n| A\\|B | C | {\"x\":1} |\n|---|---|---|\n| x\\|y | a  b | 1.5 |\n"
           "|  | {\"k\":\"\\|\"} | true |\n|  |\n|  |\n"},
      {"columns present but empty: no table",
       R"({"question":"Q","evidence":[{"requestId":"a","columns":[],"rows":[[1]]}]})",
       opening(R"("Q")", "Q") + "## Evidence\n\n### a: \n"},
  };
  for (const Case& c : cases) EXPECT_EQ(rendered(c.record).text, c.text) << c.what;
}

// The title passes through three steps that the cases tell apart: other characters turn into
// blanks, runs of blanks shrink to one ("c\t!d" gives "c d"), and the ends are trimmed. Hyphens
// and underscores stay. If nothing is left, the name is answer.md.
TEST(AnswerMarkdown, TheFileNameKeepsLettersAndNumbersOfAnyScriptAndAtMostEightyCharacters) {
  struct Case {
    std::string title;
    // The limit counts characters, not bytes, and leaves out ".md": 79 x and "ää" keep one ä,
    // which makes 80. With 79 x and " y" the cut falls after the blank, which is then trimmed, so
    // 79 remain.
    std::string name;
  } cases[] = {
      {"Revenue by region?", "Revenue by region.md"},
      {"  a  --  b__c\t!d ", "a -- b__c d.md"},
      {"?!...", "answer.md"},
      {"", "answer.md"},
      {"Umsätze März", "Umsätze März.md"},
      {"Ⅻ² 東京 ١٢", "Ⅻ² 東京 ١٢.md"},
      {std::string(100, 'x'), std::string(80, 'x') + ".md"},
      {std::string(79, 'x') + " y", std::string(79, 'x') + ".md"},
      {std::string(79, 'x') + "ää", std::string(79, 'x') + "ä.md"},
  };
  for (const Case& c : cases) {
    // The title is encoded as JSON first, since a raw tab in it would make the record unparsable;
    // the doubled braces are literal ones for fmt.
    const std::string record = fmt::format(R"({{"question":{}}})", core::json::to_compact(core::json::Value(c.title)));
    EXPECT_EQ(rendered(record).file_name, c.name) << c.title;
  }
  // A headline comes before the question here as it does for the title; otherwise the name would
  // be Q.md.
  EXPECT_EQ(rendered(R"({"question":"Q","answer":{"headline":"Head line"}})").file_name, "Head line.md");
}

TEST(AttachmentDisposition, AnAsciiNameIsUnchangedAndAnotherGetsItsUtf8Form) {
  // A plain ASCII name needs one parameter only; the filename* form is left out.
  EXPECT_EQ(http::attachment_disposition("Revenue by region.md"), R"(attachment; filename="Revenue by region.md")");
  // The fallback has one underscore per character, the UTF-8 form one escape per byte: ä is a
  // single "_" but %C3%A4. The blank stays in the quoted name and becomes %20 in the other.
  EXPECT_EQ(http::attachment_disposition("Umsätze März.md"),
            R"(attachment; filename="Ums_tze M_rz.md"; filename*=UTF-8''Ums%C3%A4tze%20M%C3%A4rz.md)");
  // Two characters of three bytes each: two underscores against six escapes. Hyphen, underscore
  // and dot need no escape.
  EXPECT_EQ(http::attachment_disposition("東京 a-b_c.md"),
            R"(attachment; filename="__ a-b_c.md"; filename*=UTF-8''%E6%9D%B1%E4%BA%AC%20a-b_c.md)");
  // A name no caller should hand over still gives one well-formed header line.
  EXPECT_EQ(http::attachment_disposition("a\"b\\c\r\nSet-Cookie: x.md"),
            R"(attachment; filename="a_b_c__Set-Cookie: x.md"; filename*=UTF-8''a%22b%5Cc%0D%0ASet-Cookie%3A%20x.md)");
}

// Must equal the userId in kFullRecord, as kQuestion must equal its zororudId: the tests store the
// record under the one and sign in as the other.
constexpr std::uint64_t kAsker = 30;
constexpr std::uint64_t kQuestion = 12;

// The record the route tests open, with every piece the document has.
constexpr std::string_view kFullRecord = R"({"zororudId":12,"userId":30,"createdAt":"2030-03-17T17:46:40Z",)"
    R"("question":"Revenue \"by\" region?\nPlease","workflow":"ask",)"
    R"("sources":[{"name":"Sales","kind":"dataset","id":5},{"kind":"query","id":"q-7"},{"name":"","id":3},{}],)"
    R"("filters":["Region: North",{"field":"Year","op":">=","values":[2024]}],"model":"m-1",)"
    R"("context":{"pinnedVersions":{"5":12,"q-7":3}},)"
    R"("answer":{"headline":"  Revenue by region  ","markdown":"  North leads.\n\nSouth follows.  ","summary":"not shown"},)"
    R"("evidence":[{"requestId":"r1","purpose":" Totals ","status":"ok",)"
    R"("query":"SELECT Region, SUM(Amount) FROM Sales GROUP BY Region","columns":[{"name":"Region"},{"name":"Total|EUR"}],)"
    R"("rows":[["North|East",1200.5],["So\r\nuth",null],[{"a":"x|y"},true],"not a row"]},)"
    R"({"requestId":"r2","purpose":"Code","status":"failed","query":"PRINT '```'"},)"
    R"({"purpose":"Nothing","columns":[],"rows":[[1]]},)"
    R"({"requestId":"r4","purpose":"Last","query":"SELECT 1"}]})";

struct AnswerWorld {
  RouteWorld world;

  // Writes the text as it is, past any route that would make a record, so tests can store partial
  // records and odd user ids. A failed ASSERT returns from this helper only, and the calling test
  // carries on.
  void store(std::uint64_t id, std::string_view record, std::uint64_t workspace = 7) {
    auto put = world.run(world.documents.put_object(engine::question_record_path(workspace, id), std::string(record)));
    ASSERT_TRUE(put) << put.error().to_string();
  }
  // The default query names workspace 7, the same default that store() uses; a test that changes
  // one has to change the other.
  core::test::HttpAnswer get(const Headers& who, std::uint64_t id = kQuestion, std::string query = "?owner=7") {
    return world.http("GET", fmt::format("/v1/zororuds/{}/answer.md{}", id, query), who);
  }
};

TEST(AnswerMarkdownRoute, TheAskerDownloadsTheWholeDocumentWithItsHeaders) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  AnswerWorld w;
  w.store(kQuestion, kFullRecord);
  // The asker has the Viewer role, so it is having asked, not a higher role, that opens the
  // record.
  const core::test::HttpAnswer answer = w.get(w.world.person(kAsker, {member_of(7, AccountRole::Viewer)}));
  test::expect_golden_answer("answer_markdown.md", answer);
  // The last evidence entry has a query and no columns, so the document ends with its fence.
  // Checked apart from the golden text so that a failure names this rule.
  EXPECT_TRUE(answer.body.ends_with("\n```")) << "no line feed after the closing fence";
  EXPECT_EQ(answer.field("content-type"), "text/markdown; charset=utf-8");
  EXPECT_EQ(answer.field("content-disposition"), R"(attachment; filename="Revenue by region.md")");
  EXPECT_EQ(answer.field("cache-control"), "no-store");

  // A record with no answer at all: the question alone supplies the name, and the header carries
  // both forms of it.
  w.store(13, R"({"question":"Umsätze März","userId":30})");
  EXPECT_EQ(w.get(w.world.person(kAsker, {member_of(7, AccountRole::Viewer)}), 13).field("content-disposition"),
            R"(attachment; filename="Ums_tze M_rz.md"; filename*=UTF-8''Ums%C3%A4tze%20M%C3%A4rz.md)");
}

TEST(AnswerMarkdownRoute, OnlyTheAskerTheOwnerAndAdminsOpenTheRecord) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  AnswerWorld w;
  w.store(kQuestion, kFullRecord);
  // The user id is stored as text here; user 42 must still be recognised as the one who asked.
  w.store(20, R"({"question":"Mine","userId":"42"})");
  w.store(21, R"({"question":"Nobody's","userId":-1})");
  // Two refusals that must not be mixed up: this one is for members of the workspace who may not
  // open the record, the next for people who are no members at all.
  const std::string not_yours =
      R"(403 {"error":"forbidden","message":"only the member who asked, the owner and admins can open this zororud"})";
  const std::string not_member = R"(403 {"error":"forbidden","message":"not a member of this tenant"})";
  RouteWorld& world = w.world;
  // Membership is judged before the record is looked up, which the last two cases show: for the
  // missing record 99 an admin of workspace 7 gets 404, while an admin of workspace 8 gets the
  // membership refusal and learns nothing about the record.
  struct Case {
    const char* who;
    Headers headers;
    // Record 21 has userId -1, which matches nobody: user 42 is refused there, while an admin, who
    // need not have asked, still gets the document.
    std::uint64_t id;
    std::string refusal;  ///< empty: the document
  } cases[] = {
      {"the asker, a guest", world.person(kAsker, {member_of(7, AccountRole::Guest)}), kQuestion, ""},
      {"an admin", world.person(31, {member_of(7, AccountRole::Admin)}), kQuestion, ""},
      {"the owner", world.person(32, {member_of(7, AccountRole::Owner)}), kQuestion, ""},
      {"the launch key", RouteWorld::launch_key(), kQuestion, ""},
      {"a manager who did not ask", world.person(33, {member_of(7, AccountRole::Manager)}), kQuestion, not_yours},
      {"an editor who did not ask", world.person(34, {member_of(7, AccountRole::Editor)}), kQuestion, not_yours},
      {"a member through tenants only", world.person(35, {}, {7}), kQuestion, not_yours},
      {"the asker of another workspace", world.person(kAsker, {member_of(8, AccountRole::Owner)}), kQuestion, not_member},
      {"user 42 of a text userId", world.person(42, {member_of(7, AccountRole::Viewer)}), 20, ""},
      {"user 42 where -1 reads as nobody", world.person(42, {member_of(7, AccountRole::Viewer)}), 21, not_yours},
      {"an admin where -1 reads as nobody", world.person(31, {member_of(7, AccountRole::Admin)}), 21, ""},
      {"no such record", world.person(31, {member_of(7, AccountRole::Admin)}), 99,
       R"(404 {"error":"notFound","message":"zororud 99"})"},
      {"no such record, not a member first", world.person(31, {member_of(8, AccountRole::Admin)}), 99, not_member},
  };
  for (const Case& c : cases) {
    const core::test::HttpAnswer answer = w.get(c.headers, c.id);
    // For an allowed case only the status and the start of the front matter are checked; the full
    // text is the golden test's task.
    if (c.refusal.empty()) {
      EXPECT_EQ(answer.status, 200) << c.who << ": " << answer.body;
      EXPECT_TRUE(answer.body.starts_with("---\nquestion: ")) << c.who;
    } else {
      EXPECT_EQ(shown(answer), c.refusal) << c.who;
    }
  }
  const Headers admin = world.person(31, {member_of(7, AccountRole::Admin)});
  // Even the same value given twice is refused, while the query is being read, so the answer is
  // plain text and not the JSON of the route's own refusals.
  EXPECT_EQ(shown(w.get(admin, kQuestion, "?owner=7&owner=7")),
            "400 Failed to deserialize query string: duplicate field `owner`");
  EXPECT_EQ(w.world.http("GET", "/v1/zororuds/x/answer.md?owner=7", admin).status, 400);
  // The empty braces are empty headers, with neither cookie nor token: the answer is 401, not the
  // 403 of a known person.
  EXPECT_EQ(shown(w.get({}, kQuestion)), R"(401 {"error":"missing","message":"no report session (cookie) or token"})");
}

// Chromium keeps the name a browser user sees: the UTF-8 form, not the ASCII stand-in.
constexpr std::string_view kDownloadScript = R"(
const [, , playwright, url, cookie, folder] = process.argv;
const { chromium } = require(playwright);
const path = require('path');
(async () => {
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
  const context = await browser.newContext({ acceptDownloads: true });
  await context.addCookies([{ name: 'lle_dvicqh', value: cookie, url }]);
  const page = await context.newPage();
  const [download] = await Promise.all([page.waitForEvent('download'), page.goto(url).catch(() => {})]);
  const name = download.suggestedFilename();
  await download.saveAs(path.join(folder, name));
  console.log(name);
  await browser.close();
})().catch(e => { console.error(e); process.exit(1); });
)";

TEST(AnswerMarkdownBrowser, ChromiumSavesTheAnswerUnderItsTitle) {
  if (!test::has_browser()) GTEST_SKIP() << "node, /usr/bin/chromium or playwright-core (scripts/setup) is missing";
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  AnswerWorld w;
  const std::string record = R"({"question":"Umsätze März","userId":30,"answer":{"markdown":"Mehr im März."}})";
  w.store(kQuestion, record);
  // The bare token instead of ready headers, because the browser has to send it as a cookie, which
  // the script sets for the server's address.
  const std::string token = w.world.mint_person(kAsker, {member_of(7, AccountRole::Viewer)});
  core::test::TempFolder folder;
  const auto script = folder.write("download.js", kDownloadScript);
  // A folder apart from the script's, so that it holds nothing but what the browser saved.
  const std::filesystem::path saved = folder.path() / "saved";
  std::filesystem::create_directory(saved);
  const std::string url = fmt::format("http://127.0.0.1:{}/v1/zororuds/{}/answer.md?owner=7", w.world.port(), kQuestion);
  // The order of the arguments is the one the script unpacks: playwright, url, cookie, folder. The
  // single quotes keep the shell from reading the "?" in the address as a pattern.
  const auto printed = core::test::run_program("node '" + script.string() + "' '" + test::playwright_folder().string() +
                                               "' '" + url + "' '" + token + "' '" + saved.string() + "'");
  ASSERT_TRUE(printed) << "the browser run failed";
  // The script prints the name Chromium suggests, and console.log adds the line feed. This checks
  // that filename* wins over the name with underscores.
  EXPECT_EQ(*printed, "Umsätze März.md\n");
  // Opened as binary so that no line ending is changed on reading; the comparison below is byte
  // for byte.
  std::ifstream in(saved / "Umsätze März.md", std::ios::binary);
  ASSERT_TRUE(in) << "nothing saved under the title";
  // Rendering the same record in this process gives the expected text, so server and browser must
  // have passed it on unchanged, the umlaut in the body included.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), rendered(record).text);
}

}  // namespace
}  // namespace tabrix::api::answer_markdown_test
