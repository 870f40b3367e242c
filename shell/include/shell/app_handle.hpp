#pragma once
// The window system as the shell's commands, tray and tasks see it: windows by label and by
// definition, what can be done to one, events to every web view, channel messages to one, the
// tray icon with its menu and tooltip, the system opener, dialogs, the exit and the UI thread. The GTK shell implements
// it over real windows; `FakeAppHandle` (shell-testing) records every call in order.
//
// Threads: every member may be called from any thread. An implementation that must act on its UI
// thread posts the work there itself; what a member returns is then the outcome of its request,
// not of the work on screen (a window shown from a worker may appear a moment later).
//
// Order: deliveries to one web view (its events and channel messages) reach it in the order the
// calls were made, each handed to the page before the next. A view that is gone, or that closes
// while messages wait, drops them: delivery never fails a sender, since a command runs to its end
// whether or not its window is still there.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/config/png_image.hpp"

namespace qvr::shell {

struct WindowConfig;

/// One entry of the tray icon's menu: an item the user can choose, or a separator line (whose
/// other members are not looked at).
struct TrayMenuItem {
  /// What the menu handler is given when the item is chosen.
  std::string id;
  std::string text;
  bool separator = false;
  bool enabled = true;
  /// The keyboard accelerator shown beside the item; none for every item the shell makes.
  std::optional<std::string> accelerator;
  friend bool operator==(const TrayMenuItem&, const TrayMenuItem&) = default;
};

/// The tray icon as the shell asks for it.
struct TrayDefinition {
  /// The icon's identifier ("main"): what `has_tray` looks for.
  std::string id;
  std::string tooltip;
  /// The picture; none: the window system's own.
  std::optional<RgbaImage> icon;
  /// The menu, in order.
  std::vector<TrayMenuItem> menu;
  /// Whether a left click opens the menu; off, it goes to the icon handler and the menu opens on
  /// a right click only.
  bool menu_on_left_click = false;
  friend bool operator==(const TrayDefinition&, const TrayDefinition&) = default;
};

/// A pointer event on the tray icon. `button` and `state` mean something for a click only.
struct TrayPointerEvent {
  enum class Kind : std::uint8_t { Click, DoubleClick, Enter, Move, Leave };
  enum class Button : std::uint8_t { Left, Right, Middle };
  enum class State : std::uint8_t { Up, Down };
  Kind kind = Kind::Click;
  Button button = Button::Left;
  /// Up: the button was released over the icon.
  State state = State::Up;
  friend bool operator==(const TrayPointerEvent&, const TrayPointerEvent&) = default;
};

/// What the tray calls on its UI thread: the id of a chosen menu item, and pointer events on the
/// icon. Both live as long as the tray.
struct TrayHandlers {
  std::function<void(std::string_view item_id)> on_menu;
  std::function<void(const TrayPointerEvent& event)> on_icon;
};

/// A window operation that did not happen, with the window system's text.
using WindowResult = std::expected<void, std::string>;

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  /// The labels of the windows open now, in the order they were made.
  [[nodiscard]] virtual std::vector<std::string> window_labels() const = 0;
  /// The window definition of `label` in the shell's configuration ("main"), or nullptr; it lives
  /// as long as the handle.
  [[nodiscard]] virtual const WindowConfig* window_definition(std::string_view label) const = 0;
  /// Makes a window from `definition` (label, page, title, sizes, centring, drop handling); a label
  /// already open is refused.
  virtual WindowResult make_window(const WindowConfig& definition) = 0;
  virtual WindowResult show_window(std::string_view label) = 0;
  virtual WindowResult hide_window(std::string_view label) = 0;
  virtual WindowResult unminimize_window(std::string_view label) = 0;
  virtual WindowResult focus_window(std::string_view label) = 0;
  /// Whether the window is shown; none when no window has that label.
  [[nodiscard]] virtual std::optional<bool> window_visible(std::string_view label) const = 0;
  /// Asks the window's web view to print its page; the web view's error text when it cannot.
  virtual WindowResult print_window(std::string_view label) = 0;

  /// Sends event `name` with the JSON text `payload` to every web view; false when it could not
  /// be handed to any.
  virtual bool emit_event(std::string_view name, std::string payload) = 0;
  /// Hands the JSON text `message` to channel `channel` of web view `webview`, after every earlier
  /// delivery to that view. Dropped when the view is gone.
  virtual void send_channel_message(std::string_view webview, std::uint64_t channel, std::string message) = 0;

  /// Puts the tray icon `definition` on screen with its menu, `handlers` answering it, for the
  /// rest of the run; the window system's text when it cannot (no tray facility, an icon already
  /// built). Made once, by the setup.
  virtual WindowResult build_tray(TrayDefinition definition, TrayHandlers handlers) = 0;
  /// Whether a tray icon with identifier `id` was built.
  [[nodiscard]] virtual bool has_tray(std::string_view id) const = 0;
  /// Whether the desktop shows tray icons now (a tray host runs): without one a built icon is
  /// nowhere to be seen, so nothing is left to bring the program back once its windows close.
  [[nodiscard]] virtual bool tray_host_present() const = 0;
  /// The tray icon's tooltip from now on; nothing when no icon was built.
  virtual void set_tray_tooltip(std::string text) = 0;
  /// Opens `url` in the default browser; the opener's error text when it cannot.
  virtual WindowResult open_url(std::string url) = 0;
  /// A message dialog with an OK button, not waited for.
  virtual void show_message_dialog(std::string title, std::string message) = 0;
  /// Asks the program to end with `code` once its exit steps have run.
  virtual void request_exit(int code) = 0;
  /// Runs `task` on the UI thread, later.
  virtual void post_to_ui(std::function<void()> task) = 0;
};

}  // namespace qvr::shell
