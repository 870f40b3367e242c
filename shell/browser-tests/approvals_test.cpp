// The Approvals screen and the records' write-back in headless Chromium against the test host: a
// signed-in profile with library 7 open, a connection of the library to a real PostgreSQL over
// TLS (its password in the file credential store), and a dataset of the library whose write
// action updates a table of that server. The scenario frontend/e2e/approvals.mjs saves a text the
// scanner flags and approves it as shown, reviews and approves the action, and sends two edited
// rows, first before the action is approved (the run fails and writes nothing) and then after
// (the run is done with two rows written), then takes the approvals back and deletes the text.
// Python's hashlib gives the text's hash the page must show and send; psql reads the table before
// and after.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser_scenario.hpp"
#include "library_host.hpp"
#include "shell/testing/host_process.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/postgresql_server.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace qvr::shell::browser_test {
namespace {

using tabrix::core::test::PostgreSqlServer;
using tabrix::core::test::TempFolder;

constexpr std::string_view kTable = "approvals_screen_prices";
constexpr std::string_view kActionId = "a11c0de5a11c0de5a11c0de5a11c0de5";
/// A read the scanner does not refuse but wants reviewed: an OR that is always true.
constexpr std::string_view kFlaggedText = "SELECT id, price FROM approvals_screen_prices WHERE price > 1 OR 1=1";

/// The host with library 7 open for "Ann", the connection "pg" of the library and the dataset
/// "Prices" (ids 1 to 3, priced 10, 20, 30) whose action "Update price" writes the table by id.
class ApprovalsWorld {
 public:
  ApprovalsWorld(const TempFolder& folder, PostgreSqlServer& pg) : library_(folder, pg, "Prices database") {
    dataset_ = library_.made_dataset("Prices", R"([{"name":"id","type":"number"},{"name":"price","type":"number"},)"
                                               R"({"name":"note","type":"text"}])");
    expect_ok(library_.api("PUT", "datasets/" + dataset_ + "/writeback", R"({"keyFields":["id"],"actions":[]})"));
    expect_ok(library_.api("PUT", "datasets/" + dataset_ + "/writeback/external",
                           R"({"action":{"actionId":")" + std::string(kActionId) +
                               R"(","name":"Update price","operation":"update","target":{"kind":"table",)"
                               R"("connectionId":"pg","object":{"name":"public.)" + std::string(kTable) +
                               R"(","type":"table"}},"keys":["id"],"bindings":[)"
                               R"({"parameter":"price","source":"new","field":"price"},)"
                               R"({"parameter":"id","source":"key","field":"id"}]}})"));
    expect_ok(library_.api("POST", "datasets/" + dataset_ + "/commit",
                           R"({"operations":[{"operationId":"p1","fields":{"id":1,"price":10,"note":"a"}},)"
                           R"({"operationId":"p2","fields":{"id":2,"price":20,"note":"b"}},)"
                           R"({"operationId":"p3","fields":{"id":3,"price":30,"note":"c"}}]})"));
  }

  [[nodiscard]] std::string context(const std::string& text_hash) const {
    return host_context(library_.host(),
                        R"(,"owner":)" + std::to_string(LibraryHost::kLibrary) +
                            R"(,"connectionId":"pg","connectionName":"Prices database","dataset":{"id":)" + dataset_ +
                            R"(,"name":"Prices"},"action":{"id":")" + std::string(kActionId) +
                            R"(","name":"Update price","object":"public.)" + std::string(kTable) +
                            R"("},"text":{"name":"Flagged read","body":)" + test::json_text(kFlaggedText) +
                            R"(,"hash":")" + text_hash + R"("},"edits":[{"id":1,"price":111},{"id":2,"price":222}])");
  }

  test::HostProcess& host() { return library_.host(); }

 private:
  static void expect_ok(const std::string& answer) { LibraryHost::expect_ok(answer); }

  LibraryHost library_;
  std::string dataset_ = "0";
};

TEST(ApprovalsScreen, ApprovesATextAsShownAndAnActionAsReviewedThenWritesTwoEditedRowsToTheSource) {
  if (const auto missing = missing_browser_program()) GTEST_SKIP() << "needs " << *missing;
  if (!PostgreSqlServer::installed()) GTEST_SKIP() << PostgreSqlServer::missing_message();
  if (!tabrix::core::test::has_program("python3")) GTEST_SKIP() << "needs python3";
  PostgreSqlServer& pg = PostgreSqlServer::tls();
  pg.sql_or_throw("DROP TABLE IF EXISTS public." + std::string(kTable) + ";\nCREATE TABLE public." +
                  std::string(kTable) + " (id integer PRIMARY KEY, price integer, note text);\nINSERT INTO public." +
                  std::string(kTable) + " SELECT i, i * 10, '' FROM generate_series(1, 3) AS i;");
  ASSERT_EQ(price_rows(pg, kTable), "1=10,2=20,3=30");
  const std::vector<std::string> text{std::string(kFlaggedText)};
  const auto hashed = tabrix::core::test::python_output(
      "import hashlib, sys\nprint(hashlib.sha256(open(sys.argv[1]).read().splitlines()[0].encode()).hexdigest())\n",
      text);
  ASSERT_TRUE(hashed) << "Python gave no hash";
  const std::string hash = hashed->substr(0, hashed->find('\n'));
  ASSERT_EQ(hash.size(), 64u);

  TempFolder folder;
  ApprovalsWorld world(folder, pg);
  const ScenarioVerdict verdict = run_scenario("approvals", world.context(hash), world.host());
  expect_verdict(verdict, 10);
  EXPECT_EQ(price_rows(pg, kTable), "1=111,2=222,3=30") << "the two edited rows, as psql reads them";
  EXPECT_EQ(world.host().finish(), 0);
}

}  // namespace
}  // namespace qvr::shell::browser_test
