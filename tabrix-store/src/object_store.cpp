/*
 * Builds the errors the stores return and supplies default store operations, written in terms of
 * the ones a store implements itself, such as put, get with options, delete_stream, list and copy.
 * The defaults take no lock, so where they need two steps another writer may come in between.
 * append_lines handles that by making its write conditional on what it read and starting over when
 * the condition fails. The line rules sit in two free functions, so that stores with their own
 * append_lines apply the same ones.
 */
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
  // These two kinds carry no path, so the text is the message alone; the store name of a generic
  // error is not part of it.
  if (kind == Kind::Generic || kind == Kind::Join) return message;
  return fmt::format("{}: {}", path, message);
}

ObjectStore::~ObjectStore() = default;

std::expected<std::vector<ObjectMeta>, ObjectStoreError> ObjectStore::list_with_offset(
    const ObjectPath& prefix, const ObjectPath& offset) {
  auto all = list(prefix);
  if (!all) return all;
  // Keeps only paths strictly after the offset in byte order; the offset itself is dropped and
  // need not exist.
  std::erase_if(*all, [&](const ObjectMeta& m) { return !(m.location > offset); });
  return all;
}

std::expected<void, ObjectStoreError> ObjectStore::rename(const ObjectPath& from, const ObjectPath& to,
                                                          CopyMode mode) {
  // The source is deleted only after the copy succeeded. If the delete then fails, its error is
  // returned and the copy stays in place.
  if (auto copied = copy(from, to, mode); !copied) return copied;
  return delete_object(from);
}

std::vector<CreateResult> ObjectStore::create_objects(std::span<const NewObject> objects) {
  std::vector<CreateResult> out;
  out.reserve(objects.size());
  // A failed create fills its own slot, and the objects after it are still tried.
  for (const NewObject& object : objects) out.push_back(put(object.path, object.bytes, PutMode::create()));
  return out;
}

std::expected<std::uint64_t, ObjectStoreError> ObjectStore::remove_leftovers(const ObjectPath&, std::chrono::seconds) {
  return 0;
}

std::expected<void, ObjectStoreError> ObjectStore::append_lines(const ObjectPath& path, std::string_view lines) {
  if (auto checked = check_appended_lines(display(), lines); !checked || lines.empty()) return checked;
  for (int attempt = 0; attempt < append_attempts; ++attempt) {
    auto got = get(path);
    if (!got && got.error().kind != ObjectStoreError::Kind::NotFound) return std::unexpected(std::move(got.error()));
    std::expected<PutResult, ObjectStoreError> put;
    if (!got) {
      // Create mode turns an object that appeared since the get into an error the loop retries,
      // instead of overwriting it.
      put = this->put(path, lines, PutMode::create());
    } else {
      std::string bytes = std::move(got->bytes);
      bytes.resize(whole_lines_size(bytes));
      bytes += lines;
      put = this->put(path, bytes, PutMode::update(UpdateVersion{got->meta.e_tag, got->meta.version}));
    }
    if (put) return {};
    const auto kind = put.error().kind;
    // These two kinds mean another writer got in first, so the object is read again; any other
    // failure ends the append.
    if (kind != ObjectStoreError::Kind::Precondition && kind != ObjectStoreError::Kind::AlreadyExists)
      return std::unexpected(std::move(put.error()));
  }
  return std::unexpected(ObjectStoreError::precondition(path.as_str(), "kept changing while lines were appended"));
}

std::size_t whole_lines_size(std::string_view bytes) noexcept {
  // "a\nb" gives 2, "a\n" also 2, and "ab" gives 0 since it has no finished line.
  const std::size_t last = bytes.rfind('\n');
  return last == std::string_view::npos ? 0 : last + 1;
}

std::expected<void, ObjectStoreError> check_appended_lines(std::string_view store, std::string_view lines) {
  if (lines.empty() || lines.back() == '\n') return {};
  return std::unexpected(ObjectStoreError::generic(std::string(store), "appended lines must end with a line feed"));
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
