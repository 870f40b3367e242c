// PUT "/v1/reports/{id}" over real HTTP: an existing report is saved only under the caller's live
// edit lock and from its current version (the engine's Lock and VersionConflict answers), a new
// one needs no lock and is answered whole (golden), a definition that is not an object is refused
// after the access check, the top level is refused to an editor in the route's own sentence while
// a folder it may edit takes the report, the edit gate across callers, the permit taken before the
// access check, the filters of the datasets a save or a deletion leaves or takes up reconciled
// (read back from "schema.json") and a failing one only warned about, and the catalog's lost races: 19 still save, 20 answer 409.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "routes/reports/change_world.hpp"
#include "routes/route_world.hpp"
#include "access/authorize.hpp"
#include "access/caches.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-testing/trace_capture.hpp"

namespace tabrix::api::report_save_test {
namespace {

using namespace std::chrono_literals;
using test::Headers;
using test::RouteWorld;
using test::Seed;
using test::report_changes::ChangeWorld;
using test::report_changes::kWorkspace;
using test::route_answers::shown;

/// A save body of a definition named `name` reading `datasets` (a JSON array text).
std::string save_body(std::string_view name, std::string_view datasets, std::string_view extra = "") {
  // `extra` lands after the brace that closes the definition, so it adds members beside
  // "definition" and must start with its own comma. With "Board", "[]" and
  // `,"editedFromVersion":1` the body is
  // {"definition":{"reportName":"Board","datasets":[]},"editedFromVersion":1}. Nothing is escaped,
  // so `name` must hold no quotes.
  return R"({"definition":{"reportName":")" + std::string(name) + R"(","datasets":)" + std::string(datasets) +
         R"(})" + std::string(extra) + "}";
}

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an empty
// text, so a missing golden shows up as a failed comparison and not as an exception.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The steps build on one another: the same body is sent while nobody, then Bo, then nobody again
// holds the lock, and only then by the lock's holder. The version moves from 1 to 2 to 3, and the
// later refusals name 3 as the current one.
TEST(ReportSave, AnExistingReportIsSavedOnlyUnderTheCallersLiveLockAndFromItsCurrentVersion) {
  ChangeWorld w;
  const std::string to_board = save_body("Board", "[]", R"(,"editedFromVersion":1)");
  const std::string take_lock = R"(409 {"error":"lock","message":"lock: take the edit lock before saving"})";
  EXPECT_EQ(shown(w.send("PUT", w.board, "", to_board)), take_lock) << "nobody holds the lock";

  // A lock held by user 2 changes the refusal: it names the holder, where the one before asks the
  // caller to take the lock.
  w.lock(w.board, 2, "Bo");
  EXPECT_EQ(shown(w.send("PUT", w.board, "", to_board)),
            R"(409 {"error":"lock","message":"lock: Bo is editing this report"})");
  // The engine's clock is moved by hand, so the lock lapses without the test waiting. The body is
  // still the one refused before, and the answer is back to that of a report nobody holds.
  w.world.engine_clock->advance(300s);
  EXPECT_EQ(shown(w.send("PUT", w.board, "", to_board)), take_lock) << "Bo's lock has lapsed";
  EXPECT_EQ(w.current_version(w.board), 1u) << "no refusal writes a version";

  // With no user given the lock is the caller's own. It stays live through the next four saves, so
  // what those answer depends on the version alone.
  w.lock(w.board);
  const auto second = w.send("PUT", w.board, "", to_board);
  EXPECT_EQ(second.status, 200) << second.body;
  // Finding the text at position 0 is a prefix check: the report, its new version, its name and
  // its empty dataset list are fixed here, and the rest of the answer is left open.
  EXPECT_EQ(second.body.find(R"({"reportId":)" + std::to_string(w.board) + R"(,"version":2,"name":"Board","datasetIds":[],)"),
            0u)
      << second.body;
  // One lock serves several saves: this one starts from version 2 without the lock being taken
  // again, and makes version 3, which the two conflicts below report.
  EXPECT_EQ(w.send("PUT", w.board, "", save_body("Board", "[]", R"(,"editedFromVersion":2)")).status, 200);
  EXPECT_EQ(shown(w.send("PUT", w.board, "", save_body("Board", "[]"))),
            R"(409 {"error":"version","message":"version conflict: saved from version 0, current is 3"})")
      << "no editedFromVersion counts as 0";
  EXPECT_EQ(shown(w.send("PUT", w.board, "", to_board)),
            R"(409 {"error":"version","message":"version conflict: saved from version 1, current is 3"})");

  // The body names version 3, which is current, so the lapsed lock is the only reason left for a
  // refusal.
  w.world.engine_clock->advance(300s);
  EXPECT_EQ(shown(w.send("PUT", w.board, "", save_body("Board", "[]", R"(,"editedFromVersion":3)"))), take_lock)
      << "the caller's own lock has lapsed";
  // The stored version and the catalog's entry are kept apart, so both are read to show that they
  // agree on 3 after the refusals.
  EXPECT_EQ(w.current_version(w.board), 3u);
  EXPECT_EQ(w.catalog().reports.at(w.board).version, 3u);
}

TEST(ReportSave, ANewReportNeedsNoLockAndIsAnsweredWhole) {
  ChangeWorld w;
  // Taken before the save, so that a copy is already cached for the save to drop. The comparison
  // at the end would show nothing without it.
  const auto cached = w.cached_catalog();
  // No version 9 exists, yet the save succeeds: a new report is not held to `editedFromVersion`.
  // The dataset id 1 is written out because the golden is fixed text, and the catalog check below
  // ties it to `w.sales`.
  const std::string body = R"({"definition":{"reportName":"Quarterly","kind":"printable",)"
                           R"("datasets":[{"datasetId":1,"datasetName":"Sales"}]},"editedFromVersion":9})";
  const auto created = w.send("PUT", 0, "", body);
  const std::string golden = read_text(std::string(TABRIX_TEST_DATA) + "/routes/report_created.json");
  // The newlines at the end of the golden file are cut before comparing, since the answer's body
  // has none. A file of "{...}" and a newline is compared as "200 {...}".
  EXPECT_EQ(shown(created), "200 " + golden.substr(0, golden.find_last_not_of('\n') + 1));

  // The golden, the catalog lookup and the lock path below all name report 2, which holds only
  // while Board is the one report made before. The test stops here if that changes.
  ASSERT_EQ(w.board, 1u) << "the golden names report 2";
  const core::ReportSummary entry = w.catalog().reports.at(2);
  EXPECT_EQ(entry.name, "Quarterly");
  EXPECT_EQ(entry.kind, "printable");
  EXPECT_EQ(entry.folder_id, std::nullopt);
  EXPECT_EQ(entry.dataset_ids, std::vector<std::uint64_t>{w.sales});
  EXPECT_FALSE(w.world.file("u7/reports/2/lock")) << "a new report takes no lock";
  const auto after = w.cached_catalog();
  EXPECT_NE(after, cached) << "the save drops the workspace's cached catalog";
  EXPECT_TRUE(after->reports.contains(2));
}

TEST(ReportSave, ADefinitionThatIsNotAnObjectIsRefusedAfterTheAccessCheck) {
  ChangeWorld w;
  const std::string invalid = R"(400 {"error":"invalid","message":"invalid: a definition is a JSON object"})";
  const std::string not_member = R"(403 {"error":"forbidden","message":"not a member of this tenant"})";
  // The null is a member that is present but no object, so it gets the 400. A member that is
  // absent never gets that far and is answered 422 after the loop.
  for (const char* definition : {"[]", R"("Board")", "3", "null"}) {
    const std::string body = std::string(R"({"definition":)") + definition + R"(,"editedFromVersion":1})";
    EXPECT_EQ(shown(w.send("PUT", 0, "", body)), invalid) << definition << " as a new report";
    // Board is unlocked, which would be a 409 by itself. The 400 shows that the definition's shape
    // is looked at before the lock.
    EXPECT_EQ(shown(w.send("PUT", w.board, "", body)), invalid) << definition << " over Board, without a lock";
    // The body is just as wrong here, but `owner=8` names a workspace the launch key is no member
    // of. The 403 in place of the 400 is what proves the order of the two checks.
    const auto elsewhere = w.world.http("PUT", "/v1/reports/2?owner=8", test::with_json(RouteWorld::launch_key()), body);
    EXPECT_EQ(shown(elsewhere), not_member) << definition << " in a workspace the caller is not in";
  }
  // This refusal comes from reading the body into its type, so it is plain text and not the JSON
  // error object. The body is 17 characters long, hence column 17.
  EXPECT_EQ(shown(w.send("PUT", 0, "", R"({"folderId":null})")),
            "422 Failed to deserialize the JSON body into the target type: missing field `definition` at line 1 "
            "column 17");
  // Twelve refusals in the loop and one after it have left Board at version 1 and made no second
  // report.
  EXPECT_EQ(w.current_version(w.board), 1u);
  EXPECT_EQ(w.catalog().reports.size(), 1u);
}

TEST(ReportSave, AnEditorIsRefusedTheTopLevelInTheRoutesSentenceAndCreatesInAFolderItMayEdit) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  ChangeWorld w;
  RouteWorld& world = w.world;
  // Only Team is granted, to users 40 and 41 alike. Finance exists without a grant, so a refusal
  // there is about permission and not about an unknown folder.
  const std::uint64_t granted = Seed(world).folder("Team");
  const std::uint64_t other = Seed(world).folder("Finance");
  Seed(world).grant_folder(granted, 40, core::AccessLevel::Edit);
  Seed(world).grant_folder(granted, 41, core::AccessLevel::Edit);
  const Headers editor = world.person(40, {test::member_of(kWorkspace, core::AccountRole::Editor)});
  // The viewer holds the same Edit grant as the editor, so the refusal it gets comes from its role
  // and shows that a grant does not lift a viewer to editing.
  const Headers viewer = world.person(41, {test::member_of(kWorkspace, core::AccountRole::Viewer)});
  // An owner, but of workspace 8: the role counts for nothing in the workspace under test.
  const Headers stranger = world.person(27, {test::member_of(8, core::AccountRole::Owner)});
  const std::string top_level =
      R"(403 {"error":"forbidden","message":"only the owner or an admin can create reports at the top level"})";
  const std::string in_granted = save_body("Plan", "[]", R"(,"folderId":)" + std::to_string(granted));
  // The non-member appears twice on purpose: at the top level it gets the route's sentence, in a
  // folder the membership refusal. The one admitted case stands last, and the count after the loop
  // relies on its being the only one that creates.
  struct Case {
    const char* who;
    Headers headers;
    std::string body;
    std::string answer;  // empty: created
  } cases[] = {
      {"an editor at the top level", editor, save_body("Plan", "[]"), top_level},
      {"an editor at the top level, folderId null", editor, save_body("Plan", "[]", R"(,"folderId":null)"), top_level},
      {"a non-member at the top level", stranger, save_body("Plan", "[]"), top_level},
      {"an editor in a folder it was not granted", editor,
       save_body("Plan", "[]", R"(,"folderId":)" + std::to_string(other)),
       R"(403 {"error":"forbidden","message":"no permission on this item"})"},
      {"a viewer granted edit on the folder", viewer, in_granted,
       R"(403 {"error":"forbidden","message":"needs edit permission"})"},
      {"a non-member in the folder", stranger, in_granted,
       R"(403 {"error":"forbidden","message":"not a member of this tenant"})"},
      {"the launch key in an unknown folder", RouteWorld::launch_key(), save_body("Plan", "[]", R"(,"folderId":99)"),
       R"(404 {"error":"notFound","message":"folder 99"})"},
      {"an editor in the folder it may edit", editor, in_granted, ""},
  };
  for (const Case& c : cases) {
    const auto answer = w.send("PUT", 0, "", c.body, c.headers);
    if (!c.answer.empty()) {
      EXPECT_EQ(shown(answer), c.answer) << c.who;
      continue;
    }
    ASSERT_EQ(answer.status, 200) << c.who << ": " << answer.body;
    // `saved` owns the parsed document, and `id` and `by` point into it, so it has to outlive
    // both. The id is read from the answer instead of being assumed.
    const auto saved = core::json::parse_value(answer.body);
    ASSERT_TRUE(saved && saved->if_object());
    const core::json::Value* id = saved->if_object()->find("reportId");
    ASSERT_TRUE(id && id->if_unsigned());
    EXPECT_EQ(w.catalog().reports.at(*id->if_unsigned()).folder_id, granted);
    const core::json::Value* by = saved->if_object()->find("savedBy");
    ASSERT_TRUE(by && by->if_unsigned());
    EXPECT_EQ(*by->if_unsigned(), 40u);
  }
  EXPECT_EQ(w.catalog().reports.size(), 2u) << "Board and the one report created";
}

TEST(ReportSave, TheEditGateOfAnExistingReportAcrossCallers) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  ChangeWorld w;
  // Must come before the loop: it gives the callers in the shared case table the access to Board
  // that their expected answers rest on.
  test::report_changes::grant(w.world, w.board);
  // The version is the current one and no lock is taken, so a caller who passes the gate is
  // stopped by the lock and nothing else. No case writes, and the next one meets the same Board.
  const std::string body = save_body("Board", "[]", R"(,"editedFromVersion":1)");
  for (const auto& c : test::report_changes::edit_gate_cases(w.world)) {
    const std::string answer = shown(w.send("PUT", w.board, "", body, c.headers));
    // An admitted caller meets the engine's lock check: nobody holds the lock.
    EXPECT_EQ(answer, c.refusal.empty() ? R"(409 {"error":"lock","message":"lock: take the edit lock before saving"})"
                                        : c.refusal)
        << c.who;
  }
  EXPECT_EQ(w.current_version(w.board), 1u);
}

