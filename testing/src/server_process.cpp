/*
 * Starts a program as a child process, talks to it by signals and a pipe, collects its exit code,
 * and makes the temporary folder it works in. After construction `pid_` above zero means a child
 * not yet reaped, and `out_` at zero or more means a pipe still open; the methods steer by these
 * two. Reading goes through read_more, which feeds both the line buffer and the kept output. Once
 * the child is reaped its exit code is stored, and later calls answer from that.
 */
#include "tabrix-testing/server_process.hpp"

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
#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace tabrix::core::test {
namespace {

// Runs `fork_job` (which forks and gives the child's pid) on a thread that lasts as long as the
// process: the main thread itself, or else one kept for the purpose.
pid_t fork_on_lasting_thread(const std::function<pid_t()>& fork_job) {
  // PR_SET_PDEATHSIG follows the thread that forked, not the process: a child forked by a
  // short-lived thread would be killed when that thread ends. On Linux the main thread's id equals
  // the process id.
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
  // The queue holds a pointer to this local task, which works because get() below blocks until the
  // job has set its result. An exception from the job comes out of get() too.
  std::packaged_task<pid_t()> task(fork_job);
  auto forked = task.get_future();
  {
    std::lock_guard lock(keeper->mutex);
    keeper->jobs.push_back(&task);
  }
  keeper->wake.notify_one();
  return forked.get();
}

// The test's environment with `overrides` ("NAME=value") set over it.
std::vector<std::string> environment_with(const std::vector<std::string>& overrides) {
  const auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> out;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view name = name_of(*entry);
    // An inherited entry gives way to an override of the same name: A=1 and B=2 with the override
    // A=3 give B=2, A=3.
    if (std::none_of(overrides.begin(), overrides.end(), [&](const std::string& o) { return name_of(o) == name; }))
      out.emplace_back(*entry);
  }
  out.insert(out.end(), overrides.begin(), overrides.end());
  return out;
}

// The pointers lead into `texts`, which must stay alive and unchanged until the exec; the null at
// the end is how exec finds the length.
std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::string random_hex(std::size_t digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::random_device random;
  std::string out;
  for (std::size_t i = 0; i < digits; ++i) out += kDigits[random() & 15];
  return out;
}

// A single quote cannot be escaped inside single quotes, so it is written as close, escaped quote,
// reopen: it's becomes 'it'\''s'.
std::string shell_quoted(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::optional<RunAs> run_as_when_root(const char* name) {
  if (::geteuid() != 0) return std::nullopt;
  const passwd* account = ::getpwnam(name);
  if (account == nullptr) throw std::runtime_error(std::string("no user ") + name + " to run the server as");
  return RunAs{account->pw_uid, account->pw_gid};
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The pauses run 2, 4, 8, 16, 32 and then 50 ms. `done` is asked before the clock, so it runs at
  // least once even with a zero limit, and again after the last pause.
  for (auto pause = std::chrono::milliseconds(2);; pause = std::min(pause * 2, std::chrono::milliseconds(50))) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(pause);
  }
}

bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The program name stands in parentheses and may itself hold ')', so the last one counts: in "42
  // (a) b) Z 1" the state is two places after it. Z is a zombie, ended but not reaped.
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z' || line[close + 2] == 'X';
}

bool wait_for_process_end(pid_t pid, std::chrono::milliseconds limit) {
  // A pidfd becomes readable when its process ends, also for a process that is not our child, and
  // polling it reaps nothing. Without one, the answer is a single look at /proc with no waiting.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return process_ended(pid);
  pollfd ended{fd, POLLIN, 0};
  const int ready = ::poll(&ended, 1, static_cast<int>(limit.count()));
  ::close(fd);
  return ready == 1;
}

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status); }

ServerProcess::ServerProcess(const std::vector<std::string>& argv, const std::filesystem::path& folder,
                             std::optional<RunAs> as, const std::filesystem::path& log, bool piped)
    : ServerProcess(argv, ProcessSetup{.folder = folder, .as = as, .log = log, .piped = piped}) {}

