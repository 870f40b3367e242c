#include "tabrix-api/server/server_state.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <utility>

#include "credentials/api_events.hpp"
#include "state/connector_revocations.hpp"
#include "tabrix-api/log_events.hpp"
#include "tabrix-api/routes/api_routes.hpp"
#include "tabrix-api/server/api_state_build.hpp"
#include "server/fan_out.hpp"
#include "tabrix-api/ws/hub.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/workspace/trust.hpp"
#include "tabrix-engine/dataset_store/dataset_leases.hpp"
#include "tabrix-store/lease.hpp"
#include "tabrix-store/shared_file_store.hpp"

namespace tabrix::api {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Started = std::expected<std::shared_ptr<ServerState>, ServerStartError>;

std::unexpected<ServerStartError> start_failure(std::string message, std::optional<std::string> cause = {}) {
  return std::unexpected(ServerStartError{std::move(message), std::move(cause)});
}

/// Stops the tasks already started when the start gives up half way.
struct StopUnlessKept {
  std::stop_source& tasks;
  bool kept = false;
  ~StopUnlessKept() {
    if (!kept) tasks.request_stop();
  }
};

/// The bus of the settings: local, or through Redis when a URL is given.
std::expected<bus::Bus, ServerStartError> open_bus(const ServerSettings& settings, const ServerRuntime& runtime,
                                                   std::stop_token stop) {
  if (!settings.query.redis_url) return bus::new_local_bus();
  auto endpoint = qvr::platform::parse_redis_url(*settings.query.redis_url);
  if (!endpoint) return std::unexpected(ServerStartError{endpoint.error().message, std::nullopt});
  qvr::platform::RedisClient redis(runtime.executor,
                                   qvr::platform::RedisOptions{std::move(*endpoint), settings.redis_reply_timeout},
                                   runtime.clock);
  return bus::new_redis_bus(runtime.executor, std::move(redis), std::move(stop));
}

/// The listener of step 15.
std::expected<asio::ip::tcp::acceptor, ServerStartError> open_listener(const asio::any_io_executor& executor,
                                                                      std::uint16_t port) {
  asio::ip::tcp::acceptor acceptor(executor);
  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  // A given port is taken again at once after a run that ended, whatever its connections left.
  if (!ec) acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) return acceptor;
  return std::unexpected(ServerStartError{"could not open a local port", ec.message()});
}

}  // namespace

std::string ServerStartError::to_string() const { return cause ? message + ": " + *cause : message; }

std::expected<std::vector<std::string>, std::error_code> remove_leftover_staging_tenants(
    const fs::path& documents_folder) {
  std::error_code ec;
  fs::directory_iterator entries(documents_folder, ec);
  if (ec) return std::unexpected(ec);
  // Listed first, removed after: the listing is not disturbed by its own removals.
  std::vector<fs::path> leftovers;
  for (; entries != fs::directory_iterator(); entries.increment(ec)) {
    if (ec) break;
    const auto tenant = store::TenantRouter::tenant_of(entries->path().filename().native());
    if (tenant && *tenant >= kFirstStagingTenant) leftovers.push_back(entries->path());
  }
  std::vector<std::string> removed;
  for (const fs::path& leftover : leftovers) {
    std::error_code ignored;
    // A folder that stays is tried again at the next start.
    fs::remove_all(leftover, ignored);
    if (!ignored) removed.push_back(leftover.filename().native());
  }
  return removed;
}

ServerState::ServerState(qvr::platform::InstanceLock lock, ApiState api,
                         qvr::platform::WatchSender<bool> shutdown_signal, std::stop_source tasks_stop)
    : instance_lock_(std::move(lock)),
      api_(std::move(api)),
      trust_store_(api_.trust->documents()),
      shutdown_signal_(std::move(shutdown_signal)),
      tasks_stop_(std::move(tasks_stop)) {}

ServerState::~ServerState() { shutdown(); }

