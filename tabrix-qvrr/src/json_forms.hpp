#pragma once
// How a report file reads its documents: the shared model's forms, unchanged, by one of two
// paths. A dataset's "schema.json" (and any record a member holds by itself) is read straight from
// the member's text, so its refusals end " at line L column C"; "manifest.json" is parsed whole into
// a value first (its version is looked up before anything is typed), so the records in it are read
// from that value and their refusals carry no position.
//
// The two paths answer differently where the forms say they do, and the sources already know it:
// a key given twice is refused in text and collapsed to its last value in a parsed value; an
// enumeration given as a number is "expected value" in text and "invalid type: …, expected string
// or map" from a value; `{}` for a word's null is accepted only inside a tagged setting's members
// held aside during a text read.

#include <expected>
#include <string_view>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/value.hpp"

namespace tabrix::qvrr {

/// The reading settings of every report file document and line.
///
/// A report file follows the stored documents' readers in every setting but one: its line members
/// ("rows.ndjson", the run log, the write-back audit's months) pass over a line that holds only
/// Unicode white space, where a stored frame would refuse it. Everything else is the default, and
/// must stay so for the file to read as its format says: a value skipped under an unknown key
/// spends no nesting budget (a member no record names may nest 200 deep), a short array form names
/// the position of the first missing required member, two accepted words are listed "`a` or `b`",
/// a found null is "null", and a plain word is never read from its index.
inline constexpr core::json::Dialect kReportFileDialect{.skip_blank_lines = true};

/// T read from one member's whole text: the value, then white space only ("trailing characters").
template <class T>
[[nodiscard]] std::expected<T, core::json::Error> read_member_text(std::string_view text) {
  return core::json::read_json_text<T>(text, kReportFileDialect);
}

/// T read from a value parsed before (the manifest's path); refusals carry no position.
template <class T>
[[nodiscard]] std::expected<T, core::json::Error> read_member_value(const core::json::Value& value) {
  return core::json::read_json_value<T>(value, kReportFileDialect);
}

}  // namespace tabrix::qvrr
