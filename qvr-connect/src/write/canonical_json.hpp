#pragma once
// The canonical text of a write action, which approvals on this computer are keyed by: one JSON
// value of the action's essential parts (operation, target, keys, bindings) and its one canonical
// text (RFC 8785's canonical form), so that two actions with the same content give the same bytes
// whatever the order in which their objects were built. `fingerprint_write_action` is the SHA-256
// of that text; an approval holds only while those parts stay the same.
//
// The canonical text has no white space; object members are ordered by their keys' UTF-16 code
// units; strings escape only what JSON requires (\b \t \n \f \r, the quote and the backslash, other
// controls as \u00xx in lower case); numbers are written as below.
//
// Numbers: a JSON integer (a value held as a whole number) is written as its exact decimal digits,
// so that two constants that differ beyond 2^53, such as large ids, never share a fingerprint.
// Every other number is written as ECMAScript's Number-to-String writes it, except that zero of
// either sign, NaN and the infinities are all "0". Up to 2^53 the two give the same text.
//
// Everything here is pure and safe to call from any thread.

#include <compare>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-core/json/value.hpp"
#include "tabrix-core/writeback/write_action.hpp"

namespace qvr::connect {

/// Orders two texts by their UTF-16 code units, a proper prefix first: a character above U+FFFF
/// sorts by its surrogate pair, so after U+E000–U+FFFF. A byte that is not part of well-formed
/// UTF-8 counts as the code unit of its value; texts that the units leave equal are ordered by
/// their bytes, so the order is total.
[[nodiscard]] std::strong_ordering compare_utf16(std::string_view a, std::string_view b) noexcept;

/// Appends `text` as a canonical JSON string, quotes included.
void write_canonical_string(std::string_view text, std::string& out);

/// The canonical text of a number (see the header's start); a value that holds no number gives "0".
[[nodiscard]] std::string write_canonical_number(const tabrix::core::json::Value& number);

/// Appends the canonical text of `value`.
void write_canonical_json(const tabrix::core::json::Value& value, std::string& out);

/// The canonical text of `value`.
[[nodiscard]] std::string canonical_json_text(const tabrix::core::json::Value& value);

/// The JSON value of a write action: {"operation":…,"target":…,"keys":[…],"bindings":[…]}, the
/// target as the caller built it (`write_step_target_json`, write_step.hpp) and one object per
/// binding with `parameter` and `source` always, then `field`, `value` (left out when JSON null),
/// `patch`, `listMode` and `delimiter` when present, in that order.
[[nodiscard]] tabrix::core::json::Value write_action_json(tabrix::core::WriteOperation operation,
                                                          tabrix::core::json::Value target,
                                                          std::span<const std::string> keys,
                                                          std::span<const tabrix::core::Binding> bindings);

/// The SHA-256 of the canonical text of `write_action_json` of these parts, as 64 lower-case
/// hexadecimal digits.
[[nodiscard]] std::string fingerprint_write_action(tabrix::core::WriteOperation operation,
                                                   const tabrix::core::json::Value& target,
                                                   std::span<const std::string> keys,
                                                   std::span<const tabrix::core::Binding> bindings);

}  // namespace qvr::connect
