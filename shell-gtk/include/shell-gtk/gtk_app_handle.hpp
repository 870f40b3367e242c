#pragma once
// The window system of the shell on Linux: GTK 3 windows, one WebKitGTK web view each, all in one
// web context that serves the embedded front end under "qvr://localhost/" and carries the pages'
// IPC calls over the scheme "ipc" (ipc_scheme.hpp gives the rules of a call).
//
// Threads. GTK runs on the thread that called `open_display` and runs `run_loop` (the main
// thread). Every `AppHandle` member may be called from any thread: the handle keeps a record of
// its windows under a mutex, answers from it at once and posts the work on screen to the GTK
// thread (on the GTK thread itself the work is done before the member returns, except for
// `print_window` and `post_to_ui`, which always run on a later turn of the loop: the print dialog
// is shown after the call that asked for it has been answered). Nothing on the GTK thread ever
// waits for another thread except where a caller asks for it with `wait_for_runtime`, so the
// runtime may post to the GTK thread at any time.
//
// Dialogs are never waited for on the GTK thread: the file choosers, message dialogs and the print
// dialog answer through their response, so a program asked to end while one is open ends.
//
// Deliveries. Events and channel messages are handed to a page by calling its
// `window.qvrIpcDeliver(kind, key, message)` (frontend/app/js/ipc.js) with the message's text as
// an argument, never as script text; one view's deliveries wait for the page to finish loading,
// then go one at a time, each awaited (a promise the hook returns included) before the next.
//
// Pages. Every view stays on `qvr://localhost`. A person's click on a link to any other URL, in
// the view or for a new window, goes to the opener when the command permissions' opener scope
// accepts it, and is dropped otherwise, as is a URL given to "plugin:opener|open_url". What a page
// does on its own (setting `location`, submitting a form, a click its script makes, a frame's
// load) never starts the opener: it is dropped with a line on standard error, "qvr-shell-gtk: {URL
// without its query} was not opened: the page went there without a person's click". `open_url`
// itself opens what the program gives it.
// Console lines of the pages (and their uncaught errors) go to standard error as
// "console {level}: {text}".
//
// The tray. The icon is an Ayatana AppIndicator: a StatusNotifier item on the session bus with its
// menu exported over dbusmenu, shown by the desktop's tray host. The menu is the definition's, in
// order (items and separators; accelerators and `menu_on_left_click` have no place there: the
// host opens the menu on its own). An indicator has no tooltip: `set_tray_tooltip` keeps the text
// and makes it the indicator's title. It has no left click either: its secondary activate (a
// middle click in most hosts) reaches the icon handler as the left click that went up. The
// picture is written once, as PNG, to "com.quorvia.desktop" in the user's runtime folder; where
// that fails the host's own picture is shown and a line says why. The handlers run on the GTK
// thread.
//
// A tray host is present while a StatusNotifier host is registered with the session bus's
// "org.kde.StatusNotifierWatcher" or an XEmbed tray owns the display's "_NET_SYSTEM_TRAY_S{screen}"
// selection: asked when the handle is made, before `create` returns, and followed on every change.
//
// Lifetime. The handle and its windows belong to the GTK thread's loop; `create` and the handle's
// destruction happen there. The context and the registry passed in outlive the handle.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app_handle.hpp"
#include "shell/state/shell_context.hpp"
#include "shell/state/app.hpp"
#include "shell/state/window_state.hpp"

