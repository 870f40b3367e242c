/*
 * Puts a FileSystem interface over POSIX calls and hands failures back as errno values, with 0 for
 * success. The free functions after the class take a FileSystem reference and build longer
 * operations from it: reading a file whole, making nested folders, removing files and trees. The
 * durable ones change a directory entry first and sync its parent folder after, since until then a
 * crash can undo the change. When removing, a path that is already gone counts as success.
 */
#include "platform/file_system.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/atomic_replace.hpp"

namespace qvr::platform {

namespace {

// The link case can come up only for a mode read by lstat; stat and fstat describe what a link
// leads to.
FileKind kind_of(mode_t mode) noexcept {
  if (S_ISREG(mode)) return FileKind::regular;
  if (S_ISDIR(mode)) return FileKind::folder;
  if (S_ISLNK(mode)) return FileKind::symbolic_link;
  return FileKind::other;
}

FileStatus status_of(const struct stat& st) noexcept {
  FileStatus out;
  out.kind = kind_of(st.st_mode);
  out.size = static_cast<std::uint64_t>(st.st_size);
  // Both parts are added before the cast, so the fraction survives as far as the system clock's
  // tick allows: 5 s and 250000000 ns become 5.25 s.
  out.modified = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  out.device = static_cast<std::uint64_t>(st.st_dev);
  out.inode = static_cast<std::uint64_t>(st.st_ino);
  out.links = static_cast<std::uint64_t>(st.st_nlink);
  return out;
}

// The argument, and so the system call in it, is evaluated before the body runs, which is why
// errno still belongs to that call here.
int errno_unless(bool ok) noexcept { return ok ? 0 : errno; }

class PosixFileSystem final : public FileSystem {
 public:
  std::expected<int, int> open(const std::filesystem::path& path, int flags, unsigned mode) override {
    for (;;) {
      // O_CLOEXEC is added whatever the caller passes, so a program started by exec does not
      // inherit the descriptor.
      const int fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
      if (fd >= 0) return fd;
      if (errno != EINTR) return std::unexpected(errno);
    }
  }

  // Tried once, even on EINTR: Linux has freed the descriptor by then, and a second close could
  // hit one that another thread has just been given.
  int close(int fd) noexcept override { return errno_unless(::close(fd) == 0); }

  // A write may take fewer bytes than offered, so the rest is offered again: of 10 bytes with 4
  // taken, the next call gets the last 6. On an error the bytes already written stay in the file,
  // and the count is not reported.
  int write_all(int fd, std::string_view bytes) override {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
  }

  int write_all_at(int fd, std::uint64_t offset, std::string_view bytes) override {
    while (!bytes.empty()) {
      const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
      // The offset moves in step with the view, since pwrite neither uses nor moves the
      // descriptor's own position.
      offset += static_cast<std::uint64_t>(n);
    }
    return 0;
  }

  // Makes one successful read, which may fill less than the span. For a span that is not empty, 0
  // means the end of the file, and read_whole_file loops until it sees that.
  std::expected<std::size_t, int> read_at(int fd, std::uint64_t offset, std::span<char> into) override {
    for (;;) {
      const ssize_t n = ::pread(fd, into.data(), into.size(), static_cast<off_t>(offset));
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return std::unexpected(errno);
    }
  }

  // Copies from the current position of `from` to the current position of `to`, up to the end of
  // the source. It starts with copy_file_range and may change once to read and write; the result
  // is the number of bytes copied.
  std::expected<std::uint64_t, int> copy_all(int from, int to) override {
    std::uint64_t copied = 0;
    bool in_kernel = true;
    for (;;) {
      ssize_t n = 0;
      if (in_kernel) {
        // Null offsets make the call use and advance both descriptors' own positions, so the next
        // round carries on where this one ended. One call asks for at most 1 GiB.
        n = ::copy_file_range(from, nullptr, to, nullptr, std::size_t{1} << 30, 0);
        // Across file systems, or where the kernel cannot, the bytes come through the process.
        if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) && copied == 0) {
          // Taken only while nothing has been copied, so both positions are untouched and the read
          // loop starts at the same byte.
          in_kernel = false;
          continue;
        }
      } else {
        char buffer[1 << 16];
        n = ::read(from, buffer, sizeof buffer);
        if (n > 0) {
          // write_all has already retried interrupts and finished short writes, so its error goes
          // straight back instead of through the errno check below.
          if (int err = write_all(to, std::string_view(buffer, static_cast<std::size_t>(n)))) return std::unexpected(err);
        }
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(errno);
      }
      if (n == 0) return copied;
      copied += static_cast<std::uint64_t>(n);
    }
  }

  int truncate(int fd, std::uint64_t size) override { return errno_unless(::ftruncate(fd, static_cast<off_t>(size)) == 0); }
  int sync(int fd) override { return errno_unless(::fsync(fd) == 0); }
  // fdatasync may leave out metadata not needed to read the data back, such as the modification
  // time; a changed size is still flushed.
  int sync_data(int fd) override { return errno_unless(::fdatasync(fd) == 0); }

  std::expected<FileStatus, int> status(int fd) override {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return std::unexpected(errno);
    return status_of(st);
  }

