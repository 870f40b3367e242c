#pragma once
// The local API: the one start of the program's loopback API and the record behind it.
//
// `start_local_api` opens the server state (tabrix-api/server/server_state.hpp: documents folder,
// instance lock, leftover staging tenants, stores, launch key, listener, serving task) and builds
// the `LocalApi` record around it, publishes the desktop principal, starts the maintenance loop
// with a weak reference to the record (so the loop never keeps it alive) and logs INFO
// `qvr_local_api` "local api listening" {`port`}. `shutdown_local_api` sends the shutdown signal,
// stops the server state's tasks, closes every open library's event sync, waits at most
// `kServingShutdownWait` for the serving task (its open connections included) and deletes this
// run's staging tenants.
//
// The record holds who the desktop user is, this run's staging tenants and the open libraries,
// and derives from them the principal a request with the launch key acts as
// (`core::desktop_api_principal`, handed to the API's desktop state with no tenant set: the
// principal's memberships carry the open libraries). Tenants: 1 to 8,999,999,999,999 are
// workspaces, 9,000,000,000,000 the computer tenant, 9,000,000,000,001 and up the staging tenants
// of this run, never reused while it runs.
//
// Locks: the identity, the staging list, the open libraries and the serving task each have their
// own; no two are ever held together and none is held while the principal is built or handed on,
// or across any input or output. The staging counter is one atomic, so two callers never get one
// number. Two publications racing each build from their own copies; the later one stays.
//
// The record is shared by reference count and safe to use from any thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/file_system.hpp"
#include "platform/watch.hpp"
#include "qvr-connect/desktop/library_records.hpp"
#include "qvr-desktop-core/desktop/library_host.hpp"
#include "qvr-local-api/maintenance.hpp"
#include "tabrix-api/server/server_state.hpp"
#include "tabrix-core/desktop/desktop_principal.hpp"

namespace qvr::local_api {

inline constexpr std::chrono::seconds kMaintenancePeriod{30};
inline constexpr std::chrono::seconds kLibrarySyncPeriod{3};
/// How long the shutdown waits for the serving task and its connections.
inline constexpr std::chrono::seconds kServingShutdownWait{10};
/// The largest workspace id; the computer tenant comes right after it.
inline constexpr std::uint64_t kLastWorkspaceId = tabrix::core::kComputerTenant - 1;

class LocalApi;

/// Starts a library's event-folder sync over `events_folder` (the library folder's "events"):
/// the handle that stops it when true is sent or when it is dropped, or why it could not start.
using StartLibrarySync = std::function<std::expected<platform::WatchSender<bool>, std::string>(
    LocalApi& api, std::uint64_t workspace_id, std::filesystem::path events_folder)>;

/// Runs the maintenance of the tenants `api` holds until `shutdown` changes or the record goes.
using RunMaintenance = std::function<boost::asio::awaitable<void>(
    std::chrono::nanoseconds period, platform::WatchReceiver<bool> shutdown, std::weak_ptr<LocalApi> api)>;

struct LocalApiConfig {
  /// The server state's options: the data folder, the trust folder, the port and the rest.
  tabrix::api::ServerStartOptions server;
  std::chrono::nanoseconds maintenance_period = kMaintenancePeriod;
  std::chrono::nanoseconds sync_period = kLibrarySyncPeriod;
  /// The event sync of an opened library; none: the library event folder's (sync.hpp).
  StartLibrarySync start_sync;
  /// The maintenance loop; none: `run_maintenance_loop`.
  RunMaintenance run_maintenance;
  /// Where an opened library's folder, marker and store write (null: the machine's own).
  std::shared_ptr<platform::FileSystem> file_system = platform::real_file_system();
};

/// An open library: where it was opened, and the stop handle of its event sync (dropping the
/// entry drops the handle, which ends the sync).
struct OpenLibrary {
  std::filesystem::path folder;
  platform::WatchSender<bool> stop_sync;
};

class LocalApi final : public desktop::LibraryHost, public MaintainedTenants {
 public:
  LocalApi(std::shared_ptr<tabrix::api::ServerState> server, tabrix::api::ServerRuntime runtime, LocalApiConfig config);
  LocalApi(const LocalApi&) = delete;
  LocalApi& operator=(const LocalApi&) = delete;
  ~LocalApi() override;

  [[nodiscard]] tabrix::api::ServerState& server() const noexcept { return *server_; }
  [[nodiscard]] const std::shared_ptr<tabrix::api::ServerState>& server_state() const noexcept { return server_; }
  [[nodiscard]] const tabrix::api::ServerRuntime& runtime() const noexcept { return runtime_; }
  [[nodiscard]] const LocalApiConfig& config() const noexcept { return config_; }
  /// A receiver of the shutdown signal, false until the shutdown, waking on `executor`.
  [[nodiscard]] platform::WatchReceiver<bool> shutdown_signal(const boost::asio::any_io_executor& executor) const;

