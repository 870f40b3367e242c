#include "desktop/small_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qvr::desktop {

std::expected<std::string, std::error_code> read_small_file(const std::filesystem::path& path, std::size_t limit) {
  // Without O_NONBLOCK a FIFO at the name would hold the read up until someone wrote to it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  struct stat info{};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    const std::error_code failed = S_ISDIR(info.st_mode) ? std::make_error_code(std::errc::is_a_directory)
                                                         : std::make_error_code(std::errc::invalid_argument);
    ::close(fd);
    return std::unexpected(failed);
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  std::string bytes;
  char buffer[1 << 14];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::error_code failed(errno, std::system_category());
      ::close(fd);
      return std::unexpected(failed);
    }
    if (n == 0) break;
    if (bytes.size() + static_cast<std::size_t>(n) > limit) {
      ::close(fd);
      return std::unexpected(std::make_error_code(std::errc::file_too_large));
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

}  // namespace qvr::desktop
