#pragma once
// The test host as the server tests' child: started on a data folder of the test's, its standard
// input a pipe the test writes JSON lines of calls into, its standard output read line by line.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tabrix-testing/server_process.hpp"
#include "tabrix-testing/start_lines.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace qvr::shell::testhost_test {

/// The host, started on `data` with the start configuration `config` (none: no --config), its
/// standard input a pipe the test writes calls into.
class HostProcess {
 public:
  HostProcess(const tabrix::core::test::TempFolder& folder, const std::filesystem::path& data,
              std::optional<std::string> config = {}) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
    input_ = fds[1];
    std::vector<std::string> argv{QVR_SHELL_TESTHOST, data.string()};
    if (config) {
      argv.push_back("--config");
      argv.push_back(folder.write("start.json", *config).string());
    }
    tabrix::core::test::ProcessSetup setup;
    setup.piped = true;
    setup.error_file = folder.path() / "host.err";
    setup.input = fds[0];
    process_.emplace(argv, setup);
    ::close(fds[0]);
    const auto started = tabrix::core::test::read_start_lines(*process_);
    if (!started) throw std::runtime_error("no start lines: " + tabrix::core::test::file_text(setup.error_file));
    const auto pages = process_->line();
    constexpr std::string_view kPages = "pages: http://127.0.0.1:";
    if (!pages || !pages->starts_with(kPages)) throw std::runtime_error("no pages line");
    pages_port_ = static_cast<std::uint16_t>(std::stoul(pages->substr(kPages.size())));
  }
  ~HostProcess() {
    if (input_ >= 0) ::close(input_);
  }

  /// Writes `line` and gives every line the host wrote until the answer of `id`, that one last.
  std::vector<std::string> call_lines(std::string_view id, std::string_view line) {
    const std::string out = std::string(line) + "\n";
    EXPECT_EQ(::write(input_, out.data(), out.size()), static_cast<ssize_t>(out.size()));
    const std::string prefix = "{\"id\":" + std::string(id) + ",";
    std::vector<std::string> lines;
    for (;;) {
      auto next = process_->line(std::chrono::seconds(30));
      if (!next) return lines;
      lines.push_back(*next);
      if (next->starts_with(prefix)) return lines;
    }
  }
  /// The answer line of `id` alone.
  std::string call(std::string_view id, std::string_view line) {
    const std::vector<std::string> lines = call_lines(id, line);
    return lines.empty() ? "(no answer)" : lines.back();
  }

  /// Ends its input and gives its exit code.
  std::optional<int> finish() {
    ::close(std::exchange(input_, -1));
    return process_->exit_within(std::chrono::seconds(30));
  }

  [[nodiscard]] std::uint16_t pages_port() const { return pages_port_; }

 private:
  int input_ = -1;
  std::optional<tabrix::core::test::ServerProcess> process_;
  std::uint16_t pages_port_ = 0;
};

}  // namespace qvr::shell::testhost_test
