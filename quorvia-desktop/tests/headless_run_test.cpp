// The built program without a window: why it runs so (the one line on standard error), its two
// start lines, a local API that answers "/health", its data folder, and its clean end on SIGTERM.
// The witness of the API is a plain HTTP/1.0 request over a loopback socket.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tabrix-testing/server_process.hpp"
#include "tabrix-testing/start_lines.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using tabrix::core::test::ServerProcess;

/// The first line of the answer to "GET {path}" on the loopback `port`; empty when none came.
std::string status_line(std::uint16_t port, const std::string& path) {
  const int fd = tabrix::core::test::connect_loopback(port);
  if (fd < 0) return {};
  const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  std::string answer;
  if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    for (ssize_t n; answer.find("\r\n") == std::string::npos && (n = ::read(fd, buffer, sizeof buffer)) > 0;)
      answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer.substr(0, answer.find("\r\n"));
}

struct NoWindowCase {
  const char* name;
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
  const char* line;
};

TEST(HeadlessRun, SaysWhyItHasNoWindowServesTheLocalApiAndEndsWithZeroOnSigterm) {
  const std::vector<NoWindowCase> cases = {
      {"no display", {}, {"DISPLAY=", "WAYLAND_DISPLAY="},
       "quorvia-desktop: no window: DISPLAY and WAYLAND_DISPLAY are not set; serving the local API only"},
      {"--headless", {"--headless", "A.QVRR"}, {"DISPLAY=:0", "WAYLAND_DISPLAY="},
       "quorvia-desktop: no window: --headless; serving the local API only"},
      // No X server answers on a display this high, and no Wayland socket has that name.
      {"unopenable display", {"notes.txt"}, {"DISPLAY=127.0.0.1:5999", "WAYLAND_DISPLAY=no-such-wayland-socket-x"},
       "quorvia-desktop: no window: the display could not be opened; serving the local API only"},
  };
  for (const NoWindowCase& c : cases) {
    SCOPED_TRACE(c.name);
    tabrix::core::test::TempFolder folder;
    const fs::path data = folder.path() / "made" / "data";
    const fs::path errors = folder.path() / "stderr.txt";
    std::vector<std::string> argv = {QVR_DESKTOP_PROGRAM, "--data-folder", data.string()};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    std::vector<std::string> environment = c.environment;
    environment.push_back("XDG_RUNTIME_DIR=" + (folder.path() / "run").string());
    ServerProcess program(argv, tabrix::core::test::ProcessSetup{
                                    .piped = true, .error_file = errors, .environment = environment});
    const auto started = tabrix::core::test::read_start_lines(program);
    ASSERT_TRUE(started) << program.output() << tabrix::core::test::file_text(errors);
    EXPECT_EQ(started->key.size() >= 32, true) << started->key;
    EXPECT_TRUE(std::regex_match(status_line(started->port, "/health"), std::regex("HTTP/1\\.[01] 200 OK")));
    const std::string error_text = tabrix::core::test::file_text(errors);
    EXPECT_EQ(error_text.substr(0, error_text.find('\n')), c.line) << error_text;
    EXPECT_TRUE(fs::is_directory(data)) << "the named data folder is made with its parents";
    program.send(SIGTERM);
    EXPECT_EQ(program.exit_within(std::chrono::seconds(30)), 0) << tabrix::core::test::file_text(errors);
    EXPECT_EQ(program.output().find("launch key"), program.output().rfind("launch key"))
        << "standard output holds the two lines alone:\n"
        << program.output();
  }
}

TEST(HeadlessRun, WithoutADataFolderItUsesTheUsersOwnMadePrivate) {
  tabrix::core::test::TempFolder folder;
  // Absolute: a relative XDG folder is ignored for the documented fallback.
  const fs::path data_home = fs::absolute(folder.path()) / "share";
  const fs::path errors = folder.path() / "stderr.txt";
  ServerProcess program({QVR_DESKTOP_PROGRAM, "--headless"},
                        tabrix::core::test::ProcessSetup{
                            .piped = true,
                            .error_file = errors,
                            .environment = {"XDG_DATA_HOME=" + data_home.string(),
                                            "XDG_RUNTIME_DIR=" + (folder.path() / "run").string()}});
  const auto started = tabrix::core::test::read_start_lines(program);
  ASSERT_TRUE(started) << tabrix::core::test::file_text(errors);
  const fs::path data = data_home / "com.quorvia.desktop";
  struct stat info {};
  ASSERT_EQ(::stat(data.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::is_empty(data)) << "the run keeps its files there";
  program.send(SIGTERM);
  EXPECT_EQ(program.exit_within(std::chrono::seconds(30)), 0);
}

}  // namespace
