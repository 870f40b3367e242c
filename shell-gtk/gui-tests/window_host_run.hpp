#pragma once
// What the GUI tests share: reading the window host's output (its start lines, the pages' console
// lines and its PLACE lines, in one pipe) up to a line they wait for, and starting it.

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-testing/display_rig.hpp"
#include "tabrix-testing/server_process.hpp"

namespace qvr::shell::gtk::test {

using tabrix::core::test::ServerProcess;

/// Lines of the host's output until one starts with `prefix` (that one included); nothing when the
/// output ended first or no such line came within three minutes, however much else it wrote.
inline std::optional<std::vector<std::string>> lines_until(ServerProcess& host, std::string_view prefix) {
  return host.lines_until([prefix](std::string_view line) { return line.starts_with(prefix); },
                          std::chrono::minutes(3));
}

inline bool contains(const std::vector<std::string>& lines, std::string_view text) {
  for (const std::string& line : lines)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

/// The window host on the rig's display over `data`, with `arguments` after the data folder, in
/// `folder` (empty: the test's own); its standard input is a pipe the test writes lines to.
class WindowHost {
 public:
  WindowHost(const tabrix::core::test::DisplayRig& rig, const std::filesystem::path& data,
             std::vector<std::string> arguments, const std::filesystem::path& folder = {})
      : input_(open_pipe()),
        process_(command(data, std::move(arguments)),
                 tabrix::core::test::ProcessSetup{
                     .folder = folder, .piped = true, .input = input_[0], .environment = rig.environment()}) {
    ::close(input_[0]);
  }
  ~WindowHost() { close_input(); }
  WindowHost(const WindowHost&) = delete;
  WindowHost& operator=(const WindowHost&) = delete;

  ServerProcess& process() { return process_; }
  /// Writes `line` and its end to the host's standard input.
  bool send(std::string line) {
    line += '\n';
    return ::write(input_[1], line.data(), line.size()) == static_cast<ssize_t>(line.size());
  }
  /// Sends event `name` with the JSON text `payload` to every page.
  bool emit(std::string_view name, std::string_view payload) {
    return send("event " + std::string(name) + " " + std::string(payload));
  }
  void close_input() {
    if (input_[1] >= 0) ::close(input_[1]);
    input_[1] = -1;
  }

 private:
  static std::array<int, 2> open_pipe() {
    std::array<int, 2> fds{-1, -1};
    if (::pipe(fds.data()) != 0) std::abort();
    return fds;
  }
  static std::vector<std::string> command(const std::filesystem::path& data, std::vector<std::string> arguments) {
    std::vector<std::string> argv = {QVR_WINDOW_HOST, data.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
  }

  std::array<int, 2> input_;
  ServerProcess process_;
};

}  // namespace qvr::shell::gtk::test
