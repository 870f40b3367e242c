#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "instance_line.hpp"
#include "argv_line.hpp"
#include "platform/sha256.hpp"
#include "platform/xdg_folders.hpp"

namespace qvr::platform {
namespace {

using SteadyClock = std::chrono::steady_clock;

std::string failed_call(std::string_view what, const std::filesystem::path& path) {
  return fmt::format("{} {}: {}", what, path.string(), std::strerror(errno));
}

/// The socket address of `path`, or none when the path does not fit.
std::optional<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

/// A connected socket, or -1 with errno set.
int connect_unix(const sockaddr_un& address) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

bool send_whole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

enum class LineRead { Line, Closed, TooLong, Late, Failed };

/// Reads from the blocking socket `fd` into `intake` until its line is whole or too long, the peer
/// closes or `deadline` passes.
LineRead read_instance_line(int fd, LineIntake& intake, SteadyClock::time_point deadline) {
  char chunk[4096];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    if (left <= 0) return LineRead::Late;
    pollfd wait{fd, POLLIN, 0};
    const int ready = ::poll(&wait, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return LineRead::Failed;
    if (ready == 0) return LineRead::Late;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return LineRead::Failed;
    if (n == 0) return LineRead::Closed;
    switch (intake.take(std::string_view(chunk, static_cast<std::size_t>(n)))) {
      case LineIntake::State::Line: return LineRead::Line;
      case LineIntake::State::TooLong: return LineRead::TooLong;
      case LineIntake::State::Partial: break;
    }
  }
}

class SocketFd {
 public:
  explicit SocketFd(int fd = -1) noexcept : fd_(fd) {}
  SocketFd(SocketFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  SocketFd& operator=(SocketFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ~SocketFd() { reset(); }
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  [[nodiscard]] int get() const noexcept { return fd_; }

 private:
  int fd_;
};

/// A launch connected, its line still coming.
struct PendingLaunch {
  SocketFd fd;
  LineIntake intake;
  SteadyClock::time_point deadline;
};

/// How many launches are read at once; past them the socket's queue holds the next.
constexpr std::size_t kMaxPendingLaunches = 32;

}  // namespace

struct InstanceListener::State {
  std::filesystem::path socket_path;
  std::chrono::milliseconds line_wait{};
  SocketFd lock;
  SocketFd listening;
  SocketFd stop_read;
  SocketFd stop_write;
  std::thread thread;

  ~State() {
    if (thread.joinable()) {
      const char byte = 1;
      while (::write(stop_write.get(), &byte, 1) < 0 && errno == EINTR) {
      }
      thread.join();
    }
    // The socket goes while the lock is still held: no new first copy can have made it again.
    listening.reset();
    ::unlink(socket_path.c_str());
    lock.reset();
  }

  /// Hands the whole line of `connection` over and answers it; nothing for a line out of form.
  static void deliver(const PendingLaunch& connection, const OnSecondLaunch& on_second_launch) {
    auto argv = decode_argv_line(connection.intake.line());
    if (!argv) return;
    if (on_second_launch) {
      // A launch the program could not take gets no "ok", and the listener goes on.
      try {
        on_second_launch(std::move(*argv));
      } catch (...) {
        return;
      }
    }
    // Three bytes into a socket nothing was sent on yet: they fit, the peer need not read first.
    (void)send_whole(connection.fd.get(), "ok\n");
  }

  /// Reads what `connection` brought; whether it stays waiting for more.
  static bool read_from(PendingLaunch& connection, const OnSecondLaunch& on_second_launch) {
    char chunk[65536];
    const ssize_t n = ::recv(connection.fd.get(), chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0) return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
    if (n == 0) return false;
    switch (connection.intake.take(std::string_view(chunk, static_cast<std::size_t>(n)))) {
      case LineIntake::State::Partial: return true;
      case LineIntake::State::Line: deliver(connection, on_second_launch); return false;
      case LineIntake::State::TooLong: return false;
    }
    return false;
  }

  /// Takes one waiting connection, unless it is another user's; false when the stop came during
  /// a pause.
  bool accept_one(std::vector<PendingLaunch>& pending) const {
    SocketFd connection(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (connection.get() < 0) {
      // Out of descriptors the socket stays ready and every accept fails at once: a pause, in
      // which a stop is still heard, rather than a loop that spins.
      if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN && errno != EWOULDBLOCK) {
        pollfd stop{stop_read.get(), POLLIN, 0};
        if (::poll(&stop, 1, 100) > 0) return false;
      }
      return true;
    }
    // Another user's connection is closed unread.
    if (!peer_may_hand_over(socket_peer_uid(connection.get()), ::getuid())) return true;
    pending.push_back(
        PendingLaunch{std::move(connection), LineIntake(kMaxArgvLineBytes), SteadyClock::now() + line_wait});
    return true;
  }

