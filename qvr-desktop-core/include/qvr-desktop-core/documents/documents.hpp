#pragma once
// The documents the web view opens from this computer: the recent list kept in the settings,
// reading a report file (tested for its typed query texts before it is handed over) and reading a
// report stored unpacked as a folder, packed into one block.
//
// The recent list changes under the settings lock and is saved after the lock is let go; a failed
// save is logged by the state and fails nothing. The reads act on whatever path the page names:
// the page is trusted.
//
// Blocking (file reads, the settings save): call from a thread that may block. Safe from any
// thread.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "qvr-desktop-core/desktop/desktop_state.hpp"
#include "qvr-desktop-core/settings/settings.hpp"
#include "qvr-connect/desktop/command_result.hpp"

namespace qvr::desktop {

/// The most files a folder block holds.
inline constexpr std::size_t kFolderBlockMaxFiles = 5'000;
/// The most bytes of a folder block, both length fields of every record counted: 512 MiB.
inline constexpr std::size_t kFolderBlockMaxBytes = 536'870'912;

/// The name the recent list shows for the document at `path`: its last component without its last
/// extension ("Sales.2024.qvrr" gives "Sales.2024"; ".report", whose only dot comes first, stays
/// whole); empty when the path ends in ".." or has no last component. Separators are "/", trailing
/// ones and "." components at the end passed over; invalid UTF-8 becomes U+FFFD.
[[nodiscard]] std::string document_name(std::string_view path);

/// Notes the document at `path` as used now (`note_recent_file` under `document_name`, the path
/// with invalid UTF-8 replaced) under the settings lock, then saves the settings.
void note_recent_document(DesktopState& state, std::string_view path);

/// The recent entries whose path still exists, newest first (`existing_recent_files` over a copy
/// taken under the lock).
[[nodiscard]] std::vector<RecentFile> recent_list(const DesktopState& state);

/// Removes every recent entry whose path is exactly `path` (letter case counts), then saves.
void recent_forget(DesktopState& state, std::string_view path);

/// The bytes of the file at `path`, once `check_report_file_typed_texts` accepts them; the
/// document is then noted as recently opened. A file of more than 256 MiB is "tooLarge" ("this
/// report file is larger than the 256 MiB this app opens"), known from its size before a byte is
/// read; anything but a regular file is refused without a wait. A failed read is "io" with the
/// system's text; a refusal is the check's error and leaves the recent list as it was. Blocking
/// (the read, the check, the settings save): the shell runs it on its blocking pool.
[[nodiscard]] std::expected<std::string, qvr::connect::CmdError> document_read(DesktopState& state,
                                                                             const std::string& path);

/// The block of the folder at `path`: one record a file, each the name's length (4 bytes, unsigned,
/// little-endian), the name (the path below the folder, components joined by "/"), the content's
/// length (4 bytes, the same) and the content; no header, count or trailer.
///
/// The walk takes a folder's files in byte order of their names (`file_name_less`), then its
/// sub-folders in the reverse of that order, each walked whole before the next. Passed over:
/// symbolic links, folders whose name starts with ".", files whose name ends in ".abf" in any ASCII
/// letter case, and anything that is not a regular file.
///
/// Errors: a path that is no folder (or cannot be looked at) "notFound" "{path} is not a folder";
/// more than 5,000 files, or a block past 512 MiB, "tooLarge" "{path} holds more than a report
/// folder should"; a listing or file that cannot be read "io". Nothing is returned on failure.
[[nodiscard]] std::expected<std::string, qvr::connect::CmdError> folder_read(const std::string& path);

}  // namespace qvr::desktop
