#pragma once
// The document store handle: how the engine, the API and the desktop reach the objects of a
// library's store. A handle is of one of two kinds: "routed" (the tenant router in front of shared
// file stores, where an object's version is the content e-tag of its bytes) or "memory" (an
// in-memory store, whose own e-tags and versions are passed through).
//
// Every operation is a coroutine that turns the caller's document path into an object path
// (`ObjectPath::from_text`, so no text can reach outside a store's root), runs the one object store
// call on the blocking pool, and maps the answer: an absent object is an answer, not an error; every
// read and write reports the object's `ObjectVersion` by the rule of the kind (`put_result_etag`);
// a create-only write that finds an object fails with AlreadyExists and an update that finds the
// object absent or changed with Conflict, both naming the caller's path as given; any other
// failure is carried whole as ObjectStore. A failure of the blocking pool itself comes as the
// object store's Join error.
//
// The store never retries, caches or logs. A caller that stops awaiting abandons only the wait: a
// call handed to the pool runs to its end.
//
// A handle is cheap to copy; copies share the object store (and so every object) and the pool.
// It never changes after construction and is safe to use from many coroutines at once. The
// handle must outlive each operation's coroutine (await operations directly). Paths are taken by
// value, so a temporary text may be passed.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tabrix-store/object_store.hpp"
#include "tabrix-store/object_version.hpp"
#include "tabrix-store/store_error.hpp"

namespace qvr::platform {
class BlockingPool;
}

namespace tabrix::store {

class TenantRouter;

template <class T>
using StoreResult = std::expected<T, StoreError>;

/// An existing object read whole.
struct StoredObject {
  std::string bytes;
  ObjectVersion version;
  friend bool operator==(const StoredObject&, const StoredObject&) = default;
};

/// What `get_object_if_changed` found.
struct ConditionalRead {
  /// The object still has the e-tag the caller holds.
  struct NotModified {
    friend bool operator==(const NotModified&, const NotModified&) = default;
  };
  /// No object at the path.
  struct Missing {
    friend bool operator==(const Missing&, const Missing&) = default;
  };
  /// The object, read whole, with its version.
  struct Modified {
    StoredObject object;
    friend bool operator==(const Modified&, const Modified&) = default;
  };
  std::variant<NotModified, Missing, Modified> outcome;
};

/// One listed object.
struct ObjectEntry {
  /// The object path as the store lists it (already in object path form: hand it back with
  /// `ObjectPath::parse`, never as a document path, which would encode its "%" again).
  std::string path;
  std::uint64_t size = 0;
  std::chrono::system_clock::time_point last_modified;
};

/// How `put_object_with_mode` treats an object already at the path.
using WriteMode = PutMode;

/// One document of `DocumentStore::create_objects`.
struct NewDocument {
  std::string path;
  std::string bytes;
};

class DocumentStore {
 public:
  /// The "routed" store over `router`, running its calls on `pool`.
  [[nodiscard]] static DocumentStore routed(std::shared_ptr<TenantRouter> router,
                                            std::shared_ptr<qvr::platform::BlockingPool> pool);
  /// The "memory" store over a new, empty in-memory store of its own (sharing nothing with any
  /// other call's), running its calls on `pool`.
  [[nodiscard]] static DocumentStore memory(std::shared_ptr<qvr::platform::BlockingPool> pool);
  /// The "memory" store over `store`, whose own e-tags and versions are passed through: for tests
  /// whose store decorates an in-memory one (one that reports no versions, for instance).
  [[nodiscard]] static DocumentStore memory_over(std::shared_ptr<ObjectStore> store,
                                                 std::shared_ptr<qvr::platform::BlockingPool> pool);

  /// "routed" or "memory".
  [[nodiscard]] const std::string& name() const noexcept { return name_; }
  [[nodiscard]] StoreKind kind() const noexcept { return kind_; }
  [[nodiscard]] const std::shared_ptr<ObjectStore>& store() const noexcept { return store_; }
  [[nodiscard]] const std::shared_ptr<qvr::platform::BlockingPool>& pool() const noexcept { return pool_; }

  /// The whole object with its version; nothing when absent.
  [[nodiscard]] boost::asio::awaitable<StoreResult<std::optional<StoredObject>>> get_object(std::string path) const;
  /// The whole object's bytes alone, for a reader that checks them itself (a file a manifest names
  /// with its checksum): no version is worked out of them. Nothing when absent.
  [[nodiscard]] boost::asio::awaitable<StoreResult<std::optional<std::string>>> get_object_bytes(std::string path) const;
  /// `get_object_bytes` of each path, cut into parts as `create_objects` cuts its documents (each
  /// part one job of the pool, the parts at once): one result per path in input order, each as its
  /// own read would give it; a failure of the pool itself is the Join error of its part's paths. For
  /// a reader of many small objects, most of them absent, whom one job per object would cost more
  /// than the reads.
  [[nodiscard]] boost::asio::awaitable<std::vector<StoreResult<std::optional<std::string>>>> get_objects_bytes(
      std::vector<std::string> paths) const;