TEST(ReportSave, ThePermitIsTakenBeforeTheAccessCheckAndTheDeletionTakesNone) {
  // One permit and no waiting time: a request that finds the permit taken is refused at once, so
  // the test needs neither threads nor sleeps.
  ServerSettings settings = test::route_world_settings();
  settings.tenant_request_permits = 1;
  settings.tenant_permit_wait = std::chrono::seconds(0);
  RouteWorld world(settings);
  const std::uint64_t board = Seed(world).report("Board");
  // The test itself holds the only permit of workspace 8 until the `release` below, standing in
  // for a request that is still running.
  auto held = world.run(world.state.limits->take_tenant_request_permit(8));
  ASSERT_TRUE(held);
  const Headers json_key = test::with_json(RouteWorld::launch_key());
  EXPECT_EQ(shown(world.http("PUT", "/v1/reports/" + std::to_string(board) + "?owner=8", json_key,
                             save_body("Board", "[]"))),
            R"(429 {"error":"limit","message":"too many concurrent requests for this tenant"})")
      << "no permit, though the caller is no member of workspace 8";
  // The permit is still held at this point, so a deletion that needed one would be answered 429.
  // It reaches the access check instead.
  EXPECT_EQ(shown(world.http("DELETE", "/v1/reports/" + std::to_string(board) + "?owner=8", RouteWorld::launch_key())),
            R"(403 {"error":"forbidden","message":"not a member of this tenant"})");
  // The same PUT is then sent again. Its answer turning from 429 to 403 shows that the held permit
  // alone caused the first refusal.
  held->release();
  EXPECT_EQ(shown(world.http("PUT", "/v1/reports/" + std::to_string(board) + "?owner=8", json_key,
                             save_body("Board", "[]"))),
            R"(403 {"error":"forbidden","message":"not a member of this tenant"})");
}

