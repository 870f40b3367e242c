// The route harness itself: every credential it makes reaches a mounted route over real HTTP and is
// told apart there; what it seeds is what the engine and the stored files show; its racing writer
// makes the catalog's optimistic update lose exactly as many races as asked; and its engine clock
// moves an edit lock past its lifetime without a wait.
#include "routes/route_world.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/reports/edit_locks.hpp"

namespace tabrix::api::test {
namespace {

namespace json = core::json;
using core::AccountRole;

/// A request line of `python_exchanges`.
std::string request_line(std::string_view method, std::string_view path, const Headers& headers,
                         std::string_view body = {}) {
  // The header list becomes one JSON object and the whole request one compact line, so a request
  // is a single string in the list handed to the Python client.
  json::Object fields;
  for (const auto& [name, value] : headers) fields.insert(name, value);
  json::Object line{{"method", std::string(method)}, {"path", std::string(path)}, {"headers", std::move(fields)}};
  // An empty body leaves the member out of the line altogether instead of sending an empty string.
  if (!body.empty()) line.insert("body", std::string(body));
  return json::to_compact(line);
}

/// An answer of `python_exchanges` as status and body.
std::string status_and_body(const std::string& answer) {
  const auto parsed = json::parse_value(answer);
  const json::Array* parts = parsed ? parsed->if_array() : nullptr;
  // Anything that isn't a JSON array of three parts comes back unchanged, so a failed comparison
  // prints the raw answer instead of hiding it.
  if (!parts || parts->size() != 3) return answer;
  // The middle part is dropped: an answer whose first part is 200 and whose last part is the text
  // {} becomes "200 {}".
  return json::to_compact((*parts)[0]) + " " + std::string(*(*parts)[2].if_text());
}

// GoogleTest builds a new fixture for each test, so every test starts with its own world, and the
// ids and file paths the tests expect don't depend on which ran before.
class RouteWorldTest : public ::testing::Test {
 protected:
  // A skip here keeps the test body from running, so a machine without node or python3 reports
  // skipped tests, not failures. The world member is already constructed by then.
  void SetUp() override {
    if (!RouteWorld::can_mint()) GTEST_SKIP() << "node is needed to sign the tokens";
    if (!core::test::has_program("python3")) GTEST_SKIP() << "python3 is missing";
  }
  RouteWorld world;
};

// Each row sends the same PUT for tenant 7 and differs mainly in its credential, so a different
// answer comes from how the route tells the credentials apart. The rows become request lines, go
// out in one batch and are matched to their answers by index.
TEST_F(RouteWorldTest, EachCredentialReachesARouteOverHttpAsItsOwnKind) {
  const std::string refused = R"(403 {"error":"forbidden","message":"this route doesn't take that credential"})";
  const std::string link = R"(403 {"error":"forbidden","message":"a public link can only view its report"})";
  const std::string embed = R"(403 {"error":"forbidden","message":"an embedded report can only read itself and its rows"})";
  const std::string ask = R"(403 {"error":"delegation","message":"an Ask Quorvia token can only read data through the )"
                          R"(query routes","code":"delegation"})";
  const std::string writeback = R"(403 {"error":"writeback","message":"a write-back token can only run or record a )"
                                R"(dataset's write actions","code":"writeback"})";
  const json::Value schema = json::Object{{"name", "Sales"}, {"fields", json::Array{json::Object{{"name", "Region"}, {"type", "text"}}}}};
  const std::string sales = json::to_compact(schema);
  // Two rows are expected to succeed, so the second gets a dataset name of its own. Both names are
  // five characters long, and the rest of the schema stays as it was.
  std::string other = sales;
  other.replace(other.find("Sales"), 5, "Other");
  struct Row {
    std::string what;
    Headers credential;
    std::string body;
    std::string answer;  ///< the whole answer, or the start of a 200
  };
  // The editor's row has to stay first: its dataset gets id 1, and the check of
  // u7/datasets/1/schema.json further down looks for "Sales" under that id.
  std::vector<Row> rows = {
      {"an editor's session cookie", world.person(42, {member_of(7, AccountRole::Editor)}), sales, "200 {"},
      {"a member of 7 through tenants alone", world.person(43, {}, {7}), other, "200 {"},
      {"a public link", session_cookie(world.mint_link(7, 9)), sales, link},
      {"an embedded report", {{"authorization", "Bearer " + world.mint_embed(7, 9)}}, sales, embed},
      {"a local Ask", RouteWorld::local_ask(7), sales, ask},
      {"a local write-back run", RouteWorld::local_writeback(7, 1), sales, writeback},
      {"nothing", {}, sales, R"(401 {"error":"missing","message":"no report session (cookie) or token"})"},
  };
  // Signed Ask and delegation tokens, and service grants, are for the internal listener.
  const std::vector<core::json::Object> internal{{{"typ", "service"}, {"sub", "1"}},
                                                 {{"typ", "zororud-delegation"}, {"sub", "1"}},
                                                 {{"typ", "writeback-delegation"}, {"sub", "1"}}};
  // The tokens come back in the order of their claims: 0 is the service grant, 1 the Ask token and
  // 2 the write-back delegation. The rows below pick them by these positions.
  const std::vector<std::string> internal_tokens = world.mint_all(internal);
  // Builds the expected refusal. The code fills "error" and, when coded is true, is repeated as a
  // last "code" member; the service grant passes false, so its answer ends after the message.
  const auto internal_only = [](std::string_view what, std::string_view code, bool coded) {
    return "403 {\"error\":\"" + std::string(code) + "\",\"message\":\"" + std::string(what) +
           " is accepted only on the internal listener (/internal/v1/\u2026)\"" +
           (coded ? ",\"code\":\"" + std::string(code) + "\"" : std::string()) + "}";
  };
  const auto bearer = [](const std::string& token) { return Headers{{"authorization", "Bearer " + token}}; };
  rows.push_back({"a service grant", bearer(internal_tokens[0]), sales, internal_only("a service grant", "grant", false)});
  rows.push_back({"a signed Ask token", bearer(internal_tokens[1]), sales,
                  internal_only("an Ask Quorvia token", "delegation", true)});
  rows.push_back({"a signed write-back delegation", bearer(internal_tokens[2]), sales,
                  internal_only("a write-back delegation", "writeback", true)});
  std::vector<std::string> requests;
  for (const Row& row : rows) {
    // The headers are copied so that the row keeps only its credential.
    Headers headers = row.credential;
    headers.emplace_back("content-type", "application/json");
    // Id 0 asks for a new dataset; the stored files show the number it was given.
    requests.push_back(request_line("PUT", "/v1/datasets/0?owner=7", headers, row.body));
  }
  const auto answers = world.python(requests);
  ASSERT_TRUE(answers);
  // The loop below pairs answers with rows by index, so a missing answer must stop the test before
  // anything is indexed.
  ASSERT_EQ(answers->size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string shown = status_and_body((*answers)[i]);
    // A success is compared only by its start, because its body carries the created dataset;
    // refusals must match to the last character.
    if (rows[i].answer.starts_with("200"))
      EXPECT_TRUE(shown.starts_with(rows[i].answer)) << rows[i].what << ": " << shown;
    else
      EXPECT_EQ(shown, rows[i].answer) << rows[i].what;
  }

  // What the editor created is stored as files of the documents folder.
  const auto stored = world.file("u7/datasets/1/schema.json");
  ASSERT_TRUE(stored);
  EXPECT_NE(stored->find(R"("name":"Sales")"), std::string::npos) << *stored;
  const auto catalog = world.file("u7/catalog.json");
  ASSERT_TRUE(catalog);
  // The ids 42 and 43 are those of the two session cookies, so the catalog credits each dataset to
  // the person behind the request.
  EXPECT_NE(catalog->find(R"("createdBy":42)"), std::string::npos) << *catalog;
  EXPECT_NE(catalog->find(R"("createdBy":43)"), std::string::npos) << *catalog;

  // The C++ client reaches the same server; the launch key acts as the desktop person.
  const auto answer = world.http("PUT", "/v1/datasets/0?owner=7",
                                 {RouteWorld::launch_key()[0], {"content-type", "application/json"}},
                                 R"({"name":"Third","fields":[]})");
  EXPECT_EQ(answer.status, 200) << answer.body;
  // This text would match any creator id that starts with 1. It proves the launch key's person
  // only because the other creators are 42 and 43, so keep ids such as 10 out of this test.
  EXPECT_NE(world.file("u7/catalog.json")->find(R"("createdBy":1)"), std::string::npos);
}

