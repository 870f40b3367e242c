#include "tabrix-store/shared_file_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "file_ops.hpp"
#include "platform/atomic_replace.hpp"
#include "platform/clock.hpp"
#include "store_messages.hpp"
#include "tabrix-store/log_events.hpp"
#include "tabrix-store/object_version.hpp"
#include "tabrix-core/text/utf8.hpp"

namespace tabrix::store {
namespace {

constexpr std::string_view kStoreName = "SharedFileStore";
constexpr std::string_view kRootIsNoObject = "the root of the store is not an object";
constexpr std::chrono::seconds kRenameRetryLimit{5};
constexpr std::chrono::milliseconds kRenameRetryPause{5};

std::string machine_name() {
  for (const char* name : {"COMPUTERNAME", "HOSTNAME"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && core::utf8::is_well_formed(value)) return value;
  }
  return "unknown";
}

bool is_absent(int err) noexcept { return err == ENOENT || err == ENOTDIR; }

// Writes `bytes` beside `target` and puts them in place: replacing whatever is there, or (create
// only) by a hard link that fails when anything is at the target.
std::expected<void, ObjectStoreError> install_via_temp_file(const std::filesystem::path& target, std::string_view bytes,
                                                            const qvr::platform::Clock& clock, const WriteHooks& hooks,
                                                            const ObjectPath* create_only) {
  const std::filesystem::path parent = target.parent_path();
  if (parent.empty() || !target.has_filename())
    return std::unexpected(shared_store_error(target.string() + " has no parent"));
  std::filesystem::path failed;
  if (int err = file_ops::create_folders(parent, failed)) return std::unexpected(store_io_error(failed, err));

  const std::filesystem::path temp = parent / (file_ops::file_name_or_object(target) + file_ops::private_file_suffix());
  qvr::platform::AtomicReplaceOptions steps;
  steps.create_only = create_only != nullptr;
  steps.after_temp_write = hooks.after_temp_write;
  steps.clock = &clock;
  steps.rename_retry_limit = kRenameRetryLimit;
  steps.rename_retry_pause = kRenameRetryPause;
  auto replaced = qvr::platform::atomic_replace(target, temp, bytes, steps);
  if (replaced) return {};
  const int err = replaced.error().error.value();
  if (create_only != nullptr && err == EEXIST && replaced.error().path == target)
    return std::unexpected(ObjectStoreError::already_exists(create_only->as_str(), std::string(kObjectExists)));
  return std::unexpected(store_io_error(replaced.error().path, err));
}

// Walks `folder` (the files of `prefix`) one level, or every level when `deep`; entries of each
// folder in byte order of their names. Skips the store's own files, symbolic links, and names that
// are no object path segment.
std::expected<void, ObjectStoreError> walk(const std::filesystem::path& folder, const ObjectPath& prefix, bool deep,
                                           ListResult& out) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    if (is_absent(errno)) return {};
    return std::unexpected(store_io_error(folder, errno));
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (ObjectPath::is_valid_segment(name) && !is_internal_file_name(name)) names.emplace_back(name);
  }
  int read_err = errno;
  int dir_fd = ::dirfd(dir);
  if (read_err != 0) {
    ::closedir(dir);
    return std::unexpected(store_io_error(folder, read_err));
  }
  std::ranges::sort(names);
  std::expected<void, ObjectStoreError> result;
  for (const auto& name : names) {
    struct stat st{};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    ObjectPath path = *ObjectPath::parse(prefix.empty() ? name : prefix.as_str() + "/" + name);
    if (S_ISDIR(st.st_mode)) {
      if (!deep) {
        out.common_prefixes.push_back(std::move(path));
      } else if (result = walk(folder / name, path, true, out); !result) {
        break;
      }
    } else if (S_ISREG(st.st_mode)) {
      out.objects.push_back(ObjectMeta{std::move(path), file_ops::modified_time(st), static_cast<std::uint64_t>(st.st_size),
                                       std::nullopt, std::nullopt});
    }
  }
  ::closedir(dir);
  return result;
}

