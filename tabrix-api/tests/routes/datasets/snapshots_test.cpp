// GET "/v1/datasets/{id}/snapshots" and GET "/v1/datasets/{id}/refresh" over real HTTP on a file
// store, whole answers compared: the snapshot dates ascending with the blank rows apart, a dataset
// without snapshot settings or without their column, readers limited by row access seeing only the
// dates of their rows, a public link reading the dates but refused the refresh state; the refresh
// state with `sourceChangedAt` from the query refresh job alone and `nextDueAt` worked out for each
// kind of dataset and state, nothing written.
#include "routes/datasets/snapshots.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "routes/golden_text.hpp"
#include "routes/datasets/board_world.hpp"
#include "routes/route_world.hpp"
#include "tabrix-core/dataset/query_definition.hpp"
#include "tabrix-core/source/schedule.hpp"
#include "tabrix-core/desktop/refresh_state.hpp"
#include "tabrix-core/json/date_time_form.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/source/dataset_binding.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-engine/dataset_store/dataset_updates.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/maintenance/query_refresh_jobs.hpp"
#include "tabrix-engine/maintenance/tenant_jobs.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-store/json_document.hpp"
#include "tabrix-testing/stored_datasets.hpp"

namespace tabrix::api::dataset_snapshots_test {
namespace {

using core::AccountRole;
using test::Headers;
using test::RouteWorld;
using test::Seed;
using test::route_answers::shown;

// Seeds datasets of workspace 7 into a server's file store, asks it for their snapshot dates or
// refresh state, and compares status and body as one text. The first fixture shapes its data by
// editing the dataset schema through the engine. The second writes a refresh state and the
// workspace's jobs document before each request, because the answer is put together from both.
// Times on both sides are offsets from the engine clock, so stored and expected texts agree only
// while that clock gives the same second.
constexpr std::uint64_t kWorkspace = 7;

/// The datasets of workspace 7: Stock (Day and Region; snapshots on Day; 2024-03-01 twice,
/// 2024-01-31 and a row without a day; row access: user 30 sees North, user 31 nothing) and Plain
/// (no snapshot settings), both in report Board, which has a public link and grants users 30 and
/// 31 view.
class SnapshotRoutes : public ::testing::Test {
 protected:
  // The order matters: the schema edit needs the id that seeding returns, and the report is built
  // last because it takes the ids of both datasets.
  void SetUp() override {
    Seed seed(world);
    // The later day comes first and again last, so a listing that merely kept row order could not
    // pass for an ascending one.
    stock = seed.dataset("Stock", {"Day:date", "Region:text"},
                         {R"({"Day":"2024-03-01","Region":"North"})", R"({"Day":"2024-01-31","Region":"South"})",
                          R"({"Region":"North"})", R"({"Day":"2024-03-01","Region":"South"})"});
    plain = seed.dataset("Plain", {"Region:text"}, {R"({"Region":"North"})"});
    edit(stock, [](core::DatasetSchema& s) { s.rows.snapshot = core::SnapshotSettings{"Day", true, false, {}}; });
    report = test::seed_board(world, stock, {stock, plain});
  }

  // The change itself cannot refuse, so a failure here comes from the engine's update. The
  // assertion leaves only this helper: called from a test body, the test goes on with the failure
  // recorded; called from SetUp, the rest of SetUp still runs and gtest then skips the body.
  void edit(std::uint64_t dataset, std::function<void(core::DatasetSchema&)> change) {
    auto edited = world.run(engine::update_dataset_schema(
        *world.state.engine, kWorkspace, dataset,
        [&](core::DatasetSchema& s) -> std::expected<void, engine::EngineError> {
          change(s);
          return {};
        }));
    ASSERT_TRUE(edited) << edited.error().to_string();
  }

  // The owner in the query is written out as 7 and has to stay equal to kWorkspace, where the
  // datasets are seeded. Who is asking is decided by the headers alone.
  core::test::HttpAnswer snapshots(std::uint64_t dataset, const Headers& as) {
    return world.http("GET", "/v1/datasets/" + std::to_string(dataset) + "/snapshots?owner=7", as);
  }

