#pragma once
// The handle's inside, shared by its files: the windows on the GTK thread, the record of them that
// any thread reads, and the web context with its schemes.

#include <gtk/gtk.h>
#include <gtk/gtkunixprint.h>
#include <webkit2/webkit2.h>

#include <cstdint>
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

  // ipc_scheme.cpp
  void register_schemes();
  /// Hands the calls held so far to the dispatcher, and every later one at once.
  void open_calls();

  // plugins.cpp
  /// Serves a granted plugin command of `view`'s page; the answer goes to `finish`.
  void run_plugin(View* view, IpcCall call);
};

/// Posts `task` to the GTK thread's loop (runs it at once on the GTK thread).
void post_to_gtk(std::function<void()> task);
/// Posts `task` to the GTK thread's loop, to run on a later turn even when posted from it.
void post_to_gtk_later(std::function<void()> task);

}  // namespace qvr::shell::gtk
