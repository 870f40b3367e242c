// The refresh loop's pass in this process, on the manual clock of the runtime and the engine, over
// the local API: a kept copy of a PostgreSQL table refreshed every minute in the computer tenant
// and in an open library, the rows inserted meanwhile landing at the next pass, the run log and
// refresh state recorded, and the settings naming only the library as scheduled.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "scheduled_refresh_world.hpp"

namespace tabrix::server {
namespace scheduled_refresh_testing {

/// What both tenants must show after the second pass.
void expect_second_pass(ScheduledRefreshWorld& w, std::uint64_t tenant, std::uint64_t dataset,
                        const std::string& table, const std::vector<core::RunLog>& runs) {
  ASSERT_EQ(runs.size(), 2u);
  const core::RunLog& newest = runs[0];
  EXPECT_EQ(newest.kind, core::RunKind::Refresh);
  EXPECT_EQ(newest.source, "query");
  EXPECT_EQ(newest.user_id, 0u);
  EXPECT_EQ(newest.outcome, core::RunOutcome::Ok) << newest.message;
  EXPECT_EQ(newest.mode, core::ReloadMode::Replace);
  EXPECT_EQ(newest.row_count, 1500u);
  EXPECT_EQ(newest.message, "Refreshed on its schedule");
  const core::RefreshState state = w.refresh_state(tenant, dataset);
  EXPECT_EQ(state.last_status, core::RefreshStatus::Ok);
  EXPECT_EQ(state.last_rows, 1500u);
  EXPECT_FALSE(state.claim);
  // Only the time the script took is left out of the comparison; the version is the one after both refreshes.
  EXPECT_EQ(w.qvql_answer(tenant, "SELECT COUNT(*) AS [n] FROM [" + table + "]"),
            "200 {\"event\":\"batchStart\",\"batch\":1,\"line\":1}\n"
            "{\"event\":\"resultStart\",\"set\":1,\"columns\":[{\"name\":\"n\",\"type\":\"number\",\"source\":null}]}\n"
            "[1500.0]\n"
            "{\"event\":\"resultEnd\",\"set\":1,\"rows\":1,\"truncated\":false}\n"
            "{\"event\":\"message\",\"text\":\"(1 row affected)\"}\n"
            "{\"event\":\"done\",\"elapsedMs\":_,\"versions\":{\"" + std::to_string(dataset) + "\":3}}\n");
}

TEST(ScheduledRefreshLoop, TheComputerTenantsDatasetIsRefreshedAtOnceAndEveryMinuteAfter) {
  if (!PostgreSqlServer::installed()) GTEST_SKIP() << PostgreSqlServer::missing_message();
  scheduled_refresh_table("loop_computer", 1, 1000);
  ScheduledRefreshWorld w;
  w.put_connection(core::kComputerTenant, 0);
  const std::uint64_t dataset = w.scheduled_dataset(core::kComputerTenant, "loop_computer");

  auto runs = w.pass_after(desktop::kFirstRefreshPassDelay, core::kComputerTenant, dataset);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].outcome, core::RunOutcome::Ok) << runs[0].message;
  EXPECT_EQ(runs[0].row_count, 1000u);
  EXPECT_EQ(w.pass_after(std::chrono::seconds(30), core::kComputerTenant, dataset).size(), 1u) << "not due yet";

  scheduled_refresh_table("loop_computer", 1001, 1500);
  runs = w.pass_after(std::chrono::seconds(30), core::kComputerTenant, dataset);
  expect_second_pass(w, core::kComputerTenant, dataset, "loop_computer", runs);
  EXPECT_TRUE(w.state->settings().scheduled_libraries.empty()) << "the computer tenant is no library";
}

TEST(ScheduledRefreshLoop, AnOpenLibrarysDatasetIsRefreshedAndTheLibraryCountsAsScheduled) {
  if (!PostgreSqlServer::installed()) GTEST_SKIP() << PostgreSqlServer::missing_message();
  scheduled_refresh_table("loop_library", 1, 1000);
  ScheduledRefreshWorld w;
  core::Identity profile;
  profile.user_id = 42;
  profile.name = "Ann";
  core::WorkspaceAccess sales;
  sales.workspace_id = 7;
  sales.name = "Sales";
  sales.role = core::AccountRole::Owner;
  profile.workspaces = {sales};
  w.state->identity_set(profile);
  ASSERT_TRUE(run_on(w.io, w.local->open_library("Sales", w.folder.path() / "library7", 7)));
  w.put_connection(7, w.state->current_account_number());
  const std::uint64_t dataset = w.scheduled_dataset(7, "loop_library");

  auto runs = w.pass_after(desktop::kFirstRefreshPassDelay, 7, dataset);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].row_count, 1000u) << runs[0].message;
  scheduled_refresh_table("loop_library", 1001, 1500);
  runs = w.pass_after(desktop::kRefreshPassPause, 7, dataset);
  expect_second_pass(w, 7, dataset, "loop_library", runs);
  EXPECT_EQ(w.state->settings().scheduled_libraries, (std::set<std::uint64_t>{7}));
}

}  // namespace scheduled_refresh_testing
}  // namespace tabrix::server