TEST_F(RouteWorldTest, SeedWritesThroughTheEngineWhatItsReadsShow) {
  // Without a tenant argument the seed works in tenant 7, which the reads and file paths below
  // use.
  Seed seed(world);
  const std::uint64_t sales =
      seed.dataset("Sales", {"Region", "Amount:number"}, {R"({"Region":"North","Amount":3})", R"({"Region":"South","Amount":5})"});
  const std::uint64_t empty = seed.dataset("Empty", {"Day:date"});
  const std::uint64_t gone = seed.dataset("Gone", {"Region"});
  seed.delete_dataset(gone);
  const std::uint64_t folder = seed.folder("Finance");
  const std::uint64_t inner = seed.folder("Inner", folder);
  const std::uint64_t group = seed.group("Readers", {5, 6});
  const std::uint64_t report = seed.report("Board", {sales, empty}, inner);
  seed.grant_report(report, 5, core::AccessLevel::View);
  // The final true makes the id a group's: this grant is found in group_grants, while the one for
  // person 5 is in grants.
  seed.grant_report(report, group, core::AccessLevel::Edit, true);
  seed.grant_folder(folder, 6, core::AccessLevel::Manage);
  engine::RowAccessInput rules;
  rules.enabled = true;
  rules.field_names = {"Region"};
  rules.users[5] = {{"Region", {"North"}}};
  const core::RowAccessDoc access = seed.row_access(sales, rules);
  EXPECT_TRUE(access.enabled);
  EXPECT_EQ(access.version, 1u);

  // Ids count from 1 separately for each kind: datasets take 1, 2 and 3, folders 1 and 2, and the
  // group and the report 1 each.
  EXPECT_EQ((std::vector<std::uint64_t>{sales, empty, gone, folder, inner, group, report}),
            (std::vector<std::uint64_t>{1, 2, 3, 1, 2, 1, 1}));
  const auto manifest = world.run(engine::current_manifest(*world.state.engine, 7, sales, std::nullopt));
  ASSERT_TRUE(manifest) << manifest.error().to_string();
  EXPECT_EQ(manifest->record_count, 2u);
  const auto catalog = world.run(engine::load_catalog(*world.state.engine, 7));
  ASSERT_TRUE(catalog);
  // Deleting a dataset keeps its catalog entry and only flags it, so it can still be looked up by
  // id.
  EXPECT_TRUE(catalog->datasets.find(gone)->second.deleted);
  EXPECT_FALSE(catalog->datasets.find(sales)->second.deleted);
  const core::ReportSummary& board = catalog->reports.find(report)->second;
  EXPECT_EQ(board.dataset_ids, (std::vector<std::uint64_t>{sales, empty}));
  EXPECT_EQ(board.folder_id, inner);
  EXPECT_EQ(board.grants.find(5)->second.mode, core::AccessLevel::View);
  EXPECT_EQ(board.group_grants.find(group)->second.mode, core::AccessLevel::Edit);
  EXPECT_EQ(catalog->folders.find(inner)->second.parent_id, folder);
  EXPECT_EQ(catalog->folders.find(folder)->second.grants.find(6)->second.mode, core::AccessLevel::Manage);
  EXPECT_EQ(catalog->groups.find(group)->second.members, (std::set<std::uint64_t>{5, 6}));
  const auto rules_file = world.file("u7/datasets/1/row-access.json");
  ASSERT_TRUE(rules_file);
  EXPECT_NE(rules_file->find(R"("users":{"5":{"Region":["North"]}})"), std::string::npos) << *rules_file;

  // A second save starts from the stored version.
  rules.users[6] = {{"Region", {"South"}}};
  EXPECT_EQ(seed.row_access(sales, rules).version, 2u);
}

