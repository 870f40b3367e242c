// PUT "/v1/reports/{id}/embed" over HTTP, read back from the stored catalog: the origins' edge
// cases as one table with their exact texts (stored in their normal form, once each at their first
// place, at most 20; only the first bad origin reported, even among too many), the route's golden,
// `signedIn` false with no origins removing the setting, and the manage gate.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "routes/route_world.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-engine/catalog/catalog.hpp"

namespace tabrix::api::report_embed_test {
namespace {

using namespace std::chrono_literals;
using core::AccountRole;
using test::Headers;
using test::RouteWorld;
using test::Seed;
using test::with_json;
using test::route_answers::shown;

// The same workspace as in the "?owner=7" of the requests and the "u7" folder of the stored
// catalog; the three must change together.
constexpr std::uint64_t kWorkspace = 7;

// A new world has this one report and no embed setting. The expected bodies name it as report 1,
// so a report seeded before it would break them.
struct EmbedWorld {
  EmbedWorld() {
    board = Seed(world).report("Board");
    // Moved after seeding, so that the time kept in a setting can't be confused with that of the
    // report's creation; the half second gives it a fraction to carry.
    world.engine_clock->advance(1500ms);
  }
  // The body is passed as raw text rather than built from a value, which lets a test leave out
  // members or add unknown ones.
  core::test::HttpAnswer put(std::string body, const Headers& headers = RouteWorld::launch_key()) {
    return world.http("PUT", "/v1/reports/" + std::to_string(board) + "/embed?owner=7", with_json(headers),
                      std::move(body));
  }
  // Loads the catalog again on each call, so it shows what was stored and not what the route
  // answered. A failed load is recorded as a test failure and also gives nullopt, the same as a
  // report without a setting.
  std::optional<core::EmbedSetting> stored() {
    auto catalog = world.run(engine::load_catalog(*world.state.engine, kWorkspace));
    EXPECT_TRUE(catalog) << catalog.error().to_string();
    return catalog ? catalog->reports.at(board).embed : std::nullopt;
  }
  RouteWorld world;
  std::uint64_t board = 0;
};

/// A JSON list of texts.
std::string listed(const std::vector<std::string>& texts) {
  core::json::Array out;
  for (const std::string& t : texts) out.push_back(t);
  return core::json::to_compact(core::json::Value(std::move(out)));
}

// Counts from 1, so numbered(20) runs from s1 to s20. `form` must contain "{}", since replace()
// throws when find() gives no position.
std::vector<std::string> numbered(int count, const char* form = "https://s{}.example.com") {
  std::vector<std::string> out;
  for (int i = 1; i <= count; ++i) {
    std::string text = form;
    text.replace(text.find("{}"), 2, std::to_string(i));
    out.push_back(std::move(text));
  }
  return out;
}

// The cases share one report and run in order, so a refused case finds the setting left by the
// last accepted one and must leave it as it was.
TEST(ReportEmbed, EachOriginIsStoredInItsNormalFormOrRefusedWithItsText) {
  EmbedWorld w;
  // The origin is quoted as the route reports it, after trimming, so a caller passes the text
  // without its outer spaces. The raw string has its own delimiter because the message contains a
  // parenthesis followed by a quote.
  const auto not_origin = [](const std::string& o) {
    return R"(400 {"error":"invalid","message":"invalid: ')" + o +
           R"x(' is not an origin (https://host or https://host:port, no path)"})x";
  };
  // Twenty origins and five repeats of them in other capitals or with spaces. All 25 are accepted
  // as 20, so the limit is applied after normalizing and dropping repeats.
  std::vector<std::string> twenty_five = numbered(20);
  for (const char* again : {"https://s1.example.com", "HTTPS://S2.example.com", " https://s3.example.com ",
                            "https://S20.EXAMPLE.COM", "https://s7.example.com"})
    twenty_five.emplace_back(again);
  std::vector<std::string> thirty = numbered(30);
  // This list breaks two rules: it has 30 distinct entries, and its third has an underscore in the
  // host. The bad origin must be the one reported, not the limit.
  thirty[2] = " https://bad_host.example.com ";
  struct Case {
    const char* what;
    std::vector<std::string> origins;
    std::string answer;                // a refusal; empty: stored
    std::vector<std::string> stored;  // as stored when accepted
  } cases[] = {
      {"capitals and spaces", {"  HTTPS://Example.COM:8443 "}, "", {"https://example.com:8443"}},
      {"a trailing slash", {"https://example.com/"}, not_origin("https://example.com/"), {}},
      {"a path", {"https://example.com/app"}, not_origin("https://example.com/app"), {}},
      {"no scheme", {"example.com"}, not_origin("example.com"), {}},
      {"another scheme", {"ftp://example.com"}, not_origin("ftp://example.com"), {}},
      {"a label beginning with -", {"https://-a.example.com"}, not_origin("https://-a.example.com"), {}},
      {"a label ending with -", {"https://a-.example.com"}, not_origin("https://a-.example.com"), {}},
      {"an empty label", {"https://a..example.com"}, not_origin("https://a..example.com"), {}},
      {"an empty port", {"https://example.com:"}, not_origin("https://example.com:"), {}},
      {"port 0", {"https://example.com:0"}, not_origin("https://example.com:0"), {}},
      {"port 65536", {"https://example.com:65536"}, not_origin("https://example.com:65536"), {}},
      {"a user part", {"https://ann@example.com"}, not_origin("https://ann@example.com"), {}},
      {"http on localhost and 127.0.0.1",
       {"http://localhost", "http://127.0.0.1:8080", "HTTP://LOCALHOST:3000"},
       "",
       {"http://localhost", "http://127.0.0.1:8080", "http://localhost:3000"}},
      {"http elsewhere",
       {" http://Example.com "},
       R"x(400 {"error":"invalid","message":"invalid: 'http://Example.com' must use https (http is only for localhost and 127.0.0.1)"})x",
       {}},
      {"repeats kept once at their first place",
       {"https://b.example.com", "https://a.example.com", "HTTPS://B.example.com", "https://a.example.com"},
       "",
       {"https://b.example.com", "https://a.example.com"}},
      {"21 distinct origins", numbered(21),
       R"(400 {"error":"invalid","message":"invalid: an embed lists at most 20 origins"})", {}},
      {"25 that are 20 distinct", twenty_five, "", numbered(20)},
      {"30 with a bad third", thirty, not_origin("https://bad_host.example.com"), {}},
  };
  for (const Case& c : cases) {
    // Taken before the request, as the value a refusal must leave behind.
    const std::optional<core::EmbedSetting> before = w.stored();
    // The setting holds the time it was written. With the clock moved on, even writing the same
    // origins again would differ from `before`, and an accepted case must show the new time.
    w.world.engine_clock->advance(1s);
    const core::test::HttpAnswer a = w.put(R"({"signedIn":true,"origins":)" + listed(c.origins) + "}");
    if (!c.answer.empty()) {
      EXPECT_EQ(shown(a), c.answer) << c.what;
      EXPECT_EQ(w.stored(), before) << c.what << ": nothing stored";
      continue;
    }
    ASSERT_EQ(a.status, 200) << c.what << ": " << a.body;
    // Nothing advances the clock between the request and this line, so the expected time is
    // exactly the one the route used.
    const core::EmbedSetting wanted{true, c.stored, 1, engine::utc_now(*w.world.state.engine)};
    EXPECT_EQ(w.stored(), wanted) << c.what;
    EXPECT_EQ(a.body, R"({"reportId":1,"embed":)" + core::json::to_compact(core::json::write_json_value(wanted)) + "}")
        << c.what;
  }
}