// What one sweep of a folder did: the files it removed, and the first removal that failed.
struct SweptLeftovers {
  std::uint64_t removed = 0;
  std::filesystem::path failed;
  int failure = 0;
};

// Removes what stopped writers left in `folder` (see the header comment): private files older than
// `age`, and lock files whose holder has stopped (only those older than `lock_age` when given). The
// rest of the folder is still swept after a removal fails.
SweptLeftovers sweep_leftovers(const std::filesystem::path& folder, std::chrono::seconds age,
                               std::optional<std::chrono::seconds> lock_age, const WriteLockSettings& settings) {
  SweptLeftovers swept;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return swept;  // a folder that is missing or unreadable fails the write, not the sweep
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (file_ops::has_private_file_suffix(name) || name.ends_with(file_ops::lock_file_suffix))
      names.emplace_back(name);
  }
  const int dir_fd = ::dirfd(dir);
  const auto now = settings.clock->wall_now();
  for (const auto& name : names) {
    struct stat st{};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const bool private_file = file_ops::has_private_file_suffix(name);
    const auto file_age = now - file_ops::modified_time(st);
    if (private_file ? file_age <= age : lock_age && file_age <= *lock_age) continue;
    const std::filesystem::path file = folder / name;
    if (!private_file) {
      if (break_write_lock_if_stopped(file, settings)) ++swept.removed;
      continue;
    }
    int err = remove_unless_locked(file, settings);
    if (err == 0) ++swept.removed;
    if (err != 0 && err != ENOENT && err != EBUSY && swept.failure == 0) {
      swept.failure = err;
      swept.failed = file;
    }
  }
  ::closedir(dir);
  return swept;
}

// Sweeps `folder` and every folder below it (symbolic links not followed), adding to `swept`.
// A folder that cannot be opened ends the walk with its error; a missing one has nothing to sweep.
std::expected<void, ObjectStoreError> sweep_leftovers_below(const std::filesystem::path& folder,
                                                            std::chrono::seconds age,
                                                            const WriteLockSettings& settings, SweptLeftovers& swept) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    if (is_absent(errno)) return {};
    return std::unexpected(store_io_error(folder, errno));
  }
  std::vector<std::string> folders;
  const int dir_fd = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st{};
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
      folders.emplace_back(name);
  }
  ::closedir(dir);
  SweptLeftovers here = sweep_leftovers(folder, age, std::nullopt, settings);
  swept.removed += here.removed;
  if (swept.failure == 0 && here.failure != 0) {
    swept.failure = here.failure;
    swept.failed = std::move(here.failed);
  }
  for (const auto& name : folders)
    if (auto below = sweep_leftovers_below(folder / name, age, settings, swept); !below) return below;
  return {};
}

}  // namespace

bool is_internal_file_name(std::string_view file_name) noexcept {
  if (file_name.size() < 8) return false;
  return file_name.ends_with(file_ops::lock_file_suffix) ||
         file_name.find(file_ops::private_file_mark) != std::string_view::npos;
}

ObjectStoreError store_io_error(const std::filesystem::path& path, int err) {
  if (err == ENOENT) return ObjectStoreError::not_found(path.string(), file_ops::error_text(err));
  return ObjectStoreError::generic(std::string(kStoreName), fmt::format("{}: {}", path.string(), file_ops::error_text(err)));
}

ObjectStoreError shared_store_error(std::string message) {
  return ObjectStoreError::generic(std::string(kStoreName), std::move(message));
}

std::expected<void, ObjectStoreError> write_via_temp_file(const std::filesystem::path& target, std::string_view bytes,
                                                          const qvr::platform::Clock& clock, const WriteHooks& hooks) {
  return install_via_temp_file(target, bytes, clock, hooks, nullptr);
}

