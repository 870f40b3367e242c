#include "tabrix-store/shared_file_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "file_ops.hpp"
#include "platform/atomic_replace.hpp"
#include "platform/clock.hpp"
#include "platform/file_system.hpp"
#include "platform/machine_name.hpp"
#include "platform/regular_file.hpp"
#include "store_messages.hpp"
#include "log_events.hpp"
#include "tabrix-store/object_version.hpp"
#include "tabrix-core/text/utf8.hpp"

namespace tabrix::store {
namespace {

constexpr std::string_view kStoreName = "SharedFileStore";
constexpr std::string_view kRootIsNoObject = "the root of the store is not an object";
constexpr std::chrono::seconds kRenameRetryLimit{5};
constexpr std::chrono::milliseconds kRenameRetryPause{5};

std::string machine_name() {
  std::string name = qvr::platform::computer_name(qvr::platform::process_environment());
  return name.empty() ? "unknown" : name;
}

using qvr::platform::FileKind;
using qvr::platform::FileSystem;

bool is_absent(int err) noexcept { return err == ENOENT || err == ENOTDIR; }

// Writes `bytes` beside `target` and puts them in place: replacing whatever is there, or (create
// only) by a hard link that fails when anything is at the target.
std::expected<void, ObjectStoreError> install_via_temp_file(FileSystem& fs, const std::filesystem::path& target,
                                                            std::string_view bytes, const qvr::platform::Clock& clock,
                                                            const WriteHooks& hooks, const ObjectPath* create_only) {
  const std::filesystem::path parent = target.parent_path();
  if (parent.empty() || !target.has_filename())
    return std::unexpected(shared_store_error(target.string() + " has no parent"));
  std::filesystem::path failed;
  if (int err = qvr::platform::make_durable_folders(fs, parent, failed))
    return std::unexpected(store_io_error(failed, err));

  const std::filesystem::path temp = parent / (file_ops::file_name_or_object(target) + file_ops::private_file_suffix());
  qvr::platform::AtomicReplaceOptions steps;
  steps.create_only = create_only != nullptr;
  steps.after_temp_write = hooks.after_temp_write;
  steps.clock = &clock;
  steps.rename_retry_limit = kRenameRetryLimit;
  steps.rename_retry_pause = kRenameRetryPause;
  steps.file_system = &fs;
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
std::expected<void, ObjectStoreError> walk(FileSystem& fs, const std::filesystem::path& folder, const ObjectPath& prefix,
                                           bool deep, ListResult& out) {
  auto listed = fs.list_folder(folder);
  if (!listed) {
    if (is_absent(listed.error())) return {};
    return std::unexpected(store_io_error(folder, listed.error()));
  }
  std::vector<std::string> names;
  for (auto& name : *listed)
    if (ObjectPath::is_valid_segment(name) && !is_internal_file_name(name)) names.push_back(std::move(name));
  std::ranges::sort(names);
  std::expected<void, ObjectStoreError> result;
  for (const auto& name : names) {
    auto st = fs.status(folder / name, false);
    if (!st) continue;  // gone meanwhile
    ObjectPath path = *ObjectPath::parse(prefix.empty() ? name : prefix.as_str() + "/" + name);
    if (st->kind == FileKind::folder) {
      if (!deep) {
        out.common_prefixes.push_back(std::move(path));
      } else if (result = walk(fs, folder / name, path, true, out); !result) {
        break;
      }
    } else if (st->kind == FileKind::regular) {
      out.objects.push_back(ObjectMeta{std::move(path), st->modified, st->size, std::nullopt, std::nullopt});
    }
  }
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
SweptLeftovers sweep_leftovers(FileSystem& fs, const std::filesystem::path& folder, std::chrono::seconds age,
                               std::optional<std::chrono::seconds> lock_age, const WriteLockSettings& settings) {
  SweptLeftovers swept;
  auto listed = fs.list_folder(folder);
  if (!listed) return swept;  // a folder that is missing or unreadable fails the write, not the sweep
  std::vector<std::string> names;
  for (auto& name : *listed)
    if (file_ops::has_private_file_suffix(name) || std::string_view(name).ends_with(file_ops::lock_file_suffix))
      names.push_back(std::move(name));
  const auto now = settings.clock->wall_now();
  for (const auto& name : names) {
    auto st = fs.status(folder / name, false);
    if (!st || st->kind != FileKind::regular) continue;
    const bool private_file = file_ops::has_private_file_suffix(name);
    const auto file_age = now - st->modified;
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
  return swept;
}

// Sweeps `folder` and every folder below it (symbolic links not followed), adding to `swept`.
// A folder that cannot be opened ends the walk with its error; a missing one has nothing to sweep.
std::expected<void, ObjectStoreError> sweep_leftovers_below(FileSystem& fs, const std::filesystem::path& folder,
                                                            std::chrono::seconds age,
                                                            const WriteLockSettings& settings, SweptLeftovers& swept) {
  auto listed = fs.list_folder(folder);
  if (!listed) {
    if (is_absent(listed.error())) return {};
    return std::unexpected(store_io_error(folder, listed.error()));
  }
  std::vector<std::string> folders;
  for (auto& name : *listed) {
    auto st = fs.status(folder / name, false);
    if (st && st->kind == FileKind::folder) folders.push_back(std::move(name));
  }
  SweptLeftovers here = sweep_leftovers(fs, folder, age, std::nullopt, settings);
  swept.removed += here.removed;
  if (swept.failure == 0 && here.failure != 0) {
    swept.failure = here.failure;
    swept.failed = std::move(here.failed);
  }
  for (const auto& name : folders)
    if (auto below = sweep_leftovers_below(fs, folder / name, age, settings, swept); !below) return below;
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
                                                          const qvr::platform::Clock& clock, const WriteHooks& hooks,
                                                          FileSystem* file_system) {
  return install_via_temp_file(qvr::platform::file_system_or_real(file_system), target, bytes, clock, hooks, nullptr);
}

SharedFileStore::SharedFileStore(std::filesystem::path root, std::string writer, SharedFileStoreOptions options)
    : root_(std::move(root)), writer_(std::move(writer)), options_(std::move(options)) {
  if (!options_.clock) options_.clock = qvr::platform::real_clock();
  if (!options_.file_system) options_.file_system = qvr::platform::real_file_system();
}

std::expected<std::shared_ptr<SharedFileStore>, ObjectStoreError> SharedFileStore::open(
    const std::filesystem::path& root, SharedFileStoreOptions options) {
  std::filesystem::path failed;
  FileSystem& fs = qvr::platform::file_system_or_real(options.file_system.get());
  if (int err = qvr::platform::make_durable_folders(fs, root, failed)) return std::unexpected(store_io_error(root, err));
  std::string writer = fmt::format("{}:{}:{}", machine_name(), ::getpid(), file_ops::random_hex32());
  return std::make_shared<SharedFileStore>(root, std::move(writer), std::move(options));
}

std::filesystem::path SharedFileStore::file_path(const ObjectPath& path) const {
  std::filesystem::path file = root_;
  for (std::string_view segment : path.segments()) file /= segment;
  return file;
}

WriteLockSettings SharedFileStore::lock_settings() const noexcept {
  return WriteLockSettings{options_.clock.get(), options_.os_file_locks, &options_.hooks.after_lock_created,
                           options_.file_system.get()};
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
  const SweptLeftovers swept = sweep_leftovers(fs(), folder, options_.leftover_age, options_.leftover_age, lock_settings());
  if (swept.failure != 0) log_events::leftover_removal_failed(swept.failed.native(), swept.failure);
}

std::expected<std::uint64_t, ObjectStoreError> SharedFileStore::remove_leftovers(const ObjectPath& prefix,
                                                                                 std::chrono::seconds age) {
  SweptLeftovers swept;
  if (auto walked = sweep_leftovers_below(fs(), file_path(prefix), age, lock_settings(), swept); !walked)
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
    if (auto written = write_via_temp_file(file, bytes, clock, options_.hooks, &fs()); !written)
      return std::unexpected(std::move(written.error()));
    return result;
  }

  auto guard = acquire_write_lock(file, writer_, lock_settings());
  if (!guard) return std::unexpected(std::move(guard.error()));

  if (std::holds_alternative<PutMode::Create>(mode.how)) {
    if (fs().status(file, false))
      return std::unexpected(ObjectStoreError::already_exists(path.as_str(), std::string(kObjectExists)));
    if (auto written = install_via_temp_file(fs(), file, bytes, clock, options_.hooks, &path); !written)
      return std::unexpected(std::move(written.error()));
    return result;
  }

  const auto& expected = std::get<PutMode::Update>(mode.how);
  auto opened = qvr::platform::open_regular_file(fs(), file);
  if (!opened) {
    if (is_absent(opened.error()))
      return std::unexpected(ObjectStoreError::precondition(path.as_str(), std::string(kObjectChanged)));
    return std::unexpected(store_io_error(file, opened.error()));
  }
  const file_ops::Fd fd(fs(), opened->fd);
  auto current = qvr::platform::read_whole_file(fs(), fd.get());
  if (!current) return std::unexpected(store_io_error(file, current.error()));
  if (!expected.e_tag || *expected.e_tag != content_etag(*current))
    return std::unexpected(ObjectStoreError::precondition(path.as_str(), std::string(kObjectChanged)));
  if (auto written = write_via_temp_file(file, bytes, clock, options_.hooks, &fs()); !written)
    return std::unexpected(std::move(written.error()));
  return result;
}

namespace {

// At most this many objects of one `create_objects` are on their way in at once: each holds its
// write lock and its open temporary until its slice is in place.
constexpr std::size_t kCreateSlice = 128;

// One object of a slice, its temporary written and its lock held.
struct StagedCreate {
  std::size_t item = 0;
  std::filesystem::path file;
  std::filesystem::path temp;
  file_ops::Fd fd;
};

}  // namespace

std::vector<CreateResult> SharedFileStore::create_objects(std::span<const NewObject> objects) {
  std::vector<CreateResult> out;
  out.reserve(objects.size());
  for (const NewObject& object : objects) out.emplace_back(PutResult{content_etag(object.bytes), std::nullopt});
  // In path order, so that two batches over the same objects never each wait for a lock the other holds.
  std::vector<std::size_t> order(objects.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::ranges::stable_sort(order, {}, [&](std::size_t i) -> const std::string& { return objects[i].path.as_str(); });
  for (std::size_t from = 0; from < order.size(); from += kCreateSlice)
    create_slice(objects, std::span(order).subspan(from, std::min(kCreateSlice, order.size() - from)), out);
  return out;
}

void SharedFileStore::create_slice(std::span<const NewObject> objects, std::span<const std::size_t> slice,
                                   std::vector<CreateResult>& out) {
  // Declared first, so that the locks are given back only once every object is in place.
  WriteLockSet locks(writer_, lock_settings());
  std::vector<StagedCreate> staged;
  staged.reserve(slice.size());
  std::set<std::filesystem::path> folders_made;
  // A repeated path waits for its first one's outcome; its own lock would wait for that one's.
  std::vector<std::pair<std::size_t, std::size_t>> repeats;
  std::optional<std::size_t> first_of_path;
  for (const std::size_t i : slice) {
    const ObjectPath& path = objects[i].path;
    if (first_of_path && objects[*first_of_path].path == path) {
      repeats.emplace_back(i, *first_of_path);
      continue;
    }
    first_of_path = i;
    auto fail = [&](ObjectStoreError error) { out[i] = std::unexpected(std::move(error)); };
    if (path.empty()) {
      fail(shared_store_error(std::string(kRootIsNoObject)));
      continue;
    }
    StagedCreate one{i, file_path(path), {}, {}};
    const std::filesystem::path parent = one.file.parent_path();
    if (!folders_made.contains(parent)) {
      sweep_leftovers_if_due(one.file);
      std::filesystem::path failed;
      if (int err = qvr::platform::make_durable_folders(fs(), parent, failed)) {
        fail(store_io_error(failed, err));
        continue;
      }
      folders_made.insert(parent);
    }
    auto lock = locks.acquire(one.file);
    if (!lock) {
      fail(std::move(lock.error()));
      continue;
    }
    auto fail_locked = [&](ObjectStoreError error) {
      locks.release(*lock);
      fail(std::move(error));
    };
    if (fs().status(one.file, false)) {
      fail_locked(ObjectStoreError::already_exists(path.as_str(), std::string(kObjectExists)));
      continue;
    }
    one.temp = parent / (file_ops::file_name_or_object(one.file) + file_ops::private_file_suffix());
    auto fd = file_ops::open_file(fs(), one.temp, O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW);
    if (!fd) {
      fail_locked(store_io_error(one.temp, fd.error()));
      continue;
    }
    one.fd = std::move(*fd);
    if (int err = fs().write_all(one.fd.get(), objects[i].bytes)) {
      one.fd.close();
      (void)fs().unlink(one.temp);
      fail_locked(store_io_error(one.temp, err));
      continue;
    }
    staged.push_back(std::move(one));
  }

  // Every temporary is on disk before any takes its object's place, as a create's own is.
  std::vector<int> fds;
  fds.reserve(staged.size());
  for (const StagedCreate& one : staged) fds.push_back(one.fd.get());
  const int synced = fs().sync_all(fds);
  std::map<std::filesystem::path, std::vector<std::size_t>> linked_in;
  for (StagedCreate& one : staged) {
    const int closed = one.fd.close();
    int err = synced != 0 ? synced : closed;
    if (err == 0 && options_.hooks.after_temp_write) options_.hooks.after_temp_write(one.temp);
    const bool linking = err == 0;
    if (linking) err = fs().link(one.temp, one.file);
    (void)fs().unlink(one.temp);
    if (linking && err == EEXIST) {
      out[one.item] = std::unexpected(
          ObjectStoreError::already_exists(objects[one.item].path.as_str(), std::string(kObjectExists)));
    } else if (err != 0) {
      out[one.item] = std::unexpected(store_io_error(linking ? one.file : one.temp, err));
    } else {
      linked_in[one.file.parent_path()].push_back(one.item);
    }
  }
  // The new names are durable only once their folders' entries are; the objects are in place
  // either way, as after a create whose folder flush failed.
  for (const auto& [folder, items] : linked_in) {
    if (int err = fs().sync_folder(folder))
      for (std::size_t i : items) out[i] = std::unexpected(store_io_error(folder, err));
  }
  for (const auto& [i, first] : repeats) {
    if (out[first])
      out[i] = std::unexpected(ObjectStoreError::already_exists(objects[i].path.as_str(), std::string(kObjectExists)));
    else
      out[i] = std::unexpected(out[first].error());
  }
}

namespace {

// The size of `fd`'s whole lines, read backwards from its end `size` a block at a time: only the
// tail an interrupted append left is read, never the whole file.
std::expected<std::uint64_t, int> whole_lines_end(FileSystem& fs, int fd, std::uint64_t size) {
  constexpr std::uint64_t kBlock = 4096;
  char block[kBlock];
  std::uint64_t end = size;
  while (end > 0) {
    const std::uint64_t start = end > kBlock ? end - kBlock : 0;
    const auto want = static_cast<std::size_t>(end - start);
    auto got = fs.read_at(fd, start, std::span(block, want));
    if (!got) return std::unexpected(got.error());
    if (*got != want) return std::unexpected(EIO);
    const std::size_t whole = whole_lines_size(std::string_view(block, want));
    if (whole > 0) return start + whole;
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
    auto fd = file_ops::open_file(fs(), file, O_RDWR);
    if (!fd) {
      if (!is_absent(fd.error())) return std::unexpected(store_io_error(file, fd.error()));
      // Appearing whole and durable with its folder entry, as a created object does.
      auto installed = install_via_temp_file(fs(), file, lines, *options_.clock, options_.hooks, &path);
      if (installed || installed.error().kind != ObjectStoreError::Kind::AlreadyExists) return installed;
      continue;
    }
    if (options_.hooks.after_append_open) options_.hooks.after_append_open(file);
    auto st = fs().status(fd->get());
    if (!st) return std::unexpected(store_io_error(file, st.error()));
    if (st->kind != FileKind::regular) return std::unexpected(shared_store_error(file.string() + " is not an object"));
    auto start = whole_lines_end(fs(), fd->get(), st->size);
    if (!start) return std::unexpected(store_io_error(file, start.error()));
    if (*start != st->size) {
      if (int err = fs().truncate(fd->get(), *start)) return std::unexpected(store_io_error(file, err));
    }
    auto fail = [&](int err) {
      (void)fs().truncate(fd->get(), *start);
      return std::unexpected(store_io_error(file, err));
    };
    if (int err = fs().write_all_at(fd->get(), *start, lines)) return fail(err);
    if (int err = fs().sync_data(fd->get())) return fail(err);
    if (int err = fd->close()) return std::unexpected(store_io_error(file, err));
    // A file gone altogether was deleted after the lines: the delete wins, as it would later.
    auto now = fs().status(file, true);
    if (!now || now->same_file(*st)) return {};
  }
  return std::unexpected(ObjectStoreError::precondition(path.as_str(), "kept changing while lines were appended"));
}

std::expected<GetResult, ObjectStoreError> SharedFileStore::get(const ObjectPath& path, const GetOptions& options) {
  if (path.empty()) return std::unexpected(ObjectStoreError::not_found(path.as_str(), std::string(kRootIsNoObject)));
  const std::filesystem::path file = file_path(path);
  auto opened = qvr::platform::open_regular_file(fs(), file);
  if (!opened) {
    if (is_absent(opened.error()))
      return std::unexpected(ObjectStoreError::not_found(path.as_str(), file_ops::error_text(opened.error())));
    // A folder is where objects lie, not an object; nor is a FIFO or a device at an object's name.
    if (opened.error() == EISDIR || opened.error() == qvr::platform::kNotRegularFile)
      return std::unexpected(ObjectStoreError::not_found(path.as_str(), "not an object"));
    return std::unexpected(store_io_error(file, opened.error()));
  }
  const file_ops::Fd fd(fs(), opened->fd);
  auto bytes = qvr::platform::read_whole_file(fs(), fd.get());
  if (!bytes) return std::unexpected(store_io_error(file, bytes.error()));
  std::optional<std::string> e_tag;
  if (options.e_tag || options.if_none_match) e_tag = content_etag(*bytes);
  if (options.if_none_match && *options.if_none_match == e_tag)
    return std::unexpected(ObjectStoreError::not_modified(path.as_str()));
  std::uint64_t size = bytes->size();
  return GetResult{ObjectMeta{path, opened->status.modified, size, std::move(e_tag), std::nullopt}, std::move(*bytes)};
}

std::vector<DeleteResult> SharedFileStore::delete_stream(std::vector<DeleteResult> paths) {
  // A removal is undone by a power loss until its folder is synced; each folder once per call.
  std::map<std::filesystem::path, std::vector<std::size_t>> removed_in;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    auto& item = paths[i];
    if (!item) continue;
    if (item->empty()) {
      item = std::unexpected(shared_store_error(std::string(kRootIsNoObject)));
      continue;
    }
    const std::filesystem::path file = file_path(*item);
    if (int err = fs().unlink(file)) {
      item = std::unexpected(is_absent(err) ? ObjectStoreError::not_found(item->as_str(), file_ops::error_text(err))
                                            : store_io_error(file, err));
      continue;
    }
    removed_in[file.parent_path()].push_back(i);
  }
  for (const auto& [folder, items] : removed_in) {
    if (int err = fs().sync_folder(folder))
      for (std::size_t i : items) paths[i] = std::unexpected(store_io_error(folder, err));
  }
  return paths;
}

std::expected<std::vector<ObjectMeta>, ObjectStoreError> SharedFileStore::list(const ObjectPath& prefix) {
  ListResult out;
  if (auto walked = walk(fs(), file_path(prefix), prefix, true, out); !walked) return std::unexpected(std::move(walked.error()));
  return std::move(out.objects);
}

std::expected<ListResult, ObjectStoreError> SharedFileStore::list_with_delimiter(const ObjectPath& prefix) {
  ListResult out;
  if (auto walked = walk(fs(), file_path(prefix), prefix, false, out); !walked) return std::unexpected(std::move(walked.error()));
  return out;
}

std::expected<void, ObjectStoreError> SharedFileStore::copy(const ObjectPath& from, const ObjectPath& to,
                                                            CopyMode mode) {
  auto source = get(from);
  if (!source) return std::unexpected(std::move(source.error()));
  if (to.empty()) return std::unexpected(shared_store_error(std::string(kRootIsNoObject)));
  sweep_leftovers_if_due(file_path(to));
  return install_via_temp_file(fs(), file_path(to), source->bytes, *options_.clock, options_.hooks,
                               mode == CopyMode::Create ? &to : nullptr);
}

std::string SharedFileStore::display() const { return fmt::format("SharedFileStore({})", root_.string()); }

}  // namespace tabrix::store
