/*
 * Joins a policy's directives into one header value and adds the collected hashes to the script
 * and style directives that may be modified.
 */
#include "shell/assets/security_policy.hpp"

#include <algorithm>

namespace qvr::shell {

std::string policy_header(const SecurityPolicy& policy, const PolicyHashList& hashes) {
  const auto modifiable = [&](std::string_view directive) {
    return std::find(policy.never_modified.begin(), policy.never_modified.end(), directive) ==
           policy.never_modified.end();
  };
  std::size_t size = 0;
  // The 3 covers "; " and the space before the sources, so the header normally grows without
  // reallocating.
  for (const auto& [name, sources] : policy.directives) size += name.size() + sources.size() + 3;
  hashes.for_each([&](const PolicyHash& h) { size += h.text.size() + 1; });
  std::string header;
  header.reserve(size);
  for (const auto& [name, sources] : policy.directives) {
    if (!header.empty()) header += "; ";
    header += name;
    if (!sources.empty()) header += ' ';
    header += sources;
    const bool script = name == "script-src";
    // Other directives, and those listed in never_modified, keep their sources exactly as
    // configured and get no hashes.
    if ((!script && name != "style-src") || !modifiable(name)) continue;
    const PolicyHashKind kind = script ? PolicyHashKind::Script : PolicyHashKind::Style;
    hashes.for_each([&](const PolicyHash& h) {
      if (h.kind != kind) return;
      header += ' ';
      header += h.text;
    });
  }
  return header;
}

}  // namespace qvr::shell
