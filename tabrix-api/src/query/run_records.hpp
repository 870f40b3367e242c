#pragma once
// The JSON forms in which a Workbench run reports how it bound a statement: the runner's own
// records (`query::StatementBinding` and the records it holds), described here because only the
// API writes them; the runner hands them over unwritten. The plan tree's forms are the runner's
// (tabrix-query/select/plan_form.hpp).
//
// Written members, in order (every member always written):
// - a bound statement (`StatementBinding`): "statement", "canonicalText", "reads", "columns",
//   "rowLevel", "estimatedRows" (null when the binding has no estimate), "indexes";
// - a read (`DatasetRead`): "datasetId", "folder" (null when none), "name", "fields" (the columns
//   the statement uses);
// - an index use (`DatasetIndexes`): "datasetId", "fields" (the indexes' field names);
// - a result column (`ResultColumn`): "name", "type" ("text", "number", "date", "boolean" or
//   "any" for mixed values), then "source" {"datasetId","field"} only when the column passes a
//   dataset's column on.
// The run's "bound" event adds "event" and a null "source" to each column without one; that is
// the event's business, not the record's.
//
// The forms read as well as they write (keys exactly, unknown keys skipped, a key twice refused,
// the array form of the members in order), for tests and tools; the system itself never reads
// them. Pure and safe to call from any thread.

#include <type_traits>

#include "tabrix-query/run/run_host.hpp"

namespace tabrix::core::json {
struct EnumForm;
struct RecordForm;
}  // namespace tabrix::core::json

// Declared in the runner's namespace, where the generic reader and writer look them up.
namespace tabrix::query {

const core::json::EnumForm& json_form(std::type_identity<ValueKind>);
const core::json::RecordForm& json_form(std::type_identity<ColumnOrigin>);
const core::json::RecordForm& json_form(std::type_identity<ResultColumn>);
const core::json::RecordForm& json_form(std::type_identity<DatasetRead>);
/// The "IndexUse" of a bound statement.
const core::json::RecordForm& json_form(std::type_identity<DatasetIndexes>);
/// The "BoundStatement" of a run's "bound" event.
const core::json::RecordForm& json_form(std::type_identity<StatementBinding>);

}  // namespace tabrix::query
