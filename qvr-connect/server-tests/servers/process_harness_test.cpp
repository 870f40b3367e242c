// The tests' process harness: a program started through it ends with the test process that
// started it, what the test reads of its output is bounded, and the program's start lines are
// found wherever they stand in what it printed.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tabrix-testing/child_process.hpp"
#include "tabrix-testing/server_process.hpp"
#include "tabrix-testing/start_lines.hpp"

namespace tabrix::core::test {
namespace {

TEST(ProcessHarness, APipedProgramEndsWithAKilledTestProcess) {
  BytePipe report;
  // The `ServerProcess` is made inside the child, so the child is the test process whose death
  // must end `sleep`. The pid has to come back through the pipe, as the child's memory is its own.
  ChildProcess child([&] {
    report.close_reading();
    auto* watcher = new ServerProcess({"sleep", "600"}, ProcessSetup{.piped = true});  // never dropped
    for (const char c : std::to_string(watcher->pid()) + "\n") report.send(c);
    for (;;) ::pause();
    return 0;
  });
  // The pipe reports its end only once every writing copy is closed. With this one left open, a
  // child that died before its newline would leave the loop below waiting for ever.
  report.close_writing();
  std::string line;
  for (std::optional<char> c; (c = report.receive()) && *c != '\n';) line += *c;
  const pid_t pid = std::stoi(line);
  ::kill(child.pid(), SIGKILL);
  // The negative signal number shows that the kill ended the child, not a return of its own.
  EXPECT_EQ(child.wait(), -SIGKILL);
  // `sleep` would run for 600 seconds, so an end within 20 cannot be its normal one.
  EXPECT_TRUE(wait_for_process_end(pid, std::chrono::seconds(20)));
}

TEST(ProcessHarness, LinesAndKeptOutputAreBounded) {
  const std::size_t long_line = ServerProcess::kLineBound + 10;
  ServerProcess program({"sh", "-c",
                         "head -c " + std::to_string(long_line) + " /dev/zero | tr '\\0' a; echo; head -c " +
                             std::to_string(ServerProcess::kKeptOutput * 2) + " /dev/zero | tr '\\0' b"},
                        ProcessSetup{.piped = true});
  // A line over the bound is handed out in pieces, not cut off: the first call gives `kLineBound`
  // characters, the next the 10 that remain.
  EXPECT_EQ(program.line(), std::string(ServerProcess::kLineBound, 'a'));
  EXPECT_EQ(program.line(), std::string(10, 'a'));
  // Nobody calls `line()` for the second part, which has no newline. A program that writes more
  // than its pipe holds can end only if its output is still being drained.
  EXPECT_EQ(program.exit_within(std::chrono::seconds(60)), 0);
  EXPECT_EQ(program.output().size(), ServerProcess::kKeptOutput);
}

TEST(ProcessHarness, EnvironmentAndStandardErrorGoWhereTheSetupSays) {
  const std::filesystem::path errors = std::filesystem::temp_directory_path() / "process_harness_errors";
  ServerProcess program({"sh", "-c", "echo \"$HARNESS_WORD\"; echo said >&2"},
                        ProcessSetup{.piped = true, .error_file = errors, .environment = {"HARNESS_WORD=given"}});
  EXPECT_EQ(program.line(), "given");
  EXPECT_EQ(program.exit_within(std::chrono::seconds(60)), 0);
  // Reading a line does not take it out of the kept output, and what went to standard error is not
  // in it.
  EXPECT_EQ(program.output(), "given\n");
  EXPECT_EQ(file_text(errors), "said\n");
  std::filesystem::remove(errors);
}

TEST(StartLines, AreFoundAsWholeLinesAmongOthers) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> port;
    const char* key;
  };
  // A key counts only once its line has ended: `abc` without a newline may be the first part of
  // `abc-_9`. The port must fit 16 bits, so 70000, above 65535, gives no result.
  const Case cases[] = {
      {"url: http://127.0.0.1:8123\nlaunch key: abc-_9\n", 8123, "abc-_9"},
      {"[info] opening\nurl: http://127.0.0.1:1\n[info] listening\nlaunch key: k\n[info] more\n", 1, "k"},
      {"url: http://127.0.0.1:8123\nlaunch key: abc", std::nullopt, ""},     // the key line not ended yet
      {"url: http://127.0.0.1:8123\n", std::nullopt, ""},                    // no key yet
      {"url: http://127.0.0.1:81x\nlaunch key: k\n", std::nullopt, ""},      // no port
      {"url: http://127.0.0.1:70000\nlaunch key: k\n", std::nullopt, ""},    // beyond a port
      {"url: http://127.0.0.1:8123\nlaunch key: \n", std::nullopt, ""},      // an empty key
  };
  for (const Case& c : cases) {
    const auto found = parse_start_lines(c.text);
    // An empty `port` marks a text that must yield nothing; the `key` of such a case is never
    // compared.
    ASSERT_EQ(found.has_value(), c.port.has_value()) << c.text;
    if (!found) continue;
    EXPECT_EQ(found->port, *c.port) << c.text;
    EXPECT_EQ(found->key, c.key) << c.text;
  }
}

}  // namespace
}  // namespace tabrix::core::test
