#pragma once
// The shell as its commands see it, without windows: a real local API and desktop state on a
// temporary data folder, a memory credential store, the fake window system configured as the
// program is, and the runtime on a thread of its own, so that a synchronous command waiting on it
// and an asynchronous one answering from it both work from the test's thread.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "frontend_assets.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/credential_store.hpp"
#include "qvr-desktop-core/desktop/desktop_state.hpp"
#include "qvr-local-api/local_api.hpp"
#include "shell/state/shell_context.hpp"
#include "shell/ipc/dispatch.hpp"
#include "shell/state/app.hpp"
#include "state/app_runtime.hpp"
#include "shell/state/signin_slot.hpp"
#include "shell/testing/fake_app_handle.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace qvr::shell {

inline void PrintTo(const IpcAnswer& answer, std::ostream* out) {
  constexpr const char* kKinds[] = {"success", "failure", "bytes"};
  *out << kKinds[static_cast<int>(answer.kind)] << " " << answer.body;
}

}  // namespace qvr::shell

namespace qvr::shell::test {

inline IpcAnswer failure(std::string json) { return {IpcAnswerKind::Failure, std::move(json)}; }
inline IpcAnswer success(std::string json) { return {IpcAnswerKind::Success, std::move(json)}; }
inline IpcAnswer bytes(std::string raw) { return {IpcAnswerKind::Bytes, std::move(raw)}; }

/// Every answer one call got, and a way to wait for the first.
struct AnswerSpy {
  std::mutex mutex;
  std::vector<IpcAnswer> answers;
  std::promise<IpcAnswer> first;
  bool promised = false;

  IpcResolver resolver(const std::shared_ptr<AnswerSpy>& self) {
    return IpcResolver([self](IpcAnswer answer) {
      std::lock_guard lock(self->mutex);
      self->answers.push_back(answer);
      if (!std::exchange(self->promised, true)) self->first.set_value(std::move(answer));
    });
  }
  [[nodiscard]] std::size_t count() {
    std::lock_guard lock(mutex);
    return answers.size();
  }
};

/// A call of `name` with the JSON arguments `args` from the "main" window's view.
inline IpcCall json_call(std::string name, std::string_view args) {
  IpcCall call;
  call.name = std::move(name);
  call.payload = *tabrix::core::json::parse_buffered_value(args);
  call.window = "main";
  call.webview = "main";
  return call;
}

/// A call carrying `bytes` with `headers`.
inline IpcCall raw_call(std::string name, std::string bytes, IpcHeaders headers) {
  IpcCall call;
  call.name = std::move(name);
  call.payload = RawBody{std::move(bytes)};
  call.headers = std::move(headers);
  call.window = "main";
  call.webview = "main";
  return call;
}

/// The memory store, counting the calls that change it.
class CountingStore final : public platform::CredentialStore {
 public:
  [[nodiscard]] std::optional<platform::SecretBytes> read(std::string_view service,
                                                          std::string_view entry) const override {
    return inner_->read(service, entry);
  }
  [[nodiscard]] std::expected<void, std::string> write(std::string_view service, std::string_view entry,
                                                       const platform::SecretBytes& secret) override {
    ++changes;
    return inner_->write(service, entry, secret);
  }
  [[nodiscard]] std::expected<void, std::string> remove(std::string_view service, std::string_view entry) override {
    ++changes;
    return inner_->remove(service, entry);
  }
  std::atomic<int> changes{0};

 private:
  std::shared_ptr<platform::CredentialStore> inner_ = platform::make_memory_credential_store();
};

/// The local API as the desktop state's host, but for the address its own requests go to: a
/// stand-in's port and key, so that a test scripts what the desktop core reads over loopback.
class RedirectedHost final : public desktop::LibraryHost {
 public:
  RedirectedHost(std::shared_ptr<qvr::local_api::LocalApi> api, std::uint16_t port, std::string key)
      : api_(std::move(api)), port_(port), key_(std::move(key)) {}
  [[nodiscard]] std::vector<std::uint64_t> list_open_libraries() const override { return api_->list_open_libraries(); }
  [[nodiscard]] std::optional<std::filesystem::path> open_library_folder(std::uint64_t id) const override {
    return api_->open_library_folder(id);
  }
  [[nodiscard]] boost::asio::awaitable<std::expected<qvr::desktop::LibraryLocation, qvr::connect::CmdError>>
  open_library(std::string name, std::filesystem::path folder, std::uint64_t id) override {
    return api_->open_library(std::move(name), std::move(folder), id);
  }
  void close_library(std::uint64_t id) override { api_->close_library(id); }
  void set_desktop_identity(tabrix::core::ActingPrincipal acting) override { api_->set_desktop_identity(std::move(acting)); }
  [[nodiscard]] std::uint16_t port() const override { return port_; }
  [[nodiscard]] std::string launch_key() const override { return key_; }
  [[nodiscard]] std::shared_ptr<tabrix::engine::Engine> engine() const override { return api_->engine(); }

