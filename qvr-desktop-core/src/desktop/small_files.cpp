#include "desktop/small_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace qvr::desktop {
namespace {

std::error_code read_errno() { return {errno, std::system_category()}; }

class ReadHandle {
 public:
  explicit ReadHandle(int fd) noexcept : fd_(fd) {}
  ~ReadHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  ReadHandle(const ReadHandle&) = delete;
  ReadHandle& operator=(const ReadHandle&) = delete;
  [[nodiscard]] int fd() const noexcept { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::expected<void, std::error_code> append_file_bytes(const std::filesystem::path& path, std::size_t limit,
                                                       std::string& out) {
  // Without O_NONBLOCK a FIFO at the name would hold the open up until someone wrote to it.
  const ReadHandle file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (file.fd() < 0) return std::unexpected(read_errno());
  struct stat info{};
  if (::fstat(file.fd(), &info) != 0) return std::unexpected(read_errno());
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(S_ISDIR(info.st_mode) ? std::make_error_code(std::errc::is_a_directory)
                                                 : std::make_error_code(std::errc::invalid_argument));
  }
  const int flags = ::fcntl(file.fd(), F_GETFL);
  if (flags >= 0) (void)::fcntl(file.fd(), F_SETFL, flags & ~O_NONBLOCK);

  const std::size_t start = out.size();
  const auto too_large = [&] {
    out.resize(start);
    return std::unexpected(std::make_error_code(std::errc::file_too_large));
  };
  const auto expected = static_cast<std::size_t>(std::max<off_t>(info.st_size, 0));
  if (expected > limit) return too_large();
  // One byte past the size the file reported, to see its end in the same read; a file that grew
  // meanwhile goes on in steps of the same room.
  const std::size_t cap = limit == SIZE_MAX ? limit : limit + 1;
  std::size_t room = std::min(expected + 1, cap);
  std::size_t got = 0;
  for (;;) {
    if (got == room) room = std::min(cap, room + std::max<std::size_t>(room, 1 << 16));
    if (out.size() < start + room) out.resize(start + room);
    const ssize_t n = ::read(file.fd(), out.data() + start + got, room - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::error_code failed = read_errno();
      out.resize(start);
      return std::unexpected(failed);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    if (got > limit) return too_large();
  }
  out.resize(start + got);
  return {};
}

std::expected<std::string, std::error_code> read_file_bytes(const std::filesystem::path& path, std::size_t limit) {
  std::string bytes;
  if (auto read = append_file_bytes(path, limit, bytes); !read) return std::unexpected(read.error());
  return bytes;
}

}  // namespace qvr::desktop
