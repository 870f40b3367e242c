// The window commands through the test host: what the front end in a headless browser sees of
// them is the host's window-action lines, so a window made or brought forward is told there,
// before the call's answer.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/testing/host_process.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace qvr::shell::window_server_test {
namespace {

using test::HostProcess;

TEST(TestHostWindows, AWindowMadeOrBroughtForwardIsToldBeforeTheAnswer) {
  tabrix::core::test::TempFolder folder;
  HostProcess host(folder, folder.path() / "data");
  const std::vector<std::string> opened =
      host.call_lines("1", R"({"id":1,"cmd":"window_open_document","args":{"path":"Q1 plan.qvrr"}})");
  ASSERT_EQ(opened.size(), 2u);
  constexpr std::string_view kAnswer = R"({"id":1,"status":200,"json":")";
  ASSERT_TRUE(opened[1].starts_with(kAnswer)) << opened[1];
  const std::string label = opened[1].substr(kAnswer.size(), opened[1].size() - kAnswer.size() - 2);
  EXPECT_EQ(label.size(), 36u) << label;
  EXPECT_TRUE(label.starts_with("doc-")) << label;
  EXPECT_EQ(opened[0], R"({"action":"make_window","label":")" + label +
                          R"(","url":"index.html#/desktop/document?path=Q1%20plan.qvrr"})");

  EXPECT_EQ(host.call_lines("2", R"({"id":2,"cmd":"window_open_signin"})"),
            (std::vector<std::string>{R"({"action":"make_window","label":"signin","url":"index.html#/login?popup=1"})",
                                      R"({"id":2,"status":200,"json":null})"}));
  EXPECT_EQ(host.call_lines("3", R"({"id":3,"cmd":"window_open_signin"})"),
            (std::vector<std::string>{R"({"action":"unminimize_window","label":"signin"})",
                                      R"({"action":"show_window","label":"signin"})",
                                      R"({"action":"focus_window","label":"signin"})",
                                      R"({"id":3,"status":200,"json":null})"}));
  EXPECT_EQ(host.finish(), 0);
}

}  // namespace
}  // namespace qvr::shell::window_server_test
