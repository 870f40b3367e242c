/*
 * Turns a request path into an asset and the headers that go with it. The path is first reduced to
 * a key in one standard form, then a short list of candidate keys is tried in order, ending with
 * the entry page. The content type and the policy follow the candidate that was found, not the
 * path that was asked for.
 */
#include "shell/assets/asset_request.hpp"

#include <array>
#include <utility>

#include "tabrix-core/text/byte_encoding.hpp"
#include "tabrix-core/text/utf8.hpp"
#include "tabrix-core/trace.hpp"

namespace qvr::shell {
namespace {

namespace trace = tabrix::core::trace;

constexpr std::string_view kEntryPage = "/index.html";

constexpr std::array<std::string_view, 2> kAssetFallbackFields{"missed", "trying"};
constexpr trace::EventDef kAssetFallback{trace::Level::Debug, "qvr_shell::assets",
                                         "no asset under the key; trying the next", kAssetFallbackFields,
                                         __FILE__, __LINE__};

struct ContentType {
  std::string_view extension;
  std::string_view type;
};

constexpr std::array<ContentType, 18> kContentTypes{{
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/x-icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
}};

}  // namespace

// Decoding comes before splitting, so an encoded separator splits like a plain one. Empty and "."
// components are dropped: "/a%20b//./c/" gives "/a b/c". The result is never empty and starts with
// a slash.
std::string asset_key_for_path(std::string_view path) {
  if (path.ends_with('/')) path.remove_suffix(1);
  const std::string decoded = tabrix::core::utf8::replace_malformed(tabrix::core::percent_decode(path));
  if (decoded.empty()) return std::string(kEntryPage);
  std::string_view rest = decoded;
  if (rest.starts_with('/')) rest.remove_prefix(1);
  std::string key;
  key.reserve(rest.size() + 1);
  while (!rest.empty()) {
    const std::size_t cut = rest.find_first_of("/\\");
    const std::string_view component = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
    if (component.empty() || component == ".") continue;
    key += '/';
    key += component;
  }
  // A path of separators alone names no file; the entry page answers it as it answers "/".
  if (key.empty()) return std::string(kEntryPage);
  return key;
}

std::string_view asset_content_type(std::string_view key) noexcept {
  const std::size_t slash = key.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  // Only the last component is searched, so a dot in a folder's name does not count, and the match
  // is case-sensitive: "/v1.js/readme" and "/A.PNG" both get the fallback type.
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string_view extension = name.substr(dot);
    for (const ContentType& t : kContentTypes) {
      if (t.extension == extension) return t.type;
    }
  }
  return "application/octet-stream";
}

std::optional<AssetResponse> serve_asset_request(const AssetProvider& provider, const SecurityPolicy* policy,
                                                 std::string_view path) {
  const std::string key = asset_key_for_path(path);
  // "/docs" tries "/docs", "/docs.html", "/docs/index.html" and then "/index.html", so an unknown
  // path gets the entry page, and nullopt is left for when that fails too.
  const std::array<std::string, 4> candidates{key, key + ".html", key + "/index.html", std::string(kEntryPage)};
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    std::optional<std::vector<std::uint8_t>> bytes = provider.find_asset(candidates[i]);
    if (!bytes) {
      if (i + 1 < candidates.size()) trace::emit_if_enabled(kAssetFallback, candidates[i], candidates[i + 1]);
      continue;
    }
    AssetResponse response{candidates[i], *std::move(bytes), asset_content_type(candidates[i]), std::nullopt};
    // Tested on the found key, so "/docs" answered by "/docs.html" carries that page's policy,
    // while a script or an image carries none.
    if (policy != nullptr && response.key.ends_with(".html"))
      response.policy = policy_header(*policy, provider.policy_hashes_for(response.key));
    return response;
  }
  return std::nullopt;
}

}  // namespace qvr::shell
