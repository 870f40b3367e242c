// PUT "/v1/reports/{id}/keep" over real HTTP: true sets the mark, its setter and its time on the
// report's catalog entry and false clears all three (read back from the stored catalog), the rest
// of the entry left as it was; a report missing or deleted 404; a missing member 422; the edit
// gate across callers; and the catalog's lost races: 19 still succeed, 20 answer 409 with nothing
// written.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "routes/reports/change_world.hpp"
#include "routes/route_world.hpp"
#include "tabrix-engine/reports/report_changes.hpp"

namespace tabrix::api::report_keep_test {
namespace {

using namespace std::chrono_literals;
using test::RouteWorld;
using test::Seed;
using test::report_changes::ChangeWorld;
using test::report_changes::kWorkspace;
using test::route_answers::shown;

// Works on copies of the report's catalog entry read before and after each call, so that the
// answer, the stored mark and the rest of the entry are checked apart.
TEST(ReportKeep, TrueSetsTheMarkItsSetterAndTimeAndFalseClearsThem) {
  ChangeWorld w;
  const core::ReportSummary before = w.catalog().reports.at(w.board);
  EXPECT_EQ(shown(w.send("PUT", w.board, "/keep", R"({"keep":true})")),
            R"(200 {"reportId":1,"keep":true,"keptBy":1,"keptAt":"2030-03-17T17:46:41.500Z"})");
  core::ReportSummary kept = w.catalog().reports.at(w.board);
  EXPECT_TRUE(kept.keep);
  EXPECT_EQ(kept.kept_by, 1u);
  ASSERT_TRUE(kept.kept_at);
  EXPECT_EQ(kept.kept_at->to_sys_time(),
            std::chrono::time_point_cast<std::chrono::nanoseconds>(w.world.engine_clock->wall_now()));
  // Undoing the three members in the copy lets one comparison of whole entries show that no other
  // member moved.
  kept.keep = false;
  kept.kept_by.reset();
  kept.kept_at.reset();
  EXPECT_EQ(kept, before) << "only the mark changes";

  // The clock moves on so that clearing happens at another instant than setting. The entry equal
  // to `before` then shows that the time of the clearing is not kept either.
  w.world.engine_clock->advance(10s);
  EXPECT_EQ(shown(w.send("PUT", w.board, "/keep", R"({"keep":false})")),
            R"(200 {"reportId":1,"keep":false,"keptBy":null,"keptAt":null})");
  EXPECT_EQ(w.catalog().reports.at(w.board), before);
  // The search covers the whole text of the catalog file, so the cleared members may not even
  // stand there as null or false.
  const std::string stored = w.world.file("u7/catalog.json").value_or("");
  for (const char* member : {R"("keep")", R"("keptBy")", R"("keptAt")"})
    EXPECT_EQ(stored.find(member), std::string::npos) << member << " is left out of the stored catalog";
}

TEST(ReportKeep, AMissingOrDeletedReportIsNotFoundAndAMissingMemberIsRefused) {
  ChangeWorld w;
  const std::uint64_t gone = Seed(w.world).report("Gone");
  ASSERT_TRUE(w.world.run(engine::delete_report(*w.world.state.engine, kWorkspace, gone, 1)));
  // Taken once the setup is done, so the comparison at the end covers the three refused calls and
  // nothing before them.
  const std::string before = w.world.file("u7/catalog.json").value_or("");
  EXPECT_EQ(shown(w.send("PUT", 99, "/keep", R"({"keep":true})")),
            R"(404 {"error":"notFound","message":"not found: report 99"})");
  EXPECT_EQ(shown(w.send("PUT", gone, "/keep", R"({"keep":true})")),
            R"(404 {"error":"notFound","message":"not found: report )" + std::to_string(gone) + "\"}");
  // The report exists here, so the body alone is refused. Column 2 is the closing brace of `{}`,
  // where the parser learns that the member is missing.
  EXPECT_EQ(shown(w.send("PUT", w.board, "/keep", "{}")),
            "422 Failed to deserialize the JSON body into the target type: missing field `keep` at line 1 column 2");
  EXPECT_EQ(w.world.file("u7/catalog.json").value_or(""), before);
}

TEST(ReportKeep, TheEditGateAcrossCallers) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  ChangeWorld w;
  test::report_changes::grant(w.world, w.board);
  for (const auto& c : test::report_changes::edit_gate_cases(w.world)) {
    const auto answer = w.send("PUT", w.board, "/keep", R"({"keep":true})", c.headers);
    // An empty refusal marks a caller who is let through. For them the status is enough, since the
    // body of a success is checked in the first test.
    if (c.refusal.empty())
      EXPECT_EQ(answer.status, 200) << c.who << ": " << answer.body;
    else
      EXPECT_EQ(shown(answer), c.refusal) << c.who;
  }
}

TEST(ReportKeep, NineteenLostCatalogRacesStillSucceedAndTwentyAre409WithNothingWritten) {
  ChangeWorld w;
  w.world.lose_races("u7/catalog.json", 19);
  EXPECT_EQ(w.send("PUT", w.board, "/keep", R"({"keep":true})").status, 200);
  EXPECT_TRUE(w.catalog().reports.at(w.board).keep);

  // The mark is still set from the first half, so this call asks for a real change. Finding the
  // mark, its setter and its time in place afterwards shows that the clearing was given up after
  // the twentieth lost round.
  w.world.lose_races("u7/catalog.json", 20);
  EXPECT_EQ(shown(w.send("PUT", w.board, "/keep", R"({"keep":false})")),
            R"(409 {"error":"concurrent","message":"concurrent update: catalog for tenant 7"})");
  const core::ReportSummary after = w.catalog().reports.at(w.board);
  EXPECT_TRUE(after.keep);
  EXPECT_EQ(after.kept_by, 1u);
  EXPECT_TRUE(after.kept_at);
}

}  // namespace
}  // namespace tabrix::api::report_keep_test