SharedFileStore::SharedFileStore(std::filesystem::path root, std::string writer, SharedFileStoreOptions options)
    : root_(std::move(root)), writer_(std::move(writer)), options_(std::move(options)) {
  if (!options_.clock) options_.clock = qvr::platform::real_clock();
}

std::expected<std::shared_ptr<SharedFileStore>, ObjectStoreError> SharedFileStore::open(
    const std::filesystem::path& root, SharedFileStoreOptions options) {
  std::filesystem::path failed;
  if (int err = file_ops::create_folders(root, failed)) return std::unexpected(store_io_error(root, err));
  std::string writer = fmt::format("{}:{}:{}", machine_name(), ::getpid(), file_ops::random_hex32());
  return std::make_shared<SharedFileStore>(root, std::move(writer), std::move(options));
}

std::filesystem::path SharedFileStore::file_path(const ObjectPath& path) const {
  std::filesystem::path file = root_;
  for (std::string_view segment : path.segments()) file /= segment;
  return file;
}

WriteLockSettings SharedFileStore::lock_settings() const noexcept {
  return WriteLockSettings{options_.clock.get(), options_.os_file_locks, &options_.hooks.after_lock_created};
}

void SharedFileStore::sweep_leftovers_if_due(const std::filesystem::path& object_file) {
  std::filesystem::path folder = object_file.parent_path();
  const auto now = options_.clock->now();
  const auto interval = options_.leftover_sweep_interval;
  {
    std::lock_guard lock(sweep_mutex_);
    auto [at, first] = last_sweep_.try_emplace(folder.native(), now);
    if (!first) {
      if (now - at->second < interval) return;
      at->second = now;
    }
    // A folder whose interval has passed is due again whether remembered or not.
    constexpr std::size_t kRememberedFolders = 4096;
    if (last_sweep_.size() > kRememberedFolders)
      std::erase_if(last_sweep_, [&](const auto& entry) { return now - entry.second >= interval; });
  }
  const SweptLeftovers swept = sweep_leftovers(folder, options_.leftover_age, options_.leftover_age, lock_settings());
  if (swept.failure != 0) log_events::leftover_removal_failed(swept.failed.native(), swept.failure);
}

std::expected<std::uint64_t, ObjectStoreError> SharedFileStore::remove_leftovers(const ObjectPath& prefix,
                                                                                 std::chrono::seconds age) {
  SweptLeftovers swept;
  if (auto walked = sweep_leftovers_below(file_path(prefix), age, lock_settings(), swept); !walked)
    return std::unexpected(std::move(walked.error()));
  if (swept.failure != 0) return std::unexpected(store_io_error(swept.failed, swept.failure));
  return swept.removed;
}

std::expected<PutResult, ObjectStoreError> SharedFileStore::put(const ObjectPath& path, std::string_view bytes,
                                                                const PutMode& mode) {
  if (path.empty()) return std::unexpected(shared_store_error(std::string(kRootIsNoObject)));
  const std::filesystem::path file = file_path(path);
  sweep_leftovers_if_due(file);
  PutResult result{content_etag(bytes), std::nullopt};
  const qvr::platform::Clock& clock = *options_.clock;

  if (std::holds_alternative<PutMode::Overwrite>(mode.how)) {
    if (auto written = write_via_temp_file(file, bytes, clock, options_.hooks); !written)
      return std::unexpected(std::move(written.error()));
    return result;
  }

  auto guard = acquire_write_lock(file, writer_, lock_settings());
  if (!guard) return std::unexpected(std::move(guard.error()));

  if (std::holds_alternative<PutMode::Create>(mode.how)) {
    struct stat st{};
    if (::lstat(file.c_str(), &st) == 0)
      return std::unexpected(ObjectStoreError::already_exists(path.as_str(), std::string(kObjectExists)));
    if (auto written = install_via_temp_file(file, bytes, clock, options_.hooks, &path); !written)
      return std::unexpected(std::move(written.error()));
    return result;
  }

  const auto& expected = std::get<PutMode::Update>(mode.how);
  auto fd = file_ops::open_file(file, O_RDONLY);
  if (!fd) {
    if (is_absent(fd.error()))
      return std::unexpected(ObjectStoreError::precondition(path.as_str(), std::string(kObjectChanged)));
    return std::unexpected(store_io_error(file, fd.error()));
  }
  auto current = file_ops::read_all(fd->get());
  if (!current) return std::unexpected(store_io_error(file, current.error()));
  if (!expected.e_tag || *expected.e_tag != content_etag(*current))
    return std::unexpected(ObjectStoreError::precondition(path.as_str(), std::string(kObjectChanged)));
  if (auto written = write_via_temp_file(file, bytes, clock, options_.hooks); !written)
    return std::unexpected(std::move(written.error()));
  return result;
}

