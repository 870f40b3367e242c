/*
 * Hands the files named by a second launch to the app's windows, and decides whether an exit
 * request ends the program or leaves it in the tray. Both paths start from the registered App:
 * files go into its desktop state before any window is told of them, and the exit answer comes
 * from its background settings. With no App registered, files are only filtered by name and an
 * exit is never held back.
 */
#include "shell/run/run_events.hpp"

#include <algorithm>
#include <memory>

#include "qvr-desktop-core/desktop/desktop_state.hpp"
#include "shell/app_handle.hpp"
#include "shell/tray/main_window.hpp"
#include "shell/state/app.hpp"
#include "state/app_runtime.hpp"
#include "shell/background/tray_tooltip.hpp"
#include "shell/tray/tray.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/trace.hpp"

namespace qvr::shell {

namespace {
constexpr std::string_view kAutostart = "--autostart";
constexpr std::string_view kFileOpened = "qvr://file-opened";
constexpr tabrix::core::trace::EventDef kNoTrayHost{tabrix::core::trace::Level::Info, "quorvia_desktop::tray",
                                                    "no tray host: the program ends when its last window closes",
                                                    {}, __FILE__, __LINE__};

bool any_window_visible(const AppHandle& handle) {
  const std::vector<std::string> labels = handle.window_labels();
  return std::ranges::any_of(labels, [&](const std::string& label) { return handle.window_visible(label) == true; });
}

bool has_main(const AppHandle& handle) { return std::ranges::count(handle.window_labels(), kMainWindowLabel) > 0; }
}  // namespace

std::vector<std::string> file_arguments(std::span<const std::string> command_line) {
  std::vector<std::string> files;
  // The first entry is the program itself. An empty span has no offset 1 to start from, hence the
  // 0. For {"app", "--autostart", "a"} only "a" is left.
  for (const std::string& argument : command_line.subspan(command_line.empty() ? 0 : 1))
    if (!argument.starts_with('-')) files.push_back(argument);
  return files;
}

bool has_autostart_flag(std::span<const std::string> command_line) {
  // Matches a whole argument, so "--autostart=1" does not count.
  return std::ranges::find(command_line, kAutostart) != command_line.end();
}

void on_second_launch(const AppRegistry& registry, AppHandle& handle, std::span<const std::string> command_line) {
  std::vector<std::string> files = file_arguments(command_line);
  if (const std::shared_ptr<const App> app = registry.app())
    files = app->desktop->add_pending_files(files);
  else
    std::erase_if(files, [](const std::string& file) { return !desktop::is_report_file_name(file); });

  if (!any_window_visible(handle)) {
    // Asked before show_main_window, which may create the window; afterwards the answer could no
    // longer tell a new window from an old one.
    const bool main_existed = has_main(handle);
    show_main_window(handle);
    // A main window made just now reads the pending files once its page starts.
    if (!main_existed) return;
  }
  // Reached only when a window was visible or the main one already existed. Each file gets its own
  // event, whose payload is a JSON string with quotes and escapes.
  for (const std::string& file : files) {
    std::string payload;
    tabrix::core::json::write_string(payload, file);
    (void)handle.emit_event(kFileOpened, std::move(payload));
  }
  // Runs with no files too, so a bare second launch still brings the main window forward.
  if (has_main(handle)) (void)handle.focus_window(kMainWindowLabel);
}

// True holds the exit off and keeps the program in the tray. That takes an exit request, a shown
// tray and the stays_in_tray setting together.
bool handle_run_event(const AppRegistry& registry, AppHandle& handle, RunEvent event, bool tray_shown) {
  const std::shared_ptr<const App> app = registry.app();
  if (!app) return false;
  switch (event) {
    case RunEvent::ExitRequested: {
      const bool stays = app->desktop->background_settings().stays_in_tray;
      // Said once: the program ends right after.
      if (stays && !tray_shown) tabrix::core::trace::emit_values(kNoTrayHost);
      if (!tray_shown || !stays) return false;
      handle.set_tray_tooltip(std::string(tray_tooltip(app->desktop->background_settings().stays_in_tray)));
      return true;
    }
    case RunEvent::Exit:
    // An exit that carries a code ends the program whatever the tray setting says.
    case RunEvent::ExitRequestedWithCode:
    case RunEvent::Other:
      return false;
  }
  return false;
}

bool handle_run_event(const AppRegistry& registry, AppHandle& handle, RunEvent event) {
  return handle_run_event(registry, handle, event, tray_shown(handle));
}

}  // namespace qvr::shell
