// The dataset copy and support copy routes in the tables every route keeps, over real HTTP: the
// copy's gate (membership, then edit on the whole source) for every kind of caller with nothing
// written where it refuses; both routes' extractors in their order, with the ordinary 2 MiB body
// limit at its edge; the copy's lost catalog races, 19 still copying and 20 answering 409 with
// nothing listed; and one whole answer of each against its golden text.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "routes/golden_text.hpp"
#include "routes/route_world.hpp"
#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-engine/catalog/catalog.hpp"

namespace tabrix::api::copies_tables_test {
namespace {

using core::AccountRole;
using test::Headers;
using test::member_of;
using test::RouteWorld;
using test::Seed;
using test::route_answers::shown;

// Also written out as 7 in the query strings and expected answers below, so the two must change
// together.
constexpr std::uint64_t kWorkspace = 7;
constexpr std::uint64_t kGrantedEdit = 40;
constexpr std::uint64_t kGrantedView = 41;
constexpr std::uint64_t kCreator = 30;

/// Workspace 7 with "Sales" (Region, Amount; two rows) made by user 30, read by the report "Board",
/// on which users 40 and 41 are granted edit and view.
struct CopiesTablesWorld {
  // The members are initialized in this order and each needs the one before it: the dataset is
  // seeded into world, and the report is built over the id kept in sales.
  RouteWorld world;
  std::uint64_t sales = Seed(world, kWorkspace, kCreator)
                            .dataset("Sales", {"Region", "Amount:number"},
                                     {R"({"Region":"North","Amount":1})", R"({"Region":"South","Amount":2})"});
  std::uint64_t board = Seed(world).report("Board", {sales});

  // The grants are on the report, not on the dataset. A caller's right to copy "Sales" therefore
  // has to be found through "Board", the report that reads it.
  CopiesTablesWorld() {
    Seed seed(world);
    seed.grant_report(board, kGrantedEdit, core::AccessLevel::Edit);
    seed.grant_report(board, kGrantedView, core::AccessLevel::View);
  }
  // The body is sent as given, so a test can post any text. Without further arguments the caller
  // is the launch key acting in workspace 7.
  core::test::HttpAnswer copy(std::string body, const Headers& who = RouteWorld::launch_key(),
                              std::string_view query = "?owner=7") {
    return world.http("POST", fmt::format("/v1/datasets/{}/copy{}", sales, query), test::with_json(who),
                      std::move(body));
  }
  // Reads the catalog through the engine and not through a route, so the check doesn't rest on the
  // answers under test. The streamed error is evaluated only when the read failed; the failure is
  // then recorded and an empty text returned.
  std::string catalog_text() {
    auto read = world.run(engine::load_catalog(*world.state.engine, kWorkspace));
    EXPECT_TRUE(read) << read.error().to_string();
    return read ? core::write_catalog(*read) : std::string();
  }
};

// The role and the grant are judged together. User 40 holds the same edit grant in four cases: as
// guest or viewer it is refused, as editor or as a member through tenants only it is admitted.
// Without a grant, a manager is refused just as an editor is, while an admin, an owner and the
// editor who made the dataset get in.
TEST(CopiesTables, TheCopyAdmitsWholeDatasetEditorsOnlyAndRefusalsWriteNothing) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  CopiesTablesWorld w;
  RouteWorld& world = w.world;
  const std::string needs_edit = R"(403 {"error":"forbidden","message":"needs edit permission"})";
  const std::string not_member = R"(403 {"error":"forbidden","message":"not a member of this tenant"})";
  const std::string no_report = R"(403 {"error":"forbidden","message":"no permitted report uses this dataset"})";
  struct Case {
    const char* who;
    Headers headers;
    std::string refusal;  ///< empty: admitted
  } cases[] = {
      {"a guest granted edit", world.person(kGrantedEdit, {member_of(kWorkspace, AccountRole::Guest)}), needs_edit},
      {"a viewer granted edit", world.person(kGrantedEdit, {member_of(kWorkspace, AccountRole::Viewer)}), needs_edit},
      {"an editor", world.person(22, {member_of(kWorkspace, AccountRole::Editor)}), no_report},
      {"an editor granted view", world.person(kGrantedView, {member_of(kWorkspace, AccountRole::Editor)}), needs_edit},
      {"an editor granted edit", world.person(kGrantedEdit, {member_of(kWorkspace, AccountRole::Editor)}), ""},
      {"the editor who made it", world.person(kCreator, {member_of(kWorkspace, AccountRole::Editor)}), ""},
      {"a manager", world.person(23, {member_of(kWorkspace, AccountRole::Manager)}), no_report},
      {"an admin", world.person(24, {member_of(kWorkspace, AccountRole::Admin)}), ""},
      {"an owner", world.person(25, {member_of(kWorkspace, AccountRole::Owner)}), ""},
      {"a member through tenants only", world.person(26, {}, {kWorkspace}), no_report},
      {"a member through tenants only granted edit", world.person(kGrantedEdit, {}, {kWorkspace}), ""},
      {"an owner of another workspace", world.person(27, {member_of(8, AccountRole::Owner)}), not_member},
      {"the launch key", RouteWorld::launch_key(), ""},
  };
  // Numbers the copies and moves on only when one is admitted, so each listed name is new: the
  // first admitted caller makes "Copy 0", and the launch key, sixth to be admitted, makes "Copy
  // 5".
  int copies = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    // Taken afresh for each caller, because every admitted copy changes the catalog.
    const std::string before = w.catalog_text();
    const core::test::HttpAnswer copied = w.copy(fmt::format(R"({{"name":"Copy {}"}})", copies), c.headers);
    if (c.refusal.empty()) {
      EXPECT_EQ(copied.status, 200) << copied.body;
      // The number is raised after the name is formatted, so this looks for the very name just
      // posted.
      EXPECT_NE(w.catalog_text().find(fmt::format("Copy {}", copies++)), std::string::npos);
      continue;
    }
    EXPECT_EQ(shown(copied), c.refusal);
    // The whole catalog text is compared, so a refused copy may leave no trace at all, not merely
    // no dataset of that name.
    EXPECT_EQ(w.catalog_text(), before);
  }
}

