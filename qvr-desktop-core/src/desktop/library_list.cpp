/*
 * Answers what libraries the user could have on this computer, and guards the removal of one. The
 * list joins the user's memberships with the settings, which give each library its folder, with
 * the host's open libraries and with the marker on disk. Removal first collects the folders in
 * use, so that the shared folder code can refuse them. Recovery records are read leniently: what
 * cannot be read is left out, not reported.
 */
#include "qvr-desktop-core/desktop/library_list.hpp"

#include <algorithm>

#include "desktop/small_files.hpp"
#include "qvr-desktop-core/desktop/library_folders.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/text/utf8.hpp"

namespace qvr::desktop {
namespace {

namespace fs = std::filesystem;
using tabrix::core::AccountRole;

// A recovery record is a few paths and a time; anything far larger is not one.
constexpr std::size_t kRecoveryRecordLimit = std::size_t{1} << 20;

// The last dot decides, and the case must match: "a.b.json" passes, while "a.JSON" and ".json",
// which has nothing before its dot, do not.
bool is_recovery_record_name(std::string_view name) {
  if (!tabrix::core::utf8::is_well_formed(name) || name == "..") return false;
  const std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "json";
}

}  // namespace

std::optional<qvr::connect::LibraryListEntry> library_entry(const tabrix::core::WorkspaceAccess& membership,
                                                            const Settings& settings, const fs::path& data_folder,
                                                            std::span<const std::uint64_t> open_libraries) {
  // Guests and viewers get no entry at all, so the list may be shorter than the memberships.
  if (membership.role == AccountRole::Guest || membership.role == AccountRole::Viewer) return std::nullopt;
  const fs::path folder = library_folder_path(settings, data_folder, membership.workspace_id);
  qvr::connect::LibraryListEntry entry;
  entry.workspace_id = membership.workspace_id;
  entry.workspace_name = membership.name;
  entry.folder = folder.string();
  entry.mounted = std::ranges::find(open_libraries, membership.workspace_id) != open_libraries.end();
  entry.shared = is_network_or_mounted_path(entry.folder);
  // This tells whether the marker is there, not the folder: a folder without one counts as not
  // existing.
  entry.exists = has_library_marker(folder);
  return entry;
}

std::vector<qvr::connect::LibraryListEntry> library_list(const DesktopState& state) {
  const AccessState access = state.desktop_access_state();
  return state.with_settings([&](const Settings& settings) {
    // Taken once, so that all entries are judged against the same set of open libraries.
    const std::vector<std::uint64_t> open = state.host().list_open_libraries();
    std::vector<qvr::connect::LibraryListEntry> entries;
    for (const auto& membership : access.memberships) {
      if (auto entry = library_entry(membership, settings, state.data_folder(), open)) entries.push_back(*entry);
    }
    return entries;
  });
}

std::expected<void, qvr::connect::CmdError> library_remove_folder(const DesktopState& state, const fs::path& folder) {
  std::vector<fs::path> open_folders;
  for (std::uint64_t workspace : state.host().list_open_libraries()) {
    // A library that has no open folder by the time it is asked for adds nothing to compare with.
    if (auto open = state.host().open_library_folder(workspace)) open_folders.push_back(std::move(*open));
  }
  return remove_library_folder(folder, open_folders, &state.file_system());
}

std::vector<Recovery> read_recovery_files(const fs::path& folder) {
  std::vector<Recovery> records;
  std::error_code error;
  fs::directory_iterator listing(folder, error);
  // A folder that is missing or cannot be listed gives the same empty result as one without
  // records.
  if (error) return records;
  for (auto at = fs::begin(listing); at != fs::end(listing); at.increment(error)) {
    if (error) break;
    if (!is_recovery_record_name(at->path().filename().native())) continue;
    auto bytes = read_file_bytes(at->path(), kRecoveryRecordLimit);
    // One record that is unreadable or does not parse must not hide the others; the result follows
    // the directory's order, which is unspecified.
    if (!bytes) continue;
    if (auto record = tabrix::core::json::read_json_text<Recovery>(*bytes)) records.push_back(*record);
  }
  return records;
}

}  // namespace qvr::desktop
