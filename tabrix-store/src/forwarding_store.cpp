/*
 * Passes each operation on to the inner store with its arguments unchanged and returns the result
 * as it comes, errors included. It serves as a base for stores that wrap another one:
 * FaultInjectingStore, for example, overrides the writes it wants to disturb and leaves other
 * calls to the forwarding here. Nothing is cached, checked or retried on the way.
 */
#include "tabrix-store/forwarding_store.hpp"

#include <fmt/format.h>

#include <utility>

namespace tabrix::store {

// Takes shared ownership of inner, which must not be null: each operation dereferences it without
// a check.
ForwardingStore::ForwardingStore(std::string name, std::shared_ptr<ObjectStore> inner)
    : name_(std::move(name)), inner_(std::move(inner)) {}

std::expected<PutResult, ObjectStoreError> ForwardingStore::put(const ObjectPath& path, std::string_view bytes,
                                                                const PutMode& mode) {
  return inner_->put(path, bytes, mode);
}

std::expected<GetResult, ObjectStoreError> ForwardingStore::get(const ObjectPath& path, const GetOptions& options) {
  return inner_->get(path, options);
}

std::vector<DeleteResult> ForwardingStore::delete_stream(std::vector<DeleteResult> paths) {
  return inner_->delete_stream(std::move(paths));
}

std::expected<std::vector<ObjectMeta>, ObjectStoreError> ForwardingStore::list(const ObjectPath& prefix) {
  return inner_->list(prefix);
}

std::expected<std::vector<ObjectMeta>, ObjectStoreError> ForwardingStore::list_with_offset(
    const ObjectPath& prefix, const ObjectPath& offset) {
  return inner_->list_with_offset(prefix, offset);
}

std::expected<ListResult, ObjectStoreError> ForwardingStore::list_with_delimiter(const ObjectPath& prefix) {
  return inner_->list_with_delimiter(prefix);
}

std::expected<void, ObjectStoreError> ForwardingStore::copy(const ObjectPath& from, const ObjectPath& to,
                                                            CopyMode mode) {
  return inner_->copy(from, to, mode);
}

std::expected<std::uint64_t, ObjectStoreError> ForwardingStore::remove_leftovers(const ObjectPath& prefix,
                                                                                 std::chrono::seconds age) {
  return inner_->remove_leftovers(prefix, age);
}

std::expected<void, ObjectStoreError> ForwardingStore::append_lines(const ObjectPath& path, std::string_view lines) {
  return inner_->append_lines(path, lines);
}

// Wrappers nest in the text, outermost first: one named Outer around one named Inner gives
// Outer(Inner(...)).
std::string ForwardingStore::display() const { return fmt::format("{}({})", name_, inner_->display()); }

}  // namespace tabrix::store
