// The front end's frame in headless Chromium against the test host over a data folder of the
// test's: one browser for the whole scenario, many checks in it (frontend/e2e/frame.mjs).

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "browser_scenario.hpp"
#include "shell/testing/host_process.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace qvr::shell::browser_test {
namespace {

TEST(BrowserFrame, TheStartScreenTheSidebarsScreensAndTheRoutesFallBackAsTextWithinThePolicy) {
  if (const auto missing = missing_browser_program()) GTEST_SKIP() << "needs " << *missing;
  tabrix::core::test::TempFolder folder;
  test::HostProcess host(folder, folder.path() / "data", std::nullopt, test::kFileCredentialStore);
  const ScenarioVerdict verdict = run_scenario("frame", host_context(host), host);
  expect_verdict(verdict, 11);
  EXPECT_EQ(host.finish(), 0);
}

}  // namespace
}  // namespace qvr::shell::browser_test
