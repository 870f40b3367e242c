// The Datasets screen in headless Chromium against the test host: a signed-in profile with library
// 7 open, its datasets made through the local API (1,250 records of 10 fields, one named as
// markup, one kept from a table of a real PostgreSQL over TLS), and the scenario
// frontend/e2e/datasets.mjs paging the records (also through a read held until the steps shut),
// reading the history after an edit, refreshing the kept copy and meeting the API's refusals.
// Python's http.client reads page 3 of the records route by its cursors and psql counts the
// source table, so the page's values are checked against outside readers.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "browser_scenario.hpp"
#include "library_host.hpp"
#include "shell/testing/host_process.hpp"
#include "shell/testing/postgres_connection.hpp"
#include "tabrix-core/source/connection.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/postgresql_server.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace qvr::shell::browser_test {
namespace {

using tabrix::core::test::PostgreSqlServer;
using tabrix::core::test::TempFolder;

constexpr std::uint64_t kLibrary = 7;
constexpr int kRecords = 1'250;
constexpr int kSourceRows = 6;
constexpr std::string_view kSourceTable = "datasets_screen_sales";
constexpr std::string_view kHostileName = "<img src=x onerror=alert(1)>";

/// The ten fields of the paged dataset, as PUT "/datasets/0" takes them.
constexpr std::string_view kPagedFields =
    R"([{"name":"id","type":"number"},{"name":"region","type":"text"},{"name":"product","type":"text"},)"
    R"({"name":"quantity","type":"number"},{"name":"price","type":"number"},{"name":"channel","type":"text"},)"
    R"({"name":"rep","type":"text"},{"name":"week","type":"number"},{"name":"note","type":"text"},)"
    R"({"name":"score","type":"number"}])";

/// Row `i` of the paged dataset as an NDJSON line; some notes are left out. Page 3's prices have
/// seven characters, more than a column's equal share of the table at 1024 pixels holds.
std::string paged_row(int i) {
  std::string line = R"({"id":)" + std::to_string(i) + R"(,"region":"r)" + std::to_string(i % 5) +
                     R"(","product":"p)" + std::to_string(i % 17) + R"(","quantity":)" + std::to_string(i % 9) +
                     R"(,"price":)" + std::to_string(i) + ".25" + R"(,"channel":")" + (i % 2 == 0 ? "web" : "shop") +
                     R"(","rep":"rep )" + std::to_string(i % 7) + R"(","week":)" + std::to_string(1 + i % 52);
  if (i % 11 != 0) line += R"(,"note":"n)" + std::to_string(i) + "\"";
  return line + R"(,"score":)" + std::to_string((i * 37) % 101) + "}\n";
}

// Follows the records route's cursors with pages of 500 at the version the first page read and
// prints page 3's first row and its row count, one a line.
constexpr std::string_view kPageThree = R"(
import http.client, json, sys
port, key, origin, dataset, owner = open(sys.argv[1]).read().splitlines()
conn = http.client.HTTPConnection("127.0.0.1", int(port))
cursor, version = 0, None
for page in range(3):
    path = f"/v1/datasets/{dataset}/records?owner={owner}&limit=500&cursor={cursor}"
    if version is not None:
        path += f"&manifestVersion={version}"
    conn.request("GET", path, headers={"authorization": "Bearer " + key, "x-requested-with": "qzd", "origin": origin})
    answer = conn.getresponse()
    body = answer.read().decode("utf-8")
    if answer.status != 200:
        sys.exit(f"page {page + 1}: {answer.status} {body}")
    rows = [json.loads(line) for line in body.splitlines() if line.strip()]
    trailer = rows.pop()["__next"]
    cursor, version = trailer["cursor"], trailer["manifestVersion"]
print(json.dumps(rows[0]))
print(len(rows))
)";

