/*
 * Makes folders that only their owner may enter, writes new files into them, and removes a folder
 * with its contents when its PrivateFolder object goes away. Both create functions check the name,
 * make the folder in one system call that fails if it exists, and only then build the owning
 * object. An empty path_ marks an object that owns nothing, which is how moves hand over the duty
 * to delete.
 */
#include "platform/private_folder.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace qvr::platform {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// Keeps a name to a single path component, so that joining it to a folder cannot lead elsewhere:
// "a/b" and ".." are refused. A zero byte would cut the name short in the system call.
bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

std::expected<PrivateFolder, std::error_code> PrivateFolder::create(std::string_view prefix,
                                                                    const std::filesystem::path& parent) {
  if (prefix.find('/') != std::string_view::npos || prefix.find('\0') != std::string_view::npos) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp makes the folder with mode 0700 and fails rather than reuse a name that exists.
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(last_error());
  // mkdtemp has replaced the six X characters in pattern in place, so it now holds the real path.
  return PrivateFolder(std::filesystem::path(pattern));
}

std::expected<PrivateFolder, std::error_code> PrivateFolder::create_named(std::string_view name,
                                                                          const std::filesystem::path& parent) {
  if (!is_plain_file_name(name)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  std::filesystem::path folder = parent / std::string(name);
  if (::mkdir(folder.c_str(), 0700) != 0) return std::unexpected(last_error());
  return PrivateFolder(std::move(folder));
}

PrivateFolder::~PrivateFolder() {
  if (path_.empty()) return;
  // A destructor has no way to report an error, so a failed removal is dropped.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

PrivateFolder::PrivateFolder(PrivateFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}

PrivateFolder& PrivateFolder::operator=(PrivateFolder&& other) noexcept {
  if (this != &other) {
    // The old folder moves into a local whose destructor deletes it at the end of this block,
    // after path_ has its new value.
    PrivateFolder gone(std::move(*this));
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

std::expected<std::filesystem::path, std::error_code> PrivateFolder::write_file(std::string_view name,
                                                                               std::string_view content) const {
  if (!is_plain_file_name(name)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  std::filesystem::path file = path_ / std::string(name);
  // O_EXCL makes an existing name an error instead of overwriting it, and mode 0600 limits the
  // file to its owner.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(last_error());
  while (!content.empty()) {
    const ssize_t wrote = ::write(fd, content.data(), content.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      // Taken before close, which may change errno.
      const std::error_code failed = last_error();
      ::close(fd);
      return std::unexpected(failed);
    }
    // write may take only part of the bytes; the next round goes on with the rest.
    content.remove_prefix(static_cast<std::size_t>(wrote));
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return std::unexpected(last_error());
  return file;
}

}  // namespace qvr::platform
