/*
 * Turns store errors into readable text and sorts the outcome of a put into the kinds that callers
 * tell apart.
 */
#include "tabrix-store/store_error.hpp"

#include <fmt/format.h>

namespace tabrix::store {

std::string StoreError::to_string() const {
  struct Text {
    std::string operator()(const Conflict& e) const { return fmt::format("conditional write conflict at {}", e.path); }
    std::string operator()(const AlreadyExists& e) const { return fmt::format("already exists: {}", e.path); }
    std::string operator()(const Json& e) const {
      return fmt::format("corrupt json at {}: {}", e.path, e.source.to_string());
    }
    std::string operator()(const ObjectStore& e) const { return e.error.to_string(); }
    std::string operator()(const Config& e) const { return fmt::format("configuration: {}", e.message); }
  };
  // A new alternative in kind needs its own overload in Text, or this visit stops compiling.
  return std::visit(Text{}, kind);
}

// The two refusals keep only the document path and drop the store's own error; other kinds pass
// through whole with their details.
StoreError store_error_of_put(std::string_view document_path, ObjectStoreError error) {
  switch (error.kind) {
    case ObjectStoreError::Kind::AlreadyExists:
      return StoreError::already_exists(std::string(document_path));
    case ObjectStoreError::Kind::Precondition:
      return StoreError::conflict(std::string(document_path));
    default:
      return StoreError::object_store(std::move(error));
  }
}

}  // namespace tabrix::store
