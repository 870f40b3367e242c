#pragma once
// The bodies bound to the table's rows. A body runs after the frame has found `App` and checked
// the call's arguments (`check_command_args`); it reads its typed arguments, calls the desktop
// core and gives its result, which the frame turns into the call's one answer. A row without a
// body here answers like a name outside the table.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <span>
#include <string_view>

#include "ipc/frame.hpp"
#include "qvr-connect/desktop/command_records.hpp"

namespace qvr::desktop {
class DesktopState;
}  // namespace qvr::desktop

namespace qvr::shell::detail {

using SyncBody = BodyResult (*)(const App& app, IpcCall& call);
using AsyncBody = boost::asio::awaitable<BodyResult> (*)(std::shared_ptr<const App> app, IpcCall& call);

struct SyncBinding {
  std::string_view name;
  SyncBody body;
};

struct AsyncBinding {
  std::string_view name;
  AsyncBody body;
};

// Each file of bodies gives its own rows, so that the groups of commands grow apart.
[[nodiscard]] std::span<const SyncBinding> sync_bindings() noexcept;
[[nodiscard]] std::span<const SyncBinding> cloud_bindings() noexcept;
[[nodiscard]] std::span<const SyncBinding> background_bindings() noexcept;
[[nodiscard]] std::span<const AsyncBinding> async_bindings() noexcept;
[[nodiscard]] std::span<const AsyncBinding> library_bindings() noexcept;
[[nodiscard]] std::span<const AsyncBinding> refresh_bindings() noexcept;
[[nodiscard]] std::span<const AsyncBinding> approval_bindings() noexcept;
[[nodiscard]] std::span<const AsyncBinding> window_bindings() noexcept;
[[nodiscard]] std::span<const AsyncBinding> connection_test_bindings() noexcept;
[[nodiscard]] std::span<const AsyncBinding> certificate_bindings() noexcept;
[[nodiscard]] std::span<const AsyncBinding> browse_bindings() noexcept;
[[nodiscard]] std::span<const AsyncBinding> query_read_bindings() noexcept;
[[nodiscard]] std::span<const AsyncBinding> import_preview_bindings() noexcept;
[[nodiscard]] std::span<const AsyncBinding> import_run_bindings() noexcept;
[[nodiscard]] std::span<const AsyncBinding> document_bindings() noexcept;
[[nodiscard]] std::span<const AsyncBinding> version_bindings() noexcept;
[[nodiscard]] std::span<const AsyncBinding> signin_bindings() noexcept;

/// The answer of "identity_status", "identity_set" and "identity_clear": the profile, and signed in
/// while a profile and its sign-in time are kept.
[[nodiscard]] BodyResult identity_status_answer(const desktop::DesktopState& state);

/// The answer of "host_info": the local API's and the proxy's addresses of this run, the cloud's
/// bases and mode as the proxy has them (the program's own while no proxy runs), the data folder.
[[nodiscard]] connect::HostInfo host_info_body(const App& app);

}  // namespace qvr::shell::detail
