/*
 * Supplies low-level file pieces: an owning descriptor, whole-file locks, random names and errno
 * texts. Fd closes through the FileSystem that opened it, while locking and random bytes go
 * straight to the kernel. Opening, closing and locking report failures as errno values, but a
 * failing random source aborts the process. Private file names are built and recognised from the
 * same mark and 32 hex digits.
 */
#include "file_ops.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "tabrix-core/text/utf8.hpp"

namespace tabrix::store::file_ops {

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    close();
    fs_ = o.fs_;
    fd_ = o.release();
  }
  return *this;
}

Fd::~Fd() { close(); }

int Fd::release() noexcept {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

int Fd::close() noexcept {
  if (fd_ < 0) return 0;
  const int err = fs_->close(fd_);
  // Cleared even when close fails: Linux has normally given up the number by then, and a second
  // close could hit a descriptor opened since.
  fd_ = -1;
  return err;
}

std::expected<Fd, int> open_file(qvr::platform::FileSystem& fs, const std::filesystem::path& path, int flags, int mode) {
  auto fd = fs.open(path, flags, static_cast<unsigned>(mode));
  if (!fd) return std::unexpected(fd.error());
  return Fd(fs, *fd);
}

int ofd_lock(int fd, short type) noexcept {
  struct flock fl{};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  // Length 0 from offset 0 covers the file to its end, however far it grows.
  fl.l_len = 0;
  return ::fcntl(fd, F_OFD_SETLK, &fl) == 0 ? 0 : errno;
}

std::string random_hex32() {
  unsigned char b[16];
  std::size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The kernel's generator does not fail once seeded; without it there is no safe token.
      std::abort();
    }
    got += static_cast<std::size_t>(n);
  }
  // Sets the version digit to 4 and, on the next line, the variant digit to 8, 9, a or b: 0xFF
  // becomes 0x4F, then 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out(32, '0');
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = hex[b[i] >> 4];
    out[2 * i + 1] = hex[b[i] & 0xF];
  }
  return out;
}

std::string private_file_suffix() { return std::string(private_file_mark) + random_hex32(); }

bool has_private_file_suffix(std::string_view file_name) noexcept {
  constexpr std::size_t kHex = 32;
  if (file_name.size() < private_file_mark.size() + kHex) return false;
  std::string_view tail = file_name.substr(file_name.size() - kHex);
  if (!file_name.substr(0, file_name.size() - kHex).ends_with(private_file_mark)) return false;
  return std::ranges::all_of(tail, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string file_name_or_object(const std::filesystem::path& path) {
  std::string name = path.filename().native();
  if (name.empty() || !core::utf8::is_well_formed(name)) return "object";
  return name;
}

std::string error_text(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace tabrix::store::file_ops