// Most requests carry a second fault that would be met later, and the answer tells which was found
// first. A bad id, for instance, comes with a doubled owner and a broken body, yet only the id is
// reported.
TEST(CopiesTables, TheExtractorsRefuseInTheirOrderAndTheBodyLimitIsTwoMebibytes) {
  CopiesTablesWorld w;
  RouteWorld& world = w.world;
  const Headers json = test::with_json(RouteWorld::launch_key());
  Headers plain = RouteWorld::launch_key();
  plain.emplace_back("content-type", "text/plain");
  // A correct target, so the cases that use it can fail on their headers or body alone.
  const std::string copy = fmt::format("/v1/datasets/{}/copy?owner=7", w.sales);
  struct Case {
    std::string what;
    std::string method;
    std::string target;
    Headers headers;
    std::string body;
    std::string answer;
  };
  // Columns count characters up to where reading stopped: {"title":"C"} is 13 long, so the missing
  // name is reported at column 13, its closing brace. The string "7" given for sourceTenantId ends
  // at column 33. The last case also repeats owner and is still answered from its body, so a
  // doubled owner is not refused first on that route.
  const std::vector<Case> cases = {
      {"a bad id, before the query", "POST", "/v1/datasets/abc/copy?owner=1&owner=2", json, "{",
       "400 Failed to deserialize the path: `id`: invalid digit found in string"},
      {"owner twice, before the body", "POST", "/v1/datasets/1/copy?owner=7&owner=7", json, "{",
       "400 Failed to deserialize query string: duplicate field `owner`"},
      {"text/plain", "POST", copy, plain, R"({"name":"C"})", "415 Expected request with `Content-Type: application/json`"},
      {"a body that is not JSON", "POST", copy, json, "{",
       "400 Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 1"},
      {"no name", "POST", copy, json, R"({"title":"C"})",
       "422 Failed to deserialize the JSON body into the target type: missing field `name` at line 1 column 13"},
      {"the body before dataset 0", "POST", "/v1/datasets/0/copy?owner=7", json, "{}",
       "422 Failed to deserialize the JSON body into the target type: missing field `name` at line 1 column 2"},
      {"a support copy as text/plain", "POST", "/v1/support-copies", plain, "{}",
       "415 Expected request with `Content-Type: application/json`"},
      {"a support copy body that is not JSON", "POST", "/v1/support-copies", json, "[",
       "400 Failed to parse the request body as JSON: EOF while parsing a list at line 1 column 1"},
      {"a support copy without its report", "POST", "/v1/support-copies", json, R"({"grant":"g","sourceTenantId":7})",
       "422 Failed to deserialize the JSON body into the target type: missing field `reportId` at line 1 column 32"},
      {"a support copy of the wrong shape", "POST", "/v1/support-copies?owner=1&owner=2", json,
       R"({"grant":"g","sourceTenantId":"7","reportId":1})",
       "422 Failed to deserialize the JSON body into the target type: sourceTenantId: invalid type: string \"7\", "
       "expected u64 at line 1 column 33"},
  };
  const std::string before = w.catalog_text();
  // Counted after the catalog text is taken, and compared before it is taken again, because
  // loading the catalog may itself read the store.
  const int reads = world.reads();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(shown(world.http(c.method, c.target, c.headers, c.body)), c.answer);
  }
  EXPECT_EQ(world.reads(), reads) << "every refusal comes before the store is read";
  EXPECT_EQ(w.catalog_text(), before);

  constexpr std::size_t kLimit = 2'097'152;
  std::string body = R"({"name":"Big"})";
  // Blanks before the closing brace leave the JSON valid, so size alone decides. The text is 14
  // bytes long and 2,097,138 spaces bring it to exactly 2,097,152, which is still accepted.
  body.insert(body.size() - 1, kLimit - body.size(), ' ');
  ASSERT_EQ(body.size(), kLimit);
  EXPECT_EQ(world.http("POST", copy, json, body).status, 200);
  // One more space makes 2,097,153 bytes, the first size refused.
  body.insert(body.size() - 1, " ");
  EXPECT_EQ(shown(world.serve("POST", copy, json, body)), "413 Failed to buffer the request body: length limit exceeded");
  std::string grant_body = R"({"grant":"g","sourceTenantId":7,"reportId":1})";
  // The extra one is added to the limit here, so this body too is a single byte over.
  grant_body.insert(grant_body.size() - 1, kLimit + 1 - grant_body.size(), ' ');
  EXPECT_EQ(shown(world.serve("POST", "/v1/support-copies", json, grant_body)),
            "413 Failed to buffer the request body: length limit exceeded");
}

