// The Query Workbench in headless Chromium against the test host: a signed-in profile with library
// 7 open, the datasets "Regions" (a few sales by region) and "Big" (1,000 rows of one key, whose
// self-join makes both a script that runs for seconds and results of 100,000 rows) made through
// the local API, and a saved connection to a real PostgreSQL over TLS holding a table of 200,000
// rows. The scenario frontend/e2e/workbench.mjs runs a GROUP BY whose totals Python's sqlite3
// computes from the same rows, places unknown columns' errors, cancels the long script, scrolls
// 200,000 rows of a script and of a read through the connection (its last row as psql gives it)
// and sees the tab's session deleted as the screen goes.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "browser_scenario.hpp"
#include "library_host.hpp"
#include "shell/testing/host_process.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/postgresql_server.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace qvr::shell::browser_test {
namespace {

using tabrix::core::test::PostgreSqlServer;
using tabrix::core::test::TempFolder;

constexpr std::uint64_t kWorkbenchLibrary = LibraryHost::kLibrary;
constexpr int kBigRows = 1'000;
constexpr int kWorkbenchSourceRows = 200'000;
constexpr std::string_view kWorkbenchSourceTable = "workbench_rows";

struct Sale {
  std::string_view region;
  int amount;
};

/// The rows of "Regions": East 2, North 7 and South 5 in all.
constexpr Sale kSales[] = {{"North", 3}, {"South", 1}, {"East", 2}, {"North", 4}, {"South", 4}};

// The GROUP BY's rows as sqlite3 gives them for the same sales, one JSON array.
constexpr std::string_view kTotals = R"py(
import json, sqlite3, sys
db = sqlite3.connect(":memory:")
db.execute("CREATE TABLE regions (region TEXT, amount REAL)")
for line in open(sys.argv[1]).read().splitlines():
    sale = json.loads(line)
    db.execute("INSERT INTO regions VALUES (?, ?)", (sale["region"], sale["amount"]))
rows = db.execute("SELECT region, SUM(amount) FROM regions GROUP BY region ORDER BY region").fetchall()
print(json.dumps([[region, int(total) if total == int(total) else total] for region, total in rows]))
)py";

std::string sale_line(const Sale& sale) {
  return R"({"region":)" + test::json_text(sale.region) + R"(,"amount":)" + std::to_string(sale.amount) + "}";
}

/// The library host with its datasets "Regions" and "Big".
class WorkbenchWorld {
 public:
  WorkbenchWorld(const TempFolder& folder, PostgreSqlServer& pg) : library_(folder, pg, "Sales database") {
    const std::string regions =
        library_.made_dataset("Regions", R"([{"name":"region","type":"text"},{"name":"amount","type":"number"}])");
    std::string lines;
    for (const Sale& sale : kSales) lines += sale_line(sale) + "\n";
    LibraryHost::expect_ok(
        library_.api("POST", "datasets/" + regions + "/import?importId=regions", std::move(lines), "application/x-ndjson"));
    const std::string big = library_.made_dataset("Big", R"([{"name":"k","type":"number"},{"name":"a","type":"number"}])");
    std::string rows;
    for (int i = 0; i < kBigRows; ++i) rows += R"({"k":1,"a":)" + std::to_string(i) + "}\n";
    LibraryHost::expect_ok(
        library_.api("POST", "datasets/" + big + "/import?importId=big", std::move(rows), "application/x-ndjson"));
  }

  test::HostProcess& host() { return library_.host(); }

 private:
  LibraryHost library_;
};

TEST(WorkbenchScreen, RunsAGroupByPlacesErrorsCancelsALongScriptScrollsBigResultsAndReadsAndEndsItsSession) {
  if (const auto missing = missing_browser_program()) GTEST_SKIP() << "needs " << *missing;
  if (!tabrix::core::test::has_program("python3")) GTEST_SKIP() << "needs python3";
  std::vector<std::string> sales;
  for (const Sale& sale : kSales) sales.push_back(sale_line(sale));
  const auto totals = tabrix::core::test::python_output(kTotals, sales);
  ASSERT_TRUE(totals) << "sqlite3 could not total the sales";
  EXPECT_EQ(*totals, "[[\"East\", 2], [\"North\", 7], [\"South\", 5]]\n");

  if (!PostgreSqlServer::installed()) GTEST_SKIP() << PostgreSqlServer::missing_message();
  PostgreSqlServer& pg = PostgreSqlServer::tls();
  const std::string table = "public." + std::string(kWorkbenchSourceTable);
  pg.sql_or_throw("DROP TABLE IF EXISTS " + table + ";\nCREATE TABLE " + table +
                  " AS SELECT g AS id, 'row ' || g AS label FROM generate_series(1, " + std::to_string(kWorkbenchSourceRows) +
                  ") AS g;");
  const std::string printed = pg.sql_or_throw("SELECT id, label FROM " + table + " ORDER BY id DESC LIMIT 1;");
  const std::string last = printed.substr(0, printed.find('\n'));
  const std::size_t bar = last.find('|');
  ASSERT_NE(bar, std::string::npos) << printed;

  TempFolder folder;
  WorkbenchWorld world(folder, pg);
  const std::string context = host_context(
      world.host(), R"(,"owner":)" + std::to_string(kWorkbenchLibrary) + R"(,"totals":)" + *totals +
                        R"(,"source":{"connection":"pg","table":)" + test::json_text(table) + R"(,"rows":)" +
                        std::to_string(kWorkbenchSourceRows) + R"(,"last":[)" + test::json_text(last.substr(0, bar)) + "," +
                        test::json_text(last.substr(bar + 1)) + "]}");
  // The address of each Workbench window the shell makes goes to the scenario, which opens it as
  // the new window.
  ScenarioHooks hooks;
  hooks.on_host = [](const std::string& line, const ScenarioHooks::Tell& tell) {
    auto parsed = tabrix::core::json::parse_value(line);
    const auto* object = parsed && parsed->if_object() ? parsed->if_object() : nullptr;
    if (object == nullptr || object->find_text("action") != "make_window") return;
    const auto label = object->find_text("label");
    if (const auto url = object->find_text("url"); url && label && label->starts_with("workbench-")) tell(*url);
  };
  const ScenarioVerdict verdict = run_scenario("workbench", context, world.host(), std::chrono::seconds(240), hooks);
  expect_verdict(verdict, 12);
  EXPECT_EQ(world.host().finish(), 0);
}

}  // namespace
}  // namespace qvr::shell::browser_test
