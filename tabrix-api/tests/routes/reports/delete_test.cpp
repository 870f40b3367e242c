// DELETE "/v1/reports/{id}" over real HTTP: a deletion marks a new version and the catalog entry
// deleted and answers its sentence, twice alike (the second writes nothing); a report never made
// is 404 and leaves the cached catalog alone; another person's edit lock is neither asked nor
// touched; the edit gate across callers.
#include <gtest/gtest.h>

#include <string>

#include "routes/reports/change_world.hpp"
#include "routes/route_world.hpp"
#include "access/authorize.hpp"
#include "access/caches.hpp"
#include "tabrix-engine/reports/report_changes.hpp"

namespace tabrix::api::report_delete_test {
namespace {

using test::RouteWorld;
using test::Seed;
using test::report_changes::ChangeWorld;
using test::route_answers::shown;

// The status and body as `shown` joins them, so one comparison checks both.
constexpr std::string_view kDeleted = R"(200 {"message":"Report successfully deleted!"})";

// The board is seeded at version 1, so the first deletion must write manifest 2, and the missing
// manifest 3 together with an unchanged catalog file shows that the second wrote nothing.
TEST(ReportDelete, DeletingTwiceAnswersTheSentenceBothTimesAndTheSecondWritesNothing) {
  ChangeWorld w;
  const std::string board = std::to_string(w.board);
  EXPECT_EQ(shown(w.send("DELETE", w.board)), kDeleted);
  const std::string manifest = w.world.file("u7/reports/" + board + "/manifests/00000000000000000002.json").value_or("");
  EXPECT_NE(manifest.find(R"("deleted":true)"), std::string::npos) << manifest;
  const core::ReportSummary entry = w.catalog().reports.at(w.board);
  EXPECT_TRUE(entry.deleted);
  // Equality holds because the test does not advance the engine clock between the deletion and
  // this line.
  EXPECT_EQ(entry.updated_at, engine::utc_now(*w.world.state.engine));
  const std::string catalog = w.world.file("u7/catalog.json").value_or("");

  EXPECT_EQ(shown(w.send("DELETE", w.board)), kDeleted);
  EXPECT_FALSE(w.world.file("u7/reports/" + board + "/manifests/00000000000000000003.json"));
  EXPECT_EQ(w.world.file("u7/catalog.json").value_or(""), catalog);

  // The lock is held and version 2 is the deletion's own, so neither a missing lock nor a stale
  // version can explain the refusal below.
  w.lock(w.board);
  EXPECT_EQ(shown(w.send("PUT", w.board, "", R"({"definition":{},"editedFromVersion":2})")),
            R"(404 {"error":"notFound","message":"not found: report )" + board + "\"}")
      << "a deleted report is saved no more";
}

TEST(ReportDelete, AReportNeverMadeIsNotFoundAndLeavesTheCachedCatalogAlone) {
  ChangeWorld w;
  const auto cached = w.cached_catalog();
  EXPECT_EQ(shown(w.send("DELETE", 9)), R"(404 {"error":"notFound","message":"not found: report 9"})");
  // This compares pointers, not contents: the same object must still be cached. Holding `cached`
  // also keeps its address from being reused, which the inequality after the real deletion relies
  // on.
  EXPECT_EQ(w.cached_catalog(), cached);
  EXPECT_FALSE(w.world.file("u7/reports/9/current"));

  EXPECT_EQ(shown(w.send("DELETE", w.board)), kDeleted);
  const auto after = w.cached_catalog();
  EXPECT_NE(after, cached) << "a deletion drops the cached catalog";
  EXPECT_TRUE(after->reports.at(w.board).deleted);
}

TEST(ReportDelete, AnotherPersonsEditLockIsNeitherAskedNorTouched) {
  ChangeWorld w;
  w.lock(w.board, 2, "Bo");
  const std::string lock_path = "u7/reports/" + std::to_string(w.board) + "/lock";
  const auto lock = w.world.file(lock_path);
  ASSERT_TRUE(lock);
  EXPECT_NE(lock->find(R"("name":"Bo")"), std::string::npos) << *lock;
  EXPECT_EQ(shown(w.send("DELETE", w.board)), kDeleted);
  // Both sides are optionals, so a removed lock file fails here just as a rewritten one does.
  EXPECT_EQ(w.world.file(lock_path), lock);
}

TEST(ReportDelete, TheEditGateAcrossCallers) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  ChangeWorld w;
  for (const auto& c : test::report_changes::edit_gate_cases(w.world)) {
    // Each caller gets a report of its own, since an admitted deletion would leave the next caller
    // a deleted one.
    const std::uint64_t report = Seed(w.world).report(c.who);
    test::report_changes::grant(w.world, report);
    // Seeding and granting change the stored catalog, so the cached copy is dropped before the
    // route asks the gate.
    w.world.state.access->forget_catalog(test::report_changes::kWorkspace);
    const std::string answer = shown(w.send("DELETE", report, "", "", c.headers));
    EXPECT_EQ(answer, c.refusal.empty() ? std::string(kDeleted) : c.refusal) << c.who;
    // The stored mark is checked for refused callers too: a 403 must leave the report undeleted.
    EXPECT_EQ(w.catalog().reports.at(report).deleted, c.refusal.empty()) << c.who;
  }
}

}  // namespace
}  // namespace tabrix::api::report_delete_test