TEST_F(RouteWorldTest, NineteenLostRacesOnTheCatalogAreWonAndTwentyAreNot) {
  Seed seed(world, 1);
  seed.folder("First");
  engine::Engine& engine = *world.state.engine;
  // The name is captured by value and the change only assigns it, so the update can apply it again
  // to a freshly loaded catalog after each lost race.
  const auto rename = [](std::string name) {
    return engine::CatalogChange([name](core::Catalog& c) -> std::expected<void, engine::EngineError> {
      c.folders.find(1)->second.name = name;
      return {};
    });
  };
  // Nineteen attempts lose and the twentieth is stored. The counter at 0 afterwards shows that
  // every arranged race really took place.
  world.lose_races("u1/catalog.json", 19);
  const auto won = world.run(engine::update_catalog(engine, 1, rename("Second")));
  EXPECT_TRUE(won) << won.error().to_string();
  EXPECT_EQ(world.racing->races, 0);
  EXPECT_NE(world.file("u1/catalog.json")->find(R"("name":"Second")"), std::string::npos);

  // One more lost race uses up the last attempt, so the update returns an error and the stored
  // catalog never gets the name "Third".
  world.lose_races("u1/catalog.json", 20);
  const auto lost = world.run(engine::update_catalog(engine, 1, rename("Third")));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().to_string(), "concurrent update: catalog for tenant 1");
  EXPECT_EQ(world.file("u1/catalog.json")->find("Third"), std::string::npos) << "nothing of the lost update";
}

