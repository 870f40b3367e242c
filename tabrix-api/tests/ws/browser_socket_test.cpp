// The socket from a real browser: headless Chromium, driven by playwright-core, opens the API's
// WebSocket from a page on an allowed loopback origin and from one on another; the first
// authenticates with the launch key, the second is refused at the upgrade.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "tabrix-testing/temp_folder.hpp"
#include "ws/socket_world.hpp"

namespace tabrix::api::ws_browser_test {
namespace {

using namespace ws::test;

// The first two entries of process.argv, node and the script path, are skipped, and the five that
// follow must come in this order. Each origin adds one line to the output, the allowed one first.
// A promise settles only once, so the close that follows a received message cannot replace that
// message. A failure anywhere exits with 1 instead of printing a partial result.
constexpr std::string_view kScript = R"(
const [, , playwright, api, key, allowed, other] = process.argv;
const { chromium } = require(playwright);
(async () => {
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
  const out = [];
  for (const origin of [allowed, other]) {
    const page = await browser.newPage();
    await page.goto(origin + '/v1/deliveries/files/page');
    out.push(await page.evaluate(([api, key]) => new Promise(resolve => {
      const socket = new WebSocket(api);
      socket.onopen = () => socket.send(JSON.stringify({ auth: key }));
      socket.onmessage = m => { resolve('message ' + m.data); socket.close(); };
      socket.onclose = e => resolve('closed ' + e.code);
    }), [api, key]));
  }
  console.log(out.join('\n'));
  await browser.close();
})().catch(e => { console.error(e); process.exit(1); });
)";

using BrowserSocketTest = SocketTest;

TEST_F(BrowserSocketTest, AnAllowedOriginAuthenticatesWithTheLaunchKeyAndAnotherIsRefused) {
  if (!test::has_browser()) GTEST_SKIP() << "node, /usr/bin/chromium or playwright-core (scripts/setup) is missing";
  // Both page servers must live until the browser run ends, since the script loads a page from
  // each.
  const test::PageServer allowed_pages;
  const test::PageServer other_pages;
  const std::string allowed = allowed_pages.origin();
  const std::string other = other_pages.origin();
  ServerSettings settings = default_server_settings();
  // Only the first origin is listed, so the origin is the one thing that differs between the two
  // connections.
  settings.allowed_origins = std::vector<std::string>{allowed};
  SocketWorld world(std::move(settings));
  core::test::TempFolder folder;
  const auto script = folder.write("socket.js", kScript);
  const auto printed = core::test::run_program("node '" + script.string() + "' '" + test::playwright_folder().string() +
                                               "' 'ws://127.0.0.1:" + std::to_string(world.port()) + "/v1/ws' '" +
                                               std::string(test::kLaunchKey) + "' '" + allowed + "' '" + other + "'");
  ASSERT_TRUE(printed) << "the browser run failed";
  // The connection id must have the form of a version 4 UUID: its third group starts with 4 and
  // its fourth with 8, 9, a or b. 1006 is the code a browser reports when the connection ends
  // without a close frame, as after a failed handshake. The last line break is the one console.log
  // adds, needed because regex_match compares the whole output.
  const std::regex expected(
      R"(message \{"authenticated":\{"userId":1,"expiresAt":-?\d+,"connectionId":")"
      R"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"\}\}
closed 1006
)");
  EXPECT_TRUE(std::regex_match(*printed, expected)) << *printed;
}

}  // namespace
}  // namespace tabrix::api::ws_browser_test
