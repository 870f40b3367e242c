/*
 * Keeps the desktop's local API running: it opens the server state, mounts libraries, hands out
 * staging tenants and ends everything in order. start_local_api builds the shared record and
 * spawns the maintenance loop, which holds that record only weakly. Opening or closing a library,
 * and handing out or dropping a staging tenant, change a list under its own mutex;
 * publish_desktop_principal then rebuilds the desktop's principal from the identity and both
 * lists. Blocking folder work runs on the runtime's pool. shutdown_local_api signals the tasks,
 * waits a bounded time for the serving task and then deletes the staging data.
 */
#include "qvr-local-api/local_api.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <utility>

#include "platform/deadline.hpp"
#include "qvr-desktop-core/command_error.hpp"
#include "qvr-desktop-core/desktop/library_folders.hpp"
#include "sync.hpp"
#include "tabrix-api/log_events.hpp"
#include "tabrix-api/ws/hub.hpp"
#include "tabrix-store/shared_file_store.hpp"
#include "tabrix-engine/paths.hpp"

namespace qvr::local_api {
namespace {

namespace asio = boost::asio;
namespace core = tabrix::core;
namespace fs = std::filesystem;
using Location = std::expected<qvr::desktop::LibraryLocation, connect::CmdError>;

// The closing slash matters for prefix deletion: without it, a path ending in 12 would also match
// one that goes on as 123.
std::string staging_prefix(std::uint64_t tenant) { return tabrix::engine::tenant_path(tenant) + "/"; }

/// The folder's checks, marker and store, all blocking: run on the pool in one go.
struct PreparedLibrary {
  connect::LibraryMarker marker;
  std::shared_ptr<tabrix::store::SharedFileStore> store;
};

// The first step that fails ends the work with its error as text. The folder is checked before the
// marker is written, and the store opens last, over a folder that already has its marker.
std::expected<PreparedLibrary, std::string> prepare_library(const fs::path& folder, std::uint64_t workspace_id,
                                                            const std::string& workspace_name,
                                                            const platform::Clock& clock,
                                                            const std::shared_ptr<platform::FileSystem>& files) {
  if (auto prepared = desktop::prepare_library_folder(folder, clock, {}, files.get()); !prepared)
    return std::unexpected(prepared.error().to_string());
  auto marker = desktop::ensure_library_marker(folder, workspace_id, workspace_name, clock, files.get());
  if (!marker) return std::unexpected(marker.error().to_string());
  tabrix::store::SharedFileStoreOptions options;
  // The store works through the same file system as the checks and the marker above.
  options.file_system = files;
  auto store = tabrix::store::SharedFileStore::open(folder, std::move(options));
  if (!store) return std::unexpected(store.error().to_string());
  return PreparedLibrary{std::move(*marker), std::move(*store)};
}

// Gives the wait a result, so that with_deadline can report whether it ended. The caller looks
// only at whether a value came, not at the value. The server is taken by value, so the coroutine
// keeps it alive while it waits.
asio::awaitable<bool> wait_served_flag(std::shared_ptr<tabrix::api::ServerState> server) {
  co_await server->wait_served();
  co_return true;
}

// The sync used when the configuration names none. The sender it returns is the sync's only
// handle: open_library keeps it in the library's entry, and sending true through it stops the
// sync's tasks.
StartLibrarySync default_library_sync() {
  return [](LocalApi& api, std::uint64_t workspace_id,
            fs::path events) -> std::expected<platform::WatchSender<bool>, std::string> {
    auto started = start_event_sync(api.server().api().bus, api.runtime(), workspace_id, std::move(events),
                                    api.config().sync_period, platform::entropy_random(), api.config().file_system);
    if (!started) return std::unexpected(fmt::format("could not start the library's event sync: {}",
                                                     started.error().message()));
    return std::move(*started);
  };
}

// The maintenance used when the configuration names none. The pointer stays weak through the
// conversion to MaintainedTenants, so the loop cannot keep the local API alive between sweeps.
RunMaintenance default_maintenance() {
  return [](std::chrono::nanoseconds period, platform::WatchReceiver<bool> shutdown, std::weak_ptr<LocalApi> api) {
    return run_maintenance_loop(period, std::move(shutdown), std::weak_ptr<MaintainedTenants>(std::move(api)));
  };
}

}  // namespace

// Starts no task: the maintenance loop needs a weak pointer to the record, which exists only once
// start_local_api has put it in a shared_ptr.
LocalApi::LocalApi(std::shared_ptr<tabrix::api::ServerState> server, tabrix::api::ServerRuntime runtime,
                   LocalApiConfig config)
    : server_(std::move(server)), runtime_(std::move(runtime)), config_(std::move(config)), shutdown_(false) {}

LocalApi::~LocalApi() = default;

platform::WatchReceiver<bool> LocalApi::shutdown_signal(const asio::any_io_executor& executor) const {
  return shutdown_.subscribe(executor);
}

std::string LocalApi::identity_name() const {
  std::lock_guard lock(identity_mutex_);
  return identity_.name;
}

void LocalApi::set_desktop_identity(core::ActingPrincipal acting) {
  {
    // The block ends the lock before the publish, which takes identity_mutex_ itself.
    std::lock_guard lock(identity_mutex_);
    identity_ = std::move(acting);
  }
  publish_desktop_principal();
}

// Builds the principal afresh from the present state instead of amending the last one, so callers
// change their list first and call this afterwards. The identity and the two lists are copied one
// after the other, each under its own mutex, and no lock is held when the server is called.
void LocalApi::publish_desktop_principal() {
  core::ActingPrincipal acting;
  {
    std::lock_guard lock(identity_mutex_);
    acting = identity_;
  }
  const std::vector<std::uint64_t> staging = staging_tenants();
  const std::vector<std::uint64_t> open = list_open_libraries();
  server_->api().desktop->set_desktop_principal(core::desktop_api_principal(acting, staging, open));
}

std::uint64_t LocalApi::new_staging_tenant() {
  // fetch_add returns the value before the addition, so concurrent callers get different numbers:
  // with the counter at N, one gets N and the next N + 1.
  const std::uint64_t tenant = next_staging_.fetch_add(1);
  {
    std::lock_guard lock(staging_mutex_);
    staging_.push_back(tenant);
  }
  // Published before the number is returned, so the caller's first use of the tenant already finds
  // it in the desktop's principal.
  publish_desktop_principal();
  return tenant;
}

std::vector<std::uint64_t> LocalApi::staging_tenants() const {
  std::lock_guard lock(staging_mutex_);
  return staging_;
}

// Takes the tenant off the list and out of the principal before deleting its data, so a
// maintenance sweep that begins later does not visit it. If the deletion fails the tenant stays
// off the list, and shutdown will not try it again; the caller can, because a number missing from
// the list is no error here.
asio::awaitable<std::expected<void, std::string>> LocalApi::drop_staging_tenant(std::uint64_t tenant) {
  if (tenant < core::kFirstStagingTenant)
    co_return std::unexpected(fmt::format("tenant {} is not a staging tenant", tenant));
  {
    std::lock_guard lock(staging_mutex_);
    std::erase(staging_, tenant);
  }
  publish_desktop_principal();
  // A number never handed out may still have data of an earlier call that failed half way.
  std::string prefix = staging_prefix(tenant);
  auto deleting = server_->api().engine->store().delete_prefix(std::move(prefix));
  auto deleted = co_await std::move(deleting);
  if (!deleted) co_return std::unexpected(deleted.error().to_string());
  co_return std::expected<void, std::string>{};
}

// Returns a copy, because the entry may be closed or replaced as soon as the lock is released.
std::optional<fs::path> LocalApi::library_folder(std::uint64_t workspace_id) const {
  std::lock_guard lock(libraries_mutex_);
  const auto it = libraries_.find(workspace_id);
  if (it == libraries_.end()) return std::nullopt;
  return it->second.folder;
}

// The ids come in the order of the unordered map, which is neither sorted nor the order of
// opening.
std::vector<std::uint64_t> LocalApi::list_open_libraries() const {
  std::lock_guard lock(libraries_mutex_);
  std::vector<std::uint64_t> ids;
  ids.reserve(libraries_.size());
  for (const auto& [id, library] : libraries_) ids.push_back(id);
  return ids;
}

// Prepares the folder on the pool, mounts its store, starts its sync, records the library and
// publishes the principal, in that order. An id that is already open is taken over by the new
// folder.
asio::awaitable<Location> LocalApi::open_library(std::string workspace_name, fs::path folder,
                                                 std::uint64_t workspace_id) {
  // Refused before anything touches the folder, since the id would otherwise be written into the
  // library's marker.
  if (workspace_id == 0 || workspace_id > kLastWorkspaceId)
    co_return std::unexpected(desktop::command_error_failed(fmt::format("{} is not a workspace id", workspace_id)));

  std::shared_ptr<const platform::Clock> clock = runtime_.clock;
  // The job owns copies of all it uses. The clock's shared_ptr is captured too, because
  // prepare_library takes the clock only by reference.
  auto preparing = runtime_.pool->run(
      [folder, workspace_id, workspace_name, clock, files = config_.file_system] {
        return prepare_library(folder, workspace_id, workspace_name, *clock, files);
      });
  auto prepared = co_await std::move(preparing);
  // Two layers can fail: the outer error is that of the pool's run, the inner one is the text from
  // prepare_library.
  if (!prepared) co_return std::unexpected(desktop::command_error_failed(prepared.error().message));
  if (!*prepared) co_return std::unexpected(desktop::command_error_failed(std::move(prepared->error())));

  // Mounted before the sync starts and before the principal names the id, so neither leads to a
  // library without a store.
  server_->router()->mount(workspace_id, std::move((*prepared)->store));

  auto sync = config_.start_sync(*this, workspace_id, folder / "events");
  if (!sync) co_return std::unexpected(desktop::command_error_failed(std::move(sync.error())));

  std::optional<OpenLibrary> replaced;
  {
    std::lock_guard lock(libraries_mutex_);
    // emplace leaves an existing entry untouched, so the earlier one must come out first. Opening
    // id 7 again with another folder moves the old entry to `replaced` and stores the new one,
    // both under one lock.
    if (auto earlier = libraries_.extract(workspace_id)) replaced.emplace(std::move(earlier.mapped()));
    libraries_.emplace(workspace_id, OpenLibrary{folder, std::move(*sync)});
  }
  // Sent after the lock is released, so nothing that wakes on the signal runs while libraries_ is
  // locked.
  if (replaced) replaced->stop_sync.send(true);
  replaced.reset();
  publish_desktop_principal();

  const std::string text = folder.string();
  co_return qvr::desktop::LibraryLocation{workspace_id, text, std::move((*prepared)->marker),
                                  desktop::is_network_or_mounted_path(text)};
}

// Stops the sync, then takes the route away, then publishes the principal without the id. For an
// id that is not open no signal is sent, but the unmount and the publish still run.
void LocalApi::close_library(std::uint64_t workspace_id) {
  std::optional<OpenLibrary> closed;
  {
    std::lock_guard lock(libraries_mutex_);
    if (auto node = libraries_.extract(workspace_id)) closed.emplace(std::move(node.mapped()));
  }
  if (closed) closed->stop_sync.send(true);
  closed.reset();
  server_->router()->unmount(workspace_id);
  publish_desktop_principal();
}

asio::awaitable<std::expected<std::shared_ptr<LocalApi>, tabrix::api::ServerStartError>> start_local_api(
    LocalApiConfig config, tabrix::api::ServerRuntime runtime) {
  // A copy, because the handlers are cleared from the configuration next while the server still
  // needs them.
  tabrix::api::ServerStartOptions start = config.server;
  // The record keeps the settings it was opened with, not the handlers now served.
  config.server.handlers = {};
  if (!config.start_sync) config.start_sync = default_library_sync();
  if (!config.run_maintenance) config.run_maintenance = default_maintenance();
  auto opening = tabrix::api::open_server_state(std::move(start), runtime);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened.error()));

  // The runtime is copied, not moved, as its executor is used again below.
  auto api = std::make_shared<LocalApi>(std::move(*opened), runtime, std::move(config));
  // The first publish, before any caller has the record: the principal holds the default identity
  // and no staging tenants or libraries yet.
  api->publish_desktop_principal();
  // Nothing awaits the loop. It ends through the shutdown signal, or at a tick that finds the
  // record gone.
  asio::co_spawn(runtime.executor,
                 api->config().run_maintenance(api->config().maintenance_period,
                                               api->shutdown_signal(runtime.executor), std::weak_ptr<LocalApi>(api)),
                 asio::detached);
  tabrix::api::log_events::local_api_listening(api->port());
  co_return api;
}

