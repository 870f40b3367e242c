/*
 * Turns catalog folders, grants and groups into JSON arrays for the workspace answers. Each
 * builder walks its input once, in the input's order, and writes one object per element; the three
 * share no state and do not call each other. Access is not decided here: the caller picks the
 * folder ids and supplies the levels.
 */
#include "routes/workspace/answers.hpp"

#include <string>
#include <utility>

#include "tabrix-core/json/date_time_form.hpp"
#include "tabrix-core/json/form.hpp"

namespace tabrix::api {

core::json::Array folder_list_json(const core::FlatMap<std::uint64_t, core::FolderSummary>& folders,
                                   std::span<const std::uint64_t> listed, const FolderLevels& levels) {
  core::json::Array out;
  out.reserve(listed.size());
  // With listed 3, 5, 9, folders holding 3 and 9, and levels holding only 9, the result is two
  // entries: 3 with a null mode, then 9 with its level. The output can thus be shorter than
  // listed.
  for (const std::uint64_t id : listed) {
    const auto found = folders.find(id);
    if (found == folders.end()) continue;
    const core::FolderSummary& folder = found->second;
    const auto level = levels.find(id);
    core::json::Object entry;
    entry.push_back_unchecked("folderId", id);
    entry.push_back_unchecked("name", folder.name);
    // Both branches are spelled as Value because the conditional needs one common type; an empty
    // Value is JSON null.
    entry.push_back_unchecked("parentId", folder.parent_id ? core::json::Value(*folder.parent_id) : core::json::Value());
    entry.push_back_unchecked("createdBy", folder.created_by);
    entry.push_back_unchecked("createdAt", core::json::write_json_value(folder.created_at));
    entry.push_back_unchecked("updatedAt", core::json::write_json_value(folder.updated_at));
    entry.push_back_unchecked("mode", level == levels.end() ? core::json::Value()
                                                            : core::json::write_json_value(level->second));
    out.push_back(core::json::Value(std::move(entry)));
  }
  return out;
}

// The grants are keyed by grantee and do not name their folder, so the id is passed in and
// repeated in each entry.
core::json::Array folder_grants_json(std::uint64_t folder, const core::Grants& grants) {
  core::json::Array out;
  out.reserve(grants.size());
  for (const auto& [grantee, grant] : grants) {
    core::json::Object entry;
    entry.push_back_unchecked("folderId", folder);
    entry.push_back_unchecked("granteeId", grantee);
    entry.push_back_unchecked("mode", core::json::write_json_value(grant.mode));
    entry.push_back_unchecked("grantedBy", grant.granted_by);
    out.push_back(core::json::Value(std::move(entry)));
  }
  return out;
}

core::json::Array group_summaries_json(const core::FlatMap<std::uint64_t, core::GroupSummary>& groups) {
  core::json::Array out;
  out.reserve(groups.size());
  for (const auto& [id, group] : groups) {
    core::json::Object entry;
    entry.push_back_unchecked("groupId", group.group_id);
    entry.push_back_unchecked("name", group.name);
    // Only the number of members goes into the answer, not their ids.
    entry.push_back_unchecked("memberCount", static_cast<std::uint64_t>(group.members.size()));
    out.push_back(core::json::Value(std::move(entry)));
  }
  return out;
}

}  // namespace tabrix::api
