#pragma once
// The version a client expects a stored record to still have, from its "if-match" header: the
// desktop connection routes hand it to their update, which refuses a record that has moved on.

#include <optional>
#include <string>
#include <string_view>

#include "tabrix-api/http/message.hpp"

namespace tabrix::api {

/// The first "if-match" value, when it is all tab or visible ASCII, trimmed of spaces and tabs and
/// then of every double quote at either end; nothing for an absent header, another byte, an empty
/// result or "*" (any version, which is no check). So "7", `"7"` and ` "7" ` all give 7.
[[nodiscard]] std::optional<std::string> if_match_value(const http::Fields& fields);

/// The same of the header's first value as extraction keeps it (`DatasetRequestParts::headers`).
[[nodiscard]] std::optional<std::string> if_match_value(std::optional<std::string_view> header);

}  // namespace tabrix::api
