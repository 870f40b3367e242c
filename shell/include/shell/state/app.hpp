#pragma once
// `App`, the state the shell's commands, tray and background tasks share for the life of the
// process, and the registry the shell keeps it in.
//
// The setup builds one `App` and registers it once; it is never replaced or removed. Commands and
// tasks take a copy of the shared handle, which keeps everything in it alive while they run. The
// fields are fixed at registration and read from any thread without a lock; what changes inside
// them is guarded by its owner: the desktop state's settings and pending-file locks and its
// write-back registry (qvr-desktop-core/desktop/desktop_state.hpp), the local API's locks, the
// sign-in slot's lock. Lock order: the desktop state's settings lock before the local API's.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

namespace qvr::desktop {
class DesktopState;
}  // namespace qvr::desktop
namespace qvr::local_api {
class LocalApi;
}  // namespace qvr::local_api
namespace qvr::platform {
class CredentialStore;
}  // namespace qvr::platform

namespace qvr::shell::cloud {
struct CloudProxyState;
}  // namespace qvr::shell::cloud

namespace qvr::shell {

class AppHandle;
struct AppRuntime;
class SigninSlot;
class StartAtSignIn;

struct App {
  /// The desktop part: settings path, data folder, web origin, the local API as `LibraryHost`,
  /// the write-back runs, the settings and the pending files.
  std::shared_ptr<desktop::DesktopState> desktop;
  /// The local API the desktop part serves its libraries through (its staging tenants, port and
  /// launch key).
  std::shared_ptr<local_api::LocalApi> local_api;
  /// Where connection passwords are kept.
  std::shared_ptr<platform::CredentialStore> credentials;
  /// The cloud connection (addresses, HTTP client, signed-in session, cells) shared with the
  /// cloud proxy; none while the program runs without its cloud proxy.
  std::shared_ptr<cloud::CloudProxyState> cloud;
  /// The cloud proxy's port on 127.0.0.1; 0 while it does not run.
  std::uint16_t cloud_proxy_port = 0;
  /// The cancel signal of the browser sign-in under way; never null.
  std::shared_ptr<SigninSlot> signin_slot;
  /// The window system.
  std::shared_ptr<AppHandle> handle;
  /// The asynchronous runtime the asynchronous commands run on, and its blocking pool.
  std::shared_ptr<const AppRuntime> runtime;
  /// The system's registration to start at sign-in (shell/background/background_settings.hpp);
  /// none where the program cannot register, and the background settings then keep the choice
  /// alone and refuse to change it.
  std::shared_ptr<StartAtSignIn> start_at_sign_in;
};

/// The shell's registry of its state: empty until the setup registers `App`.
class AppRegistry {
 public:
  /// Registers `app` for good; false, and nothing changes, when one is registered already.
  bool register_app(std::shared_ptr<const App> app);
  /// The registered state, or nullptr before the registration.
  [[nodiscard]] std::shared_ptr<const App> app() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const App> app_;
};

}  // namespace qvr::shell
