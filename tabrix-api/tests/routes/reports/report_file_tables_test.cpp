// The report file routes in the tables every route keeps, over real HTTP: the export's report gate
// and the import's membership and folder gates for every kind of caller, nothing imported where
// they refuse, and the workspace an import without `owner` goes to; the extractors' refusals of a
// bad path id and a repeated query key; and the import's whole answer against its golden text.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "routes/golden_text.hpp"
#include "routes/route_world.hpp"
#include "tabrix-engine/catalog/catalog.hpp"

namespace tabrix::api::report_file_tables_test {
namespace {

using core::AccessLevel;
using core::AccountRole;
using test::Headers;
using test::RouteWorld;
using test::Seed;
using test::member_of;
using test::route_answers::shown;

constexpr std::uint64_t kWorkspace = 7;

struct ReportFileTablesWorld {
  RouteWorld world;
  Seed seed{world};
  std::uint64_t sales = seed.dataset("Sales", {"Region"}, {R"({"Region":"EU"})"});
  std::uint64_t report = seed.report("Board", {sales});
  std::uint64_t folder = seed.folder("Shared");

  std::string exported() {
    const auto answer = world.http("GET", "/v1/reports/" + std::to_string(report) + "/export?owner=7",
                                   RouteWorld::launch_key());
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.body;
  }
  std::size_t reports() {
    const auto catalog = world.run(engine::load_catalog(*world.state.engine, kWorkspace));
    EXPECT_TRUE(catalog);
    return catalog ? catalog->reports.size() : 0;
  }
};

// A caller by role: user 20 + the role's index, a viewer or editor of the report through a grant
// where the case says so.
struct ReportFileCaller {
  const char* name;
  std::optional<AccountRole> role;  // none: not a member
  std::optional<AccessLevel> report_grant;
  std::string export_answer;  // the refusal, or "200"
  std::string import_answer;  // the refusal, or "200"
  std::string folder_answer;  // the import into "Shared", which needs edit on it
};

TEST(ReportFileTables, TheGatesOfTheExportAndTheImportForEveryCaller) {
  ReportFileTablesWorld w;
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting needs node";
  const std::string kNotMember = R"(403 {"error":"forbidden","message":"not a member of this tenant"})";
  const std::string kNoPermission = R"(403 {"error":"forbidden","message":"no permission on this item"})";
  // An import makes a report and datasets: the top level is the owner's and admins' as for PUT
  // /reports/0, a folder needs edit on it.
  const std::string kTopLevel =
      R"(403 {"error":"forbidden","message":"only the owner or an admin can create reports at the top level"})";
  const ReportFileCaller callers[] = {
      {"owner", AccountRole::Owner, std::nullopt, "200", "200", "200"},
      {"admin", AccountRole::Admin, std::nullopt, "200", "200", "200"},
      {"manager with a view grant", AccountRole::Manager, AccessLevel::View, "200", kTopLevel, kNoPermission},
      {"editor without a grant", AccountRole::Editor, std::nullopt, kNoPermission, kTopLevel, kNoPermission},
      {"viewer with a view grant", AccountRole::Viewer, AccessLevel::View, "200", kTopLevel, kNoPermission},
      {"guest without a grant", AccountRole::Guest, std::nullopt, kNoPermission, kTopLevel, kNoPermission},
      {"not a member", std::nullopt, std::nullopt, kNotMember, kNotMember, kNotMember},
  };
  // Every grant before the first request: the access caches keep the catalog they read.
  for (std::uint64_t user = 21; const ReportFileCaller& c : callers) {
    if (c.report_grant) w.seed.grant_report(w.report, user, *c.report_grant);
    ++user;
  }
  const std::string file = w.exported();
  std::uint64_t user = 20;
  for (const ReportFileCaller& c : callers) {
    SCOPED_TRACE(c.name);
    ++user;
    std::vector<core::Membership> memberships;
    if (c.role) memberships.push_back(member_of(kWorkspace, *c.role));
    const Headers who = w.world.person(user, memberships);
    const auto exported = w.world.http("GET", "/v1/reports/" + std::to_string(w.report) + "/export?owner=7", who);
    EXPECT_EQ(exported.status == 200 ? "200" : shown(exported), c.export_answer);
    for (const bool into_folder : {false, true}) {
      const std::size_t before = w.reports();
      const std::string target =
          "/v1/reports/import?owner=7" + (into_folder ? "&folderId=" + std::to_string(w.folder) : std::string());
      const auto imported = w.world.http("POST", target, who, file);
      const std::string expected = into_folder ? c.folder_answer : c.import_answer;
      EXPECT_EQ(imported.status == 200 ? "200" : shown(imported), expected) << target;
      EXPECT_EQ(w.reports(), before + (expected == "200" ? 1 : 0)) << "nothing is imported where it is refused";
    }
  }
}

TEST(ReportFileTables, TheExtractorsRefuseABadPathIdAndARepeatedQueryKey) {
  ReportFileTablesWorld w;
  const Headers owner = RouteWorld::launch_key();
  EXPECT_EQ(shown(w.world.http("GET", "/v1/reports/x/export", owner)).substr(0, 44),
            "400 Failed to deserialize the path: `id`: in");
  EXPECT_EQ(w.world.http("GET", "/v1/reports/1/export?owner=7&owner=7", owner).status, 400);
  EXPECT_EQ(w.world.http("POST", "/v1/reports/import?folderId=1&folderId=1", owner, w.exported()).status, 400);
  EXPECT_EQ(w.world.http("POST", "/v1/reports/import?folderId=x", owner, w.exported()).status, 400);
  EXPECT_EQ(w.reports(), 1u);
}

TEST(ReportFileTables, AnImportWithoutOwnerGoesToTheFirstOwnedWorkspaceAndWithoutOneIsRefused) {
  ReportFileTablesWorld w;
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting needs node";
  const std::string file = w.exported();
  const Headers owns_two = w.world.person(
      30, {member_of(9, AccountRole::Viewer), member_of(kWorkspace, AccountRole::Owner), member_of(8, AccountRole::Owner)});
  EXPECT_EQ(w.world.http("POST", "/v1/reports/import", owns_two, file).status, 200);
  EXPECT_EQ(w.reports(), 2u);
  const Headers owns_none = w.world.person(31, {member_of(kWorkspace, AccountRole::Admin)});
  EXPECT_EQ(shown(w.world.http("POST", "/v1/reports/import", owns_none, file)),
            R"(403 {"error":"forbidden","message":"not a member of this tenant"})");
  EXPECT_EQ(w.reports(), 2u);
}

TEST(ReportFileTables, TheImportsAnswerIsItsGolden) {
  ReportFileTablesWorld w;
  const std::string file = w.exported();
  test::expect_golden_answer("report_imported.json",
                             w.world.http("POST", "/v1/reports/import?owner=7", RouteWorld::launch_key(), file));
}

}  // namespace
}  // namespace tabrix::api::report_file_tables_test
