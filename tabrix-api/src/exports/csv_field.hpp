#pragma once
// One cell as the workspace export's dataset CSV files write it.
//
// A plain function of its argument; safe to call from any thread.

#include <string>

#include "tabrix-core/json/value.hpp"

namespace tabrix::api {

/// The CSV text of one cell: empty for null, a text itself, any other value its compact JSON text.
/// Quoted (inner quotes doubled) when it holds a comma, a double quote, CR or LF, or starts or ends
/// with a space; the empty text is not quoted.
///
/// Texts starting with "=", "+", "-" or "@" are written as they are: a spreadsheet opening the file
/// may read them as formulas. That is the export's current form, left for the export routes to
/// decide.
[[nodiscard]] std::string csv_field(const core::json::Value& value);

/// Appends `csv_field(value)` to `out`, for writers that gather many cells into one text.
void append_csv_field(std::string& out, const core::json::Value& value);

}  // namespace tabrix::api
