// The two background commands: the choices of keeping running in the tray and starting at sign-in,
// read and changed. They run on the UI thread; a change saves the settings and may write the
// autostart entry, both small files.

#include "commands/command_bodies.hpp"
#include "ipc/arg_read.hpp"
#include "shell/background/background_settings.hpp"

namespace qvr::shell::detail {

BodyResult background_settings_get(const App& app, IpcCall&) { return json_answer(background_settings(app)); }

BodyResult background_settings_set(const App& app, IpcCall& call) {
  QVR_SHELL_ARG(desktop::BackgroundSettingsChange, change, "change");
  auto applied = apply_background_settings(*app.handle, app, change);
  if (!applied) return std::unexpected(std::move(applied.error()));
  return json_answer(*applied);
}

}  // namespace qvr::shell::detail
