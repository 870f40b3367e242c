// POST "/v1/query-datasets" over real HTTP on a file store: every refusal in the order it is
// checked, each leaving the data folder as it was; what a copy, a live dataset, a replay dataset
// and a selection store, read back from their files; the kept columns; the name's folder; the
// refresh state's lost races; a failed first import that leaves the dataset; the selection's row
// cap and column names from a body Python writes and curl sends; and the answer's golden.
#include "routes/query/query_datasets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "routes/route_world.hpp"
#include "query/query_text_run.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace tabrix::api::query_datasets_test {
namespace {

using namespace std::chrono_literals;
using core::AccountRole;
using test::Headers;
using test::RouteWorld;
using test::Seed;
using test::route_answers::shown;

// The request URLs repeat this id as owner=7 and the stored paths as the folder u7, so a change
// here must be made there too.
constexpr std::uint64_t kWorkspace = 7;
// The user who makes the datasets in these tests. The expected definitions spell the id out as
// "ownerUserId":21.
constexpr std::uint64_t kOwner = 21;
constexpr std::string_view kSalesQuery = "SELECT [Region], [Amount] FROM [Sales] ORDER BY [Region]";

// Gives a refusal the same shape as shown(): status, a space, then the body. The message goes in
// without JSON escaping, so it must not hold double quotes or backslashes.
std::string invalid(std::string_view message) {
  return R"(400 {"error":"invalid","message":")" + std::string(message) + R"("})";
}

// Binary mode keeps the bytes as they are, which the before and after comparison of the data
// folder needs. A file that cannot be opened reads as an empty text.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// GoogleTest builds a new fixture for each test, so each one starts with its own world and data
// folder. Sales is dataset 1 there and the first dataset a test creates is 2, which the expected
// answers rely on.
class QueryDatasetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also skips the test body, so no test goes on without tokens.
    if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
    // Three records with two named kinds and a plain column c. The expected counts of 3 in the
    // tests below come from here.
    sales = Seed(world, kWorkspace, kOwner)
                .dataset("Sales", {"Region:text", "Amount:number", "c"},
                         {R"({"Region":"North","Amount":5,"c":"x"})", R"({"Region":"East","Amount":2,"c":"y"})",
                          R"({"Region":"South","Amount":7,"c":"z"})"});
    // Moves the engine's clock on, so that the requests of a test run at a later engine time than
    // the seeding.
    world.engine_clock->advance(1500ms);
  }

  // An editor with the SaveAsDataset flag, not a workspace owner: the name refers to owning the
  // datasets made here. The role needs the flag, so the `true` is what lets create() succeed.
  Headers owner() { return world.person(kOwner, {test::member_of(kWorkspace, AccountRole::Editor, true)}); }
  Headers admin() { return world.person(30, {test::member_of(kWorkspace, AccountRole::Admin)}); }

  // Empty headers stand for owner(), so a call through here is never sent without a person. The
  // content type is added in either case.
  core::test::HttpAnswer create(std::string body, Headers headers = {}) {
    if (headers.empty()) headers = owner();
    headers.emplace_back("content-type", "application/json");
    return world.http("POST", "/v1/query-datasets?owner=7", headers, std::move(body));
  }

  /// Every file under the data folder with its bytes.
  std::map<std::string, std::string> listing() const {
    // Relative paths as keys and whole contents as values make one map comparison notice a file
    // that was added, removed or changed.
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(world.folder.path()))
      if (entry.is_regular_file())
        files.emplace(std::filesystem::relative(entry.path(), world.folder.path()).string(),
                      read_text(entry.path().string()));
    return files;
  }

  core::json::Value file_json(const std::string& path) const {
    const std::optional<std::string> text = world.file(path);
    EXPECT_TRUE(text) << path;
    // A missing file is recorded as a failure and then parsed as null, so the caller gets a value
    // and the test can go on to its other checks.
    auto parsed = core::json::parse_value(text.value_or("null"));
    EXPECT_TRUE(parsed) << path;
    return parsed ? *parsed : core::json::Value();
  }
  /// The member `key` of the object stored at `path`, as compact JSON ("absent" when missing).
  std::string member(const std::string& path, std::string_view key) const {
    // The document is held in a local because `object` and `found` point into it until the text is
    // written.
    const core::json::Value doc = file_json(path);
    const core::json::Object* object = doc.if_object();
    const core::json::Value* found = object == nullptr ? nullptr : object->find(key);
    return found == nullptr ? "absent" : core::json::to_compact(*found);
  }
  std::string schema_member(std::uint64_t dataset, std::string_view key) const {
    return member(engine::dataset_schema_path(kWorkspace, dataset), key);
  }
  std::string refresh_member(std::uint64_t dataset, std::string_view key) const {
    return member(engine::dataset_refresh_path(kWorkspace, dataset), key);
  }
  // Formats the engine's own clock, not the machine's, so a stored time can be compared exactly.
  std::string now_text() {
    std::string out;
    core::write_rfc3339(out, engine::utc_now(*world.state.engine));
    return out;
  }
  /// The current version's record count from the dataset's pins and manifest files.
  std::string current_records(std::uint64_t dataset) const {
    // Two steps: the pins file names the current version, and that version's manifest holds the
    // count. If `current` is missing, the text "absent" makes stoull throw, which fails the test.
    const std::string current = member(engine::dataset_pins_path(kWorkspace, dataset), "current");
    return member(engine::dataset_manifest_path(kWorkspace, dataset, std::stoull(current)), "recordCount");
  }

  RouteWorld world{test::web_home_settings()};
  std::uint64_t sales = 0;
};

