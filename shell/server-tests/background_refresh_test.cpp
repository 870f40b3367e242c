// The background runner on a manual clock and the tray's "Refresh now", both against the process's
// PostgreSQL: when passes run, which tenant comes first, what the settings keep and when they are
// written, and what the tooltip says.
#include "shell/background/background_refresh.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fstream>
#include <string>
#include <vector>

#include "background_world.hpp"
#include "psql_session.hpp"
#include "qvr-desktop-core/refresh/refresh_runner.hpp"
#include "sales_source.hpp"
#include "shell/background/tray_tooltip.hpp"

namespace qvr::shell::background_refresh_test {
namespace {

namespace core = tabrix::core;
using std::chrono::seconds;
using test::BackgroundWorld;
using test::kLibrary;
using test::PsqlSession;
using tabrix::core::test::PostgreSqlServer;

constexpr std::uint64_t kComputer = core::kComputerTenant;
constexpr auto kLimit = std::chrono::seconds(60);

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

ino_t inode_of(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::vector<std::string> tooltips(testing::FakeAppHandle& handle) {
  std::vector<std::string> texts;
  for (const testing::FakeAction& entry : handle.log_of("tooltip")) texts.push_back(entry.detail);
  return texts;
}

TEST(BackgroundRefresh, PassesRunAt15SecondsThen60SecondsAfterEachEndsTheComputerFirst) {
  if (!PostgreSqlServer::installed()) GTEST_SKIP() << PostgreSqlServer::missing_message();
  PostgreSqlServer& pg = PostgreSqlServer::tls();
  test::sales_source_table(pg, "background_computer", 3);
  test::sales_source_table(pg, "background_library", 4);
  BackgroundWorld world;
  const std::uint64_t mine = world.kept_dataset(kComputer, "background_computer", true);
  const std::uint64_t theirs = world.kept_dataset(kLibrary, "background_library", true);

  // The local API's own timers wait on the clock too, with deadlines past this test's minutes.
  const std::size_t others = world.clock().waiting();
  boost::asio::co_spawn(world.io(), run_background_refresh(world.app(), world.shared_clock(), world.stop_token()),
                        boost::asio::detached);
  world.settle();
  ASSERT_EQ(world.clock().waiting(), others + 1) << "the runner waits for its first pass";
  world.clock().advance(seconds(14));
  EXPECT_EQ(world.clock().waiting(), others + 1) << "no pass before 15 s";
  world.clock().advance(seconds(1));
  ASSERT_TRUE(world.handle().wait_for_entries("tooltip", 1, kLimit));
  world.settle();
  EXPECT_EQ(world.runs_of(kComputer, mine).size(), 1u);
  EXPECT_EQ(world.runs_of(kLibrary, theirs).size(), 1u);
  EXPECT_EQ(tooltips(world.handle()), std::vector<std::string>{std::string(kTooltipStaysInTray)});
  EXPECT_TRUE(world.desktop().is_scheduled_library(kLibrary));
  EXPECT_FALSE(world.desktop().is_scheduled_library(kComputer)) << "the computer tenant never enters the set";
  EXPECT_EQ(world.desktop().background_settings().scheduled_libraries, 1u);
  const std::string settings = file_bytes(world.settings_file());
  const ino_t settings_inode = inode_of(world.settings_file());

  // The second pass finds the computer's table held and waits at its lock while the clock moves a
  // minute on: the library, visited after the computer, has not been read meanwhile.
  PsqlSession locker(pg);
  ASSERT_EQ(locker.run("BEGIN; LOCK TABLE public.background_computer IN ACCESS EXCLUSIVE MODE; \\warn locked"), "locked");
  // From here on the local API's own timers (its maintenance pass every 30 s) fall due as the
  // clock moves, and one that is running is not waiting: the count of waits no longer tells the
  // runner's, the passes it starts do.
  world.clock().advance(seconds(59));
  world.settle();
  EXPECT_EQ(tooltips(world.handle()).size(), 1u) << "the pause is 60 s after the pass ended";
  EXPECT_EQ(world.runs_of(kComputer, mine).size(), 1u) << "the pause is 60 s after the pass ended";
  world.clock().advance(seconds(1));
  const std::string waiting = "FROM pg_locks WHERE relation = 'public.background_computer'::regclass AND NOT granted";
  ASSERT_EQ(locker.run("DO $$ BEGIN FOR i IN 1..3000 LOOP EXIT WHEN EXISTS (SELECT 1 " + waiting +
                       "); PERFORM pg_sleep(0.01); END LOOP; END $$; \\warn reading"),
            "reading");
  EXPECT_EQ(world.runs_of(kLibrary, theirs).size(), 1u) << "the computer tenant comes first";
  world.clock().advance(seconds(60));
  EXPECT_EQ(locker.run("COMMIT; \\warn released"), "released");
  ASSERT_TRUE(world.handle().wait_for_entries("tooltip", 2, kLimit));
  world.settle();
  EXPECT_EQ(world.runs_of(kComputer, mine).size(), 2u);
  EXPECT_EQ(world.runs_of(kLibrary, theirs).size(), 2u);

  // The held pass ended a minute late; the next comes 60 s after that end, not after its start.
  world.clock().advance(seconds(59));
  world.settle();
  EXPECT_EQ(tooltips(world.handle()).size(), 2u) << "a slow pass shifts the next";
  world.clock().advance(seconds(1));
  ASSERT_TRUE(world.handle().wait_for_entries("tooltip", 3, kLimit));
  world.settle();
  EXPECT_EQ(world.runs_of(kComputer, mine).size(), 3u);
  EXPECT_EQ(file_bytes(world.settings_file()), settings) << "the set did not change, so nothing was saved";
  EXPECT_EQ(inode_of(world.settings_file()), settings_inode);

  // The library's last schedule removed: it leaves the set at the next pass and the tooltip falls
  // back, since no other open library has one.
  world.change_binding(kLibrary, theirs, [](core::DatasetBinding& binding) { binding.refresh_schedule.reset(); });
  world.clock().advance(seconds(60));
  ASSERT_TRUE(world.handle().wait_for_entries("tooltip", 4, kLimit));
  EXPECT_FALSE(world.desktop().is_scheduled_library(kLibrary));
  EXPECT_NE(inode_of(world.settings_file()), settings_inode) << "the changed set was saved";
  const std::vector<std::string> expected = {std::string(kTooltipStaysInTray), std::string(kTooltipStaysInTray),
                                             std::string(kTooltipStaysInTray), std::string(kTooltipIdle)};
  EXPECT_EQ(tooltips(world.handle()), expected);
  EXPECT_EQ(world.runs_of(kComputer, mine).size(), 4u) << "the computer's own dataset still runs";
}

TEST(BackgroundRefresh, APassWithNoLibraryOpenSetsTheIdleTooltip) {
  if (!PostgreSqlServer::installed()) GTEST_SKIP() << PostgreSqlServer::missing_message();
  BackgroundWorld world;
  world.app()->local_api->close_library(kLibrary);
  world.desktop().set_scheduled_library(kLibrary, true);
  desktop::RefreshTables tables;
  auto services = app_refresh_services(*world.app(), world.shared_clock());
  world.run(background_refresh_pass(world.app(), *services, tables));
  EXPECT_EQ(tooltips(world.handle()), std::vector<std::string>{std::string(kTooltipIdle)});
}

struct RefreshNowCase {
  const char* name;
  /// Tables in the computer tenant and in the library, each a scheduled kept copy.
  std::vector<std::string> computer;
  std::vector<std::string> library;
  /// Of those, the ones whose table is dropped before "Refresh now".
  std::vector<std::string> dropped;
  /// Datasets that must not count: a kept copy without a schedule, a scheduled read-through and a
  /// scheduled gateway dataset.
  bool uncounted = false;
  const char* tooltip;
};

TEST(RefreshNow, TellsWhatItRefreshedInItsTooltip) {
  if (!PostgreSqlServer::installed()) GTEST_SKIP() << PostgreSqlServer::missing_message();
  PostgreSqlServer& pg = PostgreSqlServer::tls();
  const std::vector<RefreshNowCase> cases = {
      {"nothing scheduled", {}, {}, {}, true, "Quorvia: no library on this computer has a scheduled refresh"},
      {"one", {}, {"now_one"}, {}, true, "Quorvia: refreshed 1 scheduled dataset"},
      {"three over both tenants", {"now_a", "now_b"}, {"now_c"}, {}, false, "Quorvia: refreshed 3 scheduled datasets"},
      {"two of five fail",
       {"now_f1", "now_f2"},
       {"now_f3", "now_f4", "now_f5"},
       {"now_f2", "now_f4"},
       false,
       "Quorvia: 2 of 5 scheduled refreshes failed; the library's run log says why"},
  };
  for (const RefreshNowCase& c : cases) {
    SCOPED_TRACE(c.name);
    BackgroundWorld world;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> made;
    for (const auto& [tenant, tables] : {std::pair{kComputer, c.computer}, std::pair{kLibrary, c.library}}) {
      for (const std::string& table : tables) {
        test::sales_source_table(pg, table, 5);
        made.emplace_back(tenant, world.kept_dataset(tenant, table, true));
      }
    }
    if (c.uncounted) {
      test::sales_source_table(pg, "now_uncounted", 2);
      (void)world.kept_dataset(kLibrary, "now_uncounted", false);
      const std::uint64_t live = world.kept_dataset(kLibrary, "now_uncounted", true);
      world.change_binding(kLibrary, live, [](core::DatasetBinding& b) { b.mode = core::BindingMode::ReadThrough; });
      const std::uint64_t gateway = world.kept_dataset(kComputer, "now_uncounted", true);
      world.change_binding(kComputer, gateway, [](core::DatasetBinding& b) {
        std::get<core::QuerySource>(*b.source).connection = core::GatewayConnection{42, false};
      });
    }
    for (const std::string& table : c.dropped) pg.sql_or_throw("DROP TABLE public." + table + ";");

    desktop::RefreshTables tables;
    world.run(refresh_now(world.app(), tables));
    EXPECT_EQ(tooltips(world.handle()), (std::vector<std::string>{std::string(kTooltipRefreshing), c.tooltip}));
    std::size_t failed_runs = 0;
    for (const auto& [tenant, dataset] : made) {
      const auto runs = world.runs_of(tenant, dataset);
      EXPECT_EQ(runs.size(), 1u) << tenant << "/" << dataset;
      for (const core::RunLog& entry : runs) failed_runs += entry.outcome == core::RunOutcome::Failed ? 1 : 0;
    }
    EXPECT_EQ(failed_runs, c.dropped.size()) << "each failure is in its run log";
  }
}

TEST(RefreshNow, AConnectionThatCameWithAReportFileIsNotReadAndCountsAsFailed) {
  if (!PostgreSqlServer::installed()) GTEST_SKIP() << PostgreSqlServer::missing_message();
  PostgreSqlServer& pg = PostgreSqlServer::tls();
  test::sales_source_table(pg, "now_carried", 3);
  test::sales_source_table(pg, "now_plain", 3);
  BackgroundWorld world;
  const std::uint64_t carried = world.kept_dataset(kLibrary, "now_carried", true);
  const std::uint64_t plain = world.kept_dataset(kComputer, "now_plain", true);
  world.desktop().carried_connections().note(kLibrary, "pg");

  desktop::RefreshTables tables;
  world.run(refresh_now(world.app(), tables));
  EXPECT_EQ(tooltips(world.handle()),
            (std::vector<std::string>{std::string(kTooltipRefreshing),
                                      "Quorvia: 1 of 2 scheduled refreshes failed; the library's run log says why"}));
  const auto runs = world.runs_of(kLibrary, carried);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].outcome, core::RunOutcome::Refused);
  EXPECT_EQ(runs[0].message, desktop::carried_connection_refused_message());
  ASSERT_EQ(world.runs_of(kComputer, plain).size(), 1u);
  EXPECT_EQ(world.runs_of(kComputer, plain)[0].outcome, core::RunOutcome::Ok);

  world.handle().clear_log();
  world.run(refresh_now(world.app(), tables));
  EXPECT_EQ(world.runs_of(kLibrary, carried).size(), 1u) << "one refused run a day";
  EXPECT_EQ(tooltips(world.handle()).back(), "Quorvia: 1 of 2 scheduled refreshes failed; the library's run log says why");
}

}  // namespace
}  // namespace qvr::shell::background_refresh_test
