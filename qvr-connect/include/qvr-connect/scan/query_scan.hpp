#pragma once
// The injection scanner: judges a SQL text that a person wrote (a query text to approve for
// reading, or a text to run as a write step) against ten patterns that mark an injection attempt,
// a hidden second statement or a reach beyond the data source, and reports what it finds with a
// severity from the built-in rules (scan_rules.hpp): "refuse" (never allowed), "review" (waits for
// a person) or "warn" (kept with the text).
//
// The scanner is a heuristic block list, not a parser: it cannot prove a text harmless, only point
// at texts that look like attacks. Approvals are the gate; the scanner helps the person who gives
// them. It only reports: it never fails, never changes the text and never decides by itself.
//
// Everything here is pure and safe to call from any thread.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qvr-connect/desktop/connection_writeback.hpp"
#include "tabrix-core/source/source_connection.hpp"

namespace qvr::connect {

/// The most characters of a line that a finding's excerpt shows.
inline constexpr std::size_t kMaxExcerptChars = 200;

/// The findings on `text`, lexed for `dialect`, ordered by line, then pattern id, then severity
/// (bytes), each (line, pattern, severity) once. `purpose` "read" (exactly) also looks for INTO and
/// for calls of `approved_writers` (object names, optionally schema-qualified); every other purpose
/// scans the same way without them. `declared_parameters` are the text's parameter names with
/// their "@": a literal compared with a column while one of them goes unused is a warning.
[[nodiscard]] std::vector<qvr::connect::Finding> scan_query_text(tabrix::core::SourceType dialect,
                                                                 std::string_view text, std::string_view purpose,
                                                                 std::span<const std::string> declared_parameters,
                                                                 std::span<const std::string> approved_writers);

/// Whether some finding's severity is exactly "refuse": such a text is never allowed.
[[nodiscard]] bool has_refusal(std::span<const qvr::connect::Finding> findings) noexcept;

}  // namespace qvr::connect
