// GET "/v1/datasets/{id}/distinct" over real HTTP on a file store, whole answers compared: the
// values of a field with their labels and counts ordered by key, a row without a value under the
// empty key; readers limited by row access counting their rows only; a public link reading its
// report's datasets under the same row access; an unknown field and the extractors' refusals; and
// the Ask token's checks: a dataset or field outside its claim refused before anything is read, a
// claim in lower case accepting the field as the schema spells it, and a personal-data field
// withheld whatever letter case the request spells it in.
#include "routes/datasets/distinct.hpp"

#include <gtest/gtest.h>

#include <string>

#include "routes/datasets/board_world.hpp"
#include "routes/golden_text.hpp"
#include "routes/route_world.hpp"
#include "tabrix-testing/stored_datasets.hpp"

namespace tabrix::api::dataset_distinct_test {
namespace {

using core::AccountRole;
using test::Headers;
using test::RouteWorld;
using test::Seed;
using test::route_answers::shown;

constexpr std::uint64_t kWorkspace = 7;

/// Workspace 7's datasets Sales (Region, Email, Amount; four rows, one without a region) and Plain
/// (Region: West twice; no row access) in report Board, which has a public link and grants users
/// 30 and 31 view; row access on Sales lets user 30 see North only and user 31 nothing.
class DistinctRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    Seed seed(world);
    sales = seed.dataset("Sales", {"Region:text", "Email:text", "Amount:number"},
                         {R"({"Region":"North","Email":"a@b.io","Amount":1})",
                          R"({"Region":"South","Email":"c@d.io","Amount":2})",
                          R"({"Email":"e@f.io","Amount":1})",
                          R"({"Region":"North","Email":"g@h.io","Amount":3})"});
    plain = seed.dataset("Plain", {"Region:text"}, {R"({"Region":"West"})", R"({"Region":"West"})"});
    report = test::seed_board(world, sales, {sales, plain});
  }

  core::test::HttpAnswer distinct(std::uint64_t dataset, const std::string& field, const Headers& as) {
    return world.http("GET", "/v1/datasets/" + std::to_string(dataset) + "/distinct?owner=7&field=" + field, as);
  }
  /// A local Ask whose claim is `datasets` (a JSON object text).
  static Headers ask(const std::string& datasets) { return RouteWorld::local_ask(kWorkspace, 11, datasets); }
  std::string claim(const std::string& fields) { return "{\"" + std::to_string(sales) + "\":" + fields + "}"; }

  RouteWorld world;
  std::uint64_t sales = 0;
  std::uint64_t plain = 0;
  std::uint64_t report = 0;
};

constexpr std::string_view kRegions =
    R"(200 [{"key":"","label":"","count":1},{"key":"North","label":"North","count":2},)"
    R"({"key":"South","label":"South","count":1}])";

TEST_F(DistinctRoute, TheValuesComeByKeyWithTheirLabelsAndCounts) {
  const core::test::HttpAnswer answer = distinct(sales, "Region", RouteWorld::launch_key());
  EXPECT_EQ(shown(answer), kRegions);
  test::expect_golden_answer("dataset_distinct.json", answer);
  EXPECT_EQ(shown(distinct(sales, "Amount", RouteWorld::launch_key())),
            R"(200 [{"key":"1","label":"1","count":2},{"key":"2","label":"2","count":1},)"
            R"({"key":"3","label":"3","count":1}])");
}

TEST_F(DistinctRoute, AnUnknownOrMissingFieldIsRefused) {
  EXPECT_EQ(shown(distinct(sales, "region", RouteWorld::launch_key())),
            R"(400 {"error":"invalid","message":"invalid: unknown field 'region'"})");
  const core::test::HttpAnswer missing =
      world.http("GET", "/v1/datasets/" + std::to_string(sales) + "/distinct?owner=7", RouteWorld::launch_key());
  EXPECT_EQ(missing.status, 400) << missing.body;
  EXPECT_NE(missing.body.find("field"), std::string::npos) << missing.body;
  const std::string path = "/v1/datasets/" + std::to_string(sales) + "/distinct?owner=7&field=Region";
  for (const std::string& target : {path + "&field=Amount", path + "&manifestVersion=x",
                                    std::string("/v1/datasets/x/distinct?owner=7&field=Region")}) {
    SCOPED_TRACE(target);
    const int before = world.reads();
    EXPECT_EQ(world.http("GET", target, RouteWorld::launch_key()).status, 400);
    EXPECT_EQ(world.reads(), before);
  }
}

