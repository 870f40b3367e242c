// The rows-policy route's rows of the tables across routes, over real HTTP: its gate (edit on the
// dataset with every row) for every kind of member, the preview and the change alike, with the
// schema left as it was where they are refused; and the extractors' refusals in their order, with
// the ordinary 2 MiB body limit at its edge.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "routes/route_world.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"

namespace tabrix::api::rows_policy_tables_test {
namespace {

using core::AccountRole;
using test::Headers;
using test::member_of;
using test::RouteWorld;
using test::Seed;
using test::route_answers::shown;

// The same workspace is written out as "owner=7" in the query strings and as "u7" in the schema
// path, so a new number here has to be changed there too.
constexpr std::uint64_t kWorkspace = 7;
// With the engine clock at Sunday 2030-03-17, the seven-day span covers 2030-03-16. 2030-01-02
// lies outside it and is a Wednesday, so the Mondays kept by weekday 1 don't save it. One date on
// each side gives the preview both a kept and a removed entry.
constexpr std::string_view kRule =
    R"({"snapshot":{"field":"Taken","retention":{"keepAll":{"count":7,"unit":"days"},"thenKeep":{"weekdays":[1]}}}})";

// Grants belong to the user id while the role comes from the token, so the cases below reuse one
// id under several roles and see what the role alone changes.
constexpr std::uint64_t kGrantedEdit = 40;
constexpr std::uint64_t kGrantedView = 41;

/// Workspace 7 with dataset 5, "Stock", whose snapshot column Taken holds two dates, read by the
/// report "Board", on which users 40 and 41 are granted edit and view.
struct RowsPolicyTablesWorld {
  // The steps depend on each other: the id is fixed before the dataset is created, the report
  // needs the dataset, and the grants need the report.
  RowsPolicyTablesWorld() {
    Seed seed(world);
    // Makes the next dataset 5, the id written into the paths below.
    seed.catalog([](core::Catalog& c) { c.next_dataset_id = 5; });
    EXPECT_EQ(seed.dataset("Stock", {"Taken:date"}, {R"({"Taken":"2030-03-16"})", R"({"Taken":"2030-01-02"})"}), 5u);
    // Grants are given on a report, so this one is what lets an editor or manager reach the
    // dataset at all.
    const std::uint64_t board = seed.report("Board", {5});
    seed.grant_report(board, kGrantedEdit, core::AccessLevel::Edit);
    seed.grant_report(board, kGrantedView, core::AccessLevel::View);
    // The snapshot column has to be stored first, because a preview is refused on a dataset
    // without one even when its body names a field.
    EXPECT_EQ(send(R"({"snapshot":{"field":"Taken"}})").status, 200);
  }
  // The query carries its own question mark, and a caller passing one must repeat the owner, since
  // it replaces the default whole.
  core::test::HttpAnswer send(std::string body, std::string_view query = "?owner=7",
                              const Headers& who = RouteWorld::launch_key()) {
    return world.http("PUT", fmt::format("/v1/datasets/5/rows-policy{}", query), test::with_json(who), std::move(body));
  }
  // The raw stored text, so that a comparison notices any write that alters the document,
  // whichever setting it touched.
  std::string schema_text() { return world.file("u7/datasets/5/schema.json").value_or(""); }

  RouteWorld world;
};

// The role caps the grant: a guest or viewer with an edit grant is still refused. Editors,
// managers and members through tenants need an edit grant on a report using the dataset, while
// admins, owners and the launch key pass without one.
TEST(RowsPolicyTables, TheGateAdmitsWholeDatasetEditorsOnlyAndRefusalsWriteNothing) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  RowsPolicyTablesWorld w;
  RouteWorld& world = w.world;
  const std::string needs_edit = R"(403 {"error":"forbidden","message":"needs edit permission"})";
  const std::string not_member = R"(403 {"error":"forbidden","message":"not a member of this tenant"})";
  const std::string no_report = R"(403 {"error":"forbidden","message":"no permitted report uses this dataset"})";
  // One refusal text serves both requests, as the preview and the change must pass the same gate.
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
      {"a manager", world.person(23, {member_of(kWorkspace, AccountRole::Manager)}), no_report},
      {"a manager granted edit", world.person(kGrantedEdit, {member_of(kWorkspace, AccountRole::Manager)}), ""},
      {"an admin", world.person(24, {member_of(kWorkspace, AccountRole::Admin)}), ""},
      {"an owner", world.person(25, {member_of(kWorkspace, AccountRole::Owner)}), ""},
      {"a member through tenants only", world.person(26, {}, {kWorkspace}), no_report},
      {"a member through tenants only granted edit", world.person(kGrantedEdit, {}, {kWorkspace}), ""},
      {"an owner of another workspace", world.person(27, {member_of(8, AccountRole::Owner)}), not_member},
      {"the launch key", RouteWorld::launch_key(), ""},
  };
  // This stays the same for every admitted caller although earlier ones have already changed the
  // policy: a change stores its rule and leaves both dates' rows in place, and the preview judges
  // by the rule in its own body.
  const std::string previewed =
      R"(200 {"keep":["2030-03-16"],"remove":[{"key":"2030-01-02","count":1}],"removedRows":1,"savedVersionsHolding":0})";
  // Advances for refused callers too, so the fifth case, the first one admitted, stores a count of
  // 5 and the next one admitted, the seventh, a count of 7.
  int days = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    // Taken afresh for each caller, because the admitted ones before it have altered the schema.
    const std::string before = w.schema_text();
    const core::test::HttpAnswer preview = w.send(std::string(kRule), "?owner=7&preview=true", c.headers);
    // A rule of its own for each caller, so that every admitted change writes.
    const core::test::HttpAnswer change = w.send(
        fmt::format(R"({{"snapshot":{{"field":"Taken","retention":{{"keepAll":{{"count":{},"unit":"days"}}}}}}}})", days++),
        "?owner=7", c.headers);
    if (c.refusal.empty()) {
      EXPECT_EQ(shown(preview), previewed);
      EXPECT_EQ(change.status, 200) << change.body;
      EXPECT_NE(w.schema_text(), before);
      continue;
    }
    EXPECT_EQ(shown(preview), c.refusal);
    EXPECT_EQ(shown(change), c.refusal);
    // Compared after both requests, so it covers the refused preview as well as the refused
    // change.
    EXPECT_EQ(w.schema_text(), before);
  }
}