  /// Every connection is read as its bytes come, beside the others, each within its own wait: a
  /// peer that connects and stays silent holds back no launch but its own.
  void listen_loop(const OnSecondLaunch& on_second_launch) const {
    std::vector<PendingLaunch> pending;
    std::vector<pollfd> waits;
    while (true) {
      waits.clear();
      waits.push_back({stop_read.get(), POLLIN, 0});
      // At the bound the next connections wait in the socket's queue for a place.
      waits.push_back({listening.get(), static_cast<short>(pending.size() < kMaxPendingLaunches ? POLLIN : 0), 0});
      for (const PendingLaunch& connection : pending) waits.push_back({connection.fd.get(), POLLIN, 0});
      int timeout = -1;
      if (!pending.empty()) {
        const auto first = std::ranges::min_element(pending, {}, &PendingLaunch::deadline)->deadline;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(first - SteadyClock::now()).count();
        timeout = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left, 0, 60'000));
      }
      const int ready = ::poll(waits.data(), waits.size(), timeout);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || (waits[0].revents & POLLIN) != 0) return;
      std::vector<PendingLaunch> staying;
      const auto now = SteadyClock::now();
      for (std::size_t i = 0; i < pending.size(); ++i) {
        // A peer that sends a byte now and then still has its line whole within the wait, or goes.
        const bool more = waits[i + 2].revents == 0 || read_from(pending[i], on_second_launch);
        if (more && pending[i].deadline > now) staying.push_back(std::move(pending[i]));
      }
      pending = std::move(staying);
      if ((waits[1].revents & POLLIN) != 0 && !accept_one(pending)) return;
    }
  }
};

InstanceListener::InstanceListener(std::unique_ptr<State> state) : state_(std::move(state)) {}
InstanceListener::InstanceListener(InstanceListener&&) noexcept = default;
InstanceListener& InstanceListener::operator=(InstanceListener&&) noexcept = default;
InstanceListener::~InstanceListener() = default;

void InstanceListener::serve(OnSecondLaunch on_second_launch) {
  State* state = state_.get();
  state->thread = std::thread([state, on_second_launch = std::move(on_second_launch)] {
    state->listen_loop(on_second_launch);
  });
}

const std::filesystem::path& InstanceListener::socket_path() const noexcept { return state_->socket_path; }

std::filesystem::path instance_socket_path(const std::filesystem::path& runtime_dir,
                                           const std::filesystem::path& data_folder) {
  std::error_code ignored;
  std::filesystem::path canonical = std::filesystem::weakly_canonical(std::filesystem::absolute(data_folder), ignored);
  if (canonical.empty()) canonical = std::filesystem::absolute(data_folder, ignored).lexically_normal();
  const std::string hash = sha256_hex(canonical.native()).substr(0, 16);
  return runtime_dir / kInstanceFolderName / (hash + ".sock");
}

std::optional<uid_t> socket_peer_uid(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials)
    return std::nullopt;
  return credentials.uid;
}

bool peer_may_hand_over(std::optional<uid_t> peer, uid_t own) { return peer.has_value() && *peer == own; }

namespace {

std::variant<InstanceListener, HandedOver, std::string> hand_over(int fd, const std::string& line,
                                                                  const SingleInstanceOptions& options) {
  const SocketFd connection(fd);
  if (!send_whole(fd, line))
    return fmt::format("the running copy did not take the command line: {}", std::strerror(errno));
  LineIntake answer(64);
  const LineRead read = read_instance_line(fd, answer, SteadyClock::now() + options.read_wait);
  if (read == LineRead::Line && answer.line() == "ok") return HandedOver{};
  if (read == LineRead::Late) return std::string("the running copy did not answer in time");
  return std::string("the running copy refused the command line");
}

std::variant<InstanceListener, HandedOver, std::string> become_first(SocketFd lock, const sockaddr_un& address,
                                                                     const std::filesystem::path& socket_path,
                                                                     const SingleInstanceOptions& options) {
  if (options.after_lock) options.after_lock();
  auto state = std::make_unique<InstanceListener::State>();
  state->socket_path = socket_path;
  state->line_wait = options.line_wait;
  // Held by nobody (the lock says so): a socket left there by a copy that ended.
  if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT) return failed_call("could not remove", socket_path);
  state->listening.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (state->listening.get() < 0) return failed_call("could not make a socket for", socket_path);
  if (::bind(state->listening.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return failed_call("could not bind", socket_path);
  state->lock = std::move(lock);
  if (::listen(state->listening.get(), 64) != 0) return failed_call("could not listen on", socket_path);
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return failed_call("could not make the stop pipe of", socket_path);
  state->stop_read.reset(pipe[0]);
  state->stop_write.reset(pipe[1]);
  return InstanceListener(std::move(state));
}

}  // namespace

std::variant<InstanceListener, HandedOver, std::string> acquire_single_instance(
    const std::filesystem::path& runtime_dir, const std::filesystem::path& data_folder,
    std::span<const std::string> argv, const SingleInstanceOptions& options) {
  auto line = encode_argv_line(argv);
  if (!line) return "the command line cannot be handed over: " + line.error();
  const std::filesystem::path socket_path = instance_socket_path(runtime_dir, data_folder);
  const std::filesystem::path folder = socket_path.parent_path();
  if (auto made = ensure_private_folder(folder); !made) return made.error();
  const std::optional<sockaddr_un> address = socket_address(socket_path);
  if (!address) return fmt::format("the socket path {} is too long", socket_path.string());
  std::filesystem::path lock_path = socket_path;
  lock_path.replace_extension(".lock");
  SocketFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) return failed_call("could not open", lock_path);

  const SteadyClock::time_point deadline = SteadyClock::now() + options.starting_wait;
  while (true) {
    if (const int fd = connect_unix(*address); fd >= 0) return hand_over(fd, *line, options);
    if (errno != ENOENT && errno != ECONNREFUSED) return failed_call("could not connect to", socket_path);
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) return become_first(std::move(lock), *address, socket_path, options);
    if (errno != EWOULDBLOCK) return failed_call("could not lock", lock_path);
    if (SteadyClock::now() >= deadline)
      return fmt::format("another copy is starting for this data folder and did not listen within {} ms",
                         options.starting_wait.count());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace qvr::platform
