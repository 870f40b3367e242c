// The request rule over the fixture table: which file a web view's path reaches, and that a stream
// that does not decode is a miss the rule falls through, never partial bytes.

#include <gtest/gtest.h>

#include <brotli/decode.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fixture_assets.hpp"
#include "shell/assets/asset_request.hpp"
#include "tabrix-testing/trace_capture.hpp"

namespace qvr::shell {
namespace {

// The cases fix the order of the steps. Escapes are decoded once, so %2541 becomes %41 and not A,
// and before separators are handled, so %5c turns into a slash like a typed backslash. The byte FF
// is no valid UTF-8 and becomes the replacement character EF BF BD. An unfinished escape stays as
// typed, a single dot segment is dropped and two dots are kept as a plain name.
TEST(AssetRequest, APathNamesItsKey) {
  const struct {
    std::string_view path;
    std::string_view key;
  } cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"//", "/index.html"},
      {"index.html", "/index.html"},
      {"/docs/", "/docs"},
      {"/a%20b.txt", "/a b.txt"},
      {"\\sub\\x.js", "/sub/x.js"},
      {"/sub%5cx.js", "/sub/x.js"},
      {"//js//./app.js", "/js/app.js"},
      {"/caf%C3%A9.txt", "/caf\xC3\xA9.txt"},
      {"%FF", "/\xEF\xBF\xBD"},
      {"/a%2Fb", "/a/b"},
      {"/%2541", "/%41"},
      {"/a%", "/a%"},
      {"/..", "/.."},
  };
  for (const auto& c : cases) EXPECT_EQ(asset_key_for_path(c.path), c.key) << c.path;
}

// The fallbacks show in the keys: /docs reaches its index.html, /x gains .html, and a path that
// matches nothing ends at /index.html. The byte E9 alone is not UTF-8, so caf%E9 misses the file
// that caf%C3%A9 finds.
TEST(AssetRequest, ARequestReachesTheFileOrItsFallbackWithItsType) {
  const AssetProvider provider(fixture_assets());
  const struct {
    std::string_view path;
    std::string_view key;
    std::string_view type;
  } cases[] = {
      {"", "/index.html", "text/html; charset=utf-8"},
      {"/", "/index.html", "text/html; charset=utf-8"},
      {"/docs", "/docs/index.html", "text/html; charset=utf-8"},
      {"/x", "/x.html", "text/html; charset=utf-8"},
      {"/nothing/here", "/index.html", "text/html; charset=utf-8"},
      {"/a%20b.txt", "/a b.txt", "text/plain; charset=utf-8"},
      {"\\sub\\x.js", "/sub/x.js", "text/javascript; charset=utf-8"},
      {"/caf%C3%A9.txt", "/caf\xC3\xA9.txt", "text/plain; charset=utf-8"},
      {"/caf%E9.txt", "/index.html", "text/html; charset=utf-8"},
  };
  for (const auto& c : cases) {
    const auto answer = serve_asset_request(provider, nullptr, c.path);
    ASSERT_TRUE(answer.has_value()) << c.path;
    EXPECT_EQ(answer->key, c.key) << c.path;
    // The right side is an optional, so the comparison also fails if the provider has no asset
    // under the expected key.
    EXPECT_EQ(answer->bytes, provider.find_asset(c.key)) << c.path;
    // The type follows the key that was found, not the path asked for: /x has no extension and is
    // still answered as HTML.
    EXPECT_EQ(answer->content_type, c.type) << c.path;
    EXPECT_FALSE(answer->policy.has_value()) << c.path;
  }
}

TEST(AssetRequest, EachFallbackIsLoggedAtDebugLevel) {
  const AssetProvider provider(fixture_assets());
  // The capture has to exist before the request, or the fallback events would be missed.
  const tabrix::core::trace::test::CaptureEvents capture;
  ASSERT_EQ(serve_asset_request(provider, nullptr, "/gone")->key, "/index.html");
  std::vector<std::string> tried;
  for (const auto& e : capture.events()) {
    if (e.target != "qvr_shell::assets") continue;
    EXPECT_EQ(e.level, tabrix::core::trace::Level::Debug);
    // The second value of the event is the key tried next, so the list grows in the order of the
    // rule.
    tried.push_back(std::get<std::string>(e.values.at(1)));
  }
  EXPECT_EQ(tried, (std::vector<std::string>{"/gone.html", "/gone/index.html", "/index.html"}));
}

