#pragma once
// The object store: the one interface behind which every stored object lies (the in-memory store,
// the shared file store, the tenant router in front of several stores, the fault-injecting
// decorator). An object is a whole byte string under an `ObjectPath`; it is written and read whole.
//
// The interface is synchronous: a call blocks its thread until the store has answered (for a file
// store: file I/O, flushes, and for conditional puts waiting for the object's write lock). The
// asynchronous document store runs each call as one job on the runtime's blocking pool.
//
// Every implementation is safe to call from many threads at once.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tabrix-store/object_path.hpp"

namespace tabrix::store {

/// The error of an object store. Conditional writes are refused with their own kinds so that the
/// document store can tell a lost race from a failure.
struct ObjectStoreError {
  enum class Kind : std::uint8_t {
    Generic,        ///< any failure without a kind of its own; `store` names the store
    NotFound,       ///< no object at `path`
    AlreadyExists,  ///< a create-only write found an object at `path`
    Precondition,   ///< an update-if-version found `path` absent or at another version
    NotModified,    ///< a conditional get found the object unchanged
    Join,           ///< the job that ran the call did not complete
  };

  Kind kind = Kind::Generic;
  /// The store that failed (Generic), e.g. "SharedFileStore".
  std::string store;
  /// The object or file concerned (every kind but Generic and Join).
  std::string path;
  /// What happened: a fixed message, or the system's error text.
  std::string message;

  [[nodiscard]] static ObjectStoreError generic(std::string store, std::string message);
  [[nodiscard]] static ObjectStoreError not_found(std::string path, std::string message);
  [[nodiscard]] static ObjectStoreError already_exists(std::string path, std::string message);
  [[nodiscard]] static ObjectStoreError precondition(std::string path, std::string message);
  [[nodiscard]] static ObjectStoreError not_modified(std::string path);
  [[nodiscard]] static ObjectStoreError join(std::string message);

  /// Generic and Join: the message alone; the others: "{path}: {message}".
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const ObjectStoreError&, const ObjectStoreError&) = default;
};

/// The version an object is written against by `PutMode::update`.
struct UpdateVersion {
  std::optional<std::string> e_tag;
  std::optional<std::string> version;
  friend bool operator==(const UpdateVersion&, const UpdateVersion&) = default;
};

/// How a put treats an object already at its path.
struct PutMode {
  struct Overwrite {
    friend bool operator==(const Overwrite&, const Overwrite&) = default;
  };
  struct Create {
    friend bool operator==(const Create&, const Create&) = default;
  };
  /// Writes only if the stored object still has this version; an absent object, or a condition
  /// without an e-tag, never matches.
  using Update = UpdateVersion;

  std::variant<Overwrite, Create, Update> how;

  [[nodiscard]] static PutMode overwrite() { return {Overwrite{}}; }
  [[nodiscard]] static PutMode create() { return {Create{}}; }
  [[nodiscard]] static PutMode update(UpdateVersion version) { return {std::move(version)}; }
};

/// What a successful put reports about the object as now stored.
struct PutResult {
  std::optional<std::string> e_tag;
  std::optional<std::string> version;
};

/// One object as a get or a listing describes it.
struct ObjectMeta {
  ObjectPath location;
  std::chrono::system_clock::time_point last_modified;
  std::uint64_t size = 0;
  /// Set by gets; listings leave both out.
  std::optional<std::string> e_tag;
  std::optional<std::string> version;
};

struct GetOptions {
  /// Answer NotModified instead of the content when the object's e-tag equals this.
  std::optional<std::string> if_none_match;
  /// False for a reader that checks the content itself (a file named with its checksum): a store
  /// that works its e-tag out of the content may then leave it out, which saves a pass over it.
  bool e_tag = true;
};

struct GetResult {
  ObjectMeta meta;
  std::string bytes;
};

/// One level of a listing with the delimiter "/".
struct ListResult {
  /// The folders directly under the prefix, as paths.
  std::vector<ObjectPath> common_prefixes;
  /// The objects directly under the prefix.
  std::vector<ObjectMeta> objects;
};

/// Whether a copy or rename may replace an object at its target.
enum class CopyMode : std::uint8_t { Overwrite, Create };

using DeleteResult = std::expected<ObjectPath, ObjectStoreError>;

/// One object of `ObjectStore::create_objects`; the bytes are borrowed for the call.
struct NewObject {
  ObjectPath path;
  std::string_view bytes;
};

using CreateResult = std::expected<PutResult, ObjectStoreError>;

/// How many times the base form of `ObjectStore::append_lines` reads and writes before it gives up.
inline constexpr int append_attempts = 8;

class ObjectStore {
 public:
  virtual ~ObjectStore();

  /// Stores `bytes` whole under `path`, as `mode` allows. Create refuses a present object with
  /// AlreadyExists; update refuses an absent or changed one with Precondition. A failed put leaves
  /// the stored object as it was.
  virtual std::expected<PutResult, ObjectStoreError> put(const ObjectPath& path, std::string_view bytes,
                                                         const PutMode& mode) = 0;

