#pragma once
// How the query store keeps a temp table's rows: one value of opaque bytes per table, whose
// length is what the temp-table byte quotas count.
//
// The bytes are one zstd frame (level 3, no dictionary, content size in the header) of the
// compact UTF-8 JSON text of an array of rows, each row an array of its cells in column order:
// a blank cell is null, a boolean true or false, a text a JSON string (the empty text stays ""),
// a finite number the shortest decimal text that reads back as the same double, and NaN and the
// infinities null. Rows keep their own lengths; column names are not written (they are in the
// table's `TempMeta`). Any zstd decoder and JSON reader read the rows back.

#include <string>

#include "tabrix-query/select/rows/temp_rows.hpp"

namespace tabrix::api {

/// The packed rows of a temp table, in row order. The whole JSON text is built in memory and then
/// compressed (tables are bounded by the temp-table quotas). Never fails but by running out of
/// memory, which throws as allocation does. Safe to call from any thread.
[[nodiscard]] std::string pack_temp_rows(const query::TempRows& rows);

}  // namespace tabrix::api