  /// The `lastImportAt` member's JSON text of the dataset's current version.
  std::string imported_at(std::uint64_t dataset) {
    auto current = world.run(engine::load_current_manifest(*world.state.engine, kWorkspace, dataset, std::nullopt));
    EXPECT_TRUE(current) << current.error().to_string();
    // Written by the JSON writer, so the text goes into an expected body as it is, without quotes
    // added around it. When the manifest could not be loaded the result is empty, which makes the
    // comparison fail too instead of dereferencing an error.
    return current ? core::json::write_json_text((*current)->last_import_at) : "";
  }

  RouteWorld world;
  std::uint64_t stock = 0;
  std::uint64_t plain = 0;
  std::uint64_t report = 0;
};

TEST_F(SnapshotRoutes, TheDatesComeAscendingWithTheBlankRowsApart) {
  // The launch key is not limited by row access, so all four rows count: one on 2024-01-31, two on
  // 2024-03-01 and one without a day, 1 + 2 + 1 = 4.
  const core::test::HttpAnswer answer = snapshots(stock, RouteWorld::launch_key());
  EXPECT_EQ(shown(answer), R"(200 {"snapshotField":"Day","snapshotFieldStamped":true,"lastImportAt":)" +
                               imported_at(stock) +
                               R"(,"snapshots":[{"key":"2024-01-31","label":"2024-01-31","count":1},)"
                               R"({"key":"2024-03-01","label":"2024-03-01","count":2}],"blankRows":1})");
  test::expect_golden_answer("dataset_snapshots.json", answer);
}

TEST_F(SnapshotRoutes, WithoutSnapshotSettingsOrTheirColumnThereAreNoDates) {
  EXPECT_EQ(shown(snapshots(plain, RouteWorld::launch_key())),
            R"(200 {"snapshotField":null,"snapshotFieldStamped":false,"lastImportAt":)" + imported_at(plain) +
                R"(,"snapshots":[],"blankRows":0})");
  // Only the field name changes and the settings stay, so the answer still names the field and
  // keeps its stamped flag. A missing column gives zero blank rows, not four: rows are not counted
  // as blank for a column that is not there.
  edit(stock, [](core::DatasetSchema& s) { s.rows.snapshot->field = "Taken"; });
  // The import time is looked up again after the edit, because the helper reads whichever manifest
  // is current at the time of the call.
  EXPECT_EQ(shown(snapshots(stock, RouteWorld::launch_key())),
            R"(200 {"snapshotField":"Taken","snapshotFieldStamped":true,"lastImportAt":)" + imported_at(stock) +
                R"(,"snapshots":[],"blankRows":0})");
}

TEST_F(SnapshotRoutes, AReaderLimitedByRowAccessSeesTheDatesOfItsRowsOnly) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  // The members up to the import time describe the dataset and not the reader, so both limited
  // readers must get the same beginning. Only the dates and the blank count depend on the rows
  // they see.
  const std::string head =
      R"(200 {"snapshotField":"Day","snapshotFieldStamped":true,"lastImportAt":)" + imported_at(stock);
  // User 30 sees rows 1 and 3 (North): 2024-01-31 has none of them.
  EXPECT_EQ(shown(snapshots(stock, world.person(30, {test::member_of(kWorkspace, AccountRole::Viewer)}))),
            head + R"(,"snapshots":[{"key":"2024-03-01","label":"2024-03-01","count":1}],"blankRows":1})");
  // User 31 sees no row, so the blank count is 0 although the dataset has a row without a day.
  // User 30 got 1, as that row is in North; the blank count follows row access just as the dates
  // do.
  EXPECT_EQ(shown(snapshots(stock, world.person(31, {test::member_of(kWorkspace, AccountRole::Viewer)}))),
            head + R"(,"snapshots":[],"blankRows":0})");
  // An admin is never limited.
  EXPECT_EQ(shown(snapshots(stock, world.person(32, {test::member_of(kWorkspace, AccountRole::Admin)}))),
            shown(snapshots(stock, RouteWorld::launch_key())));
}

TEST_F(SnapshotRoutes, APublicLinkReadsTheDatesButNotTheRefreshState) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  const Headers link = test::session_cookie(world.mint_link(kWorkspace, report));
  // Plain is in the linked report and has no row access settings here, so the link must get the
  // very text that the launch key gets.
  EXPECT_EQ(shown(snapshots(plain, link)), shown(snapshots(plain, RouteWorld::launch_key())));
  // Taken after the allowed request and right before the refused one, so only the refused request
  // could move the counter.
  const int before = world.reads();
  // The route table's refusal of a kind the route does not take, as for every such route.
  EXPECT_EQ(shown(world.http("GET", "/v1/datasets/" + std::to_string(plain) + "/refresh?owner=7", link)),
            R"(403 {"error":"forbidden","message":"a public link can only view its report"})");
  // An unchanged counter shows that the refusal is decided before the store is read for this
  // request.
  EXPECT_EQ(world.reads(), before);
}