  /// Creates each of `objects` as a create-only `put` of it would, and gives one result per object
  /// in input order: a present object is AlreadyExists, and one object's failure does not stop the
  /// others. Each object that is created is as durable as its own create would have made it once
  /// the call returns. The base form puts each in turn through this store's own `put` (which is
  /// what a decorator that changes puts keeps); a store may instead make the objects durable
  /// together.
  virtual std::vector<CreateResult> create_objects(std::span<const NewObject> objects);

  /// The whole object with its metadata; NotFound when absent, NotModified as `options` asks.
  virtual std::expected<GetResult, ObjectStoreError> get(const ObjectPath& path,
                                                         const GetOptions& options) = 0;

  /// Deletes each path in turn and gives one result per input item, in input order: the deleted
  /// path, or the error (NotFound for an absent object). An error item of the input is passed on
  /// unchanged; a failed path does not stop the ones after it.
  virtual std::vector<DeleteResult> delete_stream(std::vector<DeleteResult> paths) = 0;

  /// Every object under `prefix` at any depth (the whole store for the root path).
  virtual std::expected<std::vector<ObjectMeta>, ObjectStoreError> list(const ObjectPath& prefix) = 0;

  /// `list`, keeping only objects whose path sorts strictly after `offset` (byte-wise).
  virtual std::expected<std::vector<ObjectMeta>, ObjectStoreError> list_with_offset(
      const ObjectPath& prefix, const ObjectPath& offset);

  /// The objects and folders directly under `prefix`.
  virtual std::expected<ListResult, ObjectStoreError> list_with_delimiter(const ObjectPath& prefix) = 0;

  /// Copies the object at `from` to `to`; CopyMode::Create refuses a present target with
  /// AlreadyExists. NotFound when `from` is absent.
  virtual std::expected<void, ObjectStoreError> copy(const ObjectPath& from, const ObjectPath& to,
                                                     CopyMode mode) = 0;

  /// `copy`, then the delete of `from` when the copy succeeded; both through this store's own
  /// operations, so a decorator or router sees them as a copy and a delete.
  virtual std::expected<void, ObjectStoreError> rename(const ObjectPath& from, const ObjectPath& to,
                                                       CopyMode mode);

  /// Removes what writers that stopped mid-write left under `prefix`, at any depth: the store's
  /// own private files last modified more than `age` ago and its lock files whose holder has
  /// stopped. Objects are never touched. Gives how many files went. A store whose writes leave
  /// nothing behind (the base form) removes nothing and gives 0.
  virtual std::expected<std::uint64_t, ObjectStoreError> remove_leftovers(const ObjectPath& prefix,
                                                                          std::chrono::seconds age);

  /// Adds `lines` (text ending with a line feed; empty adds nothing) after the object's bytes,
  /// creating the object when absent, without writing back what is already there: a log that
  /// grows by appends costs each append its own lines, not the whole file. Appends to one path
  /// from any number of threads and processes each land whole, one after another, and none is
  /// lost; a conditional put of the same path meanwhile sees the appended bytes as a change.
  /// An append that stopped midway (a killed process, a machine turned off) can leave a tail
  /// without a final line feed; the next append cuts that tail off before it adds its lines, so
  /// the object reads as whole lines of appends followed by at most one such tail. An overwrite
  /// and an append of one path come one after the other, in either order: an overwrite replaces
  /// the lines appended before it, and an append that returned after an overwrite did is in the
  /// object behind the overwrite's bytes. Invalid: `lines` not
  /// ending with a line feed (Generic).
  ///
  /// The base form reads the object and writes it back with the lines added, create-only when it
  /// is absent and else against the version read, and reads again when another writer came in
  /// between, for at most `append_attempts` attempts, then Precondition.
  virtual std::expected<void, ObjectStoreError> append_lines(const ObjectPath& path, std::string_view lines);

  /// The store's display form, e.g. "SharedFileStore(/data/documents)".
  [[nodiscard]] virtual std::string display() const = 0;

  // Forms built on the operations above.

  /// `get` without conditions.
  std::expected<GetResult, ObjectStoreError> get(const ObjectPath& path);
  /// Deletes one object; NotFound when it is absent.
  std::expected<void, ObjectStoreError> delete_object(const ObjectPath& path);
  /// The folders directly under `prefix` (the common prefixes of `list_with_delimiter`).
  std::expected<std::vector<ObjectPath>, ObjectStoreError> list_subdirectories(const ObjectPath& prefix);
};

// For the stores' own forms of `append_lines`.

/// The length of the whole lines at the start of `bytes`: up to and with its last line feed (0
/// when there is none). What lies after it is the tail an append that stopped midway left.
[[nodiscard]] std::size_t whole_lines_size(std::string_view bytes) noexcept;

/// `append_lines`'s refusal of `lines` that do not end with a line feed, named for `store`.
[[nodiscard]] std::expected<void, ObjectStoreError> check_appended_lines(std::string_view store,
                                                                         std::string_view lines);

}  // namespace tabrix::store