  /// The object only when its e-tag differs from `known_e_tag`. Routed: the object is read whole and
  /// its content e-tag compared; memory: the in-memory store answers the condition itself.
  [[nodiscard]] boost::asio::awaitable<StoreResult<ConditionalRead>> get_object_if_changed(
      std::string path, std::optional<std::string> known_e_tag) const;

  /// Writes `bytes` whole as `mode` allows and gives the new version.
  [[nodiscard]] boost::asio::awaitable<StoreResult<ObjectVersion>> put_object_with_mode(std::string path,
                                                                                       std::string bytes,
                                                                                       WriteMode mode) const;
  /// Last writer wins.
  [[nodiscard]] boost::asio::awaitable<StoreResult<ObjectVersion>> put_object(std::string path,
                                                                             std::string bytes) const;
  /// Only when nothing is at the path; else AlreadyExists.
  [[nodiscard]] boost::asio::awaitable<StoreResult<ObjectVersion>> create_object(std::string path,
                                                                                std::string bytes) const;
  /// `create_object` of each document, through the object store's many-object create
  /// (`ObjectStore::create_objects`, which may make them durable together): the documents are cut
  /// into parts of at least 128 in input order, at most 8 parts, each part one call of the store as
  /// one job of the pool, the parts at once. One result per document in input order, each as its
  /// own create would give it (a path given twice is created once: the later one is AlreadyExists
  /// within a part, either one across parts); a failure of the pool itself is the Join error of
  /// its part's documents.
  [[nodiscard]] boost::asio::awaitable<std::vector<StoreResult<ObjectVersion>>> create_objects(
      std::vector<NewDocument> documents) const;
  /// Only when the object still has `expected`; else Conflict (also for an absent object and, on
  /// the routed kind, for a version without an e-tag).
  [[nodiscard]] boost::asio::awaitable<StoreResult<ObjectVersion>> update_object(std::string path, std::string bytes,
                                                                                const ObjectVersion& expected) const;

  /// Adds `lines` (ending with a line feed) after the object's bytes, creating it when absent
  /// (`ObjectStore::append_lines`: the bytes already there are not written again, appends from any
  /// number of writers each land whole). Conflict when the object kept changing under the base
  /// form's attempts; no version is given, since working one out would read the whole object.
  [[nodiscard]] boost::asio::awaitable<StoreResult<void>> append_lines(std::string path, std::string lines) const;
  /// Deletes one object; an absent one counts as deleted.
  [[nodiscard]] boost::asio::awaitable<StoreResult<void>> delete_object(std::string path) const;
  /// Deletes each path in order in one call of the object store (none for an empty list); absent
  /// objects count as deleted. The first other failure ends the operation: objects deleted before
  /// it stay deleted.
  [[nodiscard]] boost::asio::awaitable<StoreResult<void>> delete_objects(std::vector<std::string> paths) const;
  /// As above for paths already in object path form (from a listing).
  [[nodiscard]] boost::asio::awaitable<StoreResult<void>> delete_objects(std::vector<ObjectPath> paths) const;

  /// Every object under `prefix` at any depth (whole segments: "u7/a" does not list "u7/ab/x"), in
  /// the object store's order; the store's own files never appear. All or nothing.
  [[nodiscard]] boost::asio::awaitable<StoreResult<std::vector<ObjectEntry>>> list_objects(std::string prefix) const;
  [[nodiscard]] boost::asio::awaitable<StoreResult<std::vector<ObjectEntry>>> list_objects(ObjectPath prefix) const;

  /// The folders directly under `prefix`, as object paths (routed like every listing: a mounted
  /// tenant's prefix lists that tenant's store).
  [[nodiscard]] boost::asio::awaitable<StoreResult<std::vector<ObjectPath>>> list_subdirectories(
      std::string prefix) const;

  /// Deletes what `list_objects` finds under `prefix` and gives how many it listed (objects that
  /// vanished meanwhile included). Objects written under the prefix after the listing stay.
  [[nodiscard]] boost::asio::awaitable<StoreResult<std::uint64_t>> delete_prefix(std::string prefix) const;

  /// What writers that stopped mid-write left under `prefix` (`ObjectStore::remove_leftovers`):
  /// private files older than `age`, lock files of stopped holders. Gives how many went.
  [[nodiscard]] boost::asio::awaitable<StoreResult<std::uint64_t>> remove_leftovers(std::string prefix,
                                                                                  std::chrono::seconds age) const;

 private:
  DocumentStore(std::string name, std::shared_ptr<ObjectStore> store, StoreKind kind,
                std::shared_ptr<qvr::platform::BlockingPool> pool);

  std::string name_;
  std::shared_ptr<ObjectStore> store_;
  StoreKind kind_;
  std::shared_ptr<qvr::platform::BlockingPool> pool_;
};

}  // namespace tabrix::store
