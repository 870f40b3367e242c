#pragma once
// The bodies the table's rows name. A body runs after the frame has found `App` and checked
// the call's arguments (`check_command_args`); it reads its typed arguments, calls the desktop
// core and gives its result, which the frame turns into the call's one answer.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <span>
#include <string_view>

#include "ipc/frame.hpp"
#include "commands/host_info.hpp"

namespace qvr::desktop {
class DesktopState;
}  // namespace qvr::desktop

namespace qvr::shell::detail {

using SyncBody = BodyResult (*)(const App& app, IpcCall& call);
using AsyncBody = boost::asio::awaitable<BodyResult> (*)(std::shared_ptr<const App> app, IpcCall& call);

// The bodies, by the file that holds them; the table (commands/command_table.cpp) names each in its row.
// approval_commands.cpp
boost::asio::awaitable<BodyResult> connection_action_approve(std::shared_ptr<const App> app, IpcCall& call);
boost::asio::awaitable<BodyResult> connection_action_revoke(std::shared_ptr<const App> app, IpcCall& call);
boost::asio::awaitable<BodyResult> connection_text_approve(std::shared_ptr<const App> app, IpcCall& call);
boost::asio::awaitable<BodyResult> connection_text_delete(std::shared_ptr<const App> app, IpcCall& call);
boost::asio::awaitable<BodyResult> connection_text_revoke(std::shared_ptr<const App> app, IpcCall& call);
boost::asio::awaitable<BodyResult> connection_text_save(std::shared_ptr<const App> app, IpcCall& call);
boost::asio::awaitable<BodyResult> connection_writeback_status(std::shared_ptr<const App> app, IpcCall& call);
BodyResult typed_text_approve(const App& app, IpcCall& call);
boost::asio::awaitable<BodyResult> writeback_action_review(std::shared_ptr<const App> app, IpcCall& call);
// background_commands.cpp
BodyResult background_settings_get(const App& app, IpcCall& call);
BodyResult background_settings_set(const App& app, IpcCall& call);
// browse_commands.cpp
boost::asio::awaitable<BodyResult> connection_databases(std::shared_ptr<const App> app, IpcCall& call);
boost::asio::awaitable<BodyResult> connection_describe(std::shared_ptr<const App> app, IpcCall& call);
boost::asio::awaitable<BodyResult> connection_objects(std::shared_ptr<const App> app, IpcCall& call);
boost::asio::awaitable<BodyResult> connection_resolve(std::shared_ptr<const App> app, IpcCall& call);
// certificate_commands.cpp
boost::asio::awaitable<BodyResult> connection_certificate(std::shared_ptr<const App> app, IpcCall& call);
// cloud_commands.cpp
BodyResult cloud_cells_set(const App& app, IpcCall& call);
BodyResult host_info(const App& app, IpcCall& call);
BodyResult identity_clear(const App& app, IpcCall& call);
// connection_test_commands.cpp
boost::asio::awaitable<BodyResult> connection_test(std::shared_ptr<const App> app, IpcCall& call);
// document_commands.cpp
boost::asio::awaitable<BodyResult> document_add_to_library(std::shared_ptr<const App> app, IpcCall& call);
boost::asio::awaitable<BodyResult> document_read(std::shared_ptr<const App> app, IpcCall& call);
BodyResult document_write(const App& app, IpcCall& call);
BodyResult folder_read(const App& app, IpcCall& call);
BodyResult host_take_pending_files(const App& app, IpcCall& call);
BodyResult recent_forget(const App& app, IpcCall& call);
BodyResult recent_list(const App& app, IpcCall& call);
// identity_commands.cpp
BodyResult identity_set(const App& app, IpcCall& call);
BodyResult identity_status(const App& app, IpcCall& call);
// import_preview_commands.cpp
boost::asio::awaitable<BodyResult> import_preview(std::shared_ptr<const App> app, IpcCall& call);
// import_run_commands.cpp
boost::asio::awaitable<BodyResult> import_run(std::shared_ptr<const App> app, IpcCall& call);
// library_commands.cpp
BodyResult library_close(const App& app, IpcCall& call);
BodyResult library_list(const App& app, IpcCall& call);
boost::asio::awaitable<BodyResult> library_move(std::shared_ptr<const App> app, IpcCall& call);
boost::asio::awaitable<BodyResult> library_open(std::shared_ptr<const App> app, IpcCall& call);
BodyResult library_remove_folder(const App& app, IpcCall& call);
boost::asio::awaitable<BodyResult> staging_drop(std::shared_ptr<const App> app, IpcCall& call);
BodyResult staging_new(const App& app, IpcCall& call);
// query_read_commands.cpp
boost::asio::awaitable<BodyResult> query_read(std::shared_ptr<const App> app, IpcCall& call);
// recovery_commands.cpp
BodyResult recovery_discard(const App& app, IpcCall& call);
BodyResult recovery_list(const App& app, IpcCall& call);
BodyResult recovery_read(const App& app, IpcCall& call);
BodyResult recovery_save(const App& app, IpcCall& call);
// refresh_commands.cpp
boost::asio::awaitable<BodyResult> library_refresh_run(std::shared_ptr<const App> app, IpcCall& call);
boost::asio::awaitable<BodyResult> library_refresh_status(std::shared_ptr<const App> app, IpcCall& call);
// secret_commands.cpp
BodyResult secret_clear(const App& app, IpcCall& call);
BodyResult secret_has(const App& app, IpcCall& call);
BodyResult secret_set(const App& app, IpcCall& call);
// signin_commands.cpp
boost::asio::awaitable<BodyResult> signin_browser(std::shared_ptr<const App> app, IpcCall& call);
// version_commands.cpp
boost::asio::awaitable<BodyResult> update_check(std::shared_ptr<const App> app, IpcCall& call);
boost::asio::awaitable<BodyResult> update_install(std::shared_ptr<const App> app, IpcCall& call);
boost::asio::awaitable<BodyResult> version_status(std::shared_ptr<const App> app, IpcCall& call);
// window_commands.cpp
boost::asio::awaitable<BodyResult> window_open_document(std::shared_ptr<const App> app, IpcCall& call);
boost::asio::awaitable<BodyResult> window_open_signin(std::shared_ptr<const App> app, IpcCall& call);
boost::asio::awaitable<BodyResult> window_open_workbench(std::shared_ptr<const App> app, IpcCall& call);
BodyResult window_print(const App& app, IpcCall& call);
// writeback_commands.cpp
BodyResult writeback_state(const App& app, IpcCall& call);
boost::asio::awaitable<BodyResult> writeback_submit(std::shared_ptr<const App> app, IpcCall& call);

/// The answer of "identity_status", "identity_set" and "identity_clear": the profile, and signed in
/// while a profile and its sign-in time are kept.
[[nodiscard]] BodyResult identity_status_answer(const desktop::DesktopState& state);

/// The answer of "host_info": the local API's and the proxy's addresses of this run, the cloud's
/// bases and mode as the proxy has them (the program's own while no proxy runs), the data folder.
[[nodiscard]] HostInfo host_info_body(const App& app);

}  // namespace qvr::shell::detail
