// The version and saved version creation routes in the tables every route keeps, over real HTTP:
// who passes the report's view and edit gates (nothing written where they refuse), the extractors'
// refusals in their order with the 2 MiB body limit at its edge, lost races of each document a
// saved version's creation writes (one short of its attempts still creates; at them 409 with no
// saved version, and what the engine had already written left for maintenance to drop), and one
// whole answer per route against its golden text.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "routes/golden_text.hpp"
#include "routes/reports/saved_version_world.hpp"
#include "access/authorize.hpp"
#include "access/caches.hpp"
#include "tabrix-core/storage/pins.hpp"
#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-engine/dataset_store/publication.hpp"
#include "tabrix-engine/maintenance/dataset_cleanup.hpp"
#include "tabrix-engine/reports/edit_locks.hpp"
#include "tabrix-engine/reports/report_changes.hpp"
#include "tabrix-engine/reports/reports.hpp"
#include "tabrix-store/json_document.hpp"

namespace tabrix::api::report_versions_tables_test {
namespace {

using namespace std::chrono_literals;
using core::AccessLevel;
using core::AccountRole;
using test::Headers;
using test::RouteWorld;
using test::Seed;
using test::member_of;
using test::route_answers::shown;
using test::saved_version_create::kWorkspace;
using test::saved_version_create::SavedVersionWorld;

// These are user ids, not roles. The gate test seeds one grant per id and then signs the same id
// in under several roles, so a case's outcome comes from the pair of grant and role.
constexpr std::uint64_t kGrantedEdit = 40;
constexpr std::uint64_t kGrantedView = 41;

/// A second version of "Board", saved by user 1 under their lock, a second after the first.
void versions_tables_second_version(SavedVersionWorld& w) {
  // The clock step comes between taking the lock and saving, so version 2 carries a later time
  // than version 1. The definition names only Sales, so the two versions can also be told apart by
  // their content.
  engine::Engine& engine = *w.world.state.engine;
  // Saving a report needs its edit lock, as the 409 for a restore without one shows further down,
  // so the lock is taken before the save.
  auto taken = w.world.run(engine::acquire_report_lock(engine, kWorkspace, w.board, 1, "You", "http", false));
  ASSERT_TRUE(taken) << taken.error().to_string();
  w.world.engine_clock->advance(1s);
  // Doubled braces are fmt's escape for single ones, and only the lone {} is filled in. If Sales
  // had id 3, the text would end in "datasets":[{"datasetId":3}]}.
  auto definition = core::json::parse_value(
      fmt::format(R"({{"reportName":"Board","kind":"printable","datasets":[{{"datasetId":{}}}]}})", w.sales));
  ASSERT_TRUE(definition);
  auto saved =
      w.world.run(engine::save_report(engine, kWorkspace, w.board, 1, 1, std::nullopt, std::move(*definition)));
  ASSERT_TRUE(saved) << saved.error().to_string();
  auto released = w.world.run(engine::release_report_lock(engine, kWorkspace, w.board, 1, std::nullopt));
  // The call must succeed and its value must be true as well. A release that ran without an error
  // but freed nothing would answer false and fail here.
  ASSERT_TRUE(released && *released);
}

TEST(ReportVersionsTables, TheViewAndEditGatesAdmitTheirCallersAndRefuseOthersWithNothingWritten) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  SavedVersionWorld w;
  RouteWorld& world = w.world;
  // The grants are written once, before any caller is tried, and stay the same for the whole
  // table.
  Seed(world).grant_report(w.board, kGrantedEdit, AccessLevel::Edit);
  Seed(world).grant_report(w.board, kGrantedView, AccessLevel::View);
  const std::string none = R"(403 {"error":"forbidden","message":"no permission on this item"})";
  const std::string needs_edit = R"(403 {"error":"forbidden","message":"needs edit permission"})";
  const std::string not_member = R"(403 {"error":"forbidden","message":"not a member of this tenant"})";
  // The table shows how grant and role combine. User 40 holds an edit grant, yet as a guest or
  // viewer passes only the view gate, and as an editor or manager passes both. An editor or
  // manager with no grant is refused at both gates, while an admin, an owner and the launch key
  // pass without one.
  struct Case {
    const char* who;
    Headers headers;
    std::string view;  ///< the list and the read; empty: admitted
    std::string edit;  ///< the restore and the saved version's creation
  } cases[] = {
      {"a guest", world.person(20, {member_of(kWorkspace, AccountRole::Guest)}), none, none},
      {"a guest granted view", world.person(kGrantedView, {member_of(kWorkspace, AccountRole::Guest)}), "", needs_edit},
      {"a guest granted edit", world.person(kGrantedEdit, {member_of(kWorkspace, AccountRole::Guest)}), "", needs_edit},
      {"a viewer", world.person(21, {member_of(kWorkspace, AccountRole::Viewer)}), none, none},
      {"a viewer granted view", world.person(kGrantedView, {member_of(kWorkspace, AccountRole::Viewer)}), "",
       needs_edit},
      {"a viewer granted edit", world.person(kGrantedEdit, {member_of(kWorkspace, AccountRole::Viewer)}), "",
       needs_edit},
      {"an editor", world.person(22, {member_of(kWorkspace, AccountRole::Editor)}), none, none},
      {"an editor granted view", world.person(kGrantedView, {member_of(kWorkspace, AccountRole::Editor)}), "",
       needs_edit},
      {"an editor granted edit", world.person(kGrantedEdit, {member_of(kWorkspace, AccountRole::Editor)}), "", ""},
      {"a manager", world.person(23, {member_of(kWorkspace, AccountRole::Manager)}), none, none},
      {"a manager granted edit", world.person(kGrantedEdit, {member_of(kWorkspace, AccountRole::Manager)}), "", ""},
      {"an admin", world.person(24, {member_of(kWorkspace, AccountRole::Admin)}), "", ""},
      {"an owner", world.person(25, {member_of(kWorkspace, AccountRole::Owner)}), "", ""},
      {"a member through tenants only", world.person(26, {}, {kWorkspace}), none, none},
      {"a member through tenants only granted edit", world.person(kGrantedEdit, {}, {kWorkspace}), "", ""},
      {"a member of another workspace", world.person(27, {member_of(8, AccountRole::Owner)}), not_member, not_member},
      {"the launch key", RouteWorld::launch_key(), "", ""},
  };
  const std::string b = std::to_string(w.board);
  // Counts the saved versions that admitted callers have made so far, so that the store can be
  // checked after each caller and not just at the end.
  std::size_t created = 0;
  for (const Case& c : cases) {
    // The JSON content type is added only when there is a body, so the reads and the restore go
    // out with the caller's headers alone. Each request names workspace 7 as owner, also for the
    // member of workspace 8, who is therefore refused as no member.
    const auto send = [&](std::string method, std::string rest, std::string body = {}) {
      const std::string target = "/v1/reports/" + b + rest + "?owner=7";
      const Headers sent = body.empty() ? c.headers : test::with_json(c.headers);
      return world.http(std::move(method), target, sent, std::move(body));
    };
    for (const char* rest : {"/versions", "/versions/1"}) {
      const core::test::HttpAnswer r = send("GET", rest);
      // For an admitted caller only the status is compared here. The full text of these answers is
      // held by the goldens in the last test.
      if (c.view.empty())
        EXPECT_EQ(r.status, 200) << c.who << " on GET " << rest << ": " << r.body;
      else
        EXPECT_EQ(shown(r), c.view) << c.who << " on GET " << rest;
    }
    // Admitted, a restore meets the edit lock, which nobody holds.
    const core::test::HttpAnswer restore = send("POST", "/versions/1/restore");
    // The 409 is what proves admission: the caller got past the gate and was stopped by the lock.
    // Since no restore goes through, the report stays at version 1 and each caller meets the same
    // state.
    EXPECT_EQ(shown(restore), c.edit.empty() ? R"(409 {"error":"lock","message":"lock: take the edit lock before saving"})"
                                             : c.edit)
        << c.who << " on the restore";
    // Unlike the restore, creating a saved version asks for no edit lock, so an admitted caller
    // gets 200 although nobody holds one.
    const core::test::HttpAnswer saved = send("POST", "/saved-versions", R"({"name":"mine"})");
    if (c.edit.empty()) {
      EXPECT_EQ(saved.status, 200) << c.who << " on the saved version: " << saved.body;
      ++created;
    } else {
      EXPECT_EQ(shown(saved), c.edit) << c.who << " on the saved version";
    }
    // Checked inside the loop, so a refused request that still stored something fails under the
    // name of the caller who sent it.
    EXPECT_EQ(w.saved_versions_stored(), created) << c.who;
  }
  // Read through the engine and not through a route, so the check sees what is stored whatever the
  // routes would answer.
  auto current = world.run(engine::load_current_report(world.state.engine->store(), kWorkspace, w.board));
  ASSERT_TRUE(current);
  EXPECT_EQ(current->manifest.version, 1U) << "no restore saved";
  // The link is minted for this very report, and its session is still refused the version list.
  // Holding a link to a report opens less than a view grant does.
  EXPECT_EQ(shown(world.http("GET", "/v1/reports/" + b + "/versions?owner=7",
                             test::session_cookie(world.mint_link(kWorkspace, w.board)))),
            R"(403 {"error":"forbidden","message":"a public link can only view its report"})");
}

TEST(ReportVersionsTables, TheExtractorsRefuseInTheirOrderAndTheBodyLimitIsTwoMebibytes) {
  SavedVersionWorld w;
  const Headers json = test::with_json(RouteWorld::launch_key());
  // The same key with another content type, so that a refusal of these headers can only come from
  // the type and not from the caller.
  Headers plain = RouteWorld::launch_key();
  plain.emplace_back("content-type", "text/plain");
  const std::string b = std::to_string(w.board);
  // The target already carries owner=7, so a case makes the field repeated by appending
  // "&owner=7".
  const std::string saved = "/v1/reports/" + b + "/saved-versions?owner=7";
  const std::string bad_id = "400 Failed to deserialize the path: `id`: invalid digit found in string";
  const std::string repeated = "400 Failed to deserialize query string: duplicate field `owner`";
  // Several cases carry more than one fault, and the answer tells which check ran first. Version
  // -1 with a repeated owner is answered for the path, so the path goes before the query. A
  // repeated owner with text/plain and a broken body is answered for the query, so the query goes
  // before the body. 18446744073709551616 is 2^64, one more than 64 unsigned bits hold. Column 26
  // in the last case is the brace closing the pin, the first point at which datasetId is known to
  // be missing.
  const struct {
    std::string what;
    std::string method;
    std::string target;
    Headers headers;
    std::string body;
    std::string answer;
  } cases[] = {
      {"the list of an id that is no number", "GET", "/v1/reports/abc/versions?owner=7", RouteWorld::launch_key(), "", bad_id},
      {"a read of an id that is no number", "GET", "/v1/reports/x/versions/1?owner=7", RouteWorld::launch_key(), "", bad_id},
      {"a version that is no number, before the query", "GET", "/v1/reports/" + b + "/versions/-1?owner=7&owner=7",
       RouteWorld::launch_key(), "", "400 Failed to deserialize the path: `version`: invalid digit found in string"},
      {"a restore of a version past 64 bits", "POST", "/v1/reports/" + b + "/versions/18446744073709551616/restore",
       RouteWorld::launch_key(), "", "400 Failed to deserialize the path: `version`: number too large to fit in target type"},
      {"a repeated owner on the list", "GET", "/v1/reports/" + b + "/versions?owner=7&owner=7", RouteWorld::launch_key(),
       "", repeated},
      {"a repeated owner on the restore", "POST", "/v1/reports/" + b + "/versions/1/restore?owner=7&owner=8",
       RouteWorld::launch_key(), "", repeated},
      {"a saved version of an id that is no number", "POST", "/v1/reports/1.5/saved-versions", json, "{}", bad_id},
      {"a repeated owner before the body", "POST", saved + "&owner=7", plain, "{", repeated},
      {"text/plain", "POST", saved, plain, "{}", "415 Expected request with `Content-Type: application/json`"},
      {"a body that is not JSON", "POST", saved, json, "{",
       "400 Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 1"},
      {"a name that is no text", "POST", saved, json, R"({"name":5})",
       "422 Failed to deserialize the JSON body into the target type: name: invalid type: integer `5`, expected a "
       "string at line 1 column 9"},
      {"a pin without its dataset", "POST", saved, json, R"({"datasets":[{"version":1}]})",
       "422 Failed to deserialize the JSON body into the target type: datasets[0]: missing field `datasetId` at line 1 "
       "column 26"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Taken anew for each case, so the comparison below covers this one request. An unchanged
    // count means that the refusal came before any lookup in storage.
    const int reads = w.world.reads();
    EXPECT_EQ(shown(w.world.serve(c.method, c.target, c.headers, c.body)), c.answer);
    EXPECT_EQ(w.world.reads(), reads) << "refused before anything is read";
  }
  EXPECT_EQ(w.saved_versions_stored(), 0U);

  // 2 * 1024 * 1024 bytes.
  constexpr std::size_t kLimit = 2'097'152;
  std::string body = R"({"name":"big"})";
  // The blanks go in just before the closing brace, where JSON allows them, so the body stays
  // valid and only its size is tested. The text starts at 14 bytes, so 2,097,138 blanks are added.
  body.insert(body.size() - 1, kLimit - body.size(), ' ');
  ASSERT_EQ(body.size(), kLimit);
  EXPECT_EQ(w.world.http("POST", saved, json, body).status, 200);
  // One byte over: the server answers before it has read the body and closes, so in process.
  body.insert(body.size() - 1, " ");
  EXPECT_EQ(shown(w.world.serve("POST", saved, json, body)), "413 Failed to buffer the request body: length limit exceeded");
  // The one saved version is that of the body at the limit. The body one byte longer left nothing
  // behind.
  EXPECT_EQ(w.saved_versions_stored(), 1U);
}

/// The stored document at `path` as decoded: a lost race only pads its bytes with blanks.
template <class T>
T versions_tables_stored(SavedVersionWorld& w, const std::string& path) {
  // EXPECT is used because gtest's ASSERT macros return without a value and so don't compile in a
  // function that returns T. After a failure the caller gets an empty T: the test is already
  // marked failed but runs on.
  const std::optional<std::string> bytes = w.world.file(path);
  EXPECT_TRUE(bytes) << path;
  auto decoded = store::decode_json<T>(path, bytes.value_or(""));
  EXPECT_TRUE(decoded) << path;
  return decoded ? std::move(*decoded) : T{};
}

TEST(ReportVersionsTables, LostRacesOfTheCatalogAndEachPinsDocumentCreateOneShortOfTheAttemptsAndAtThemAre409) {
  SavedVersionWorld w;
  const std::string catalog_path = "u7/catalog.json";
  const std::string sales_pins = engine::dataset_pins_path(kWorkspace, w.sales);
  const std::string live_pins = engine::dataset_pins_path(kWorkspace, w.live);
  // A first creation fills the caches the route reads before the engine's writes; a written
  // catalog is read again by the next access check, so it is warmed before each race.
  ASSERT_EQ(w.post(w.board).status, 200);
  // An ASSERT that fails in here leaves only the lambda. The test is marked as failed, but the
  // loop around it carries on.
  const auto warm = [&w] { ASSERT_TRUE(w.world.run(w.world.state.access->cached_catalog(kWorkspace))); };
  // The number of attempts belongs to the document: 20 for the catalog and 8 for the pins of a
  // dataset. Each row is run twice, first losing one race fewer than that (19 or 7) and then
  // losing all of them (20 or 8).
  const struct {
    const char* what;
    std::string path;
    int attempts;
    std::string concurrent;
  } documents[] = {
      {"the catalog", catalog_path, 20, "catalog for tenant 7"},
      {"the pins of Sales, pinned first", sales_pins, 8, fmt::format("the pins of dataset {} kept changing", w.sales)},
      {"the pins of Live, pinned after Sales", live_pins, 8,
       fmt::format("the pins of dataset {} kept changing", w.live)},
  };
  for (const auto& d : documents) {
    SCOPED_TRACE(d.what);
    // Read before the request, since this counter is the number that the coming creation will
    // take. The checks below look for the saved version and its pins under it.
    std::uint64_t next = versions_tables_stored<core::Catalog>(w, catalog_path).next_saved_version_id;
    warm();
    // With 7 of 8 attempts lost, the last one must win. A route that gave up one attempt early
    // would answer 409 here.
    w.world.lose_races(d.path, d.attempts - 1);
    const core::test::HttpAnswer created = w.post(w.board);
    ASSERT_EQ(created.status, 200) << created.body;
    EXPECT_EQ(w.world.racing->races, 0) << "every race was run";
    // The answer is the stored document itself, byte for byte.
    EXPECT_EQ(w.stored(next), created.body);
    // Both datasets must be pinned whichever document was raced, since a saved version with a
    // missing pin could lose data it relies on.
    EXPECT_TRUE(versions_tables_stored<core::Pins>(w, sales_pins).saved.contains(next));
    EXPECT_TRUE(versions_tables_stored<core::Pins>(w, live_pins).saved.contains(next));

    // The creation above used up the former number, so this is the one the losing creation would
    // take.
    ++next;
    const std::size_t stored = w.saved_versions_stored();
    // Both snapshots are taken after the successful creation and before the losing one, so any
    // difference found later was made by the losing one.
    const core::Pins sales_before = versions_tables_stored<core::Pins>(w, sales_pins);
    const core::Pins live_before = versions_tables_stored<core::Pins>(w, live_pins);
    warm();
    w.world.lose_races(d.path, d.attempts);
    EXPECT_EQ(shown(w.post(w.board)),
              fmt::format(R"(409 {{"error":"concurrent","message":"concurrent update: {}"}})", d.concurrent));
    // No race is left over, so the route used up its attempts before it answered 409.
    EXPECT_EQ(w.world.racing->races, 0);
    EXPECT_EQ(w.saved_versions_stored(), stored) << "no saved version";
    EXPECT_FALSE(w.stored(next));
    EXPECT_EQ(versions_tables_stored<core::Pins>(w, live_pins), live_before) << "Live is pinned last";
    const std::uint64_t counter = versions_tables_stored<core::Catalog>(w, catalog_path).next_saved_version_id;
    // The catalog comes first in the order of writes. When it is lost there is no number and no
    // pin, so there is nothing to clean up and the rest of the loop is skipped.
    if (d.path == catalog_path) {
      EXPECT_EQ(counter, next) << "no number taken";
      EXPECT_EQ(versions_tables_stored<core::Pins>(w, sales_pins), sales_before);
      continue;
    }
    // The number is taken before any pin, so that a pin below the counter with no saved version
    // is known to be left over; maintenance drops it.
    EXPECT_EQ(counter, next + 1);
    const core::Pins sales_after = versions_tables_stored<core::Pins>(w, sales_pins);
    // When the races are lost on Sales, neither dataset holds the number. When they are lost on
    // Live, Sales was already pinned and keeps the number, which is the leftover that the cleanup
    // below has to find.
    EXPECT_EQ(sales_after.saved.contains(next), d.path == live_pins) << "what was pinned before the lost one stays";
    // The cleanup is told which saved versions exist. The lost number is not among them, and that
    // is how its pin is recognised.
    auto saved = w.world.run(engine::saved_version_ids(*w.world.state.engine, kWorkspace));
    ASSERT_TRUE(saved) << saved.error().to_string();
    for (const std::uint64_t dataset : {w.sales, w.live}) {
      // Both datasets are cleaned in either case, which also shows that the pins of existing saved
      // versions survive the cleanup.
      auto cleaned = w.world.run(engine::clean_up_dataset(*w.world.state.engine, kWorkspace, dataset, *saved));
      ASSERT_TRUE(cleaned) << cleaned.error().to_string();
    }
    EXPECT_EQ(versions_tables_stored<core::Pins>(w, sales_pins).saved, sales_before.saved) << "the leftover pin dropped";
    EXPECT_EQ(versions_tables_stored<core::Pins>(w, live_pins).saved, live_before.saved);
  }
  // One from the creation that filled the caches and one from each of the three rows' first runs.
  // The three 409s add none.
  EXPECT_EQ(w.saved_versions_stored(), 4U);
}

TEST(ReportVersionsTables, TheWholeAnswersOfTheVersionAndSavedVersionRoutesAreTheirGoldens) {
  SavedVersionWorld w;
  // Gives the list two entries, and makes the read of version 1 a read of a version that is no
  // longer current.
  versions_tables_second_version(w);
  const auto send = [&](std::string method, std::string rest, std::string body = {}) {
    const Headers headers = body.empty() ? RouteWorld::launch_key() : test::with_json(RouteWorld::launch_key());
    return w.world.http(std::move(method), fmt::format("/v1/reports/{}{}?owner=7", w.board, rest), headers,
                        std::move(body));
  };
  test::expect_golden_answer("report_versions.json", send("GET", "/versions"));
  test::expect_golden_answer("report_version.json", send("GET", "/versions/1"));
  // The helper gave its lock back, so it has to be taken again. Without it the restore would
  // answer the 409 seen in the gate test.
  auto taken = w.world.run(engine::acquire_report_lock(*w.world.state.engine, kWorkspace, w.board, 1, "You", "http", false));
  ASSERT_TRUE(taken);
  // The engine's clock is moved by hand, which keeps the times in the goldens the same from run to
  // run. The restore and the saved version get steps of their own, so their times differ.
  w.world.engine_clock->advance(500ms);
  test::expect_golden_answer("report_version_restored.json", send("POST", "/versions/1/restore"));
  w.world.engine_clock->advance(1s);
  // This must follow the restore: version 2 names only Sales, while the body here names Live. The
  // expiry has an offset and milliseconds on purpose, being 22:00:00.125 UTC on 31 May 2030, so
  // the golden also fixes how such a time is written back.
  test::expect_golden_answer(
      "saved_version_created.json",
      send("POST", "/saved-versions",
           fmt::format(R"({{"name":"March close","source":"delivery","expiresAt":"2030-06-01T00:00:00.125+02:00",)"
                       R"("datasets":[{{"datasetId":{},"liveResults":["42"]}}]}})",
                       w.live)));
}

}  // namespace
}  // namespace tabrix::api::report_versions_tables_test
