#pragma once
// The text of a decoded value, as a result row is handed on as texts: one optional text per
// value. It never fails: a NULL, a value that has no text form (bytes) and a value whose date or
// time cannot be read all give no text, so one bad value never stops a row.

#include <optional>
#include <string>

#include "tesmark/tds/codec/column_value.hpp"

namespace tesmark {

/// By kind: integers in decimal; floats as their shortest digits at their own width, without an
/// exponent ("0.1", "100", "-0", "NaN", "inf"); `Bit` "1" or "0"; `String` itself; `Guid` as
/// 8-4-4-4-12 lower-case hexadecimal; `Binary` none; `Numeric` as `Numeric::to_text` ("7.0");
/// `Xml` the document text; `DateTime`, `SmallDateTime`, `DateTime2` "YYYY-MM-DD HH:MM:SS" and
/// `Time` "HH:MM:SS", each with "." and 3, 6 or 9 digits when the second has a fraction (the
/// fewest that are exact); `Date` "YYYY-MM-DD"; `DateTimeOffset` the local date and time with "T"
/// between them and the offset as "+HH:MM" or "-HH:MM". Years have at least four digits.
[[nodiscard]] std::optional<std::string> column_value_text(const ColumnValue& value);

}  // namespace tesmark
