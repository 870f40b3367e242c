#pragma once
// The libraries the web view lists and removes, and the recovery copies it offers back.
//
// Blocking (file-system lookups): call from a thread that may block.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "qvr-desktop-core/desktop/desktop_state.hpp"
#include "qvr-desktop-core/settings/settings.hpp"
#include "qvr-desktop-core/desktop/recovery_copies.hpp"
#include "qvr-connect/desktop/command_result.hpp"
#include "tabrix-core/desktop/identity.hpp"
#include "qvr-connect/desktop/library_records.hpp"

namespace qvr::desktop {

/// The list entry of one membership, or none for a guest or viewer, who keep no library here:
/// the workspace's folder (`library_folder_path`), whether it is open now (among `open_libraries`),
/// shared (`is_network_or_mounted_path`) and marked (its "library.json" exists).
[[nodiscard]] std::optional<qvr::connect::LibraryListEntry> library_entry(
    const tabrix::core::WorkspaceAccess& membership, const Settings& settings,
    const std::filesystem::path& data_folder, std::span<const std::uint64_t> open_libraries);

/// The entries of the acting principal's memberships, in their order (`library_entry`); empty for
/// the local principal. Holds the settings lock while it asks the host for the open libraries.
[[nodiscard]] std::vector<qvr::connect::LibraryListEntry> library_list(const DesktopState& state);

/// Deletes the library folder `folder` unless a library open in the host lies there under any
/// spelling (`remove_library_folder`).
[[nodiscard]] std::expected<void, qvr::connect::CmdError> library_remove_folder(const DesktopState& state,
                                                                              const std::filesystem::path& folder);

/// The recovery records in `folder`, in listing order: each file whose name is valid UTF-8 and
/// ends in ".json" (exactly, in lower case, after a name that is not empty) and reads as a
/// `Recovery`. Files that do not read are left out without a word; a folder that cannot be listed
/// gives none. Never fails.
[[nodiscard]] std::vector<Recovery> read_recovery_files(const std::filesystem::path& folder);

}  // namespace qvr::desktop
