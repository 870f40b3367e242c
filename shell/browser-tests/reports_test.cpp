// The Reports screen in headless Chromium against the test host: a signed-in profile with library
// 7 open and three datasets made through the local API, "Regions" (whose amounts sum to 2, 7 and 5
// by region), "Sales]Q1" and "Sizes" (up to 1.25 billion), and the scenario
// frontend/e2e/reports.mjs composing, drawing, saving, reopening, printing and downloading a report
// (whose file Python's zipfile reads whole), following it while a second page saves it, and
// drawing a print layout and a chart of billions. Afterwards Python's http.client reads the report
// list and the saved report over the local API, so that what the scenario left is judged by an
// outside reader too.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser_scenario.hpp"
#include "library_host.hpp"
#include "shell/testing/host_process.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace qvr::shell::browser_test {
namespace {

using tabrix::core::test::TempFolder;

constexpr std::uint64_t kReportLibrary = LibraryHost::kLibrary;

/// Four rows whose amounts sum by region to East 2, North 7, South 5.
constexpr std::string_view kRegionRows =
    "{\"region\":\"North\",\"amount\":3}\n{\"region\":\"East\",\"amount\":2}\n"
    "{\"region\":\"South\",\"amount\":5}\n{\"region\":\"North\",\"amount\":4}\n";
/// Lamp 9 and Desk 1 in all, and a Chair whose units a table must show whole.
constexpr std::string_view kQuarterRows =
    "{\"product\":\"Lamp\",\"units\":3}\n{\"product\":\"Desk\",\"units\":1}\n{\"product\":\"Lamp\",\"units\":6}\n"
    "{\"product\":\"Chair\",\"units\":1234567.891}\n";
/// Sizes up to 1.25 billion: written in full, the value axis's labels would not fit left of it.
constexpr std::string_view kSizeRows =
    "{\"kind\":\"Archive\",\"bytes\":1250000000}\n{\"kind\":\"Mail\",\"bytes\":300000000}\n"
    "{\"kind\":\"Notes\",\"bytes\":12000}\n";

// Prints the report list's names of library 7, then the saved report's name, version and the
// names of its definition's datasets, one a line.
constexpr std::string_view kReadBack = R"(
import http.client, json, sys
port, key, origin, owner, name = open(sys.argv[1]).read().splitlines()
conn = http.client.HTTPConnection("127.0.0.1", int(port))
def get(path):
    conn.request("GET", path, headers={"authorization": "Bearer " + key, "x-requested-with": "qzd", "origin": origin})
    answer = conn.getresponse()
    body = answer.read().decode("utf-8")
    if answer.status != 200:
        sys.exit(f"{path}: {answer.status} {body}")
    return json.loads(body)
listed = [r for r in get("/v1/reports") if str(r["ownerId"]) == owner]
print(json.dumps(sorted(r["name"] for r in listed)))
saved = next(r for r in listed if r["name"] == name)
report = get(f"/v1/reports/{saved['reportId']}?owner={owner}")["report"]
print(report["name"])
print(report["version"])
print(json.dumps(sorted(d["datasetName"] for d in report["definition"]["datasets"])))
)";

// Prints the first damaged member of the ZIP archive named on the first line ("damaged: {name}")
// or, when every member reads whole, the archive's member names sorted, one a line.
constexpr std::string_view kZipNames = R"(
import sys, zipfile
path = open(sys.argv[1]).read().splitlines()[0]
with zipfile.ZipFile(path) as archive:
    bad = archive.testzip()
    print(f"damaged: {bad}" if bad is not None else "\n".join(sorted(archive.namelist())))
)";

class ReportsWorld {
 public:
  explicit ReportsWorld(const TempFolder& folder) : library_(folder) {
    regions_ = made_dataset("Regions", R"([{"name":"region","type":"text"},{"name":"amount","type":"number"}])",
                            kRegionRows);
    quarter_ = made_dataset("Sales]Q1", R"([{"name":"product","type":"text"},{"name":"units","type":"number"}])",
                            kQuarterRows);
    sizes_ = made_dataset("Sizes", R"([{"name":"kind","type":"text"},{"name":"bytes","type":"number"}])", kSizeRows);
  }