TEST_F(QueryDatasetsTest, EachRefusalInItsOrderWritesNothing) {
  // The three fragments are joined into bodies below. Each is a complete member without a comma,
  // so the cases add the commas themselves.
  const std::string sales_text = R"("text":"SELECT [Region], [Amount] FROM [Sales]")";
  const std::string selection = R"("selection":{"columns":[{"name":"a","type":"text"}],"rows":[["x"]]})";
  const std::string replay = R"("replay":{"replayQueryId":99})";
  struct Case {
    const char* what;
    std::string body;
    std::string answer;
    bool without_save_as_dataset = false;
  };
  // Bodies with two faults fix the order: a blank name is reported before a missing text and
  // before a daily rule without its time. The folder of 65 letters is one over the limit of 64.
  // The messages quote trimmed values, so " sALES " is reported as 'sALES' and " a.b " as 'a.b'.
  const Case cases[] = {
      {"no SaveAsDataset", R"({"name":"A",)" + sales_text + "}",
       R"x(403 {"error":"forbidden","message":"saving query results as a dataset needs the SaveAsDataset permission (ask a workspace admin)"})x",
       true},
      {"a blank name, before the missing text", R"({"name":"  "})", invalid("a name is required")},
      {"two faults: the name's first", R"({"name":" ","text":"x","refresh":{"mode":"daily"}})",
       invalid("a name is required")},
      {"no text", R"({"name":"A","text":"  "})", invalid("the query text is required")},
      {"a replay and a text", R"({"name":"A","text":"x",)" + replay + "}",
       invalid("send the query text or a replay, not both")},
      {"a replay and a selection", R"({"name":"A",)" + replay + "," + selection + "}",
       invalid("a replay dataset runs its replay for each reader; it keeps no selected rows")},
      {"a daily rule without at, for a live dataset too",
       R"({"name":"A",)" + sales_text + R"(,"storage":"live","refresh":{"mode":"daily"}})",
       invalid("a daily refresh needs `at` as HH:MM")},
      {"an unknown zone", R"({"name":"A",)" + sales_text + R"(,"refresh":{"mode":"daily","at":"07:00","timeZone":"Mars/Base"}})",
       invalid("unknown time zone 'Mars/Base'")},
      {"a selection for a copy", R"({"name":"A",)" + sales_text + "," + selection + "}",
       invalid("only a selection copy sends its rows")},
      {"a long folder", R"({"name":"A",)" + sales_text + R"(,"folder":")" + std::string(65, 'f') + R"("})",
       invalid("A folder name can be 64 characters at most")},
      {"a dot in the folder", R"({"name":"A",)" + sales_text + R"(,"folder":" a.b "})",
       invalid("A folder name can't contain a dot or square brackets: 'a.b'")},
      {"a taken name, ASCII case ignored", R"({"name":" sALES ",)" + sales_text + "}",
       invalid("invalid: there is already a dataset named 'sALES'")},
      {"a replay query that is missing", R"({"name":"A",)" + replay + "}", invalid("replay query 99 does not exist")},
      {"a selection copy without rows", R"({"name":"A","text":"x","storage":"selection"})",
       invalid("a selection copy needs its rows")},
      {"no columns", R"({"name":"A","text":"x","storage":"selection","selection":{"columns":[],"rows":[]}})",
       invalid("a selection needs at least one column")},
      {"no rows",
       R"({"name":"A","text":"x","storage":"selection","selection":{"columns":[{"name":"a","type":"text"}],"rows":[]}})",
       invalid("a selection needs at least one row")},
      {"a blank column name",
       R"({"name":"A","text":"x","storage":"selection","selection":{"columns":[{"name":" ","type":"text"}],"rows":[[1]]}})",
       invalid("each selected column needs its own name (' ')")},
      {"a row of the wrong width",
       R"({"name":"A","text":"x","storage":"selection","selection":{"columns":[{"name":"a","type":"text"},{"name":"b","type":"text"}],"rows":[["1","2"],["1"]]}})",
       invalid("selection row 2 has 1 cells, not 2")},
      {"a kept column the query lacks", R"({"name":"A",)" + sales_text + R"(,"columns":["Region","d"]})",
       invalid("The query no longer returns the column d")},
  };
  // Taken once, before the first request. Each case is compared with this same state, so a file
  // left by one case would also fail the ones after it.
  const std::map<std::string, std::string> before = listing();
  // The same user and role as owner(), with only the flag off, so the 403 depends on nothing else.
  const Headers without = world.person(kOwner, {test::member_of(kWorkspace, AccountRole::Editor, false)});
  for (const Case& c : cases) {
    EXPECT_EQ(shown(create(c.body, c.without_save_as_dataset ? without : owner())), c.answer) << c.what;
    EXPECT_EQ(listing(), before) << c.what;
  }
}

