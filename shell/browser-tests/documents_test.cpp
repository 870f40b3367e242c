// Documents in headless Chromium against the test host: report files made by tabrix-qvrr's writer
// and zipped by Python's zipfile, one named on a second launch of the program (the host told the
// command line as the window system would), listed by the front end's own ZIP reader in the
// document window, added to library 7, saved as a path with a space and "é", and one left open
// when the host is killed, whose recovery copy the next start offers and opens. Python's zipfile
// tests the saved file and the local API lists the added report, so the page is checked against
// outside readers.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser_scenario.hpp"
#include "shell/testing/host_process.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-qvrr/reader.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/report_file_zip.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace qvr::shell::browser_test {
namespace {

namespace core = tabrix::core;
namespace qvrr = tabrix::qvrr;
using tabrix::core::test::TempFolder;

constexpr std::string_view kReportName = "Quarterly review";
constexpr std::string_view kHostileDocumentName = "<img src=x onerror=alert(1)>";
constexpr std::string_view kRenamed = "Renamed <b>plan</b> é 😀";

// Compares the renamed file (the first line) with the file as it was (the second): zipfile's CRC
// pass, the same members in the same order, the report document's and the manifest's name the
// new one (the third line), and every other member and member of theirs as it was.
constexpr std::string_view kRenameCheck = R"(
import json, sys, zipfile
saved, original, name = open(sys.argv[1], encoding="utf-8").read().split("\n")[:3]
with zipfile.ZipFile(saved) as z, zipfile.ZipFile(original) as o:
    if z.testzip() is not None:
        sys.exit("damaged")
    if z.namelist() != o.namelist():
        sys.exit("members differ")
    for member in o.namelist():
        new, old = z.read(member), o.read(member)
        if member in ("report.json", "manifest.json"):
            new, old = json.loads(new), json.loads(old)
            holder_new = new if member == "report.json" else new["report"]
            holder_old = old if member == "report.json" else old["report"]
            key = "reportName" if member == "report.json" else "name"
            if holder_new.pop(key) != name:
                sys.exit(member + " has another name")
            holder_old.pop(key)
        if new != old:
            sys.exit(member + " changed")
print("same")
)";

// Tests the archive with zipfile's own CRC pass and prints its member names, one a line.
constexpr std::string_view kZipCheck = R"(
import sys, zipfile
with zipfile.ZipFile(open(sys.argv[1], encoding="utf-8").read().splitlines()[0]) as z:
    bad = z.testzip()
    if bad is not None:
        sys.exit("damaged member " + bad)
    for name in z.namelist():
        print(name)
)";

qvrr::ReportFileDataset regions() {
  qvrr::ReportFileDataset d;
  d.schema.dataset_id = 1;
  d.schema.name = "Regions";
  d.schema.fields = {{0, "region", core::FieldType::Text}, {1, "amount", core::FieldType::Number}};
  d.schema.next_field_id = 2;
  d.schema.binding.home = core::BindingHome::Document;
  for (const char* row : {R"({"region":"East","amount":2})", R"({"region":"North","amount":7})",
                          R"({"region":"South","amount":5})"})
    d.rows.push_back(*core::json::parse_value(row));
  return d;
}

/// A report file named `name` of the one dataset "Regions".
std::string report_file(std::string_view name) {
  qvrr::ReportFile file = qvrr::report_file_testing::report_file_of({regions()});
  file.report = *core::json::parse_value(R"({"reportName":)" + test::json_text(name) +
                                         R"(,"datasets":[{"datasetId":1,"datasetName":"Regions"}]})");
  auto bytes = qvrr::report_file_testing::zipped_report_file(file);
  EXPECT_TRUE(bytes) << "the report file was not made";
  return bytes.value_or("");
}

class DocumentsWorld {
 public:
  explicit DocumentsWorld(const TempFolder& folder) : folder_(folder) {
    std::filesystem::create_directories(docs());
    opened_ = std::filesystem::absolute(folder.write("docs/" + std::string(kReportName) + ".qvrr", report_file(kReportName)));
    unsaved_ = std::filesystem::absolute(folder.write("docs/Unsaved work.qvrr", report_file(kHostileDocumentName)));
    target_ = docs() / "Copies é" / "Saved copy é.qvrr";
    std::filesystem::create_directories(target_.parent_path());
  }

  [[nodiscard]] std::filesystem::path data() const { return folder_.path() / "data"; }
  [[nodiscard]] std::filesystem::path docs() const { return std::filesystem::absolute(folder_.path() / "docs"); }
  [[nodiscard]] const std::filesystem::path& opened() const { return opened_; }
  [[nodiscard]] const std::filesystem::path& unsaved() const { return unsaved_; }
  [[nodiscard]] const std::filesystem::path& target() const { return target_; }

