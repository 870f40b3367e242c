// The folder and group entries of the workspace answer: only listed folders the catalog holds, in
// the order listed, members in their order, `mode` null without a level, times in their shortest
// exact form; groups with their member counts.
#include "routes/workspace/answers.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "tabrix-core/json/write.hpp"
#include "tabrix-testing/json_test_support.hpp"

namespace tabrix::api::workspace_answers_test {
namespace {

using core::test::utc;

// The name follows from the id, so id 12 gives "f12", and the update time is fixed; only the id,
// the parent and the creation time differ between entries.
core::FolderSummary folder(std::uint64_t id, std::optional<std::uint64_t> parent, core::UtcDateTime created) {
  core::FolderSummary f;
  f.folder_id = id;
  f.name = "f" + std::to_string(id);
  f.parent_id = parent;
  f.created_by = 4;
  f.created_at = created;
  f.updated_at = utc(2024, 5, 2);
  // The expected texts hold no grants member, so a grant that found its way into the answer would
  // fail the comparison.
  f.grants.emplace(9, core::Grant{core::AccessLevel::Admin, 1, std::nullopt, std::nullopt});
  return f;
}

TEST(WorkspaceAnswers, FolderEntriesForTheListedFoldersTheCatalogHolds) {
  core::FlatMap<std::uint64_t, core::FolderSummary> folders;
  // Fractions are given in nanoseconds: 250'000'000 prints as ".250", zero prints no fraction, and
  // 1'000 prints as ".000001", so trailing zeros go three digits at a time.
  folders.emplace(3, folder(3, std::nullopt, utc(2024, 5, 1, 10, 20, 30, 250'000'000)));
  folders.emplace(12, folder(12, 3, utc(2024, 5, 1, 10, 20, 30)));
  folders.emplace(20, folder(20, 3, utc(2024, 5, 1, 10, 20, 30, 1'000)));
  // Folder 7 has a level but no catalog entry, so it is skipped without leaving a gap; folder 3
  // has an entry but no level, so it stays, with a null mode.
  const std::vector<std::uint64_t> listed = {3, 7, 12, 20};
  const FolderLevels levels = {{12, core::AccessLevel::Manage}, {20, core::AccessLevel::View}, {7, core::AccessLevel::Edit}};
  EXPECT_EQ(core::json::to_compact(core::json::Value(folder_list_json(folders, listed, levels))),
            R"([{"folderId":3,"name":"f3","parentId":null,"createdBy":4,"createdAt":"2024-05-01T10:20:30.250Z",)"
            R"("updatedAt":"2024-05-02T00:00:00Z","mode":null},)"
            R"({"folderId":12,"name":"f12","parentId":3,"createdBy":4,"createdAt":"2024-05-01T10:20:30Z",)"
            R"("updatedAt":"2024-05-02T00:00:00Z","mode":"manage"},)"
            R"({"folderId":20,"name":"f20","parentId":3,"createdBy":4,"createdAt":"2024-05-01T10:20:30.000001Z",)"
            R"("updatedAt":"2024-05-02T00:00:00Z","mode":"view"}])");
  // Either side being empty gives an empty list: no ids listed, or ids listed against an empty
  // catalog.
  EXPECT_TRUE(folder_list_json(folders, {}, levels).empty());
  EXPECT_TRUE(folder_list_json({}, listed, levels).empty());
}

TEST(WorkspaceAnswers, GroupEntriesCountTheirMembers) {
  core::FlatMap<std::uint64_t, core::GroupSummary> groups;
  // The three member ids become the count 3; the ids themselves and the two times are not part of
  // the entry.
  groups.emplace(2, core::GroupSummary{2, "Sales", {4, 9, 11}, 1, utc(2024, 1, 1), utc(2024, 1, 1)});
  groups.emplace(5, core::GroupSummary{5, "Empty", {}, 1, utc(2024, 1, 1), utc(2024, 1, 1)});
  EXPECT_EQ(core::json::to_compact(core::json::Value(group_summaries_json(groups))),
            R"([{"groupId":2,"name":"Sales","memberCount":3},{"groupId":5,"name":"Empty","memberCount":0}])");
  EXPECT_TRUE(group_summaries_json({}).empty());
}

}  // namespace
}  // namespace tabrix::api::workspace_answers_test