/// The filters stored in the dataset's "schema.json", each "field+field:source,source;".
std::string stored_filters(RouteWorld& world, std::uint64_t dataset) {
  // A text that does not parse to an object gives "no schema", which keeps it apart from the empty
  // string of a schema that has no filters.
  const auto text = world.file("u7/datasets/" + std::to_string(dataset) + "/schema.json");
  const auto schema = core::json::parse_value(text.value_or(""));
  const core::json::Object* object = schema ? schema->if_object() : nullptr;
  if (object == nullptr) return "no schema";
  // Filters refer to fields by id, so the names are collected first. A filter on the field named
  // Region with the one source "report" is written "Region:report,;", and one without sources
  // "Region:;".
  std::map<std::uint64_t, std::string> names;
  for (const core::json::Value& f : *object->find("fields")->if_array())
    names[*f.if_object()->find("fieldId")->if_unsigned()] = *f.if_object()->find_text("name");
  std::string out;
  for (const core::json::Value& f : *object->find("filters")->if_array()) {
    const core::json::Object& filter = *f.if_object();
    out += names[*filter.find("fieldId")->if_unsigned()] + ":";
    if (const core::json::Value* sources = filter.find("sources"))
      for (const core::json::Value& source : *sources->if_array()) out += std::string(*source.if_text()) + ",";
    out += ";";
  }
  return out;
}

