#include "file_ops.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "platform/atomic_replace.hpp"
#include "tabrix-core/text/utf8.hpp"

namespace tabrix::store::file_ops {

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    close();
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
  int rc = ::close(fd_);
  fd_ = -1;
  return rc == 0 ? 0 : errno;
}

std::expected<Fd, int> open_file(const std::filesystem::path& path, int flags, int mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errno);
  return Fd(fd);
}

int write_all(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

std::expected<std::string, int> read_all(int fd) {
  std::string out;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  off_t offset = 0;
  while (true) {
    ssize_t n = ::pread(fd, buf, sizeof buf, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    offset += n;
  }
  return out;
}

int ofd_lock(int fd, short type) noexcept {
  struct flock fl{};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  return ::fcntl(fd, F_OFD_SETLK, &fl) == 0 ? 0 : errno;
}

std::chrono::system_clock::time_point modified_time(const struct stat& st) noexcept {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

int sync_folder(const std::filesystem::path& folder) noexcept { return qvr::platform::flush_folder(folder).value(); }

int create_folders(const std::filesystem::path& folder, std::filesystem::path& failed) {
  struct stat st{};
  if (::stat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return 0;
    failed = folder;
    return ENOTDIR;
  }
  std::filesystem::path parent = folder.parent_path();
  if (!parent.empty() && parent != folder) {
    if (int err = create_folders(parent, failed)) return err;
  }
  if (::mkdir(folder.c_str(), 0755) != 0) {
    if (errno == EEXIST && ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
    failed = folder;
    return errno;
  }
  if (!parent.empty()) {
    if (int err = sync_folder(parent)) {
      failed = parent;
      return err;
    }
  }
  return 0;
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
