#pragma once
// Cell values and their one text form. Wherever the system compares, indexes, filters, keys or
// shows cells it goes through these operations, so that a cell has the same text everywhere.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tabrix-core/flat_map.hpp"
#include "tabrix-core/time/date_time.hpp"
#include "tabrix-core/cell/field_type.hpp"
#include "tabrix-core/json/value.hpp"

namespace tabrix::core {

/// A cell is a JSON value; a record may also lack a value for a field (a null pointer or nullopt
/// below), which prints like null.
using CellValue = json::Value;

/// A record's values by field number, in ascending field order.
using FieldValues = FlatMap<std::uint32_t, CellValue>;

/// Joins the parts of a key text.
inline constexpr char kKeySeparator = '\x1F';

/// ECMAScript's Number-to-String form: "0" for both zeros, "NaN", "Infinity", "-Infinity";
/// otherwise the shortest round-trip digits, plain from 1e-6 up to below 1e21 (1e20 is a 1 and
/// twenty zeros, 0.000001 keeps its zeros), else d.ddde±x (1e+21, 1.5e-7). The only way a number
/// becomes text outside JSON.
[[nodiscard]] std::string format_number(double value);

/// The text without leading and trailing Unicode White_Space and U+FEFF.
[[nodiscard]] std::string trim_text(std::string_view text);

/// The cell's text in `mode`: empty for no value and null; "true"/"false"; numbers as 64-bit floats
/// through format_number; texts trimmed (mode 0), kept (mode 1), or brought to UTC when they carry
/// a zone suffix (other modes); lists and objects as compact JSON.
[[nodiscard]] std::string cell_text(TextMode mode, const CellValue* value);
[[nodiscard]] inline std::string cell_text(TextMode mode, const std::optional<CellValue>& value) {
  return cell_text(mode, value ? &*value : nullptr);
}

/// As cell_text, but texts are always returned unchanged.
[[nodiscard]] std::string value_text(const CellValue* value);
[[nodiscard]] inline std::string value_text(const std::optional<CellValue>& value) {
  return value_text(value ? &*value : nullptr);
}

/// `text` as a text cell printed in `mode`.
[[nodiscard]] std::string text_by_mode(TextMode mode, std::string_view text);

/// The refusal of accept_value_for_type; the caller words its own message.
struct ValueRefused {
  friend bool operator==(ValueRefused, ValueRefused) = default;
};

/// Whether `value` may be written into a field of `type`: null is accepted as no value; a finite
/// number for a number field, any text for a text field and a text of ISO date-time shape for a
/// date field are accepted as a copy; everything else is refused.
[[nodiscard]] std::expected<std::optional<CellValue>, ValueRefused> accept_value_for_type(
    FieldType type, const CellValue& value);

/// Whether `value`, which is not null, is one that accept_value_for_type accepts for `type`: for a
/// reader that has the value to give away and needs no copy of it.
[[nodiscard]] bool value_suits_type(FieldType type, const CellValue& value);

/// The cell texts of the given fields, each in its mode, joined as a key text. A field without a
/// value gives the empty part.
[[nodiscard]] std::string key_cells_text(const FieldValues& fields,
                                         std::span<const std::pair<std::uint32_t, TextMode>> parts);

/// The value texts of the given fields joined as a key text.
[[nodiscard]] std::string key_values_text(const FieldValues& fields,
                                          std::span<const std::uint32_t> field_numbers);

/// Every piece between separators, empty ones included ("" gives one empty piece).
[[nodiscard]] std::vector<std::string> split_key_text(std::string_view key);

/// The TLS mode that a database connection's settings take when they name none.
[[nodiscard]] std::string default_tls_mode();

}  // namespace tabrix::core