asio::awaitable<void> ServerState::wait_served() const {
  auto changed = served_->subscribe(co_await asio::this_coro::executor);
  // Subscribed before the look, so that an end between the two is still seen.
  if (served_->value()) co_return;
  (void)co_await changed.changed();
}

void ServerState::shutdown() {
  shutdown_signal_.send(true);
  tasks_stop_.request_stop();
  clear_live_runner(api_);
  if (const auto& redis = api_.bus.redis()) redis->close();
}

asio::awaitable<void> serve_local_api(asio::ip::tcp::acceptor acceptor, std::shared_ptr<const App> app,
                                      qvr::platform::WatchReceiver<bool> shutdown,
                                      std::shared_ptr<qvr::platform::WatchSender<bool>> served) {
  std::weak_ptr<http::HttpServer> server = http::HttpServer::start(std::move(acceptor), std::move(app));
  (void)co_await shutdown.changed();
  if (auto running = server.lock()) running->stop();
  // The server keeps itself alive while a connection is open, and says nothing when the last one
  // closes: its end is looked for a few times a second, which only a shutdown pays for.
  asio::steady_timer poll(co_await asio::this_coro::executor);
  while (!server.expired()) {
    poll.expires_after(std::chrono::milliseconds(20));
    boost::system::error_code ignored;
    co_await poll.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  served->send(true);
}

asio::awaitable<Started> open_server_state(ServerStartOptions options, ServerRuntime runtime) {
  // 1. The documents folder.
  const fs::path documents = options.data_folder / "documents";
  std::error_code ec;
  fs::create_directories(documents, ec);
  if (ec) co_return start_failure("could not create " + documents.string(), ec.message());

  // 2, 3. The instance lock, held from here on by `lock` and then by the record.
  auto lock = qvr::platform::InstanceLock::acquire(options.data_folder / "instance.lock");
  if (!lock) {
    switch (lock.error().failure) {
      case qvr::platform::InstanceLock::Failure::Held: co_return start_failure(std::string(kAlreadyRunning));
      case qvr::platform::InstanceLock::Failure::Open:
        co_return start_failure("could not open the instance lock", lock.error().code.message());
      case qvr::platform::InstanceLock::Failure::Lock:
        co_return start_failure("could not lock the instance lock", lock.error().code.message());
    }
  }

  // The run tags: the one the previous run left in the lock, then this run's in its place.
  std::string previous_run = lock->read_content().value_or("");
  while (!previous_run.empty() && previous_run.back() == '\n') previous_run.pop_back();
  std::string run_tag = store::new_run_tag();
  if (auto written = lock->write_content(run_tag + "\n"); !written)
    co_return start_failure("could not write the instance lock", written.error().message());

  // 4. Leftover staging tenants.
  if (auto removed = remove_leftover_staging_tenants(documents); !removed)
    co_return start_failure(removed.error().message());

  // 5. The stores.
  auto files = store::SharedFileStore::open(documents);
  if (!files) co_return start_failure(files.error().to_string());
  auto router = std::make_shared<store::TenantRouter>(std::move(*files));
  const auto routed = store::DocumentStore::routed(router, runtime.pool);
  auto trust_documents = store::DocumentStore::memory(runtime.pool);
  if (options.trust_folder) {
    auto trust_files = store::SharedFileStore::open(*options.trust_folder);
    if (!trust_files) co_return start_failure(trust_files.error().to_string());
    trust_documents =
        store::DocumentStore::routed(std::make_shared<store::TenantRouter>(std::move(*trust_files)), runtime.pool);
  }

  // 6. The settings.
  ServerSettings settings = default_server_settings();
  settings.allowed_origins = options.allowed_origins;
  settings.report_session_from_header = false;
  settings.query.redis_url = options.redis_url;
  settings.query.query_workers = options.query_workers;

  // 7. The empty trust blob, unless the trust folder holds the material.
  if (!options.trust_folder) {
    if (auto written =
            co_await trust_documents.put_object(settings.trust_file, core::json::write_json_text(core::TrustBlob{}));
        !written)
      co_return start_failure(written.error().to_string());
  }

  // 8. The bus; from here on tasks may run, and a start that gives up stops them.
  std::stop_source tasks_stop;
  StopUnlessKept stop_guard{tasks_stop};
  auto bus = open_bus(settings, runtime, tasks_stop.get_token());
  if (!bus) co_return std::unexpected(std::move(bus.error()));

  // 9. The API state.
  ApiState state = build_api_state(ApiStateInputs{.settings = std::move(settings),
                                                  .engine_store = routed,
                                                  .trust_store = trust_documents,
                                                  .bus = std::move(*bus),
                                                  .executor = runtime.executor,
                                                  .engine_clock = runtime.engine_clock,
                                                  .hub = std::make_shared<ws::WsHub>(runtime.clock),
                                                  .stop = tasks_stop.get_token(),
                                                  .clock = runtime.clock,
                                                  .run_tag = std::move(run_tag)});
  co_await engine::release_leases_of_run(*state.engine, std::move(previous_run));

  // 10. The launch key.
  auto launch_key = make_launch_key(state.engine->token_source());
  if (!launch_key) co_return start_failure("could not make the launch key", launch_key.error());
  state.desktop->set_launch_key(*launch_key);

  // The application, built before any task or port exists so that settings it refuses stop the
  // start cleanly; it reads the launch key's presence, set just above. Authentication verifies
  // with the state's trust keys and announces what a reload on demand changed on its bus.
  // The API's own handlers first; a handler of the start options for the same route replaces one.
  RouteHandlers handlers = api_route_handlers(state);
  for (auto& [route, handler] : options.handlers) handlers.insert_or_assign(route, std::move(handler));
  auto app = build_app(AppInputs{state.settings, state.desktop, std::move(handlers), state.trust,
                                 runtime.engine_clock, nullptr, state.bus, state.engine});
  if (!app) co_return start_failure(std::move(app.error()));

  // 11. The first trust load.
  if (auto loaded = co_await auth::reload_trust_blob(*state.trust); !loaded)
    log_events::initial_trust_blob_read_failed(loaded.error().to_string());
  else if (*loaded)
    co_await publish_api_event(state.bus, std::move(**loaded));

  // 12, 13. The connector revocations and their refresh.
  co_await start_connector_revocations(runtime.executor, state.connector_revocations,
                                       state.settings->connector_refresh_period, runtime.clock,
                                       tasks_stop.get_token());

  // 14. The background tasks.
  start_background(state, runtime.executor, runtime.clock, tasks_stop.get_token());

  // 15. The listener.
  auto acceptor = open_listener(runtime.executor, options.port);
  if (!acceptor) co_return std::unexpected(std::move(acceptor.error()));
  const std::uint16_t port = acceptor->local_endpoint().port();

  // 16. The serving task.
  qvr::platform::WatchSender<bool> shutdown_signal(false);
  auto served = std::make_shared<qvr::platform::WatchSender<bool>>(false);
  asio::co_spawn(runtime.executor, serve_local_api(std::move(*acceptor), std::move(*app),
                                                   shutdown_signal.subscribe(runtime.executor), served),
                 asio::detached);

  // 17. The record.
  std::shared_ptr<ServerState> record(
      new ServerState(std::move(*lock), std::move(state), std::move(shutdown_signal), tasks_stop));
  stop_guard.kept = true;
  record->launch_key_ = std::move(*launch_key);
  record->data_folder_ = std::move(options.data_folder);
  record->allowed_origins_ = std::move(options.allowed_origins);
  record->port_ = port;
  record->router_ = std::move(router);
  record->served_ = std::move(served);
  co_return record;
}

}  // namespace tabrix::api