TEST_F(QueryDatasetsTest, ANameAndATextMakeAManualCopyWithItsStateAndJobInTheFiles) {
  const core::test::HttpAnswer made = create(R"({"name":" Totals ","text":")" + std::string(kSalesQuery) + R"("})");
  const std::string golden = read_text(std::string(TABRIX_TEST_DATA) + "/routes/query_dataset_created.json");
  // The golden file may end in line breaks, which the answer does not have. The cut keeps all up
  // to the last other character.
  EXPECT_EQ(shown(made), "200 " + golden.substr(0, golden.find_last_not_of('\n') + 1));
  // Ids are handed out one after the other, so the dataset made after Sales has the next one.
  const std::uint64_t totals = sales + 1;
  // Only a name and a text were sent. The rest is filled in: result set 1, the caller as owner, a
  // manual refresh, and Sales (1) as the source the query read.
  EXPECT_EQ(schema_member(totals, "queryDefinition"),
            R"({"text":"SELECT [Region], [Amount] FROM [Sales] ORDER BY [Region]","resultSet":1,"ownerUserId":21,)"
            R"("refresh":{"mode":"manual"},"sources":[1]})");
  EXPECT_EQ(refresh_member(totals, "lastStatus"), R"("ok")");
  EXPECT_EQ(refresh_member(totals, "lastRows"), "3");
  EXPECT_EQ(refresh_member(totals, "lastMessage"), "absent") << "an empty message is left out";
  EXPECT_EQ(refresh_member(totals, "lastRunAt"), "\"" + now_text() + "\"");
  EXPECT_EQ(current_records(totals), "3");
  const core::json::Value jobs = file_json("u7/jobs.json");
  const std::string shown_jobs = core::json::to_compact(jobs);
  // Even a manual copy has a job entry, under a key made from the dataset's id. The quotes on both
  // sides keep a longer id from matching.
  EXPECT_NE(shown_jobs.find("\"query-refresh:" + std::to_string(totals) + "\""), std::string::npos) << shown_jobs;
  // The first refresh stamped the source it read.
  EXPECT_NE(shown_jobs.find(R"("sources":{"1":")"), std::string::npos) << shown_jobs;
}

TEST_F(QueryDatasetsTest, LiveStoresNoRowsAndAnswersTheRunsRowsAndKeepsOnlyTheZone) {
  EXPECT_EQ(shown(create(R"({"name":"Live","text":"SELECT [Region] FROM [Sales]","storage":"live",)"
                         R"("refresh":{"mode":"daily","at":"07:00","timeZone":"Europe/Oslo"}})")),
            R"(200 {"datasetId":2,"rows":3,"columns":[{"name":"Region","type":"text","source":{"datasetId":1,)"
            R"("field":"Region"}}],"sources":[1],"storage":"live"})");
  // The request asked for a daily refresh at 07:00, but the stored rule is manual and has lost its
  // time. Of what was sent only the zone remains.
  EXPECT_EQ(schema_member(2, "queryDefinition"),
            R"({"text":"SELECT [Region] FROM [Sales]","resultSet":1,"ownerUserId":21,)"
            R"("refresh":{"mode":"manual","timeZone":"Europe/Oslo"},"sources":[1]})");
  // The answer reported the 3 rows of the run, while the state and the manifest both count 0,
  // because the rows themselves are not stored.
  EXPECT_EQ(refresh_member(2, "lastRows"), "0");
  EXPECT_EQ(refresh_member(2, "lastStatus"), R"("ok")");
  EXPECT_EQ(current_records(2), "0");
  // A jobs file that does not exist is read as an empty text, which passes as well: what matters
  // is that no job for dataset 2 is there.
  const std::string jobs = world.file("u7/jobs.json").value_or("");
  EXPECT_EQ(jobs.find("query-refresh:2"), std::string::npos) << "a live dataset has nothing to refresh: " << jobs;
}

TEST_F(QueryDatasetsTest, AReplayIsLiveWhateverTheStorageAndChecksNoAllowance) {
  // Saves the replay query by running its CREATE REPLAY script directly, not through a route. The
  // person is therefore built by hand, with the same membership that owner() has.
  auto saved = world.run(run_query_text(QueryTextRun{
      .time_limit = 60s,
      .state = world.state,
      .person = [] {
        core::Principal p;
        p.user_id = kOwner;
        p.memberships = {test::member_of(kWorkspace, AccountRole::Editor, true)};
        return p;
      }(),
      .text = "CREATE REPLAY [Top] (@region TEXT = 'North') AS BEGIN SELECT [Region], [Amount] FROM [Sales] "
              "WHERE [Region] = @region END",
      .workspace_id = kWorkspace,
      .time_zone = std::nullopt,
      .result_set = 1,
      .monotonic = world.platform_clock,
      .scope = std::nullopt}));
  // An error is the expected end here: the script asks for result set 1 but produces none. The
  // replay is stored all the same, since the request below finds it as number 1.
  ASSERT_FALSE(saved) << "the script has no result set";
  ASSERT_EQ(saved.error().message, "the query has no result set 1");
  // The storage allowance stands outside the replay's way: a storage failure of the catalog's
  // stored sizes would show here, and none is read for a live dataset.
  EXPECT_EQ(shown(create(R"({"name":"Top rows","text":"  ","storage":"copy",)"
                         R"("replay":{"replayQueryId":1,"args":[{"name":"@Region","kind":"fixed","value":"East"}]}})")),
            R"(200 {"datasetId":2,"rows":1,"columns":[{"name":"Region","type":"text","source":{"datasetId":1,)"
            R"("field":"Region"}},{"name":"Amount","type":"number","source":{"datasetId":1,"field":"Amount"}}],)"
            R"("sources":[1],"storage":"live"})");
  // The stored text is generated from the replay and its arguments, and the blank text that was
  // sent is dropped. "@Region" was matched to the parameter ignoring case and is stored in the
  // declared spelling. The value "East" replaces the default 'North', which is why the run
  // answered one row.
  EXPECT_EQ(schema_member(2, "queryDefinition"),
            R"({"text":"EXEC [Top] @region = \"East\";","resultSet":1,"ownerUserId":21,"refresh":{"mode":"manual"},)"
            R"("sources":[1],"replay":{"replayQueryId":1,"name":"Top","args":[{"name":"@region","type":"TEXT",)"
            R"("kind":"fixed","required":false,"default":"'North'","value":"East"}]}})");
  // Storage "copy" was requested, yet no rows are kept: the zero counts confirm that a replay is
  // treated as live.
  EXPECT_EQ(current_records(2), "0");
  EXPECT_EQ(refresh_member(2, "lastRows"), "0");
}

