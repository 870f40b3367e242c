#pragma once
// The request bodies of a workspace's summary calculations and saved queries, in the JSON forms of
// tabrix-core's json module: the engine's own request records, given their body forms here since
// the API is what reads them. The writers exist so that tests and tools can make a body that reads
// back as itself. Read them with the request bodies' dialect (`decode_json`). A dataset
// connection's body, `core::ConnectionInput`, has its form in tabrix-core.
//
// Common rules as for every body: the object, or the array of the members in declaration order;
// unknown keys skipped, a key twice "duplicate field `k`", the first required key missing (in
// declaration order) "missing field `k`". A refusal names a found null "unit value" and writes a
// found float in plain decimals with a point (`body_dialect`: the token claims' words), as it does
// for a dataset connection's body.
//
// - `engine::SummaryCalcInput` (PUT /summary-calculations/{id}): "name", "formula",
//   "primaryDatasetId" required; "datasetIds" ([]), "format" (""), "higherIsBetter" (true) and
//   "description" ("") take their default when absent. Array form: "struct SummaryCalcInput with
//   7 elements".
// - `engine::SavedQueryEdit` as "struct SavedQueryInput" (PUT /saved-queries/{id}): "name"
//   required; "folder" ("mine"), "text" ("") and "editedFromVersion" (0). The saved query's id comes
//   from the route's path and is no member of the body.
//
// Pure and safe to call from any thread.

#include <type_traits>

#include "tabrix-engine/catalog/summary_calcs.hpp"
#include "tabrix-engine/queries/queries.hpp"

namespace tabrix::core::json {
struct Dialect;
struct RecordForm;
}  // namespace tabrix::core::json

namespace tabrix::engine {
const core::json::RecordForm& json_form(std::type_identity<SummaryCalcInput>);
const core::json::RecordForm& json_form(std::type_identity<SavedQueryEdit>);
core::json::Dialect body_dialect(std::type_identity<SummaryCalcInput>);
core::json::Dialect body_dialect(std::type_identity<SavedQueryEdit>);
}  // namespace tabrix::engine
