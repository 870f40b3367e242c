#pragma once
// The compact JSON text form: no white space anywhere, object members in their held order.

#include <cstdint>
#include <string>
#include <string_view>

#include "tabrix-core/json/value.hpp"

namespace tabrix::core::json {

/// Appends `value` in the compact form.
void write_compact(std::string& out, const Value& value);

/// `value` in the compact form.
[[nodiscard]] std::string to_compact(const Value& value);

/// Appends `value` in the compact form followed by one line feed: one element of a JSON-lines text.
void append_json_line(std::string& out, const Value& value);

/// Appends the escaped contents of `text` without the enclosing quotes: `"` and `\` and the control
/// bytes are escaped (\b \t \n \f \r, else \u00xx in lower case); every other byte, 0x7F and all of
/// UTF-8 included, is copied unchanged.
void write_escaped(std::string& out, std::string_view text);

/// Appends `text` as a JSON string, quotes included.
void write_string(std::string& out, std::string_view text);

/// Appends a whole number in plain decimal.
void write_unsigned(std::string& out, std::uint64_t n);
void write_signed(std::string& out, std::int64_t n);

/// Appends a float in its shortest round-trip form, always with a point or an exponent: plain
/// notation for decimal exponents -5 to 15 (1.0, 0.00001, 1000000000000000.0), otherwise d.ddde±x
/// (1e+16, 1e-6); NaN and the infinities are written as null.
void write_float(std::string& out, double d);

}  // namespace tabrix::core::json
