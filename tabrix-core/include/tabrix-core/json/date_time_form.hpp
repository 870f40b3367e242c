#pragma once
// Date-times in JSON forms: JSON strings in RFC 3339 form. A UTC instant is read from any offset
// and written with "Z"; an offset-keeping date-time is written back with the offset it was read
// with.

#include <expected>
#include <string_view>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/time/rfc3339.hpp"

namespace tabrix::core {

/// A JSON string in RFC 3339 form with any offset, held as the UTC instant. Another kind of value:
/// "invalid type: …, expected an RFC 3339 formatted date and time string"; a text that does not
/// parse: the date parser's message, at the end of the string.
[[nodiscard]] std::expected<void, json::Error> read_json(json::Source& s, UtcDateTime& out);
[[nodiscard]] std::expected<void, json::Error> read_json(json::Source& s, OffsetDateTime& out);
void write_json(json::Sink& k, const UtcDateTime& in);
void write_json(json::Sink& k, const OffsetDateTime& in);

/// The lenient reading of a few stored times: RFC 3339, or a date-time without zone taken as UTC;
/// otherwise "'<text>' is not an ISO 8601 date-time". For `field<…>().codec<…>()`.
[[nodiscard]] std::expected<void, json::Error> read_lenient_utc(json::Source& s, UtcDateTime& out);

}  // namespace tabrix::core
