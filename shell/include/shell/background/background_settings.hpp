#pragma once
// The background choices as the front end reads and changes them: keep running in the tray, start
// when the user signs in, whether that was asked, and how many libraries have scheduled refreshes.
// The desktop state keeps the choices; starting at sign-in is also the system's own registration,
// which the answers report whenever it can be read, since a user may have removed it by hand.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/xdg_folders.hpp"
#include "qvr-connect/desktop/command_result.hpp"
#include "qvr-desktop-core/desktop/background_settings.hpp"

namespace qvr::shell {

struct App;
class AppHandle;

/// The system's registration of the program to start at sign-in. Blocking (small files); safe
/// from any thread.
class StartAtSignIn {
 public:
  virtual ~StartAtSignIn() = default;
  /// Whether the program is registered now; the system's text when that cannot be told.
  [[nodiscard]] virtual std::expected<bool, std::string> registered() const = 0;
  /// Registers the program (started with "--autostart") or removes the registration; the
  /// system's text when that fails.
  [[nodiscard]] virtual std::expected<void, std::string> set_registered(bool on) = 0;
};

/// The freedesktop autostart entry (platform/autostart_entry.hpp) in `config_folder` for
/// `executable`.
[[nodiscard]] std::shared_ptr<StartAtSignIn> xdg_start_at_sign_in(std::filesystem::path config_folder,
                                                                  std::filesystem::path executable);

/// The program's own registration: the autostart entry in the XDG configuration folder that `env`
/// names ($XDG_CONFIG_HOME, else ~/.config) for the executable this process runs
/// (/proc/self/exe); why not when neither can be found.
[[nodiscard]] std::expected<std::shared_ptr<StartAtSignIn>, std::string> program_start_at_sign_in(
    const platform::EnvironmentLookup& env);

/// The start of the "autostart" error's message, which the facility's text follows.
inline constexpr std::string_view kAutostartFailurePrefix = "Start when I sign in couldn't be changed: ";

/// The desktop state's background status with `startAtSignIn` replaced by the registration when
/// it can be read (none kept in `app`, or a failed read: the setting's value).
[[nodiscard]] desktop::BackgroundSettings background_settings(const App& app);

/// Applies `change`. With `startAtSignIn` the registration is asked first and changed only when it
/// differs (or could not be read); a change that fails (or no registration kept in `app`) answers
/// "autostart" `kAutostartFailurePrefix` + the system's text and saves nothing of the change. Then
/// the desktop state stores and saves the change (`startAtSignIn` marking the question asked unless
/// `startAtSignInAsked` is given too), the tray tooltip follows the rule, and the answer is
/// `background_settings`. Blocking (the settings save, the entry's file); `handle` is the tray's.
[[nodiscard]] std::expected<desktop::BackgroundSettings, qvr::connect::CmdError> apply_background_settings(
    AppHandle& handle, const App& app, const desktop::BackgroundSettingsChange& change);

}  // namespace qvr::shell
