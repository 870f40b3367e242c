#pragma once
// How the program runs in the background, as the desktop state keeps it and the web view's
// background commands answer and change it.
//
// JSON forms, compact, every member always and in declaration order:
// - BackgroundSettings {"keepRunning","startAtSignIn","startAtSignInAsked","scheduledLibraries",
//   "staysInTray"}.
// - BackgroundSettingsChange, read only: the three booleans of the settings that change, each
//   absent (missing or null) when that setting stays; also read as an array of up to three.
//
// Pure records; safe from any thread.

#include <cstdint>
#include <optional>
#include <type_traits>

namespace tabrix::core::json {
struct RecordForm;
}  // namespace tabrix::core::json

namespace qvr::desktop {

/// How the program runs in the background.
struct BackgroundSettings {
  bool keep_running = false;           ///< keeps running after its last window closes
  bool start_at_sign_in = false;       ///< starts when the user signs in
  bool start_at_sign_in_asked = false; ///< the user has been asked about starting at sign-in
  std::uint64_t scheduled_libraries = 0;  ///< libraries with scheduled refreshes
  bool stays_in_tray = false;
  friend bool operator==(const BackgroundSettings&, const BackgroundSettings&) = default;
};

/// The settings a `background_settings_set` changes: only those with a value.
struct BackgroundSettingsChange {
  std::optional<bool> keep_running;
  std::optional<bool> start_at_sign_in;
  std::optional<bool> start_at_sign_in_asked;
  friend bool operator==(const BackgroundSettingsChange&, const BackgroundSettingsChange&) = default;
};

const tabrix::core::json::RecordForm& json_form(std::type_identity<BackgroundSettings>);
const tabrix::core::json::RecordForm& json_form(std::type_identity<BackgroundSettingsChange>);

}  // namespace qvr::desktop
