#include "tabrix-store/write_lock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>

#include "file_ops.hpp"
#include "platform/clock.hpp"
#include "platform/regular_file.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/write.hpp"
#include "log_events.hpp"
#include "tabrix-store/shared_file_store.hpp"

namespace tabrix::store {
namespace {

using file_ops::Fd;

// Consecutive attempts made without a pause (after a break, or a lock file that vanished) before
// the pause and the deadline apply again: a rename that keeps failing, or a lock file that keeps
// coming and going, must not spin.
constexpr int kImmediateRetries = 16;

std::int64_t age_ms(const qvr::platform::Clock& clock, std::int64_t at) {
  auto now = static_cast<std::int64_t>(qvr::platform::unix_millis(clock.wall_now()));
  std::int64_t age;
  if (__builtin_sub_overflow(now, at, &age)) return std::numeric_limits<std::int64_t>::max();
  return age;
}

using qvr::platform::FileStatus;
using qvr::platform::FileSystem;
using qvr::platform::read_whole_file;

FileSystem& fs_of(const WriteLockSettings& settings) noexcept {
  return qvr::platform::file_system_or_real(settings.file_system);
}

std::optional<WriteLockContent> read_lock_content(FileSystem& fs, const std::filesystem::path& lock_file) {
  auto opened = qvr::platform::open_regular_file(fs, lock_file);
  if (!opened) return std::nullopt;
  const file_ops::Fd fd(fs, opened->fd);
  auto bytes = read_whole_file(fs, fd.get());
  if (!bytes) return std::nullopt;
  return read_write_lock_content(*bytes);
}

enum class Verdict { Held, Vanished, Broken };

void break_lock(FileSystem& fs, const std::filesystem::path& lock_file, const FileStatus& judged) {
  std::filesystem::path broken = lock_file;
  broken.replace_extension("broken");
  broken += file_ops::private_file_suffix();
  // Of several writers breaking the same lock, one rename succeeds; the others try again.
  if (fs.rename(lock_file, broken) != 0) return;
  if (auto moved = fs.status(broken, true); moved && !moved->same_file(judged)) {
    // A live writer's lock took the judged one's place before the rename: put it back, unless a
    // newer lock is already there.
    (void)fs.link(broken, lock_file);
  }
  (void)fs.unlink(broken);
  log_events::write_lock_broken(lock_file.native());
}

// A file opened to learn whether a live process keeps it locked.
struct Probe {
  Fd fd;  ///< empty when the file exists but could not be opened
  FileStatus st;
  /// Nothing when the file system does not answer (or `os_file_locks` is off). When false, this
  /// probe's descriptor holds the lock now, so no other judge acts on the file meanwhile.
  std::optional<bool> live;
};

// Nothing when the file is gone.
std::optional<Probe> probe(FileSystem& fs, const std::filesystem::path& file, bool os_file_locks) {
  Probe out;
  bool read_only = false;
  auto fd = file_ops::open_file(fs, file, O_RDWR);
  if (!fd && (fd.error() == EACCES || fd.error() == EPERM || fd.error() == EROFS)) {
    fd = file_ops::open_file(fs, file, O_RDONLY);
    read_only = true;
  }
  if (!fd) {
    if (fd.error() == ENOENT) return std::nullopt;
    auto named = fs.status(file, true);
    if (!named) return std::nullopt;
    out.st = *named;
    return out;
  }
  out.fd = std::move(*fd);
  auto held = fs.status(out.fd.get());
  if (!held) held = fs.status(file, true);
  if (!held) return std::nullopt;
  out.st = *held;
  if (os_file_locks) {
    int err = file_ops::ofd_lock(out.fd.get(), read_only ? F_RDLCK : F_WRLCK);
    if (err == 0)
      out.live = false;
    else if (err == EAGAIN || err == EACCES)
      out.live = true;
  }
  return out;
}

// Whether the lock file's holder has stopped, breaking the lock when it has.
Verdict judge(const std::filesystem::path& lock_file, const WriteLockSettings& settings) {
  const qvr::platform::Clock& clock = *settings.clock;
  FileSystem& fs = fs_of(settings);
  auto probed = probe(fs, lock_file, settings.os_file_locks);
  if (!probed) return Verdict::Vanished;
  const FileStatus& judged = probed->st;
  bool stale = false;
  if (probed->live) {
    stale = !*probed->live;
  } else {
    std::optional<WriteLockContent> content;
    if (probed->fd) {
      if (auto bytes = read_whole_file(fs, probed->fd.get())) content = read_write_lock_content(*bytes);
    }
    if (content) {
      stale = age_ms(clock, content->at_ms) > write_lock_stale_ms;
    } else {
      stale = clock.wall_now() - judged.modified > std::chrono::milliseconds(write_lock_stale_ms);
    }
  }

  // Judged by an open file: it must still be the lock file, or what was judged is already gone.
  if (auto current = fs.status(lock_file, true); !current || !current->same_file(judged)) return Verdict::Vanished;
  if (probed->live == true || !stale) return Verdict::Held;
  break_lock(fs, lock_file, judged);
  return Verdict::Broken;
}

}  // namespace

WriteLockGuard::WriteLockGuard(std::filesystem::path lock_file, std::string token, int fd, FileSystem& fs) noexcept
    : lock_file_(std::move(lock_file)), token_(std::move(token)), fd_(fd), fs_(&fs) {}

WriteLockGuard::WriteLockGuard(WriteLockGuard&& other) noexcept
    : lock_file_(std::move(other.lock_file_)),
      token_(std::move(other.token_)),
      fd_(std::exchange(other.fd_, -1)),
      fs_(other.fs_) {
  other.lock_file_.clear();
}

WriteLockGuard& WriteLockGuard::operator=(WriteLockGuard&& other) noexcept {
  if (this != &other) {
    release();
    lock_file_ = std::move(other.lock_file_);
    token_ = std::move(other.token_);
    fd_ = std::exchange(other.fd_, -1);
    fs_ = other.fs_;
    other.lock_file_.clear();
  }
  return *this;
}

WriteLockGuard::~WriteLockGuard() { release(); }

void WriteLockGuard::release() noexcept {
  if (!lock_file_.empty()) {
    // A lock broken and retaken by another writer is that writer's now.
    auto content = read_lock_content(*fs_, lock_file_);
    if (content && content->token == token_) (void)fs_->unlink(lock_file_);
    lock_file_.clear();
  }
  // Closing drops the open-file-description lock, after the file is gone.
  if (fd_ >= 0) {
    (void)fs_->close(fd_);
    fd_ = -1;
  }
}

std::filesystem::path lock_path_for(const std::filesystem::path& object_file) {
  return object_file.parent_path() / (file_ops::file_name_or_object(object_file) + std::string(file_ops::lock_file_suffix));
}

std::optional<WriteLockContent> read_write_lock_content(std::string_view bytes) {
  auto value = core::json::parse_value(bytes);
  if (!value) return std::nullopt;
  const auto* object = value->if_object();
  if (object == nullptr) return std::nullopt;
  const auto* token = object->find("token");
  if (token == nullptr || !token->if_text()) return std::nullopt;
  const auto* at = object->find("at");
  if (at == nullptr) return std::nullopt;
  WriteLockContent out{std::string(*token->if_text()), 0};
  if (const auto* u = at->if_unsigned()) {
    if (*u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    out.at_ms = static_cast<std::int64_t>(*u);
  } else if (const auto* s = at->if_signed()) {
    out.at_ms = *s;
  } else {
    return std::nullopt;
  }
  return out;
}

std::string write_lock_content(std::string_view writer, std::string_view token, std::uint64_t at_ms) {
  std::string out = "{\"writer\":";
  core::json::write_string(out, writer);
  out += ",\"token\":";
  core::json::write_string(out, token);
  out += ",\"at\":";
  core::json::write_unsigned(out, at_ms);
  out += '}';
  return out;
}

bool break_write_lock_if_stopped(const std::filesystem::path& lock_file, const WriteLockSettings& settings) {
  return judge(lock_file, settings) == Verdict::Broken;
}

int remove_unless_locked(const std::filesystem::path& file, const WriteLockSettings& settings) {
  FileSystem& fs = fs_of(settings);
  auto probed = probe(fs, file, settings.os_file_locks);
  if (!probed) return ENOENT;
  if (probed->live == true) return EBUSY;
  return fs.unlink(file);
}

std::optional<WriteLockToken> read_write_lock_token(const std::filesystem::path& lock_file, const qvr::platform::Clock& clock,
                                                    FileSystem* file_system) {
  auto content = read_lock_content(qvr::platform::file_system_or_real(file_system), lock_file);
  if (!content) return std::nullopt;
  return WriteLockToken{std::move(content->token), age_ms(clock, content->at_ms)};
}

namespace {

// A lock file's content made whole under a private name beside the lock file, with its
// open-file-description lock taken, so that no writer ever sees a lock file half-written or not
// yet locked once it is linked under the lock name.
struct StagedLockFile {
  std::filesystem::path path;
  Fd fd;
  std::string token;
};

std::expected<StagedLockFile, ObjectStoreError> stage_lock_file(FileSystem& fs, const std::filesystem::path& lock_file,
                                                                std::string_view writer,
                                                                const WriteLockSettings& settings) {
  const std::filesystem::path folder = lock_file.parent_path();
  if (!folder.empty()) {
    std::filesystem::path failed;
    if (int err = qvr::platform::make_durable_folders(fs, folder, failed))
      return std::unexpected(store_io_error(failed, err));
  }
  StagedLockFile out{lock_file, {}, file_ops::random_hex32()};
  out.path += file_ops::private_file_suffix();
  const std::string content = write_lock_content(writer, out.token, qvr::platform::unix_millis(settings.clock->wall_now()));
  auto fd = file_ops::open_file(fs, out.path, O_CREAT | O_EXCL | O_RDWR);
  if (!fd) return std::unexpected(store_io_error(out.path, fd.error()));
  out.fd = std::move(*fd);
  // A file system without such locks leaves the age rule to decide about this lock.
  if (settings.os_file_locks) (void)file_ops::ofd_lock(out.fd.get(), F_WRLCK);
  if (int err = fs.write_all(out.fd.get(), content)) {
    (void)fs.unlink(out.path);
    return std::unexpected(store_io_error(lock_file, err));
  }
  return out;
}

// Puts `staged` in place under `lock_file`, waiting while a live writer holds the lock and
// breaking one whose writer stopped (see the header comment).
std::expected<void, ObjectStoreError> link_lock_file(FileSystem& fs, const std::filesystem::path& staged,
                                                     const std::filesystem::path& lock_file,
                                                     const WriteLockSettings& settings) {
  const qvr::platform::Clock& clock = *settings.clock;
  const auto deadline = clock.now() + write_lock_wait_limit;
  std::chrono::milliseconds pause = write_lock_first_pause;
  int immediate = 0;
  while (true) {
    const int err = fs.link(staged, lock_file);
    if (err == 0) {
      if (settings.after_lock_created != nullptr && *settings.after_lock_created)
        (*settings.after_lock_created)(lock_file);
      return {};
    }
    if (err != EEXIST) return std::unexpected(store_io_error(lock_file, err));
    Verdict verdict = judge(lock_file, settings);
    if (verdict != Verdict::Held && ++immediate <= kImmediateRetries) continue;
    immediate = 0;
    if (clock.now() >= deadline)
      return std::unexpected(shared_store_error("timed out waiting for the write lock " + lock_file.string()));
    clock.sleep_for(pause);
    pause = std::min(pause * 2, write_lock_max_pause);
  }
}

}  // namespace

std::expected<WriteLockGuard, ObjectStoreError> acquire_write_lock(const std::filesystem::path& object_file,
                                                                   std::string_view writer,
                                                                   const WriteLockSettings& settings) {
  FileSystem& fs = fs_of(settings);
  const std::filesystem::path lock_file = lock_path_for(object_file);
  auto staged = stage_lock_file(fs, lock_file, writer, settings);
  if (!staged) return std::unexpected(std::move(staged.error()));
  auto linked = link_lock_file(fs, staged->path, lock_file, settings);
  (void)fs.unlink(staged->path);
  if (!linked) return std::unexpected(std::move(linked.error()));
  return WriteLockGuard(lock_file, std::move(staged->token), staged->fd.release(), fs);
}

// A lock judged by the age rule goes by the "at" its file was staged with, so a set stages a fresh
// file for a folder long before a lock linked from the old one could be judged stale.
constexpr std::chrono::milliseconds kRestageAfter{write_lock_stale_ms / 4};

struct WriteLockSet::Staged {
  std::filesystem::path folder;
  StagedLockFile file;
  FileStatus status;  ///< of the staged inode, which every lock file linked from it is
  std::chrono::system_clock::time_point staged_at;
  std::size_t holding = 0;  ///< lock files in place now
};

WriteLockSet::WriteLockSet(std::string writer, const WriteLockSettings& settings)
    : writer_(std::move(writer)), settings_(settings) {}

WriteLockSet::WriteLockSet(WriteLockSet&& other) noexcept
    : writer_(std::move(other.writer_)),
      settings_(other.settings_),
      staged_(std::move(other.staged_)),
      held_(std::move(other.held_)) {
  other.staged_.clear();
  other.held_.clear();
}

WriteLockSet& WriteLockSet::operator=(WriteLockSet&& other) noexcept {
  if (this != &other) {
    release_all();
    writer_ = std::move(other.writer_);
    settings_ = other.settings_;
    staged_ = std::move(other.staged_);
    held_ = std::move(other.held_);
    other.staged_.clear();
    other.held_.clear();
  }
  return *this;
}

WriteLockSet::~WriteLockSet() { release_all(); }

std::expected<std::size_t, ObjectStoreError> WriteLockSet::acquire(const std::filesystem::path& object_file) {
  FileSystem& fs = fs_of(settings_);
  const std::filesystem::path lock_file = lock_path_for(object_file);
  const std::filesystem::path folder = lock_file.parent_path();
  const auto now = settings_.clock->wall_now();
  const auto fresh = [&](const std::unique_ptr<Staged>& one) {
    return one && one->folder == folder && now - one->staged_at < kRestageAfter;
  };
  auto at = static_cast<std::size_t>(std::find_if(staged_.begin(), staged_.end(), fresh) - staged_.begin());
  if (at == staged_.size()) {
    auto file = stage_lock_file(fs, lock_file, writer_, settings_);
    if (!file) return std::unexpected(std::move(file.error()));
    auto status = fs.status(file->fd.get());
    if (!status) {
      (void)fs.unlink(file->path);
      return std::unexpected(store_io_error(file->path, status.error()));
    }
    at = std::find(staged_.begin(), staged_.end(), nullptr) - staged_.begin();
    auto made = std::make_unique<Staged>(Staged{folder, std::move(*file), *status, now, 0});
    if (at == staged_.size()) staged_.push_back(std::move(made));
    else staged_[at] = std::move(made);
  }
  Staged& staged = *staged_[at];
  auto linked = link_lock_file(fs, staged.file.path, lock_file, settings_);
  if (!linked) {
    if (staged.holding == 0) drop_staged(at);
    return std::unexpected(std::move(linked.error()));
  }
  ++staged.holding;
  held_.push_back(Held{lock_file, at});
  return held_.size() - 1;
}

void WriteLockSet::release(std::size_t held) noexcept {
  if (held >= held_.size() || held_[held].lock_file.empty()) return;
  FileSystem& fs = fs_of(settings_);
  Held& one = held_[held];
  Staged& staged = *staged_[one.staged];
  // A lock broken and retaken by another writer is that writer's file now.
  if (auto now = fs.status(one.lock_file, false); now && now->same_file(staged.status)) (void)fs.unlink(one.lock_file);
  one.lock_file.clear();
  if (--staged.holding == 0) drop_staged(one.staged);
}

void WriteLockSet::release_all() noexcept {
  for (std::size_t i = 0; i < held_.size(); ++i) release(i);
  held_.clear();
}

void WriteLockSet::drop_staged(std::size_t at) noexcept {
  FileSystem& fs = fs_of(settings_);
  // The lock files are gone first; closing drops the open-file-description lock after them.
  (void)fs.unlink(staged_[at]->file.path);
  staged_[at].reset();
}

}  // namespace tabrix::store
