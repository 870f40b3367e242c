#pragma once
// The request bodies that copy a dataset, put it in a folder and count the rows a row-access rule
// lets through, in the JSON forms of tabrix-core's json module. The program only reads them; the
// writers exist so that tests and tools can make a body that reads back as itself. Read them with
// the request bodies' dialect (`decode_json`).
//
// Common rules as for every body: the object, or the array of the members in declaration order;
// unknown keys skipped, a key twice "duplicate field `k`", the first required key missing (in
// declaration order) "missing field `k`"; a body that is neither object nor array "invalid type:
// …, expected struct <Record>".
//
// - `DatasetCopyBody` as "struct CopyBody" (POST /datasets/{id}/copy): "name" required, null
//   refused. "struct CopyBody with 1 element". (The support-copy route's body shares the name.)
// - `DatasetFolderBody` as "struct FolderBody" (PUT /datasets/{id}/folder): "folder" none when
//   null; its key must be given, so that a body under another key is refused rather than moving
//   the dataset to the top level. "struct FolderBody with 1 element". (The report folder route's
//   body shares the name.)
// - `RowCountBody` (POST /datasets/{id}/row-access/count): "fieldNames" required, a list of texts;
//   "startingAccess" ({}), field name to a `core::StartingAccess` word; "rule" required, field
//   name to a list of texts. Null refused for all three. The maps are held in byte order of their
//   keys, a key given twice keeping its later value; lists keep the body's order and repeats. The
//   array form needs all three ("invalid length 2, expected struct RowCountBody with 3 elements"
//   for one of two elements). A path inside the rule reads rule.region[2].
//
// Pure and safe to call from any thread.

#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "tabrix-core/dataset/row_access.hpp"

namespace tabrix::core::json {
struct RecordForm;
}  // namespace tabrix::core::json

namespace tabrix::api {

/// The name of the dataset that a copy makes: the copy checks it against the other datasets.
struct DatasetCopyBody {
  std::string name;
  friend bool operator==(const DatasetCopyBody&, const DatasetCopyBody&) = default;
};

/// The folder that is to hold a dataset, as sent: the route trims it, and none or empty is none.
struct DatasetFolderBody {
  std::optional<std::string> folder;
  friend bool operator==(const DatasetFolderBody&, const DatasetFolderBody&) = default;
};

/// A row-access rule whose effect on a dataset is to be counted; the names are passed on as sent.
struct RowCountBody {
  std::vector<std::string> field_names;
  std::map<std::string, core::StartingAccess> starting_access;
  std::map<std::string, std::vector<std::string>> rule;  ///< the values granted, by field
  friend bool operator==(const RowCountBody&, const RowCountBody&) = default;
};

const core::json::RecordForm& json_form(std::type_identity<DatasetCopyBody>);
const core::json::RecordForm& json_form(std::type_identity<DatasetFolderBody>);
const core::json::RecordForm& json_form(std::type_identity<RowCountBody>);

}  // namespace tabrix::api
