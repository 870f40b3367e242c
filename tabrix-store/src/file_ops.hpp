#pragma once
// The few file operations the shared file store and its write locks are built from beyond the
// `FileSystem` they go through, each written once: system errors come back as errno values for the
// caller to turn into store errors.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/file_system.hpp"

namespace tabrix::store::file_ops {

/// An owned file descriptor of `fs`, closed through it when it ends.
class Fd {
 public:
  Fd() = default;
  Fd(qvr::platform::FileSystem& fs, int fd) noexcept : fs_(&fs), fd_(fd) {}
  Fd(Fd&& o) noexcept : fs_(o.fs_), fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept;
  /// Closes now and gives 0 or the errno of close (where a network file system reports late write
  /// failures).
  int close() noexcept;

 private:
  qvr::platform::FileSystem* fs_ = nullptr;
  int fd_ = -1;
};

/// Opens through `fs` (O_CLOEXEC added); the errno on failure.
[[nodiscard]] std::expected<Fd, int> open_file(qvr::platform::FileSystem& fs, const std::filesystem::path& path,
                                               int flags, int mode = 0644);

/// Takes an open-file-description lock (fcntl F_OFD_SETLK) of `type` (F_RDLCK or F_WRLCK) on the whole
/// file without waiting: 0, or the errno (EAGAIN or EACCES when another open file description holds a
/// conflicting lock). The lock lasts until the last descriptor of this open file description closes.
[[nodiscard]] int ofd_lock(int fd, short type) noexcept;

/// 32 lowercase hex digits of a random version-4 UUID (122 random bits from the kernel's CSPRNG).
[[nodiscard]] std::string random_hex32();

/// Marks the store's own files among a folder's objects. A private file (a temporary of a put, a lock
/// file being staged, a broken lock on its way out) is named "<name>.qvrtmp-<32 hex>" and used under
/// that name by its maker alone; a lock file is named "<name>.qvrlock".
inline constexpr std::string_view private_file_mark = ".qvrtmp-";
inline constexpr std::string_view lock_file_suffix = ".qvrlock";

/// `private_file_mark` followed by `random_hex32()`.
[[nodiscard]] std::string private_file_suffix();
/// Whether `file_name` ends with a suffix made by `private_file_suffix` (32 lowercase hex digits).
[[nodiscard]] bool has_private_file_suffix(std::string_view file_name) noexcept;

/// The file name of `path` as text, or "object" when it has none or it is not valid UTF-8.
[[nodiscard]] std::string file_name_or_object(const std::filesystem::path& path);

/// The system's text for `err`.
[[nodiscard]] std::string error_text(int err);

}  // namespace tabrix::store::file_ops
