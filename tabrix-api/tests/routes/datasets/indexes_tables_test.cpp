// The index routes' rows of the tables across routes, over real HTTP: the role gates (view for the
// listing, edit for the settings, and the workspace's owner or an admin when the row-access
// columns change) for every kind of member granted edit on a report of the dataset, with nothing written where they refuse; the
// extractors' refusals in their order; the schema's lost races, 19 still writing and 20 answering
// 409 with the schema as it was; and the whole listing against its golden text.
#include <gtest/gtest.h>

#include <string>

#include "routes/datasets/index_world.hpp"
#include "routes/golden_text.hpp"

namespace tabrix::api::dataset_indexes_tables_test {
namespace {

using core::AccountRole;
using core::FilterSource;
using test::Headers;
using test::IndexWorld;
using test::RouteWorld;
using test::Seed;
using test::member_of;
using test::route_answers::shown;

constexpr std::uint64_t kWorkspace = IndexWorld::kWorkspace;

// Sends three requests per case: a GET, a PUT that leaves the row-access columns alone, and a PUT
// that changes them. An empty expectation means the request must be admitted; any other text is
// compared with the whole status and body, so a refusal by the wrong gate fails too. Admitted
// writes are undone as the launch key before the next case.
TEST(DatasetIndexesTables, EachMemberPassesTheGatesOfItsRoleAndRefusalsWriteNothing) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  IndexWorld w;
  RouteWorld& world = w.world;
  w.save_row_access({"Region"});
  // The expected texts also fix the order of the gates. User 27 has no grant either but is
  // answered as no member, so membership comes before the report. A guest changing columns gets
  // the edit refusal, not the admin one, so edit comes before the owner-or-admin rule.
  const std::string no_report = R"(403 {"error":"forbidden","message":"no permitted report uses this dataset"})";
  const std::string needs_edit = R"(403 {"error":"forbidden","message":"needs edit permission"})";
  const std::string admins_only =
      R"(403 {"error":"forbidden","message":"only the owner or an admin changes row access columns"})";
  const std::string not_member = R"(403 {"error":"forbidden","message":"not a member of this tenant"})";
  // The user ids matter: IndexWorld grants edit on a report of Sales to 20 to 23 and 26. The guest
  // and the viewer hold that grant and must still be refused by their role. The admin 24 and the
  // owner 25 hold no grant and must pass without one, while the editor 29 must not.
  struct Case {
    const char* who;
    Headers headers;
    std::string view;     ///< GET; empty: admitted
    std::string edit;     ///< PUT of the stored row-access columns and a new manual index
    std::string columns;  ///< PUT changing the row-access columns
  } cases[] = {
      {"a guest", world.person(20, {member_of(kWorkspace, AccountRole::Guest)}), "", needs_edit, needs_edit},
      {"a viewer", world.person(21, {member_of(kWorkspace, AccountRole::Viewer)}), "", needs_edit, needs_edit},
      {"an editor", world.person(22, {member_of(kWorkspace, AccountRole::Editor)}), "", "", admins_only},
      {"an editor without a report", world.person(29, {member_of(kWorkspace, AccountRole::Editor)}), no_report,
       no_report, no_report},
      {"a manager", world.person(23, {member_of(kWorkspace, AccountRole::Manager)}), "", "", admins_only},
      {"an admin", world.person(24, {member_of(kWorkspace, AccountRole::Admin)}), "", "", ""},
      {"an owner", world.person(25, {member_of(kWorkspace, AccountRole::Owner)}), "", "", ""},
      {"a member through tenants only", world.person(26, {}, {kWorkspace}), "", "", admins_only},
      {"an owner of another workspace", world.person(27, {member_of(8, AccountRole::Owner)}), not_member, not_member,
       not_member},
      {"the launch key", RouteWorld::launch_key(), "", "", ""},
  };
  for (const Case& c : cases) {
    // Each case starts from Region as the only row-access column.
    const core::RowAccessDoc rules = w.row_access();
    // Read afresh in each case, because an admitted change of columns moves the stored version on.
    const std::string version = std::to_string(rules.version);
    // Region keeps its stored starting access, so only the index on Day is new and an editor may
    // send this.
    const std::string keep = R"({"indexes":[{"fields":["Region"],"rowAccess":"noAccess"},{"fields":["Day"]}],)"
                             R"("rowAccessEditedFromVersion":)" + version + "}";
    // City replaces Region, which changes the row-access columns and so brings in the stricter
    // gate.
    const std::string change = R"({"indexes":[{"fields":["City"],"rowAccess":"noAccess"}],)"
                               R"("rowAccessEditedFromVersion":)" + version + "}";
    // Undoes `change`. It names version + 1, the version the document has once `change` has been
    // written; with stored version 1, `change` is edited from 1 and `back` from 2.
    const std::string back = R"({"indexes":[{"fields":["Region"],"rowAccess":"noAccess"}],)"
                             R"("rowAccessEditedFromVersion":)" + std::to_string(rules.version + 1) + "}";
    const core::test::HttpAnswer got = w.get(c.headers);
    if (c.view.empty()) {
      EXPECT_EQ(got.status, 200) << c.who << " GET: " << got.body;
    } else {
      EXPECT_EQ(shown(got), c.view) << c.who << " GET";
    }
    std::string before = w.stored();
    const core::test::HttpAnswer kept = w.put(keep, c.headers);
    if (c.edit.empty()) {
      EXPECT_EQ(kept.status, 200) << c.who << " PUT: " << kept.body;
      // The whole document must be equal, so adding an index may not touch row access.
      EXPECT_EQ(w.row_access(), rules) << c.who;
      // Drops the Day index again, so that the next case's `keep` really adds it. The columns stay
      // as stored, and the body is expected to pass with version 0. An assertion, as later cases
      // would otherwise start from the wrong state.
      ASSERT_EQ(w.put(R"({"indexes":[{"fields":["Region"],"rowAccess":"noAccess"}],"rowAccessEditedFromVersion":0})").status,
                200);
    } else {
      EXPECT_EQ(shown(kept), c.edit) << c.who << " PUT";
      // Compares the bytes of both the schema and the row-access document, so a refusal that came
      // after one of the two writes would show.
      EXPECT_EQ(w.stored(), before) << c.who;
    }
    // Taken again, since an admitted `keep` and its reset have both written since the first copy.
    before = w.stored();
    const core::test::HttpAnswer changed = w.put(change, c.headers);
    if (c.columns.empty()) {
      EXPECT_EQ(changed.status, 200) << c.who << " PUT columns: " << changed.body;
      EXPECT_EQ(w.row_access().field_names, std::vector<std::string>{"City"}) << c.who;
      ASSERT_EQ(w.put(back).status, 200) << c.who;
    } else {
      EXPECT_EQ(shown(changed), c.columns) << c.who << " PUT columns";
      EXPECT_EQ(w.stored(), before) << c.who;
    }
  }
}

// The first two requests also carry the broken body "{", yet must be answered for the path and the
// query, which shows that both are read before the body. The columns in the messages count
// characters of the body: in the last case, column 50 is the closing quote of "all".
TEST(DatasetIndexesTables, TheExtractorsRefuseInTheirOrder) {
  IndexWorld w;
  RouteWorld& world = w.world;
  const Headers json = test::with_json(RouteWorld::launch_key());
  struct Case {
    const char* name;
    std::string target;
    Headers headers;
    std::string body;
    std::string answer;
  } cases[] = {
      {"a bad path id", "/v1/datasets/x/indexes?owner=7", json, "{",
       "400 Failed to deserialize the path: `id`: invalid digit found in string"},
      {"a repeated owner", "/v1/datasets/1/indexes?owner=7&owner=7", json, "{",
       "400 Failed to deserialize query string: duplicate field `owner`"},
      {"no JSON content type", "/v1/datasets/1/indexes?owner=7", RouteWorld::launch_key(), R"({"indexes":[]})",
       "415 Expected request with `Content-Type: application/json`"},
      {"broken JSON", "/v1/datasets/1/indexes?owner=7", json, "{",
       "400 Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 1"},
      {"no indexes", "/v1/datasets/1/indexes?owner=7", json, "{}",
       "422 Failed to deserialize the JSON body into the target type: missing field `indexes` at line 1 column 2"},
      {"a starting access that is no word", "/v1/datasets/1/indexes?owner=7", json,
       R"({"indexes":[{"fields":["Region"],"rowAccess":"all"}]})",
       "422 Failed to deserialize the JSON body into the target type: indexes[0].rowAccess: unknown variant `all`, "
       "expected `noAccess` or `allValues` at line 1 column 50"},
  };
  for (const Case& c : cases) {
    // Sent without the world's `put`, which would fix the path and the query and add the content
    // type.
    const core::test::HttpAnswer answer = world.http("PUT", c.target, c.headers, c.body);
    EXPECT_EQ(shown(answer), c.answer) << c.name;
  }
  // No row access was saved in this test, so the file can only exist if a refused request wrote
  // it.
  EXPECT_EQ(world.file("u7/datasets/1/row-access.json"), std::nullopt);
}

TEST(DatasetIndexesTables, NineteenLostRacesOfTheSchemaStillWriteAndTwentyAre409WithTheSchemaAsItWas) {
  IndexWorld w;
  const std::string before = w.stored();
  // The checks read the schema once before the update's first attempt: one race more.
  w.world.lose_races("u7/datasets/1/schema.json", 21);
  // Of the 21 races, one goes to the checks' read and 20 to the update's attempts, which uses them
  // all up.
  EXPECT_EQ(shown(w.put(R"({"indexes":[{"fields":["Day"]}]})")),
            R"(409 {"error":"concurrent","message":"concurrent update: schema of dataset 1"})");
  // None left over means the update made its full number of attempts before answering 409.
  EXPECT_EQ(w.world.racing->races, 0);
  EXPECT_EQ(w.schema().filters.size(), 0u);

  // One race for the checks and 19 for the update, so the twentieth attempt writes.
  w.world.lose_races("u7/datasets/1/schema.json", 20);
  const core::test::HttpAnswer written = w.put(R"({"indexes":[{"fields":["Day"]}]})");
  EXPECT_EQ(written.status, 200) << written.body;
  EXPECT_EQ(w.world.racing->races, 0);
  EXPECT_EQ(w.schema().filters.size(), 1u);
}

// Region is named by two reports, Amount by one and the pair of Region and City by none, so the
// listing covers different uses.
TEST(DatasetIndexesTables, TheWholeListingIsItsGolden) {
  IndexWorld w;
  w.add_filter({"Region"}, FilterSource::Report);
  w.add_filter({"Amount"}, FilterSource::Report);
  w.add_filter({"Region", "City"}, FilterSource::Report);
  w.save_row_access({"Region"}, {{"Region", core::StartingAccess::AllValues}});
  // Comes after the three filters, because an import builds the filters the schema has at that
  // moment.
  w.import_sales_rows();
  w.report("Board", {{1, "Sales"}}, {{"Sales", "Region"}, {"Sales", "Amount"}});
  w.report("Map", {{1, "Sales"}}, {{"Sales", "Region"}});
  // Adds Day with Team after the import, so the listing also holds an index that import did not
  // build. Region is sent with its saved starting access, which leaves the row-access columns
  // unchanged.
  ASSERT_EQ(w.put(R"({"indexes":[{"fields":["Region"],"rowAccess":"allValues"},{"fields":["Day","Team"]}],"rowAccessEditedFromVersion":1})")
                .status,
            200);
  test::expect_golden_answer("dataset_indexes.json", w.get());
}

}  // namespace
}  // namespace tabrix::api::dataset_indexes_tables_test
