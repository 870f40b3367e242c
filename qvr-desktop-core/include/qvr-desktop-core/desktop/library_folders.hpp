#pragma once
// Library folders on this computer: what makes a folder a library (its marker "library.json",
// which names the workspace), making a folder ready for a library, telling cloud-synced and shared
// folders apart, comparing folders, copying a library's files for a move, and deleting a library
// folder.
//
// A library folder holds "library.json", "u{workspace}" (the store's folder of the workspace),
// "events" (the notices of the processes that share the library), scratch files whose names begin
// with "." and the store's lock (".qvrlock") and temporary (".qvrtmp-") files.
//
// The marker is written whole or not at all: to a temporary file first, then linked into place
// create-only, so that of two processes that make one library at once exactly one writes it, and
// no reader or crash ever meets half a marker (which would leave the library "damaged" for good).
//
// Every operation here blocks on the file system: call it from a thread that may block. They take
// no lock of the desktop, log nothing and retry nothing (but the one restart of
// `ensure_library_marker` described there). Errors are `LibraryFolderError`s, whose text is the
// main sentence and its cause joined by ": ".

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/clock.hpp"
#include "platform/file_system.hpp"
#include "platform/xdg_folders.hpp"
#include "qvr-connect/desktop/command_result.hpp"
#include "qvr-connect/desktop/library_records.hpp"

