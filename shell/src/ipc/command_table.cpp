/*
 * Holds the fixed table of IPC commands and finds a row by name. Each row joins a command's name
 * to its mode, its raw body flag, the values the shell supplies and a view of one of the argument
 * arrays above it. find_command does a binary search, so the rows must stay in byte order, and
 * command_index turns a found row back into its position. The static asserts stop the build when
 * the order, the row count or the number of synchronous rows no longer fits. Everything is
 * constant, so it can be read from several threads at once.
 */
#include "shell/ipc/command_table.hpp"

#include <algorithm>
#include <iterator>

namespace qvr::shell {

namespace {

using enum ArgType;
using F = ArgForm;

// These arrays must have static storage, because the rows keep views of them and not copies. The
// order inside an array is the order in which arguments are checked, and the keys must match the
// member names the page sends.
constexpr ArgSpec kChange[] = {{"change", Object, F::BackgroundSettingsChange}};
constexpr ArgSpec kHosts[] = {{"hosts", StringArray}};
// OptionalUnsigned lets `workspaceId` be missing or null, while the three strings after it are
// required.
constexpr ArgSpec kActionApprove[] = {
    {"workspaceId", OptionalUnsigned}, {"connectionId", String}, {"actionId", String}, {"actionHash", String}};
constexpr ArgSpec kActionRevoke[] = {{"workspaceId", OptionalUnsigned}, {"connectionId", String}, {"actionId", String}};
// Shared by four connection rows, so a change here alters the arguments of all of them.
constexpr ArgSpec kConnection[] = {{"connection", Object, F::ConnectionSpec}};
constexpr ArgSpec kDescribe[] = {{"connection", Object, F::ConnectionSpec}, {"object", Object, F::ObjectRef}};
constexpr ArgSpec kResolve[] = {{"connection", Object, F::ConnectionSpec}, {"name", String}};
constexpr ArgSpec kTextApprove[] = {
    {"workspaceId", OptionalUnsigned}, {"connectionId", String}, {"id", Unsigned}, {"textHash", String}};
// Serves both delete and revoke of a text; approval has its own array because it also needs
// `textHash`.
constexpr ArgSpec kTextById[] = {{"workspaceId", OptionalUnsigned}, {"connectionId", String}, {"id", Unsigned}};
constexpr ArgSpec kTextSave[] = {
    {"workspaceId", OptionalUnsigned}, {"connectionId", String}, {"text", Object, F::TextInput}};
constexpr ArgSpec kWritebackStatus[] = {{"workspaceId", OptionalUnsigned}, {"connectionId", String}};
constexpr ArgSpec kPath[] = {{"path", String}};
constexpr ArgSpec kIdentity[] = {{"identity", Object, F::Identity}};
constexpr ArgSpec kPreview[] = {
    {"connection", Object, F::ConnectionSpec}, {"query", Object, F::SourceQuery}, {"rows", OptionalUnsigned}};
// A Channel argument is a string in the JSON, checked for its handle form before the command
// starts.
constexpr ArgSpec kImportRun[] = {{"job", Object, F::ImportJob}, {"onProgress", Channel}};
// Unsigned is required here: missing, null and -1 are refused, unlike the optional `workspaceId`
// of the connection commands.
constexpr ArgSpec kWorkspace[] = {{"workspaceId", Unsigned}};
constexpr ArgSpec kMove[] = {{"workspaceId", Unsigned}, {"to", String}, {"existing", Boolean}};
constexpr ArgSpec kRefreshRun[] = {{"workspaceId", Unsigned}, {"datasetId", Unsigned}, {"everything", Boolean}};
constexpr ArgSpec kRefreshStatus[] = {{"workspaceId", Unsigned}, {"datasetId", Unsigned}};
constexpr ArgSpec kFolder[] = {{"folder", String}};
constexpr ArgSpec kQueryRead[] = {{"read", Object, F::QueryRead}, {"onRows", Channel}};
constexpr ArgSpec kId[] = {{"id", String}};
constexpr ArgSpec kConnectionId[] = {{"connectionId", String}};
// The password is declared as a plain String, which lets check_arg pass it without making a copy
// of the secret.
constexpr ArgSpec kSecretSet[] = {{"connectionId", String}, {"password", String}};
constexpr ArgSpec kTenant[] = {{"tenant", Unsigned}};
// The array and its element record are declared together: ObjectArray sends the check to the form,
// and TextParameter reads the whole list, not one record.
constexpr ArgSpec kTypedText[] = {{"connection", Object, F::ConnectionSpec},
                                  {"name", String},
                                  {"text", String},
                                  {"parameters", ObjectArray, F::TextParameter}};
constexpr ArgSpec kOptionalPath[] = {{"path", OptionalString}};
// This `workspaceId` is a signed Integer, so a negative number such as -1 passes the check here,
// though the Unsigned ones refuse it.
constexpr ArgSpec kWorkbench[] = {{"ask", String}, {"workspaceId", Integer}, {"library", Boolean}};
constexpr ArgSpec kActionReview[] = {{"ownerId", Unsigned}, {"datasetId", Unsigned}, {"actionId", String}};
constexpr ArgSpec kRunId[] = {{"writebackRunId", Unsigned}};
constexpr ArgSpec kSubmit[] = {{"ownerId", Unsigned}, {"datasetId", Unsigned}, {"changeSet", Object, F::ChangeSet}};

constexpr auto S = CommandMode::Sync;
constexpr auto A = CommandMode::Async;
constexpr std::uint8_t kApp = kSuppliesApp;
constexpr std::uint8_t kHandle = kSuppliesHandle;
// The supplies are bits that can be joined: handle 1 and app 2 give 3.
constexpr std::uint8_t kHandleApp = kSuppliesHandle | kSuppliesApp;

// A new row goes at its place in byte order, not at the end: library_refresh_run stands before
// library_refresh_status because 'r' is below 's'. It also raises kCommandCount, and the count of
// synchronous rows below if it is one. The rows marked true take a raw body and list no arguments;
// with an argument listed, check_command_args would refuse every raw payload sent to them.
constexpr CommandRow kRows[] = {
    {"background_settings_get", S, false, kHandleApp, {}},
    {"background_settings_set", S, false, kHandleApp, kChange},
    {"cloud_cells_set", S, false, kApp, kHosts},
    {"connection_action_approve", A, false, kApp, kActionApprove},
    {"connection_action_revoke", A, false, kApp, kActionRevoke},
    {"connection_certificate", A, false, kSuppliesNothing, kConnection},
    {"connection_databases", A, false, kApp, kConnection},
    {"connection_describe", A, false, kApp, kDescribe},
    {"connection_objects", A, false, kApp, kConnection},
    {"connection_resolve", A, false, kApp, kResolve},
    {"connection_test", A, false, kApp, kConnection},
    {"connection_text_approve", A, false, kApp, kTextApprove},
    {"connection_text_delete", A, false, kApp, kTextById},
    {"connection_text_revoke", A, false, kApp, kTextById},
    {"connection_text_save", A, false, kApp, kTextSave},
    {"connection_writeback_status", A, false, kApp, kWritebackStatus},
    {"document_add_to_library", A, true, kApp, {}},
    {"document_read", A, false, kApp, kPath},
    {"document_write", S, true, kApp, {}},
    {"folder_read", S, false, kApp, kPath},
    {"host_info", S, false, kApp, {}},
    {"host_take_pending_files", S, false, kApp, {}},
    {"identity_clear", S, false, kApp, {}},
    {"identity_set", S, false, kApp, kIdentity},
    {"identity_status", S, false, kApp, {}},
    {"import_preview", A, false, kApp, kPreview},
    {"import_run", A, false, kApp, kImportRun},
    {"library_close", S, false, kApp, kWorkspace},
    {"library_list", S, false, kApp, {}},
    {"library_move", A, false, kApp, kMove},
    {"library_open", A, false, kApp, kWorkspace},
    {"library_refresh_run", A, false, kApp, kRefreshRun},
    {"library_refresh_status", A, false, kApp, kRefreshStatus},
    {"library_remove_folder", S, false, kApp, kFolder},
    {"query_read", A, false, kApp, kQueryRead},
    {"recent_forget", S, false, kApp, kPath},
    {"recent_list", S, false, kApp, {}},
    {"recovery_discard", S, false, kApp, kId},
    {"recovery_list", S, false, kApp, {}},
    {"recovery_read", S, false, kApp, kId},
    {"recovery_save", S, true, kApp, {}},
    {"secret_clear", S, false, kApp, kConnectionId},
    {"secret_has", S, false, kApp, kConnectionId},
    {"secret_set", S, false, kApp, kSecretSet},
    {"signin_browser", A, false, kHandleApp, {}},
    {"staging_drop", A, false, kApp, kTenant},
    {"staging_new", S, false, kApp, {}},
    {"typed_text_approve", S, false, kApp, kTypedText},
    {"update_check", A, false, kHandle, {}},
    {"update_install", A, false, kHandle, {}},
    {"version_status", A, false, kApp, {}},
    {"window_open_document", A, false, kHandle, kOptionalPath},
    {"window_open_signin", A, false, kHandle, {}},
    {"window_open_workbench", A, false, kHandle, kWorkbench},
    {"window_print", S, false, kSuppliesWindow, {}},
    {"writeback_action_review", A, false, kApp, kActionReview},
    {"writeback_state", S, false, kApp, kRunId},
    {"writeback_submit", A, false, kHandleApp, kSubmit},
};

static_assert(std::size(kRows) == kCommandCount);
static_assert(std::ranges::is_sorted(kRows, {}, &CommandRow::name), "find_command searches the rows by name");
// Changing a row between S and A changes this number too, so a switch of thread cannot slip in
// unnoticed.
static_assert(std::ranges::count(kRows, S, &CommandRow::mode) == 26);

}  // namespace

// The view refers to the static array and stays valid for the whole run of the program.
std::span<const CommandRow> command_table() noexcept { return kRows; }

// lower_bound gives the first row not below `name`, which may be a mere neighbour: "library" lands
// on library_close. The equality test turns that into null, and the end test must come first, as a
// name above the last row has no row to compare.
const CommandRow* find_command(std::string_view name) noexcept {
  const auto* found = std::ranges::lower_bound(kRows, name, {}, &CommandRow::name);
  return found != std::end(kRows) && found->name == name ? found : nullptr;
}

// `row` must be an element of the table itself, as found by find_command; the address of a copy
// would give a meaningless difference. The first row gives 0 and the last 57.
std::size_t command_index(const CommandRow& row) noexcept { return static_cast<std::size_t>(&row - kRows); }

}  // namespace qvr::shell