TEST_F(RouteWorldTest, AnEditLockTakenForItsLifetimeReadsAsFreeOnceTheEngineClockPassesIt) {
  const std::uint64_t report = Seed(world).report("Board");
  engine::Engine& engine = *world.state.engine;
  const auto taken = world.run(engine::acquire_report_lock(engine, 7, report, 5, "Ann", "c1", false));
  ASSERT_TRUE(taken);
  ASSERT_TRUE(std::holds_alternative<engine::LockAttempt::Acquired>(taken->outcome));

  // At 299 s the lock is still within its lifetime, so it reads as held by person 5 and a second
  // person is turned away.
  world.engine_clock->advance(std::chrono::seconds(299));
  const auto held = world.run(engine::read_report_lock(engine, 7, report));
  ASSERT_TRUE(held);
  // The outer check says the read worked, the inner one that it found a lock.
  ASSERT_TRUE(*held);
  EXPECT_EQ((*held)->user_id, 5u);
  const auto refused = world.run(engine::acquire_report_lock(engine, 7, report, 6, "Bo", "c2", false));
  // Being turned away is not an engine error: the call succeeds and its outcome names the holder.
  ASSERT_TRUE(refused);
  EXPECT_TRUE(std::holds_alternative<engine::LockAttempt::HeldBy>(refused->outcome));

  // The advances add up, 299 + 2 = 301 s, which steps over the 300 s limit without testing the
  // exact boundary.
  world.engine_clock->advance(std::chrono::seconds(2));
  const auto lapsed = world.run(engine::read_report_lock(engine, 7, report));
  ASSERT_TRUE(lapsed);
  EXPECT_FALSE(*lapsed) << "300 s after it was taken, 301 s on the clock";
  // Person 6 gets the lock although person 5 never released it.
  const auto free = world.run(engine::acquire_report_lock(engine, 7, report, 6, "Bo", "c2", false));
  ASSERT_TRUE(free);
  EXPECT_TRUE(std::holds_alternative<engine::LockAttempt::Acquired>(free->outcome));
}

// A plain test without the fixture, since it signs no token and runs no Python; it therefore runs
// where the others are skipped.
TEST(RouteWorldStores, AReadOfTheRoutedStoreIsCountedAndAFileIsReadBackAsStored) {
  RouteWorld world;
  // The total is compared with a count taken beforehand, so reads made while the world was built
  // don't matter.
  const int before = world.reads();
  // Reading an object that doesn't exist succeeds with an empty result, and still counts as a
  // read.
  EXPECT_FALSE(world.run(world.documents.get_object("u7/catalog.json")).value());
  EXPECT_EQ(world.reads(), before + 1);
  EXPECT_EQ(world.counting->reads("u7/catalog.json"), 1);
  ASSERT_TRUE(world.run(world.documents.put_object("u7/x.json", "{}")));
  EXPECT_EQ(world.file("u7/x.json"), "{}");
}

}  // namespace
}  // namespace tabrix::api::test
