// The favourites routes in the tables every route keeps, over real HTTP and read back from the
// stored document: the view gate of an add for every kind of caller, with nothing written where it
// refuses (the other three routes have none: a person's own list); the extractors of the paths and
// of the order's body with its 2 MiB limit; the document's lost races, 19 still succeeding and 20
// answering 409 with nothing written; and the listing and an add against their goldens.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "routes/golden_text.hpp"
#include "routes/route_world.hpp"
#include "routes/workspace/favorites.hpp"

namespace tabrix::api::favorites_tables_test {
namespace {

using core::AccessLevel;
using core::AccountRole;
using test::Headers;
using test::RouteWorld;
using test::Seed;
using test::member_of;
using test::route_answers::shown;

// One grant to this id serves three rows of the gate test (guest, viewer, tenants only), so they
// differ from their refused twins by the grant alone, not by role.
constexpr std::uint64_t kGranted = 40;  // holds view on "Sales"

// `world` has to stay the first member: the initializer of `sales` and the constructor's grant
// both seed through it, and members are built in declaration order.
struct FavoriteTablesWorld {
  RouteWorld world;
  std::uint64_t sales = Seed(world).report("Sales");

  FavoriteTablesWorld() { Seed(world).grant_report(sales, kGranted, AccessLevel::View); }
  // `json` matters only together with a body. Passing false sends `who` untouched, which lets the
  // extractor test put its own content type in the headers.
  core::test::HttpAnswer send(std::string method, const std::string& path, const Headers& who, std::string body = {},
                              bool json = true) {
    const Headers headers = body.empty() || !json ? who : test::with_json(who);
    return world.http(std::move(method), "/v1/favorites" + path, headers, std::move(body));
  }
};

TEST(FavoriteTables, AnAddNeedsViewOnTheReportAndARefusalWritesNothing) {
  // The rows below build their callers with `world.person`, which needs a minted token. The tests
  // that use only the launch key carry no such guard.
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  FavoriteTablesWorld w;
  RouteWorld& world = w.world;
  const std::string no_permission = R"(403 {"error":"forbidden","message":"no permission on this item"})";
  const std::string not_member = R"(403 {"error":"forbidden","message":"not a member of this tenant"})";
  struct Case {
    const char* who;
    std::uint64_t user;
    Headers headers;
    std::string refusal;  ///< empty: added
  } cases[] = {
      {"a guest", 20, world.person(20, {member_of(7, AccountRole::Guest)}), no_permission},
      {"a guest granted view", kGranted, world.person(kGranted, {member_of(7, AccountRole::Guest)}), ""},
      {"a viewer", 21, world.person(21, {member_of(7, AccountRole::Viewer)}), no_permission},
      {"a viewer granted view", kGranted, world.person(kGranted, {member_of(7, AccountRole::Viewer)}), ""},
      {"an editor", 22, world.person(22, {member_of(7, AccountRole::Editor)}), no_permission},
      {"a manager", 23, world.person(23, {member_of(7, AccountRole::Manager)}), no_permission},
      {"an admin", 24, world.person(24, {member_of(7, AccountRole::Admin)}), ""},
      {"an owner", 25, world.person(25, {member_of(7, AccountRole::Owner)}), ""},
      {"a member through tenants only", 26, world.person(26, {}, {7}), no_permission},
      {"a member through tenants only granted view", kGranted, world.person(kGranted, {}, {7}), ""},
      {"a member of another workspace", 27, world.person(27, {member_of(8, AccountRole::Owner)}), not_member},
      {"the launch key", 1, RouteWorld::launch_key(), ""},
  };
  // Refused rows each have a user id of their own that no successful row uses. Reusing one would
  // break the check that the caller has no document, since a DELETE empties the list but is not
  // expected to remove the document.
  for (const Case& c : cases) {
    const std::string path = fmt::format("/7/{}", w.sales);
    const core::test::HttpAnswer added = w.send("PUT", path, c.headers);
    if (c.refusal.empty()) {
      EXPECT_EQ(added.status, 200) << c.who << ": " << added.body;
      EXPECT_TRUE(world.file(favorites_path(c.user))) << c.who;
      // The answer `true` proves the add stored this very pair, and the removal lets the next row
      // of the same user (40 comes three times) start without the favourite.
      EXPECT_EQ(shown(w.send("DELETE", path, c.headers)), R"(200 {"removed":true})") << c.who;
      continue;
    }
    EXPECT_EQ(shown(added), c.refusal) << c.who;
    // Checked straight after the refused PUT, before the three requests below, so a document found
    // here could only come from the add.
    EXPECT_FALSE(world.file(favorites_path(c.user))) << c.who;
    // The same caller who was just refused, even one belonging only to workspace 8, gets 200 from
    // the remaining routes, each finding nothing to list, remove or reorder.
    EXPECT_EQ(shown(w.send("GET", "", c.headers)), "200 []") << c.who;
    EXPECT_EQ(shown(w.send("DELETE", path, c.headers)), R"(200 {"removed":false})") << c.who;
    EXPECT_EQ(shown(w.send("PUT", "/order", c.headers, R"({"favorites":[]})")), "200 []") << c.who;
  }
}

// The rows fix whole answers, including the place in the body. 18446744073709551616 is 2^64, one
// more than a u64 holds. Column 38 is the closing quote of the second `tenantId` key, and column
// 28 is the 7 of `-7`, so any change to those bodies moves the expected numbers.
TEST(FavoriteTables, TheExtractorsRefuseBadPathsAndBodiesAndTheOrderTakesTwoMebibytes) {
  FavoriteTablesWorld w;
  const Headers who = RouteWorld::launch_key();
  struct Case {
    const char* what;
    std::string method;
    std::string path;
    std::string body;
    bool json;
    std::string answer;
  } cases[] = {
      {"a workspace that is no number", "PUT", "/x/1", "", true,
       "400 Failed to deserialize the path: `tenant`: invalid digit found in string"},
      {"a report past 64 bits", "DELETE", "/7/18446744073709551616", "", true,
       "400 Failed to deserialize the path: `report`: number too large to fit in target type"},
      {"a query string, which no favourites route reads", "GET", "?owner=x&owner=y", "", true, "200 []"},
      {"text/plain", "PUT", "/order", R"({"favorites":[]})", false,
       "415 Expected request with `Content-Type: application/json`"},
      {"not JSON", "PUT", "/order", "{", true,
       "400 Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 1"},
      {"no favorites", "PUT", "/order", "{}", true,
       "422 Failed to deserialize the JSON body into the target type: missing field `favorites` at line 1 column 2"},
      {"a key twice", "PUT", "/order", R"({"favorites":[{"tenantId":7,"tenantId":7,"reportId":1}]})", true,
       "422 Failed to deserialize the JSON body into the target type: favorites[0]: duplicate field `tenantId` at "
       "line 1 column 38"},
      {"a negative id", "PUT", "/order", R"({"favorites":[{"tenantId":-7,"reportId":1}]})", true,
       "422 Failed to deserialize the JSON body into the target type: favorites[0].tenantId: invalid value: integer "
       "`-7`, expected u64 at line 1 column 28"},
  };
  for (const Case& c : cases) {
    // Only a row with a body and `json` false gets the text/plain type; it keeps the first launch
    // key header and adds the type beside it. For a row without a body the flag changes nothing.
    const Headers headers = c.json || c.body.empty() ? who : Headers{who.front(), {"content-type", "text/plain"}};
    EXPECT_EQ(shown(w.send(c.method, c.path, headers, c.body, c.json)), c.answer) << c.what;
  }

  constexpr std::size_t kLimit = 2'097'152;
  std::string body = R"({"favorites":[]})";
  // The blanks go in before the closing brace, where JSON allows them, so size is the only thing
  // tested. The text has 16 bytes, so 2,097,136 blanks bring it to exactly 2,097,152, the largest
  // body still accepted.
  body.insert(body.size() - 1, kLimit - body.size(), ' ');
  ASSERT_EQ(body.size(), kLimit);
  EXPECT_EQ(shown(w.send("PUT", "/order", who, body)), "200 []");
  // One more blank makes 2,097,153 bytes, and the same valid JSON is now refused for its length.
  body.insert(body.size() - 1, " ");
  EXPECT_EQ(shown(w.send("PUT", "/order", who, body)), "413 Failed to buffer the request body: length limit exceeded");
  // Covers the whole test: neither the refused requests nor the accepted empty orders gave user 1
  // a document.
  EXPECT_FALSE(w.world.file(favorites_path(1)));
}

TEST(FavoriteTables, NineteenLostRacesOfTheDocumentStillSucceedAndTwentyAre409WithNothingWritten) {
  FavoriteTablesWorld w;
  const Headers who = RouteWorld::launch_key();
  const std::uint64_t costs = Seed(w.world).report("Costs");
  // Every case needs a document to race on, and the later order and DELETE need "Sales" in it.
  ASSERT_EQ(w.send("PUT", fmt::format("/7/{}", w.sales), who).status, 200);
  struct Case {
    std::string method;
    std::string path;
    std::string body;
    int reads_before;  ///< reads of the document before the update's first, by the add's listing
  } cases[] = {
      {"PUT", fmt::format("/7/{}", costs), "", 1},
      {"PUT", "/order",
       fmt::format(R"({{"favorites":[{{"tenantId":7,"reportId":{}}},{{"tenantId":7,"reportId":{}}}]}})", costs, w.sales),
       0},
      {"DELETE", fmt::format("/7/{}", w.sales), "", 0},
  };
  const std::string concurrent =
      R"(409 {"error":"concurrent","message":"concurrent update: directory/favorites/1.json kept changing"})";
  // The cases build on each other and must keep their order: the add brings in "Costs", the
  // reorder puts it before "Sales", and the DELETE then removes "Sales".
  for (const Case& c : cases) {
    const std::string label = c.method + " " + c.path;
    // Read anew for each case, because the successful half of the case before has rewritten the
    // document.
    const auto before = w.world.file(favorites_path(1));
    ASSERT_TRUE(before);
    // The add's listing uses up one race before its update starts, so it needs 21 to lose 20
    // updates; the reorder and the DELETE need just 20.
    w.world.lose_races(favorites_path(1), c.reads_before + 20);
    EXPECT_EQ(shown(w.send(c.method, c.path, who, c.body)), concurrent) << label;
    // No race left over means the request really met every one planned; otherwise the 409 could
    // have come after fewer losses.
    EXPECT_EQ(w.world.racing->races, 0) << label;
    // Each lost race appended one blank; nothing of the change itself went in.
    EXPECT_EQ(w.world.file(favorites_path(1)), *before + std::string(c.reads_before + 20, ' ')) << label;

    // With one race fewer, the update loses 19 times and its twentieth try goes through.
    w.world.lose_races(favorites_path(1), c.reads_before + 19);
    EXPECT_EQ(w.send(c.method, c.path, who, c.body).status, 200) << label;
    EXPECT_EQ(w.world.racing->races, 0) << label;
    const auto written = w.world.file(favorites_path(1));
    // The races leave trailing blanks, so a text ending in `]}` shows that the winning write
    // replaced all of it.
    EXPECT_TRUE(written && written->ends_with("]}")) << label << ": the change is written whole";
  }
  // "Costs" was added at place 2, moved to 1 by the reorder and kept it when "Sales" went. The
  // comma after the 1 in the searched text keeps 10 or 12 from matching.
  const auto after = w.world.file(favorites_path(1));
  EXPECT_TRUE(after && after->find(fmt::format(R"("reportId":{},"sortOrder":1,)", costs)) != std::string::npos) << *after;
}

TEST(FavoriteTables, TheListingAndAnAddAreTheirGoldens) {
  FavoriteTablesWorld w;
  const Headers who = RouteWorld::launch_key();
  const std::uint64_t plans = Seed(w.world).report("Plans");
  ASSERT_EQ(w.send("PUT", fmt::format("/7/{}", w.sales), who).status, 200);
  // Moves the engine's clock between the two adds, so that the favourites in the goldens do not
  // share one time. Without a fixed step the golden texts could not be repeated.
  w.world.engine_clock->advance(std::chrono::milliseconds(1500));
  test::expect_golden_answer("favorite_added.json", w.send("PUT", fmt::format("/7/{}", plans), who));
  // Has to follow the add of "Plans", as the golden listing is taken with both favourites stored.
  test::expect_golden_answer("favorites_list.json", w.send("GET", "", who));
}

}  // namespace
}  // namespace tabrix::api::favorites_tables_test
