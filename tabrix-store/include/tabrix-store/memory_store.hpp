#pragma once
// The in-memory object store: the store of the "memory" document store, and the reference that
// the other stores' contract tests run against. Objects live as long as the store.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "tabrix-store/object_store.hpp"

namespace qvr::platform {
class Clock;
}

namespace tabrix::store {

/// E-tags are the decimal text of a counter that every write advances (never reused within a
/// store), so a rewrite with the same bytes is a new version; versions are absent. Conditional
/// writes compare and write under one mutex. Last-modified times are read from the store's clock.
class InMemoryStore final : public ObjectStore {
 public:
  /// On the machine's clocks.
  InMemoryStore();
  explicit InMemoryStore(std::shared_ptr<const qvr::platform::Clock> clock);

  std::expected<PutResult, ObjectStoreError> put(const ObjectPath& path, std::string_view bytes,
                                                 const PutMode& mode) override;
  std::expected<void, ObjectStoreError> append_lines(const ObjectPath& path, std::string_view lines) override;
  using ObjectStore::get;
  std::expected<GetResult, ObjectStoreError> get(const ObjectPath& path, const GetOptions& options) override;
  std::vector<DeleteResult> delete_stream(std::vector<DeleteResult> paths) override;
  std::expected<std::vector<ObjectMeta>, ObjectStoreError> list(const ObjectPath& prefix) override;
  std::expected<ListResult, ObjectStoreError> list_with_delimiter(const ObjectPath& prefix) override;
  std::expected<void, ObjectStoreError> copy(const ObjectPath& from, const ObjectPath& to,
                                             CopyMode mode) override;
  /// "InMemoryStore"
  [[nodiscard]] std::string display() const override;

 private:
  struct Entry {
    std::string bytes;
    std::string e_tag;
    std::chrono::system_clock::time_point last_modified;
  };
  std::string next_etag_locked();

  std::shared_ptr<const qvr::platform::Clock> clock_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry> objects_;
  std::uint64_t counter_ = 0;
};

}  // namespace tabrix::store