// --- The refresh state ------------------------------------------------------------------------

/// Query datasets of each kind, their refresh state and the workspace's jobs set by each row.
class RefreshView : public ::testing::Test {
 protected:
  // Live, Sheet and Picked keep the hourly mode of the first dataset and differ from it in one
  // thing each: the binding mode, the kind of source, or the frozen flag. A missing due time can
  // then be put down to that one difference. Plain gets no query definition at all.
  void SetUp() override {
    Seed seed(world);
    hourly = query_dataset(seed, "Hourly", core::QueryRefreshMode::Hourly, core::QvqlSource{});
    on_change = query_dataset(seed, "OnChange", core::QueryRefreshMode::OnChange, core::QvqlSource{});
    live = query_dataset(seed, "Live", core::QueryRefreshMode::Hourly, core::QvqlSource{}, core::BindingMode::ReadThrough);
    sheet = query_dataset(seed, "Sheet", core::QueryRefreshMode::Hourly, core::SpreadsheetSource{"sheet.xlsx"});
    picked = query_dataset(seed, "Picked", core::QueryRefreshMode::Hourly, core::QvqlSource{.frozen = true});
    plain = seed.dataset("Plain", {"Region"});
  }

  std::uint64_t query_dataset(Seed& seed, std::string name, core::QueryRefreshMode mode, core::BindingSource source,
                              core::BindingMode kept = core::BindingMode::Kept) {
    // Seeding makes an ordinary dataset without rows; the schema update that follows turns it into
    // a query dataset by adding the definition and the binding.
    const std::uint64_t id = seed.dataset(std::move(name), {"Region"});
    auto edited = world.run(engine::update_dataset_schema(
        *world.state.engine, kWorkspace, id,
        [&](core::DatasetSchema& s) -> std::expected<void, engine::EngineError> {
          core::QueryDefinition definition;
          definition.text = "SELECT [Region] FROM [Sales]";
          definition.result_set = 1;
          definition.owner_user_id = 1;
          definition.refresh.mode = mode;
          s.query_definition = definition;
          s.binding.mode = kept;
          // The source is copied, not moved, so the callback gives the same schema even if it is
          // run more than once.
          s.binding.source = source;
          return {};
        }));
    // A non-fatal check, since gtest's fatal assertions can only be used in functions returning
    // void and this one returns the id.
    EXPECT_TRUE(edited) << edited.error().to_string();
    return id;
  }

  /// The engine clock's now moved by `seconds`, as RFC 3339 text.
  std::string at(std::int64_t seconds) {
    // Fractions of a second are dropped by going through whole unix seconds, so the same offset
    // gives the same text within one second of the clock. For example, at(-600) is ten minutes
    // before now and at(3000) fifty minutes after it.
    const core::UtcDateTime now = engine::utc_now(*world.state.engine);
    std::string out;
    core::write_rfc3339(out, *core::UtcDateTime::from_unix_seconds(now.unix_seconds() + seconds));
    return out;
  }
  /// `at` as a JSON text.
  std::string when(std::int64_t seconds) { return "\"" + at(seconds) + "\""; }

  void store_state(std::uint64_t dataset, const std::string& json) {
    // Members left out of the text take their defaults; the rows below rely on this when they
    // expect null for a request that was never given.
    auto state = core::json::read_json_text<core::RefreshState>(json);
    ASSERT_TRUE(state) << json;
    // The whole state is replaced, not merged. Several rows use the hourly dataset one after
    // another, and a request left over from an earlier row would change the due time of the next.
    auto stored = world.run(engine::update_refresh_state(*world.state.engine, kWorkspace, dataset,
                                                         [&](core::RefreshState& s) { s = *state; }));
    ASSERT_TRUE(stored) << stored.error().to_string();
  }
  /// The jobs document: `dataset`'s query refresh job changed at `changed` (none: no job).
  void store_job(std::uint64_t dataset, std::optional<std::int64_t> changed) {
    // Built from nothing on each call, so storing it also removes the job an earlier row left
    // behind. That is how a row without a job gets its state.
    core::JobsDocument jobs;
    // An unrelated entry is there in both cases, so a row without a job still meets a jobs
    // document with something in it, and the lookup has to go by the job's name.
    jobs["retention"] = core::JobEntry{};
    if (changed) {
      core::JobEntry job;
      // Goes through the same text as the expected answers, so the stored time has no fraction
      // that those texts lack.
      job.changed_at = core::parse_rfc3339_utc(at(*changed)).value();
      jobs[engine::query_refresh_job_name(dataset)] = job;
    }
    ASSERT_TRUE(world.run(store::put_json(world.documents, engine::tenant_jobs_path(kWorkspace), jobs)));
  }

