#pragma once
// The handle's inside, shared by its files: the windows on the GTK thread, the record of them that
// any thread reads, and the web context with its schemes.

#include <gtk/gtk.h>
#include <gtk/gtkunixprint.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell-gtk/gtk_app_handle.hpp"
#include "shell-gtk/ipc_scheme.hpp"
#include "shell/ipc/ipc_call.hpp"

namespace qvr::shell::gtk {

/// One event or channel message waiting for its view.
struct Delivery {
  std::string kind;  ///< "event" or "channel"
  std::string key;   ///< the event's name or the channel's number
  std::string message;
};

/// A window and its web view; GTK thread only.
struct View {
  std::uint64_t id = 0;
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* web_view = nullptr;
  /// Whether the page has loaded, so that its hook is there.
  bool loaded = false;
  /// Whether a delivery is in the page now.
  bool busy = false;
  bool fullscreen = false;
  std::deque<Delivery> queue;
  /// The place-settling timer's source, or 0.
  guint settle_source = 0;
};

/// The tray icon on screen: the indicator, its menu and what answers them; GTK thread only
/// (tray.cpp).
struct TrayIcon;
/// What follows the tray hosts of the desktop (tray_host.cpp); GTK thread only.
struct TrayHostWatch;

/// What any thread knows of a window.
struct WindowRecord {
  std::string label;
  bool visible = false;
};

struct GtkAppHandle::Impl : std::enable_shared_from_this<GtkAppHandle::Impl> {
  GtkAppOptions options;
  WebKitWebContext* web_context = nullptr;
  WebKitUserContentManager* content = nullptr;
  WebKitSettings* settings = nullptr;

  mutable std::mutex mutex;
  /// In creation order; guarded by `mutex`.
  std::vector<WindowRecord> records;

  /// GTK thread only.
  std::vector<std::unique_ptr<View>> views;
  /// Whether the program's own commands go to the dispatcher yet (`open_calls`); GTK thread only.
  bool calls_open = false;
  /// The calls of the program's own commands that came before, in their order; GTK thread only.
  std::deque<std::pair<IpcCall, std::function<void(int, IpcAnswer)>>> held_calls;
  std::uint64_t next_view_id = 1;

  /// The identifier of the tray icon once one was asked for; guarded by `mutex`.
  std::optional<std::string> tray_id;
  /// The tray's tooltip text, kept as the indicator's title; guarded by `mutex`.
  std::string tray_tooltip;
  /// Whether a StatusNotifier host is registered, and whether an XEmbed tray owns the display's
  /// tray selection; guarded by `mutex`.
  bool status_notifier_host = false;
  bool xembed_tray = false;
  /// GTK thread only.
  std::shared_ptr<TrayIcon> tray;
  std::shared_ptr<TrayHostWatch> tray_hosts;

  ~Impl();

  /// Runs `task` on the GTK thread with this inside, unless it is gone by then; at once on it.
  void on_gtk(std::function<void(Impl&)> task);

  View* find_view(std::string_view label);
  View* find_view(std::uint64_t id);
  View* find_view(WebKitWebView* web_view);

  // gtk_app_handle.cpp
  void build_window(const WindowConfig& definition);
  void destroy_view(View& view);
  void enqueue(std::string_view label, Delivery delivery);
  void pump(View& view);
  WindowPlace place_of(const View& view) const;
  void set_record_visible(std::string_view label, bool visible);
  void drop_record(std::string_view label);
  /// The opener behind the navigation policy and the opener command: refused unless the
  /// permissions' opener scope accepts the URL.
  WindowResult open_checked(const std::string& url);

  // tray.cpp
  /// Puts the icon on screen; `icon_file` is its picture (none: the window system's own).
  void show_tray(TrayDefinition definition, TrayHandlers handlers, std::optional<std::filesystem::path> icon_file);
  /// The indicator's title from the kept tooltip.
  void show_tray_title();

  // tray_host.cpp
  /// Asks whether a tray host runs now and follows the answer from then on.
  void watch_tray_hosts();
  /// Notes one kind of host's presence; tells `options.on_tray_host` when the answer changed.
  void note_tray_host(bool status_notifier, bool present);

  // ipc_scheme.cpp
  void register_schemes();
  /// Hands the calls held so far to the dispatcher, and every later one at once.
  void open_calls();

  // plugins.cpp
  /// Serves a granted plugin command of `view`'s page; the answer goes to `finish`.
  void run_plugin(View* view, IpcCall call);
};

/// `image` as a pixbuf of its own; nullptr when its size and bytes disagree.
GdkPixbuf* icon_pixbuf(const RgbaImage& image);
/// Writes the tray picture `image` as PNG to the user's runtime folder ("com.quorvia.desktop",
/// private), named after `id`; its path, or why not. Blocking; any thread.
std::expected<std::filesystem::path, std::string> write_tray_icon(const RgbaImage& image, std::string_view id);

/// Posts `task` to the GTK thread's loop (runs it at once on the GTK thread).
void post_to_gtk(std::function<void()> task);
/// Posts `task` to the GTK thread's loop, to run on a later turn even when posted from it.
void post_to_gtk_later(std::function<void()> task);

}  // namespace qvr::shell::gtk
