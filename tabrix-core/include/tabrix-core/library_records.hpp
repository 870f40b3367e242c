#pragma once
// The desktop's records of its libraries: a library folder as the library list shows it, and where
// an import writes its rows.
//
// JSON forms:
// - LibraryListEntry, written only, every member always: {"workspaceId":3,"workspaceName":"Sales",
//   "folder":"D:\\Libraries\\Sales","mounted":true,"shared":false,"exists":true}. The answer of the
//   library list is a JSON array of them.
// - ImportTarget, read only (from the import job's parsed `target`): an object tagged by "kind",
//   {"kind":"new","name":"Sales"} or {"kind":"existing","datasetId":7}, the tag anywhere among the
//   members and required to be a text; `columnsOnly` is false and `reload` the replace rule when
//   missing (null refused for both). Also read from an array, tag first: ["existing",7].

#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>

#include "tabrix-core/reload_rule.hpp"

namespace tabrix::core {

namespace json {
struct RecordForm;
struct UnionForm;
}  // namespace json

/// One library folder in the library list.
struct LibraryListEntry {
  std::uint64_t workspace_id = 0;  ///< the library's workspace
  std::string workspace_name;
  std::string folder;   ///< the folder's path, as displayed
  bool mounted = false; ///< the library is open at the moment (mounted in the local API)
  bool shared = false;  ///< the folder lies on a network share or a mounted volume
  bool exists = false;  ///< the folder holds its "library.json" marker
  friend bool operator==(const LibraryListEntry&, const LibraryListEntry&) = default;
};

const json::RecordForm& json_form(std::type_identity<LibraryListEntry>);

namespace import_target {
/// Into a dataset created for the import.
struct New {
  std::string name;           ///< the new dataset's name
  bool columns_only = false;  ///< create the fields without reading rows
  friend bool operator==(const New&, const New&) = default;
};
/// Into a dataset that exists, whose kept rows meet the new ones by `reload`.
struct Existing {
  std::uint64_t dataset_id = 0;
  ReloadRule reload;
  bool columns_only = false;
  friend bool operator==(const Existing&, const Existing&) = default;
};
}  // namespace import_target

/// Where an import writes its rows ("new", "existing").
struct ImportTarget : std::variant<import_target::New, import_target::Existing> {
  using variant::variant;
};

const json::UnionForm& json_form(std::type_identity<ImportTarget>);

}  // namespace tabrix::core
