#pragma once
// Real processes in a test: a forked child that runs a function and never outlives the test, and
// a gate that lets several children start their work at the same moment.
//
// A child is forked from the calling thread only; it must build everything it uses (io_context,
// pools, stores) itself and end through its body's return, which becomes `_exit`'s status, so
// that none of the parent's destructors or test-framework state runs twice.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <utility>

namespace tabrix::core::test {

/// A child process running `body`; its exit status is what `body` returns. A child that the test
/// has not waited for is killed when the object goes, stopped or not, so a failed check never
/// leaves a process behind.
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

  /// Waits for the child's end: its exit code, or minus the signal that ended it.
  int wait() {
    int status = 0;
    ::waitpid(std::exchange(pid_, -1), &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }

 private:
  pid_t pid_;
};

/// Children block on the gate until the parent opens it, so they start together. Build it before
/// forking; each child calls `wait_in_child` once, the parent `open` once.
class StartGate {
 public:
  StartGate() {
    if (::pipe(fds_) != 0) std::abort();
  }
  ~StartGate() {
    ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  StartGate(const StartGate&) = delete;
  StartGate& operator=(const StartGate&) = delete;
  void wait_in_child() {
    ::close(fds_[1]);
    char c;
    (void)::read(fds_[0], &c, 1);
  }
  void open() {
    ::close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2];
};

}  // namespace tabrix::core::test
