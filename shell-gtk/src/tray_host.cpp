// Whether the desktop shows tray icons: a StatusNotifier host registered with the watcher on the
// session bus, or an XEmbed tray owning the display's tray selection. Both are asked at once, the
// answers coming before the handle is made, and followed: the watcher's name changing owner, its
// signals that a host came or went, and X's notes of the selection's owner changing.

#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include "impl.hpp"

// X's headers define words (None, Status, Bool) that the other headers use: last.
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <gdk/gdkx.h>

namespace qvr::shell::gtk {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
/// How long the first question waits for the watcher, which may hang, on the GTK thread.
constexpr int kFirstAskMilliseconds = 2000;
constexpr int kAskMilliseconds = 10000;

}  // namespace

struct TrayHostWatch {
  std::weak_ptr<GtkAppHandle::Impl> impl;
  GDBusConnection* bus = nullptr;
  guint owner_signal = 0;
  guint watcher_signals = 0;
  guint property_signal = 0;
  /// The latest question to the watcher; older answers are dropped.
  std::uint64_t asked = 0;

  Display* x_display = nullptr;
  Atom tray_selection = 0;
  int fixes_event_base = 0;
  bool x_filtering = false;

  TrayHostWatch() = default;
  TrayHostWatch(const TrayHostWatch&) = delete;
  TrayHostWatch& operator=(const TrayHostWatch&) = delete;
  ~TrayHostWatch();
};

