#pragma once
// The world of the report list's tests: four workspaces seen by person 5, Ann, who owns 9 and 7
// (in that token order), is a viewer of 8 and reaches 10 through `tenants` only (listing 7 there
// too):
// - 7: "Board" (reads Sales and Ledger, Ledger twice in its catalog list; Ledger forbids public
//   reports; opened once), "Print" (printable) and "Gone" (deleted);
// - 8: "Plan", granted view to Ann and manage to user 6 (a manager there), with a public link
//   holding a token and a recipient; "Other", granted to nobody; "Shelf" in folder "Team", which
//   grants edit to group "Readers" of Ann;
// - 9: "Nine";
// - 10: "Ten", granted edit to Ann by user 3.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "routes/route_world.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-engine/catalog/activity.hpp"
#include "tabrix-engine/reports/report_changes.hpp"

namespace tabrix::api::test::report_list {

inline constexpr std::uint64_t kAnn = 5;
inline constexpr std::uint64_t kPlanManager = 6;

struct ListWorld {
  ListWorld() {
    using namespace std::chrono_literals;
    Seed seven(world, 7, 1);
    sales = seven.dataset("Sales", {"Region:text"});
    ledger = seven.dataset("Ledger", {"Region:text"});
    board = seven.report("Board", {sales, ledger});
    print = seven.report("Print");
    gone = seven.report("Gone");
    EXPECT_TRUE(world.run(engine::delete_report(*world.state.engine, 7, gone, 1)));
    seven.catalog([&](core::Catalog& c) {
      c.datasets.at(ledger).binding.allow_public_reports = false;
      c.reports.at(board).dataset_ids = {ledger, sales, ledger};
      c.reports.at(print).kind = "printable";
    });
    world.engine_clock->advance(1500ms);
    const core::LatestTimes opened{{board, now()}};
    const core::LatestTimes no_datasets;
    EXPECT_TRUE(world.run(engine::record_opens(*world.state.engine, 7, opened, no_datasets)));

    Seed eight(world, 8, 1);
    plan = eight.report("Plan");
    other = eight.report("Other");
    team = eight.folder("Team");
    shelf = eight.report("Shelf", {}, team);
    readers = eight.group("Readers", {kAnn});
    eight.grant_report(plan, kAnn, core::AccessLevel::View);
    eight.grant_report(plan, kPlanManager, core::AccessLevel::Manage);
    eight.grant_folder(team, readers, core::AccessLevel::Edit, true);
    eight.catalog([&](core::Catalog& c) {
      core::PublicLink link;
      link.enabled = true;
      link.set_by = 1;
      link.set_at = now();
      link.token = std::string(43, 'L');
      link.created_by = 1;
      link.created_at = now();
      link.recipients.emplace(std::string(12, 'T'), core::LinkRecipient{"Bea", 1, now(), std::nullopt, std::nullopt, 0});
      c.reports.at(plan).public_link = link;
    });

    nine = Seed(world, 9, kAnn).report("Nine");
    ten = Seed(world, 10, 1).report("Ten");
    Seed(world, 10, 3).grant_report(ten, kAnn, core::AccessLevel::Edit);
  }

  [[nodiscard]] core::UtcDateTime now() const {
    return core::UtcDateTime::from_sys_time(
        std::chrono::time_point_cast<std::chrono::nanoseconds>(world.engine_clock->wall_now()));
  }

  /// Ann's session.
  Headers ann() {
    return world.person(kAnn,
                        {member_of(9, core::AccountRole::Owner), member_of(8, core::AccountRole::Viewer),
                         member_of(7, core::AccountRole::Owner)},
                        {10, 7});
  }

  /// GET "/v1/reports{query}" over HTTP.
  core::test::HttpAnswer list(const Headers& headers, const std::string& query = "") {
    return world.http("GET", "/v1/reports" + query, headers);
  }

  RouteWorld world;
  std::uint64_t sales = 0, ledger = 0, board = 0, print = 0, gone = 0;
  std::uint64_t plan = 0, other = 0, team = 0, shelf = 0, readers = 0;
  std::uint64_t nine = 0, ten = 0;
};

/// The entries of a list answer, each as "ownerId/reportId mode" and, where the entry has them,
/// " via grantedBy viaGroupId" (JSON texts), in the answer's order.
inline std::vector<std::string> listed(const std::string& body) {
  std::vector<std::string> out;
  const auto parsed = core::json::parse_value(body);
  const core::json::Array* entries = parsed ? parsed->if_array() : nullptr;
  EXPECT_NE(entries, nullptr) << body;
  if (entries == nullptr) return out;
  for (const core::json::Value& entry : *entries) {
    const core::json::Object& e = *entry.if_object();
    std::string line = core::json::to_compact(*e.find("ownerId")) + "/" + core::json::to_compact(*e.find("reportId")) +
                       " " + std::string(e.find_text("mode").value_or(""));
    if (const core::json::Value* via = e.find("via"))
      line += " " + core::json::to_compact(*via) + " " + core::json::to_compact(*e.find("grantedBy")) + " " +
              core::json::to_compact(*e.find("viaGroupId"));
    out.push_back(std::move(line));
  }
  return out;
}

}  // namespace tabrix::api::test::report_list
