#include "platform/atomic_replace.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/clock.hpp"
#include "platform/file_system.hpp"

namespace qvr::platform {

namespace {

std::error_code system_error_of(int err) { return {err, std::system_category()}; }

std::unexpected<AtomicReplaceError> replace_failure(const std::filesystem::path& path, int err) {
  return std::unexpected(AtomicReplaceError{path, system_error_of(err)});
}

class OwnedFd {
 public:
  OwnedFd(FileSystem& fs, int fd) noexcept : fs_(fs), fd_(fd) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd_ >= 0) (void)fs_.close(fd_);
  }
  [[nodiscard]] int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  FileSystem& fs_;
  int fd_;
};

// Opens `temp` and locks it, once no other writer holds it: the descriptor of an empty regular
// file that is at `temp` and that this writer alone holds until it closes it. A file that the
// writer before put in place while this one waited is no longer the temporary one, so it opens
// again. O_NONBLOCK keeps a FIFO put at the name from blocking the open (it then fails the check).
std::expected<int, int> open_locked_temp(FileSystem& fs, const std::filesystem::path& temp, unsigned mode) {
  for (;;) {
    auto fd = fs.open(temp, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK, mode);
    if (!fd) return std::unexpected(fd.error());
    OwnedFd owned(fs, *fd);
    while (::flock(*fd, LOCK_EX) != 0) {
      if (errno != EINTR) return std::unexpected(errno);
    }
    auto held = fs.status(*fd);
    if (!held) return std::unexpected(held.error());
    if (held->kind != FileKind::regular) return std::unexpected(EINVAL);
    auto named = fs.status(temp, false);
    if (!named) {
      if (named.error() == ENOENT) continue;
      return std::unexpected(named.error());
    }
    if (!held->same_file(*named)) continue;
    // A second name means a create-only writer was killed between its link and its unlink: the
    // file is the target, which must not be written in place. Only the leftover name goes.
    if (held->links != 1) {
      if (int err = fs.unlink(temp); err != 0 && err != ENOENT) return std::unexpected(err);
      continue;
    }
    // A file left by a killed writer keeps its old bytes and mode until now.
    int err = fs.truncate(*fd, 0);
    if (err == 0 && ::fchmod(*fd, static_cast<mode_t>(mode)) != 0) err = errno;
    if (err != 0) {
      (void)fs.unlink(temp);
      return std::unexpected(err);
    }
    const int flags = ::fcntl(*fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(*fd, F_SETFL, flags & ~O_NONBLOCK);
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
  FileSystem& fs = file_system_or_real(options.file_system);
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  auto opened = open_locked_temp(fs, temp, options.mode);
  if (!opened) return replace_failure(temp, opened.error());
  // The lock goes with the last descriptor, after the temporary file is in place or removed.
  OwnedFd fd(fs, *opened);
  auto remove_temp = [&](const std::filesystem::path& about, int err) {
    (void)fs.unlink(temp);
    return replace_failure(about, err);
  };
  if (int err = fs.write_all(fd.get(), bytes)) return remove_temp(temp, err);
  // On disk before it takes the target's place, so the rename never exposes a file that a power
  // loss could leave empty or short.
  if (int err = fs.sync(fd.get())) return remove_temp(temp, err);
  if (options.after_temp_write) options.after_temp_write(temp);

  if (options.create_only) {
    if (int err = fs.link(temp, target)) return remove_temp(target, err);
    (void)fs.unlink(temp);
  } else {
    const bool retries = options.clock != nullptr && options.rename_retry_limit.count() > 0;
    const auto deadline = retries ? options.clock->now() + options.rename_retry_limit : Clock::time_point{};
    while (int err = fs.rename(temp, target)) {
      if (err == EINTR) continue;
      if (retries && (err == EACCES || err == EPERM) && options.clock->now() < deadline) {
        options.clock->sleep_for(options.rename_retry_pause);
        continue;
      }
      return remove_temp(target, err);
    }
  }
  // The new name is durable only once the folder's entries are.
  if (int err = fs.sync_folder(folder)) return replace_failure(folder, err);
  return {};
}

}  // namespace qvr::platform
