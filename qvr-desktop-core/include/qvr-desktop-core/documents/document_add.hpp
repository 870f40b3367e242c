#pragma once
// Adding a report file, sent as raw bytes, to one of the libraries open on this computer.
//
// Reads over a connection of this computer run only texts its approvals document approves, while
// a report may carry a statement typed into it. So before the engine's intake sees the file, each
// dataset that reads a typed statement over a local connection has that connection made to exist
// in the library (the file's record stored through the one carried-record builder: credential
// "none", the server's certificate checked, no ODBC driver path) and its statement stored there
// as a typed read text (or found already there), and the dataset is pointed at the stored text.
// A dataset whose preparation fails goes on as the file carries it, with a note. Every connection
// stored here or by the intake goes on the carried list (desktop/carried_connections.hpp), so
// nothing reads through it unattended until a person has used it here.
//
// The answer, compact, every member always and in declaration order: DocumentAddResult
// {"reportId","datasets":[["Sales",7],…],"notes":[…]}.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "qvr-connect/desktop/command_result.hpp"
#include "qvr-desktop-core/desktop/command_request.hpp"
#include "qvr-desktop-core/desktop/desktop_state.hpp"

namespace tabrix::core::json {
struct RecordForm;
}  // namespace tabrix::core::json

namespace qvr::desktop {

/// What adding a report file to the open library made of it.
struct DocumentAddResult {
  std::uint64_t report_id = 0;  ///< the report the document became
  /// One pair for each dataset the document brought in: its name, then its id in the library.
  std::vector<std::pair<std::string, std::uint64_t>> datasets;
  std::vector<std::string> notes;
  friend bool operator==(const DocumentAddResult&, const DocumentAddResult&) = default;
};

const tabrix::core::json::RecordForm& json_form(std::type_identity<DocumentAddResult>);

/// The header naming the target library's workspace.
inline constexpr std::string_view kWorkspaceHeader = "x-qvr-workspace";
/// The refusal of a guest or viewer of the workspace.
inline constexpr std::string_view kViewerCannotAddReports = "A viewer can't add reports to this library.";

/// One optional "+", then one or more ASCII digits and nothing else, below 2^64 (leading zeros
/// allowed); none otherwise.
[[nodiscard]] std::optional<std::uint64_t> parse_workspace_number(std::string_view text) noexcept;

/// The body of `document_add_to_library`. In order, the first failure answering:
/// 1. `required_header` "x-qvr-workspace" ("badRequest" "missing x-qvr-workspace");
/// 2. `parse_workspace_number` ("badRequest" "bad workspace");
/// 3. `take_raw_body` ("badRequest" "send the file as bytes");
/// 4. `find_workspace_membership`'s error; a guest or viewer "permissionDenied"
///    `kViewerCannotAddReports`;
/// 5. the library not among the host's open ones: "notOpen" "Open the library first.";
/// 6. `open_report_file` (`command_error_from_report_file`).
/// Then each dataset reading a typed statement ("inline") over a local connection, one after the
/// other in file order: the connection looked up in the workspace, else stored from the record the
/// binding carries (none: the failure "the document doesn't carry its connection"); then one
/// update of that connection's approvals document for this dataset alone (six attempts), written
/// back also when the text was found: the statement's SHA-256 (as carried) matched against the
/// stored texts of kind "read" that are typed or approved here, else stored as a new typed read
/// text named by the trimmed text name (blank: the dataset's name), made unique with " (2)",
/// " (3)", … against every stored name ignoring ASCII case. A later dataset so finds what an
/// earlier one stored, and a failed update is the failure of its own dataset only. On success the
/// dataset's text points at the stored id and name alone; on failure the note "{dataset}: its
/// typed query couldn't be saved on the library's connection ({message})" and the dataset as
/// carried. A connection stored here stays stored whatever follows. Last, the engine's intake
/// (`import_report_package`, told the ids stored here) as the acting user; its failure through
/// `command_error_from_report_file`. The answer's notes: this body's, then the intake's.
///
/// `state` is borrowed until the returned coroutine ends; it blocks a pool thread for the carried
/// list's writes.
[[nodiscard]] boost::asio::awaitable<std::expected<DocumentAddResult, qvr::connect::CmdError>>
document_add_to_library(DesktopState& state, CommandRequest request);

}  // namespace qvr::desktop
