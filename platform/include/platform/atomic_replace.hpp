#pragma once
// Replacing a file whole. Readers, and whatever a crash or power loss leaves, see the target's old
// bytes or its new ones, never an empty, short or mixed file: the bytes go to a temporary file the
// caller names (in the target's folder, so the rename stays on one file system), are flushed to
// disk, renamed over the target, and the folder's entries are flushed so the new name survives a
// power loss. On a failure before the rename the temporary file is removed and the target is as it
// was; a failure to flush the folder after the rename is reported, the new bytes being in place.
//
// Callers that share one temporary name (a settings file's "settings.json.tmp") are safe from
// each other, in one process or several: the temporary file is locked (flock) while it is written
// and put in place, so a second writer waits for the first rather than writing into its file, and
// a temporary file left by a writer that was killed is taken over and truncated by the next one.
// The temporary file is opened without following a symbolic link.
//
// Blocking (disk writes and flushes): call it from a thread that may block, such as the blocking
// pool. Safe from any number of threads.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

namespace qvr::platform {

class Clock;
class FileSystem;

/// Why a replace failed: the system's error and the file or folder it concerns (the temporary
/// file, the target, or the target's folder).
struct AtomicReplaceError {
  std::filesystem::path path;
  std::error_code error;
};

struct AtomicReplaceOptions {
  /// Permission bits of the new file (before the umask). A temporary file taken over from a killed
  /// writer is set to them too.
  unsigned mode = 0644;
  /// Put the new file in place only when nothing is at the target: by a hard link, which fails
  /// with `std::errc::file_exists` (and the target's path) when anything is there.
  bool create_only = false;
  /// Called once the temporary file holds the bytes on disk, before it is put in place: where crash
  /// tests stop a writer.
  std::function<void(const std::filesystem::path& temp)> after_temp_write;
  /// A rename refused with EACCES or EPERM (a reader on a network share holding the target open)
  /// is tried again every `rename_retry_pause` until `clock` has moved `rename_retry_limit` past
  /// the first attempt. Without a clock it fails at once.
  const Clock* clock = nullptr;
  std::chrono::milliseconds rename_retry_limit{0};
  std::chrono::milliseconds rename_retry_pause{0};
  /// Where the file operations go; null: the machine's own (borrowed for the call).
  FileSystem* file_system = nullptr;
};

/// Writes `bytes` to `temp`, flushes it, puts it at `target` (renamed over it, or linked when
/// create-only) and flushes `target`'s folder. The folder must exist.
[[nodiscard]] std::expected<void, AtomicReplaceError> atomic_replace(const std::filesystem::path& target,
                                                                     const std::filesystem::path& temp,
                                                                     std::string_view bytes,
                                                                     const AtomicReplaceOptions& options = {});

/// Flushes the entries of `folder` to disk (after a rename, link or create in it); the system's
/// error, or none.
[[nodiscard]] std::error_code flush_folder(const std::filesystem::path& folder) noexcept;

}  // namespace qvr::platform
