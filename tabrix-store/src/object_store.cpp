#include "tabrix-store/object_store.hpp"

#include <fmt/format.h>

namespace tabrix::store {

ObjectStoreError ObjectStoreError::generic(std::string store, std::string message) {
  return {Kind::Generic, std::move(store), {}, std::move(message)};
}
ObjectStoreError ObjectStoreError::not_found(std::string path, std::string message) {
  return {Kind::NotFound, {}, std::move(path), std::move(message)};
}
ObjectStoreError ObjectStoreError::already_exists(std::string path, std::string message) {
  return {Kind::AlreadyExists, {}, std::move(path), std::move(message)};
}
ObjectStoreError ObjectStoreError::precondition(std::string path, std::string message) {
  return {Kind::Precondition, {}, std::move(path), std::move(message)};
}
ObjectStoreError ObjectStoreError::not_modified(std::string path) {
  return {Kind::NotModified, {}, std::move(path), "the object has not changed"};
}
ObjectStoreError ObjectStoreError::join(std::string message) {
  return {Kind::Join, {}, {}, std::move(message)};
}

std::string ObjectStoreError::to_string() const {
  if (kind == Kind::Generic || kind == Kind::Join) return message;
  return fmt::format("{}: {}", path, message);
}

ObjectStore::~ObjectStore() = default;

std::expected<std::vector<ObjectMeta>, ObjectStoreError> ObjectStore::list_with_offset(
    const ObjectPath& prefix, const ObjectPath& offset) {
  auto all = list(prefix);
  if (!all) return all;
  std::erase_if(*all, [&](const ObjectMeta& m) { return !(m.location > offset); });
  return all;
}

std::expected<void, ObjectStoreError> ObjectStore::rename(const ObjectPath& from, const ObjectPath& to,
                                                          CopyMode mode) {
  if (auto copied = copy(from, to, mode); !copied) return copied;
  return delete_object(from);
}

std::expected<std::uint64_t, ObjectStoreError> ObjectStore::remove_leftovers(const ObjectPath&, std::chrono::seconds) {
  return 0;
}

std::expected<GetResult, ObjectStoreError> ObjectStore::get(const ObjectPath& path) {
  return get(path, GetOptions{});
}

std::expected<void, ObjectStoreError> ObjectStore::delete_object(const ObjectPath& path) {
  std::vector<DeleteResult> one;
  one.emplace_back(path);
  auto results = delete_stream(std::move(one));
  if (results.empty()) return std::unexpected(ObjectStoreError::generic(display(), "delete produced no result"));
  if (!results.front()) return std::unexpected(std::move(results.front().error()));
  return {};
}

std::expected<std::vector<ObjectPath>, ObjectStoreError> ObjectStore::list_subdirectories(
    const ObjectPath& prefix) {
  auto listed = list_with_delimiter(prefix);
  if (!listed) return std::unexpected(std::move(listed.error()));
  return std::move(listed->common_prefixes);
}

}  // namespace tabrix::store
