#pragma once
// The request bodies that set a workspace's grant rule, name and place a report folder, and name a
// group, in the JSON forms of tabrix-core's json module. The program only reads them; the writers
// exist so that tests and tools can make a body that reads back as itself. Read them with the
// request bodies' dialect (`decode_json`).
//
// Common rules as for every body: the object, or the array of the members in declaration order;
// unknown keys skipped, a key twice "duplicate field `k`", a missing required key "missing field
// `k`"; a body that is neither object nor array "invalid type: …, expected struct <Record>".
//
// - `GrantRuleBody` (PUT /workspace/grant-rule): "grantRule" required, a `core::GrantRule` word
//   ("nearest" or "highest", the object {"<word>":null} read too; a number, boolean, null or array
//   is malformed JSON, "expected value"). "struct GrantRuleBody with 1 element".
// - `FolderBody` (PUT /folders/{id}): "name" none when absent or null; "parentId" a `FolderMove`,
//   absent unlike null. No member is required, so {} and [] both read. (The dataset folder route's
//   body has the same name in its messages and another member.)
// - `GroupBody` (PUT /groups/{id}): "name" required, null refused. "struct GroupBody with 1
//   element".
// Names are taken as sent: the routes trim them.
//
// Pure and safe to call from any thread.

#include <optional>
#include <string>
#include <type_traits>

#include "bodies/folder_move.hpp"
#include "tabrix-core/workspace/catalog.hpp"

namespace tabrix::core::json {
struct RecordForm;
}  // namespace tabrix::core::json

namespace tabrix::api {

/// The rule by which a person's grants on nested folders and reports combine.
struct GrantRuleBody {
  core::GrantRule grant_rule = core::GrantRule::Nearest;
  friend bool operator==(const GrantRuleBody&, const GrantRuleBody&) = default;
};

/// A report folder's name and place, each none to leave it as it is (a new folder needs a name).
struct FolderBody {
  std::optional<std::string> name;
  FolderMove parent_id;
  friend bool operator==(const FolderBody&, const FolderBody&) = default;
};

/// A group's name.
struct GroupBody {
  std::string name;
  friend bool operator==(const GroupBody&, const GroupBody&) = default;
};

const core::json::RecordForm& json_form(std::type_identity<GrantRuleBody>);
const core::json::RecordForm& json_form(std::type_identity<FolderBody>);
const core::json::RecordForm& json_form(std::type_identity<GroupBody>);

}  // namespace tabrix::api
