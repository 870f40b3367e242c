#pragma once
// Where the SQL Server client meets the connector: its errors as the connector's, and the lenient
// readers that turn the rows of catalog answers into the connector's records. Nothing here
// fails: a cell that is missing, NULL or of another type reads as "no value", so one odd row
// never stops a listing or a description.
//
// Pure functions, safe from any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qvr-connect/drivers/source_session.hpp"
#include "qvr-connect/values/connector_error.hpp"
#include "tesmark/error.hpp"
#include "tesmark/tds/stream/result_stream.hpp"

namespace qvr::connect {

/// The sentence of a server that sent the connection elsewhere; the address it named is not kept,
/// since this program never follows a redirection.
inline constexpr std::string_view kSqlServerRedirected =
    "The server redirected the connection; connect to the address it names.";

/// The connector's error for a client error. Any I/O failure (a refused or reset connection, a
/// time-out) is `unreachable`, a TLS failure `tlsUntrusted`, a redirection `unreachable` with
/// `kSqlServerRedirected`, every decoding failure `unknown`, each with the kind's sentence and no
/// code. A server error takes its kind from its number and keeps the number in decimal as the
/// code: 18452, 18456, 18470, 18486-18488 `authFailed`; 229, 230, 262, 297, 916, 4060
/// `permissionDenied`; 207, 208, 2812 `shapeChanged`; 3906, 3910 `operationNotAllowed`; any
/// other `unknown`. The server's own wording is dropped.
[[nodiscard]] ConnectorError sqlserver_error_to_connect_error(tesmark::TdsError error);

/// Cell `index` as text: present only for a non-NULL character value ("" stays ""); NULL, any
/// other type, or an index past the row's columns or values gives none.
[[nodiscard]] std::optional<std::string> tds_row_text(const tesmark::ResultRow& row, std::size_t index);

/// True only when cell `index` is a non-NULL bit that is set; anything else, an index out of
/// range included, is false.
[[nodiscard]] bool tds_row_bool(const tesmark::ResultRow& row, std::size_t index);

/// The row as a read hands it on: one cell per value, as many as the shorter of the row's columns
/// and values, each the value's text (`tesmark::column_value_text`); none for NULL and for binary
/// values.
[[nodiscard]] TextRow tds_row_to_cells(const tesmark::ResultRow& row);
/// The same for the values of a row taken by the batch, with its result set's columns.
[[nodiscard]] TextRow tds_row_to_cells(const tesmark::ResultColumns& columns, std::span<const tesmark::ColumnValue> data);

/// One row of the object listing (schema, name, type letters) as a listing entry: none when a
/// cell is missing or not text, or when schema and name make no valid object name; else its
/// display name and the kind by the type letters without surrounding white space: exactly "U" a
/// table, exactly "V" a view, anything else a procedure.
[[nodiscard]] std::optional<SourceObject> object_row_to_source_object(const tesmark::ResultRow& row);

/// The length a column or parameter of `type` (a lower-case type name) declares, from the
/// catalog's byte length: "char", "binary", "varchar" and "varbinary" the bytes themselves,
/// "nchar" and "nvarchar" half of them (-1, the catalog's "max", stays -1); none for any other
/// type.
[[nodiscard]] std::optional<std::int32_t> text_length_of_type(std::string_view type, std::int32_t max_length);

}  // namespace qvr::connect
