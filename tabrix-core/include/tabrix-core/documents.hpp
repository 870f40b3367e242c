#pragma once
// Typed document parsing: the one entry point for every stored document type, bytes in, typed
// document or the reading error out. The document store's typed reads go through it too, so a
// document reads the same wherever it is read.
//
// The parser reads exactly one JSON value of its type from the bytes and refuses anything but
// whitespace (space, tab, line feed, carriage return) after it: a byte-order mark or a form feed
// before the value, a second document or a NUL byte after it, all fail. An empty or all-whitespace
// input fails with "EOF while parsing a value". The error is the JSON form reader's, placed at its
// line and column (`json::Error::to_string` prints "{message} at line {L} column {C}"); a failed
// parse yields no partial document.
//
// The bytes need not end in NUL and need not outlive the call: every text of the result is a copy
// owned by the caller. The parser keeps no state between calls, so any number may run at once on
// any threads. It never repairs input nor substitutes a default for a document that does not
// parse; what a failure means is the caller's to decide.
//
// Delta and index-delta files are read a line at a time: `parse_document<DeltaEntry>` and
// `parse_document<IndexDeltaEntry>` take one line (see entry_lines.hpp for the files themselves).

#include <expected>
#include <string_view>

#include "tabrix-core/json/form.hpp"

namespace tabrix::core {

/// One value of T read by its JSON form with T's own reading settings (`json::json_dialect`, e.g.
/// a run record's zone-less times), then only whitespace ("trailing characters" at the first
/// other byte). T's form, and its dialect where it has one, must be declared (include T's header).
template <class T>
[[nodiscard]] std::expected<T, json::Error> parse_document(std::string_view bytes) {
  return json::read_json_text<T>(bytes, json::document_dialect<T>());
}

/// The same, read with `dialect` in place of T's own settings: for a reader whose documents differ
/// from T's other readers' in one setting.
template <class T>
[[nodiscard]] std::expected<T, json::Error> parse_document(std::string_view bytes, const json::Dialect& dialect) {
  return json::read_json_text<T>(bytes, dialect);
}

}  // namespace tabrix::core
