/*
 * Reads and changes the background settings, of which starting at sign-in lives with the operating
 * system and the rest with the desktop state. Reading overlays the system's answer on the stored
 * settings. Changing them deals with the sign-in entry first, then the stored settings, then the
 * tray tooltip, and returns a fresh reading.
 */
#include "shell/background/background_settings.hpp"

#include <system_error>
#include <utility>

#include "platform/autostart_entry.hpp"
#include "qvr-desktop-core/desktop/desktop_state.hpp"
#include "shell/state/app.hpp"
#include "shell/background/tray_tooltip.hpp"

namespace qvr::shell {

namespace {

// Keeps no on or off state of its own: each call asks the platform again, so an entry changed by
// another program shows up on the next read.
class XdgStartAtSignIn final : public StartAtSignIn {
 public:
  XdgStartAtSignIn(std::filesystem::path config_folder, std::filesystem::path executable)
      : config_folder_(std::move(config_folder)), executable_(std::move(executable)) {}

  [[nodiscard]] std::expected<bool, std::string> registered() const override {
    return platform::autostart_registered(config_folder_, executable_);
  }
  [[nodiscard]] std::expected<void, std::string> set_registered(bool on) override {
    return on ? platform::register_autostart(config_folder_, executable_)
              : platform::unregister_autostart(config_folder_);
  }

 private:
  std::filesystem::path config_folder_;
  // Used to register and to check the entry; removing it needs only the folder.
  std::filesystem::path executable_;
};

connect::CmdError autostart_error(std::string_view text) {
  return connect::CmdError{"autostart", std::string(kAutostartFailurePrefix) + std::string(text), {}, {}, {}};
}

}  // namespace

std::shared_ptr<StartAtSignIn> xdg_start_at_sign_in(std::filesystem::path config_folder,
                                                    std::filesystem::path executable) {
  return std::make_shared<XdgStartAtSignIn>(std::move(config_folder), std::move(executable));
}

std::expected<std::shared_ptr<StartAtSignIn>, std::string> program_start_at_sign_in(
    const platform::EnvironmentLookup& env) {
  auto config = platform::xdg_config_home(env);
  if (!config) return std::unexpected(std::move(config.error()));
  std::error_code error;
  // On Linux this link leads to the running binary, so the entry names the program actually
  // started rather than whatever its first argument says.
  std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected("this program's own path could not be read: " + error.message());
  return xdg_start_at_sign_in(std::move(*config), std::move(executable));
}

desktop::BackgroundSettings background_settings(const App& app) {
  desktop::BackgroundSettings status = app.desktop->background_settings();
  // Without a sign-in service, or when its state cannot be read, the stored value stands and no
  // error reaches the caller.
  if (app.start_at_sign_in)
    if (const auto registered = app.start_at_sign_in->registered()) status.start_at_sign_in = *registered;
  return status;
}

std::expected<desktop::BackgroundSettings, connect::CmdError> apply_background_settings(
    AppHandle& handle, const App& app, const desktop::BackgroundSettingsChange& change) {
  // An absent value means leave the entry alone. This part goes first so that a failure returns
  // before any stored setting has changed.
  if (change.start_at_sign_in) {
    if (!app.start_at_sign_in) return std::unexpected(autostart_error("this computer offers no way to start programs at sign-in"));
    const auto registered = app.start_at_sign_in->registered();
    // An unreadable state counts as different, so the write is tried anyway; a state that already
    // matches causes no write.
    if (!registered || *registered != *change.start_at_sign_in)
      if (auto changed = app.start_at_sign_in->set_registered(*change.start_at_sign_in); !changed)
        return std::unexpected(autostart_error(changed.error()));
  }
  (void)app.desktop->change_background_settings(change);
  // Has to follow the change, since the rule reads the stored stays_in_tray value.
  apply_tray_tooltip_rule(handle, &app);
  return background_settings(app);
}

}  // namespace qvr::shell
