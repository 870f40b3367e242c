#pragma once
// What every driver shares when it describes a column and when it signs in.
//
// `column_info` builds a column's description the same way for every database product, so that a
// column of one type gets the same kind and dataset type whichever driver read it.
// `require_password` hands a driver the stored password of a connection or the error that asks
// the user for one; the password's bytes never enter a message.
//
// Pure functions, safe from any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "qvr-connect/values/connector_error.hpp"
#include "tabrix-core/cell/field_type.hpp"
#include "qvr-connect/desktop/connector_description.hpp"
#include "tabrix-core/source/connection.hpp"
#include "tabrix-core/source/source_connection.hpp"

namespace qvr::connect {

/// The dataset type a column of `kind` fills: numbers for Integer, Decimal and Float; dates for
/// Date, DateTime and DateTimeOffset; texts for Text, Boolean (written "TRUE" and "FALSE"), Time
/// (written as a duration) and Guid; none for Unsupported, whose values are not read.
[[nodiscard]] std::optional<tabrix::core::FieldType> dataset_field_type(qvr::connect::ColumnKind kind) noexcept;

/// The description of one source column: `kind` from `tabrix_type_of` of the native type name
/// with its precision and scale, `data_type` the native name in lower case (otherwise as
/// written), `tabrix_type` from `dataset_field_type` of the kind, the other members as given.
[[nodiscard]] qvr::connect::ColumnDescription column_info(
    tabrix::core::SourceType source, std::string name, std::int32_t ordinal, std::string native_type,
    std::optional<std::int32_t> max_length, std::optional<std::int32_t> precision,
    std::optional<std::int32_t> scale, bool is_nullable);

/// The password to sign in with: the stored `secret` read as UTF-8. A secret that is not
/// well-formed UTF-8 is refused, `invalidInput` "The stored password is not valid UTF-8 text;
/// enter the password again in the sign-in step.", never sent in any other form. Without a stored
/// secret, an `authFailed` error "Enter the password for {user}." naming the user of a password
/// credential, or no one ("Enter the password for .") for any other credential. The caller owns
/// the returned copy of the secret and should wipe it after the sign-in.
[[nodiscard]] std::expected<std::string, ConnectorError> require_password(
    const tabrix::core::Credential& credential, std::optional<std::span<const std::uint8_t>> secret);

}  // namespace qvr::connect
