/*
 * Checks how a policy and the hashes for one page become a header text: script and style hashes
 * are added to script-src and style-src unless the policy lists that directive as never modified.
 */
#include <gtest/gtest.h>

#include "shell/assets/security_policy.hpp"

namespace qvr::shell {
namespace {

TEST(PolicyHeader, HashesJoinTheirDirectiveUnlessItIsNeverModified) {
  const PolicyHash globals[] = {{PolicyHashKind::Script, "'sha256-A'"}, {PolicyHashKind::Style, "'sha256-S'"}};
  const PolicyHash page[] = {{PolicyHashKind::Script, "'sha256-B'"}};
  const PolicyHashList hashes{globals, page};
  // The map is sorted by name, so the header starts with default-src although style-src is written
  // first here.
  const std::map<std::string, std::string, std::less<>> directives{
      {"style-src", "'self' 'unsafe-inline'"}, {"script-src", "'self'"}, {"default-src", "'self'"}, {"sandbox", ""}};
  const struct {
    std::vector<std::string> never_modified;
    std::string_view header;
  } cases[] = {
      {{}, "default-src 'self'; sandbox; script-src 'self' 'sha256-A' 'sha256-B'; "
           "style-src 'self' 'unsafe-inline' 'sha256-S'"},
      {{"style-src"}, "default-src 'self'; sandbox; script-src 'self' 'sha256-A' 'sha256-B'; "
                      "style-src 'self' 'unsafe-inline'"},
      {{"script-src", "style-src"}, "default-src 'self'; sandbox; script-src 'self'; style-src 'self' 'unsafe-inline'"},
  };
  // The same hashes go into each case, so the list of unmodified directives alone accounts for the
  // different headers.
  for (const auto& c : cases) {
    EXPECT_EQ(policy_header(SecurityPolicy{directives, c.never_modified}, hashes), c.header);
  }
  EXPECT_EQ(policy_header(SecurityPolicy{directives, {}}, PolicyHashList{}),
            "default-src 'self'; sandbox; script-src 'self'; style-src 'self' 'unsafe-inline'");
}

}  // namespace
}  // namespace qvr::shell
