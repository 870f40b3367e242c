// The browser sign-in as a user makes it: the test host with the fake cloud (Node's HTTPS server,
// no code of ours) as its cloud answers "signin_browser", headless Chromium (playwright-core)
// plays the system browser and opens the address the host's opener got, the fake sends it back to
// the host's listener, and the fake's own record, the host's event, the page Chromium shows, the
// next call through the proxy and the session file (decrypted by Python's cryptography) all tell
// that the sign-in happened.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/testing/cloud_host.hpp"
#include "platform/credential_store.hpp"
#include "qvr-desktop-core/connections/connection_secrets.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/text/base64url.hpp"
#include "tabrix-testing/fake_cloud.hpp"
#include "tabrix-testing/http_client.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace qvr::shell::signin_browser_test {
namespace {

namespace json = tabrix::core::json;
using tabrix::core::test::FakeCloud;
using tabrix::core::test::TempFolder;

// Opens the address as a user's browser would, follows the site's redirect to the listener and
// prints the page's title, its heading and the address it ended at, one a line.
constexpr std::string_view kBrowser = R"(
const [, , playwright, address] = process.argv;
const { chromium } = require(playwright);
(async () => {
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--host-resolver-rules=MAP *.quorvia.localhost 127.0.0.1'] });
  const context = await browser.newContext({ ignoreHTTPSErrors: true });
  const page = await context.newPage();
  await page.goto(address);
  console.log(await page.title());
  console.log(await page.textContent('h1'));
  console.log(new URL(page.url()).pathname);
  await browser.close();
})().catch(e => { console.error(e); process.exit(1); });
)";

// Decrypts the session file (a hex line) with the key as the credential store keeps it (standard
// base64) and prints each record's cookie.
constexpr std::string_view kDecrypt = R"(
import base64, json, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
stored, sealed = open(sys.argv[1]).read().split()
key, data = base64.b64decode(stored, validate=True), bytes.fromhex(sealed)
for r in json.loads(AESGCM(key).decrypt(data[:12], data[12:], None).decode('utf-8')):
    print(r['raw_cookie'])
)";

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0x0F]);
  }
  return out;
}

std::filesystem::path playwright() { return FakeCloud::modules() / "playwright-core"; }

bool has_everything() {
  return FakeCloud::installed() && std::filesystem::exists("/usr/bin/chromium") &&
         std::filesystem::exists(playwright() / "package.json") && tabrix::core::test::has_program("python3") &&
         tabrix::core::test::run_program("python3 -c 'import cryptography.hazmat.primitives.ciphers.aead'").has_value();
}

/// The member `name` of the JSON line `line`, as its JSON text; none when the line has none.
std::optional<std::string> member(const std::string& line, std::string_view name) {
  auto parsed = json::parse_value(line);
  if (!parsed || !parsed->if_object()) return std::nullopt;
  const json::Value* value = parsed->if_object()->find(name);
  if (value == nullptr) return std::nullopt;
  return json::to_compact(*value);
}

TEST(SigninBrowser, AUserSignsInThroughTheSystemBrowserAndTheSessionIsKept) {
  if (!has_everything())
    GTEST_SKIP() << "needs node, ws, openssl, /usr/bin/chromium, playwright-core and python3's cryptography";
  FakeCloud fake;
  TempFolder folder;
  const std::filesystem::path data = folder.path() / "data";
  const std::string site = fake.url("www.quorvia.localhost", "");
  test::CloudHost host(folder, data, fake, "on", site);

  const std::vector<std::string> lines = host.host().call_lines("1", R"({"id":1,"cmd":"signin_browser"})");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), R"({"id":1,"status":200,"json":null})");
  std::string address;
  for (const std::string& line : lines)
    if (member(line, "action") == "\"open_url\"") address = *json::parse_value(*member(line, "url"))->if_text();
  ASSERT_TRUE(address.starts_with(site + "/desktop-signin?port=")) << address;
  const std::size_t challenge_at = address.rfind("&challenge=");
  ASSERT_NE(challenge_at, std::string::npos);
  EXPECT_TRUE(tabrix::core::is_url_safe_token(address.substr(challenge_at + 11), 43)) << address;
  const std::size_t state_at = address.find("&state=");
  EXPECT_TRUE(tabrix::core::is_url_safe_token(address.substr(state_at + 7, challenge_at - state_at - 7), 43)) << address;

  TempFolder scratch;
  const auto script = scratch.write("signin.js", kBrowser);
  const auto shown = tabrix::core::test::run_program("node '" + script.string() + "' '" + playwright().string() +
                                                     "' '" + address + "'");
  ASSERT_TRUE(shown) << "the browser run failed";
  EXPECT_EQ(*shown, "Signed in \xE2\x80\x94 Quorvia\nSigned in\n/callback\n");

  std::optional<std::string> event;
  while (!event) {
    const auto line = host.host().next_line();
    ASSERT_TRUE(line) << "no event";
    if (member(*line, "event")) event = *line;
  }
  EXPECT_EQ(*event, R"({"event":"qvr://signed-in","payload":null})");

  // The fake handed out a code for the challenge, and took it back with the verifier once.
  std::vector<std::string> calls;
  for (const auto& record : fake.records()) calls.push_back(record.method + " " + record.url.substr(0, record.url.find('?')));
  EXPECT_EQ(calls, (std::vector<std::string>{"GET /desktop-signin", "POST /api/v1/auth/RedeemDesktopSignIn"}));

  fake.forget_records();
  tabrix::core::test::HttpClient page(host.port());
  const auto answer = page.exchange({"GET", "/api/v1/me", {{"x-qvr-key", host.key()}}, ""});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  ASSERT_EQ(fake.records().size(), 1u);
  const std::string cookie = fake.records()[0].cookie;
  EXPECT_TRUE(cookie.starts_with("qvr_session=")) << cookie;

  const auto key = platform::make_file_credential_store(data)->read(desktop::kCredentialService, desktop::kCookieKeyEntry);
  ASSERT_TRUE(key);
  const auto file = tabrix::core::test::file_text(data / "cloud-session.bin");
  const auto kept = tabrix::core::test::python_output(kDecrypt, std::vector<std::string>{std::string(key->view()), hex(file)});
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->starts_with(cookie + ";")) << *kept;
  EXPECT_EQ(host.host().finish(), 0);
}

}  // namespace
}  // namespace qvr::shell::signin_browser_test