 private:
  std::shared_ptr<qvr::local_api::LocalApi> api_;
  std::uint16_t port_;
  std::string key_;
};

/// Where the desktop state's own requests go instead of the local API.
struct StandInApi {
  std::uint16_t port = 0;
  std::string key;
};

class ShellWorld {
 public:
  /// The web origin of the world's desktop state.
  static constexpr std::string_view kDesktopOrigin = "http://qvr.localhost";

  /// With `admit_desktop_origin` the local API takes requests from the desktop state's origin, as
  /// the program's does, so that what the desktop core sends it through its own client arrives.
  /// Without a stand-in, `desktop_port` (given the local API's port) names the port the desktop
  /// state's own requests go to with the local API's key, e.g. a proxy of the test's.
  explicit ShellWorld(bool register_app = true, std::optional<StandInApi> stand_in = std::nullopt,
                      bool admit_desktop_origin = false,
                      const std::function<std::uint16_t(std::uint16_t)>& desktop_port = {}) {
    runner_ = std::thread([this] { io_.run(); });
    qvr::local_api::LocalApiConfig config;
    config.server.data_folder = data_;
    if (admit_desktop_origin) config.server.allowed_origins = std::vector<std::string>{std::string(kDesktopOrigin)};
    config.run_maintenance = [](std::chrono::nanoseconds, platform::WatchReceiver<bool>,
                                std::weak_ptr<qvr::local_api::LocalApi>) -> boost::asio::awaitable<void> { co_return; };
    auto started = boost::asio::co_spawn(
                       io_, qvr::local_api::start_local_api(std::move(config), tabrix::api::ServerRuntime{io_.get_executor(), pool_}),
                       boost::asio::use_future)
                       .get();
    if (!started) throw std::runtime_error(started.error().to_string());
    api_ = std::move(*started);
    std::shared_ptr<desktop::LibraryHost> host = api_;
    if (!stand_in && desktop_port) stand_in = StandInApi{desktop_port(api_->port()), api_->launch_key()};
    if (stand_in) host = std::make_shared<RedirectedHost>(api_, stand_in->port, stand_in->key);
    desktop_ = desktop::DesktopState::open(desktop::DesktopStateOptions{data_, std::string(kDesktopOrigin), host});
    handle_ = std::make_shared<testing::FakeAppHandle>(build_shell_context(frontend_assets()).config.windows);
    std::shared_ptr<AppRuntime> runtime = program_runtime(io_.get_executor(), pool_);
    auto app = std::make_shared<App>();
    app->desktop = desktop_;
    app->local_api = api_;
    app->credentials = credentials_;
    app->signin_slot = std::make_shared<SigninSlot>();
    app->handle = handle_;
    app->runtime = std::move(runtime);
    app_ = std::move(app);
    if (register_app) registry_.register_app(app_);
  }
  ~ShellWorld() {
    (void)boost::asio::co_spawn(io_, qvr::local_api::shutdown_local_api(api_), boost::asio::use_future).get();
    app_.reset();
    work_.reset();
    runner_.join();
  }
  ShellWorld(const ShellWorld&) = delete;
  ShellWorld& operator=(const ShellWorld&) = delete;

  /// Dispatches `call` as the transport does and waits for its first answer.
  IpcAnswer answer(IpcCall call, std::shared_ptr<AnswerSpy> spy = std::make_shared<AnswerSpy>()) {
    call.resolver = spy->resolver(spy);
    auto first = spy->first.get_future();
    handle_ipc_call(registry_, std::move(call));
    return first.get();
  }
  IpcAnswer call(std::string name, std::string_view args) { return answer(json_call(std::move(name), args)); }
  /// Waits until the runtime has run what was queued on it before.
  void settle() { boost::asio::post(io_, boost::asio::use_future).get(); }

  [[nodiscard]] const std::filesystem::path& data() const { return data_; }
  [[nodiscard]] const std::filesystem::path& scratch() const { return folder_.path(); }
  [[nodiscard]] desktop::DesktopState& desktop() { return *desktop_; }
  [[nodiscard]] qvr::local_api::LocalApi& api() { return *api_; }
  [[nodiscard]] CountingStore& credentials() { return *credentials_; }
  [[nodiscard]] testing::FakeAppHandle& handle() { return *handle_; }
  [[nodiscard]] AppRegistry& registry() { return registry_; }
  [[nodiscard]] const std::shared_ptr<const App>& app() const { return app_; }
  [[nodiscard]] boost::asio::io_context& io() { return io_; }

 private:
  tabrix::core::test::TempFolder folder_;
  std::filesystem::path data_ = folder_.path() / "data";
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{io_.get_executor()};
  std::thread runner_;
  std::shared_ptr<platform::BlockingPool> pool_ = std::make_shared<platform::BlockingPool>(2);
  std::shared_ptr<CountingStore> credentials_ = std::make_shared<CountingStore>();
  std::shared_ptr<qvr::local_api::LocalApi> api_;
  std::shared_ptr<desktop::DesktopState> desktop_;
  std::shared_ptr<testing::FakeAppHandle> handle_;
  std::shared_ptr<const App> app_;
  AppRegistry registry_;
};

}  // namespace qvr::shell::test
