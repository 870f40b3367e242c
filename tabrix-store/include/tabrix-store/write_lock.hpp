#pragma once
// Write-lock files: how conditional writers of one object are serialized, within a process and
// across processes (and machines) sharing a folder.
//
// The lock of the object file "x.json" is the file "x.json.qvrlock" beside it, holding one compact
// JSON object: {"writer":"<machine>:<pid>:<32 hex>","token":"<32 hex>","at":<ms since 1970>}. "at" is
// when the acquisition began, so a writer that had to wait writes an "at" older than its file.
//
// Whoever puts the lock file in place holds the lock. It appears whole: the content is written in
// a private file first, which is then hard-linked under the lock name (the link fails when a lock
// file is there, which makes it the exclusive step). The content is not flushed to disk: a lock
// counts only while its holder lives, and what a power loss leaves of one (whole, empty or
// absent) has no live holder, so it is broken as any stopped writer's is (by the age rule where
// the file system does not answer locks, an empty file by its time). The holder keeps an
// open-file-description lock (fcntl F_OFD_SETLK) on that file for as long as it holds the lock, so
// the system itself says whether a live process still holds it:
// - a lock file that no live process keeps locked was left by a stopped writer and is broken at once;
// - a lock file that a live process keeps locked is never broken, however long it is held;
// - where the file system does not answer such locks, the age rule decides: a lock older than
//   120 000 ms by its "at" (or, when unreadable, last modified more than 120 s ago) is stale.
// Breaking moves the lock file aside to "x.json.broken.qvrtmp-<32 hex>", puts it back (by a hard link
// that never replaces a newer lock) when what was moved is not the file that was judged, and deletes
// it; each break is the log event `log_events::kWriteLockBroken`. Release deletes the lock file
// only while it still holds this acquisition's token.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-store/object_store.hpp"

namespace qvr::platform {
class Clock;
class FileSystem;
}  // namespace qvr::platform

namespace tabrix::store {

inline constexpr std::chrono::seconds write_lock_wait_limit{30};
inline constexpr std::chrono::milliseconds write_lock_first_pause{1};
inline constexpr std::chrono::milliseconds write_lock_max_pause{25};
/// A lock judged by its age is stale when older than this.
inline constexpr std::int64_t write_lock_stale_ms = 120'000;

/// How acquisitions behave; borrowed for the duration of each call.
struct WriteLockSettings {
  const qvr::platform::Clock* clock = nullptr;  ///< required
  /// Take and probe open-file-description locks. Off only to stand for a file system without them
  /// (then the age rule alone decides).
  bool os_file_locks = true;
  /// Runs once the lock file is in place, before the acquisition returns (a crash test's hook).
  const std::function<void(const std::filesystem::path& lock_file)>* after_lock_created = nullptr;
  /// Where the file operations go; null: the machine's own. A guard keeps using it until it ends.
  qvr::platform::FileSystem* file_system = nullptr;
};

/// A held write lock. Move-only; owned by the put that took it. Ending it (destruction or
/// `release`) deletes the lock file if it still holds this acquisition's token, then drops the
/// open-file-description lock. Never reports a failure.
class WriteLockGuard {
 public:
  /// `fs` must outlive the guard.
  WriteLockGuard(std::filesystem::path lock_file, std::string token, int fd,
                 qvr::platform::FileSystem& fs) noexcept;
  WriteLockGuard(WriteLockGuard&& other) noexcept;
  WriteLockGuard& operator=(WriteLockGuard&& other) noexcept;
  WriteLockGuard(const WriteLockGuard&) = delete;
  WriteLockGuard& operator=(const WriteLockGuard&) = delete;
  ~WriteLockGuard();

  void release() noexcept;

  [[nodiscard]] const std::filesystem::path& lock_file() const noexcept { return lock_file_; }
  [[nodiscard]] const std::string& token() const noexcept { return token_; }

 private:
  std::filesystem::path lock_file_;
  std::string token_;
  int fd_ = -1;
  qvr::platform::FileSystem* fs_ = nullptr;
};

/// The write locks of many objects held together by one writer (a batch of creates). Each is a lock
/// file of the form above, taken, waited for and judged as `acquire_write_lock` does, but the locks
/// of one folder are hard links of one staged file: one token, one "at", one open-file-description
/// lock on their one inode. A batch of N objects so makes one new file per folder, not N, and frees
/// one: on a file system that avoids reusing inodes freed a moment ago, each file made after a
/// stream of freed ones pays for passing over all of them. To every other writer each lock file is
/// an ordinary one: held while its holder lives, broken as any stopped writer's once it does not.
/// The staged file stays under its private name (locked, so no sweep takes it) until the last lock
/// linked from it is released; a folder's locks taken 30 s or more after its file was staged are
/// linked from a new one, so that no lock's "at" is much older than the lock.
///
/// Release deletes a lock file only while it is still this set's file (the name names the staged
/// inode; a lock broken and retaken by another writer is another file), then the last release of a
/// folder drops its staged file and its lock. Ending the set releases every lock still held. Never
/// reports a failure of a release. Move-only; used by one thread at a time.
class WriteLockSet {
 public:
  /// `settings`' clock, hook and file system must outlive the set.
  WriteLockSet(std::string writer, const WriteLockSettings& settings);
  WriteLockSet(WriteLockSet&& other) noexcept;
  WriteLockSet& operator=(WriteLockSet&& other) noexcept;
  WriteLockSet(const WriteLockSet&) = delete;
  WriteLockSet& operator=(const WriteLockSet&) = delete;
  ~WriteLockSet();

