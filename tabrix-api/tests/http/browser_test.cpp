// CORS as a real browser enforces it: headless Chromium, driven by playwright-core, opens a page
// on an allowed loopback origin and one on another loopback origin, and each page fetches
// "/health" from the API across origins, once plainly and once with a header that needs a
// preflight. The pages come from loopback servers of their own (a page the browser made up would
// not count as loopback, and the browser would refuse it the loopback API whatever CORS says).

#include <gtest/gtest.h>

#include "http/app_test_support.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace tabrix::api {
namespace {

constexpr std::string_view kScript = R"(
const [, , playwright, api, allowed, other] = process.argv;
const { chromium } = require(playwright);
(async () => {
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
  const page = await browser.newPage();
  const out = [];
  for (const origin of [allowed, other]) {
    await page.goto(origin + '/v1/deliveries/files/page');
    for (const headers of [{}, { 'x-requested-with': 'qzd' }]) {
      out.push(await page.evaluate(async ([api, headers]) => {
        try {
          const r = await fetch(api + '/health', { headers, credentials: 'include' });
          return 'read ' + r.status + ' ' + (await r.text());
        } catch (e) {
          return 'refused ' + e.name;
        }
      }, [api, headers]));
    }
  }
  console.log(out.join('\n'));
  await browser.close();
})().catch(e => { console.error(e); process.exit(1); });
)";

TEST(Browser, OnlyAnAllowedOriginReadsAcrossOrigins) {
  if (!test::has_browser()) GTEST_SKIP() << "node, /usr/bin/chromium or playwright-core (scripts/setup) is missing";
  const test::PageServer allowed_pages;
  const test::PageServer other_pages;
  const std::string allowed = allowed_pages.origin();
  const std::string other = other_pages.origin();
  ServerSettings settings;
  settings.allowed_origins = std::vector<std::string>{allowed};
  test::LoopbackServer server(test::make_app(settings));
  core::test::TempFolder folder;
  const auto script = folder.write("cors.js", kScript);
  const auto printed = core::test::run_program("node '" + script.string() + "' '" + test::playwright_folder().string() +
                                               "' 'http://127.0.0.1:" + std::to_string(server.port()) + "' '" +
                                               allowed + "' '" + other + "'");
  ASSERT_TRUE(printed) << "the browser run failed";
  EXPECT_EQ(*printed, "read 200 ok\nread 200 ok\nrefused TypeError\nrefused TypeError\n");
}

}  // namespace
}  // namespace tabrix::api
