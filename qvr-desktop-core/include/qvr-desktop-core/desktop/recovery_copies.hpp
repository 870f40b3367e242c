#pragma once
// Recovery copies: the bytes of a document being edited, saved now and then under an id the web
// view chooses, so that after a crash the work can be offered back. They lie in the folder
// "recovery" of the data folder, two files an id: "{id}.qvrr", the bytes as sent, and
// "{id}.json", the `Recovery` record in compact form: {"id","path","savedAt"}, which the recovery
// commands also answer with; also read from the array of the three values ("struct Recovery with 3
// elements"), all required but `path`, which is empty when missing. Unknown members are skipped.
//
// Each file is replaced whole through the atomic replace (temporary files "{id}.qvrr.tmp" and
// "{id}.json.tmp"): a crash during a save, the very case the copies exist for, leaves the previous
// copy and record whole. The copy goes first, so a save cut short between the two leaves the new
// copy beside the old record, which still lists.
//
// Every command tests the id before the file system is touched. Two saves of one id at once leave
// whichever came last; nothing here locks beyond the replace's own file lock.
//
// Blocking (file writes and flushes): call from a thread that may block. Safe from any thread.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "qvr-desktop-core/desktop/command_request.hpp"
#include "qvr-desktop-core/desktop/desktop_state.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "qvr-connect/desktop/command_result.hpp"

namespace tabrix::core::json {
struct RecordForm;
}  // namespace tabrix::core::json

namespace qvr::desktop {

/// One saved recovery copy of an open document.
struct Recovery {
  std::string id;
  std::string path;  ///< empty when the copy was of a document never saved
  tabrix::core::UtcDateTime saved_at;
  friend bool operator==(const Recovery&, const Recovery&) = default;
};

const tabrix::core::json::RecordForm& json_form(std::type_identity<Recovery>);

/// The folder of the copies in the data folder.
inline constexpr std::string_view kRecoveryFolderName = "recovery";
/// The longest recovery id.
inline constexpr std::size_t kMaxRecoveryIdLength = 64;

/// Whether `id` holds 1 to 64 bytes, each an ASCII letter, an ASCII digit or "-": what keeps an id
/// from naming a file outside the folder.
[[nodiscard]] bool is_recovery_id(std::string_view id) noexcept;

/// `state`'s data folder joined with "recovery".
[[nodiscard]] std::filesystem::path recovery_folder(const DesktopState& state);

/// The body of `recovery_save`: the id from "x-qvr-id" (required: "badRequest" "missing
/// x-qvr-id"), the document's path from "x-qvr-path" (`decoded_path`; empty when the header is
/// absent or not header text), the raw body ("send the file as bytes"), then the id test ("bad
/// recovery id"); the folder is made with its parents, the copy written, then its record with
/// `savedAt` now from the state's clock. A file-system failure is "io" with the system's text.
[[nodiscard]] std::expected<void, qvr::connect::CmdError> recovery_save(const DesktopState& state,
                                                                      CommandRequest request);

/// The copy's bytes; a bad id "bad recovery id", a missing or unreadable copy "io".
[[nodiscard]] std::expected<std::string, qvr::connect::CmdError> recovery_read(const DesktopState& state,
                                                                             std::string_view id);

/// The records of the folder (`read_recovery_files`): never fails.
[[nodiscard]] std::vector<Recovery> recovery_list(const DesktopState& state);

/// Removes the copy, its record and any temporary file a killed save left of them, durably (the
/// folder is synced after), ignoring every failure: succeeds for every valid id, saved or not; a
/// bad id "bad recovery id".
[[nodiscard]] std::expected<void, qvr::connect::CmdError> recovery_discard(const DesktopState& state,
                                                                         std::string_view id);

}  // namespace qvr::desktop