namespace qvr::desktop {

using qvr::connect::LibraryFolderError;
using qvr::connect::LibraryMarker;

/// The marker of `folder`. Errors: "{folder} is not a library folder" when "library.json" cannot be
/// read (missing, unreadable, above 1 MiB), caused by the system's error; "{marker path} is damaged"
/// when it does not decode (core's `decode_library_marker`).
[[nodiscard]] std::expected<LibraryMarker, LibraryFolderError> read_library_marker(
    const std::filesystem::path& folder);

/// Whether the marker file of `folder` exists (its attributes can be read).
[[nodiscard]] bool has_library_marker(const std::filesystem::path& folder);

/// Makes `folder` (created with its parents) the library of workspace `workspace_id`, or checks
/// that it is one. A folder with a marker: the marker when it names this workspace (its name and
/// creation time as they were), else "{folder} is the library of another workspace ({its name});
/// choose an empty folder or that workspace's own"; the marker's reading errors pass through. A
/// folder without one must hold nothing but "u{workspace_id}" without a file anywhere below it,
/// "events" and names beginning with "." ("{folder} already holds other files; choose an empty
/// folder for the library": what a store left without its marker is no empty folder); it gets a
/// marker of format 1 named `workspace_name`, created at `clock`'s wall time. When another process
/// puts a marker there first, that marker is checked as above. Never overwrites a marker. The new
/// folders and the marker are durable once it returns; they are written through `file_system`
/// (null: the machine's own).
[[nodiscard]] std::expected<LibraryMarker, LibraryFolderError> ensure_library_marker(
    const std::filesystem::path& folder, std::uint64_t workspace_id, std::string_view workspace_name,
    const platform::Clock& clock, platform::FileSystem* file_system = nullptr);

/// Creates the file `path` only if nothing is at that name (O_CREAT | O_EXCL), and closes it: none,
/// or the system's error (`std::errc::file_exists` when something is there).
using ExclusiveCreate = std::function<std::error_code(const std::filesystem::path& path)>;

/// The file system's own exclusive creation.
[[nodiscard]] std::error_code create_file_exclusively(const std::filesystem::path& path);

/// Makes `folder` ready to hold a library: refuses a cloud-synced folder before touching anything
/// (`LibraryFolderError::cloud_synced`), creates it with its parents ("could not create {folder}"),
/// and checks that exclusive creation holds there, on which the store's locks rely: a probe file
/// ".probe-{32 hex digits}" is created with `create` ("{folder} cannot be written: {cause}"), created
/// a second time, and removed; unless the second creation failed because the file exists, the
/// folder is refused (`LibraryFolderError::no_exclusive_creation`). No probe file stays behind, and
/// the probes of an earlier call that was stopped between a creation and the removal are removed
/// once they are older than `kProbeLeftoverAge` by `clock`'s wall time (a younger one may be
/// another process's, in flight). Folders are made, the probe created (when `create` is empty)
/// and probes removed through `file_system` (null: the machine's own).
[[nodiscard]] std::expected<void, LibraryFolderError> prepare_library_folder(
    const std::filesystem::path& folder, const platform::Clock& clock, const ExclusiveCreate& create = {},
    platform::FileSystem* file_system = nullptr);

/// How old a probe file left in a library folder must be before `prepare_library_folder` removes it.
inline constexpr std::chrono::minutes kProbeLeftoverAge{10};

/// Whether `path` lies in a folder that a cloud-sync client watches, as the path's text says: a
/// component that, lower-cased with the Unicode mapping, is one of the sync words ("onedrive",
/// "dropbox", "google drive", "googledrive", "my drive", "icloud drive", "icloud~", "mobile
/// documents", "box sync", "pcloud"), or one followed by " -" and more ("OneDrive - Contoso"), or
/// one followed by more that contains "onedrive" ("OneDriveTemp"); or a path whose lower-cased text
/// begins with the lower-cased value of `OneDrive`, `OneDriveCommercial` or `OneDriveConsumer`
/// (when set, valid UTF-8 and not empty). Bytes that are not UTF-8 count as U+FFFD.
[[nodiscard]] bool is_cloud_sync_folder(const std::filesystem::path& path,
                                        const platform::EnvironmentLookup& environment);

/// Whether `path` names a network share or a mounted volume, by its text alone: it begins with two
/// backslashes or "//", or with "/Volumes/", "/mnt/", "/media/" or "/net/" in that letter case.
/// Texts shorter than 2 bytes never do.
[[nodiscard]] bool is_network_or_mounted_path(std::string_view path);

/// Whether `a` and `b` are one folder: their canonical paths (links followed, "." and ".."
/// resolved) when both resolve, else the two paths as given; compared component by component,
/// "\" and "/" alike, repeated separators and "." components ignored, letter case significant
/// except in a drive letter.
[[nodiscard]] bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

/// One file that `copy_library_tree` copied.
struct CopiedFile {
  std::filesystem::path relative;  ///< its path below the library folder
  std::uint64_t bytes = 0;
  friend bool operator==(const CopiedFile&, const CopiedFile&) = default;
};

/// Copies the entries of `source` (a folder at or below `root`, the library folder being moved) to
/// the same paths relative to `root` under `target` (which must exist): folders with their
/// parents, files replacing what is there, each file copied appended to `copied`. Leaves out the
/// store's lock and temporary files and everything under "events". A symbolic link is not a
/// folder: what it names is copied as a file. The first failure ends the copy, what was copied
/// staying: "could not copy {relative path}" with the system's error for a file, the system's
/// error alone for a folder that cannot be listed or made. What it copied is durable once it
/// returns (each file synced, each folder synced after its entries and into its parent), since the
/// caller records the new place next and a power loss must not leave that place torn. Writes go
/// through `file_system` (null: the machine's own).
[[nodiscard]] std::expected<void, LibraryFolderError> copy_library_tree(const std::filesystem::path& source,
                                                                        const std::filesystem::path& target,
                                                                        const std::filesystem::path& root,
                                                                        std::vector<CopiedFile>& copied,
                                                                        platform::FileSystem* file_system = nullptr);

/// Deletes the library folder `folder` with everything in it, unless it is one of `open_folders`
/// (compared with `same_folder`, so another spelling of an open library's folder is recognised):
/// "inUse" "That library is open; close it first." and nothing deleted. A folder whose marker does
/// not read is never deleted ("failed" with the reading error), unless it is empty: what a
/// removal stopped after its marker leaves. Symbolic links inside are removed, never followed;
/// `folder` itself is resolved first, so a link to a library deletes the library. The marker goes
/// last, once the removal of everything else is durable, so that a removal stopped at any point
/// leaves a library (which the next removal finishes) or an empty folder. A failed removal:
/// "failed" "could not remove {folder}: {cause}", what was deleted staying deleted and the marker
/// kept. The removal is durable once it returns (the folder that held it is synced). The
/// settings are not touched. Removals and the listings they follow go through `file_system`
/// (null: the machine's own).
[[nodiscard]] std::expected<void, qvr::connect::CmdError> remove_library_folder(
    const std::filesystem::path& folder, std::span<const std::filesystem::path> open_folders,
    platform::FileSystem* file_system = nullptr);

}  // namespace qvr::desktop
