#pragma once
// What a client sends to create or change a dataset: its definition (`DatasetInput`, with its
// fields as `FieldInput`) and a new rows policy (`RowsPolicyInput`). These are request bodies: read
// whole before anything is checked; the checks that need the workspace (names free, folder names,
// key fields among the fields) belong to the operations that receive them.
//
// JSON forms (keys compared exactly; unknown keys skipped, a key given twice refused):
// - `DatasetInput` ("struct DatasetInput"): {"name","folder","input","fields","keyFields",
//   "sourceDatasetName","binding","queryDefinition"}. `name` and `fields` are required; `folder`,
//   `binding` and `queryDefinition` may be absent or null (nothing); `input` (false), `keyFields`
//   (empty) and `sourceDatasetName` (empty) may be absent but not null. Also read from an array of
//   the members in that order, which may stop after `fields`.
// - `FieldInput` ("struct FieldInput"): {"name","type"}, both required; `type` is "text",
//   "number" or "date" (no boolean field is typed in).
// - `RowsPolicyInput` ("struct RowsPolicyInput"): {"timeZone","onCollision"} with the members of
//   `RowsPolicy` ("input", "snapshot", "dateTimeMode") beside them in the same object. Every member
//   may be absent; `timeZone`, `onCollision`, `input` and `snapshot` may be null. No array form.
//   The policy's members are held aside while the object is read and taken from there, so a policy
//   member given twice is refused as a duplicate too; there `dateTimeMode` may also be its index,
//   0 or 1 (another integer: "invalid value: integer `2`, expected variant index 0 <= i < 2").
//
// Texts are kept as sent: nothing is trimmed or measured here. Everything here is pure and safe to
// call from any thread.

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "tabrix-core/cell/field_type.hpp"
#include "tabrix-core/dataset/query_definition.hpp"
#include "tabrix-core/source/reload_rule.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/source/dataset_binding.hpp"

namespace tabrix::core {

namespace json {
struct RecordForm;
}

/// One field of a dataset being defined.
struct FieldInput {
  std::string name;
  FieldType type = FieldType::Text;
  friend bool operator==(const FieldInput&, const FieldInput&) = default;
};

/// A dataset's definition as a client sends it to create or change the dataset.
struct DatasetInput {
  std::string name;                   ///< untrimmed; the save trims it and checks it is free
  std::optional<std::string> folder;  ///< untrimmed; nothing or blank: no folder
  bool input = false;                 ///< an input dataset: rows typed in and written by key
  std::vector<FieldInput> fields;     ///< in the dataset's order
  std::vector<std::string> key_fields;    ///< an input dataset's keys, names among `fields`
  std::string source_dataset_name;        ///< kept with `key_fields` as the input keys
  std::optional<DatasetBinding> binding;
  std::optional<QueryDefinition> query_definition;
  friend bool operator==(const DatasetInput&, const DatasetInput&) = default;
};

/// A new rows policy for a dataset, with the two answers its change may need.
struct RowsPolicyInput {
  /// The IANA zone the stored date-times are read in when the date-time mode of a dataset with
  /// rows changes; nothing when not given.
  std::optional<std::string> time_zone;
  /// What to do with snapshot dates that are already stored; nothing: not decided.
  std::optional<CollisionMode> on_collision;
  RowsPolicy policy;  ///< (JSON: its members stand beside the two above)
  friend bool operator==(const RowsPolicyInput&, const RowsPolicyInput&) = default;
};

const json::RecordForm& json_form(std::type_identity<FieldInput>);
const json::RecordForm& json_form(std::type_identity<DatasetInput>);
const json::RecordForm& json_form(std::type_identity<RowsPolicyInput>);

}  // namespace tabrix::core
