#pragma once
// Parameters whose text carries JSON, read by the existing JSON forms once the query string has been
// read into its record: a records filter, and the arguments of a replay dataset. Their refusals
// are the routes' own (`ApiError`), not the query string's rejection.
//
// Pure and safe to call from any thread.

#include <expected>
#include <optional>
#include <string_view>

#include "tabrix-api/error.hpp"
#include "tabrix-core/dataset/row_filter.hpp"
#include "tabrix-core/json/value.hpp"

namespace tabrix::api {

/// The `filter` of the records and export routes: a JSON object of field names, each with an array
/// of the texts to keep. Anything else: 400 "invalid" with "filter: " and the JSON reader's message
/// (with its line and column).
[[nodiscard]] std::expected<core::ValueRule, ApiError> read_records_filter(std::string_view text);

/// The `filter` of request target `target` through `read_records_filter`, read from the value's
/// bytes as sent (`query_value_bytes`): malformed UTF-8 in it is refused as in any JSON text,
/// "filter: invalid unicode code point at line L column C", where the query's decoding would have
/// made it U+FFFD and matched no row. Nothing when the target has no filter.
[[nodiscard]] std::expected<std::optional<core::ValueRule>, ApiError> read_target_records_filter(
    std::string_view target);

/// The value of a replay dataset's `args`, already trimmed and not blank: every "=" at its end
/// dropped, the rest base64url without padding, the bytes one JSON object. Anything else: 400
/// "invalidArgs" with "args is base64url (no padding) of a JSON object". The route checks, before
/// this, that the request may set arguments and that the dataset is a replay dataset.
[[nodiscard]] std::expected<core::json::Object, ApiError> decode_replay_args(std::string_view args);

}  // namespace tabrix::api
