#pragma once
// What a query dataset keeps around its query: the columns it was built with, the match of a
// result's columns with its fields, and a result row turned into a stored record. Plain functions,
// no I/O; shared by the live reads, the saving of a result as a dataset and the query-dataset
// routes.
//
// Column type to field kind: text, boolean and any → text; number → number; date → date
// (booleans are stored as the texts "TRUE" and "FALSE").

#include <expected>
#include <span>
#include <string>
#include <vector>

#include "tabrix-api/error.hpp"
#include "query/query_text_run.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/json/value.hpp"

namespace tabrix::api {

/// The field kind a result column of `kind` is stored as.
[[nodiscard]] core::FieldType field_kind_of_column(query::ValueKind kind) noexcept;

/// `result` projected onto `saved` column names (each the first result column equal to it ignoring
/// ASCII case, in saved order; a name listed twice gives the column twice; unpicked columns are
/// dropped; the versions and the datasets read are kept); unchanged when `saved` is empty. The
/// first missing name fails with 400 "invalid"
/// "The query no longer returns the column {name}".
[[nodiscard]] std::expected<QueryTextResult, ApiError> query_columns_changed_error(QueryTextResult result,
                                                                                   std::span<const std::string> saved);

/// Whether `columns` are the schema's fields position by position: same count, names equal byte
/// for byte, each field's kind the column type's field kind.
[[nodiscard]] bool columns_match(std::span<const query::ResultColumn> columns, const core::DatasetSchema& schema);

/// The stored value of one result cell in a field of number kind (`number_field`) or another.
[[nodiscard]] core::json::Value stored_cell_value(const query::FormulaValue& cell, bool number_field);

/// The record of one result row: column name → stored cell value, in column order, for the
/// positions below the smallest of the three lengths; a repeated name keeps its first position and
/// the later value.
[[nodiscard]] core::json::Object result_row_record(std::span<const query::ResultColumn> columns,
                                                   std::span<const query::FormulaValue> cells,
                                                   std::span<const core::FieldType> kinds);

}  // namespace tabrix::api
