/*
 * Maps the background settings, and a change to them, to JSON field names, and gives both tables
 * to the JSON layer through `json_form`. The change has no `scheduledLibraries` or `staysInTray`:
 * `DesktopState` works those out when it builds the settings, so they can be read but not set.
 */
#include "qvr-desktop-core/desktop/background_settings.hpp"

#include "tabrix-core/json/form.hpp"

namespace qvr::desktop {

namespace json = tabrix::core::json;

namespace {

using json::field;

constexpr json::FieldForm kBackgroundSettingsFields[] = {
    field<&BackgroundSettings::keep_running>("keepRunning"),
    field<&BackgroundSettings::start_at_sign_in>("startAtSignIn"),
    field<&BackgroundSettings::start_at_sign_in_asked>("startAtSignInAsked"),
    field<&BackgroundSettings::scheduled_libraries>("scheduledLibraries"),
    field<&BackgroundSettings::stays_in_tray>("staysInTray"),
};
constexpr json::RecordForm kBackgroundSettings{"struct BackgroundSettings", kBackgroundSettingsFields};

constexpr json::FieldForm kBackgroundSettingsChangeFields[] = {
    field<&BackgroundSettingsChange::keep_running>("keepRunning"),
    field<&BackgroundSettingsChange::start_at_sign_in>("startAtSignIn"),
    field<&BackgroundSettingsChange::start_at_sign_in_asked>("startAtSignInAsked"),
};
constexpr json::RecordForm kBackgroundSettingsChange{"struct BackgroundSettingsChange", kBackgroundSettingsChangeFields};

}  // namespace

// The tag carries no data: its template argument picks the overload and lets argument-dependent
// lookup find it in this namespace.
const json::RecordForm& json_form(std::type_identity<BackgroundSettings>) { return kBackgroundSettings; }
const json::RecordForm& json_form(std::type_identity<BackgroundSettingsChange>) { return kBackgroundSettingsChange; }

}  // namespace qvr::desktop
