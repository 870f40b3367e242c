// The sign-in popup and About in headless Chromium against the test host whose cloud is the fake
// (Node's HTTPS server, no code of ours) with cloud mode "on": "Sign in with your browser" makes the
// host open the site's address, which a second Chromium context plays as the system browser; the
// site sends it back to the host's listener, the redeem succeeds and "qvr://signed-in" closes the
// popup. A second attempt brought back with the spent code is refused by the fake, and the popup
// shows the host's sentence for it. The fake's own record tells that both redeems reached it, and
// that the redirect the page's call was not led by came from the fake through the proxy.

#include <gtest/gtest.h>
#include <strings.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "browser_scenario.hpp"
#include "shell/testing/cloud_host.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-testing/fake_cloud.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace qvr::shell::browser_test {
namespace {

namespace json = tabrix::core::json;
using tabrix::core::test::FakeCloud;
using tabrix::core::test::TempFolder;

/// Tells the scenario each address the host's opener was given, as the system browser would get it.
ScenarioHooks opened_addresses() {
  ScenarioHooks hooks;
  hooks.on_host = [](const std::string& line, const ScenarioHooks::Tell& tell) {
    auto parsed = json::parse_value(line);
    const json::Object* object = parsed && parsed->if_object() ? parsed->if_object() : nullptr;
    if (object == nullptr || object->find_text("action") != "open_url") return;
    if (const auto url = object->find_text("url")) tell(*url);
  };
  return hooks;
}

TEST(SigninPopup, SignsInThroughTheBrowserClosesThePopupAndShowsARefusedRedeemAndTheVersion) {
  if (auto missing = missing_browser_program()) GTEST_SKIP() << *missing << " is not installed";
  if (!FakeCloud::installed()) GTEST_SKIP() << FakeCloud::missing_message();
  FakeCloud fake;
  TempFolder folder;
  test::CloudHost cloud(folder, folder.path() / "data", fake, "on", fake.url("www.quorvia.localhost", ""));
  const ScenarioVerdict verdict = run_scenario("signin", host_context(cloud.host()), cloud.host(),
                                               std::chrono::seconds(240), opened_addresses());
  expect_verdict(verdict, 7);
  std::vector<std::string> calls;
  for (const auto& record : fake.records())
    if (record.url.find("/desktop-signin") == std::string::npos && record.url.find("Redeem") != std::string::npos)
      calls.push_back(record.method + " " + record.url);
  EXPECT_EQ(calls, (std::vector<std::string>{"POST /api/v1/auth/RedeemDesktopSignIn",
                                             "POST /api/v1/auth/RedeemDesktopSignIn"}))
      << "one redeem that took, one of the spent code";
  // The Workbench of a cloud workspace reached the report API through the proxy, the launch key
  // kept at home.
  std::vector<std::string> sessions;
  for (const auto& record : fake.records()) {
    if (record.url.find("/query/sessions") == std::string::npos) continue;
    sessions.push_back(record.method + " " + record.url);
    for (const auto& [name, value] : record.headers) {
      EXPECT_NE(::strcasecmp(name.c_str(), "x-qvr-key"), 0) << "the launch key reached the cloud";
      EXPECT_EQ(value.find(cloud.key()), std::string::npos) << "the launch key reached the cloud in " << name;
    }
  }
  EXPECT_EQ(sessions, (std::vector<std::string>{"POST /v1/query/sessions?owner=77"}));
  // The redirect the page was not led by came from the cloud itself, through the proxy.
  std::size_t moved = 0;
  for (const auto& record : fake.records()) moved += record.url.starts_with("/v1/moved?") ? 1 : 0;
  EXPECT_EQ(moved, 1u);
}

}  // namespace
}  // namespace qvr::shell::browser_test