// Sent with the launch key, which the gate admits, so the answers come from reading the request:
// path, query, content type, JSON syntax, then shape.
TEST(RowsPolicyTables, TheExtractorsRefuseInTheirOrderAndTheBodyLimitIsTwoMebibytes) {
  RowsPolicyTablesWorld w;
  RouteWorld& world = w.world;
  const Headers json = test::with_json(RouteWorld::launch_key());
  // Built from the bare key, since with_json would already have declared a JSON body.
  Headers plain = RouteWorld::launch_key();
  plain.emplace_back("content-type", "text/plain");
  struct Case {
    std::string what;
    std::string target;
    Headers headers;
    std::string body;
    std::string answer;
  };
  // Several cases carry a later fault as well, and the answer must name the earlier one. The first
  // has a bad id, a doubled preview and a broken body, yet only the id is reported.
  const std::vector<Case> cases = {
      {"a bad id, before the query", "/v1/datasets/abc/rows-policy?preview=true&preview=true", json, "{",
       "400 Failed to deserialize the path: `id`: invalid digit found in string"},
      {"preview twice, before the body", "/v1/datasets/5/rows-policy?owner=7&preview=true&preview=false", json, "{",
       "400 Failed to deserialize query string: duplicate field `preview`"},
      {"preview no flag", "/v1/datasets/5/rows-policy?owner=7&preview=soon", json, "{}",
       "400 Failed to deserialize query string: preview: provided string was not `true` or `false`"},
      {"text/plain", "/v1/datasets/5/rows-policy?owner=7", plain, "{}",
       "415 Expected request with `Content-Type: application/json`"},
      {"a body that is not JSON", "/v1/datasets/5/rows-policy?owner=7", json, "{",
       "400 Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 1"},
      {"a body of the wrong shape", "/v1/datasets/5/rows-policy?owner=7", json, R"({"snapshot":5})",
       "422 Failed to deserialize the JSON body into the target type: snapshot: invalid type: integer `5`, "
       "expected struct SnapshotSettings at line 1 column 14"},
      {"the body before dataset 0", "/v1/datasets/0/rows-policy?owner=7", json, "[]",
       "422 Failed to deserialize the JSON body into the target type: invalid type: sequence, expected struct "
       "RowsPolicyInput at line 1 column 0"},
  };
  // One reading serves the whole test, as nothing sent below may write.
  const std::string before = w.schema_text();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(shown(world.http("PUT", c.target, c.headers, c.body)), c.answer);
  }
  EXPECT_EQ(w.schema_text(), before);

  constexpr std::size_t kLimit = 2'097'152;
  std::string body(kRule);
  // Pads with spaces just before the closing brace, where JSON allows whitespace, so the body
  // reaches 2 * 1024 * 1024 bytes and still means the same rule.
  body.insert(body.size() - 1, kLimit - body.size(), ' ');
  ASSERT_EQ(body.size(), kLimit);
  // Sent as a preview so that a body accepted at the limit leaves the schema alone for the last
  // comparison.
  EXPECT_EQ(shown(w.send(body, "?owner=7&preview=true")),
            R"(200 {"keep":["2030-03-16"],"remove":[{"key":"2030-01-02","count":1}],"removedRows":1,)"
            R"("savedVersionsHolding":0})");
  // One byte over: the server answers before it has read the body and closes, so in process.
  body.insert(body.size() - 1, " ");
  EXPECT_EQ(shown(world.serve("PUT", "/v1/datasets/5/rows-policy?owner=7", json, body)),
            "413 Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(w.schema_text(), before);
}

}  // namespace
}  // namespace tabrix::api::rows_policy_tables_test