  /// The scenario's context over `host` in `phase` ("first" or "after kill").
  [[nodiscard]] std::string context(const test::HostProcess& host, std::string_view phase) const {
    return host_context(host, ",\"phase\":" + test::json_text(phase) + ",\"opened\":" + test::json_text(opened_.string()) +
                                  ",\"unsaved\":" + test::json_text(unsaved_.string()) +
                                  ",\"missing\":" + test::json_text((docs() / "missing.qvrr").string()) +
                                  ",\"target\":" + test::json_text(target_.string()) +
                                  ",\"reportName\":" + test::json_text(kReportName) +
                                  ",\"hostileName\":" + test::json_text(kHostileDocumentName) +
                                  ",\"renamed\":" + test::json_text(kRenamed));
  }

 private:
  const TempFolder& folder_;
  std::filesystem::path opened_;
  std::filesystem::path unsaved_;
  std::filesystem::path target_;
};

/// Hands each "E2E LAUNCH {file}" of the scenario to `host` as a second launch naming that file,
/// and tells the scenario "launched" once the host has done it.
ScenarioHooks second_launches(test::HostProcess& host) {
  ScenarioHooks hooks;
  hooks.on_node = [&host](const std::string& line, const ScenarioHooks::Tell& tell) {
    constexpr std::string_view kLaunch = "E2E LAUNCH ";
    if (!line.starts_with(kLaunch)) return;
    const std::string file = line.substr(kLaunch.size());
    const std::string answer =
        host.call("\"launch\"", R"({"id":"launch","launch":["quorvia-desktop",)" + test::json_text(file) + "]}");
    EXPECT_EQ(answer, R"({"id":"launch","status":200,"json":null})");
    tell("launched");
  };
  return hooks;
}

TEST(DocumentsScreen, OpensAddsSavesAndRecoversReportFilesInChromium) {
  if (auto missing = missing_browser_program()) GTEST_SKIP() << *missing << " is not installed";
  if (!tabrix::core::test::has_program("python3")) GTEST_SKIP() << "python3 is not installed";
  TempFolder folder;
  DocumentsWorld world(folder);
  const std::filesystem::path unchanged = folder.write("docs-original.qvrr", tabrix::core::test::file_text(world.unsaved()));
  {
    test::HostProcess host(folder, world.data(), std::nullopt, test::kFileCredentialStore);
    EXPECT_TRUE(host.ipc("identity_set",
                         R"({"identity":{"userId":42,"name":"Ann","workspaces":[)"
                         R"({"workspaceId":7,"name":"Sales","role":"owner","ownerId":42,"saveAsDataset":false}]}})")
                    .starts_with("200 "));
    EXPECT_TRUE(host.ipc("library_open", R"({"workspaceId":7})").starts_with("200 "));
    const ScenarioVerdict verdict =
        run_scenario("documents", world.context(host, "first"), host, std::chrono::seconds(240), second_launches(host));
    expect_verdict(verdict, 7);
    // Ended as a crash would, with the second document still open in its window.
    host.kill();
  }
  // What "Save as" wrote is the file that was opened, byte for byte, and zipfile reads it whole.
  EXPECT_EQ(tabrix::core::test::file_text(world.target()), tabrix::core::test::file_text(world.opened()));
  const auto members = tabrix::core::test::python_output(kZipCheck, std::vector<std::string>{world.target().string()});
  ASSERT_TRUE(members) << "zipfile refused the saved copy";
  EXPECT_NE(members->find("manifest.json\n"), std::string::npos) << *members;
  EXPECT_TRUE(std::filesystem::exists(world.data() / "recovery")) << "the open document's copy survives the kill";

  test::HostProcess again(folder, world.data(), std::nullopt, test::kFileCredentialStore);
  const ScenarioVerdict verdict = run_scenario("documents", world.context(again, "after kill"), again);
  expect_verdict(verdict, 2);
  EXPECT_NE(verdict.output.find("PASS after a killed run"), std::string::npos) << verdict.output;
  EXPECT_EQ(again.ipc("recovery_list", "{}"), "200 []") << "closing the recovered document discards its copy";
  // The recovered document saved to its file is the file renamed, as zipfile and the program's
  // own reader read it.
  const auto same = tabrix::core::test::python_output(
      kRenameCheck, std::vector<std::string>{world.unsaved().string(), unchanged.string(), std::string(kRenamed)});
  EXPECT_EQ(same, std::optional<std::string>("same\n"));
  const auto read = qvrr::open_report_file(tabrix::core::test::file_text(world.unsaved()));
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->report.if_object()->find_text("reportName"), std::optional<std::string_view>(kRenamed));
}

}  // namespace
}  // namespace qvr::shell::browser_test