// A setup step that fails in the child shows up later as its exit code: 126 for a file or the
// descriptor limit, 125 for the identity, 124 for the tie to the parent, 123 for the folder, 127
// for the exec.
ServerProcess::ServerProcess(const std::vector<std::string>& argv, const ProcessSetup& setup) {
  // Everything the child needs is made before the fork: between fork and exec only
  // async-signal-safe calls, since the test may have threads.
  std::vector<std::string> arg_texts = argv;
  const std::vector<char*> args = pointers_to(arg_texts);
  std::vector<std::string> env_texts;
  std::vector<char*> env;
  if (!setup.environment.empty()) {
    env_texts = environment_with(setup.environment);
    env = pointers_to(env_texts);
  }
  const std::string dir = setup.folder.string();
  const std::string log_path = setup.log.empty() ? std::string("/dev/null") : setup.log.string();
  const std::string error_path = setup.error_file.string();
  int fds[2] = {-1, -1};
  if (setup.piped && ::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t parent = ::getpid();
  pid_ = fork_on_lasting_thread([&] {
    const pid_t child = ::fork();
    if (child != 0) return child;
    // Opened before the identity change and the chdir: the test's own user needs write access, and
    // a relative path counts from the test's folder.
    const int out = setup.piped ? fds[1] : ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out < 0) ::_exit(126);
    ::dup2(out, 1);
    if (setup.piped && setup.shared_error) {
      // standard error stays as it is
    } else if (setup.piped && !error_path.empty()) {
      const int err = ::open(error_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (err < 0) ::_exit(126);
      ::dup2(err, 2);
    } else {
      ::dup2(out, 2);
    }
    const int in = setup.input >= 0 ? setup.input : ::open("/dev/null", O_RDONLY);
    if (in >= 0) ::dup2(in, 0);
    // The test's own sockets and pipes stay the test's: a server holding one would keep a port
    // or a pipe open after the test closed it.
    if (setup.keep > 2) {
      ::fcntl(setup.keep, F_SETFD, 0);
      // With keep at 7 this closes 3 to 6 and the next call closes 8 and up. With keep at 3 the
      // range would be 3 to 2, which the kernel refuses.
      if (setup.keep > 3) ::close_range(3, static_cast<unsigned>(setup.keep) - 1, 0);
      ::close_range(static_cast<unsigned>(setup.keep) + 1, ~0U, 0);
    } else {
      ::close_range(3, ~0U, 0);
    }
    ::setpgid(0, 0);  // a Ctrl-C meant for the test does not reach the server first
    if (setup.soft_files) {
      rlimit files{};
      ::getrlimit(RLIMIT_NOFILE, &files);
      files.rlim_cur = *setup.soft_files;
      if (setup.hard_files) files.rlim_max = *setup.soft_files;
      if (::setrlimit(RLIMIT_NOFILE, &files) != 0) ::_exit(126);
    }
    if (setup.as) {
      // The user goes last: after setuid to an ordinary user the process may no longer change its
      // groups.
      const gid_t group = setup.as->gid;
      if (::setgroups(1, &group) != 0 || ::setgid(setup.as->gid) != 0 || ::setuid(setup.as->uid) != 0) ::_exit(125);
    }
    // After the identity change, which clears it; and not at all if the parent already ended.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(124);
    // Entered as the new user, who therefore needs search permission on the way there. A relative
    // program path with a slash counts from here.
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(123);
    if (env.empty())
      ::execvp(args[0], args.data());
    else
      ::execvpe(args[0], args.data(), env.data());
    ::_exit(127);
  });
  if (pid_ < 0) {
    if (setup.piped) {
      ::close(fds[0]);
      ::close(fds[1]);
    }
    throw std::runtime_error("fork failed");
  }
  // The parent must drop its write end, or reading would not see the end of the output when the
  // child exits.
  if (setup.piped) {
    ::close(fds[1]);
    out_ = fds[0];
  }
}

ServerProcess::ServerProcess(ServerProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      exit_code_(other.exit_code_),
      out_(std::exchange(other.out_, -1)),
      buffered_(std::move(other.buffered_)),
      output_(std::move(other.output_)) {}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) ::close(out_);
}

void ServerProcess::send(int signal) const {
  // After reaping, `pid_` is -1, and kill with -1 would signal every process this user may signal.
  if (pid_ > 0) ::kill(pid_, signal);
}

// Asking also reaps: an ended child has its exit code stored and `pid_` cleared here, so the
// number is not used again once the system may give it to another process.
bool ServerProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
  exit_code_ = exit_code_of(status);
  pid_ = -1;
  return false;
}

