#pragma once
// Real processes for tests that need more than one process on one store folder: a forked child
// that runs a function and exits with its result, a pipe over which the test and a child pass
// single bytes to step each other along, and a set of children started together that each report
// on a pipe of its own.
//
// Fork only where the test has no threads of its own running (make stores, pools and engines after
// the children): a child gets a copy of the test's memory but only the forking thread, so a lock
// another thread held at the fork stays held in the child for good. A child builds everything it
// uses (io_context, pools, stores) itself and ends through its body's return, which becomes
// `_exit`'s status, so that none of the parent's destructors or test-framework state runs twice.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tabrix::core::test {

/// A child process running `body`; its exit status is what `body` returns. A child that the test
/// has not waited for is killed when the test leaves its scope, stopped or not, so a failed check
/// never leaves a process behind.
class ChildProcess {
 public:
  explicit ChildProcess(const std::function<int()>& body) : pid_(::fork()) {
    if (pid_ == 0) ::_exit(body());
  }
  ChildProcess(ChildProcess&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ~ChildProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  [[nodiscard]] pid_t pid() const { return pid_; }

  /// The exit code, or minus the signal that ended it.
  int wait() {
    int status = 0;
    ::waitpid(std::exchange(pid_, -1), &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }

 private:
  pid_t pid_;
};

/// One pipe, made before the fork so that both sides hold it. Each side closes the end it does not
/// use; closing the writing end is itself a signal: every reader then sees the end of the pipe.
class BytePipe {
 public:
  BytePipe() {
    if (::pipe(fds_) != 0) std::abort();
  }
  ~BytePipe() {
    close_reading();
    close_writing();
  }
  BytePipe(const BytePipe&) = delete;
  BytePipe& operator=(const BytePipe&) = delete;

  /// Sends one byte; false when nobody reads any more.
  bool send(char byte) { return fds_[1] >= 0 && ::write(fds_[1], &byte, 1) == 1; }
  /// Waits for one byte; nothing once the writing end is closed everywhere.
  std::optional<char> receive() {
    char byte = 0;
    if (fds_[0] < 0 || ::read(fds_[0], &byte, 1) != 1) return std::nullopt;
    return byte;
  }
  void close_reading() { close(0); }
  void close_writing() { close(1); }

 private:
  void close(int end) {
    if (fds_[end] >= 0) ::close(std::exchange(fds_[end], -1));
  }
  int fds_[2];
};

/// Children block on the gate until the parent opens it, so they start together. Build it before
/// forking; each child calls `wait_in_child` once, the parent `open` once.
class StartGate {
 public:
  void wait_in_child() {
    pipe_.close_writing();
    (void)pipe_.receive();
  }
  void open() { pipe_.close_writing(); }

 private:
  BytePipe pipe_;
};

/// How one child of `run_reporting_children` ended: all it wrote on its pipe, and its exit code.
struct ChildReport {
  std::string output;
  int exit = -1;
};

/// Forks `count` children and opens one gate once all are forked, so that they start together:
/// child `which` runs `body(which, out, gate)` with `out` the writing end of a pipe of its own
/// (every other end closed in it); the body calls `gate.wait_in_child()` once it is ready to
/// start, writes its report on `out` and returns its exit code. Reads each child's pipe to its end
/// and waits for the child, in order; gives each child's report.
inline std::vector<ChildReport> run_reporting_children(
    std::size_t count, const std::function<int(std::size_t which, int out, StartGate& gate)>& body) {
  StartGate gate;
  std::vector<std::array<int, 2>> pipes(count);
  for (auto& fds : pipes)
    if (::pipe(fds.data()) != 0) std::abort();
  std::vector<ChildProcess> children;
  for (std::size_t which = 0; which < count; ++which) {
    children.emplace_back([&, which] {
      for (std::size_t other = 0; other < count; ++other) {
        ::close(pipes[other][0]);
        if (other != which) ::close(pipes[other][1]);
      }
      return body(which, pipes[which][1], gate);
    });
  }
  for (auto& fds : pipes) ::close(fds[1]);
  gate.open();
  std::vector<ChildReport> reports(count);
  for (std::size_t which = 0; which < count; ++which) {
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipes[which][0], buffer, sizeof buffer)) > 0;)
      reports[which].output.append(buffer, static_cast<std::size_t>(n));
    ::close(pipes[which][0]);
    reports[which].exit = children[which].wait();
  }
  return reports;
}

}  // namespace tabrix::core::test
