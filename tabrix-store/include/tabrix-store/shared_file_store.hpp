#pragma once
// The shared file store: every object is one file under a root folder, and several processes (or
// machines, over a network share) may work on the same folder at once.
//
// The object "t1/datasets/7/schema.json" is the file root/t1/datasets/7/schema.json: one path
// component per segment. Since an `ObjectPath` has no empty, "." or ".." segment and no "/" inside
// a segment, no path reaches outside the root (symbolic links placed inside the root by others are
// followed; listings skip them).
//
// A put never writes an object's file in place: it writes "<name>.qvrtmp-<32 hex>" beside it,
// flushes it to disk, renames it over the object and flushes the folder, so readers see the whole
// old or the whole new content, and an acknowledged put survives a power loss. Folders a put
// creates are flushed into their parents as well. A delete flushes the folder it removed the file
// from (once per folder and call) before it reports success, so an acknowledged delete is not
// undone by a power loss either; a failed flush is the item's error, the file being gone. Create-only and update-if-version puts hold the
// object's write lock (write_lock.hpp) from before their check until after the rename, which makes
// check and write one step for every writer on the folder. Overwrites, deletes and copies take no
// lock: an overwrite is an atomic replacement, unordered against conditional puts.
//
// A create-only put or copy puts its file in place with a hard link, which fails when anything is at
// the path: an object written meanwhile by an overwrite (which takes no lock) is never replaced by
// a create.
//
// Writers killed mid-put leave their private files behind: "<name>.qvrtmp-<32 hex>" (a temporary, a
// lock file being staged, a broken lock on its way out) and lock files "<name>.qvrlock". A put or
// copy sweeps its object's folder (that folder only, not below) before it writes, at most once per
// `leftover_sweep_interval` per folder and store, by the store's monotonic clock. The sweep removes
// - a private file last modified more than `leftover_age` ago by the store's wall clock, unless a
//   live process keeps an open-file-description lock on it (a waiting lock acquirer does);
// - a lock file last modified more than `leftover_age` ago whose holder has stopped, judged and
//   broken exactly as an acquisition breaks it (write_lock.hpp): a live holder's lock stays.
// A live writer refreshes its temporary's time while it writes, so only one that stalls for longer
// than `leftover_age` between its last write and its rename can lose its temporary; its put then
// fails and the object keeps its old content. Objects are never touched: a name ending in
// ".qvrtmp-" and 32 lowercase hex digits, or in ".qvrlock", is the store's own (listings hide them).
// A removal that fails is reported by one warning per sweep; the write goes on regardless.
//
// A folder nobody writes to any more is never swept that way, so `remove_leftovers` sweeps a
// whole tree on request (the dataset clean-up does, with its own grace as the age): private files
// as above, and every lock file whose holder has stopped, whatever its age.
//
// Gets report the content e-tag of the bytes (object_version.hpp); puts report it too; versions
// are absent. Listings leave out the store's own files (`is_internal_file_name`).

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "tabrix-store/object_store.hpp"
#include "tabrix-store/write_lock.hpp"

namespace qvr::platform {
class Clock;
class FileSystem;
}  // namespace qvr::platform

namespace tabrix::store {

/// Whether `file_name` is one of the store's own files: it ends with ".qvrlock" or contains
/// ".qvrtmp-". Names shorter than eight characters never are.
[[nodiscard]] bool is_internal_file_name(std::string_view file_name) noexcept;

/// Points inside a put where tests stop or kill the writer. Each runs on the writing thread.
struct WriteHooks {
  /// After the temporary file is written, flushed and closed, before it is put in place.
  std::function<void(const std::filesystem::path& temp_file)> after_temp_write;
  /// After the write-lock file is in place, before the conditional put's check.
  std::function<void(const std::filesystem::path& lock_file)> after_lock_created;
  /// After an append opened the object's file, before it writes its lines there.
  std::function<void(const std::filesystem::path& file)> after_append_open;
};

struct SharedFileStoreOptions {
  /// Null: the machine's clocks.
  std::shared_ptr<const qvr::platform::Clock> clock;
  /// Every file operation of the store and its write locks goes here. Null: the machine's own.
  std::shared_ptr<qvr::platform::FileSystem> file_system;
  WriteHooks hooks;
  /// See `WriteLockSettings::os_file_locks`.
  bool os_file_locks = true;
  /// Private and lock files left by stopped writers are removed once older than this (see above).
  std::chrono::seconds leftover_age = std::chrono::hours(1);
  /// A store sweeps one folder at most once in this time; zero: at every write.
  std::chrono::seconds leftover_sweep_interval = std::chrono::minutes(10);
};

class SharedFileStore final : public ObjectStore {
 public:
  /// Opens the store on `root`, creating it with its missing parents. Fails with the error of
  /// `store_io_error` for the root when it cannot be created.
  [[nodiscard]] static std::expected<std::shared_ptr<SharedFileStore>, ObjectStoreError> open(
      const std::filesystem::path& root, SharedFileStoreOptions options = {});

