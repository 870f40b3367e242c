#pragma once
// How the shell answers a web view's request for one of the program's pages or files: the one rule
// behind the window's "qvr" scheme and the test host's HTTP server.
//
// Pure over the provider and the policy; safe to call from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/assets/asset_provider.hpp"
#include "shell/assets/security_policy.hpp"

namespace qvr::shell {

struct AssetResponse {
  /// The key of the file found (after any fallback).
  std::string key;
  std::vector<std::uint8_t> bytes;
  /// By the key's extension, "application/octet-stream" for one the rule does not know.
  std::string_view content_type;
  /// The page's policy header, for a key that ends in ".html" when a policy is configured.
  std::optional<std::string> policy;
};

/// The key a request path names (the URL's path without query and fragment): one trailing "/"
/// removed; percent-decoded, with bytes that are not UTF-8 read as U+FFFD; an empty path
/// "index.html", else one leading "/" removed; the components between "/" or "\" (empty ones and
/// "." left out) joined by "/" behind one "/", and "/index.html" when none is left. Always
/// well-formed UTF-8 beginning with "/", with at least one component; a key without a percent
/// escape in it is its own key again.
[[nodiscard]] std::string asset_key_for_path(std::string_view path);

/// The content type the shell sends for a key, by its extension.
[[nodiscard]] std::string_view asset_content_type(std::string_view key) noexcept;

/// The file a request path names: the key of `asset_key_for_path`, else that key followed by
/// ".html", then by "/index.html", then "/index.html" itself (each fallback logged at debug
/// level); nothing when all four miss. A page's policy is `policy_header` over the provider's
/// `policy_hashes_for` the key found; without a policy (nullptr) no header is made.
[[nodiscard]] std::optional<AssetResponse> serve_asset_request(const AssetProvider& provider,
                                                               const SecurityPolicy* policy,
                                                               std::string_view path);

}  // namespace qvr::shell