TEST(AssetRequest, AnHtmlPageCarriesThePolicyWithItsHashes) {
  const AssetProvider provider(fixture_assets());
  const SecurityPolicy policy{{{"default-src", "'self'"}, {"script-src", "'self'"}}, {"style-src"}};
  const auto page = serve_asset_request(provider, &policy, "/");
  ASSERT_TRUE(page && page->policy);
  EXPECT_EQ(*page->policy, policy_header(policy, provider.policy_hashes_for("/index.html")));
  // Three hashes of script files, which each page gets, and two of the inline scripts in this
  // page.
  EXPECT_EQ(provider.policy_hashes_for("/index.html").size(), 5u);
  const auto script = serve_asset_request(provider, &policy, "/js/app.js");
  ASSERT_TRUE(script);
  // A policy was passed in, yet a script is answered without one.
  EXPECT_FALSE(script->policy.has_value());
}

// The fixture table with the stream of `key` replaced by `stream`, under the same layout.
struct DamagedTable {
  // The changed copy of the entries and the damaged stream are members, not locals of the
  // constructor, so that what the table is given lives as long as the object. The test declares it
  // before the provider, which is therefore destroyed first.
  std::vector<AssetEntry> entries;
  std::vector<std::uint8_t> stream;
  FrontendAssetTable table;

  DamagedTable(std::string_view key, std::vector<std::uint8_t> damaged) : stream(std::move(damaged)) {
    table = fixture_assets();
    entries.assign(table.assets.entries.begin(), table.assets.entries.end());
    for (AssetEntry& e : entries) {
      if (e.key == key) e.data = stream;
    }
    // Seed, pairs and the order of the entries stay as they were, so a lookup still lands on the
    // damaged entry.
    table.assets.entries = entries;
  }
};

// Holds for small files: a stream with more than 65536 bytes of plain text would not fit the
// buffer and would count as not decoding.
bool decodes(std::span<const std::uint8_t> stream) {
  std::vector<std::uint8_t> out(1 << 16);
  // Goes in as the room in the buffer and comes back as the number of bytes written.
  std::size_t size = out.size();
  return BrotliDecoderDecompress(stream.size(), stream.data(), &size, out.data()) == BROTLI_DECODER_RESULT_SUCCESS;
}

TEST(AssetRequest, AStreamThatDoesNotDecodeIsAMissAndTheRuleFallsThrough) {
  const AssetProvider intact(fixture_assets());
  const AssetEntry* entry = intact.table().assets.find("/x.html");
  ASSERT_NE(entry, nullptr);
  const std::vector<std::uint8_t> stored(entry->data.begin(), entry->data.end());

  // One byte flipped, the last one from the end whose flip Brotli's own decoder refuses: the
  // stream's first part has already decoded when the damage is read.
  std::vector<std::uint8_t> flipped;
  // Walks from the last byte to the first and stops at the first flip the decoder refuses. With an
  // empty stream the body never runs, and the assertion below ends the test.
  for (std::size_t at = stored.size(); at-- > 0 && flipped.empty();) {
    std::vector<std::uint8_t> candidate = stored;
    candidate[at] ^= 0xFF;
    if (!decodes(candidate)) flipped = std::move(candidate);
  }
  ASSERT_FALSE(flipped.empty());
  const std::vector<std::uint8_t> truncated(stored.begin(), stored.begin() + static_cast<long>(stored.size() / 2));
  std::vector<std::uint8_t> trailing = stored;
  // The stream itself is whole here, so this case requires leftover input to count as damage too.
  trailing.push_back(0);

  for (const auto& damaged : {flipped, truncated, trailing}) {
    const DamagedTable damage("/x.html", damaged);
    const AssetProvider provider(damage.table);
    EXPECT_FALSE(provider.find_asset("/x.html").has_value());
    // The rule tries /x, /x.html, which is now damaged, and /x/index.html before it settles on
    // /index.html.
    const auto answer = serve_asset_request(provider, nullptr, "/x");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->key, "/index.html");
    // Compared with the intact table's bytes, so nothing of the damaged page can have reached the
    // answer.
    EXPECT_EQ(answer->bytes, intact.find_asset("/index.html"));
  }
}

}  // namespace
}  // namespace qvr::shell
