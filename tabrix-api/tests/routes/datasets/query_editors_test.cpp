// GET and PUT "/v1/datasets/{id}/query-editors" over real HTTP on a file store: the list stored
// ascending with each id once and no 0, read back from the schema document with its store version;
// the limit of 1,000 ids at its edge; the stored list again writing nothing; who may read and who
// may set it (the role gate asked before the dataset is looked at); the body reader's refusals;
// and the schema's lost races.
#include "routes/datasets/query_editors.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <vector>

#include "routes/route_world.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/paths.hpp"

namespace tabrix::api::query_editors_test {
namespace {

using core::AccountRole;
using test::Headers;
using test::member_of;
using test::RouteWorld;
using test::Seed;
using test::with_json;
using test::route_answers::shown;

// Drives the route through a small world with one seeded dataset: a test sends GET or PUT,
// compares status and body as one string, then reads the schema straight from the engine to see
// what was stored. The store version tells a write from no write, and the raw file text backs it
// up byte for byte. Request paths spell out owner=7, which has to stay equal to the workspace the
// dataset is seeded in. The races test arms its losses by the schema's file path before it sends
// the PUT.
constexpr std::uint64_t kWorkspace = 7;
constexpr std::string_view kChoosersOnly =
    R"(403 {"error":"forbidden","message":"only the workspace owner and admins choose a dataset's query editors"})";

/// `{"queryEditors":[ids...]}`.
std::string editors_body(const std::vector<std::uint64_t>& ids) {
  // Doubled braces are fmt's escape for a literal brace, so {7,3} gives {"queryEditors":[7,3]} and
  // an empty list gives []. Nothing is sorted or dropped here: an untidy list reaches the route as
  // written, and a tidy one yields the same text the route answers with.
  return fmt::format(R"({{"queryEditors":[{}]}})", fmt::join(ids, ","));
}

/// 1..count.
std::vector<std::uint64_t> editors_upto(std::uint64_t count) {
  // Starts at 1 because the route drops 0, which would make the list one shorter than its count.
  std::vector<std::uint64_t> ids;
  for (std::uint64_t id = 1; id <= count; ++id) ids.push_back(id);
  return ids;
}

// One world and one dataset in it. The dataset is seeded in the constructor's body, after the
// world member exists, because seeding writes into that world. The creator's user id matters only
// where a test signs in as that person.
struct EditorsWorld {
  explicit EditorsWorld(std::uint64_t creator = 1) { sales = Seed(world, kWorkspace, creator).dataset("Sales", {"Region:text"}); }

  // The dataset id is a parameter rather than always the seeded one, so that a test can ask for an
  // id that was never created.
  core::test::HttpAnswer get(std::uint64_t dataset, const Headers& headers = RouteWorld::launch_key()) {
    return world.http("GET", fmt::format("/v1/datasets/{}/query-editors?owner=7", dataset), headers);
  }
  // Takes the body as text, not as a list of ids, so that bodies the reader must refuse can be
  // sent too.
  core::test::HttpAnswer put(std::uint64_t dataset, std::string body, const Headers& headers = RouteWorld::launch_key()) {
    return world.http("PUT", fmt::format("/v1/datasets/{}/query-editors?owner=7", dataset), with_json(headers),
                      std::move(body));
  }
  /// The schema document read fresh, with its store version.
  engine::WithVersion<core::DatasetSchema> stored() {
    // Reads through the engine instead of the GET route, so an answer and the stored document are
    // checked apart. A failed read marks the test as failed and hands back an empty document;
    // ASSERT cannot be used in a function that returns a value.
    auto read = world.run(engine::read_dataset_schema_doc(*world.state.engine, kWorkspace, sales));
    EXPECT_TRUE(read) << read.error().to_string();
    return read ? std::move(*read) : engine::WithVersion<core::DatasetSchema>{};
  }
  // A missing file reads as an empty text.
  std::string stored_bytes() { return world.file(engine::dataset_schema_path(kWorkspace, sales)).value_or(""); }

