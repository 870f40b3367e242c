// The Local profile screen in headless Chromium against the test host over a fresh data folder of
// the test's (frontend/e2e/profile.mjs): the form's sign-in as the shell and its settings file
// keep it, the form's refusals, a workspace name that is markup, and "Sign out".

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "browser_scenario.hpp"
#include "shell/testing/host_process.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace qvr::shell::browser_test {
namespace {

TEST(BrowserProfile, TheFormSignsInAnnAsEditorOfSalesAsTheShellKeepsItAndSignOutClearsIt) {
  if (const auto missing = missing_browser_program()) GTEST_SKIP() << "needs " << *missing;
  tabrix::core::test::TempFolder folder;
  const std::filesystem::path data = std::filesystem::absolute(folder.path() / "data");
  test::HostProcess host(folder, data);
  const ScenarioVerdict verdict =
      run_scenario("profile", host_context(host, ",\"dataFolder\":" + test::json_text(data.string())), host);
  ASSERT_TRUE(verdict.failed.has_value()) << "no verdict:\n" << verdict.output;
  for (const std::string& failure : verdict.failures) ADD_FAILURE() << failure;
  EXPECT_EQ(*verdict.failed, 0) << verdict.output;
  EXPECT_EQ(*verdict.passed, 11) << verdict.output;
  EXPECT_EQ(host.finish(), 0);
}

}  // namespace
}  // namespace qvr::shell::browser_test
