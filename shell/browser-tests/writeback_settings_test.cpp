// A dataset's write-back settings as a new user meets them, in headless Chromium against the test
// host: library 7 open for "Ann", its connection "pg" to a real PostgreSQL over TLS, and a dataset
// kept from a table of that server, read once, with no write-back settings at all. The scenario
// frontend/e2e/writeback_settings.mjs goes from the dataset's screen to its write-back settings,
// sets the key field and defines a table action there by clicks and typing (a form lacking its
// table refused first), reviews and approves the action on Approvals, edits a price on the
// dataset's screen and sends it; psql reads the row back (the scenario asks for it), the screen
// says the source changed and "Refresh now" reads the new price into the dataset; the key fields
// saved again keep the action, which is then changed in place and removed.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "browser_scenario.hpp"
#include "library_host.hpp"
#include "shell/testing/host_process.hpp"
#include "tabrix-testing/display_rig.hpp"
#include "tabrix-testing/postgresql_server.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace qvr::shell::browser_test {
namespace {

using tabrix::core::test::PostgreSqlServer;
using tabrix::core::test::TempFolder;

constexpr std::string_view kPricesTable = "writeback_settings_prices";

/// The host with library 7 open, connection "pg" and the dataset "Prices copy" kept from the
/// table, its rows read once.
class SettingsWorld {
 public:
  SettingsWorld(const TempFolder& folder, PostgreSqlServer& pg) : library_(folder, pg, "Prices database") {
    dataset_ = library_.made_dataset("Prices copy", R"([{"name":"id","type":"number"},{"name":"price","type":"number"},)"
                                                    R"({"name":"note","type":"text"}])");
    library_.keep_from_table(dataset_, kPricesTable, {"id", "price", "note"});
    LibraryHost::expect_ok(library_.host().ipc("library_refresh_run", R"({"workspaceId":7,"datasetId":)" + dataset_ +
                                                                          R"(,"everything":false})"));
  }

  [[nodiscard]] std::string context() const {
    return host_context(library_.host(),
                        R"(,"owner":)" + std::to_string(LibraryHost::kLibrary) +
                            R"(,"connectionId":"pg","connectionName":"Prices database","dataset":{"id":)" + dataset_ +
                            R"(,"name":"Prices copy"},"table":"public.)" + std::string(kPricesTable) +
                            R"(","action":"Update price","edit":{"id":2,"price":222},"artifacts":)" +
                            test::json_text(tabrix::core::test::test_artifacts_folder().string()));
  }

  test::HostProcess& host() { return library_.host(); }

 private:
  LibraryHost library_;
  std::string dataset_ = "0";
};

TEST(WritebackSettingsScreen, DefinesATableActionThatIsApprovedSentAndReadBackAfterRefreshNow) {
  if (const auto missing = missing_browser_program()) GTEST_SKIP() << "needs " << *missing;
  if (!PostgreSqlServer::installed()) GTEST_SKIP() << PostgreSqlServer::missing_message();
  PostgreSqlServer& pg = PostgreSqlServer::tls();
  pg.sql_or_throw("DROP TABLE IF EXISTS public." + std::string(kPricesTable) + ";\nCREATE TABLE public." +
                  std::string(kPricesTable) + " (id integer PRIMARY KEY, price integer, note text);\nINSERT INTO public." +
                  std::string(kPricesTable) + " SELECT i, i * 10, 'n' || i FROM generate_series(1, 3) AS i;");
  ASSERT_EQ(price_rows(pg, kPricesTable), "1=10,2=20,3=30");

  TempFolder folder;
  SettingsWorld world(folder, pg);
  ScenarioHooks hooks;
  // The scenario asks for the table as psql reads it once the run is done.
  hooks.on_node = [&pg](const std::string& line, const ScenarioHooks::Tell& tell) {
    if (line == "E2E TABLE ROWS") tell(price_rows(pg, kPricesTable));
  };
  const ScenarioVerdict verdict =
      run_scenario("writeback_settings", world.context(), world.host(), std::chrono::seconds(240), hooks);
  expect_verdict(verdict, 10);
  EXPECT_EQ(price_rows(pg, kPricesTable), "1=10,2=222,3=30") << "the edited row, as psql reads it";
  EXPECT_EQ(world.host().finish(), 0);
}

}  // namespace
}  // namespace qvr::shell::browser_test
