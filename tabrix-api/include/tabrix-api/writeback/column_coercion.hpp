#pragma once
// Submitted values brought to the query-language type of the column they are written to, as a
// write-back run prepares them.
//
// A plain function of its arguments; it keeps no state and is safe to call from any thread.

#include <string_view>

#include "tabrix-core/json/value.hpp"

namespace tabrix::api {

/// `values` with each value brought to the column type named `type` (capitals, compared exactly):
/// TEXT makes booleans "TRUE"/"FALSE" and numbers their JSON text; NUMBER reads a text that,
/// trimmed of white space, is a finite decimal number (sign, digits, fraction, exponent; no
/// "inf" or "nan"); BOOLEAN makes 0 false and 1 true, and "true"/"false" in any case (untrimmed)
/// those booleans. Every other value and type name ("DATE") is left as it is; a value that is not
/// an array is converted as one value.
[[nodiscard]] core::json::Value coerce_to_column_type(core::json::Value values, std::string_view type);

}  // namespace tabrix::api
