// The built program started as a child for a test: its two start lines read, its standard error
// kept in a file, killed at the end of the test unless it ended. Shared by the tests that drive the
// program over HTTP.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tabrix-testing/outside_program.hpp"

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
struct Started {
  std::uint16_t port = 0;
  std::string key;
};

/// The built program, started with `args`: its standard output read here, its standard error
/// kept in a file, with `soft_files` as its soft open-file limit when given (and the hard one too
/// with `hard_files`, so that the program cannot raise it) and `environment` ("NAME=value" each)
/// set over the test's own. Killed at the end of the test unless it has ended.
class ServerProcess {
 public:
  ServerProcess(const std::vector<std::string>& args, std::filesystem::path error_file,
                std::optional<rlim_t> soft_files = std::nullopt, std::vector<std::string> environment = {},
                bool hard_files = false)
      : error_file_(std::move(error_file)), environment_(std::move(environment)) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      if (soft_files) {
        rlimit files{};
        ::getrlimit(RLIMIT_NOFILE, &files);
        files.rlim_cur = *soft_files;
        if (hard_files) files.rlim_max = *soft_files;
        if (::setrlimit(RLIMIT_NOFILE, &files) != 0) ::_exit(126);
      }
      for (std::string& entry : environment_) ::putenv(entry.data());
      ::dup2(fds[1], STDOUT_FILENO);
      const int err = ::open(error_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(err, STDERR_FILENO);
      ::close(fds[0]);
      std::vector<char*> argv{const_cast<char*>(TABRIX_SERVER_PROGRAM)};
      for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      ::execv(TABRIX_SERVER_PROGRAM, argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~ServerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  /// The URL's port and the launch key, read from the two lines; nothing when the output ends or
  /// reads otherwise.
  std::optional<Started> started() {
    std::string text;
    while (std::count(text.begin(), text.end(), '\n') < 2) {
      char buffer[256];
      const ssize_t n = ::read(out_, buffer, sizeof buffer);
      if (n <= 0) return std::nullopt;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    output_ += text;
    std::istringstream lines(text);
    std::string url, key;
    std::getline(lines, url);
    std::getline(lines, key);
    constexpr std::string_view kUrl = "url: http://127.0.0.1:";
    constexpr std::string_view kKey = "launch key: ";
    if (!url.starts_with(kUrl) || !key.starts_with(kKey)) return std::nullopt;
    return Started{static_cast<std::uint16_t>(std::stoul(url.substr(kUrl.size()))), key.substr(kKey.size())};
  }

  void send(int signal) const { ::kill(pid_, signal); }

  /// The running program's process id.
  [[nodiscard]] pid_t pid() const noexcept { return pid_; }

  /// The running program's "Max open files" line of /proc, its soft and hard limit.
  [[nodiscard]] std::string open_file_limits() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/limits");
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("Max open files")) return line;
    return {};
  }

  /// The exit status (minus the signal that ended it) once the program ended within `limit`, read
  /// as the end of its standard output; nothing when it is still running then.
  std::optional<int> exit_within(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd fd{out_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buffer[256];
      const ssize_t n = ::read(out_, buffer, sizeof buffer);
      if (n > 0) {
        output_.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      int status = 0;
      ::waitpid(std::exchange(pid_, -1), &status, 0);
      return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }
  }

  /// Everything written on standard output so far, and on standard error.
  [[nodiscard]] const std::string& output() const { return output_; }
  [[nodiscard]] std::string errors() const {
    std::ifstream in(error_file_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::filesystem::path error_file_;
  std::vector<std::string> environment_;
  std::string output_;
};

}  // namespace tabrix::server::test