TEST(CopiesTables, TheCopyListsItselfThroughNineteenLostCatalogRacesAndNotThroughTwenty) {
  CopiesTablesWorld w;
  const std::string concurrent =
      R"(409 {"error":"concurrent","message":"concurrent update: catalog for tenant 7"})";
  // A read of the catalog during the copy uses up one race before the listing tries begin, so it
  // is added to both counts below.
  constexpr int kReadsBefore = 1;  // the copy's check of the datasets upstream of its source
  const std::string before = w.catalog_text();
  // With the access cache filled, the gate's check doesn't load the catalog and so uses up none of
  // the races meant for the copy.
  EXPECT_EQ(w.world.http("GET", "/v1/datasets?owner=7", RouteWorld::launch_key()).status, 200) << "the access cache warmed";
  // Sets 21 races: one goes to the earlier read and 20 to the listing, whose twentieth loss ends
  // in the 409.
  w.world.lose_races("u7/catalog.json", kReadsBefore + 20);
  EXPECT_EQ(shown(w.copy(R"({"name":"Raced"})")), concurrent);
  // Zero left means all 21 were met. A remainder would show that the copy gave up sooner, and
  // would spill over into the second half.
  EXPECT_EQ(w.world.racing->races, 0);
  EXPECT_EQ(w.catalog_text(), before);

  // The cache is warmed again for the second half, which sets 20 races: one for the earlier read,
  // 19 lost listings, and then the twentieth try goes through.
  EXPECT_EQ(w.world.http("GET", "/v1/datasets?owner=7", RouteWorld::launch_key()).status, 200);
  w.world.lose_races("u7/catalog.json", kReadsBefore + 19);
  EXPECT_EQ(w.copy(R"({"name":"Raced"})").status, 200);
  EXPECT_EQ(w.world.racing->races, 0);
  EXPECT_NE(w.catalog_text().find("Raced"), std::string::npos);
}

// The dataset copy needs no token, so its golden is compared before the skip and is checked even
// where grants cannot be minted.
TEST(CopiesTables, TheWholeAnswersOfTheCopyRoutesAreTheirGoldens) {
  CopiesTablesWorld w;
  test::expect_golden_answer("dataset_copy.json", w.copy(R"({"name":"Sales copy"})"));
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting grants needs node";
  // The grant names the same source workspace and report as the body below, and a different
  // workspace, 8, as its target.
  const std::string grant = w.world.mint(core::json::Object{
      {"typ", "support-copy"}, {"jti", "g-golden"}, {"sub", "1"}, {"ticketId", 900},
      {"sourceTenantId", kWorkspace}, {"reportId", w.board}, {"targetTenantId", 8}});
  const std::string body = core::json::to_compact(
      core::json::Object{{"grant", grant}, {"sourceTenantId", kWorkspace}, {"reportId", w.board}});
  test::expect_golden_answer("support_copy.json", w.world.http("POST", "/v1/support-copies",
                                                               test::with_json(RouteWorld::launch_key()), body));
}

}  // namespace
}  // namespace tabrix::api::copies_tables_test