  core::test::HttpAnswer refresh(std::uint64_t dataset) {
    return world.http("GET", "/v1/datasets/" + std::to_string(dataset) + "/refresh?owner=7", RouteWorld::launch_key());
  }

  RouteWorld world;
  std::uint64_t hourly = 0, on_change = 0, live = 0, sheet = 0, picked = 0, plain = 0;
};

TEST_F(RefreshView, SourceChangedAtIsTheJobsAndNextDueAtIsWorkedOutForEachKindOfDataset) {
  // Left open on purpose: it ends in a comma and serves both as the start of the stored state and
  // as the start of the expected answer. What follows must therefore add a member, or cut the
  // comma off as the frozen row does.
  const std::string ran = R"({"lastRunAt":)" + when(-600) + R"(,"lastStatus":"ok","lastMessage":"","lastRows":4,)";
  // The stored change is at -60 and the job's at -100, so the answer shows which of the two was
  // used.
  const std::string stored_change = R"("sourceChangedAt":)" + when(-60);
  struct Row {
    std::string what;
    std::uint64_t dataset;
    std::string state;                  ///< the stored state, JSON
    std::optional<std::int64_t> job;    ///< the job's changedAt from now; none: no job
    std::string answer;                 ///< after `ran`
  };
  // Worked through: the last run is at -600, so hourly is due at -600 + 3600 = 3000. A request at
  // -300 is later than that run and still pending, so it wins over 3000; one at -900 is older than
  // the run and leaves 3000 standing. On change, the job's -100 gives 200, a pause of 300 seconds.
  // The spreadsheet row stores a due time of its own, 5, and still expects null, which shows that
  // the stored value is not passed through.
  const std::vector<Row> rows = {
      {"hourly: an hour after the last run; the job's change replaces the stored one", hourly,
       ran + stored_change + "}", -100,
       R"("sourceChangedAt":)" + when(-100) + R"(,"refreshRequestedAt":null,"nextDueAt":)" + when(3000) +
           R"(,"reloadSinceAt":null,"claim":null})"},
      {"without the job no source change, whatever the stored state holds", hourly, ran + stored_change + "}",
       std::nullopt,
       R"("sourceChangedAt":null,"refreshRequestedAt":null,"nextDueAt":)" + when(3000) +
           R"(,"reloadSinceAt":null,"claim":null})"},
      {"a pending request earlier than the schedule wins", hourly,
       ran + R"("refreshRequestedAt":)" + when(-300) + "}", -100,
       R"("sourceChangedAt":)" + when(-100) + R"(,"refreshRequestedAt":)" + when(-300) + R"(,"nextDueAt":)" +
           when(-300) + R"(,"reloadSinceAt":null,"claim":null})"},
      {"a request the last run answered is not pending", hourly, ran + R"("refreshRequestedAt":)" + when(-900) + "}",
       std::nullopt,
       R"("sourceChangedAt":null,"refreshRequestedAt":)" + when(-900) + R"(,"nextDueAt":)" + when(3000) +
           R"(,"reloadSinceAt":null,"claim":null})"},
      {"on change: the job's change and its pause", on_change, ran + stored_change + "}", -100,
       R"("sourceChangedAt":)" + when(-100) + R"(,"refreshRequestedAt":null,"nextDueAt":)" + when(200) +
           R"(,"reloadSinceAt":null,"claim":null})"},
      {"on change without the job: nothing is due", on_change, ran + stored_change + "}", std::nullopt,
       R"("sourceChangedAt":null,"refreshRequestedAt":null,"nextDueAt":null,"reloadSinceAt":null,"claim":null})"},
      {"read through: never due", live, ran + R"("refreshRequestedAt":)" + when(-300) + "}", -100,
       R"("sourceChangedAt":)" + when(-100) + R"(,"refreshRequestedAt":)" + when(-300) +
           R"(,"nextDueAt":null,"reloadSinceAt":null,"claim":null})"},
      {"a spreadsheet: never due", sheet, ran + R"("nextDueAt":)" + when(5) + "}", -100,
       R"("sourceChangedAt":)" + when(-100) + R"(,"refreshRequestedAt":null,"nextDueAt":null,"reloadSinceAt":null,"claim":null})"},
      {"a frozen selection: never due", picked, ran.substr(0, ran.size() - 1) + "}", std::nullopt,
       R"("sourceChangedAt":null,"refreshRequestedAt":null,"nextDueAt":null,"reloadSinceAt":null,"claim":null})"},
  };
  for (const Row& row : rows) {
    store_state(row.dataset, row.state);
    store_job(row.dataset, row.job);
    const std::string path = engine::dataset_refresh_path(kWorkspace, row.dataset);
    // Read after the state is stored and before the request, so a difference afterwards can only
    // come from answering the request.
    const std::optional<std::string> before = world.file(path);
    EXPECT_EQ(shown(refresh(row.dataset)), "200 " + ran + row.answer) << row.what;
    EXPECT_EQ(world.file(path), before) << row.what << ": nothing is stored";
  }
}

