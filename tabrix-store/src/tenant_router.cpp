/*
 * Sends each store call to the object store mounted for the tenant named by the first path
 * segment, or to the default store when there is no such tenant or mount. Single-path calls go
 * through route, while batch calls split their items by store and put the results back in input
 * order. The mount table is shared between threads under mutex_, which is held for table access
 * and not while a store does its work.
 */
#include "tabrix-store/tenant_router.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <utility>

namespace tabrix::store {

// The default store must not be null: calls that match no mount go to it unchecked.
TenantRouter::TenantRouter(std::shared_ptr<ObjectStore> default_store) : default_(std::move(default_store)) {}

void TenantRouter::mount(std::uint64_t tenant, std::shared_ptr<ObjectStore> store) {
  std::shared_ptr<ObjectStore> replaced;
  std::unique_lock lock(mutex_);
  auto& slot = mounts_[tenant];
  replaced = std::exchange(slot, std::move(store));
  lock.unlock();  // the replaced store ends outside the lock
}

// Does nothing for a tenant without a mount. As in mount, the removed pointer outlives the lock,
// so a store's destructor does not run under it.
void TenantRouter::unmount(std::uint64_t tenant) {
  std::shared_ptr<ObjectStore> removed;
  std::unique_lock lock(mutex_);
  if (auto it = mounts_.find(tenant); it != mounts_.end()) {
    removed = std::move(it->second);
    mounts_.erase(it);
  }
  lock.unlock();
}

// The list is a snapshot in no particular order.
std::vector<std::uint64_t> TenantRouter::mounted_tenants() const {
  std::shared_lock lock(mutex_);
  std::vector<std::uint64_t> out;
  out.reserve(mounts_.size());
  for (const auto& [tenant, store] : mounts_) out.push_back(tenant);
  return out;
}

std::string TenantRouter::tenant_folder(std::uint64_t tenant) { return fmt::format("u{}", tenant); }

// For "u42/a" the first segment is "u42" and the digits build 4, then 4 * 10 + 2 = 42. Leading
// zeros and one plus sign are accepted, so "u042" and "u+42" also give 42.
std::optional<std::uint64_t> TenantRouter::tenant_of(std::string_view path) noexcept {
  std::string_view first = path.substr(0, path.find('/'));
  if (first.size() < 2 || first[0] != 'u') return std::nullopt;
  std::string_view digits = first.substr(1);
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    // A number above 18446744073709551615 names no tenant instead of wrapping round to another
    // tenant's number.
    if (__builtin_mul_overflow(n, 10u, &n) || __builtin_add_overflow(n, static_cast<unsigned>(c - '0'), &n))
      return std::nullopt;
  }
  return n;
}

// Returns an owning pointer, so a store unmounted during a call lives until that call ends.
std::shared_ptr<ObjectStore> TenantRouter::route(const ObjectPath& path) const {
  auto tenant = tenant_of(path.as_str());
  if (!tenant) return default_;
  std::shared_lock lock(mutex_);
  auto it = mounts_.find(*tenant);
  return it != mounts_.end() ? it->second : default_;
}

std::expected<PutResult, ObjectStoreError> TenantRouter::put(const ObjectPath& path, std::string_view bytes,
                                                             const PutMode& mode) {
  return route(path)->put(path, bytes, mode);
}

std::vector<CreateResult> TenantRouter::create_objects(std::span<const NewObject> objects) {
  // Groups the input indexes by store, in order of first use. Tenants mounted on the same store
  // object share one batch.
  std::vector<std::pair<std::shared_ptr<ObjectStore>, std::vector<std::size_t>>> by_store;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    std::shared_ptr<ObjectStore> store = route(objects[i].path);
    auto at = std::ranges::find(by_store, store, &decltype(by_store)::value_type::first);
    if (at == by_store.end()) at = by_store.insert(by_store.end(), {std::move(store), {}});
    at->second.push_back(i);
  }
  // With a single store the caller's span goes on uncopied. Empty input forms no group and falls
  // through to an empty result.
  if (by_store.size() == 1) return by_store.front().first->create_objects(objects);
  // Every slot starts as an error, so a store that returns too few results leaves errors for the
  // rest.
  std::vector<CreateResult> out(objects.size(),
                                std::unexpected(ObjectStoreError::generic("SharedFileStore", "create produced no result")));
  for (const auto& [store, items] : by_store) {
    std::vector<NewObject> own;
    own.reserve(items.size());
    for (std::size_t i : items) own.push_back(objects[i]);
    std::vector<CreateResult> results = store->create_objects(own);
    // If objects 0 and 2 belong to one store, its second result (k = 1) lands in out[2].
    for (std::size_t k = 0; k < items.size() && k < results.size(); ++k) out[items[k]] = std::move(results[k]);
  }
  return out;
}

