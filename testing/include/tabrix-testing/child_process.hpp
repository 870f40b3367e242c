#pragma once
// Real processes for tests that need more than one process on one store folder: a forked child
// that runs a function and exits with its result, and a pipe over which the test and a child pass
// single bytes to step each other along.
//
// Fork only where the test has no threads of its own running (make stores, pools and engines after
// the children): a child gets a copy of the test's memory but only the forking thread, so a lock
// another thread held at the fork stays held in the child for good. A child builds everything it
// uses (io_context, pools, stores) itself and ends through its body's return, which becomes
// `_exit`'s status, so that none of the parent's destructors or test-framework state runs twice.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <utility>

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

}  // namespace tabrix::core::test
