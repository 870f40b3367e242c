// PUT "/v1/datasets/{id}/keep" through the application on a file store: true sets the mark, its
// setter and its time on the catalog entry and false clears all three (read back from the stored
// catalog and from the dataset list straight after); a dataset missing or deleted 404; the role
// gate across callers; a missing member 422; and the catalog's lost races: 19 still succeed, 20
// answer 409 with nothing written.
#include "routes/datasets/keep.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "routes/route_world.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-engine/catalog/catalog.hpp"

namespace tabrix::api::dataset_keep_test {
namespace {

using namespace std::chrono_literals;
using core::AccountRole;
using test::Headers;
using test::with_json;
using test::RouteWorld;
using test::Seed;
using test::route_answers::shown;

// Sets and clears a dataset's keep mark through the application and checks what the catalog holds
// afterwards. KeepWorld seeds one dataset, sends the PUT with keep, and reads the mark back from
// the engine's catalog with stored_summary or from the list route with listed_marks. Its clock
// moves when a test advances it, so the expected times are exact. The role cases and the lost
// races run against the same stored entry, so a later request sees the mark that an earlier one
// left.
constexpr std::uint64_t kWorkspace = 7;


// Holds its own application and store, so the marks and catalog versions of one test do not reach
// another.
struct KeepWorld {
  KeepWorld() {
    sales = Seed(world).dataset("Sales", {"Region:text"}, {R"({"Region":"North"})"});
    // The extra half second gives the time a fraction, which is where the .500 in the expected
    // keptAt comes from; a time cut to whole seconds would fail.
    world.engine_clock->advance(1500ms);
  }
  // Takes the body as raw text, so a test can also send one without the keep member. The query
  // names workspace 7 whatever the caller's own memberships are.
  http::Response keep(std::uint64_t dataset, std::string body, const Headers& headers = RouteWorld::launch_key()) {
    return world.serve("PUT", "/v1/datasets/" + std::to_string(dataset) + "/keep?owner=7", with_json(headers),
                       std::move(body));
  }
  core::DatasetSummary stored_summary() {
    auto catalog = world.run(engine::load_catalog_with_keep_marks(*world.state.engine, kWorkspace));
    // A failed read is recorded here and an empty summary returned below, so the caller's checks
    // fail too instead of dereferencing an error.
    EXPECT_TRUE(catalog) << catalog.error().to_string();
    return catalog ? catalog->datasets.at(sales) : core::DatasetSummary{};
  }
  /// The list's entry of "Sales": its keep members as one JSON text.
  std::string listed_marks() {
    const http::Response listed = world.serve("GET", "/v1/datasets?owner=7", RouteWorld::launch_key());
    EXPECT_EQ(listed.status, 200) << listed.body;
    // Cuts the text from "keep" up to the comma before "lastOpenedAt"; at + 1 skips the leading
    // comma and end - at - 1 leaves out the closing one. This fixes the order of the members as
    // well as their values. It reads the first entry that matches, so it suits a list with one
    // dataset.
    const std::size_t at = listed.body.find(R"(,"keep":)");
    const std::size_t end = listed.body.find(R"(,"lastOpenedAt")", at);
    // The whole body is returned when a marker is missing, so the failed comparison prints what
    // the list really held.
    if (at == std::string::npos || end == std::string::npos) return listed.body;
    return listed.body.substr(at + 1, end - at - 1);
  }
  RouteWorld world;
  std::uint64_t sales = 0;
};

TEST(DatasetKeep, TrueSetsTheMarkItsSetterAndTimeAndFalseClearsThem) {
  KeepWorld w;
  // Also reads the list before the first change, so the later reads show that the request leaves
  // no old list behind.
  EXPECT_EQ(w.listed_marks(), R"("keep":false,"keptBy":null,"keptAt":null)");
  EXPECT_EQ(shown(w.keep(w.sales, R"({"keep":true})")),
            R"(200 {"datasetId":1,"keep":true,"keptBy":1,"keptAt":"2030-03-17T17:46:41.500Z"})");
  const core::DatasetSummary kept = w.stored_summary();
  EXPECT_TRUE(kept.keep);
  EXPECT_EQ(kept.kept_by, 1u);
  ASSERT_TRUE(kept.kept_at);
  // The wall time is brought to nanoseconds to compare with the stored time's type; the clock has
  // not moved since the request.
  EXPECT_EQ(kept.kept_at->to_sys_time(), std::chrono::time_point_cast<std::chrono::nanoseconds>(w.world.engine_clock->wall_now()));
  EXPECT_EQ(w.listed_marks(), R"("keep":true,"keptBy":1,"keptAt":"2030-03-17T17:46:41.500Z")")
      << "the list straight after shows the mark";

  // Moves on before clearing, so a request that stamped a new time instead of removing it would
  // not match.
  w.world.engine_clock->advance(10s);
  EXPECT_EQ(shown(w.keep(w.sales, R"({"keep":false})")),
            R"(200 {"datasetId":1,"keep":false,"keptBy":null,"keptAt":null})");
  const core::DatasetSummary cleared = w.stored_summary();
  EXPECT_FALSE(cleared.keep);
  EXPECT_FALSE(cleared.kept_by);
  EXPECT_FALSE(cleared.kept_at);
  // Searches the stored text itself, which shows that the member names are absent and not merely
  // stored as null or false.
  const std::string stored = w.world.file("u7/catalog.json").value_or("");
  for (const char* member : {R"("keep")", R"("keptBy")", R"("keptAt")"})
    EXPECT_EQ(stored.find(member), std::string::npos) << member << " is left out of the stored catalog";
  EXPECT_EQ(w.listed_marks(), R"("keep":false,"keptBy":null,"keptAt":null)");
}

TEST(DatasetKeep, AMissingOrDeletedDatasetIsNotFoundAndAMissingMemberIsRefused) {
  KeepWorld w;
  const std::uint64_t gone = Seed(w.world).dataset("Gone", {"Region:text"});
  Seed(w.world).delete_dataset(gone);
  // Read after the deletion, which changes the catalog too, so the comparison at the end covers
  // the three refused requests and nothing else.
  const std::string before = w.world.file("u7/catalog.json").value_or("");
  EXPECT_EQ(shown(w.keep(99, R"({"keep":true})")),
            R"(404 {"error":"notFound","message":"not found: dataset 99"})");
  EXPECT_EQ(shown(w.keep(gone, R"({"keep":true})")),
            R"(404 {"error":"notFound","message":"not found: dataset )" + std::to_string(gone) + "\"}");
  EXPECT_EQ(shown(w.keep(w.sales, "{}")),
            "422 Failed to deserialize the JSON body into the target type: missing field `keep` at line 1 column 2");
  EXPECT_EQ(w.world.file("u7/catalog.json").value_or(""), before);
}

TEST(DatasetKeep, TheRoleGateAdmitsEditorsOfTheDatasetOnly) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  KeepWorld w;
  RouteWorld& world = w.world;
  // A caller below admin reaches the dataset through a report that uses it, so the grants of
  // persons 40 and 41 are made on this report and not on the dataset.
  const std::uint64_t report = Seed(world).report("Board", {w.sales});
  Seed(world).grant_report(report, 40, core::AccessLevel::Edit);
  Seed(world).grant_report(report, 41, core::AccessLevel::View);
  const std::string needs_edit = R"(403 {"error":"forbidden","message":"needs edit permission"})";
  const std::string no_report = R"(403 {"error":"forbidden","message":"no permitted report uses this dataset"})";
  const std::string not_member = R"(403 {"error":"forbidden","message":"not a member of this tenant"})";
  // Person 40 appears as viewer, as editor and through tenants only. The edit grant is the same
  // each time, so the differing answers come from the membership: a viewer's role caps the grant.
  // An editor or manager without a grant is refused, while an admin or owner needs none.
  struct Case {
    const char* who;
    Headers headers;
    std::string answer;  // empty: allowed
  } cases[] = {
      {"a guest", world.person(20, {test::member_of(kWorkspace, AccountRole::Guest)}), no_report},
      {"a viewer", world.person(21, {test::member_of(kWorkspace, AccountRole::Viewer)}), no_report},
      {"a viewer granted view", world.person(41, {test::member_of(kWorkspace, AccountRole::Viewer)}), needs_edit},
      {"a viewer granted edit", world.person(40, {test::member_of(kWorkspace, AccountRole::Viewer)}), needs_edit},
      {"an editor", world.person(22, {test::member_of(kWorkspace, AccountRole::Editor)}), no_report},
      {"an editor granted edit", world.person(40, {test::member_of(kWorkspace, AccountRole::Editor)}), ""},
      {"a manager", world.person(23, {test::member_of(kWorkspace, AccountRole::Manager)}), no_report},
      {"an admin", world.person(24, {test::member_of(kWorkspace, AccountRole::Admin)}), ""},
      {"an owner", world.person(25, {test::member_of(kWorkspace, AccountRole::Owner)}), ""},
      {"a member through tenants only", world.person(26, {}, {kWorkspace}), no_report},
      {"a member through tenants only granted edit", world.person(40, {}, {kWorkspace}), ""},
      {"a member of another workspace", world.person(27, {test::member_of(8, AccountRole::Owner)}), not_member},
      {"the launch key", RouteWorld::launch_key(), ""},
  };
  for (const Case& c : cases) {
    // The same change is sent for each caller, so an allowed one finds the mark possibly set
    // already and must still answer 200.
    const http::Response r = w.keep(w.sales, R"({"keep":true})", c.headers);
    if (c.answer.empty())
      EXPECT_EQ(r.status, 200) << c.who << ": " << r.body;
    else
      EXPECT_EQ(shown(r), c.answer) << c.who;
  }
}

TEST(DatasetKeep, NineteenLostCatalogRacesStillSucceedAndTwentyAre409WithNothingWritten) {
  KeepWorld w;
  // Nineteen lost writes leave the twentieth try to succeed.
  w.world.lose_races("u7/catalog.json", 19);
  EXPECT_EQ(w.keep(w.sales, R"({"keep":true})").status, 200);
  EXPECT_TRUE(w.stored_summary().keep);

  // Twenty losses use up the tries. The request asks for false while the stored mark is true, so a
  // write that slipped through would show in the checks below.
  w.world.lose_races("u7/catalog.json", 20);
  EXPECT_EQ(shown(w.keep(w.sales, R"({"keep":false})")),
            R"(409 {"error":"concurrent","message":"concurrent update: catalog for tenant 7"})");
  const core::DatasetSummary after = w.stored_summary();
  EXPECT_TRUE(after.keep);
  EXPECT_EQ(after.kept_by, 1u);
  EXPECT_TRUE(after.kept_at);
}

}  // namespace
}  // namespace tabrix::api::dataset_keep_test
