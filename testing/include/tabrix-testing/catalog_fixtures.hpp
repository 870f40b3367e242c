#pragma once
// What the catalog and sharing read tests both start from: a catalog text of the required counters
// and the plain folder and group summaries.

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "tabrix-testing/json_test_support.hpp"
#include "tabrix-core/workspace/catalog.hpp"

namespace tabrix::core::test {

/// The catalog's three required counters, the members of the smallest catalog text.
inline constexpr std::string_view kCatalogHead = R"("nextReportId":1,"nextDatasetId":1,"nextSavedVersionId":1)";

/// The readers of the catalog's entries, as `read_error` gives them, for tables of refusals.
inline constexpr auto kLink = &read_error<PublicLink>;
inline constexpr auto kEmbed = &read_error<EmbedSetting>;
inline constexpr auto kReport = &read_error<ReportSummary>;
inline constexpr auto kFolder = &read_error<FolderSummary>;
inline constexpr auto kGroup = &read_error<GroupSummary>;
inline constexpr auto kGrant = &read_error<Grant>;
inline constexpr auto kField = &read_error<ConnectionField>;
inline constexpr auto kCatalog = &read_error<Catalog>;
inline constexpr auto kMark = &read_error<SupportCopyMark>;
inline constexpr auto kConnection = &read_error<DatasetConnectionSummary>;
inline constexpr auto kSaved = &read_error<SavedQuerySummary>;
inline constexpr auto kReplay = &read_error<ReplayQuerySummary>;
inline constexpr auto kCalcRef = &read_error<SummaryCalcRef>;

/// A catalog text of the required counters followed by `members`.
inline std::string catalog_with(std::string_view members) {
  return fmt::format("{{{},{}}}", kCatalogHead, members);
}

/// Folder 1 "F", made by user 3 at `at` and not changed since: no parent and no grants.
inline FolderSummary plain_folder(UtcDateTime at) {
  FolderSummary folder;
  folder.folder_id = 1;
  folder.name = "F";
  folder.created_by = 3;
  folder.created_at = at;
  folder.updated_at = at;
  return folder;
}

/// Group 1 "G", made by user 3 at `at` and not changed since: no members.
inline GroupSummary plain_group(UtcDateTime at) {
  GroupSummary group;
  group.group_id = 1;
  group.name = "G";
  group.created_by = 3;
  group.created_at = at;
  group.updated_at = at;
  return group;
}

}  // namespace tabrix::core::test
