#pragma once
// The one way a test starts a program as its child (testing/src/server_process.cpp). The child
// never outlives the test process: it asks the kernel to kill it when its parent ends
// (PR_SET_PDEATHSIG), so a test process that crashes or is SIGKILLed leaves no server behind. The
// kernel counts the thread that forked, not the process, so a program started from any thread but
// the main one is forked by a thread kept for the process's whole life: a server started inside a
// test's worker thread outlives it.
//
// As root, a server that refuses to run as root (PostgreSQL) is run as another user by changing
// the child's identity itself before exec: `runuser` would fork a grandchild and, in changing
// credentials, drop the death signal.
//
// What the test reads of a child's output is bounded: a line at most `kLineBound` bytes (a longer
// one comes in pieces), and the output kept for `output()` at most `kKeptOutput` bytes.

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tabrix::core::test {

/// Random lower-case hexadecimal digits, for passwords nobody else knows.
std::string random_hex(std::size_t digits);

/// `text` as a single-quoted shell word.
std::string shell_quoted(std::string_view text);

/// A user and group to run a server as.
struct RunAs {
  uid_t uid = 0;
  gid_t gid = 0;
};

/// The account `name`, when the process runs as root and the account exists; nothing otherwise
/// (the server then runs as the test's own user). Throws when running as root without it.
std::optional<RunAs> run_as_when_root(const char* name);

/// Waits, a few milliseconds at a time, until `done` holds; false when `limit` passed first.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

/// Whether the process `pid` has ended: gone, or a zombie nobody has reaped.
bool process_ended(pid_t pid);

/// Waits for a process that is not our child to end (pidfd: no polling); false after `limit`.
bool wait_for_process_end(pid_t pid, std::chrono::milliseconds limit);

/// A TCP connection to 127.0.0.1:`port`, its socket; -1 when nothing accepts there.
int connect_loopback(std::uint16_t port);

/// All of a file's text; empty when it cannot be read.
std::string file_text(const std::filesystem::path& path);

/// A process's exit code from its wait status, or minus the signal that ended it.
int exit_code_of(int status);

/// How a program is started: where it runs, as whom, where its output goes, what it inherits.
struct ProcessSetup {
  /// Its working folder; empty: the test's own.
  std::filesystem::path folder{};
  /// Who it runs as (see `run_as_when_root`); nothing: the test's own user.
  std::optional<RunAs> as{};
  /// Where its standard output and error are appended when not piped; empty: /dev/null.
  std::filesystem::path log{};
  /// Its standard output (and error, unless `error_file`) goes to a pipe the test reads with
  /// `line`, `exit_within` and `output`.
  bool piped = false;
  /// With `piped`: its standard error is written afresh to this file instead.
  std::filesystem::path error_file{};
  /// With `piped`: its standard error is the test's own instead.
  bool shared_error = false;
  /// Its standard input, a descriptor of the test's that stays the test's; -1: /dev/null.
  int input = -1;
  /// One more descriptor of the test's that the program keeps under the same number (all others
  /// are closed in it); -1: none.
  int keep = -1;
  /// Its soft open-file limit; with `hard_files` the hard one too, so that it cannot raise it.
  std::optional<rlim_t> soft_files{};
  bool hard_files = false;
  /// "NAME=value" entries set over the test's own environment.
  std::vector<std::string> environment{};
};

/// A program running as the test's child. Killed (SIGKILL) and reaped when dropped unless it was
/// waited for before. Not safe across threads, except that one thread may read its lines while
/// another only signals it.
class ServerProcess {
 public:
  /// The longest line `line` gives in one piece.
  static constexpr std::size_t kLineBound = 1024 * 1024;
  /// The most of its output `output` keeps; what comes after is read and dropped.
  static constexpr std::size_t kKeptOutput = 4 * 1024 * 1024;

  /// Starts `argv` (argv[0] a path, or a name found on the PATH) as `setup` says. Throws when it
  /// cannot fork; a program that cannot be executed ends with 127.
  ServerProcess(const std::vector<std::string>& argv, const ProcessSetup& setup);
  /// Starts `argv` in `folder` as `as`, its output appended to `log` or, with `piped`, to a pipe.
  ServerProcess(const std::vector<std::string>& argv, const std::filesystem::path& folder,
                std::optional<RunAs> as, const std::filesystem::path& log, bool piped = false);
  ServerProcess(ServerProcess&& other) noexcept;
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ServerProcess& operator=(ServerProcess&&) = delete;
  ~ServerProcess();

  /// Its process id while it runs; -1 once it was reaped.
  [[nodiscard]] pid_t pid() const { return pid_; }

  /// Sends it `signal` (nothing once it was reaped).
  void send(int signal) const;

  /// Whether it still runs (reaps it when it has ended; `exit_code` then tells how).
  [[nodiscard]] bool running();
  /// Its exit code, or minus the signal that ended it, once it has ended.
  [[nodiscard]] std::optional<int> exit_code() const { return exit_code_; }

  /// Waits for it to end by itself; its exit code, or minus the signal that ended it.
  int wait();

  /// Sends `first` and waits up to `grace` for it to end; then SIGKILL.
  void stop(int first, std::chrono::milliseconds grace);

  /// The next line it printed (piped only), without its line end; nothing once its output ended
  /// or when no line came within `limit`.
  std::optional<std::string> line(std::chrono::milliseconds limit = std::chrono::seconds(30));

  /// Its lines (piped only) from the next one up to the first that `wanted` holds of, that one
  /// included, all within `limit` however often lines come; nothing when its output ended or
  /// `limit` passed first.
  std::optional<std::vector<std::string>> lines_until(const std::function<bool(std::string_view)>& wanted,
                                                      std::chrono::milliseconds limit);

  /// Reads its output to the end (piped only) and reaps it: its exit code, or minus the signal
  /// that ended it, once its output ended and it ended within `limit`; nothing when either is
  /// still open then.
  std::optional<int> exit_within(std::chrono::milliseconds limit);

  /// All it printed that the test has read so far (piped only), at most `kKeptOutput` bytes.
  [[nodiscard]] const std::string& output() const { return output_; }

 private:
  // Reads what is there within `limit`; false at the end of the output or when nothing came.
  bool read_more(std::chrono::milliseconds limit);

  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  int out_ = -1;
  std::string buffered_;
  std::string output_;
};

/// A folder for a server's files that the user `as` can reach, removed with everything in it at
/// the end. As root the test's TMPDIR may be a 0700 folder of root's, so the folder is made under
/// /tmp with mode 0711 (passable, not listable), the server's own files below it owned by `as`.
class ServerFolder {
 public:
  explicit ServerFolder(std::optional<RunAs> as);
  ~ServerFolder();
  ServerFolder(const ServerFolder&) = delete;
  ServerFolder& operator=(const ServerFolder&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  /// A folder `name` in it, mode 0700, owned by the server's user.
  std::filesystem::path own_folder(const std::string& name) const;
  /// Writes `content` to the file `name` (mode `mode`, owned by the server's user).
  std::filesystem::path own_file(const std::filesystem::path& name, const std::string& content,
                                 mode_t mode = 0600) const;

 private:
  void give(const std::filesystem::path& path) const;

  std::optional<RunAs> as_;
  std::filesystem::path path_;
};

}  // namespace tabrix::core::test
