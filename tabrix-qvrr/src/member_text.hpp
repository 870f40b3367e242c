#pragma once
// The bytes of a report file's JSON members. A document member ("manifest.json", "report.json",
// a dataset's "schema.json" and "refresh.json", "summary-calculations.json", "connections.json")
// holds one value in the pretty style: a member or element a line, two spaces a level, ": " after
// a name, "{}" and "[]" when empty, and no line feed after its last byte. A line member (a name
// ending ".ndjson") holds one compact value a line, every line, the last included, ended by one
// line feed.
//
// Both styles are the core writers' (PrettySink, CompactSink), so every value comes out as it does
// everywhere else: texts escaped only where JSON must (quote, backslash, control bytes; 0x7F and
// all of UTF-8 copied), floats in their shortest round-trip digits with a point or an exponent
// (1.0, 1e+16, 1e-6, -0.0; NaN and the infinities as null), whole numbers in full, date-times as
// RFC 3339 (3, 6 or 9 fraction digits only when needed; "Z" in UTC, else the local time and its
// offset). Objects of free values keep their members' order; maps are in ascending key order.
//
// Writing into memory cannot fail. Pure functions, safe on any thread.

#include <concepts>
#include <span>
#include <string>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/json/write.hpp"

namespace tabrix::qvrr {

/// The bytes of a document member holding `value`, its objects in their held order.
[[nodiscard]] std::string to_pretty_json(const core::json::Value& value);

/// The bytes of a document member holding `record`, written by its form.
template <core::json::Described T>
  requires(!std::same_as<T, core::json::Value>)
[[nodiscard]] std::string to_pretty_json(const T& record) {
  return core::json::write_json_pretty(record);
}

/// Appends `record` compact by its form and one line feed: one line of a line member. A free value's
/// line is core's `json::append_json_line`, which argument-dependent lookup finds for a Value.
template <core::json::Described T>
  requires(!std::same_as<T, core::json::Value>)
void append_json_line(std::string& out, const T& record) {
  core::json::CompactSink sink(out);
  core::json::write_json(sink, record);
  out += '\n';
}

/// The bytes of a line member holding `values`, a line each; empty for no values.
[[nodiscard]] std::string json_lines_text(std::span<const core::json::Value> values);

}  // namespace tabrix::qvrr