std::expected<void, ObjectStoreError> TenantRouter::append_lines(const ObjectPath& path, std::string_view lines) {
  return route(path)->append_lines(path, lines);
}

std::expected<GetResult, ObjectStoreError> TenantRouter::get(const ObjectPath& path, const GetOptions& options) {
  return route(path)->get(path, options);
}

std::vector<DeleteResult> TenantRouter::delete_stream(std::vector<DeleteResult> paths) {
  // One copy of the mounts for the whole call: later mounts and unmounts do not reach it.
  std::unordered_map<std::uint64_t, std::shared_ptr<ObjectStore>> mounts;
  {
    std::shared_lock lock(mutex_);
    mounts = mounts_;
  }
  for (auto& item : paths) {
    // An entry that arrives as an error keeps its place and reaches no store.
    if (!item) continue;
    std::shared_ptr<ObjectStore> store = default_;
    if (auto tenant = tenant_of(item->as_str())) {
      if (auto it = mounts.find(*tenant); it != mounts.end()) store = it->second;
    }
    std::vector<DeleteResult> one;
    one.emplace_back(std::move(*item));
    auto results = store->delete_stream(std::move(one));
    if (results.empty())
      item = std::unexpected(ObjectStoreError::generic("SharedFileStore", "delete produced no result"));
    else
      item = std::move(results.front());
  }
  return paths;
}

std::expected<std::vector<ObjectMeta>, ObjectStoreError> TenantRouter::list(const ObjectPath& prefix) {
  return route(prefix)->list(prefix);
}

std::expected<std::uint64_t, ObjectStoreError> TenantRouter::remove_leftovers(const ObjectPath& prefix,
                                                                              std::chrono::seconds age) {
  return route(prefix)->remove_leftovers(prefix, age);
}

std::expected<std::vector<ObjectMeta>, ObjectStoreError> TenantRouter::list_with_offset(const ObjectPath& prefix,
                                                                                        const ObjectPath& offset) {
  // The qualified call runs the base class version on this router rather than forwarding to a
  // routed store.
  return ObjectStore::list_with_offset(prefix, offset);
}

std::expected<ListResult, ObjectStoreError> TenantRouter::list_with_delimiter(const ObjectPath& prefix) {
  if (!prefix.empty()) return route(prefix)->list_with_delimiter(prefix);
  auto listed = default_->list_with_delimiter(prefix);
  if (!listed) return listed;
  // The root shows every mounted tenant as a folder, whatever the default store holds.
  const std::size_t own = listed->common_prefixes.size();
  for (std::uint64_t tenant : mounted_tenants()) {
    ObjectPath folder = ObjectPath::from_text(tenant_folder(tenant));
    auto end = listed->common_prefixes.begin() + static_cast<std::ptrdiff_t>(own);
    // Only the default store's own folders are searched, since mounted tenants are already
    // distinct. With "u1" and "x" listed and tenants 1 and 2 mounted, only "u2" is added. The end
    // iterator is rebuilt on each pass because push_back may reallocate.
    if (std::find(listed->common_prefixes.begin(), end, folder) == end) listed->common_prefixes.push_back(std::move(folder));
  }
  return listed;
}

std::expected<void, ObjectStoreError> TenantRouter::copy(const ObjectPath& from, const ObjectPath& to, CopyMode mode) {
  return route(from)->copy(from, to, mode);
}

std::string TenantRouter::display() const {
  std::shared_lock lock(mutex_);
  return fmt::format("TenantRouter({} mounts)", mounts_.size());
}

}  // namespace tabrix::store