/// The host with library 7 open for "Ann" and the datasets of the scenario, made through the
/// local API as the front end would.
class DatasetsWorld {
 public:
  DatasetsWorld(const TempFolder& folder, PostgreSqlServer& pg) : library_(folder, pg, "Sales database") {
    paged_ = library_.made_dataset("Orders", kPagedFields);
    std::string rows;
    for (int i = 1; i <= kRecords; ++i) rows += paged_row(i);
    expect_ok(api("POST", "datasets/" + paged_ + "/import?importId=orders", std::move(rows), "application/x-ndjson"));
    hostile_ = library_.made_dataset(std::string(kHostileName), R"([{"name":"x","type":"text"}])");
    bound_ = library_.made_dataset(
        "Sales copy", R"([{"name":"id","type":"number"},{"name":"region","type":"text"},{"name":"amount","type":"number"}])");
    library_.keep_from_table(bound_, kSourceTable, {"id", "region", "amount"});
  }

  /// Page 3's first row and row count as Python reads the route; none when it could not.
  [[nodiscard]] std::optional<std::vector<std::string>> page_three() const {
    const std::vector<std::string> input{std::to_string(library_.host().api().port), library_.host().api().key, pages_origin(), paged_,
                                         std::to_string(kLibrary)};
    auto printed = tabrix::core::test::python_output(kPageThree, input);
    if (!printed) return std::nullopt;
    std::vector<std::string> lines;
    for (std::string_view rest = *printed; !rest.empty();) {
      const std::size_t end = rest.find('\n');
      lines.emplace_back(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    return lines;
  }

  /// What the scenario is told beside the host's addresses and key: the library and the datasets
  /// with what outside readers found of them.
  [[nodiscard]] std::string context(const std::string& page_three_first, const std::string& source_rows) const {
    return host_context(library_.host(), R"(,"owner":)" + std::to_string(kLibrary) + R"(,"paged":{"id":)" + paged_ +
                                   R"(,"name":"Orders","records":)" + std::to_string(kRecords) +
                                   R"(,"pageThreeFirst":)" + page_three_first + R"(},"hostile":{"id":)" + hostile_ +
                                   R"(,"name":)" + test::json_text(kHostileName) + R"(},"bound":{"id":)" + bound_ +
                                   R"(,"name":"Sales copy","sourceRows":)" + source_rows + "}");
  }

  test::HostProcess& host() { return library_.host(); }

 private:
  static void expect_ok(const std::string& answer) { LibraryHost::expect_ok(answer); }

  std::string api(std::string method, const std::string& path, std::string body = {},
                  std::string type = "application/json") const {
    return library_.api(std::move(method), path, std::move(body), std::move(type));
  }

  [[nodiscard]] std::string pages_origin() const {
    return "http://127.0.0.1:" + std::to_string(library_.host().pages_port());
  }

  LibraryHost library_;
  std::string paged_;
  std::string hostile_;
  std::string bound_;
};

TEST(DatasetsScreen, PagesRecordsShowsHistoryAfterAnEditRefreshesAKeptCopyAndShowsMarkupAsText) {
  if (const auto missing = missing_browser_program()) GTEST_SKIP() << "needs " << *missing;
  if (!PostgreSqlServer::installed()) GTEST_SKIP() << PostgreSqlServer::missing_message();
  PostgreSqlServer& pg = PostgreSqlServer::tls();
  pg.sql_or_throw("DROP TABLE IF EXISTS public." + std::string(kSourceTable) + ";\nCREATE TABLE public." +
                  std::string(kSourceTable) +
                  " (id integer PRIMARY KEY, region text NOT NULL, amount integer NOT NULL);\nINSERT INTO public." +
                  std::string(kSourceTable) + " SELECT i, 'r' || (i % 3), i * 10 FROM generate_series(1, " +
                  std::to_string(kSourceRows) + ") AS i;");
  const std::string counted = pg.sql_or_throw("SELECT count(*) FROM public." + std::string(kSourceTable) + ";");
  TempFolder folder;
  DatasetsWorld world(folder, pg);

  const auto page_three = world.page_three();
  ASSERT_TRUE(page_three && page_three->size() == 2) << "Python could not read page 3";
  EXPECT_EQ((*page_three)[1], std::to_string(kRecords - 1'000));
  const std::string source_rows = counted.substr(0, counted.find('\n'));
  EXPECT_EQ(source_rows, std::to_string(kSourceRows));

  const ScenarioVerdict verdict = run_scenario("datasets", world.context((*page_three)[0], source_rows), world.host());
  expect_verdict(verdict, 8);
  EXPECT_EQ(world.host().finish(), 0);
}

}  // namespace
}  // namespace qvr::shell::browser_test