int ServerProcess::wait() {
  if (pid_ <= 0) return exit_code_.value_or(-1);
  int status = 0;
  ::waitpid(std::exchange(pid_, -1), &status, 0);
  exit_code_ = exit_code_of(status);
  return *exit_code_;
}

void ServerProcess::stop(int first, std::chrono::milliseconds grace) {
  if (pid_ <= 0) return;
  ::kill(pid_, first);
  if (!wait_until([this] { return !running(); }, grace)) {
    ::kill(pid_, SIGKILL);
    (void)wait();
  }
}

bool ServerProcess::read_more(std::chrono::milliseconds limit) {
  // False has two meanings, told apart by `out_`: still open means the time ran out, -1 means the
  // output ended.
  if (out_ < 0 || limit.count() <= 0) return false;
  pollfd readable{out_, POLLIN, 0};
  if (::poll(&readable, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(limit.count(), 1 << 30))) != 1)
    return false;
  char chunk[4096];
  const ssize_t n = ::read(out_, chunk, sizeof chunk);
  if (n <= 0) {
    ::close(std::exchange(out_, -1));
    return false;
  }
  const auto got = static_cast<std::size_t>(n);
  buffered_.append(chunk, got);
  // `output_` keeps the beginning up to kKeptOutput and stops there, so the subtraction cannot
  // wrap; `buffered_` gets the whole chunk.
  output_.append(chunk, std::min(got, kKeptOutput - output_.size()));
  return true;
}

std::optional<std::string> ServerProcess::line(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (const auto newline = buffered_.find('\n'); newline != std::string::npos || buffered_.size() >= kLineBound) {
      // Without a newline find gives npos, the largest value, so the minimum is kLineBound and an
      // overlong line comes out in pieces. The newline is dropped from the buffer just when it
      // ends the piece.
      const std::size_t length = std::min(newline, kLineBound);
      std::string text = buffered_.substr(0, length);
      buffered_.erase(0, length == newline ? length + 1 : length);
      return text;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (!read_more(left)) {
      // A last line without its line end is still a line.
      if (out_ < 0 && !buffered_.empty()) return std::exchange(buffered_, {});
      return std::nullopt;
    }
  }
}

std::optional<int> ServerProcess::exit_within(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  const auto left = [&] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
  };
  // The pipe is drained while waiting, because a child blocked on a full pipe would not get to its
  // exit.
  while (out_ >= 0) {
    buffered_.clear();  // read to the end, not for `line`: only `output` keeps it
    if (!read_more(left()) && out_ >= 0) return std::nullopt;
  }
  // The output may end before the program does (it closed its own, or it had no pipe).
  if (pid_ > 0 && !wait_for_process_end(pid_, left())) return std::nullopt;
  return wait();
}

std::optional<std::vector<std::string>> ServerProcess::lines_until(
    const std::function<bool(std::string_view)>& wanted, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::vector<std::string> seen;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    auto next = line(std::max(left, std::chrono::milliseconds(0)));
    if (!next) return std::nullopt;
    seen.push_back(std::move(*next));
    if (wanted(seen.back())) return seen;
  }
}

ServerFolder::ServerFolder(std::optional<RunAs> as) : as_(as) {
  // The configured temporary folder may lie where the other user cannot go, hence /tmp. mkdtemp
  // makes the folder with mode 0700, so the 0711 below lets that user pass through without listing
  // it.
  const std::filesystem::path base = as ? std::filesystem::path("/tmp") : std::filesystem::temp_directory_path();
  std::string pattern = (base / "tabrix-server-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  if (as_) ::chmod(path_.c_str(), 0711);
}

ServerFolder::~ServerFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path ServerFolder::own_folder(const std::string& name) const {
  const std::filesystem::path made = path_ / name;
  std::filesystem::create_directory(made);
  ::chmod(made.c_str(), 0700);
  give(made);
  return made;
}

std::filesystem::path ServerFolder::own_file(const std::filesystem::path& name, const std::string& content,
                                             mode_t mode) const {
  const std::filesystem::path file = path_ / name;
  { std::ofstream(file, std::ios::binary | std::ios::trunc) << content; }
  ::chmod(file.c_str(), mode);
  give(file);
  return file;
}

void ServerFolder::give(const std::filesystem::path& path) const {
  if (as_ && ::chown(path.c_str(), as_->uid, as_->gid) != 0)
    throw std::runtime_error("cannot give " + path.string() + " to the server's user");
}

}  // namespace tabrix::core::test
