#pragma once
// The file operations that the program's durable writes are made of, behind one interface, so
// that a test can stand between a writer and the disk: count the operations, stop at any one of
// them, and rebuild a folder as a power loss would have left it (tabrix-testing's
// power_loss_file_system.hpp). Writers take a `FileSystem` the way they take a `Clock`: passed
// explicitly, the machine's own (`real_file_system()`) when none is given.
//
// The operations are the POSIX calls of the same name, with their flags and their errno values:
// every failure is the errno the call gave (0 is success), and nothing throws. A descriptor that
// `open` hands out is a real one of the process, owned by the caller until it gives it to `close`:
// what only changes how the file is shared or seen (flock, fcntl locks, fchmod, fcntl flags) is
// done on the descriptor directly and is no part of this interface.
//
// Implementations are safe to call from any number of threads; every call may block on the disk.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qvr::platform {

enum class FileKind { regular, folder, symbolic_link, other };

/// What stat(2) says of a file, as far as the writers use it.
struct FileStatus {
  FileKind kind = FileKind::other;
  std::uint64_t size = 0;
  std::chrono::system_clock::time_point modified;
  /// Together the file's identity: two names with the same device and inode are one file.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t links = 0;

  [[nodiscard]] bool same_file(const FileStatus& other) const noexcept {
    return device == other.device && inode == other.inode;
  }
};

class FileSystem {
 public:
  virtual ~FileSystem();

  /// open(2) of `path` with `flags` and O_CLOEXEC added, retried on EINTR: a descriptor the caller
  /// owns, or the errno. `mode` counts only when the call creates the file.
  [[nodiscard]] virtual std::expected<int, int> open(const std::filesystem::path& path, int flags,
                                                     unsigned mode = 0644) = 0;
  /// Closes `fd`: 0, or the errno of close(2) (where a network file system reports late write
  /// failures). The descriptor is gone either way.
  virtual int close(int fd) noexcept = 0;

  /// Writes all of `bytes` at the descriptor's position, retrying short writes and EINTR.
  [[nodiscard]] virtual int write_all(int fd, std::string_view bytes) = 0;
  /// Writes all of `bytes` at `offset` (pwrite(2)), leaving the position alone.
  [[nodiscard]] virtual int write_all_at(int fd, std::uint64_t offset, std::string_view bytes) = 0;
  /// Reads up to `into.size()` bytes at `offset` (pread(2), retried on EINTR): how many, 0 at the end.
  [[nodiscard]] virtual std::expected<std::size_t, int> read_at(int fd, std::uint64_t offset,
                                                                std::span<char> into) = 0;
  /// Copies the bytes of `from` after its position to `to` at its position, to `from`'s end, in the
  /// kernel where it can (copy_file_range(2), else reads and writes): how many, or the errno.
  [[nodiscard]] virtual std::expected<std::uint64_t, int> copy_all(int from, int to) = 0;
  /// ftruncate(2).
  [[nodiscard]] virtual int truncate(int fd, std::uint64_t size) = 0;
  /// fsync(2): the file's bytes and its own metadata are on disk once it returns 0. Its name is
  /// durable only once its folder is synced too.
  [[nodiscard]] virtual int sync(int fd) = 0;
  /// fdatasync(2): the bytes (and the size that reads them) without the rest of the metadata.
  [[nodiscard]] virtual int sync_data(int fd) = 0;
  /// fstat(2).
  [[nodiscard]] virtual std::expected<FileStatus, int> status(int fd) = 0;

  /// stat(2), or lstat(2) when `follow_links` is false.
  [[nodiscard]] virtual std::expected<FileStatus, int> status(const std::filesystem::path& path,
                                                              bool follow_links) = 0;
  /// The names in `folder` without "." and "..", in the order the system gives them.
  [[nodiscard]] virtual std::expected<std::vector<std::string>, int> list_folder(
      const std::filesystem::path& folder) = 0;
  /// mkdir(2) of the one folder `folder` (its parent must exist).
  [[nodiscard]] virtual int make_folder(const std::filesystem::path& folder, unsigned mode = 0755) = 0;
  /// rename(2): replaces whatever file is at `to`.
  [[nodiscard]] virtual int rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  /// link(2): fails with EEXIST when anything is at `to`.
  [[nodiscard]] virtual int link(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  /// unlink(2) of a name that is not a folder.
  [[nodiscard]] virtual int unlink(const std::filesystem::path& path) = 0;
  /// rmdir(2) of an empty folder.
  [[nodiscard]] virtual int remove_folder(const std::filesystem::path& folder) = 0;
  /// Flushes the entries of `folder` to disk: a name created, renamed, linked or removed in it
  /// survives a power loss only once this returns 0.
  [[nodiscard]] virtual int sync_folder(const std::filesystem::path& folder) = 0;
};

/// The machine's own file operations; one for the whole program, stateless.
[[nodiscard]] std::shared_ptr<FileSystem> real_file_system();

/// `file_system`, or the machine's own when it is null.
[[nodiscard]] FileSystem& file_system_or_real(FileSystem* file_system) noexcept;

/// Reads `fd` from the start to its end; the errno on failure.
[[nodiscard]] std::expected<std::string, int> read_whole_file(FileSystem& file_system, int fd);

/// Creates `folder` and its missing parents, syncing each new folder's entry into its parent, so
/// that a file later made durable in it cannot vanish with its folder on power loss. 0 or the errno,
/// and `failed` the folder that could not be made or synced. New folders get `mode`.
[[nodiscard]] int make_durable_folders(FileSystem& file_system, const std::filesystem::path& folder,
                                       std::filesystem::path& failed, unsigned mode = 0755);

/// Removes `path` and, when it is a folder, everything below it (symbolic links removed, never
/// followed), then syncs the folder that held it, so that the removal survives a power loss.
/// 0 when nothing was there; else 0 or the first errno (the removal goes on past a failure).
[[nodiscard]] int remove_durably(FileSystem& file_system, const std::filesystem::path& path);

/// Removes the file `path` (not a folder; nothing there is no failure) and syncs its folder, also
/// when nothing was there, so that a removal an earlier call made but could not sync is made
/// durable. 0, or the errno of the unlink or the sync (ENOENT of a missing folder is none).
[[nodiscard]] int unlink_durably(FileSystem& file_system, const std::filesystem::path& path);

}  // namespace qvr::platform