TEST_F(QueryDatasetsTest, KeptColumnsAreCutAndOrderedByNameIgnoringCase) {
  // The query returns a, b and c, while the list asks for "b" and then "A". The answer follows the
  // list's order, writes the query's own spelling a, and leaves out c.
  EXPECT_EQ(shown(create(R"({"name":"Cut","text":"SELECT [Region] AS a, [Amount] AS b, [c] FROM [Sales]",)"
                         R"("columns":["b","A"]})")),
            R"(200 {"datasetId":2,"rows":3,"columns":[{"name":"b","type":"number","source":{"datasetId":1,)"
            R"("field":"Amount"}},{"name":"a","type":"text","source":{"datasetId":1,"field":"Region"}}],)"
            R"("sources":[1],"storage":"copy"})");
  // The stored schema is checked as well as the answer. Comparing positions in the compact text
  // shows the order of the fields without depending on their other members.
  const std::string fields = schema_member(2, "fields");
  EXPECT_LT(fields.find(R"("name":"b")"), fields.find(R"("name":"a")")) << fields;
  EXPECT_EQ(fields.find(R"("name":"c")"), std::string::npos) << fields;
}

TEST_F(QueryDatasetsTest, ANameIsTakenOnlyInItsOwnFolderAndTheListShowsTheNewOneAtOnce) {
  // The tail shared by the three bodies. It begins with a comma and closes the object, so each
  // body needs only its name and folder in front.
  const std::string text = R"(,"text":"SELECT [Region] FROM [Sales]"})";
  ASSERT_EQ(create(R"({"name":"Totals","folder":"Team")" + text).status, 200);
  // " team " is trimmed and matches "Team" ignoring case, as TOTALS matches Totals, so the name is
  // taken. The message quotes the spelling of this request, not the stored one.
  EXPECT_EQ(shown(create(R"({"name":"TOTALS","folder":" team ")" + text)),
            invalid("invalid: there is already a dataset named 'team.TOTALS'"));
  EXPECT_EQ(create(R"({"name":"Totals")" + text).status, 200) << "the top level is another folder";
  const core::test::HttpAnswer listed = world.http("GET", "/v1/datasets?owner=7", owner());
  ASSERT_EQ(listed.status, 200);
  // Counts the exact text with its closing quote, so a dataset stored as TOTALS would not be
  // counted. Each search starts one character after the last match. One Totals in the folder and
  // one at the top level make 2.
  std::size_t named = 0;
  for (std::size_t at = listed.body.find(R"("name":"Totals")"); at != std::string::npos;
       at = listed.body.find(R"("name":"Totals")", at + 1))
    ++named;
  EXPECT_EQ(named, 2u) << listed.body;
}