  /// Takes the lock of `object_file` with the waits, breaks and failures of `acquire_write_lock`
  /// (the one staged file of its folder made on the first lock there): the handle of the lock held.
  /// A lock the set already holds is not taken twice: that is a wait that times out.
  [[nodiscard]] std::expected<std::size_t, ObjectStoreError> acquire(const std::filesystem::path& object_file);
  /// Releases the lock `held` (a handle `acquire` gave); nothing for one released already.
  void release(std::size_t held) noexcept;
  /// Releases every lock still held.
  void release_all() noexcept;

 private:
  struct Staged;
  struct Held {
    std::filesystem::path lock_file;  ///< empty once released
    std::size_t staged = 0;
  };
  void drop_staged(std::size_t at) noexcept;

  std::string writer_;
  WriteLockSettings settings_;
  std::vector<std::unique_ptr<Staged>> staged_;
  std::vector<Held> held_;
};

/// The lock file of `object_file`: its name followed by ".qvrlock" in the same folder ("object.qvrlock"
/// when the name is missing or not valid UTF-8).
[[nodiscard]] std::filesystem::path lock_path_for(const std::filesystem::path& object_file);

/// Takes the lock of `object_file` for `writer` (the store's writer identity), creating its folder
/// if needed. Waits while a live writer holds it, pausing 1, 2, 4, 8, 16, then 25 ms between
/// attempts, for at most 30 s by the monotonic clock; then fails with the Generic error of
/// "SharedFileStore" "timed out waiting for the write lock {lock file}". A stale lock is broken and
/// the attempt repeated at once. Blocks the calling thread.
[[nodiscard]] std::expected<WriteLockGuard, ObjectStoreError> acquire_write_lock(
    const std::filesystem::path& object_file, std::string_view writer, const WriteLockSettings& settings);

/// Judges the lock file `lock_file` as an acquisition does and breaks it (with the warning) when its
/// holder has stopped; true when this call broke it. Never waits; a live holder's lock is left alone.
bool break_write_lock_if_stopped(const std::filesystem::path& lock_file, const WriteLockSettings& settings);

/// Removes `file`, a private file of some writer (a temporary, a staged or a broken lock file), unless
/// a live process keeps an open-file-description lock on it. 0 when removed; ENOENT when it is gone;
/// EBUSY when a live process holds it; else the errno of the removal. Where the file system does not
/// answer such locks (or `os_file_locks` is off) the file is removed: the caller decides by its age.
[[nodiscard]] int remove_unless_locked(const std::filesystem::path& file, const WriteLockSettings& settings);

struct WriteLockToken {
  std::string token;
  /// Now minus the lock's "at", in ms; negative when "at" lies in the future.
  std::int64_t age_ms = 0;
};

/// What a lock file says of its acquisition.
struct WriteLockContent {
  std::string token;
  std::int64_t at_ms = 0;  ///< the lock's "at"
  friend bool operator==(const WriteLockContent&, const WriteLockContent&) = default;
};

/// The token and "at" of a lock file's bytes, which must be one JSON object (then only white space)
/// whose "token" is a string and whose "at" is a whole number within the signed 64-bit range; its
/// other members ("writer" among them) are passed over. Nothing when the bytes are not of that
/// form: such a lock is judged by its file's age. Pure; safe from any thread.
[[nodiscard]] std::optional<WriteLockContent> read_write_lock_content(std::string_view bytes);

/// The token and age of the lock file at `lock_file`; nothing when it cannot be read or is not of
/// the lock file's form ("token" a string, "at" a whole number within the signed 64-bit range).
[[nodiscard]] std::optional<WriteLockToken> read_write_lock_token(const std::filesystem::path& lock_file,
                                                                  const qvr::platform::Clock& clock,
                                                                  qvr::platform::FileSystem* file_system = nullptr);

/// The content of a lock file, as written.
[[nodiscard]] std::string write_lock_content(std::string_view writer, std::string_view token,
                                             std::uint64_t at_ms);

}  // namespace tabrix::store
