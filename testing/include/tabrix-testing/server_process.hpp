#pragma once
// A server program a test starts as its child and that never outlives the test process: the
// child asks the kernel to kill it when its parent ends (PR_SET_PDEATHSIG), so a test process that
// crashes or is SIGKILLed leaves no server behind. The kernel counts the thread that forked, not
// the process, so a server started from any thread but the main one is forked by a thread kept
// for the process's whole life: a server started inside a test's worker thread outlives it.
//
// As root, a server that refuses to run as root (PostgreSQL) is run as another user by changing
// the child's identity itself before exec: `runuser` would fork a grandchild and, in changing
// credentials, drop the death signal.

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tabrix::core::test {

/// Random lower-case hexadecimal digits, for passwords nobody else knows.
inline std::string random_hex(std::size_t digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::random_device random;
  std::string out;
  for (std::size_t i = 0; i < digits; ++i) out += kDigits[random() & 15];
  return out;
}

/// `text` as a single-quoted shell word.
inline std::string shell_quoted(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

/// A user and group to run a server as.
struct RunAs {
  uid_t uid = 0;
  gid_t gid = 0;
};

/// The account `name`, when the process runs as root and the account exists; nothing otherwise
/// (the server then runs as the test's own user).
inline std::optional<RunAs> run_as_when_root(const char* name) {
  if (::geteuid() != 0) return std::nullopt;
  const passwd* account = ::getpwnam(name);
  if (account == nullptr) throw std::runtime_error(std::string("no user ") + name + " to run the server as");
  return RunAs{account->pw_uid, account->pw_gid};
}

/// Waits, a few milliseconds at a time, until `done` holds; false when `limit` passed first.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (auto pause = std::chrono::milliseconds(2);; pause = std::min(pause * 2, std::chrono::milliseconds(50))) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(pause);
  }
}

/// Whether the process `pid` has ended: gone, or a zombie nobody has reaped.
inline bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z' || line[close + 2] == 'X';
}

/// Waits for a process that is not our child to end (pidfd: no polling); false after `limit`.
inline bool wait_for_process_end(pid_t pid, std::chrono::milliseconds limit) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return process_ended(pid);
  pollfd ended{fd, POLLIN, 0};
  const int ready = ::poll(&ended, 1, static_cast<int>(limit.count()));
  ::close(fd);
  return ready == 1;
}

/// A TCP connection to 127.0.0.1:`port`, its socket; -1 when nothing accepts there.
inline int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

/// All of a file's text; empty when it cannot be read.
inline std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

/// Runs `fork_job` (which forks and gives the child's pid) on a thread that lasts as long as the
/// process: the main thread itself, or else one kept for the purpose.
inline pid_t fork_on_lasting_thread(const std::function<pid_t()>& fork_job) {
  if (::gettid() == ::getpid()) return fork_job();
  struct Keeper {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::packaged_task<pid_t()>*> jobs;
  };
  // Never destroyed: the thread waits on it until the process ends.
  static Keeper* const keeper = [] {
    auto* made = new Keeper;
    std::thread([made] {
      for (;;) {
        std::unique_lock lock(made->mutex);
        made->wake.wait(lock, [made] { return !made->jobs.empty(); });
        auto* job = made->jobs.front();
        made->jobs.pop_front();
        lock.unlock();
        (*job)();
      }
    }).detach();
    return made;
  }();
  std::packaged_task<pid_t()> task(fork_job);
  auto forked = task.get_future();
  {
    std::lock_guard lock(keeper->mutex);
    keeper->jobs.push_back(&task);
  }
  keeper->wake.notify_one();
  return forked.get();
}

/// A process's exit code from its wait status, or minus the signal that ended it.
inline int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status); }

/// The next line of `out`, without its line end; nothing once it ended.
inline std::optional<std::string> read_output_line(std::FILE* out) {
  std::string text;
  for (int c; (c = std::fgetc(out)) != EOF;) {
    if (c == '\n') return text;
    text += static_cast<char>(c);
  }
  if (text.empty()) return std::nullopt;
  return text;
}