// The steps follow on from each other: set, switched off but kept, removed, and set again without
// origins.
TEST(ReportEmbed, TheAnswerIsTheStoredSettingAndSignedInFalseWithoutOriginsRemovesIt) {
  EmbedWorld w;
  // The unknown member "other" must be ignored, neither refused nor echoed in the answer.
  const core::test::HttpAnswer set =
      w.put(R"({"signedIn":true,"origins":["https://example.com","http://localhost:3000"],"other":1})");
  ASSERT_EQ(set.status, 200) << set.body;
  std::ifstream golden(std::string(TABRIX_TEST_DATA) + "/routes/report_embed.json", std::ios::binary);
  ASSERT_TRUE(golden) << "the golden";
  // Read as raw bytes, then stripped of newlines at its end, because a text file usually closes
  // with one and the route's body has none.
  std::string expected(std::istreambuf_iterator<char>(golden), {});
  while (!expected.empty() && expected.back() == '\n') expected.pop_back();
  EXPECT_EQ(set.body, expected);

  // One origin keeps a setting that is off for signed-in people.
  ASSERT_EQ(w.put(R"({"signedIn":false,"origins":["https://example.com"]})").status, 200);
  ASSERT_TRUE(w.stored());
  // Being off for signed-in people doesn't remove the setting as long as an origin is listed; both
  // conditions are needed for that.
  EXPECT_FALSE(w.stored()->signed_in);
  EXPECT_EQ(w.stored()->origins, std::vector<std::string>{"https://example.com"});

  EXPECT_EQ(shown(w.put(R"({"signedIn":false,"origins":[]})")), R"(200 {"reportId":1,"embed":null})");
  EXPECT_FALSE(w.stored());
  // Removal is also checked in the stored file, where the member stays and holds null instead of
  // being left out.
  EXPECT_NE(w.world.file("u7/catalog.json").value_or("").find(R"("embed":null)"), std::string::npos);

  // Without origins: an empty list, which with signedIn true is a setting of its own.
  ASSERT_EQ(w.put(R"({"signedIn":true})").status, 200);
  ASSERT_TRUE(w.stored());
  // Leaving out `origins` is allowed and means an empty list, while the next request shows that
  // `signedIn` may not be left out.
  EXPECT_TRUE(w.stored()->origins.empty());
  // The column is the end of the body: {"origins":[]} has 14 characters, and only at the closing
  // brace is it certain that the member is missing.
  EXPECT_EQ(shown(w.put(R"({"origins":[]})")),
            "422 Failed to deserialize the JSON body into the target type: missing field `signedIn` at line 1 column 14");
  EXPECT_EQ(shown(w.world.http("PUT", "/v1/reports/9/embed?owner=7", with_json(RouteWorld::launch_key()),
                               R"({"signedIn":true})")),
            R"(404 {"error":"notFound","message":"not found: report 9"})");
}

TEST(ReportEmbed, TheRoleGateAdmitsManagersOfTheReportOnly) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  EmbedWorld w;
  RouteWorld& world = w.world;
  // User 40 holds manage and user 41 only edit on the report; the cases combine these grants with
  // different workspace roles.
  Seed(world).grant_report(w.board, 40, core::AccessLevel::Manage);
  Seed(world).grant_report(w.board, 41, core::AccessLevel::Edit);
  const std::string needs_manage = R"(403 {"error":"forbidden","message":"needs manage permission"})";
  // The same user 40 is refused as viewer and as editor but admitted as manager, so the grant
  // counts only as far as the workspace role lets it. The admin has no grant here and needs none.
  // An embed token is turned away with a text of its own, not the one about permission.
  struct Case {
    const char* who;
    Headers headers;
    std::string answer;  // empty: allowed
  } cases[] = {
      {"an editor granted edit", world.person(41, {test::member_of(kWorkspace, AccountRole::Editor)}), needs_manage},
      {"a viewer granted manage", world.person(40, {test::member_of(kWorkspace, AccountRole::Viewer)}), needs_manage},
      {"an editor granted manage", world.person(40, {test::member_of(kWorkspace, AccountRole::Editor)}), needs_manage},
      {"a manager granted manage", world.person(40, {test::member_of(kWorkspace, AccountRole::Manager)}), ""},
      {"an admin", world.person(24, {test::member_of(kWorkspace, AccountRole::Admin)}), ""},
      {"an embedded report", Headers{{"authorization", "Bearer " + world.mint_embed(kWorkspace, w.board)}},
       R"(403 {"error":"forbidden","message":"an embedded report can only read itself and its rows"})"},
  };
  for (const Case& c : cases) {
    // The body is valid and the same for all callers, so a difference in the answers comes from
    // who is asking.
    const core::test::HttpAnswer r = w.put(R"({"signedIn":true})", c.headers);
    if (c.answer.empty())
      EXPECT_EQ(r.status, 200) << c.who << ": " << r.body;
    else
      EXPECT_EQ(shown(r), c.answer) << c.who;
  }
}

}  // namespace
}  // namespace tabrix::api::report_embed_test
