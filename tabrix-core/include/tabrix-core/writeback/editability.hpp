#pragma once
// Which edits of a dataset's rows a caller may send: the fields an update may set and empty, the
// fields a new row may and must set, whether rows may be deleted, and why something is not
// offered. The server computes it (`writeback_capabilities`); the desktop receives it with the
// dataset and checks each change set against it before a write-back run.
//
// JSON form (keys in declaration order, also the order of the array form; unknown keys skipped, a
// key given twice refused; every member required, so the array forms hold exactly their members):
//   {"direct":false,"keyFields":["id"],"update":{"fields":["qty"],"clearable":["note"]},
//    "insert":{"fields":["id","qty"],"required":["id"]},"delete":true,"reasons":[]}
// `update` and `insert` are null when no update or insert is offered; they must still be given,
// except to readers whose dialect sets `marked_members_default` (`kDesktopManifestDialect`, the
// desktop's reading of the manifest answer), which take them absent as null.
//
// Everything here is pure and safe to call from any thread.

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace tabrix::core {

namespace json {
struct RecordForm;
}  // namespace json

/// What an update of an existing row may do.
struct UpdateEditability {
  std::vector<std::string> fields;     ///< the fields an update may set
  std::vector<std::string> clearable;  ///< the fields an update may empty
  friend bool operator==(const UpdateEditability&, const UpdateEditability&) = default;
};

/// What a new row may and must set.
struct InsertEditability {
  std::vector<std::string> fields;    ///< the fields a new row may set
  std::vector<std::string> required;  ///< the fields a new row must set
  friend bool operator==(const InsertEditability&, const InsertEditability&) = default;
};

/// A dataset's write-back capabilities for one caller.
struct Editability {
  bool direct = false;                  ///< edits change the dataset's own rows
  std::vector<std::string> key_fields;  ///< the write-back key fields as stored
  std::optional<UpdateEditability> update;  ///< none: rows cannot be changed
  std::optional<InsertEditability> insert;  ///< none: rows cannot be added
  bool delete_ = false;                     ///< (JSON `delete`) rows may be deleted
  std::vector<std::string> reasons;         ///< why something is not offered
  friend bool operator==(const Editability&, const Editability&) = default;
};

const json::RecordForm& json_form(std::type_identity<UpdateEditability>);
const json::RecordForm& json_form(std::type_identity<InsertEditability>);
const json::RecordForm& json_form(std::type_identity<Editability>);

}  // namespace tabrix::core