TEST_F(QueryDatasetsTest, SevenLostRacesOnTheRefreshStateAreWonAndEightAnswer409WithTheDatasetKept) {
  // A race changes a stored document: each new dataset (the catalog hands out 2, then 3) finds a
  // state left where its own goes, which the creation reads once (its jobs) before its update.
  for (const std::uint64_t id : {2, 3}) {
    const std::filesystem::path left = world.folder.path() / engine::dataset_refresh_path(kWorkspace, id);
    // The folder does not exist before the dataset is made, and an output stream does not create
    // it.
    std::filesystem::create_directories(left.parent_path());
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before the request reads it.
    std::ofstream(left) << R"({"lastStatus":"failed","lastMessage":"left","refreshRequestedAt":"2030-01-01T00:00:00Z"})";
  }
  // One race is used up by the earlier read and seven by the update's first attempts, so the
  // eighth attempt is the one that gets through.
  world.lose_races(engine::dataset_refresh_path(kWorkspace, 2), 1 + 7);
  ASSERT_EQ(create(R"({"name":"Totals","text":"SELECT [Region] FROM [Sales]"})").status, 200);
  // Zero races left proves that every one that was set up did take place. Otherwise the 200 could
  // come from a race that never happened.
  EXPECT_EQ(world.racing->races, 0);
  EXPECT_EQ(refresh_member(2, "lastStatus"), R"("ok")");
  EXPECT_EQ(refresh_member(2, "lastMessage"), "absent");
  EXPECT_EQ(refresh_member(2, "refreshRequestedAt"), R"("2030-01-01T00:00:00Z")") << "the other fields stay as read";

  // With one race more the eighth attempt is lost too, and the creation gives up with a 409.
  world.lose_races(engine::dataset_refresh_path(kWorkspace, 3), 1 + 8);
  EXPECT_EQ(shown(create(R"({"name":"Other","text":"SELECT [Region] FROM [Sales]"})")),
            R"(409 {"error":"concurrent","message":"concurrent update: the refresh state of dataset 3 kept changing"})");
  EXPECT_EQ(world.racing->races, 0);
  EXPECT_EQ(current_records(3), "3") << "the rows were stored before the state";
  // The 409 does not undo the creation: the dataset can still be read by its id.
  EXPECT_EQ(world.http("GET", "/v1/datasets/3?owner=7", admin()).status, 200);
}

