// The fixture table, made by the generator at build time from tests/data/site, against outside
// oracles: Node's Brotli decoder for the streams, Python for their window, openssl for the hashes.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fixture_assets.hpp"
#include "shell/assets/asset_provider.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/server_process.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace qvr::shell {
namespace {

namespace fs = std::filesystem;
using tabrix::core::test::has_program;
using tabrix::core::test::hex_line;
using tabrix::core::test::python_output;
using tabrix::core::test::run_program;
using tabrix::core::test::TempFolder;

const fs::path kSite = fs::path(TABRIX_TEST_DATA) / "site";

// Turns each file below the site folder into its key, so js/app.js becomes /js/app.js. The result
// is sorted because a directory walk has no fixed order.
std::vector<std::string> site_keys() {
  std::vector<std::string> keys;
  for (const auto& e : fs::recursive_directory_iterator(kSite)) {
    if (!e.is_directory()) keys.push_back("/" + e.path().lexically_relative(kSite).generic_string());
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

// The leading slash must go: joining a path that starts with one would replace kSite instead of
// extending it. An empty key would throw in substr.
fs::path site_path(std::string_view key) { return kSite / fs::path(std::string(key.substr(1))); }

std::string quoted(const fs::path& p) { return tabrix::core::test::shell_quoted(p.string()); }

// Builds a hash in the form a policy header uses, cutting the line break that base64 adds. The
// text returned on failure can equal no real hash, so a comparison with it fails and shows why.
std::string openssl_hash(const fs::path& file) {
  const auto digest = run_program("(openssl dgst -sha256 -binary " + quoted(file) + " | base64)");
  if (!digest) return "openssl failed";
  return "'sha256-" + digest->substr(0, digest->find('\n')) + "'";
}

TEST(AssetTable, EveryFileIsStoredUnderItsKeyAsOneBrotliStreamWithA22BitWindow) {
  if (!has_program("node") || !has_program("python3")) GTEST_SKIP() << "node or python3 is missing";
  const AssetProvider provider(fixture_assets());
  TempFolder folder;
  std::vector<std::string> keys;
  std::vector<std::string> first_bytes;
  std::string manifest;
  for (const AssetEntry& e : provider.iterate_assets()) {
    keys.emplace_back(e.key);
    // The streams are named by number because keys contain slashes.
    const fs::path stream =
        folder.write(std::to_string(keys.size()) + ".br", {reinterpret_cast<const char*>(e.data.data()), e.data.size()});
    // One line per entry, with a tab between the stream and the source file it must decode to. The
    // script below splits on that tab.
    manifest += stream.string() + "\t" + site_path(e.key).string() + "\n";
    // The first byte is enough, since it holds the bits that give the window size.
    first_bytes.push_back(hex_line({reinterpret_cast<const char*>(e.data.data()), 1}));
  }
  // The entries come in the order of their slots, so the keys are sorted before they are compared
  // with the sorted list of files.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, site_keys());

  const fs::path script = folder.write("compare.js", R"(
const fs = require('fs'), zlib = require('zlib');
for (const line of fs.readFileSync(process.argv[2], 'utf8').split('\n').filter(Boolean)) {
  const [stream, file] = line.split('\t');
  const same = zlib.brotliDecompressSync(fs.readFileSync(stream)).equals(fs.readFileSync(file));
  console.log(same ? 'same' : 'differs: ' + file);
}
)");
  const auto compared = run_program("node " + quoted(script) + " " + quoted(folder.write("manifest", manifest)));
  ASSERT_TRUE(compared.has_value());
  std::string all_same;
  // One line is expected per key, so a missing line fails the comparison as much as a differing
  // file does.
  for (std::size_t i = 0; i < keys.size(); ++i) all_same += "same\n";
  EXPECT_EQ(*compared, all_same);

  // RFC 7932 9.1: bit 0 set and the next three bits n read a window of 17 + n bits.
  const auto windows = python_output(R"(import sys
for line in open(sys.argv[1]):
    b = bytes.fromhex(line.strip())[0]
    w = 16 if not b & 1 else 17 + (b >> 1 & 7) if b >> 1 & 7 else 8 + (b >> 4 & 7) if b >> 4 & 7 else 17
    print(w)
)", first_bytes);
  ASSERT_TRUE(windows.has_value());
  std::string all_22;
  // A first byte of 0B shows the sum: bit 0 is set, the next three bits are 101, which is 5, and
  // 17 + 5 is 22.
  for (std::size_t i = 0; i < keys.size(); ++i) all_22 += "22\n";
  EXPECT_EQ(*windows, all_22);
}

TEST(AssetTable, EveryKeyFindsItsPlainBytesAndOnlyTheExactKeyHits) {
  const AssetProvider provider(fixture_assets());
  for (const std::string& key : site_keys()) {
    const auto bytes = provider.find_asset(key);
    ASSERT_TRUE(bytes.has_value()) << key;
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), tabrix::core::test::file_text(site_path(key))) << key;
  }
  // A fixed number, so that this check does not depend on the file being read back by the test.
  EXPECT_EQ(provider.find_asset("/robots.txt")->size(), 73u);
  // The table itself knows no fallback: / and /docs miss here, though a request for them finds a
  // page. The last key spells its accented letter as e plus a combining mark, while the stored key
  // has the single character, so no Unicode normalization takes place.
  for (const std::string_view miss : {"index.html", "/Index.html", "/index.htm", "/index.html/", "/index.html ", "",
                                      "/", "/docs", "/cafe\xCC\x81.txt"}) {
    EXPECT_EQ(provider.table().assets.find(miss), nullptr) << miss;
    EXPECT_FALSE(provider.find_asset(miss).has_value()) << miss;
  }
}

TEST(AssetTable, ALayoutOfManyKeysGivesEachItsSlotAndMissesNearMisses) {
  std::vector<std::string> names;
  for (unsigned i = 0; i < 1000; ++i) {
    char name[32];
    // The product wraps at 32 bits, and since the factor is odd, the thousand names are distinct.
    // For i = 1 the name is /chunk-9e3779b1.js. At 18 characters and the closing zero, a name fits
    // the buffer.
    std::snprintf(name, sizeof name, "/chunk-%08x.js", i * 2654435761u);
    names.emplace_back(name);
  }
  // These are views into names, which must not change while keys, the entries or the map are in
  // use.
  const std::vector<std::string_view> keys(names.begin(), names.end());
  const auto layout = lay_out_perfect_hash(keys);
  ASSERT_TRUE(layout.has_value());
  // One pair for five keys: 1000 / 5 = 200.
  ASSERT_EQ(layout->pairs.size(), 200u);
  std::vector<AssetEntry> entries;
  // slot_keys gives, for each slot, the index of the key that belongs there, so the entries are
  // put in slot order, as the map expects.
  for (const std::size_t k : layout->slot_keys) entries.push_back(AssetEntry{keys[k], {}});
  const PerfectHashMap<AssetEntry> map{layout->seed, layout->pairs, entries};
  for (const std::string& name : names) {
    const AssetEntry* hit = map.find(name);
    ASSERT_NE(hit, nullptr) << name;
    EXPECT_EQ(hit->key, name);
    std::string upper = name;
    // Index 1 is the c after the slash, so this name differs from a stored one in case alone.
    upper[1] = 'C';
    // A name that was never laid out can still hash to an occupied slot, so a miss depends on the
    // key stored there being compared in full.
    EXPECT_EQ(map.find(upper), nullptr) << upper;
    EXPECT_EQ(map.find(name + "x"), nullptr) << name;
    EXPECT_EQ(map.find(std::string_view(name).substr(0, name.size() - 1)), nullptr) << name;
  }

  // Equal keys hash alike under any seed and can never get separate slots, so the layout has to be
  // refused.
  const std::vector<std::string_view> twice{"/a", "/b", "/a"};
  EXPECT_FALSE(lay_out_perfect_hash(twice).has_value());
}

TEST(AssetTable, ScriptHashesAreOpensslsDigestsOfEachScriptFileAndEachInlineScript) {
  if (!has_program("openssl") || !has_program("base64")) GTEST_SKIP() << "openssl or base64 is missing";
  const AssetProvider provider(fixture_assets());
  const auto& table = provider.table();

  std::vector<std::string> files;
  for (const std::string& key : site_keys()) {
    if (key.ends_with(".js")) files.push_back(openssl_hash(site_path(key)));
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> stored;
  for (const PolicyHash& h : table.script_hashes) {
    EXPECT_EQ(h.kind, PolicyHashKind::Script);
    // A SHA-256 digest has 32 bytes, which base64 writes as 44 characters. With the 8 of the
    // opening quote and sha256- and the closing quote that makes 53.
    EXPECT_EQ(h.text.size(), 53u);
    stored.emplace_back(h.text);
  }
  // The stored list is compared as it stands, so the generator must keep its script hashes sorted
  // by text.
  EXPECT_EQ(stored, files);

  // The page's scripts with content, as the page holds them; the elements that only name a file,
  // the commented-out one and the one inside the title add none.
  struct InlineScript {
    std::string_view element;
    std::string_view content;
  };
  const InlineScript scripts[] = {
      {"<script>", "document.documentElement.dataset.scripted = \"1\";"},
      {"<SCRIPT type=\"module\" data-x='x>y'>", "\r\n  window.started = Date.now();\r\n  console.log(\"<b>\");\r\n"},
  };
  const std::string page = tabrix::core::test::file_text(kSite / "index.html");
  TempFolder folder;
  std::vector<std::string> expected;
  for (const InlineScript& s : scripts) {
    // Checks first that the page really holds this element with exactly this content, line breaks
    // included, since one changed byte gives another hash.
    EXPECT_NE(page.find(std::string(s.element) + std::string(s.content) + "</"), std::string::npos) << s.content;
    // Both scripts use the same file name, which works because each hash is taken before the next
    // write.
    expected.push_back(openssl_hash(folder.write("script", s.content)));
  }
  const PolicyHashList hashes = provider.policy_hashes_for("/index.html");
  ASSERT_EQ(hashes.size(), stored.size() + 2);
  std::vector<std::string> listed;
  // The order matters here: the hashes of script files come first, then those of the page in page
  // order.
  hashes.for_each([&](const PolicyHash& h) { listed.emplace_back(h.text); });
  std::vector<std::string> globals_then_page = stored;
  globals_then_page.insert(globals_then_page.end(), expected.begin(), expected.end());
  EXPECT_EQ(listed, globals_then_page);

  // These keys have no inline scripts of their own, or are no key at all, and still get the hashes
  // of the script files.
  for (const std::string_view other : {"/x.html", "/docs/index.html", "/js/app.js", "index.html"}) {
    const PolicyHashList alone = provider.policy_hashes_for(other);
    EXPECT_EQ(alone.size(), stored.size()) << other;
    EXPECT_TRUE(alone.page.empty()) << other;
  }
}

}  // namespace
}  // namespace qvr::shell
