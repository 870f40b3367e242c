/*
 * Derives a column's description from its native type and turns a stored secret into a sign-in
 * password. The column path goes one way: `column_info` gets the kind from the native type name,
 * precision and scale, then `dataset_field_type` maps that kind to a dataset type. The password
 * path does not depend on it and answers with either the text or a user-facing error.
 */
#include "values/column_info.hpp"

#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "values/type_words.hpp"
#include "tabrix-core/text/unicode.hpp"
#include "tabrix-core/text/utf8.hpp"

namespace qvr::connect {

namespace core = tabrix::core;

namespace {
constexpr std::string_view kUnreadablePassword =
    "The stored password is not valid UTF-8 text; enter the password again in the sign-in step.";
}  // namespace

// The switch has no default, so a compiler can warn when a new kind lacks a case; the return after
// it serves values outside the enumeration.
std::optional<core::FieldType> dataset_field_type(connect::ColumnKind kind) noexcept {
  using K = connect::ColumnKind;
  switch (kind) {
    case K::Integer:
    case K::Decimal:
    case K::Float:
      return core::FieldType::Number;
    case K::Date:
    case K::DateTime:
    case K::DateTimeOffset:
      return core::FieldType::Date;
    case K::Text:
    case K::Boolean:
    case K::Time:
    case K::Guid:
      return core::FieldType::Text;
    case K::Unsupported:
      return std::nullopt;
  }
  return std::nullopt;
}

connect::ColumnDescription column_info(core::SourceType source, std::string name, std::int32_t ordinal,
                                    std::string native_type, std::optional<std::int32_t> max_length,
                                    std::optional<std::int32_t> precision,
                                    std::optional<std::int32_t> scale, bool is_nullable) {
  // The kind is taken from the native name as the driver wrote it, before the lower-case copy is
  // made; `max_length` has no part in it.
  const connect::ColumnKind kind = tabrix_type_of(source, native_type, precision, scale);
  return connect::ColumnDescription{
      .name = std::move(name),
      .ordinal = ordinal,
      .data_type = core::lower_case(native_type),
      .max_length = max_length,
      .precision = precision,
      .scale = scale,
      .is_nullable = is_nullable,
      .kind = kind,
      .tabrix_type = dataset_field_type(kind),
  };
}

std::expected<std::string, ConnectorError> require_password(
    const core::Credential& credential, std::optional<std::span<const std::uint8_t>> secret) {
  // A stored secret is used whatever type the credential has, and one that is present but has no
  // bytes takes this branch too, so it does not lead to the prompt below.
  if (secret) {
    const std::string_view bytes(reinterpret_cast<const char*>(secret->data()), secret->size());
    // Read leniently, such a secret would sign in with the empty password or a different one.
    if (!core::utf8::is_well_formed(bytes)) {
      return std::unexpected(connect_error(ConnectorErrorKind::invalidInput, std::string(kUnreadablePassword)));
    }
    return std::string(bytes);
  }
  const auto* with_password = std::get_if<core::PasswordCredential>(&credential);
  return std::unexpected(connect_error(
      ConnectorErrorKind::authFailed,
      fmt::format("Enter the password for {}.", with_password ? with_password->user : "")));
}

}  // namespace qvr::connect
