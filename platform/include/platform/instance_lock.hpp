#pragma once
// The per-user instance lock: an exclusive lock on one file that at most one process holds at a
// time, taken without waiting, so that a second copy of the program learns at once that another
// one runs. It stands in for the exclusive whole-file lock of the desktop's own platform: here an
// `flock(LOCK_EX | LOCK_NB)` on an open file description of its own.
//
// The lock is held for as long as the `InstanceLock` lives and released when it goes; the operating
// system also releases it when the process ends, however it ends, so a crashed run never blocks
// the next start. The file is opened close-on-exec, so programs the holder starts do not inherit
// the lock. Within one process a second `acquire` of the same file is refused as well (each has
// its own description).
//
// The file's content belongs to the holder: taking the lock never reads, writes or truncates it,
// so the holder finds there what the previous holder left, however that one ended. The program
// keeps one line in it: the run tag of the run that holds it (store/lease.hpp).
//
// Move-only; belongs to whoever holds it.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace qvr::platform {

class InstanceLock {
 public:
  /// Why no lock was taken.
  enum class Failure {
    Open,  ///< the file could not be opened or created
    Held,  ///< another holder has the lock (the system's error is of no interest then)
    Lock,  ///< the system refused the lock for another reason
  };
  struct Error {
    Failure failure = Failure::Open;
    std::error_code code;
  };

  /// Opens `file` for reading and writing (created when missing, never truncated) and takes its
  /// lock, or closes it again and says why not.
  [[nodiscard]] static std::expected<InstanceLock, Error> acquire(const std::filesystem::path& file);

  /// The most of the file's content `read_content` gives.
  static constexpr std::size_t kMaxContent = 4096;

  /// The file's content as it is now: its first `kMaxContent` bytes when it is longer.
  [[nodiscard]] std::expected<std::string, std::error_code> read_content() const;
  /// Replaces the file's content with `content`, flushed to the disk before it returns. A failure
  /// may leave the file empty or holding a part of `content`.
  [[nodiscard]] std::expected<void, std::error_code> write_content(std::string_view content);

  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  /// Closes the file, which releases the lock.
  ~InstanceLock();

 private:
  explicit InstanceLock(int fd) noexcept : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace qvr::platform
