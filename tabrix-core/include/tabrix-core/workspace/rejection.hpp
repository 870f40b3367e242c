#pragma once
// Why one queued record operation was refused when queued edits were merged into a dataset. It is
// kept in the operation's receipt and shown to users by its short text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tabrix-core/json/value.hpp"

namespace tabrix::core {

class Rejection {
 public:
  enum class Reason : std::uint8_t {
    Generation,
    Deleted,
    NotFound,
    Forbidden,
    RowAccess,
    InvalidValue,  ///< carries a detail
    UnknownField,  ///< carries a detail
    InvalidKey,    ///< carries a detail
    SnapshotBlank,
    SnapshotLocked,
    KeyField,  ///< carries a detail
  };

  static Rejection generation() { return Rejection(Reason::Generation); }
  static Rejection deleted() { return Rejection(Reason::Deleted); }
  static Rejection not_found() { return Rejection(Reason::NotFound); }
  static Rejection forbidden() { return Rejection(Reason::Forbidden); }
  static Rejection row_access() { return Rejection(Reason::RowAccess); }
  static Rejection invalid_value(std::string detail) { return {Reason::InvalidValue, std::move(detail)}; }
  static Rejection unknown_field(std::string detail) { return {Reason::UnknownField, std::move(detail)}; }
  static Rejection invalid_key(std::string detail) { return {Reason::InvalidKey, std::move(detail)}; }
  static Rejection snapshot_blank() { return Rejection(Reason::SnapshotBlank); }
  static Rejection snapshot_locked() { return Rejection(Reason::SnapshotLocked); }
  static Rejection key_field(std::string detail) { return {Reason::KeyField, std::move(detail)}; }

  [[nodiscard]] Reason reason() const noexcept { return reason_; }
  /// The detail of the four reasons that carry one; empty for the others.
  [[nodiscard]] const std::string& detail() const noexcept { return detail_; }
  [[nodiscard]] static bool carries_detail(Reason r) noexcept;
  /// The camel-case name: "generation", "notFound", "keyField", …
  [[nodiscard]] static std::string_view name(Reason r) noexcept;

  /// {"reason":name} or {"reason":name,"detail":detail}.
  [[nodiscard]] json::Value to_json() const;

  friend bool operator==(const Rejection&, const Rejection&) = default;

 private:
  explicit Rejection(Reason r) : reason_(r) {}
  Rejection(Reason r, std::string detail) : reason_(r), detail_(std::move(detail)) {}

  Reason reason_;
  std::string detail_;
};

/// The name, then ": " and the detail for the reasons that carry one ("keyField: region").
[[nodiscard]] std::string rejection_text(const Rejection& r);
/// As above; "rejected" for an operation refused without a Rejection.
[[nodiscard]] std::string rejection_text(const std::optional<Rejection>& r);

}  // namespace tabrix::core
