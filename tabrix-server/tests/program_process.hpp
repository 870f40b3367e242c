// The built program started as a child for a test: its two start lines read, its standard error
// kept in a file, killed at the end of the test unless it ended. Shared by the tests that drive the
// program over HTTP.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/server_process.hpp"
#include "tabrix-testing/start_lines.hpp"

namespace tabrix::server::test {

/// The answers of Python's http.client to `requests` on `port`, one line each:
/// [status, [[lower-case name, value], ...], body]. A request is "METHOD PATH" followed by
/// " name: value" headers separated by "|", then optionally a tab and its body as a JSON text.
/// Nothing when Python fails.
inline std::optional<std::vector<std::string>> ask_over_http(std::uint16_t port, const std::vector<std::string>& requests) {
  static constexpr std::string_view kClient = R"(
import http.client, json, sys
lines = open(sys.argv[1]).read().splitlines()
conn = http.client.HTTPConnection("127.0.0.1", int(lines[0]))
for line in lines[1:]:
    line, _, body = line.partition("\t")
    head, *fields = line.split("|")
    method, path = head.split(" ")
    data = json.loads(body).encode() if body else None
    conn.request(method, path, body=data, headers=dict(f.split(": ", 1) for f in fields))
    resp = conn.getresponse()
    body = resp.read().decode()
    print(json.dumps([resp.status, [[k.lower(), v] for k, v in resp.getheaders()], body]))
)";
  std::vector<std::string> lines{std::to_string(port)};
  lines.insert(lines.end(), requests.begin(), requests.end());
  const auto printed = core::test::python_output(kClient, lines);
  if (!printed) return std::nullopt;
  std::vector<std::string> out;
  std::istringstream in(*printed);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

/// `text` as a JSON string, for a request's body in `ask_over_http`.
inline std::string json_text(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}


/// What the program printed once it answers.
using Started = core::test::StartLines;

/// The built program, started with `args` through the tests' process harness: its standard output
/// read here, its standard error kept in a file, with `soft_files` as its soft open-file limit
/// when given (and the hard one too with `hard_files`, so that the program cannot raise it) and
/// `environment` ("NAME=value" each) set over the test's own. Killed at the end of the test unless
/// it has ended.
class ProgramProcess {
 public:
  ProgramProcess(const std::vector<std::string>& args, std::filesystem::path error_file,
                 std::optional<rlim_t> soft_files = std::nullopt, std::vector<std::string> environment = {},
                 bool hard_files = false)
      : error_file_(std::move(error_file)),
        process_(program_argv(args), core::test::ProcessSetup{.piped = true,
                                                              .error_file = error_file_,
                                                              .soft_files = soft_files,
                                                              .hard_files = hard_files,
                                                              .environment = std::move(environment)}) {}

  /// The URL's port and the launch key, read from its first two lines; nothing when the output
  /// ends or reads otherwise.
  std::optional<Started> started() { return core::test::read_start_lines(process_); }

  void send(int signal) const { process_.send(signal); }

  /// The running program's process id.
  [[nodiscard]] pid_t pid() const noexcept { return process_.pid(); }

  /// The running program's "Max open files" line of /proc, its soft and hard limit.
  [[nodiscard]] std::string open_file_limits() const {
    std::ifstream in("/proc/" + std::to_string(pid()) + "/limits");
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("Max open files")) return line;
    return {};
  }

  /// The exit status (minus the signal that ended it) once the program ended within `limit`, read
  /// as the end of its standard output; nothing when it is still running then.
  std::optional<int> exit_within(std::chrono::milliseconds limit) { return process_.exit_within(limit); }

  /// Everything written on standard output so far (bounded), and on standard error.
  [[nodiscard]] const std::string& output() const { return process_.output(); }
  [[nodiscard]] std::string errors() const { return core::test::file_text(error_file_); }

 private:
  static std::vector<std::string> program_argv(const std::vector<std::string>& args) {
    std::vector<std::string> argv{TABRIX_SERVER_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  std::filesystem::path error_file_;
  core::test::ServerProcess process_;
};

}  // namespace tabrix::server::test
