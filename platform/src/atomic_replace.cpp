#include "platform/atomic_replace.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/clock.hpp"

namespace qvr::platform {

namespace {

std::error_code system_error_of(int err) { return {err, std::system_category()}; }

std::unexpected<AtomicReplaceError> replace_failure(const std::filesystem::path& path, int err) {
  return std::unexpected(AtomicReplaceError{path, system_error_of(err)});
}

class OwnedFd {
 public:
  explicit OwnedFd(int fd) noexcept : fd_(fd) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

int write_all_bytes(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

bool same_file(const struct stat& a, const struct stat& b) noexcept {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opens `temp` and locks it, once no other writer holds it: the descriptor of an empty regular
// file that is at `temp` and that this writer alone holds until it closes it. A file that the
// writer before put in place while this one waited is no longer the temporary one, so it opens
// again. O_NONBLOCK keeps a FIFO put at the name from blocking the open (it then fails the check).
std::expected<int, int> open_locked_temp(const std::filesystem::path& temp, unsigned mode) {
  for (;;) {
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    OwnedFd owned(fd);
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) return std::unexpected(errno);
    }
    struct stat held{};
    struct stat named{};
    if (::fstat(fd, &held) != 0) return std::unexpected(errno);
    if (!S_ISREG(held.st_mode)) return std::unexpected(EINVAL);
    if (::lstat(temp.c_str(), &named) != 0) {
      if (errno == ENOENT) continue;
      return std::unexpected(errno);
    }
    if (!same_file(held, named)) continue;
    // A second name means a create-only writer was killed between its link and its unlink: the
    // file is the target, which must not be written in place. Only the leftover name goes.
    if (held.st_nlink != 1) {
      if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno);
      continue;
    }
    // A file left by a killed writer keeps its old bytes and mode until now.
    if (::ftruncate(fd, 0) != 0 || ::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
      const int err = errno;
      (void)::unlink(temp.c_str());
      return std::unexpected(err);
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return owned.release();
  }
}

}  // namespace

std::error_code flush_folder(const std::filesystem::path& folder) noexcept {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return system_error_of(errno);
  const int rc = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return rc == 0 ? std::error_code{} : system_error_of(rc);
}

std::expected<void, AtomicReplaceError> atomic_replace(const std::filesystem::path& target,
                                                       const std::filesystem::path& temp, std::string_view bytes,
                                                       const AtomicReplaceOptions& options) {
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  auto opened = open_locked_temp(temp, options.mode);
  if (!opened) return replace_failure(temp, opened.error());
  // The lock goes with the last descriptor, after the temporary file is in place or removed.
  OwnedFd fd(*opened);
  auto remove_temp = [&](const std::filesystem::path& about, int err) {
    (void)::unlink(temp.c_str());
    return replace_failure(about, err);
  };
  if (int err = write_all_bytes(fd.get(), bytes)) return remove_temp(temp, err);
  // On disk before it takes the target's place, so the rename never exposes a file that a power
  // loss could leave empty or short.
  if (::fsync(fd.get()) != 0) return remove_temp(temp, errno);
  if (options.after_temp_write) options.after_temp_write(temp);

  if (options.create_only) {
    if (::link(temp.c_str(), target.c_str()) != 0) return remove_temp(target, errno);
    (void)::unlink(temp.c_str());
  } else {
    const bool retries = options.clock != nullptr && options.rename_retry_limit.count() > 0;
    const auto deadline = retries ? options.clock->now() + options.rename_retry_limit : Clock::time_point{};
    while (::rename(temp.c_str(), target.c_str()) != 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (retries && (err == EACCES || err == EPERM) && options.clock->now() < deadline) {
        options.clock->sleep_for(options.rename_retry_pause);
        continue;
      }
      return remove_temp(target, err);
    }
  }
  // The new name is durable only once the folder's entries are.
  if (std::error_code err = flush_folder(folder)) return std::unexpected(AtomicReplaceError{folder, err});
  return {};
}

}  // namespace qvr::platform
