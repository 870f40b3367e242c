// The Libraries screen in headless Chromium against the test host (frontend/e2e/libraries.mjs).
// The data folder's settings name library 7 among those with scheduled refreshes, as the
// background runner leaves them, while its folder is not made yet, so the start opens nothing;
// the profile, set before the page opens, edits 7 "Sales" and 8 (a name that is markup) and views
// 9, whose library the list leaves out.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "browser_scenario.hpp"
#include "shell/testing/host_process.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace qvr::shell::browser_test {
namespace {

namespace json = tabrix::core::json;

constexpr std::string_view kHostile = "<img src=x onerror=alert(1)>";

TEST(BrowserLibraries, OpenCloseMoveAndRemoveShowTheShellsLibrariesAndAScheduledLibraryStaysOpen) {
  if (const auto missing = missing_browser_program()) GTEST_SKIP() << "needs " << *missing;
  tabrix::core::test::TempFolder folder;
  // Whole paths, as a user gives a library's folder, whatever TMPDIR is.
  const std::filesystem::path root = std::filesystem::absolute(folder.path());
  const std::filesystem::path data = root / "data";
  std::filesystem::create_directories(data);
  std::ofstream(data / "settings.json") << R"({"identity":null,"signedInAt":null,"scheduledLibraries":[7]})";
  test::HostProcess host(folder, data);
  const std::string profile = R"({"identity":{"userId":42,"name":"Ann","workspaces":[)"
                              R"({"workspaceId":7,"name":"Sales","role":"editor"},)"
                              R"({"workspaceId":8,"name":)" + test::json_text(kHostile) + R"(,"role":"editor"},)"
                              R"({"workspaceId":9,"name":"Viewing","role":"viewer"}]}})";
  const std::string signed_in = host.ipc("identity_set", profile);
  ASSERT_TRUE(signed_in.starts_with(R"(200 {"identity":{"userId":42,)")) << signed_in;
  ASSERT_TRUE(signed_in.ends_with(R"("signedIn":true})")) << signed_in;

  const ScenarioVerdict verdict =
      run_scenario("libraries", host_context(host, ",\"dataFolder\":" + test::json_text(data.string())), host);
  ASSERT_TRUE(verdict.failed.has_value()) << "no verdict:\n" << verdict.output;
  for (const std::string& failure : verdict.failures) ADD_FAILURE() << failure;
  EXPECT_EQ(*verdict.failed, 0) << verdict.output;
  EXPECT_EQ(*verdict.passed, 13) << verdict.output;
  EXPECT_EQ(host.finish(), 0);

  // What the settings keep afterwards: 7 still scheduled, and the moved library's folder.
  auto settings = json::parse_value(tabrix::core::test::file_text(data / "settings.json"));
  ASSERT_TRUE(settings && settings->if_object());
  const json::Value* scheduled = settings->if_object()->find("scheduledLibraries");
  ASSERT_NE(scheduled, nullptr);
  std::string written;
  json::write_compact(written, *scheduled);
  EXPECT_EQ(written, "[7]");
  const json::Value* folders = settings->if_object()->find("libraryFolders");
  ASSERT_TRUE(folders && folders->if_object());
  const json::Value* moved = folders->if_object()->find("8");
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(moved->if_text().value_or(""), (root / "moved" / kHostile).string());
}

}  // namespace
}  // namespace qvr::shell::browser_test
