/*
 * Ties each command name to the body that answers it, the arguments a call must bring and the
 * things the frame supplies to it. The argument lists come first, the rows that use them follow,
 * and both are compile-time constants, so nothing is registered at startup and lookups need no
 * lock. `find_command` searches the rows by binary search, which holds only while they stay sorted
 * by name; the assertions after the table stop the build when the order or the expected counts no
 * longer fit.
 */
#include "ipc/command_table.hpp"

#include "commands/command_bodies.hpp"

#include <algorithm>
#include <iterator>

namespace qvr::shell {

namespace {

using namespace detail;
using enum ArgType;
using F = ArgForm;

// Each entry gives an argument's name and type, and for an object also the form it must have. The
// name must match the string the body reads: `cloud_cells_set` asks for "hosts", just as `kHosts`
// spells it.
constexpr ArgSpec kChange[] = {{"change", Object, F::BackgroundSettingsChange}};
constexpr ArgSpec kHosts[] = {{"hosts", StringArray}};
// Approving takes the action's hash beside its id, while revoking takes the id alone. The
// workspace is optional in both, so their bodies must cope with a call that leaves it out.
constexpr ArgSpec kActionApprove[] = {
    {"workspaceId", OptionalUnsigned}, {"connectionId", String}, {"actionId", String}, {"actionHash", String}};
constexpr ArgSpec kActionRevoke[] = {{"workspaceId", OptionalUnsigned}, {"connectionId", String}, {"actionId", String}};
// Four rows share this list, so a change made for one of them also changes what the other three
// accept.
constexpr ArgSpec kConnection[] = {{"connection", Object, F::ConnectionSpec}};
constexpr ArgSpec kDescribe[] = {{"connection", Object, F::ConnectionSpec}, {"object", Object, F::ObjectRef}};
constexpr ArgSpec kResolve[] = {{"connection", Object, F::ConnectionSpec}, {"name", String}};
constexpr ArgSpec kTextApprove[] = {
    {"workspaceId", OptionalUnsigned}, {"connectionId", String}, {"id", Unsigned}, {"textHash", String}};
constexpr ArgSpec kTextById[] = {{"workspaceId", OptionalUnsigned}, {"connectionId", String}, {"id", Unsigned}};
constexpr ArgSpec kTextSave[] = {
    {"workspaceId", OptionalUnsigned}, {"connectionId", String}, {"text", Object, F::TextInput}};
constexpr ArgSpec kWritebackStatus[] = {{"workspaceId", OptionalUnsigned}, {"connectionId", String}};
constexpr ArgSpec kPath[] = {{"path", String}};
constexpr ArgSpec kIdentity[] = {{"identity", Object, F::Identity}};
constexpr ArgSpec kPreview[] = {
    {"connection", Object, F::ConnectionSpec}, {"query", Object, F::SourceQuery}, {"rows", OptionalUnsigned}};
constexpr ArgSpec kImportRun[] = {{"job", Object, F::ImportJob}, {"onProgress", Channel}};
constexpr ArgSpec kWorkspace[] = {{"workspaceId", Unsigned}};
constexpr ArgSpec kMove[] = {{"workspaceId", Unsigned}, {"to", String}, {"existing", Boolean}};
constexpr ArgSpec kRefreshRun[] = {{"workspaceId", Unsigned}, {"datasetId", Unsigned}, {"everything", Boolean}};
constexpr ArgSpec kRefreshStatus[] = {{"workspaceId", Unsigned}, {"datasetId", Unsigned}};
constexpr ArgSpec kFolder[] = {{"folder", String}};
constexpr ArgSpec kQueryRead[] = {{"read", Object, F::QueryRead}, {"onRows", Channel}};
constexpr ArgSpec kId[] = {{"id", String}};
constexpr ArgSpec kConnectionId[] = {{"connectionId", String}};
constexpr ArgSpec kSecretSet[] = {{"connectionId", String}, {"password", String}};
constexpr ArgSpec kTenant[] = {{"tenant", Unsigned}};
constexpr ArgSpec kTypedText[] = {{"connection", Object, F::ConnectionSpec},
                                  {"name", String},
                                  {"text", String},
                                  {"parameters", ObjectArray, F::TextParameter}};
constexpr ArgSpec kOptionalPath[] = {{"path", OptionalString}};
// Here `workspaceId` is Integer, where the other lists have Unsigned or OptionalUnsigned, so the
// entry is not interchangeable with theirs.
constexpr ArgSpec kWorkbench[] = {{"ask", String}, {"workspaceId", Integer}, {"library", Boolean}};
constexpr ArgSpec kActionReview[] = {{"ownerId", Unsigned}, {"datasetId", Unsigned}, {"actionId", String}};
constexpr ArgSpec kRunId[] = {{"writebackRunId", Unsigned}};
constexpr ArgSpec kSubmit[] = {{"ownerId", Unsigned}, {"datasetId", Unsigned}, {"changeSet", Object, F::ChangeSet}};

// Short names that keep each row on one line. The values are bit flags, so `kHandleApp` asks for
// both things at once.
constexpr std::uint8_t kApp = kSuppliesApp;
constexpr std::uint8_t kHandle = kSuppliesHandle;
constexpr std::uint8_t kHandleApp = kSuppliesHandle | kSuppliesApp;

// The body's own type, plain or awaitable, makes a row synchronous or not; the boolean has no part
// in that, as it is true for both `document_write` and the awaitable `document_add_to_library`.
// Rows where it is true list no arguments, and those two bodies take their input through
// `file_request`. The flags do not decide whether a body gets `app`: `connection_certificate`
// supplies nothing, yet its body receives `app` and uses its runtime. A new row goes in at its
// sorted place.
constexpr CommandRow kRows[] = {
    {"background_settings_get", background_settings_get, false, kHandleApp, {}},
    {"background_settings_set", background_settings_set, false, kHandleApp, kChange},
    {"cloud_cells_set", cloud_cells_set, false, kApp, kHosts},
    {"connection_action_approve", connection_action_approve, false, kApp, kActionApprove},
    {"connection_action_revoke", connection_action_revoke, false, kApp, kActionRevoke},
    {"connection_certificate", connection_certificate, false, kSuppliesNothing, kConnection},
    {"connection_databases", connection_databases, false, kApp, kConnection},
    {"connection_describe", connection_describe, false, kApp, kDescribe},
    {"connection_objects", connection_objects, false, kApp, kConnection},
    {"connection_resolve", connection_resolve, false, kApp, kResolve},
    {"connection_test", connection_test, false, kApp, kConnection},
    {"connection_text_approve", connection_text_approve, false, kApp, kTextApprove},
    {"connection_text_delete", connection_text_delete, false, kApp, kTextById},
    {"connection_text_revoke", connection_text_revoke, false, kApp, kTextById},
    {"connection_text_save", connection_text_save, false, kApp, kTextSave},
    {"connection_writeback_status", connection_writeback_status, false, kApp, kWritebackStatus},
    {"document_add_to_library", document_add_to_library, true, kApp, {}},
    {"document_read", document_read, false, kApp, kPath},
    {"document_write", document_write, true, kApp, {}},
    {"folder_read", folder_read, false, kApp, kPath},
    {"host_info", host_info, false, kApp, {}},
    {"host_take_pending_files", host_take_pending_files, false, kApp, {}},
    {"identity_clear", identity_clear, false, kApp, {}},
    {"identity_set", identity_set, false, kApp, kIdentity},
    {"identity_status", identity_status, false, kApp, {}},
    {"import_preview", import_preview, false, kApp, kPreview},
    {"import_run", import_run, false, kApp, kImportRun},
    {"library_close", library_close, false, kApp, kWorkspace},
    {"library_list", library_list, false, kApp, {}},
    {"library_move", library_move, false, kApp, kMove},
    {"library_open", library_open, false, kApp, kWorkspace},
    {"library_refresh_run", library_refresh_run, false, kApp, kRefreshRun},
    {"library_refresh_status", library_refresh_status, false, kApp, kRefreshStatus},
    {"library_remove_folder", library_remove_folder, false, kApp, kFolder},
    {"query_read", query_read, false, kApp, kQueryRead},
    {"recent_forget", recent_forget, false, kApp, kPath},
    {"recent_list", recent_list, false, kApp, {}},
    {"recovery_discard", recovery_discard, false, kApp, kId},
    {"recovery_list", recovery_list, false, kApp, {}},
    {"recovery_read", recovery_read, false, kApp, kId},
    {"recovery_save", recovery_save, true, kApp, {}},
    {"secret_clear", secret_clear, false, kApp, kConnectionId},
    {"secret_has", secret_has, false, kApp, kConnectionId},
    {"secret_set", secret_set, false, kApp, kSecretSet},
    {"signin_browser", signin_browser, false, kHandleApp, {}},
    {"staging_drop", staging_drop, false, kApp, kTenant},
    {"staging_new", staging_new, false, kApp, {}},
    {"typed_text_approve", typed_text_approve, false, kApp, kTypedText},
    {"update_check", update_check, false, kHandle, {}},
    {"update_install", update_install, false, kHandle, {}},
    {"version_status", version_status, false, kApp, {}},
    {"window_open_document", window_open_document, false, kHandle, kOptionalPath},
    {"window_open_signin", window_open_signin, false, kHandle, {}},
    {"window_open_workbench", window_open_workbench, false, kHandle, kWorkbench},
    {"window_print", window_print, false, kSuppliesWindow, {}},
    {"writeback_action_review", writeback_action_review, false, kApp, kActionReview},
    {"writeback_state", writeback_state, false, kApp, kRunId},
    {"writeback_submit", writeback_submit, false, kHandleApp, kSubmit},
};

// A row added or removed here needs the same change in `kCommandCount`, or the build stops.
static_assert(std::size(kRows) == kCommandCount);
// Names compare character by character, so "library_refresh_status" comes before
// "library_remove_folder" because 'f' is less than 'm'. Equal neighbours also count as sorted, and
// the search would then reach only the first, so names must be unique as well.
static_assert(std::ranges::is_sorted(kRows, {}, &CommandRow::name), "find_command searches the rows by name");
// Turning a plain body into a coroutine, or the reverse, moves this count: one such body made
// awaitable gives 25 and stops the build until the number is changed too.
static_assert(std::ranges::count_if(kRows, [](const CommandRow& row) { return row.mode() == CommandMode::Sync; }) == 26);

}  // namespace

// The span views the constant table itself, so it stays valid for the whole run and lists the rows
// in name order.
std::span<const CommandRow> command_table() noexcept { return kRows; }

const CommandRow* find_command(std::string_view name) noexcept {
  // This gives the first row whose name is not less than `name`, which need not be a match:
  // "library_read" lands on "library_refresh_run", and the comparison below then turns it into
  // null.
  const auto* found = std::ranges::lower_bound(kRows, name, {}, &CommandRow::name);
  // The end test must come first, since a name greater than "writeback_submit" leaves `found` one
  // past the last row, where there is no name to read.
  return found != std::end(kRows) && found->name == name ? found : nullptr;
}

}  // namespace qvr::shell