  std::expected<PutResult, ObjectStoreError> put(const ObjectPath& path, std::string_view bytes,
                                                 const PutMode& mode) override;
  /// Under the object's write lock, as conditional puts are: a new object is put in place whole as
  /// a create-only put is; an existing one has a tail without a line feed cut off and the lines
  /// written after its bytes and flushed. A write that fails midway is cut back off.
  std::expected<void, ObjectStoreError> append_lines(const ObjectPath& path, std::string_view lines) override;
  /// Each object as a create-only put makes it (its write lock held from its check until it is in
  /// place, put there by a hard link), but up to 128 at once share their flushes: every temporary
  /// is written, then all are flushed in one pass (`FileSystem::sync_all`), then each is linked
  /// into place, and each folder that gained one is flushed once. Locks are taken in path order,
  /// those of one folder as hard links of one staged lock file (`WriteLockSet`). A path given twice
  /// is created once; the later one is AlreadyExists.
  std::vector<CreateResult> create_objects(std::span<const NewObject> objects) override;
  using ObjectStore::get;
  std::expected<GetResult, ObjectStoreError> get(const ObjectPath& path, const GetOptions& options) override;
  std::vector<DeleteResult> delete_stream(std::vector<DeleteResult> paths) override;
  std::expected<std::vector<ObjectMeta>, ObjectStoreError> list(const ObjectPath& prefix) override;
  std::expected<ListResult, ObjectStoreError> list_with_delimiter(const ObjectPath& prefix) override;
  std::expected<void, ObjectStoreError> copy(const ObjectPath& from, const ObjectPath& to,
                                             CopyMode mode) override;
  /// Sweeps the folder of `prefix` and every folder below it (see the header comment). The first
  /// folder that cannot be read, or else the first removal that failed after the whole tree was
  /// swept, is the error.
  std::expected<std::uint64_t, ObjectStoreError> remove_leftovers(const ObjectPath& prefix,
                                                                  std::chrono::seconds age) override;
  /// "SharedFileStore({root})"
  [[nodiscard]] std::string display() const override;

  [[nodiscard]] const std::filesystem::path& root() const noexcept { return root_; }
  /// "<machine>:<pid>:<32 hex>": the machine is `platform::computer_name`, or "unknown" for none;
  /// different for every store opened. Written into lock files, compared by nobody.
  [[nodiscard]] const std::string& writer() const noexcept { return writer_; }
  /// The file of an object: the root and one component per segment.
  [[nodiscard]] std::filesystem::path file_path(const ObjectPath& path) const;

  SharedFileStore(std::filesystem::path root, std::string writer, SharedFileStoreOptions options);

 private:
  [[nodiscard]] WriteLockSettings lock_settings() const noexcept;
  [[nodiscard]] qvr::platform::FileSystem& fs() const noexcept { return *options_.file_system; }
  // Sweeps the folder of `object_file` when its interval has passed (see the header comment).
  void sweep_leftovers_if_due(const std::filesystem::path& object_file);
  // `create_objects` for the objects at `slice` (indexes into `objects`, in path order), each
  // result into `out`.
  void create_slice(std::span<const NewObject> objects, std::span<const std::size_t> slice,
                    std::vector<CreateResult>& out);

  std::filesystem::path root_;
  std::string writer_;
  SharedFileStoreOptions options_;
  std::mutex sweep_mutex_;
  /// When each folder was last swept; folders whose interval has passed are forgotten as it grows.
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> last_sweep_;
};

/// The error for a failed file operation on `path` with the system error `err`: NotFound with the
/// path for ENOENT, else Generic of "SharedFileStore" with "{path}: {system text}".
[[nodiscard]] ObjectStoreError store_io_error(const std::filesystem::path& path, int err);
/// The Generic error of "SharedFileStore" with `message`.
[[nodiscard]] ObjectStoreError shared_store_error(std::string message);

/// Replaces `target` with `bytes` through a temporary file beside it (see the header comment),
/// creating the folders it needs. Fails when a rename refused for permission still fails after 5 s
/// of retries every 5 ms; the target then keeps its content and no temporary file remains. The one
/// failure after the target was replaced is the flush of its folder: reported, since the write is
/// then not known to be durable. Blocks the calling thread.
/// `file_system` null: the machine's own.
[[nodiscard]] std::expected<void, ObjectStoreError> write_via_temp_file(
    const std::filesystem::path& target, std::string_view bytes, const qvr::platform::Clock& clock,
    const WriteHooks& hooks = {}, qvr::platform::FileSystem* file_system = nullptr);

}  // namespace tabrix::store