TEST_F(QueryDatasetsTest, AFailedFirstImportIsAnsweredAndLeavesTheDatasetReadable) {
  // Lets each write to a path with a chunks folder fail before it happens. The dataset's own files
  // match no such path, so the creation gets as far as storing rows.
  world.faults->add_hook({"chunk", "*/chunks/*", store::HookPoint::When::Before, store::HookPoint::Action::Fail});
  const core::test::HttpAnswer failed = create(R"({"name":"Totals","text":"SELECT [Region] FROM [Sales]"})");
  EXPECT_EQ(failed.status, 500) << failed.body;
  const core::test::HttpAnswer read = world.http("GET", "/v1/datasets/2?owner=7", admin());
  EXPECT_EQ(read.status, 200) << read.body;
  // The current version is still the empty one from before the import, so a reader sees no partly
  // stored rows.
  EXPECT_EQ(current_records(2), "0");
}

TEST_F(QueryDatasetsTest, ABodyOf64MiBIsReadAndOneByteMoreIsRefused) {
  // 64 MiB is 64 * 1024 * 1024 = 67,108,864 bytes.
  constexpr std::size_t kLimit = 67'108'864;
  std::string body = R"({"name":" ")";
  // The padding is white space between the name and the closing brace, so the JSON stays valid.
  // The 1 that is taken off leaves room for the brace, which brings the size to exactly kLimit.
  body.append(kLimit - body.size() - 1, ' ').push_back('}');
  ASSERT_EQ(body.size(), kLimit);
  EXPECT_EQ(shown(create(body)), invalid("a name is required")) << "read whole over HTTP, then checked";
  // Over HTTP the refusal may close the connection before the client has sent its last bytes.
  body.insert(body.size() - 1, " ");
  // This request does not go through create(), so the content type that create() adds has to be
  // set here. The body has grown by one space before its brace and is still valid JSON, so only
  // its length can be the reason for the refusal.
  Headers json = owner();
  json.emplace_back("content-type", "application/json");
  EXPECT_EQ(shown(world.serve("POST", "/v1/query-datasets?owner=7", json, std::move(body))),
            "413 Failed to buffer the request body: length limit exceeded");
}

