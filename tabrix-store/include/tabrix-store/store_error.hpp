#pragma once
// The error of the document store and of every layer above the object store. A lost race of a
// conditional write always reaches the caller as Conflict (a create-only write of a present object
// as AlreadyExists), so callers retry on one kind; every other failure of the object store is
// carried whole, its text unchanged.

#include <string>
#include <string_view>
#include <variant>

#include "tabrix-core/json/error.hpp"
#include "tabrix-store/object_store.hpp"

namespace tabrix::store {

struct StoreError {
  /// "conditional write conflict at {path}"
  struct Conflict {
    std::string path;
    friend bool operator==(const Conflict&, const Conflict&) = default;
  };
  /// "already exists: {path}"
  struct AlreadyExists {
    std::string path;
    friend bool operator==(const AlreadyExists&, const AlreadyExists&) = default;
  };
  /// "corrupt json at {path}: {source}"
  struct Json {
    std::string path;
    core::json::Error source;
    friend bool operator==(const Json&, const Json&) = default;
  };
  /// The object store's error, shown as its own text.
  struct ObjectStore {
    ObjectStoreError error;
    friend bool operator==(const ObjectStore&, const ObjectStore&) = default;
  };
  /// "configuration: {message}"
  struct Config {
    std::string message;
    friend bool operator==(const Config&, const Config&) = default;
  };

  std::variant<Conflict, AlreadyExists, Json, ObjectStore, Config> kind;

  [[nodiscard]] static StoreError conflict(std::string path) { return {Conflict{std::move(path)}}; }
  [[nodiscard]] static StoreError already_exists(std::string path) { return {AlreadyExists{std::move(path)}}; }
  [[nodiscard]] static StoreError json(std::string path, core::json::Error source) {
    return {Json{std::move(path), std::move(source)}};
  }
  [[nodiscard]] static StoreError object_store(ObjectStoreError error) { return {ObjectStore{std::move(error)}}; }
  [[nodiscard]] static StoreError config(std::string message) { return {Config{std::move(message)}}; }

  [[nodiscard]] bool is_conflict() const noexcept { return std::holds_alternative<Conflict>(kind); }
  [[nodiscard]] bool is_already_exists() const noexcept { return std::holds_alternative<AlreadyExists>(kind); }
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const StoreError&, const StoreError&) = default;
};

/// The document store's error for a failed put of the document at `document_path` (the caller's
/// text, not the object path): AlreadyExists and Precondition become AlreadyExists and Conflict
/// with that path; anything else is carried as ObjectStore.
[[nodiscard]] StoreError store_error_of_put(std::string_view document_path, ObjectStoreError error);

}  // namespace tabrix::store