TEST_F(DistinctRoute, AReaderLimitedByRowAccessCountsItsRowsOnly) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  EXPECT_EQ(shown(distinct(sales, "Region", world.person(30, {test::member_of(kWorkspace, AccountRole::Viewer)}))),
            R"(200 [{"key":"North","label":"North","count":2}])");
  EXPECT_EQ(shown(distinct(sales, "Amount", world.person(30, {test::member_of(kWorkspace, AccountRole::Viewer)}))),
            R"(200 [{"key":"1","label":"1","count":1},{"key":"3","label":"3","count":1}])");
  EXPECT_EQ(shown(distinct(sales, "Region", world.person(31, {test::member_of(kWorkspace, AccountRole::Viewer)}))),
            "200 []");
  EXPECT_EQ(shown(distinct(sales, "Region", world.person(32, {test::member_of(kWorkspace, AccountRole::Admin)}))),
            kRegions);
  EXPECT_EQ(shown(distinct(sales, "Region", world.person(33, {test::member_of(kWorkspace, AccountRole::Viewer)}))),
            R"(403 {"error":"forbidden","message":"no permitted report uses this dataset"})")
      << "a viewer without a grant";
}

TEST_F(DistinctRoute, APublicLinkReadsItsReportsDataset) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  const Headers link = test::session_cookie(world.mint_link(kWorkspace, report));
  EXPECT_EQ(shown(distinct(plain, "Region", link)), R"(200 [{"key":"West","label":"West","count":2}])");
  EXPECT_EQ(shown(distinct(sales, "Region", link)), "200 []") << "row access names no rows for the link";
}

TEST_F(DistinctRoute, AnAskTokenReadsOnlyTheDatasetsAndFieldsOfItsClaim) {
  struct Case {
    const char* what;
    std::string claim;
    const char* field;
  };
  const Case cases[] = {
      {"no dataset", "{}", "Region"},
      {"another dataset", R"({"99":["region"]})", "Region"},
      {"another field", claim(R"(["amount"])"), "Region"},
      {"a claim in another case than lower", claim(R"(["Region"])"), "Region"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int before = world.reads();
    EXPECT_EQ(shown(distinct(sales, c.field, ask(c.claim))),
              R"(404 {"error":"notFound","message":"dataset )" + std::to_string(sales) + " has no field '" + c.field +
                  R"(' that you can read"})");
    EXPECT_EQ(world.reads(), before) << "refused before any read";
  }
  EXPECT_EQ(shown(distinct(sales, "Region", ask(claim(R"(["region"])")))), kRegions)
      << "the claim's lower-case name accepts the field as the schema spells it";
  EXPECT_EQ(shown(distinct(sales, "REGION", ask(claim(R"(["region"])")))),
            R"(400 {"error":"invalid","message":"invalid: unknown field 'REGION'"})")
      << "the claim admits the name, the dataset still reads its own spelling";
  EXPECT_EQ(shown(distinct(0, "Region", ask("{}"))), R"(404 {"error":"notFound","message":"dataset 0"})");
}

TEST_F(DistinctRoute, APersonalDataFieldIsWithheldFromAskInAnyLetterCase) {
  const Headers token = ask(claim(R"(["region","email"])"));
  for (const char* field : {"Email", "EMAIL", "email"}) {
    EXPECT_EQ(shown(distinct(sales, field, token)),
              std::string(R"(403 {"error":"forbidden","message":"')") + field +
                  R"(' is withheld from Ask as personal data"})");
  }
  EXPECT_EQ(shown(distinct(sales, "Email", RouteWorld::launch_key())).substr(0, 4), "200 ")
      << "only Ask is kept from personal data";
}

}  // namespace
}  // namespace tabrix::api::dataset_distinct_test