  /// The identity's display name ("You" until someone signs in).
  [[nodiscard]] std::string identity_name() const;
  /// Serves `acting` from now on: replaced under its lock, then the principal published.
  void set_desktop_identity(tabrix::core::ActingPrincipal acting) override;
  /// Builds the principal from copies of the identity, the staging tenants and the open libraries,
  /// taken one lock after the other, and sets it in the API's desktop state.
  void publish_desktop_principal();

  /// The next staging tenant (9,000,000,000,001 first), recorded and published.
  std::uint64_t new_staging_tenant();
  /// This run's staging tenants in the order they were handed out.
  [[nodiscard]] std::vector<std::uint64_t> staging_tenants() const override;
  /// Forgets `tenant` (not an error when it was never handed out), publishes, then deletes
  /// everything under "u{tenant}/"; that deletion's failure is the result, the tenant staying
  /// forgotten. Below 9,000,000,000,001: "tenant {} is not a staging tenant", nothing touched.
  [[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> drop_staging_tenant(std::uint64_t tenant);

  /// The folder an open library was opened from, as it was given; none when it is not open.
  [[nodiscard]] std::optional<std::filesystem::path> library_folder(std::uint64_t workspace_id) const;
  [[nodiscard]] std::optional<std::filesystem::path> open_library_folder(std::uint64_t workspace_id) const override {
    return library_folder(workspace_id);
  }
  [[nodiscard]] std::vector<std::uint64_t> list_open_libraries() const override;

  /// Opens the library of `workspace_id` in `folder`: the id checked ("{} is not a workspace id",
  /// before the folder is looked at), the folder prepared (`prepare_library_folder`), its marker
  /// read or made (`ensure_library_marker`), a shared file store opened over it and mounted under
  /// the id (replacing an earlier route), its event sync started, the entry recorded (an earlier
  /// entry of the id has its sync stopped) and the principal published. Every error is "failed"
  /// with its text; then no entry is made and nothing is published (a route mounted before a
  /// failed sync start stays, and the next open of the id replaces it).
  [[nodiscard]] boost::asio::awaitable<std::expected<qvr::desktop::LibraryLocation, qvr::connect::CmdError>>
  open_library(std::string workspace_name, std::filesystem::path folder, std::uint64_t workspace_id) override;
  /// Stops the library's sync when it is open, unmounts its route either way and publishes.
  void close_library(std::uint64_t workspace_id) override;

  [[nodiscard]] std::uint16_t port() const override { return server_->port(); }
  [[nodiscard]] std::string launch_key() const override { return server_->launch_key(); }
  [[nodiscard]] std::shared_ptr<tabrix::engine::Engine> engine() const override { return server_->api().engine; }
  [[nodiscard]] std::shared_ptr<platform::Clock> maintenance_clock() const override { return runtime_.clock; }

 private:
  friend boost::asio::awaitable<bool> shutdown_local_api(std::shared_ptr<LocalApi> api);

  std::shared_ptr<tabrix::api::ServerState> server_;
  tabrix::api::ServerRuntime runtime_;
  LocalApiConfig config_;
  platform::WatchSender<bool> shutdown_;

  mutable std::mutex identity_mutex_;
  tabrix::core::ActingPrincipal identity_;

  mutable std::mutex staging_mutex_;
  std::vector<std::uint64_t> staging_;
  std::atomic<std::uint64_t> next_staging_{tabrix::core::kFirstStagingTenant};

  mutable std::mutex libraries_mutex_;
  std::unordered_map<std::uint64_t, OpenLibrary> libraries_;

  std::mutex serving_mutex_;
  /// Whether the serving task is still to be waited for; the shutdown takes it.
  bool serving_ = true;
};

/// Starts the local API as the header describes, on `runtime`; the server state's error when it
/// does not start (another copy running, no documents folder, no port).
[[nodiscard]] boost::asio::awaitable<std::expected<std::shared_ptr<LocalApi>, tabrix::api::ServerStartError>>
start_local_api(LocalApiConfig config, tabrix::api::ServerRuntime runtime);

/// Shuts the local API down as the header describes. True when the serving task and its
/// connections ended within `kServingShutdownWait`, false when the wait gave up on them (the
/// caller may then stop its runtime rather than wait for those connections). Run it once.
[[nodiscard]] boost::asio::awaitable<bool> shutdown_local_api(std::shared_ptr<LocalApi> api);

}  // namespace qvr::local_api