  RouteWorld world;
  std::uint64_t sales = 0;
};

TEST(QueryEditors, APutStoresTheIdsAscendingOnceEachWithoutZeroAndGetReadsThemBack) {
  EditorsWorld w;
  EXPECT_EQ(shown(w.get(w.sales)), R"(200 {"queryEditors":[]})");
  // Taken before the PUT, since the version is compared only for being different afterwards.
  const store::ObjectVersion before = w.stored().version;

  // From 7, 3, 7, 0, 5 the second 7 and the 0 go, and the rest is sorted to 3, 5, 7. The answer is
  // that stored form, not the list as sent.
  EXPECT_EQ(shown(w.put(w.sales, editors_body({7, 3, 7, 0, 5}))), R"(200 {"queryEditors":[3,5,7]})");
  const auto written = w.stored();
  EXPECT_EQ(written.value.query_editors, (std::vector<std::uint64_t>{3, 5, 7}));
  EXPECT_NE(written.version, before) << "the schema was written";
  EXPECT_NE(w.stored_bytes().find(R"("queryEditors":[3,5,7])"), std::string::npos) << w.stored_bytes();
  EXPECT_EQ(shown(w.get(w.sales)), R"(200 {"queryEditors":[3,5,7]})") << "the cache holds the written schema";

  // An empty list is accepted and clears the editors, so a PUT replaces the whole list and does
  // not add to it.
  EXPECT_EQ(shown(w.put(w.sales, editors_body({}))), R"(200 {"queryEditors":[]})");
  EXPECT_TRUE(w.stored().value.query_editors.empty());
  EXPECT_EQ(shown(w.get(w.sales)), R"(200 {"queryEditors":[]})");
}

TEST(QueryEditors, TheStoredListSentAgainWritesNothing) {
  EditorsWorld w;
  ASSERT_EQ(w.put(w.sales, editors_body({3, 5, 7})).status, 200);
  const auto stored = w.stored();
  const std::string bytes = w.stored_bytes();
  // 7, 5, 0, 3, 3 comes down to the stored 3, 5, 7. It is the tidied list that is compared with
  // the stored one, so a different spelling of the same set is no change.
  EXPECT_EQ(shown(w.put(w.sales, editors_body({7, 5, 0, 3, 3}))), R"(200 {"queryEditors":[3,5,7]})");
  // The version catches a rewrite of identical bytes, which the comparison of the text below could
  // not show.
  EXPECT_EQ(w.stored().version, stored.version);
  EXPECT_EQ(w.stored_bytes(), bytes);
}

TEST(QueryEditors, AThousandIdsPassAndAThousandAndOneAreRefusedUnlessARepeatOrAZeroGoes) {
  EditorsWorld w;
  const std::string kTooMany =
      R"(400 {"error":"invalid","message":"invalid: a dataset has at most 1000 query editors"})";
  std::vector<std::uint64_t> thousand = editors_upto(1000);
  const auto a = w.put(w.sales, editors_body(thousand));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(w.stored().value.query_editors, thousand);

  // Back to a short list, so that the thousand ids stored above are not what the refusal is
  // measured against.
  ASSERT_EQ(w.put(w.sales, editors_body({1})).status, 200);
  const auto stored = w.stored();
  // 1001 different ids without a 0: nothing can be dropped, so the count stays over the limit.
  EXPECT_EQ(shown(w.put(w.sales, editors_body(editors_upto(1001)))), kTooMany);
  EXPECT_EQ(w.stored().version, stored.version) << "a refusal leaves the schema as it was";

  struct Case {
    const char* what;
    std::vector<std::uint64_t> sent;
  };
  std::vector<std::uint64_t> repeat = thousand;
  // Index 499 holds 500, so the insert at index 500 puts the repeat right behind it: 499, 500,
  // 500, 501. The list has 1001 entries but 1000 different ids.
  repeat.insert(repeat.begin() + 500, 500);
  std::vector<std::uint64_t> zero = thousand;
  zero.push_back(0);
  for (const Case& c : {Case{"one id twice", repeat}, Case{"a 0", zero}}) {
    // Guards the case itself: with fewer than 1001 entries sent, it would pass without touching
    // the limit.
    ASSERT_EQ(c.sent.size(), 1001u);
    // Resets the list before each case. Otherwise the thousand ids left by the case before would
    // satisfy the stored check even if this PUT wrote nothing.
    ASSERT_EQ(w.put(w.sales, editors_body({1})).status, 200);
    const auto passed = w.put(w.sales, editors_body(c.sent));
    EXPECT_EQ(passed.status, 200) << c.what << ": " << passed.body.substr(0, 200);
    EXPECT_EQ(passed.body, editors_body(thousand)) << c.what;
    EXPECT_EQ(w.stored().value.query_editors, thousand) << c.what;
  }
}

TEST(QueryEditors, TheBodyReaderRefusesBadListsAndNothingIsStored) {
  EditorsWorld w;
  // Gives the refused bodies a list they could damage.
  ASSERT_EQ(w.put(w.sales, editors_body({4})).status, 200);
  const std::string bytes = w.stored_bytes();
  // Columns count from 1 and name the last character read: in the third body the bracket is column
  // 17 and the 7 of -7 is column 21. The index in queryEditors[1] counts from 0, so it means the
  // second entry.
  struct Case {
    std::string body;
    std::string answer;
  } cases[] = {
      {"{}", "422 Failed to deserialize the JSON body into the target type: missing field `queryEditors` at line 1 "
             "column 2"},
      {R"({"queryEditors":[1],"queryEditors":[2]})",
       "422 Failed to deserialize the JSON body into the target type: duplicate field `queryEditors` at line 1 column "
       "34"},
      {R"({"queryEditors":[1,-7]})", "422 Failed to deserialize the JSON body into the target type: queryEditors[1]: "
                                     "invalid value: integer `-7`, expected u64 at line 1 column 21"},
      {R"({"queryEditors":[1.5]})", "422 Failed to deserialize the JSON body into the target type: queryEditors[0]: "
                                    "invalid type: floating point `1.5`, expected u64 at line 1 column 20"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shown(w.put(w.sales, c.body)), c.answer) << c.body;
    EXPECT_EQ(w.stored_bytes(), bytes) << c.body;
  }
}

TEST(QueryEditors, AnAdminOnADatasetWithoutSchemaGetsTheEnginesNotFound) {
  EditorsWorld w;
  // The launch key passes the role gate, so the missing dataset itself is what gets answered.
  EXPECT_EQ(shown(w.put(99, editors_body({3}))), R"(404 {"error":"notFound","message":"not found: dataset 99"})");
  EXPECT_EQ(shown(w.get(99)), R"(404 {"error":"notFound","message":"not found: dataset 99"})");
}

// GET takes any reader of the dataset; PUT only the workspace's owner and admins, asked of the
// workspace before the dataset: a manager meets the 403 for its own dataset and for one that does
// not exist alike.
TEST(QueryEditors, TheRoleGatesOfReadingAndSetting) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  // User 23 creates the dataset and is the manager in the table below, who may read it without a
  // grant on the report.
  EditorsWorld w(23);
  RouteWorld& world = w.world;
  // The PUTs in the table send this same 9, so an accepted one leaves the list as the later rows
  // expect it.
  ASSERT_EQ(w.put(w.sales, editors_body({9})).status, 200);
  // Users 21 and 41 are both viewers; the grant on this report is the only difference set up
  // between them, and it turns the GET from 403 to the list.
  const std::uint64_t report = Seed(world).report("Board", {w.sales});
  Seed(world).grant_report(report, 41, core::AccessLevel::View);
  const std::string no_report = R"(403 {"error":"forbidden","message":"no permitted report uses this dataset"})";
  const std::string not_member = R"(403 {"error":"forbidden","message":"not a member of this tenant"})";
  // Serves as the answer of GET and of an accepted PUT, because PUT answers with the stored list.
  const std::string listed = R"(200 {"queryEditors":[9]})";
  // The owner of workspace 8 gets the membership refusal for both methods: a role held elsewhere
  // counts for nothing here, and that check comes ahead of the role's sentence.
  struct Case {
    const char* who;
    Headers headers;
    std::string read;  // what GET answers
    std::string set;   // what PUT answers
  } cases[] = {
      {"a guest", world.person(20, {member_of(kWorkspace, AccountRole::Guest)}), no_report, std::string(kChoosersOnly)},
      {"a viewer", world.person(21, {member_of(kWorkspace, AccountRole::Viewer)}), no_report,
       std::string(kChoosersOnly)},
      {"a viewer granted view", world.person(41, {member_of(kWorkspace, AccountRole::Viewer)}), listed,
       std::string(kChoosersOnly)},
      {"an editor", world.person(22, {member_of(kWorkspace, AccountRole::Editor)}), no_report,
       std::string(kChoosersOnly)},
      {"the manager who created it", world.person(23, {member_of(kWorkspace, AccountRole::Manager)}), listed,
       std::string(kChoosersOnly)},
      {"an admin", world.person(24, {member_of(kWorkspace, AccountRole::Admin)}), listed, listed},
      {"an owner", world.person(25, {member_of(kWorkspace, AccountRole::Owner)}), listed, listed},
      {"a member through tenants only", world.person(26, {}, {kWorkspace}), no_report, std::string(kChoosersOnly)},
      {"a member of another workspace", world.person(27, {member_of(8, AccountRole::Owner)}), not_member, not_member},
      {"the launch key", RouteWorld::launch_key(), listed, listed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shown(w.get(w.sales, c.headers)), c.read) << c.who;
    EXPECT_EQ(shown(w.put(w.sales, editors_body({9}), c.headers)), c.set) << c.who;
  }
  const Headers manager = world.person(23, {member_of(kWorkspace, AccountRole::Manager)});
  EXPECT_EQ(shown(w.put(99, editors_body({3}), manager)), kChoosersOnly) << "no dataset 99";
  EXPECT_EQ(w.stored().value.query_editors, (std::vector<std::uint64_t>{9}));
}

TEST(QueryEditors, NineteenLostSchemaRacesStillStoreAndTwentyAre409WithTheSchemaAsItWas) {
  EditorsWorld w;
  const std::string path = engine::dataset_schema_path(kWorkspace, w.sales);
  // Nineteen losses leave room for one more try that succeeds; with twenty, below, the PUT gives
  // up.
  w.world.lose_races(path, 19);
  EXPECT_EQ(shown(w.put(w.sales, editors_body({4, 2}))), R"(200 {"queryEditors":[2,4]})");
  EXPECT_EQ(w.stored().value.query_editors, (std::vector<std::uint64_t>{2, 4}));

  // The PUT that follows has to change the list: sending 2 and 4 again would write nothing and so
  // meet no race.
  w.world.lose_races(path, 20);
  // The text names dataset 1, the id the seeded dataset gets in a fresh world.
  EXPECT_EQ(shown(w.put(w.sales, editors_body({8}))),
            R"(409 {"error":"concurrent","message":"concurrent update: schema of dataset 1"})");
  EXPECT_EQ(w.stored().value.query_editors, (std::vector<std::uint64_t>{2, 4}));
}

}  // namespace
}  // namespace tabrix::api::query_editors_test
