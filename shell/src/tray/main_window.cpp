/*
 * Brings the main window to the front, whether or not it is open yet. An open one is shown,
 * unminimized and focused; otherwise a new one is made from its configured definition and then
 * focused. A failure to make it is logged, not returned.
 */
#include "shell/tray/main_window.hpp"

#include <algorithm>

#include "shell/app_handle.hpp"
#include "shell/state/shell_context.hpp"
#include "tabrix-core/trace.hpp"

namespace qvr::shell {

namespace {
namespace trace = tabrix::core::trace;

constexpr std::string_view kErrorField[] = {"error"};
constexpr trace::EventDef kMakeFailed{trace::Level::Warn, "quorvia_desktop::tray",
                                      "the main window couldn't be opened from the tray", kErrorField, __FILE__,
                                      __LINE__};
}  // namespace

void show_main_window(AppHandle& handle) {
  const auto labels = handle.window_labels();
  if (std::ranges::find(labels, kMainWindowLabel) != labels.end()) {
    // Each step is worth trying whatever became of the one before.
    (void)handle.show_window(kMainWindowLabel);
    (void)handle.unminimize_window(kMainWindowLabel);
    (void)handle.focus_window(kMainWindowLabel);
    return;
  }
  const WindowConfig* definition = handle.window_definition(kMainWindowLabel);
  // Without a definition there is nothing to make, and the call does nothing.
  if (definition == nullptr) return;
  if (auto made = handle.make_window(*definition); !made) {
    trace::emit_values(kMakeFailed, std::string_view(made.error()));
    return;
  }
  (void)handle.focus_window(kMainWindowLabel);
}

}  // namespace qvr::shell
