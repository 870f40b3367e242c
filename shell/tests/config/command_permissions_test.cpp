/*
 * Checks the table of command permissions and the decisions taken from it: whether a window label
 * fits a pattern, whether a call may go on and by which route, and whether the opener may open a
 * URL. Label patterns are tested first on their own, since the access checks rest on them. The
 * tests that only read the table share one instance, while the one that adds a deny entry builds
 * its own. One test pins the table's whole shape by counts, so granting or dropping a command
 * means changing those numbers too.
 */
#include "shell/config/command_permissions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace qvr::shell {
namespace {

// Built at the first call and kept for the rest of the run. It is const because the tests share
// it: a change made by one would alter what the others see.
const CommandPermissions& permissions_table() {
  static const CommandPermissions permissions = build_command_permissions();
  return permissions;
}

TEST(LabelPatternTest, StarIsAnyRunAndThePatternCoversTheWholeLabel) {
  struct Case {
    std::string_view pattern;
    std::string_view label;
    bool matches;
  };
  // A star may take nothing, and it crosses "/". In "*ab" against "aab" it has to take the first
  // "a", so a matcher that settles on the earliest "a" must be able to move on. "ab*ba" refuses
  // "aba" because the start and the end would both need the single "b"; the shortest label it
  // takes has four characters. "a*bc*bc" takes "abcbc" with both stars empty, but "abcb" lacks the
  // closing "bc".
  const Case cases[] = {
      {"workbench-*", "workbench-", true},
      {"workbench-*", "workbench-a/b/c", true},
      {"workbench-*", "workbench", false},
      {"workbench-*", "Workbench-1", false},
      {"main", "main", true},
      {"main", "main2", false},
      {"main", "xmain", false},
      {"main", "Main", false},
      {"*", "", true},
      {"a*b*c", "abc", true},
      {"a*b*c", "a/x/b/y/c", true},
      {"a*b*c", "acb", false},
      {"a*bc*bc", "abcbc", true},
      {"a*bc*bc", "abcb", false},
      {"*ab", "aab", true},
      {"ab*ba", "aba", false},
      {"**", "anything", true},
      {"", "", true},
      {"", "x", false},
      {"mailto:*", "MAILTO:a", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(LabelPattern::compile(c.pattern).matches(c.label), c.matches) << c.pattern << " / " << c.label;
}

TEST(CommandPermissionsTest, CallsGoOnOnlyForGrantedCommandsFromTheFourKindsOfWindow) {
  struct Case {
    std::string identifier;
    std::string window;
    bool allowed;
  };
  // "workbench-" passes because the star may be empty, while "workbench" lacks the dash. Command
  // names are compared exactly, so another case or a trailing space is refused even from "main",
  // and so is a command that has no grant, such as `set_size`.
  const Case cases[] = {
      {"plugin:dialog|open", "main", true},
      {"plugin:dialog|open", "signin", true},
      {"plugin:dialog|open", "workbench-", true},
      {"plugin:dialog|open", "workbench-0123456789abcdef0123456789abcdef", true},
      {"plugin:dialog|open", "doc-a/b", true},
      {"plugin:dialog|open", "Main", false},
      {"plugin:dialog|open", "main2", false},
      {"plugin:dialog|open", "workbench", false},
      {"plugin:dialog|open", "docs-1", false},
      {"plugin:dialog|open", "signin-2", false},
      {"plugin:window|close", "main", true},
      {"plugin:window|set_size", "main", false},
      {"plugin:Window|close", "main", false},
      {"plugin:window|close ", "main", false},
      {"plugin:opener|open_path", "main", false},
      {"plugin:app|shell_version", "main", true},
  };
  for (const Case& c : cases) {
    // "view" fits none of the window patterns, yet granted calls go on: the grants name no
    // webviews, so the window's label decides.
    const auto access = permissions_table().check_command_access(c.identifier, c.window, "view", CallOrigin::local());
    if (c.allowed) {
      ASSERT_TRUE(access.has_value()) << c.identifier << " from " << c.window;
      EXPECT_EQ(access->route, CommandRoute::Plugin);
      // The answer carries the full list of grants for the command, not just the first that
      // fitted.
      EXPECT_EQ(access->grants, permissions_table().allowed.at(c.identifier));
    } else {
      // The text names the command but not the window, so an ungranted command and a wrong window
      // read the same; the trace after it tells which row failed.
      EXPECT_EQ(access, std::unexpected("Command " + c.identifier + " not allowed by ACL"))
          << c.identifier << " from " << c.window;
    }
  }
}

// This is the one command in the table with more than one grant. All three fit a document window,
// and the check must hand back each of them rather than stop at the first.
TEST(CommandPermissionsTest, DialogMessageFromADocumentWindowKeepsItsThreeGrants) {
  const auto access =
      permissions_table().check_command_access("plugin:dialog|message", "doc-x", "doc-x", CallOrigin::local());
  ASSERT_TRUE(access.has_value());
  EXPECT_EQ(access->grants.size(), 3U);
}

// The same command from "main" goes on when the page is local, so the origin alone causes this
// refusal.
TEST(CommandPermissionsTest, GrantsAreForLocalPagesOnly) {
  const auto access =
      permissions_table().check_command_access("plugin:dialog|open", "main", "main", CallOrigin::remote("https://h/"));
  EXPECT_EQ(access, std::unexpected(std::string("Command plugin:dialog|open not allowed by ACL")));
}

TEST(CommandPermissionsTest, OwnCommandsFromLocalPagesGoToTheDispatcherAndFromRemotePagesAreRefused) {
  // "main2" fits none of the four window patterns and still gets through: for a command without
  // the "plugin:" prefix, a local page is enough, and the answer holds no grants.
  const auto local = permissions_table().check_command_access("library_list", "main2", "main2", CallOrigin::local());
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->route, CommandRoute::Dispatcher);
  EXPECT_TRUE(local->grants.empty());

  const auto remote = permissions_table().check_command_access("library_list", "main", "main",
                                                               CallOrigin::remote("https://example.test/"));
  EXPECT_EQ(remote, std::unexpected(std::string("Command library_list not allowed by ACL")));
}

TEST(CommandPermissionsTest, TheTableHoldsEveryAreasCommandsWithTheSameFourWindowPatterns) {
  const CommandPermissions& permissions = permissions_table();
  // These counts add up to the 105 commands checked below. With one grant each, except for three
  // on `plugin:dialog|message`, that gives 104 + 3 = 107 grants.
  const std::map<std::string, std::size_t> expected_per_area{
      {"app", 8},  {"dialog", 3},  {"event", 4},     {"image", 5}, {"log", 1},     {"menu", 22},        {"opener", 1},
      {"path", 8}, {"process", 1}, {"resources", 1}, {"tray", 12}, {"webview", 6}, {"window-state", 3}, {"window", 30},
  };
  std::map<std::string, std::size_t> per_area;
  std::size_t grants = 0;
  for (const auto& [identifier, list] : permissions.allowed) {
    ASSERT_TRUE(identifier.starts_with("plugin:")) << identifier;
    const std::size_t bar = identifier.find('|');
    ASSERT_NE(bar, std::string::npos) << identifier;
    // "plugin:" is seven characters long, so the area runs from there to the bar: in
    // "plugin:dialog|open" the bar is at 13, and the six characters from 7 are "dialog".
    ++per_area[identifier.substr(7, bar - 7)];
    grants += list.size();
    EXPECT_EQ(list.size(), identifier == "plugin:dialog|message" ? 3U : 1U) << identifier;
    for (const CommandGrant& grant : list) {
      std::vector<std::string> windows;
      for (const LabelPattern& p : grant.windows) windows.push_back(p.text());
      // Compared as a list, so the order of the patterns within a grant counts as well as their
      // texts.
      EXPECT_EQ(windows, (std::vector<std::string>{"doc-*", "main", "signin", "workbench-*"})) << identifier;
      EXPECT_TRUE(grant.webviews.empty()) << identifier;
      EXPECT_TRUE(grant.context.is_local()) << identifier;
      EXPECT_FALSE(grant.scope_id.has_value()) << identifier;
    }
  }
  EXPECT_EQ(per_area, expected_per_area);
  EXPECT_EQ(permissions.allowed.size(), 105U);
  EXPECT_EQ(grants, 107U);
  // Compares as unsigned bytes because plain `char` may be signed, and then a byte above 0x7F
  // would sort before the ASCII letters.
  const auto byte_order = [](const auto& a, const auto& b) {
    return std::lexicographical_compare(
        a.first.begin(), a.first.end(), b.first.begin(), b.first.end(),
        [](char x, char y) { return static_cast<unsigned char>(x) < static_cast<unsigned char>(y); });
  };
  EXPECT_TRUE(std::ranges::is_sorted(permissions.allowed, byte_order));
  EXPECT_TRUE(permissions.denied.empty());
  EXPECT_TRUE(permissions.command_scopes.empty());
  EXPECT_FALSE(permissions.has_app_manifest);

  ASSERT_EQ(permissions.global_scopes.size(), 1U);
  const ScopeLists& opener = permissions.global_scopes.at("opener");
  std::vector<std::string> urls;
  for (const tabrix::core::json::Value& entry : opener.allow) {
    ASSERT_NE(entry.if_object(), nullptr);
    // One member means that an entry holds its "url" and nothing else, so a further condition
    // added to an entry would fail here.
    EXPECT_EQ(entry.if_object()->size(), 1U);
    urls.emplace_back(entry.if_object()->find_text("url").value_or("(none)"));
  }
  EXPECT_EQ(urls, (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
  EXPECT_TRUE(opener.deny.empty());
}

TEST(CommandPermissionsTest, TheOpenerOpensMailTelephoneAndWebUrlsInTheDefaultHandlerOnly) {
  struct Case {
    std::string_view url;
    std::optional<std::string_view> application;
    bool opens;
  };
  const Case cases[] = {
      {"mailto:a@b.c", std::nullopt, true}, {"tel:+1", std::nullopt, true},
      {"http://h/", std::nullopt, true},    {"https://h/x", std::nullopt, true},
      {"file:///x", std::nullopt, false},   {"javascript:alert(1)", std::nullopt, false},
      {"ftp://h", std::nullopt, false},     {"HTTPS://h", std::nullopt, false},
      {" https://h", std::nullopt, false},  {"https://h/x", "firefox", false},
  };
  for (const Case& c : cases) EXPECT_EQ(permissions_table().check_opener_url(c.url, c.application), c.opens) << c.url;
}

TEST(CommandPermissionsTest, TheOpenersDenyEntriesComeBeforeItsAllowEntries) {
  // A table of its own, since the entry added next would otherwise change the answers the other
  // tests get from the shared one.
  CommandPermissions permissions = build_command_permissions();
  permissions.global_scopes.at("opener").deny.emplace_back(
      tabrix::core::json::Object{{"url", "https://blocked.test/*"}});
  EXPECT_FALSE(permissions.check_opener_url("https://blocked.test/x", std::nullopt));
  EXPECT_TRUE(permissions.check_opener_url("https://open.test/x", std::nullopt));
}

}  // namespace
}  // namespace qvr::shell
