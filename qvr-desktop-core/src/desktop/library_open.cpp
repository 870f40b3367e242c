/*
 * Opens libraries through the host and moves them between folders. A move of an open library
 * checks the target, closes the library, copies its files on the blocking pool and opens it at the
 * target; if the copy fails it is opened again where it was. The settings learn a new folder only
 * after the library has opened there, so a failed move leaves the recorded folder as it was. At
 * start, the libraries with a scheduled refresh are opened one after another, and a failure of one
 * does not stop the rest.
 */
#include "qvr-desktop-core/desktop/library_open.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "qvr-desktop-core/command_error.hpp"
#include "qvr-desktop-core/desktop/library_folders.hpp"
#include "tabrix-core/trace.hpp"

namespace qvr::desktop {
namespace {

namespace fs = std::filesystem;
namespace core = tabrix::core;
namespace trace = tabrix::core::trace;
using Location = std::expected<LibraryLocation, connect::CmdError>;

// The order matches the values passed to emit_values: the workspace id, then the error text.
constexpr std::string_view kWorkspaceErrorFields[] = {"workspace", "error"};
constexpr trace::EventDef kScheduledOpenFailed{trace::Level::Info, "qvr_desktop_core::background",
                                               "a library with a scheduled refresh couldn't be opened at start",
                                               kWorkspaceErrorFields, __FILE__, __LINE__};

fs::path workspace_folder(const DesktopState& state, std::uint64_t workspace_id) {
  return state.with_settings([&](const Settings& settings) {
    return library_folder_path(settings, state.data_folder(), workspace_id);
  });
}

/// Records where the library now lives, once it is open there.
Location record_library_folder(DesktopState& state, std::uint64_t workspace_id, const fs::path& to,
                               Location opened) {
  // A failed open passes through untouched, leaving the settings at the former folder.
  if (!opened) return opened;
  state.with_settings([&](Settings& settings) { settings.library_folders[workspace_id] = to.string(); });
  state.save_settings();
  return opened;
}

}  // namespace

boost::asio::awaitable<Location> open_workspace_library(DesktopState& state, std::uint64_t workspace_id) {
  // The membership is needed for the library's name, and without one nothing is opened.
  auto membership = state.find_workspace_membership(workspace_id);
  if (!membership) co_return std::unexpected(std::move(membership.error()));
  fs::path folder = workspace_folder(state, workspace_id);
  auto opening = state.host().open_library(std::move(membership->name), std::move(folder), workspace_id);
  co_return co_await std::move(opening);
}

// Copies and checks, but removes nothing from `current`, which is why the caller can go back to it
// after a failure. The library must be closed meanwhile, or its files could change under the copy.
std::expected<void, connect::LibraryFolderError> move_library_files(const fs::path& current, const fs::path& to,
                                                                   platform::FileSystem* file_system) {
  platform::FileSystem& files = platform::file_system_or_real(file_system);
  std::error_code ec;
  fs::path unmade;
  if (int err = platform::make_durable_folders(files, to, unmade))
    return std::unexpected(connect::LibraryFolderError::io(std::error_code(err, std::system_category())));
  fs::directory_iterator entries(to, ec);
  if (ec) return std::unexpected(connect::LibraryFolderError::io(ec));
  for (; entries != fs::directory_iterator(); entries.increment(ec)) {
    if (ec) break;
    // Dot-names are the file manager's and the system's own (".DS_Store", ".Trash-1000").
    if (!entries->path().filename().string().starts_with('.'))
      return std::unexpected(connect::LibraryFolderError{
          fmt::format("{} is not empty; choose an empty folder to move the library to", to.string()), {}});
  }
  std::vector<CopiedFile> copied;
  // `current` is both the source and the root, so the recorded paths are relative to the library
  // and can be joined to `to` below.
  if (auto copy = copy_library_tree(current, to, current, copied, &files); !copy) return copy;
  for (const CopiedFile& file : copied) {
    std::error_code size_error;
    const std::uintmax_t size = fs::file_size(to / file.relative, size_error);
    // Compares the size now on disk with the bytes counted while copying; a missing file fails
    // through size_error. Contents are not compared.
    if (size_error || size != file.bytes)
      return std::unexpected(
          connect::LibraryFolderError{fmt::format("{} did not copy completely", file.relative.string()), {}});
  }
  return {};
}

// Takes one of three ways: `existing` adopts a folder that already holds this library, a library
// that is not open is simply opened at `to`, and an open one is copied there. Only the last uses
// the pool. `state` and `pool` are held by reference across the awaits and must outlive the
// coroutine.
boost::asio::awaitable<Location> library_move(DesktopState& state, platform::BlockingPool& pool,
                                              std::uint64_t workspace_id, fs::path to, bool existing) {
  auto membership = state.find_workspace_membership(workspace_id);
  if (!membership) co_return std::unexpected(std::move(membership.error()));
  // A relative folder would be taken from wherever the program happens to start, and recorded so:
  // the library would seem to move with the working folder.
  if (!to.is_absolute())
    co_return std::unexpected(
        command_error_failed(fmt::format("{} is not a whole path; choose the folder by its whole path", to.string())));
  LibraryHost& host = state.host();

  if (existing) {
    auto marker = read_library_marker(to);
    if (!marker) co_return std::unexpected(command_error_failed(marker.error()));
    // Checked before the close below, so choosing another workspace's folder leaves the open
    // library alone.
    if (marker->workspace_id != workspace_id)
    {
      connect::CmdError other;
      other.code = "otherWorkspace";
      other.message = fmt::format("That folder is the library of {}, not {}.", marker->workspace_name, membership->name);
      co_return std::unexpected(std::move(other));
    }
    host.close_library(workspace_id);
    auto opening = host.open_library(std::move(membership->name), to, workspace_id);
    auto opened = co_await std::move(opening);
    co_return record_library_folder(state, workspace_id, to, std::move(opened));
  }

  const auto open = host.list_open_libraries();
  // Nothing is copied here: with no open library there is no current folder to copy from.
  if (std::find(open.begin(), open.end(), workspace_id) == open.end()) {
    auto opening = host.open_library(std::move(membership->name), to, workspace_id);
    auto opened = co_await std::move(opening);
    co_return record_library_folder(state, workspace_id, to, std::move(opened));
  }

  // Asked separately from the list above, so the answer may still be empty and has to be checked.
  const std::optional<fs::path> current = host.open_library_folder(workspace_id);
  if (!current) co_return std::unexpected(command_error_failed(std::string("that library is not open")));
  if (same_folder(*current, to))
    co_return std::unexpected(command_error_failed(std::string("the library is already there")));
  // Preparing the target comes before the close: a cloud-synced or unwritable folder is refused
  // while the library is still open. The empty `{}` selects the default exclusive create, which
  // goes through the state's file system.
  if (auto prepared = prepare_library_folder(to, *state.clock(), {}, &state.file_system()); !prepared)
    co_return std::unexpected(command_error_failed(prepared.error()));
  // Its workspace name serves both the opening at the target and the reopening at the old folder;
  // reading it first means a bad marker also stops the move before anything is closed.
  auto old = read_library_marker(*current);
  if (!old) co_return std::unexpected(command_error_failed(old.error()));

  host.close_library(workspace_id);
  // The paths are captured by value because the task runs on another thread; the file system is
  // only pointed to and belongs to `state`.
  auto copying = pool.run([from = *current, to, files = &state.file_system()] { return move_library_files(from, to, files); });
  auto moved = co_await std::move(copying);
  // The copying task died: the library stays closed, as nothing says what the target holds.
  if (!moved) co_return std::unexpected(command_error_failed(moved.error().message));
  // Two results are nested: `moved` says whether the task ran to its end, `*moved` whether the
  // copy succeeded.
  if (*moved) {
    auto opening = host.open_library(old->workspace_name, to, workspace_id);
    auto opened = co_await std::move(opening);
    co_return record_library_folder(state, workspace_id, to, std::move(opened));
  }
  // The old folder still has all its files, so the library is opened there again. The caller gets
  // an error either way: the reopening's own if that fails, otherwise the reason for the failed
  // move.
  auto reopening = host.open_library(old->workspace_name, *current, workspace_id);
  auto reopened = co_await std::move(reopening);
  if (!reopened) co_return std::unexpected(std::move(reopened.error()));
  co_return std::unexpected(
      command_error_failed(fmt::format("the library was not moved: {}", moved->error().to_string())));
}

boost::asio::awaitable<void> open_scheduled_libraries(DesktopState& state) {
  // Copied out of the settings, so the loop can suspend without holding on to them and later
  // changes do not disturb it.
  const std::set<std::uint64_t> scheduled =
      state.with_settings([](const Settings& settings) { return settings.scheduled_libraries; });
  const std::vector<std::uint64_t> open = state.host().list_open_libraries();
  for (const std::uint64_t id : scheduled) {
    if (std::find(open.begin(), open.end(), id) != open.end()) continue;
    // A library whose folder went away is not an error at start: it may be on a disk not mounted.
    if (!has_library_marker(workspace_folder(state, id))) continue;
    auto opening = open_workspace_library(state, id);
    auto opened = co_await std::move(opening);
    // Only traced, as there is no caller waiting for this one library; the loop goes on to the
    // next.
    if (!opened) trace::emit_values(kScheduledOpenFailed, id, std::string_view(opened.error().message));
  }
}

}  // namespace qvr::desktop
