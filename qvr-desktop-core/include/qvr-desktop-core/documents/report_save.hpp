#pragma once
// Saving a report file that the web view hands over as bytes to a path on this computer.
//
// The file is replaced whole: the bytes go to a temporary file beside the destination (its
// extension replaced by "qvrr.saving", so the last step is a rename within one folder), which is
// flushed, renamed over the destination, and the folder flushed; a failure removes the temporary
// file and leaves the destination as it was. A crash leaves the old file or the new one, never a
// short one. Saves to one destination share that temporary name, so they run one after the other
// (a keyed mutex over the temporary path, in this process; the replace's file lock across
// processes).
//
// The typed query texts of the file are checked first: a refused file is not written and the
// recent list stays as it was.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <string>

#include "platform/blocking_pool.hpp"
#include "qvr-desktop-core/desktop/command_request.hpp"
#include "qvr-desktop-core/desktop/desktop_state.hpp"
#include "qvr-connect/desktop/command_result.hpp"

namespace qvr::desktop {

/// The temporary file of a save to `destination`: its extension replaced by "qvrr.saving" ("Sales"
/// and "Sales.qvrr" both give "Sales.qvrr.saving"; ".report" gives ".report.qvrr.saving").
[[nodiscard]] std::filesystem::path report_save_temp_path(const std::filesystem::path& destination);

/// Checks the file's typed texts (`check_report_file_typed_texts`; its refusal is the result),
/// replaces `destination` with `bytes` as above, then notes the destination among the recent files
/// (`note_recent_document`) and saves the settings. A failed write or rename, or a destination
/// that names no file, is "io" with the system's text. The check, the write and the settings save
/// run on `pool`, which must outlive the coroutine; `state` is borrowed until it ends.
[[nodiscard]] boost::asio::awaitable<std::expected<void, qvr::connect::CmdError>> save_report_file(
    DesktopState& state, platform::BlockingPool& pool, std::filesystem::path destination, std::string bytes);

/// The body of `document_write`: the destination from "x-qvr-path" (required: "badRequest"
/// "missing x-qvr-path"; `decoded_path`), the raw body ("send the file as bytes"), then
/// `save_report_file`.
[[nodiscard]] boost::asio::awaitable<std::expected<void, qvr::connect::CmdError>> document_write(
    DesktopState& state, platform::BlockingPool& pool, CommandRequest request);

}  // namespace qvr::desktop