TEST_F(RefreshView, APausedStateIsNeverDueAndAPlainDatasetAnswersTheFreshState) {
  store_job(hourly, -100);
  // The request at -300 is later than the run at -600. In the table above the same pair made the
  // dataset due at -300; here the paused status alone takes the due time away, while the job's
  // change is still reported.
  store_state(hourly, R"({"lastRunAt":)" + when(-600) +
                          R"(,"lastStatus":"paused","lastMessage":"Refresh paused","lastRows":4,"refreshRequestedAt":)" +
                          when(-300) + "}");
  EXPECT_EQ(shown(refresh(hourly)), R"(200 {"lastRunAt":)" + when(-600) +
                                        R"(,"lastStatus":"paused","lastMessage":"Refresh paused","lastRows":4,)"
                                        R"("sourceChangedAt":)" +
                                        when(-100) + R"(,"refreshRequestedAt":)" + when(-300) +
                                        R"(,"nextDueAt":null,"reloadSinceAt":null,"claim":null})");
  // Confirms the starting point: no state file exists, so the answer below is made of defaults,
  // and the check after it proves that asking does not create the file.
  EXPECT_FALSE(world.file(engine::dataset_refresh_path(kWorkspace, plain)));
  EXPECT_EQ(shown(refresh(plain)),
            R"(200 {"lastRunAt":null,"lastStatus":"never","lastMessage":"","lastRows":0,"sourceChangedAt":null,)"
            R"("refreshRequestedAt":null,"nextDueAt":null,"reloadSinceAt":null,"claim":null})");
  EXPECT_FALSE(world.file(engine::dataset_refresh_path(kWorkspace, plain))) << "nothing is stored";
  // An unknown dataset must be told apart from one that merely has no stored state: the first is a
  // 404, the second the fresh state above.
  EXPECT_EQ(shown(world.http("GET", "/v1/datasets/99/refresh?owner=7", RouteWorld::launch_key())),
            R"(404 {"error":"notFound","message":"not found: dataset 99"})");
}

TEST_F(RefreshView, EveryMemberOfAFullStateIsAnswered) {
  store_job(hourly, -100);
  // All nine members of the answer are set here, among them the reload time and the claim, which
  // the other tests only ever see as null. The reload time carries an offset: 08:00 at +01:00 is
  // 07:00 UTC.
  store_state(hourly, R"({"lastRunAt":)" + when(-600) +
                          R"(,"lastStatus":"failed","lastMessage":"the source is gone","lastRows":4,"sourceChangedAt":)" +
                          when(-60) + R"(,"refreshRequestedAt":)" + when(-30) + R"(,"nextDueAt":)" + when(60) +
                          R"(,"reloadSinceAt":"2030-03-01T08:00:00+01:00","claim":{"claimedBy":"desk/0123456789ab",)"
                          R"("claimedUntil":)" +
                          when(4200) + "}}");
  test::expect_golden_answer("dataset_refresh.json", refresh(hourly));
}

}  // namespace
}  // namespace tabrix::api::dataset_snapshots_test