namespace qvr::shell::gtk {

/// Where the windows' places are kept across runs; any member may be empty (nothing kept).
struct WindowPlaces {
  std::function<std::optional<WindowPlace>(std::string_view label)> restored;
  std::function<void(std::string_view label, const WindowPlace& place)> remember;
  std::function<void(std::string_view label, const WindowPlace& last)> closed;
};

/// The places kept in `file`, which the places hold.
[[nodiscard]] inline WindowPlaces window_places(const std::shared_ptr<WindowStateFile>& file) {
  return WindowPlaces{
      [file](std::string_view label) { return file->restored(label); },
      [file](std::string_view label, const WindowPlace& place) { file->remember(label, place); },
      [file](std::string_view label, const WindowPlace& last) { file->closed(label, last); },
  };
}

struct GtkAppOptions {
  /// The shell's context: windows, policy, permissions, the assets and the default icon.
  const ShellContext* context = nullptr;
  /// Where the program's own commands go.
  const AppRegistry* registry = nullptr;
  /// The system opener (the default browser); without one, `open_url` fails.
  std::function<WindowResult(std::string url)> opener;
  /// Called on the GTK thread for `request_exit`; without one, the loop ends.
  std::function<void(int code)> on_exit;
  /// Called on the GTK thread once the last open window has closed (the user's close or the
  /// page's); without one, nothing happens then.
  std::function<void()> on_last_window_closed;
  WindowPlaces places;
  /// Called on the GTK thread whenever `tray_host_present` changes its answer.
  std::function<void(bool present)> on_tray_host;
  /// Scripts added to every page at its start, after the handle's own: for test hosts.
  std::vector<std::string> page_scripts;
};

class GtkAppHandle final : public AppHandle {
 public:
  /// Makes the web context and its schemes. Call on the GTK thread after `open_display`.
  [[nodiscard]] static std::shared_ptr<GtkAppHandle> create(GtkAppOptions options);
  ~GtkAppHandle() override;
  GtkAppHandle(const GtkAppHandle&) = delete;
  GtkAppHandle& operator=(const GtkAppHandle&) = delete;

  [[nodiscard]] std::vector<std::string> window_labels() const override;
  [[nodiscard]] const WindowConfig* window_definition(std::string_view label) const override;
  WindowResult make_window(const WindowConfig& definition) override;
  WindowResult show_window(std::string_view label) override;
  WindowResult hide_window(std::string_view label) override;
  WindowResult unminimize_window(std::string_view label) override;
  WindowResult focus_window(std::string_view label) override;
  [[nodiscard]] std::optional<bool> window_visible(std::string_view label) const override;
  WindowResult print_window(std::string_view label) override;
  bool emit_event(std::string_view name, std::string payload) override;
  void send_channel_message(std::string_view webview, std::uint64_t channel, std::string message) override;
  WindowResult build_tray(TrayDefinition definition, TrayHandlers handlers) override;
  [[nodiscard]] bool has_tray(std::string_view id) const override;
  [[nodiscard]] bool tray_host_present() const override;
  void set_tray_tooltip(std::string text) override;
  WindowResult open_url(std::string url) override;
  void show_message_dialog(std::string title, std::string message) override;
  void request_exit(int code) override;
  void post_to_ui(std::function<void()> task) override;

  /// Closes the window of `label` (its place kept first); an error when none is open.
  WindowResult close_window(std::string_view label);
  /// Sets the title of the window of `label`.
  WindowResult set_window_title(std::string_view label, std::string title);
  /// From now on the pages' calls of the program's own commands go to the dispatcher; those that
  /// came before wait until then, in their order (a page loads while the program still starts, and
  /// its first calls are to be answered, not refused). The plugin commands never wait. Call it
  /// once `App` is registered; from any thread.
  void open_calls();

  struct Impl;

 private:
  explicit GtkAppHandle(std::shared_ptr<Impl> impl);
  /// Shared with the tasks posted to the GTK thread, which hold it weakly.
  std::shared_ptr<Impl> impl_;
};

/// Opens the display for GTK (GDK's backend as the environment chooses); false when it cannot.
/// Call once, on the thread that will run the loop.
[[nodiscard]] bool open_display();
/// Runs GTK's loop until `quit_loop`.
void run_loop();
/// Ends `run_loop`; from any thread.
void quit_loop();
/// Whether the caller is the GTK thread.
[[nodiscard]] bool on_gtk_thread();

/// Shows a modal message dialog with one "OK" button and waits, GTK's loop turning, until the
/// user answers or closes it. On the GTK thread; for a message the program ends after.
void run_message_dialog(const std::string& title, const std::string& message);

/// Wakes the GTK thread's loop (from any thread), so that a `wait_for_runtime` looks again.
void wake_loop();
/// Turns GTK's loop on the GTK thread until `done()` holds; `done` is checked after each turn,
/// and whoever makes it hold calls `wake_loop` afterwards.
void turn_loop_until(const std::function<bool()>& done);

/// Waits on the GTK thread for `result` of work on the runtime, GTK going on with its own work
/// (drawing, posted tasks, the schemes' answers) meanwhile. The runtime side sets the value, then
/// calls `wake_loop`.
template <class T>
T wait_for_runtime(std::future<T> result) {
  turn_loop_until([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  return result.get();
}

}  // namespace qvr::shell::gtk
