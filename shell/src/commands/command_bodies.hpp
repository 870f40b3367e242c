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
[[nodiscard]] std::span<const AsyncBinding> version_bindings() noexcept;

}  // namespace qvr::shell::detail