/// A server program running as the test's child, its standard output and error going to a log
/// file or, with `piped`, to a pipe the test reads line by line. Killed (SIGKILL) and reaped when
/// dropped unless stopped before.
class ServerProcess {
 public:
  /// Starts `argv` (argv[0] a path, or a name found on the PATH) in `folder` as `as`.
  ServerProcess(const std::vector<std::string>& argv, const std::filesystem::path& folder,
                std::optional<RunAs> as, const std::filesystem::path& log, bool piped = false) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const std::string dir = folder.string();
    const std::string log_path = log.string();
    int fds[2] = {-1, -1};
    if (piped && ::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const pid_t parent = ::getpid();
    pid_ = fork_on_lasting_thread([&] {
      const pid_t child = ::fork();
      if (child != 0) return child;
      // Only async-signal-safe calls from here to exec: the test may have threads.
      const int out = piped ? fds[1] : ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (out < 0) ::_exit(126);
      ::dup2(out, 1);
      ::dup2(out, 2);
      const int none = ::open("/dev/null", O_RDONLY);
      if (none >= 0) ::dup2(none, 0);
      // The test's own sockets and pipes stay the test's: a server holding one would keep a port
      // or a pipe open after the test closed it.
      ::close_range(3, ~0U, 0);
      ::setpgid(0, 0);  // a Ctrl-C meant for the test does not reach the server first
      if (as) {
        const gid_t group = as->gid;
        if (::setgroups(1, &group) != 0 || ::setgid(as->gid) != 0 || ::setuid(as->uid) != 0) ::_exit(125);
      }
      // After the identity change, which clears it; and not at all if the parent already ended.
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(124);
      if (::chdir(dir.c_str()) != 0) ::_exit(123);
      ::execvp(args[0], args.data());
      ::_exit(127);
    });
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (piped) {
      ::close(fds[1]);
      out_ = fds[0];
    }
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  [[nodiscard]] pid_t pid() const { return pid_; }

  /// Whether it still runs (reaps it when it has ended; `exit_code` then tells how).
  [[nodiscard]] bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    exit_code_ = exit_code_of(status);
    pid_ = -1;
    return false;
  }
  /// Its exit code, or minus the signal that ended it, once it has ended.
  [[nodiscard]] std::optional<int> exit_code() const { return exit_code_; }

  /// Waits for it to end by itself; its exit code, or minus the signal that ended it.
  int wait() {
    int status = 0;
    ::waitpid(std::exchange(pid_, -1), &status, 0);
    exit_code_ = exit_code_of(status);
    return *exit_code_;
  }

  /// Sends `first` and waits up to `grace` for it to end; then SIGKILL.
  void stop(int first, std::chrono::milliseconds grace) {
    if (pid_ <= 0) return;
    ::kill(pid_, first);
    if (!wait_until([this] { return !running(); }, grace)) {
      ::kill(pid_, SIGKILL);
      (void)wait();
    }
  }

  /// The next line it printed (piped only), without its line end; nothing once its output ended
  /// or when no line came within `limit`.
  std::optional<std::string> line(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (const auto newline = buffered_.find('\n'); newline != std::string::npos) {
        std::string text = buffered_.substr(0, newline);
        buffered_.erase(0, newline + 1);
        return text;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd readable{out_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffered_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  int out_ = -1;
  std::string buffered_;
};

/// A folder for a server's files that the user `as` can reach, removed with everything in it at
/// the end. As root the test's TMPDIR may be a 0700 folder of root's, so the folder is made under
/// /tmp with mode 0711 (passable, not listable), the server's own files below it owned by `as`.
class ServerFolder {
 public:
  explicit ServerFolder(std::optional<RunAs> as) : as_(as) {
    const std::filesystem::path base = as ? std::filesystem::path("/tmp") : std::filesystem::temp_directory_path();
    std::string pattern = (base / "tabrix-server-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    if (as_) ::chmod(path_.c_str(), 0711);
  }
  ~ServerFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ServerFolder(const ServerFolder&) = delete;
  ServerFolder& operator=(const ServerFolder&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  /// A folder `name` in it, mode 0700, owned by the server's user.
  std::filesystem::path own_folder(const std::string& name) const {
    const std::filesystem::path made = path_ / name;
    std::filesystem::create_directory(made);
    ::chmod(made.c_str(), 0700);
    give(made);
    return made;
  }
  /// Writes `content` to the file `name` (mode `mode`, owned by the server's user).
  std::filesystem::path own_file(const std::filesystem::path& name, const std::string& content,
                                 mode_t mode = 0600) const {
    const std::filesystem::path file = path_ / name;
    { std::ofstream(file, std::ios::binary | std::ios::trunc) << content; }
    ::chmod(file.c_str(), mode);
    give(file);
    return file;
  }

 private:
  void give(const std::filesystem::path& path) const {
    if (as_ && ::chown(path.c_str(), as_->uid, as_->gid) != 0)
      throw std::runtime_error("cannot give " + path.string() + " to the server's user");
  }

  std::optional<RunAs> as_;
  std::filesystem::path path_;
};

}  // namespace tabrix::core::test
