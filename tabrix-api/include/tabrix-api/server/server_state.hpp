#pragma once
// The server state: everything the desktop's loopback API runs on, brought up by one operation,
// `open_server_state`, and owned by the record it returns for the life of the program.
//
// Opening, in order (a failure stops the start, and whatever was opened is released again):
//  1. the data folder's "documents" folder is created with its parents ("could not create {path}");
//  2. "instance.lock" in the data folder is opened for writing, created when missing ("could not
//     open the instance lock");
//  3. its exclusive lock is taken without waiting; held elsewhere: "Quorvia is already running for
//     this user; switch to its window". From here on the lock is held until the record ends. The
//     file holds one line, the run tag of the run that holds it: the previous run's is read (none
//     when the file cannot be read or holds no run tag) and this run's new one
//     (`store::new_run_tag`) written in its place, synced ("could not write the instance lock");
//  4. leftover staging tenants are removed: every entry of the documents folder named "u", an
//     optional "+" and decimal digits of a 64-bit value of at least 9,000,000,000,001 goes with
//     everything below it (only once the lock is held, so a second copy never touches the running
//     copy's folders). Unreadable entries and failed removals are skipped; other names stay;
//  5. the stores: the "routed" store over a tenant router whose default is a shared file store on
//     the documents folder, and for the trust material an empty "memory" store or, with a trust
//     folder, a "routed" store over a shared file store on that folder (created with its parents
//     when missing);
//  6. the settings: the defaults, `allowed_origins` from the options, `report_session_from_header`
//     off, and `redis_url` and `query_workers` from the options;
//  7. an empty trust blob written to "memory", so that every load finds a valid blob (and no signed
//     token verifies on the desktop); the trust folder's blob is left as it is: the first load
//     reads it and the trust refresh of step 14 reads it again every `trust_refresh_period`;
//  8. the bus: local, or through Redis when a Redis URL is given;
//  9. the API state (api_state_build.hpp), whose engine's leases carry this run's tag; then the dataset
//     leases the previous run left held are given back (`engine::release_leases_of_run`: a run
//     killed while it wrote blocks no writer of this one until its leases expire);
// 10. the launch key, set in the desktop state;
//     (the application is built here, so that settings it refuses, such as an allowed origin "*",
//     stop the start before any task runs or any port is open)
// 11. the first trust load: its changes announced on the bus; a failed read is logged (ERROR
//     `tabrix_api::state` "initial trust blob read failed") and the start goes on;
// 12. the first connector revocation load, and 13. its refresh task;
// 14. the background tasks (fan_out.hpp);
// 15. the listener on 127.0.0.1 at the given port, 0 for any ("could not open a local port");
// 16. the serving task, which serves the application until the shutdown signal and then ends once
//     every connection it had has closed (`wait_served`);
// 17. the record.
// The desktop principal, the staging tenants and the tenants' maintenance belong to the local API
// (qvr-local-api), which opens the server state through this and logs "local api listening".
//
// Shutting down (`shutdown`): the listener stops taking connections and closes those waiting for a
// request, a request in progress finishes, every background task is told to stop, the engine's
// live-runner slot is emptied and Redis connections are closed. Once the runtime has no work left
// and the record goes, the instance lock is released.
//
// Threads: `open_server_state` runs on the runtime it starts its tasks on. The record is shared by
// reference count; its mutable parts have their own locks and may be used from any thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <vector>

#include "platform/blocking_pool.hpp"
#include "platform/clock.hpp"
#include "platform/instance_lock.hpp"
#include "platform/watch.hpp"
#include "tabrix-api/http/server.hpp"
#include "tabrix-api/server/app.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/desktop/desktop_principal.hpp"
#include "tabrix-store/tenant_router.hpp"