/// A save body of a definition that reads `dataset` as "D" and filters its page by `field`.
std::string filtering_body(std::uint64_t dataset, std::string_view field, std::uint64_t from) {
  // The filter names its dataset as "D", the `datasetName` given in the same definition, and that
  // is what ties `field` to `dataset`. `from` becomes `editedFromVersion` and must be the current
  // version for the save to pass.
  const std::string id = std::to_string(dataset);
  return R"({"definition":{"reportName":"Board","datasets":[{"datasetName":"D","datasetId":)" + id +
         R"(}],"pages":[{"filters":[{"datasetName":"D","fieldName":")" + std::string(field) +
         R"("}]}]},"editedFromVersion":)" + std::to_string(from) + "}";
}

TEST(ReportSave, TheFiltersOfTheDatasetsUsedBeforeAndAfterAreReconciledAndSoAreADeletedReports) {
  ChangeWorld w;
  const std::uint64_t costs = Seed(w.world).dataset("Costs", {"Centre:text"});
  // Taken once for both saves below, which start from versions 1 and 2.
  w.lock(w.board);
  EXPECT_EQ(w.send("PUT", w.board, "", filtering_body(w.sales, "Region", 1)).status, 200);
  EXPECT_EQ(stored_filters(w.world, w.sales), "Region:report,;");
  EXPECT_EQ(stored_filters(w.world, costs), "");

  // Version 3 reads Costs in place of Sales. Sales no longer appears in the new definition, so its
  // filter can only go if the datasets of the version before are reconciled as well.
  const auto moved = w.send("PUT", w.board, "", filtering_body(costs, "Centre", 2));
  EXPECT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(stored_filters(w.world, w.sales), "") << "the dataset the report no longer reads is reconciled too";
  EXPECT_EQ(stored_filters(w.world, costs), "Centre:report,;");

  EXPECT_EQ(w.send("DELETE", w.board).status, 200);
  EXPECT_EQ(stored_filters(w.world, costs), "") << "the deleted report's datasets lose its filters";
}