TEST_F(QueryDatasetsTest, SelectionsSentByCurlHoldFewerThanTwoMillionRowsAndColumnsOfTheirOwnNames) {
  if (!core::test::has_program("python3") || !core::test::has_program("curl")) GTEST_SKIP() << "needs python3, curl";
  core::test::TempFolder scratch;
  // curl needs the bare token for its cookie, so it is minted here for the same person that
  // owner() describes.
  const std::string token = world.mint_person(kOwner, {test::member_of(kWorkspace, AccountRole::Editor, true)});
  const std::string url = "http://127.0.0.1:" + std::to_string(world.port()) + "/v1/query-datasets?owner=7";
  struct Case {
    const char* what;
    const char* columns;  ///< a Python list of column names
    int rows;
    bool wide_last_row;  ///< the last row has one cell more than there are columns
    std::string answer;
  };
  // The row count is checked before the rows' widths: a wide last row shows that a count passed
  // without storing two million rows.
  const Case cases[] = {
      {"one row under the cap", "['n']", 1'999'999, true, invalid("selection row 1999999 has 2 cells, not 1")},
      {"the cap", "['n']", 2'000'000, true, invalid("a query dataset holds at most 2000000 rows")},
      {"names equal ignoring case", "['Amount', 'amount']", 1, false,
       invalid("each selected column needs its own name ('amount')")},
      // [ Amount] would read the column Amount.
      {"a leading space", "['Amount', ' Amount']", 2, false,
       invalid("invalid: field ' Amount': the name cannot begin or end with white space")},
      {"a space inside makes another name", "['Amount', 'Am ount']", 2, false,
       R"(200 {"datasetId":2,"rows":2,"columns":[{"name":"Amount","type":"number"},{"name":"Am ount","type":"number"}],)"
       R"("sources":[],"storage":"selection"})"},
  };
  // The arguments are the names as JSON, the row count, 1 for a wide last row, and the output
  // path. The text of a row is made once and repeated rows - 1 times, which keeps two million rows
  // quick to write. The last row follows, with one extra cell when asked for.
  const std::string script = scratch.write("make.py", R"(import json, sys
names, rows, wide, path = json.loads(sys.argv[1]), int(sys.argv[2]), sys.argv[3] == '1', sys.argv[4]
cols = json.dumps([{'name': n, 'type': 'number'} for n in names])
row = json.dumps([1] * len(names))
with open(path, 'w') as out:
    out.write('{"name":"Picked","text":"picked","storage":"selection","selection":{"columns":' + cols + ',"rows":[')
    out.write(','.join([row] * (rows - 1) + [json.dumps([1] * (len(names) + 1)) if wide else row]))
    out.write(']}}')
)").string();
  int made = 0;
  for (const Case& c : cases) {
    const std::string body = (scratch.path() / ("body" + std::to_string(made++) + ".json")).string();
    std::string names = c.columns;
    // The table writes names in single quotes for easy reading, but the script parses JSON, which
    // needs double ones. With the single quotes gone, the text can also be put inside the shell's
    // single quotes, so a name must not contain either kind.
    std::ranges::replace(names, '\'', '"');
    ASSERT_TRUE(core::test::run_program("python3 '" + script + "' '" + names + "' " + std::to_string(c.rows) + " " +
                                        (c.wide_last_row ? "1" : "0") + " '" + body + "'"))
        << c.what;
    // --data-binary sends the file's bytes unchanged. The -w option prints a line break and the
    // status after the body.
    auto answer = core::test::run_program("curl -s -w '\\n%{http_code}' -H 'content-type: application/json' "
                                          "-H 'cookie: lle_dvicqh=" + token + "' --data-binary @'" + body + "' '" +
                                              url + "'");
    ASSERT_TRUE(answer) << c.what;
    // The last line break is the one that -w added, so the text after it is the status. The two
    // parts are then put in the order of the expected answers, status first.
    const std::size_t cut = answer->rfind('\n');
    EXPECT_EQ(answer->substr(cut + 1) + " " + answer->substr(0, cut), c.answer) << c.what;
  }
  // The refused cases used up no id, so the one selection that was stored is dataset 2, with its 2
  // rows.
  EXPECT_EQ(current_records(2), "2");
  // The text "picked" is kept as sent, although it is no query, and the sources stay empty: a
  // selection's rows come from the body and no query is run.
  EXPECT_EQ(schema_member(2, "queryDefinition"),
            R"({"text":"picked","resultSet":1,"ownerUserId":21,"refresh":{"mode":"manual"},"sources":[]})");
}

}  // namespace
}  // namespace tabrix::api::query_datasets_test
