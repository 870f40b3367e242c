#pragma once
// The base of object stores that decorate another one (the fault-injecting store, the racing and
// counting stores of tests): every operation goes to the inner store unchanged, so a decorator
// overrides only the operations it changes and cannot forget to pass on one that the interface
// gains later.

#include <memory>
#include <string>

#include "tabrix-store/object_store.hpp"

namespace tabrix::store {

class ForwardingStore : public ObjectStore {
 public:
  /// Passes every operation to `inner`, which it shares; `name` heads the display form.
  ForwardingStore(std::string name, std::shared_ptr<ObjectStore> inner);

  std::expected<PutResult, ObjectStoreError> put(const ObjectPath& path, std::string_view bytes,
                                                 const PutMode& mode) override;
  using ObjectStore::get;
  std::expected<GetResult, ObjectStoreError> get(const ObjectPath& path, const GetOptions& options) override;
  std::vector<DeleteResult> delete_stream(std::vector<DeleteResult> paths) override;
  std::expected<std::vector<ObjectMeta>, ObjectStoreError> list(const ObjectPath& prefix) override;
  std::expected<std::vector<ObjectMeta>, ObjectStoreError> list_with_offset(
      const ObjectPath& prefix, const ObjectPath& offset) override;
  std::expected<ListResult, ObjectStoreError> list_with_delimiter(const ObjectPath& prefix) override;
  std::expected<void, ObjectStoreError> copy(const ObjectPath& from, const ObjectPath& to,
                                             CopyMode mode) override;
  std::expected<std::uint64_t, ObjectStoreError> remove_leftovers(const ObjectPath& prefix,
                                                                  std::chrono::seconds age) override;
  std::expected<void, ObjectStoreError> append_lines(const ObjectPath& path, std::string_view lines) override;
  // `rename` is deliberately not passed on: it stays a copy and a delete through this store, so a
  // decorator that changes copies or deletes sees the two halves of every rename. Nor is
  // `create_objects`: it stays one create-only put each through this store, for the same reason.

  /// "{name}({inner's display form})"
  [[nodiscard]] std::string display() const override;

 protected:
  /// The store every operation goes to; lives as long as this one.
  [[nodiscard]] ObjectStore& inner() const noexcept { return *inner_; }

 private:
  std::string name_;
  std::shared_ptr<ObjectStore> inner_;
};

}  // namespace tabrix::store
