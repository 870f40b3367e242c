#pragma once
// How the connector writes binary floating-point numbers as text. Four rules exist, each with its
// own callers; a caller picks the rule its reader expects and never formats a float by hand:
//
// 1. Plain: `tabrix::core::plain_float_text` (text/float_digits.hpp), the shortest digits, never
//    an exponent, no fraction for a whole value (1, 0.1, 1000000000000000000000, 0.0000001, -0),
//    "NaN", "inf", "-inf"; for a 32-bit float its own shortest digits. The text form of a float
//    value (`value_type_and_text`), the MySQL float and double parameters, the SQL Server
//    client's result value texts.
// 2. `json_number_decimal_text` below: a JSON number given where a decimal is expected, as the
//    decimal reader (`parse_decimal_text`) then reads it.
// 3. ECMAScript's Number-to-String (1e+21, 1e-7, "Infinity", "0" for -0):
//    `tabrix::core::format_number` (cell/value.hpp), which the formula language's
//    `js_number_to_text` is too; the approval fingerprints of query texts and write actions
//    write their numbers so.
// 4. The JSON writer's: `tabrix::core::json::write_float` (json/write.hpp), 1.0, 1e+21, -0.0,
//    null for NaN and the infinities; every JSON document and answer the connector writes.
//
// All four lay out the same shortest digits (`tabrix::core::float_digits`), so they never
// disagree on a digit, only on layout. Pure functions, safe from any thread.

#include <optional>
#include <string>

#include "tabrix-core/json/value.hpp"
#include "tabrix-core/text/float_digits.hpp"

namespace qvr::connect {

/// Rule 1, the core's function itself, so that connector code names it unqualified.
using tabrix::core::plain_float_text;

/// Rule 2: integers as their digits; other numbers the shortest digits with a point and one zero
/// after a whole value (1000.0, so that the JSON number 1e3 becomes 1000.0 at scale 1) and an
/// exponent without "+" outside 1e-5 to below 1e16 (1e21, 1e-7, 1.5e-7). Nothing when `number`
/// is no number. A float that is not finite (which no JSON text holds) gives "NaN", "inf" or
/// "-inf", which the decimal reader refuses.
[[nodiscard]] std::optional<std::string> json_number_decimal_text(const tabrix::core::json::Value& number);

}  // namespace qvr::connect