TEST(ReportSave, AReconciliationThatFailsIsWarnedAboutAndTheSaveIsAnsweredAllTheSame) {
  // Declared first, so that it is capturing before the world is built and the save runs.
  core::trace::test::CaptureEvents events;
  ChangeWorld w;
  w.lock(w.board);
  const std::string schema = "u7/datasets/" + std::to_string(w.sales) + "/schema.json";
  // Makes the store fail on the schema of Sales before the operation takes effect. The save itself
  // does not depend on that file, only the reconciliation after it does.
  w.world.faults->add_hook(
      store::HookPoint{"schema", schema, store::HookPoint::When::Before, store::HookPoint::Action::Fail, 0});
  const auto saved = w.send("PUT", w.board, "", filtering_body(w.sales, "Region", 1));
  EXPECT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body.find(R"({"reportId":)" + std::to_string(w.board) + R"(,"version":2,)"), 0u) << saved.body;
  // Empty and not "no schema": the file is still there and readable, just without the filter the
  // reconciliation would have added.
  EXPECT_EQ(stored_filters(w.world, w.sales), "");
  int warned = 0;
  // Only warnings of the filters target count, so other events cannot disturb the number. Exactly
  // one is expected for the one dataset that failed.
  for (const auto& e : events.events())
    if (e.target == "tabrix_api::filters" && e.level == core::trace::Level::Warn) ++warned;
  EXPECT_EQ(warned, 1);
}

TEST(ReportSave, NineteenLostCatalogRacesStillSaveAndTwentyAre409) {
  ChangeWorld w;
  w.lock(w.board);
  // The save reads the catalog once for its datasets before it updates it; that read is raced
  // too, so each count below is one more than the update's lost races.
  w.world.lose_races("u7/catalog.json", 1 + 19);
  // Of the 20 races one goes to the first read and 19 to the update, whose twentieth attempt then
  // wins.
  const auto saved = w.send("PUT", w.board, "", save_body("Board", "[]", R"(,"editedFromVersion":1)"));
  EXPECT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(w.catalog().reports.at(w.board).version, 2u);

  w.world.lose_races("u7/catalog.json", 1 + 20);
  // One race more and the update gives up. The new name makes a catalog write that slipped through
  // visible, as the entry must still say Board at version 2.
  EXPECT_EQ(shown(w.send("PUT", w.board, "", save_body("Renamed", "[]", R"(,"editedFromVersion":2)"))),
            R"(409 {"error":"concurrent","message":"concurrent update: catalog for tenant 7"})");
  const core::ReportSummary entry = w.catalog().reports.at(w.board);
  EXPECT_EQ(entry.version, 2u) << "the catalog keeps the entry it had";
  EXPECT_EQ(entry.name, "Board");
  EXPECT_EQ(w.current_version(w.board), 3u) << "the engine stores the version before its catalog entry follows";
}

}  // namespace
}  // namespace tabrix::api::report_save_test
