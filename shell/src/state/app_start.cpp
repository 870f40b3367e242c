/*
 * Starts the cloud proxy first, then gathers what it shares with the rest of the program into one
 * App. The proxy's options are filled from the desktop and the local API, so both must exist
 * before start_app runs. A proxy that fails to start ends the coroutine with its error before an
 * App is made; otherwise the caller gets the App together with the running server.
 */
#include "shell/state/app_start.hpp"

#include <utility>

#include "platform/credential_store.hpp"
#include "platform/random.hpp"
#include "qvr-desktop-core/desktop/desktop_state.hpp"
#include "qvr-local-api/local_api.hpp"
#include "cloud/cloud_proxy.hpp"
#include "state/app_runtime.hpp"
#include "shell/state/signin_slot.hpp"

namespace qvr::shell {

boost::asio::awaitable<std::expected<StartedApp, std::string>> start_app(AppStartOptions options) {
  platform::ChosenCredentialStore credentials =
      platform::choose_credential_store(options.desktop->data_folder(), options.desktop->shared_file_system());
  cloud::CloudProxyOptions proxy;
  proxy.launch_key = options.local_api->launch_key();
  proxy.data_folder = options.desktop->data_folder();
  proxy.file_system = options.desktop->shared_file_system();
  proxy.allowed_origins = std::move(options.page_origins);
  proxy.cloud_mode = std::move(options.cloud_mode);
  // Reads proxy.cloud_mode, not options.cloud_mode, which the line above has already moved from.
  proxy.bases = options.cloud_bases ? std::move(*options.cloud_bases) : cloud::default_cloud_bases(proxy.cloud_mode);
  // Copied, not moved: the App takes credentials.store further down, as it does the executor and
  // the pool.
  proxy.credentials = credentials.store;
  proxy.tokens = platform::secure_token_source();
  proxy.executor = options.executor;
  proxy.pool = options.pool;
  auto starting = cloud::start_cloud_proxy(std::move(proxy));
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(std::move(started.error()));

  auto app = std::make_shared<App>();
  app->desktop = std::move(options.desktop);
  app->local_api = std::move(options.local_api);
  app->credentials = std::move(credentials.store);
  app->cloud = std::move(started->state);
  app->cloud_proxy_port = started->port;
  app->signin_slot = std::make_shared<SigninSlot>();
  app->handle = std::move(options.handle);
  app->start_at_sign_in = std::move(options.start_at_sign_in);
  app->runtime = program_runtime(std::move(options.executor), std::move(options.pool));
  co_return StartedApp{std::move(app), std::move(started->server)};
}

}  // namespace qvr::shell