namespace {

// The size of `fd`'s whole lines, read backwards from its end `size` a block at a time: only the
// tail an interrupted append left is read, never the whole file.
std::expected<off_t, int> whole_lines_end(int fd, off_t size) {
  constexpr off_t kBlock = 4096;
  char block[kBlock];
  off_t end = size;
  while (end > 0) {
    const off_t start = std::max<off_t>(0, end - kBlock);
    const auto want = static_cast<std::size_t>(end - start);
    const ssize_t got = ::pread(fd, block, want, start);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (static_cast<std::size_t>(got) != want) return std::unexpected(EIO);
    const std::size_t whole = whole_lines_size(std::string_view(block, want));
    if (whole > 0) return start + static_cast<off_t>(whole);
    end = start;
  }
  return 0;
}

}  // namespace

std::expected<void, ObjectStoreError> SharedFileStore::append_lines(const ObjectPath& path, std::string_view lines) {
  if (auto checked = check_appended_lines(kStoreName, lines); !checked || lines.empty()) return checked;
  if (path.empty()) return std::unexpected(shared_store_error(std::string(kRootIsNoObject)));
  const std::filesystem::path file = file_path(path);
  sweep_leftovers_if_due(file);
  auto guard = acquire_write_lock(file, writer_, lock_settings());
  if (!guard) return std::unexpected(std::move(guard.error()));

  // An overwrite takes no lock: it may put a new file in place while the lines go into the old
  // one, which no reader sees again. The lines count only once they are seen in the file that the
  // path names after them; else they go into that file, after the overwrite's bytes.
  for (int attempt = 0; attempt < append_attempts; ++attempt) {
    auto fd = file_ops::open_file(file, O_RDWR);
    if (!fd) {
      if (!is_absent(fd.error())) return std::unexpected(store_io_error(file, fd.error()));
      // Appearing whole and durable with its folder entry, as a created object does.
      auto installed = install_via_temp_file(file, lines, *options_.clock, options_.hooks, &path);
      if (installed || installed.error().kind != ObjectStoreError::Kind::AlreadyExists) return installed;
      continue;
    }
    if (options_.hooks.after_append_open) options_.hooks.after_append_open(file);
    struct stat st{};
    if (::fstat(fd->get(), &st) != 0) return std::unexpected(store_io_error(file, errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(shared_store_error(file.string() + " is not an object"));
    auto start = whole_lines_end(fd->get(), st.st_size);
    if (!start) return std::unexpected(store_io_error(file, start.error()));
    if (*start != st.st_size && ::ftruncate(fd->get(), *start) != 0) return std::unexpected(store_io_error(file, errno));
    auto fail = [&](int err) {
      (void)::ftruncate(fd->get(), *start);
      return std::unexpected(store_io_error(file, err));
    };
    if (::lseek(fd->get(), *start, SEEK_SET) < 0) return fail(errno);
    if (int err = file_ops::write_all(fd->get(), lines)) return fail(err);
    if (::fdatasync(fd->get()) != 0) return fail(errno);
    if (int err = fd->close()) return std::unexpected(store_io_error(file, err));
    // A file gone altogether was deleted after the lines: the delete wins, as it would later.
    struct stat now{};
    if (::stat(file.c_str(), &now) != 0 || (now.st_ino == st.st_ino && now.st_dev == st.st_dev)) return {};
  }
  return std::unexpected(ObjectStoreError::precondition(path.as_str(), "kept changing while lines were appended"));
}

std::expected<GetResult, ObjectStoreError> SharedFileStore::get(const ObjectPath& path, const GetOptions& options) {
  if (path.empty()) return std::unexpected(ObjectStoreError::not_found(path.as_str(), std::string(kRootIsNoObject)));
  const std::filesystem::path file = file_path(path);
  auto fd = file_ops::open_file(file, O_RDONLY);
  if (!fd) {
    if (is_absent(fd.error()))
      return std::unexpected(ObjectStoreError::not_found(path.as_str(), file_ops::error_text(fd.error())));
    return std::unexpected(store_io_error(file, fd.error()));
  }
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(store_io_error(file, errno));
  // A folder is where objects lie, not an object.
  if (!S_ISREG(st.st_mode)) return std::unexpected(ObjectStoreError::not_found(path.as_str(), "not an object"));
  auto bytes = file_ops::read_all(fd->get());
  if (!bytes) return std::unexpected(store_io_error(file, bytes.error()));
  std::optional<std::string> e_tag;
  if (options.e_tag || options.if_none_match) e_tag = content_etag(*bytes);
  if (options.if_none_match && *options.if_none_match == e_tag)
    return std::unexpected(ObjectStoreError::not_modified(path.as_str()));
  std::uint64_t size = bytes->size();
  return GetResult{ObjectMeta{path, file_ops::modified_time(st), size, std::move(e_tag), std::nullopt}, std::move(*bytes)};
}

std::vector<DeleteResult> SharedFileStore::delete_stream(std::vector<DeleteResult> paths) {
  for (auto& item : paths) {
    if (!item) continue;
    if (item->empty()) {
      item = std::unexpected(shared_store_error(std::string(kRootIsNoObject)));
      continue;
    }
    const std::filesystem::path file = file_path(*item);
    if (::unlink(file.c_str()) != 0) {
      int err = errno;
      item = std::unexpected(is_absent(err) ? ObjectStoreError::not_found(item->as_str(), file_ops::error_text(err))
                                            : store_io_error(file, err));
    }
  }
  return paths;
}

std::expected<std::vector<ObjectMeta>, ObjectStoreError> SharedFileStore::list(const ObjectPath& prefix) {
  ListResult out;
  if (auto walked = walk(file_path(prefix), prefix, true, out); !walked) return std::unexpected(std::move(walked.error()));
  return std::move(out.objects);
}

std::expected<ListResult, ObjectStoreError> SharedFileStore::list_with_delimiter(const ObjectPath& prefix) {
  ListResult out;
  if (auto walked = walk(file_path(prefix), prefix, false, out); !walked) return std::unexpected(std::move(walked.error()));
  return out;
}

std::expected<void, ObjectStoreError> SharedFileStore::copy(const ObjectPath& from, const ObjectPath& to,
                                                            CopyMode mode) {
  auto source = get(from);
  if (!source) return std::unexpected(std::move(source.error()));
  if (to.empty()) return std::unexpected(shared_store_error(std::string(kRootIsNoObject)));
  sweep_leftovers_if_due(file_path(to));
  return install_via_temp_file(file_path(to), source->bytes, *options_.clock, options_.hooks,
                               mode == CopyMode::Create ? &to : nullptr);
}

std::string SharedFileStore::display() const { return fmt::format("SharedFileStore({})", root_.string()); }

}  // namespace tabrix::store
