#pragma once
// The content security policy that the shell sends with every page it serves: directives by name,
// each with one text of space-separated sources, and the directives that the shell must serve
// exactly as configured, never adding a hash to them.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "shell/assets/asset_provider.hpp"

namespace qvr::shell {

struct SecurityPolicy {
  /// Directive name to its sources, in byte order of the names.
  std::map<std::string, std::string, std::less<>> directives;
  /// Directives served as configured whatever a page's hashes hold ("style-src").
  std::vector<std::string> never_modified;
  friend bool operator==(const SecurityPolicy&, const SecurityPolicy&) = default;
};

/// The "Content-Security-Policy" header of a page: "name sources" for each directive in byte order
/// of the names, joined by "; ", with the text of every script-kind hash of `hashes` appended to
/// "script-src" and of every style-kind hash to "style-src" (each after one space, in order), unless
/// `never_modified` names that directive.
[[nodiscard]] std::string policy_header(const SecurityPolicy& policy, const PolicyHashList& hashes);

}  // namespace qvr::shell