  /// The context, with `target` the path the report's file is to be downloaded to.
  [[nodiscard]] std::string context(const std::string& target) const {
    return host_context(library_.host(), R"(,"owner":)" + std::to_string(kReportLibrary) + R"(,"target":)" +
                                             test::json_text(target) + R"(,"regions":{"id":)" +
                                             regions_ + R"(,"name":"Regions"},"quarter":{"id":)" + quarter_ +
                                             R"(,"name":"Sales]Q1"},"sizes":{"id":)" + sizes_ +
                                             R"(,"name":"Sizes"})");
  }

  /// What Python reads back of the report `name` (see kReadBack), a line each; none when it could not.
  [[nodiscard]] std::optional<std::vector<std::string>> read_back(const std::string& name) const {
    const auto& host = library_.host();
    const std::vector<std::string> input{std::to_string(host.api().port), host.api().key,
                                         "http://127.0.0.1:" + std::to_string(host.pages_port()),
                                         std::to_string(kReportLibrary), name};
    auto printed = tabrix::core::test::python_output(kReadBack, input);
    if (!printed) return std::nullopt;
    std::vector<std::string> lines;
    std::string line;
    for (const char c : *printed) {
      if (c == '\n') {
        lines.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
  }

  test::HostProcess& host() { return library_.host(); }

 private:
  std::string made_dataset(const std::string& name, std::string_view fields, std::string_view rows) const {
    const std::string id = library_.made_dataset(name, fields);
    LibraryHost::expect_ok(library_.api("POST", "datasets/" + id + "/import?importId=first", std::string(rows),
                                        "application/x-ndjson"));
    return id;
  }

  LibraryHost library_;
  std::string regions_;
  std::string quarter_;
  std::string sizes_;
};

TEST(ReportsScreen, DrawsSavesReopensPrintsDownloadsAndFollowsAReportAndDrawsItsPrintLayout) {
  if (const auto missing = missing_browser_program()) GTEST_SKIP() << "needs " << *missing;
  TempFolder folder;
  ReportsWorld world(folder);

  // A name with a space and a letter past ASCII, as a person's folders have them.
  const std::string target = (folder.path() / "Downloads é" / "Regional sales.qvrr").string();
  std::filesystem::create_directories(folder.path() / "Downloads é");
  const ScenarioVerdict verdict = run_scenario("reports", world.context(target), world.host());
  expect_verdict(verdict, 16);

  // The downloaded file is a whole ZIP archive holding the report and its two datasets, as
  // Python's zipfile reads it.
  const std::vector<std::string> zip_input{target};
  const auto listed = tabrix::core::test::python_output(kZipNames, zip_input);
  ASSERT_TRUE(listed.has_value()) << "Python could not read the downloaded file";
  EXPECT_EQ(*listed,
            "connections.json\ndatasets/1-Regions/rows.ndjson\ndatasets/1-Regions/schema.json\n"
            "datasets/2-Sales-Q1/rows.ndjson\ndatasets/2-Sales-Q1/schema.json\nmanifest.json\nreport.json\n"
            "summary-calculations.json\n");

  // The report the scenario saved four times (the last from node), renamed by the second page, the print layout's
  // report with a name of markup and the self-test's, as an outside reader finds them.
  const auto read = world.read_back("Regional sales, second");
  ASSERT_TRUE(read && read->size() == 4) << "Python could not read the reports back";
  EXPECT_EQ((*read)[0], R"(["<img src=x onerror=alert(1)>", "Regional sales, second", "Self-test report"])");
  EXPECT_EQ((*read)[1], "Regional sales, second");
  EXPECT_EQ((*read)[2], "4");
  EXPECT_EQ((*read)[3], R"(["Regions", "Sales]Q1"])");
  EXPECT_EQ(world.host().finish(), 0);
}

}  // namespace
}  // namespace qvr::shell::browser_test
