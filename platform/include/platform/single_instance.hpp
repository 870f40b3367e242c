#pragma once
// One running copy of the desktop program per data folder and user, and the hand-over of a later
// launch's command line to it.
//
// Where. The folder "com.quorvia.desktop" in the user's runtime folder (xdg_folders.hpp), made
// with mode 0700 and refused when it is not a folder, is a link, belongs to another user or is
// writable by others; in it, named by the first 16 hexadecimal digits of the SHA-256 of the data
// folder's canonical path, the socket "{hash}.sock" and the lock file "{hash}.lock".
//
// Protocol. A launch tries to connect to the socket. Connected, it sends its command line as one
// line (argv_line.hpp) and ends once the running copy answered "ok\n": `HandedOver`. Not
// connected, it takes the lock file's lock (flock, without waiting); with it, it removes a socket
// left by a copy that ended without removing it, listens on the socket and is the first copy
// (`InstanceListener`), holding the lock for as long as it lives. When another holds the lock (a
// first copy between taking it and listening), it tries both again every 20 ms for up to
// `starting_wait` (3 s) and then gives up with an error. So of launches racing each other exactly
// one becomes first and the others hand over to it.
//
// The running copy checks each caller's user with SO_PEERCRED and closes a connection of another
// user without reading from it. It reads every connection on its own, beside the others (up to
// 32 at once; later ones wait in the socket's queue): one line of at most `kMaxArgvLineBytes`
// bytes within `line_wait` of taking it from the queue. A connection whose line is longer, is not
// in the line's form, holds more than `kMaxArgvArguments` strings or is not whole in time is
// closed with nothing delivered and no answer. So a peer that connects and stays silent holds
// back no other launch.
//
// Every descriptor is opened close-on-exec, so programs the first copy starts hold neither the
// socket nor the lock.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace qvr::platform {

/// The folder of the program's sockets and files in the runtime folder.
inline constexpr std::string_view kInstanceFolderName = "com.quorvia.desktop";

/// The socket's path for `data_folder` (made absolute and canonical as far as it exists).
[[nodiscard]] std::filesystem::path instance_socket_path(const std::filesystem::path& runtime_dir,
                                                         const std::filesystem::path& data_folder);

/// The user id of the process at the other end of the connected Unix socket `fd` (SO_PEERCRED);
/// none when the system does not say.
[[nodiscard]] std::optional<uid_t> socket_peer_uid(int fd);
/// Whether a caller whose user id is `peer` may hand its command line to a copy run by `own`: the
/// same user only, and never when the peer is unknown.
[[nodiscard]] bool peer_may_hand_over(std::optional<uid_t> peer, uid_t own);

/// What a later launch's command line does in the running copy. Called on the listener's own
/// thread, one launch at a time in the order their lines came whole; the caller's "ok" is sent
/// once it returns, so it should hand the work on (post it) rather than do it: the other launches
/// wait meanwhile. When it throws, the caller gets no "ok" (its launch fails) and the listener goes
/// on.
using OnSecondLaunch = std::function<void(std::vector<std::string> argv)>;

/// The first copy's socket and lock. Connections that come before `serve` wait in the socket's
/// queue (their launches wait for the answer). Destroying it stops the listener thread (a call of
/// `on_second_launch` under way ends first), removes the socket file and then releases the lock.
/// Move-only; `serve` and destruction from the thread that owns it.
class InstanceListener {
 public:
  struct State;
  explicit InstanceListener(std::unique_ptr<State> state);
  InstanceListener(InstanceListener&&) noexcept;
  InstanceListener& operator=(InstanceListener&&) noexcept;
  ~InstanceListener();

  /// Starts the listener thread, which calls `on_second_launch` for each launch. At most once.
  void serve(OnSecondLaunch on_second_launch);
  [[nodiscard]] const std::filesystem::path& socket_path() const noexcept;

 private:
  std::unique_ptr<State> state_;
};

/// The launch's command line was taken by the running copy.
struct HandedOver {};

struct SingleInstanceOptions {
  /// How long a launch tries again while another holds the lock but does not listen yet.
  std::chrono::milliseconds starting_wait{3000};
  /// How long a launch waits for the running copy's answer.
  std::chrono::milliseconds read_wait{5000};
  /// How long the first copy waits for a connected launch's line, which a launch sends as soon as
  /// it is connected; shorter than `read_wait`, so that a launch whose line came in time is
  /// answered within its own wait.
  std::chrono::milliseconds line_wait{2000};
  /// Called once the lock is held, before the socket is made: where tests hold a starting copy.
  std::function<void()> after_lock;
};

/// The first copy's listener, the hand-over done, or why neither (the folder refused, the socket
/// unusable, the command line not encodable, no answer, a starting copy that never listened).
/// Blocking (connects, waits up to `starting_wait` and `read_wait`).
[[nodiscard]] std::variant<InstanceListener, HandedOver, std::string> acquire_single_instance(
    const std::filesystem::path& runtime_dir, const std::filesystem::path& data_folder,
    std::span<const std::string> argv, const SingleInstanceOptions& options = {});

}  // namespace qvr::platform