// Returns whether serving ended in time, and true when nothing was being served. The lists and the
// serving flag are taken out as they are handled, so a second call finds nothing left to wait for
// or delete.
asio::awaitable<bool> shutdown_local_api(std::shared_ptr<LocalApi> api) {
  // 1. The signal ends the maintenance loop; the server state stops serving and its tasks. The
  // sockets publish no more presence ends first: one published after the Redis client closed
  // would open it again and keep the program running.
  api->shutdown_.send(true);
  if (const auto& hub = api->server().api().hub) hub->stop_presence_publishing();
  api->server().shutdown();

  // 2. Every library's sync stops; the routes stay.
  std::unordered_map<std::uint64_t, OpenLibrary> libraries;
  {
    std::lock_guard lock(api->libraries_mutex_);
    // The swap empties the record's map under the lock; the signals are then sent without it.
    libraries.swap(api->libraries_);
  }
  for (auto& [id, library] : libraries) library.stop_sync.send(true);
  libraries.clear();

  // 3. The serving task, for a bounded time: a client that keeps a request open must not keep the
  // program from ending.
  bool waited = false;
  {
    std::lock_guard lock(api->serving_mutex_);
    // Reads and clears the flag in one locked step, so of several callers only one waits.
    waited = std::exchange(api->serving_, false);
  }
  bool served = true;
  if (waited) {
    platform::Clock& clock = *api->runtime().clock;
    const auto deadline = clock.now() + kServingShutdownWait;
    auto waiting = platform::with_deadline(clock, deadline, wait_served_flag(api->server_state()));
    auto ended = co_await std::move(waiting);
    // No value means that the deadline came first.
    served = ended.has_value();
  }

  // 4. This run's staging tenants; a failed deletion is left to the next start.
  std::vector<std::uint64_t> staging;
  {
    std::lock_guard lock(api->staging_mutex_);
    staging.swap(api->staging_);
  }
  // The tenants are deleted one after another, and one failure does not keep the next from its
  // turn.
  for (const std::uint64_t tenant : staging) {
    std::string prefix = staging_prefix(tenant);
    auto deleting = api->engine()->store().delete_prefix(std::move(prefix));
    (void)co_await std::move(deleting);
  }
  co_return served;
}

}  // namespace qvr::local_api
