#pragma once
// The rows of a write-back as the web view sends them: each edited row with its kind of edit, the
// row it concerns, its key, old and new values and the fields it empties.
//
// JSON forms (keys in declaration order, also the order of the array form; unknown keys skipped, a
// key given twice refused, null refused everywhere):
// - `ChangeSet` ("struct ChangeSet with 1 element"): {"rows":[…]}, `rows` required.
// - `ChangeRow` ("struct ChangeRow"): {"rowIndex":0,"kind":"update","rowId":12,"version":3,
//   "key":{…},"old":{…},"new":{…},"cleared":[]}, all eight always written; `kind` is required, the
//   others read as 0 or empty when absent. `key`, `old` and `new` keep their members in the order
//   given; their values are cell values, any JSON value.
//
// Everything here is pure and safe to call from any thread.

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "tabrix-core/json/value.hpp"
#include "tabrix-core/writeback/write_action.hpp"

namespace tabrix::core {

/// One edited row.
struct ChangeRow {
  std::uint32_t row_index = 0;  ///< ties receipts back to the row; unique within a change set
  WriteOperation kind = WriteOperation::Update;
  std::uint64_t row_id = 0;   ///< the record id of the dataset row edited
  std::uint64_t version = 0;  ///< the version of that row the edit was made on
  json::Object key;           ///< the key fields' values that identify the row
  json::Object old;           ///< the values before the edit
  json::Object new_;          ///< (JSON `new`) the values the row sets
  std::vector<std::string> cleared;  ///< the fields the edit empties
  friend bool operator==(const ChangeRow&, const ChangeRow&) = default;
};

/// The rows of one write-back, in the order the web view lists them.
struct ChangeSet {
  std::vector<ChangeRow> rows;
  friend bool operator==(const ChangeSet&, const ChangeSet&) = default;
};

const json::RecordForm& json_form(std::type_identity<ChangeRow>);
const json::RecordForm& json_form(std::type_identity<ChangeSet>);

}  // namespace tabrix::core