namespace {

struct HostAsk {
  std::weak_ptr<GtkAppHandle::Impl> impl;
  std::uint64_t generation;
};

/// The watcher's answer to Get(IsStatusNotifierHostRegistered): true only for a boolean true.
bool host_registered(GVariant* reply) {
  if (reply == nullptr) return false;
  GVariant* boxed = nullptr;
  g_variant_get(reply, "(v)", &boxed);
  const bool registered = g_variant_is_of_type(boxed, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(boxed);
  g_variant_unref(boxed);
  return registered;
}

GVariant* host_question() {
  return g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered");
}

void on_host_answer(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<HostAsk> ask(static_cast<HostAsk*>(data));
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
  const bool registered = host_registered(reply);
  if (reply != nullptr) g_variant_unref(reply);
  auto impl = ask->impl.lock();
  if (!impl || !impl->tray_hosts || impl->tray_hosts->asked != ask->generation) return;
  impl->note_tray_host(true, registered);
}

/// Asks the watcher again; without an owner the call fails, which reads as no host.
void ask_watcher(TrayHostWatch& watch) {
  g_dbus_connection_call(watch.bus, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                         host_question(), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kAskMilliseconds,
                         nullptr, on_host_answer, new HostAsk{watch.impl, ++watch.asked});
}

TrayHostWatch* watch_of(gpointer data, std::shared_ptr<GtkAppHandle::Impl>& impl) {
  impl = static_cast<std::weak_ptr<GtkAppHandle::Impl>*>(data)->lock();
  return impl ? impl->tray_hosts.get() : nullptr;
}

void on_watcher_owner(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                      gpointer data) {
  std::shared_ptr<GtkAppHandle::Impl> impl;
  TrayHostWatch* watch = watch_of(data, impl);
  if (watch == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) return;
  const gchar* name = nullptr;
  const gchar* old_owner = nullptr;
  const gchar* new_owner = nullptr;
  g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
  if (new_owner[0] == '\0') {
    ++watch->asked;
    impl->note_tray_host(true, false);
  } else {
    ask_watcher(*watch);
  }
}

/// A host registered or unregistered, or the watcher's properties changed: the answer is asked
/// again rather than taken from the signal, which any peer may send.
void on_watcher_change(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                       gpointer data) {
  std::shared_ptr<GtkAppHandle::Impl> impl;
  if (TrayHostWatch* watch = watch_of(data, impl)) ask_watcher(*watch);
}

gpointer new_weak(const std::weak_ptr<GtkAppHandle::Impl>& impl) { return new std::weak_ptr<GtkAppHandle::Impl>(impl); }

void delete_weak(gpointer data) { delete static_cast<std::weak_ptr<GtkAppHandle::Impl>*>(data); }

GdkFilterReturn on_x_event(GdkXEvent* native, GdkEvent*, gpointer data) {
  auto* watch = static_cast<TrayHostWatch*>(data);
  const auto* event = static_cast<const XEvent*>(native);
  if (event->type != watch->fixes_event_base + XFixesSelectionNotify) return GDK_FILTER_CONTINUE;
  const auto* note = reinterpret_cast<const XFixesSelectionNotifyEvent*>(event);
  if (note->selection != watch->tray_selection) return GDK_FILTER_CONTINUE;
  const bool owned = note->subtype == XFixesSetSelectionOwnerNotify && note->owner != None;
  if (auto impl = watch->impl.lock()) impl->note_tray_host(false, owned);
  return GDK_FILTER_CONTINUE;
}

}  // namespace

TrayHostWatch::~TrayHostWatch() {
  if (x_filtering) gdk_window_remove_filter(nullptr, on_x_event, this);
  if (bus != nullptr) {
    for (guint id : {owner_signal, watcher_signals, property_signal})
      if (id != 0) g_dbus_connection_signal_unsubscribe(bus, id);
    g_object_unref(bus);
  }
}

void GtkAppHandle::Impl::watch_tray_hosts() {
  auto watch = std::make_shared<TrayHostWatch>();
  watch->impl = weak_from_this();
  tray_hosts = watch;

  GError* error = nullptr;
  watch->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (watch->bus == nullptr) {
    std::fprintf(stderr, "qvr-shell-gtk: no session bus, so no StatusNotifier host: %s\n",
                 error != nullptr ? error->message : "unknown");
    if (error != nullptr) g_error_free(error);
  } else {
    // Followed before the first question, so that no change falls between the two.
    watch->owner_signal = g_dbus_connection_signal_subscribe(
        watch->bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
        kWatcherName, G_DBUS_SIGNAL_FLAGS_NONE, on_watcher_owner, new_weak(weak_from_this()), delete_weak);
    watch->watcher_signals = g_dbus_connection_signal_subscribe(
        watch->bus, nullptr, kWatcherName, nullptr, kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        on_watcher_change, new_weak(weak_from_this()), delete_weak);
    watch->property_signal = g_dbus_connection_signal_subscribe(
        watch->bus, nullptr, "org.freedesktop.DBus.Properties", "PropertiesChanged", kWatcherPath, kWatcherName,
        G_DBUS_SIGNAL_FLAGS_NONE, on_watcher_change, new_weak(weak_from_this()), delete_weak);
    ++watch->asked;
    GVariant* reply = g_dbus_connection_call_sync(watch->bus, kWatcherName, kWatcherPath,
                                                  "org.freedesktop.DBus.Properties", "Get", host_question(),
                                                  G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                  kFirstAskMilliseconds, nullptr, nullptr);
    note_tray_host(true, host_registered(reply));
    if (reply != nullptr) g_variant_unref(reply);
  }

  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  GdkScreen* screen = gdk_display_get_default_screen(display);
  const int number = gdk_x11_screen_get_screen_number(screen);
  const std::string name = fmt::format("_NET_SYSTEM_TRAY_S{}", number);
  watch->x_display = x;
  watch->tray_selection = XInternAtom(x, name.c_str(), False);
  int error_base = 0;
  if (XFixesQueryExtension(x, &watch->fixes_event_base, &error_base)) {
    XFixesSelectSelectionInput(x, RootWindow(x, number), watch->tray_selection,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    gdk_window_add_filter(nullptr, on_x_event, watch.get());
    watch->x_filtering = true;
  } else {
    std::fprintf(stderr, "qvr-shell-gtk: the display cannot tell when an XEmbed tray comes or goes\n");
  }
  note_tray_host(false, XGetSelectionOwner(x, watch->tray_selection) != None);
}

void GtkAppHandle::Impl::note_tray_host(bool status_notifier, bool present) {
  bool before = false;
  bool after = false;
  {
    std::lock_guard lock(mutex);
    before = status_notifier_host || xembed_tray;
    (status_notifier ? status_notifier_host : xembed_tray) = present;
    after = status_notifier_host || xembed_tray;
  }
  if (before != after && options.on_tray_host) options.on_tray_host(after);
}

}  // namespace qvr::shell::gtk
