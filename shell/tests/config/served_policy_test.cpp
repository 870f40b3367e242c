// The configuration as the pages meet it: the policy header a page is served with, byte for byte,
// and the program's own front end through the context it starts from.

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "fixture_assets.hpp"
#include "frontend_assets.hpp"
#include "shell/assets/asset_request.hpp"
#include "shell/state/shell_context.hpp"
#include "tabrix-testing/source_root.hpp"
#include "tabrix-testing/trace_capture.hpp"

namespace qvr::shell {
namespace {

using tabrix::core::trace::test::CaptureEvents;

/// The front end's modules in the source tree, each of which the table hashes.
std::size_t frontend_modules() {
  std::size_t count = 0;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(tabrix::core::test::source_root() / "frontend" / "app"))
    if (entry.is_regular_file() && entry.path().extension() == ".js") ++count;
  return count;
}

std::string joined_hashes(const PolicyHashList& hashes) {
  std::string out;
  hashes.for_each([&](const PolicyHash& h) { out += " " + std::string(h.text); });
  return out;
}

TEST(ServedPolicy, APageGoesOutWithTheNineDirectivesAndItsHashesInScriptSrcAlone) {
  const CaptureEvents events;  // the fixture has no icon: its warning is not this test's
  const ShellContext context = build_shell_context(fixture_assets());
  const auto page = serve_asset_request(*context.assets, &context.config.security_policy, "/");
  ASSERT_TRUE(page && page->policy);
  const PolicyHashList hashes = context.assets->policy_hashes_for("/index.html");
  ASSERT_EQ(hashes.global.size(), 3u);  // js/app.js, js/util.js, sub/x.js
  ASSERT_EQ(hashes.page.size(), 2u);
  EXPECT_EQ(*page->policy,
            "connect-src 'self' ipc: http://ipc.localhost http://127.0.0.1:* ws://127.0.0.1:*; "
            "default-src 'self'; font-src 'self' data:; frame-ancestors 'none'; img-src 'self' data: blob:; "
            "object-src 'none'; script-src 'self'" +
                joined_hashes(hashes) +
                "; style-src 'self' 'unsafe-inline'; worker-src 'self' blob:");

  // A style-kind hash offered for a page leaves "style-src" as configured.
  const PolicyHash style[] = {{PolicyHashKind::Style, "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='"}};
  const std::string header = policy_header(context.config.security_policy, PolicyHashList{{}, style});
  EXPECT_NE(header.find("; style-src 'self' 'unsafe-inline'; "), std::string::npos) << header;
  EXPECT_EQ(header.find("47DEQ"), std::string::npos) << header;
}

TEST(ServedPolicy, TheProgramsOwnFrontEndStartsTheContextWithItsIconAndPages) {
  const CaptureEvents events;
  const ShellContext context = build_shell_context(frontend_assets());
  EXPECT_TRUE(events.events().empty());
  ASSERT_TRUE(context.default_window_icon);
  EXPECT_EQ(context.default_window_icon->width, 32u);
  EXPECT_EQ(context.default_window_icon->height, 32u);

  for (const std::string_view key : {"/index.html", "/js/main.js", "/js/router.js", "/js/ipc.js", "/js/selftest.js",
                                     "/js/api.js", "/js/errors.js", "/js/ui/dom.js", "/js/screens/start.js",
                                     "/css/app.css",
                                     "/icons/quorvia-32.png", "/fonts/DejaVuSans.ttf", "/fonts/DejaVuSans-Bold.ttf",
                                     "/fonts/DejaVuSansMono.ttf", "/fonts/LICENSE"}) {
    EXPECT_TRUE(context.assets->find_asset(key)) << key;
  }
  // The entry page's one inline script is allowed by its hash, the modules by theirs.
  const PolicyHashList hashes = context.assets->policy_hashes_for("/index.html");
  EXPECT_EQ(hashes.page.size(), 1u);
  EXPECT_GT(hashes.global.size(), 4u);
  EXPECT_EQ(hashes.global.size(), frontend_modules()) << "one for each module";
  const auto page = serve_asset_request(*context.assets, &context.config.security_policy, "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->key, "/index.html");
  EXPECT_EQ(page->content_type, "text/html; charset=utf-8");
}

}  // namespace
}  // namespace qvr::shell
