#pragma once
// A dataset's display settings: the calculated fields it offers beside its stored columns, and how
// its columns are shown. Stored as the schema's `display`; users edit them, and they pass the
// checks of schema_checks.hpp before they are stored. A stored document that breaks those checks
// still holds them as read.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "tabrix-core/cell/field_type.hpp"

namespace tabrix::core {

namespace json {
struct RecordForm;
}  // namespace json

/// A named formula, evaluated over a row and offered as a column.
struct CalculatedField {
  std::string name;     ///< the column name it is offered under; never that of a stored field
  std::string formula;  ///< in the formula language
  FieldType type = FieldType::Text;  ///< the value type of the result
  std::string description;           ///< for users; empty when none
  friend bool operator==(const CalculatedField&, const CalculatedField&) = default;
};

/// How one column's values are shown. Every member is optional; none means "not set".
struct ColumnFormat {
  std::optional<std::string> style{};  ///< "number", "general", "percent", "currency", "scientific"
  std::optional<std::uint8_t> decimals{};  ///< 0 to 10
  std::optional<bool> thousands{};         ///< whether a thousands separator is shown
  std::optional<std::string> symbol{};     ///< the currency symbol, up to 8 characters
  std::optional<std::string> negative{};   ///< "red", "minus", "parentheses", "redParentheses"
  std::optional<std::string> date{};       ///< a date pattern, up to 60 characters

  /// True when no member is set: such a format is not stored.
  [[nodiscard]] bool empty() const noexcept {
    return !style && !decimals && !thousands && !symbol && !negative && !date;
  }
  friend bool operator==(const ColumnFormat&, const ColumnFormat&) = default;
};

/// Column formats by column name, in the byte order of the names.
using ColumnFormats = std::map<std::string, ColumnFormat>;

/// The schema's `display`.
struct Display {
  std::vector<CalculatedField> calculated_fields;  ///< in the order the user gave them
  ColumnFormats column_formats;
  friend bool operator==(const Display&, const Display&) = default;
};

// JSON forms. Reading takes the stored values as they are (an unknown style or 20 decimals
// read); only the settings check refuses them.
//
// `Display`: {"calculatedFields": [CalculatedField], "columnFormats": {column: ColumnFormat}},
// both optional and written only when not empty, so an empty `Display` is {}. Null is refused
// for the whole and for each member. A column name given twice keeps its later format.
// `CalculatedField`: {"name", "formula", "type": "text"|"number"|"date", "description"}; the
// first three required, "description" empty when absent and written only when not empty.
// `ColumnFormat`: {"style", "decimals" (0 to 255), "thousands", "symbol", "negative", "date"},
// each optional, null reading as not set; written with only the members that are set.
// Records also read from the array of their members in this order, which may end early where
// the members left off are optional.
const json::RecordForm& json_form(std::type_identity<CalculatedField>);
const json::RecordForm& json_form(std::type_identity<ColumnFormat>);
const json::RecordForm& json_form(std::type_identity<Display>);

}  // namespace tabrix::core
