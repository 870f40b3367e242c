#pragma once
// A browser scenario of the front end (frontend/e2e/{name}.mjs) as the browser tests run it: node
// with the playwright-core folder and a context file the test wrote, its lines read until its
// verdict "E2E DONE {passed} {failed}", while the test host's own lines are read off its pipe so
// that a scenario's events and channel messages never fill it.

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "shell/testing/host_process.hpp"
#include "tabrix-testing/display_rig.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/server_process.hpp"
#include "tabrix-testing/source_root.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace qvr::shell::browser_test {

/// Where scripts/setup installs playwright-core.
inline std::filesystem::path playwright_folder() {
  return tabrix::core::test::source_root() / "build" / "browser-node" / "node_modules" / "playwright-core";
}

/// The program a scenario needs that is missing (node, Debian's chromium, playwright-core), or
/// nothing when all are there.
inline std::optional<std::string> missing_browser_program() {
  if (!tabrix::core::test::has_program("node")) return "node (package nodejs)";
  if (!std::filesystem::exists("/usr/bin/chromium")) return "/usr/bin/chromium (package chromium)";
  if (!std::filesystem::exists(playwright_folder() / "package.json"))
    return "playwright-core in " + playwright_folder().string() + " (scripts/setup)";
  return std::nullopt;
}

/// How a scenario ended: its counts from the verdict line (none: it printed none), its PASS and
/// FAIL lines and all it printed.
struct ScenarioVerdict {
  std::optional<int> passed;
  std::optional<int> failed;
  std::vector<std::string> failures;
  std::vector<std::string> passes;
  std::string output;
};

/// The context of a scenario over `host`: its pages' address, the local API's port and key and
/// the folder its screenshots go to (build/{preset}/test-artifacts, kept for a person to look
/// at), then the further members `more` (JSON text of members, "" or starting with ",").
inline std::string host_context(const test::HostProcess& host, std::string_view more = {}) {
  return "{\"pages\":" + test::json_text("http://127.0.0.1:" + std::to_string(host.pages_port()) + "/") +
         ",\"apiPort\":" + std::to_string(host.api().port) + ",\"launchKey\":" + test::json_text(host.api().key) +
         ",\"artifacts\":" + test::json_text(tabrix::core::test::test_artifacts_folder().string()) +
         std::string(more) + "}";
}

/// A fixture's part in a scenario that needs the world to act while it runs: `on_node` sees each
/// line the scenario prints, `on_host` each line the host writes, and either may answer the
/// scenario with a line on its standard input through `tell`.
struct ScenarioHooks {
  using Tell = std::function<void(std::string_view line)>;
  std::function<void(const std::string& line, const Tell& tell)> on_node;
  std::function<void(const std::string& line, const Tell& tell)> on_host;
};

/// Runs frontend/e2e/`name`.mjs with the context `context` (a JSON text), reading `host`'s lines
/// meanwhile and handing both sides' lines to `hooks`; gives up after `limit`.
inline ScenarioVerdict run_scenario(std::string_view name, const std::string& context, test::HostProcess& host,
                                    std::chrono::seconds limit = std::chrono::seconds(240), ScenarioHooks hooks = {}) {
  namespace t = tabrix::core::test;
  t::TempFolder folder;
  const std::filesystem::path file = folder.write("context.json", context);
  const std::filesystem::path script =
      t::source_root() / "frontend" / "e2e" / (std::string(name) + ".mjs");
  int to_node[2];
  if (::pipe2(to_node, O_CLOEXEC) != 0) throw std::runtime_error("no pipe for the scenario");
  t::ProcessSetup setup;
  setup.piped = true;
  setup.error_file = folder.path() / "node.err";
  setup.input = to_node[0];
  t::ServerProcess node({"node", script.string(), playwright_folder().string(), file.string()}, setup);
  ::close(to_node[0]);
  const ScenarioHooks::Tell tell = [fd = to_node[1]](std::string_view text) {
    const std::string out = std::string(text) + "\n";
    EXPECT_EQ(::write(fd, out.data(), out.size()), static_cast<ssize_t>(out.size()));
  };
  ScenarioVerdict verdict;
  const auto until = std::chrono::steady_clock::now() + limit;
  // While the host writes, the wait for the scenario's next line is short: a host whose pipe is
  // full waits to write, and every delivery to the page waits behind it.
  bool host_writing = false;
  while (std::chrono::steady_clock::now() < until) {
    const auto line = node.line(std::chrono::milliseconds(host_writing ? 5 : 200));
    host_writing = false;
    // A wait under a millisecond reads nothing new from the pipe (the wait left is counted in
    // whole milliseconds), so the host's lines would pile up unread until its pipe filled.
    while (const auto written = host.next_line(std::chrono::milliseconds(5))) {
      host_writing = true;
      if (hooks.on_host) hooks.on_host(*written, tell);
    }
    if (!line) {
      if (!node.running()) break;
      continue;
    }
    if (hooks.on_node) hooks.on_node(*line, tell);
    verdict.output += *line + "\n";
    if (line->starts_with("PASS ")) verdict.passes.push_back(line->substr(5));
    if (line->starts_with("FAIL ")) verdict.failures.push_back(line->substr(5));
    int passed = 0;
    int failed = 0;
    if (std::sscanf(line->c_str(), "E2E DONE %d %d", &passed, &failed) == 2) {
      verdict.passed = passed;
      verdict.failed = failed;
      break;
    }
  }
  ::close(to_node[1]);
  verdict.output += t::file_text(setup.error_file);
  return verdict;
}

/// Fails the test unless the scenario came to its verdict with `checks` checks passed (its last,
/// the page's own watch, among them) and none failed; each failure is reported on its own.
inline void expect_verdict(const ScenarioVerdict& verdict, int checks) {
  ASSERT_TRUE(verdict.failed.has_value()) << "no verdict:\n" << verdict.output;
  for (const std::string& failure : verdict.failures) ADD_FAILURE() << failure;
  EXPECT_EQ(*verdict.failed, 0) << verdict.output;
  EXPECT_EQ(*verdict.passed, checks) << "every check ran:\n" << verdict.output;
}

}  // namespace qvr::shell::browser_test
