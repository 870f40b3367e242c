#pragma once
// The built program started by a test beside its own fresh data folder, on a free loopback port,
// with `--origin` set so that writes from that origin (carrying "x-requested-with: qzd") pass the
// browser-write guard. Its URL and launch key are read from what it prints; its output is kept in
// a log file the test can read ("upload interrupted", say). It dies with the test process
// (server_process.hpp).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "tabrix-testing/server_process.hpp"
#include "tabrix-testing/start_lines.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace tabrix::core::test {

class StartedProgram {
 public:
  /// Starts `program` (a path) admitting writes from `origin`; `failure()` says why it did not
  /// start, when it did not within 30 s.
  StartedProgram(const std::string& program, const std::string& origin) {
    log_ = folder_.path() / "program.log";
    process_.emplace(std::vector<std::string>{program, (folder_.path() / "data").string(), "--origin", origin},
                     folder_.path(), std::nullopt, log_);
    const auto started = wait_for_start_lines(log_, std::chrono::seconds(30));
    if (!started) {
      failure_ = "the program did not start: " + log_text();
      return;
    }
    port_ = started->port;
    key_ = started->key;
  }

  /// Empty once it started.
  [[nodiscard]] const std::string& failure() const { return failure_; }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  /// The launch key, the bearer token of its API.
  [[nodiscard]] const std::string& key() const { return key_; }
  /// The data folder it was started with ("documents" and its instance lock lie in it).
  [[nodiscard]] std::filesystem::path data_folder() const { return folder_.path() / "data"; }
  /// "http://127.0.0.1:PORT/v1/".
  [[nodiscard]] std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1/"; }
  /// All it printed so far.
  [[nodiscard]] std::string log_text() const {
    std::ifstream in(log_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  TempFolder folder_;
  std::filesystem::path log_;
  std::optional<ServerProcess> process_;
  std::uint16_t port_ = 0;
  std::string key_;
  std::string failure_;
};

}  // namespace tabrix::core::test
