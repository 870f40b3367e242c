#pragma once
// The request bodies that change who reads which rows of a dataset, and its indexes, in the JSON
// forms of tabrix-core's json module. The program only reads them; the writers exist so that tests
// and tools can make a body that reads back as itself. Read them with their body settings
// (`core::json::request_body_dialect`, as `decode_json` does).
//
// Common rules (every record): a JSON object, or the JSON array of its members in declaration
// order; keys matched exactly, unknown keys skipped whatever they hold, a known key given twice
// refused ("duplicate field `k`"); a missing required key "missing field `k`"; a value of the wrong
// kind, null included, "invalid type: <found>, expected <kind>", where a found null is "unit value"
// and a found float is written in plain decimals with a point (`body_dialect`: the token claims'
// words).
//
// - `engine::RowAccessInput` (PUT /datasets/{id}/row-access): "enabled" required; "fieldNames"
//   ([]), "startingAccess" ({}), "users" ({}), "groups" ({}), "addedValues" ([]) and
//   "editedFromVersion" (0) take their default when absent. The keys of "users" and "groups" are
//   ids in quotes ("invalid value: expected key to be a number in quotes" for one that is no
//   number); an id named twice keeps its later value. Array form: "struct RowAccessInput with 7
//   elements".
// - `AddedValuesInput` (PUT /datasets/{id}/row-access/values): "values" ([]) and
//   "editedFromVersion" (0), so {} and [] both read.
// - `engine::AddedValueInput`: "valueId" (0), "fieldName" and "value" required.
// - `IndexesInput` (PUT /datasets/{id}/indexes): "indexes" required, "rowAccessEditedFromVersion"
//   (0).
// - `IndexInput`: "fields" required; "rowAccess" a `core::StartingAccess`, none when absent or null.
// The rows policy (`core::RowsPolicyInput`) has its form in tabrix-core.
//
// Pure and safe to call from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "tabrix-core/dataset/row_access.hpp"
#include "tabrix-engine/access/row_access_rules.hpp"
#include "tabrix-engine/access/row_access_values.hpp"

namespace tabrix::core::json {
struct Dialect;
struct RecordForm;
}  // namespace tabrix::core::json

namespace tabrix::engine {
// The engine's own request records, given their body forms here: the API is what reads them.
const core::json::RecordForm& json_form(std::type_identity<RowAccessInput>);
const core::json::RecordForm& json_form(std::type_identity<AddedValueInput>);
core::json::Dialect body_dialect(std::type_identity<RowAccessInput>);
core::json::Dialect body_dialect(std::type_identity<AddedValueInput>);
}  // namespace tabrix::engine

namespace tabrix::api {

/// Values to add to the row-access fields of a dataset.
struct AddedValuesInput {
  std::vector<engine::AddedValueInput> values;  ///< in the order to add them
  /// The row-access version the edit started from, held against the current one by the route.
  std::uint64_t edited_from_version = 0;
  friend bool operator==(const AddedValuesInput&, const AddedValuesInput&) = default;
};

/// One index of a dataset.
struct IndexInput {
  std::vector<std::string> fields;  ///< the columns it covers, by name
  /// When set, the index's column is a row-access column starting with this access.
  std::optional<core::StartingAccess> row_access;
  friend bool operator==(const IndexInput&, const IndexInput&) = default;
};

/// Every index of a dataset, as they are to be.
struct IndexesInput {
  std::vector<IndexInput> indexes;
  /// The row-access version the edit started from, held against the current one by the route.
  std::uint64_t row_access_edited_from_version = 0;
  friend bool operator==(const IndexesInput&, const IndexesInput&) = default;
};

const core::json::RecordForm& json_form(std::type_identity<AddedValuesInput>);
const core::json::RecordForm& json_form(std::type_identity<IndexInput>);
const core::json::RecordForm& json_form(std::type_identity<IndexesInput>);
core::json::Dialect body_dialect(std::type_identity<AddedValuesInput>);
core::json::Dialect body_dialect(std::type_identity<IndexInput>);
core::json::Dialect body_dialect(std::type_identity<IndexesInput>);

}  // namespace tabrix::api
