#pragma once
// A dataset's "{dir}/schema.json" in a report file: one `core::DatasetSchema` in the store's own
// form, read straight from the member's text and written in the report file's indented style.
//
// Reading follows the report file's rules (`kReportFileDialect`): records from an object (members
// in any order, unknown ones passed over however deep they nest, none twice) or from the array of
// their members; null only where a member is optional; words from their text or {"word":null};
// integers by their width; at most 127 levels of nesting in what is read; white space only after
// the document. The first refusal ends the read and nothing of the document survives it.
//
// Pure functions, safe on any thread.

#include <expected>
#include <string_view>

#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/json/error.hpp"
#include "tabrix-core/json/sink.hpp"

namespace tabrix::qvrr {

/// The schema held by the bytes of a "schema.json" member, or the reader's refusal, whose
/// `to_string()` is "{message} at line {L} column {C}". The report file's reader puts
/// "{dir}/schema.json: " before it. The bytes need not outlive the call.
[[nodiscard]] std::expected<core::DatasetSchema, core::json::Error> deserialize_dataset_schema(
    std::string_view bytes);

/// Writes `schema` at `sink`'s current position: members in declared order, the empty and absent
/// ones the form leaves out left out, maps in ascending byte order of their keys. A PrettySink at
/// depth 0 gives the member's bytes (two spaces a level, no line feed after the last brace), as
/// `to_pretty_json` (member_text.hpp) does.
void write_dataset_schema(core::json::Sink& sink, const core::DatasetSchema& schema);

}  // namespace tabrix::qvrr