namespace tabrix::api {

// The tenant ranges and the principal's expiry belong to the one desktop principal builder.
using core::kComputerTenant;
using core::kFirstStagingTenant;
/// The message of a start that finds another copy running for the same data folder.
inline constexpr std::string_view kAlreadyRunning = "Quorvia is already running for this user; switch to its window";

/// What the start is given.
struct ServerStartOptions {
  /// The per-user folder of the program's data; created with its parents when missing.
  std::filesystem::path data_folder;
  /// The web origins the front end loads under; none leaves the setting absent (no origin allowed).
  std::optional<std::vector<std::string>> allowed_origins;
  /// The loopback port to listen on; 0 lets the system choose.
  std::uint16_t port = 0;
  /// The Redis server of the bus and the replay guard; none keeps both in this process.
  std::optional<std::string> redis_url;
  /// The route handlers mounted under "/v1".
  RouteHandlers handlers;
  /// The folder of the trust material (the trust blob "report-token-trust.json" and the connector
  /// revocation file), read as a file store; none keeps it in an empty memory store.
  std::optional<std::filesystem::path> trust_folder;
  /// The settings' `query_workers`: the threads one query statement's work may run on; 0 the cores.
  std::uint64_t query_workers = 0;
};

/// What the start runs on.
struct ServerRuntime {
  /// Where every task of the server runs; the runtime must run for as long as the server does.
  boost::asio::any_io_executor executor;
  /// The pool of the stores' blocking calls; it must outlive the record.
  std::shared_ptr<qvr::platform::BlockingPool> pool;
  /// The clock of the tasks' timers and tickers.
  std::shared_ptr<qvr::platform::Clock> clock = qvr::platform::real_clock();
  /// The engine's clocks.
  std::shared_ptr<const qvr::platform::Clock> engine_clock = qvr::platform::real_clock();
};

/// Why the start failed: the outermost text, and the system's or the store's error beneath it.
struct ServerStartError {
  std::string message;
  std::optional<std::string> cause;
  /// "message: cause", or the message alone.
  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const ServerStartError&, const ServerStartError&) = default;
};

using core::kDesktopPrincipalExpiry;

/// Step 4 on `documents_folder`: removes the leftover staging tenants' folders and gives the names
/// removed. Fails only when the folder cannot be listed, with the system's error.
[[nodiscard]] std::expected<std::vector<std::string>, std::error_code> remove_leftover_staging_tenants(
    const std::filesystem::path& documents_folder);

class ServerState {
 public:
  /// The launch key, also set in the API state's desktop state.
  [[nodiscard]] const std::string& launch_key() const noexcept { return launch_key_; }
  /// The API state; background tasks and requests work on copies of it.
  [[nodiscard]] ApiState& api() noexcept { return api_; }
  /// The port the listener is bound to (never 0).
  [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
  [[nodiscard]] const std::filesystem::path& data_folder() const noexcept { return data_folder_; }
  [[nodiscard]] const std::optional<std::vector<std::string>>& allowed_origins() const noexcept {
    return allowed_origins_;
  }
  /// The router under the "routed" store, for mounting libraries.
  [[nodiscard]] const std::shared_ptr<store::TenantRouter>& router() const noexcept { return router_; }
  /// The store of the trust material: "memory", or the trust folder's.
  [[nodiscard]] const store::DocumentStore& trust_store() const noexcept { return trust_store_; }

  /// Ends once the serving task has: after the shutdown signal, when the last connection it served
  /// has closed (at once when that happened already).
  [[nodiscard]] boost::asio::awaitable<void> wait_served() const;

  /// Begins the shutdown described in the header. Safe to call more than once and from any thread.
  void shutdown();

  ServerState(const ServerState&) = delete;
  ServerState& operator=(const ServerState&) = delete;
  ~ServerState();

 private:
  friend boost::asio::awaitable<std::expected<std::shared_ptr<ServerState>, ServerStartError>> open_server_state(
      ServerStartOptions options, ServerRuntime runtime);
  ServerState(qvr::platform::InstanceLock lock, ApiState api, qvr::platform::WatchSender<bool> shutdown_signal,
              std::stop_source tasks_stop);

  /// First, so that it goes last: the lock is released only once everything else is.
  qvr::platform::InstanceLock instance_lock_;
  std::string launch_key_;
  ApiState api_;
  std::filesystem::path data_folder_;
  std::optional<std::vector<std::string>> allowed_origins_;
  std::uint16_t port_ = 0;
  std::shared_ptr<store::TenantRouter> router_;
  store::DocumentStore trust_store_;
  /// Fires the serving task's shutdown.
  qvr::platform::WatchSender<bool> shutdown_signal_;
  /// Every background task's stop signal.
  std::stop_source tasks_stop_;
  /// Set true by the serving task as it ends.
  std::shared_ptr<qvr::platform::WatchSender<bool>> served_;
};

/// Opens the server state as the header describes, on `runtime`.
[[nodiscard]] boost::asio::awaitable<std::expected<std::shared_ptr<ServerState>, ServerStartError>>
open_server_state(ServerStartOptions options, ServerRuntime runtime);

/// The serving task: serves `app` on `acceptor` until `shutdown` changes or its sender goes, then
/// stops taking connections, lets the open ones finish (http/server.hpp) and, once the last has
/// closed, sends true on `served`.
[[nodiscard]] boost::asio::awaitable<void> serve_local_api(boost::asio::ip::tcp::acceptor acceptor,
                                                           std::shared_ptr<const App> app,
                                                           qvr::platform::WatchReceiver<bool> shutdown,
                                                           std::shared_ptr<qvr::platform::WatchSender<bool>> served);

}  // namespace tabrix::api
