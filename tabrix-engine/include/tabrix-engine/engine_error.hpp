#pragma once
// The engine's error value: one kind per refusal of the engine, each with a text.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tabrix-core/dataset/schema_checks.hpp"
#include "tabrix-store/store_error.hpp"

namespace tabrix::engine {

struct EngineError {
  enum class Kind : std::uint8_t {
    Invalid,  ///< the request or a setting is refused; the text is the refusal sentence
    NotFound,
    Forbidden,         ///< the caller may not do this; the text says who may
    VersionConflict,   ///< someone else saved first; the caller reads again and decides
    ConcurrentUpdate,  ///< a read-modify-write lost its race on every attempt
    Gone,              ///< what was asked for existed once and is no longer available
    Corrupt,           ///< stored documents contradict each other
    Store,             ///< a failure of the document store; `store` holds it whole
  };

  Kind kind = Kind::Invalid;
  std::string text;
  std::optional<store::StoreError> store;  ///< set for the Store kind only

  static EngineError invalid(std::string text) { return {Kind::Invalid, std::move(text), std::nullopt}; }
  static EngineError not_found(std::string text) { return {Kind::NotFound, std::move(text), std::nullopt}; }
  static EngineError forbidden(std::string text) { return {Kind::Forbidden, std::move(text), std::nullopt}; }
  static EngineError version_conflict(std::string text) {
    return {Kind::VersionConflict, std::move(text), std::nullopt};
  }
  static EngineError concurrent_update(std::string text) {
    return {Kind::ConcurrentUpdate, std::move(text), std::nullopt};
  }
  static EngineError gone(std::string text) { return {Kind::Gone, std::move(text), std::nullopt}; }
  static EngineError corrupt(std::string text) { return {Kind::Corrupt, std::move(text), std::nullopt}; }
  /// The text is the store error's own text.
  static EngineError from_store(store::StoreError error);

  /// The kind's prefix followed by the text, as in "invalid: 'x' is not a field of Sales".
  [[nodiscard]] std::string to_string() const;
};

/// Passes a found field through; an absent one is the refusal "'<name>' is not a field of
/// <dataset>". `field_name` is the name as the user wrote it, trimmed.
template <typename Field>
std::expected<Field, EngineError> field_not_in_dataset_error(std::optional<Field> found,
                                                             std::string_view field_name,
                                                             std::string_view dataset_name) {
  if (found) return std::move(*found);
  return std::unexpected(EngineError::invalid(core::not_a_field_text(field_name, dataset_name)));
}

}  // namespace tabrix::engine
