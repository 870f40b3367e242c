/*
 * Holds an exclusive flock on a file, so that one holder at a time owns it, and keeps a short text
 * in that same file. The open descriptor is the lock: acquire takes it without waiting, and
 * closing it in the destructor or on move assignment lets it go. Reading and writing go through
 * that descriptor at explicit offsets, so neither depends on a file position.
 */
#include "platform/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace qvr::platform {

std::expected<InstanceLock, InstanceLock::Error> InstanceLock::acquire(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(Error{Failure::Open, std::error_code(errno, std::system_category())});
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved before close, which may overwrite errno; EWOULDBLOCK is how a non-blocking flock
    // reports another holder.
    const int err = errno;
    ::close(fd);
    return std::unexpected(
        Error{err == EWOULDBLOCK ? Failure::Held : Failure::Lock, std::error_code(err, std::system_category())});
  }
  return InstanceLock(fd);
}

std::expected<std::string, std::error_code> InstanceLock::read_content() const {
  // Reads at most kMaxContent bytes; a longer file is cut off there, a shorter one ends the loop
  // with n == 0.
  std::string content(kMaxContent, '\0');
  std::size_t got = 0;
  while (got < content.size()) {
    const ssize_t n = ::pread(fd_, content.data() + got, content.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  content.resize(got);
  return content;
}

std::expected<void, std::error_code> InstanceLock::write_content(std::string_view content) {
  const auto failed = [] { return std::unexpected(std::error_code(errno, std::system_category())); };
  if (::ftruncate(fd_, 0) != 0) return failed();
  std::size_t put = 0;
  while (put < content.size()) {
    const ssize_t n = ::pwrite(fd_, content.data() + put, content.size() - put, static_cast<off_t>(put));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed();
    put += static_cast<std::size_t>(n);
  }
  if (::fsync(fd_) != 0) return failed();
  return {};
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    // The source is left with -1, so its destructor does not close the descriptor taken here.
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace qvr::platform
