#pragma once
// The tenant router: one object store in front of a default store and one mounted store per
// tenant. The first segment of a path names the tenant ("u7/catalog.json" is tenant 7's); a path of
// a mounted tenant goes to that tenant's store, every other path to the default store. Paths are
// handed on unchanged, so a mounted store keeps "u<n>/" under its own root.
//
// Mounts change at any time; each operation routes with the mounts of the moment it runs and holds
// the chosen store's handle until it ends, so a store unmounted meanwhile stays alive for it. The
// mounts table's lock covers the lookup only, never a store's work.

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tabrix-store/object_store.hpp"

namespace tabrix::store {

class TenantRouter final : public ObjectStore {
 public:
  /// A router with no mounts; `default_store` answers every path and is never replaced.
  explicit TenantRouter(std::shared_ptr<ObjectStore> default_store);

  /// Sends tenant `tenant`'s paths to `store`, replacing a store mounted before.
  void mount(std::uint64_t tenant, std::shared_ptr<ObjectStore> store);
  /// Sends tenant `tenant`'s paths to the default store again; no error when it is not mounted.
  void unmount(std::uint64_t tenant);
  /// The mounted tenants, in no defined order.
  [[nodiscard]] std::vector<std::uint64_t> mounted_tenants() const;

  /// The tenant a path names: its first segment is "u", one optional "+", and one or more decimal
  /// digits (leading zeros allowed) of a value that fits 64 bits. "u007" and "u+7" are tenant 7;
  /// "U7", "u7x", "u-7", "u", "u+" name none.
  [[nodiscard]] static std::optional<std::uint64_t> tenant_of(std::string_view path) noexcept;
  /// "u{tenant}", the name of the folder that holds a tenant's paths, as `tenant_of` reads it.
  [[nodiscard]] static std::string tenant_folder(std::uint64_t tenant);
  /// The store that owns `path`.
  [[nodiscard]] std::shared_ptr<ObjectStore> route(const ObjectPath& path) const;

  /// Routed by the path.
  std::expected<PutResult, ObjectStoreError> put(const ObjectPath& path, std::string_view bytes,
                                                 const PutMode& mode) override;
  std::expected<void, ObjectStoreError> append_lines(const ObjectPath& path, std::string_view lines) override;
  /// The objects that route to one store go to it in one call, in their input order.
  std::vector<CreateResult> create_objects(std::span<const NewObject> objects) override;
  using ObjectStore::get;
  std::expected<GetResult, ObjectStoreError> get(const ObjectPath& path, const GetOptions& options) override;
  /// Each path routed on its own, with the mounts as they were when the call began; one path at
  /// a time. A store that gives no result for a path yields the Generic error "delete produced no
  /// result" for it.
  std::vector<DeleteResult> delete_stream(std::vector<DeleteResult> paths) override;
  /// Routed by the prefix; the root prefix lists the default store alone.
  std::expected<std::vector<ObjectMeta>, ObjectStoreError> list(const ObjectPath& prefix) override;
  std::expected<std::vector<ObjectMeta>, ObjectStoreError> list_with_offset(
      const ObjectPath& prefix, const ObjectPath& offset) override;
  /// Routed by the prefix. At the root: the default store's listing, with "u<t>" appended to the
  /// common prefixes for every mounted tenant t it does not already show.
  std::expected<ListResult, ObjectStoreError> list_with_delimiter(const ObjectPath& prefix) override;
  /// Done by the store of `from` alone; `to` is handed to that store even when it names another
  /// tenant.
  std::expected<void, ObjectStoreError> copy(const ObjectPath& from, const ObjectPath& to,
                                             CopyMode mode) override;
  /// Routed by the prefix; the root prefix sweeps the default store alone.
  std::expected<std::uint64_t, ObjectStoreError> remove_leftovers(const ObjectPath& prefix,
                                                                  std::chrono::seconds age) override;
  /// "TenantRouter({n} mounts)"
  [[nodiscard]] std::string display() const override;

 private:
  std::shared_ptr<ObjectStore> default_;
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::uint64_t, std::shared_ptr<ObjectStore>> mounts_;
};

}  // namespace tabrix::store