  // Without follow_links a link is described itself, so a dangling one is found; with it, the same
  // path gives ENOENT.
  std::expected<FileStatus, int> status(const std::filesystem::path& path, bool follow_links) override {
    struct stat st{};
    if ((follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return std::unexpected(errno);
    return status_of(st);
  }

  std::expected<std::vector<std::string>, int> list_folder(const std::filesystem::path& folder) override {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return std::unexpected(errno);
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure, and only a failure sets errno, so it is
    // cleared before the loop.
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      // These two entries must stay out: remove_tree descends into the names it gets and would
      // otherwise climb to the folder itself and its parent.
      if (name != "." && name != "..") names.emplace_back(name);
    }
    // Saved before closedir, which may overwrite errno.
    const int err = errno;
    ::closedir(dir);
    if (err != 0) return std::unexpected(err);
    return names;
  }

  int make_folder(const std::filesystem::path& folder, unsigned mode) override {
    return errno_unless(::mkdir(folder.c_str(), static_cast<mode_t>(mode)) == 0);
  }
  int rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return errno_unless(::rename(from.c_str(), to.c_str()) == 0);
  }
  int link(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return errno_unless(::link(from.c_str(), to.c_str()) == 0);
  }
  int unlink(const std::filesystem::path& path) override { return errno_unless(::unlink(path.c_str()) == 0); }
  int remove_folder(const std::filesystem::path& folder) override { return errno_unless(::rmdir(folder.c_str()) == 0); }
  int sync_folder(const std::filesystem::path& folder) override { return flush_folder(folder).value(); }
};

// Removes what is at `path` and below it, without syncing; the first errno.
int remove_tree(FileSystem& fs, const std::filesystem::path& path) {
  // Links are not followed, so a link to a folder is unlinked as a link and the tree it points to
  // stays.
  auto st = fs.status(path, false);
  if (!st) return st.error() == ENOENT ? 0 : st.error();
  if (st->kind != FileKind::folder) {
    const int err = fs.unlink(path);
    return err == ENOENT ? 0 : err;
  }
  int first = 0;
  auto names = fs.list_folder(path);
  if (!names) return names.error() == ENOENT ? 0 : names.error();
  for (const auto& name : *names) {
    const int err = remove_tree(fs, path / name);
    // A failed entry does not stop the loop; the rest is still removed, and the first error is the
    // one kept.
    if (first == 0) first = err;
  }
  // After a failure inside, this usually fails too because the folder is not empty, but the
  // earlier error is the one returned.
  const int err = fs.remove_folder(path);
  if (first == 0 && err != ENOENT) first = err;
  return first;
}

}  // namespace

FileSystem::~FileSystem() = default;

std::shared_ptr<FileSystem> real_file_system() {
  static const auto machine = std::make_shared<PosixFileSystem>();
  return machine;
}

FileSystem& file_system_or_real(FileSystem* file_system) noexcept {
  if (file_system != nullptr) return *file_system;
  // A function static, so the reference stays valid after the call. It is a separate object from
  // the one real_file_system shares, and the class declares no fields that could differ.
  static PosixFileSystem machine;
  return machine;
}

// Reads from offset 0 whatever the descriptor's position. The size from status only reserves
// memory; the end is where a read gives 0, so a file that grows meanwhile is still read on. For
// 100000 bytes the reads can be 65536 at 0, 34464 at 65536, then 0 at 100000.
std::expected<std::string, int> read_whole_file(FileSystem& fs, int fd) {
  std::string out;
  if (auto st = fs.status(fd); st && st->size > 0) out.reserve(static_cast<std::size_t>(st->size));
  char buf[65536];
  for (;;) {
    auto n = fs.read_at(fd, out.size(), buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

// Works from the nearest existing ancestor down. With only /a present, /a/b/c makes /a/b, syncs
// /a, makes /a/b/c and syncs /a/b. On an error `failed` names the folder that could not be made or
// synced; on success it is left alone.
int make_durable_folders(FileSystem& fs, const std::filesystem::path& folder, std::filesystem::path& failed,
                         unsigned mode) {
  if (auto st = fs.status(folder, true)) {
    if (st->kind == FileKind::folder) return 0;
    failed = folder;
    return ENOTDIR;
  }
  const std::filesystem::path parent = folder.parent_path();
  // The root is its own parent, so the second test ends the recursion there.
  if (!parent.empty() && parent != folder) {
    if (int err = make_durable_folders(fs, parent, failed, mode)) return err;
  }
  if (int err = fs.make_folder(folder, mode)) {
    // Someone else may have made the folder since the check above. A trailing slash also leads
    // here: the parent of a/b/ is a/b, which the recursion has just made.
    if (err == EEXIST) {
      if (auto st = fs.status(folder, true); st && st->kind == FileKind::folder) return 0;
    }
    failed = folder;
    return err;
  }
  // The new folder's entry lives in its parent, so the parent is what gets synced.
  if (!parent.empty()) {
    if (int err = fs.sync_folder(parent)) {
      failed = parent;
      return err;
    }
  }
  return 0;
}

int remove_durably(FileSystem& fs, const std::filesystem::path& path) {
  if (auto st = fs.status(path, false); !st) return st.error() == ENOENT ? 0 : st.error();
  const int removed = remove_tree(fs, path);
  std::filesystem::path folder = path.parent_path();
  // A bare name has an empty parent path and lies in the current folder.
  if (folder.empty()) folder = ".";
  // Synced even after a failed removal, since part of the tree may be gone; the removal's error is
  // returned ahead of the sync's.
  const int synced = fs.sync_folder(folder);
  return removed != 0 ? removed : synced;
}

// Unlike remove_durably, this syncs the folder even when the file was already missing, so an
// earlier unlink that was never flushed becomes durable too.
int unlink_durably(FileSystem& fs, const std::filesystem::path& path) {
  if (const int err = fs.unlink(path); err != 0 && err != ENOENT) return err;
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  const int synced = fs.sync_folder(folder);
  // If the folder itself no longer exists, the entry is gone with it, which counts as success.
  return synced == ENOENT ? 0 : synced;
}

}  // namespace qvr::platform
