#pragma once
// Opening a workspace's library, moving a library to another folder, and opening at start the
// libraries whose datasets refresh on a schedule. They go through the desktop state's host (the
// local API) for every open and close; the settings lock is held only to read a folder or record
// one, never across the host's work or the copy.
//
// Replies are `LibraryLocation`s; failures `CmdError`s, "failed" with the error's text unless
// another code is named.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>

#include "platform/blocking_pool.hpp"
#include "qvr-desktop-core/desktop/desktop_state.hpp"
#include "qvr-desktop-core/desktop/library_location.hpp"
#include "qvr-connect/desktop/command_result.hpp"
#include "qvr-connect/desktop/library_records.hpp"

namespace qvr::desktop {

/// Opens the library of one of the acting principal's workspaces at the folder the settings give
/// for it (`library_folder_path`). Not a member: "noLibrary" (`find_workspace_membership`).
[[nodiscard]] boost::asio::awaitable<std::expected<LibraryLocation, qvr::connect::CmdError>>
open_workspace_library(DesktopState& state, std::uint64_t workspace_id);

/// Copies the library in `current` into `to` for a move, leaving `current` as it was: `to` created
/// with its parents and refused unless every name in it begins with "." ("{to} is not empty;
/// choose an empty folder to move the library to"), the tree copied (`copy_library_tree`), then
/// each copied file checked for its size ("{relative path} did not copy completely"). What it made
/// is durable once it returns. Writes go through `file_system` (null: the machine's own). Blocking.
[[nodiscard]] std::expected<void, qvr::connect::LibraryFolderError> move_library_files(
    const std::filesystem::path& current, const std::filesystem::path& to,
    platform::FileSystem* file_system = nullptr);

/// Puts workspace `workspace_id`'s library in `to` and records `to` in `libraryFolders` (only once
/// the library is open there), giving its location; a relative `to` is refused ("failed" "{to} is
/// not a whole path; choose the folder by its whole path") before anything is touched:
/// - `existing`: `to` must hold this workspace's library ("otherWorkspace" "That folder is the
///   library of {its name}, not {the membership's name}." otherwise); the library is closed and
///   opened there;
/// - a library that is not open is opened in `to` (a new one when `to` holds none); nothing copied;
/// - an open one ("the library is already there" when `to` is its folder under any spelling) is
///   closed, its files copied with `move_library_files` on `pool`, and opened in `to`; when the copy
///   fails it is opened again where it was and the reply is "the library was not moved: {why}".
[[nodiscard]] boost::asio::awaitable<std::expected<LibraryLocation, qvr::connect::CmdError>>
library_move(DesktopState& state, platform::BlockingPool& pool, std::uint64_t workspace_id,
             std::filesystem::path to, bool existing);

/// At start: opens each workspace of `scheduledLibraries`, in ascending order, that is not open
/// yet and whose folder holds a marker (others are passed over silently and stay in the
/// settings); a failed open is INFO `qvr_desktop_core::background` "a library with a scheduled
/// refresh couldn't be opened at start" {`workspace`, `error`}, and the next id is tried.
[[nodiscard]] boost::asio::awaitable<void> open_scheduled_libraries(DesktopState& state);

}  // namespace qvr::desktop
