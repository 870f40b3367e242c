#pragma once
// Why one queued record operation was refused when queued edits were merged into a dataset. It is
// kept in the operation's receipt and shown to users by its short text.
//
// JSON form: tagged by "reason", with the reasons' details under "detail": {"reason":"deleted"},
// {"reason":"keyField","detail":"region"}; "reason" is written first. On reading the two members
// may stand in either order among others, which are skipped; a plain reason takes no "detail" or a
// null one ("invalid type: …, expected unit variant Rejection::Deleted"), a reason with a detail
// requires a text ("missing field `detail`"; "… expected a string"). The array [reason, detail]
// reads too, both elements required ("invalid length 1, expected adjacently tagged enum
// Rejection"); any other value is refused as "invalid type: …, expected adjacently tagged enum
// Rejection".

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tabrix-core/json/error.hpp"
#include "tabrix-core/json/value.hpp"

namespace tabrix::core {

namespace json {
class Sink;
class Source;
}  // namespace json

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

  /// Its JSON form as a value: {"reason":name} or {"reason":name,"detail":detail}.
  [[nodiscard]] json::Value to_json() const;

  friend bool operator==(const Rejection&, const Rejection&) = default;

 private:
  explicit Rejection(Reason r) : reason_(r) {}
  Rejection(Reason r, std::string detail) : reason_(r), detail_(std::move(detail)) {}

  Reason reason_;
  std::string detail_;
};

/// The JSON form; null reads as nothing (a receipt without a rejection).
[[nodiscard]] std::expected<void, json::Error> read_json(json::Source& s, std::optional<Rejection>& out);
void write_json(json::Sink& k, const Rejection& in);

/// The name, then ": " and the detail for the reasons that carry one ("keyField: region").
[[nodiscard]] std::string rejection_text(const Rejection& r);
/// As above; "rejected" for an operation refused without a Rejection.
[[nodiscard]] std::string rejection_text(const std::optional<Rejection>& r);

}  // namespace tabrix::core
