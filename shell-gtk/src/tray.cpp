// The tray icon as an Ayatana AppIndicator: its menu, title and picture, and its secondary
// activate, which the library offers only as a menu item of ours to activate.

#include <libayatana-appindicator/app-indicator.h>

#include <fmt/format.h>

#include <cstdio>
#include <utility>

#include "impl.hpp"
#include "platform/atomic_replace.hpp"
#include "platform/single_instance.hpp"
#include "platform/xdg_folders.hpp"

namespace qvr::shell::gtk {

struct TrayIcon {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  TrayHandlers handlers;
  /// The session bus and the filter on it that sees the indicator's secondary activate; 0: none.
  GDBusConnection* bus = nullptr;
  guint filter = 0;

  TrayIcon() = default;
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;
  ~TrayIcon() {
    if (filter != 0) g_dbus_connection_remove_filter(bus, filter);
    if (bus != nullptr) g_object_unref(bus);
    if (indicator != nullptr) g_object_unref(indicator);
    if (menu != nullptr) g_object_unref(menu);
  }
};

namespace {

/// The icon name hosts fall back on when the picture could not be written.
constexpr const char* kFallbackIconName = "application-x-executable";

/// Where the library puts an indicator of identifier `id` on the bus.
std::string indicator_path(std::string_view id) { return fmt::format("/org/ayatana/NotificationItem/{}", id); }

struct MenuLink {
  std::weak_ptr<GtkAppHandle::Impl> impl;
  std::string item_id;
};

void on_menu_item(GtkMenuItem*, gpointer data) {
  auto* link = static_cast<MenuLink*>(data);
  auto impl = link->impl.lock();
  if (!impl || !impl->tray || !impl->tray->handlers.on_menu) return;
  // A copy: the handler may end the program, and with it the tray that holds it.
  const auto handler = impl->tray->handlers.on_menu;
  handler(link->item_id);
}

void delete_menu_link(gpointer data, GClosure*) { delete static_cast<MenuLink*>(data); }

struct SecondaryLink {
  std::weak_ptr<GtkAppHandle::Impl> impl;
  std::string path;
};

void deliver_secondary(const std::weak_ptr<GtkAppHandle::Impl>& weak) {
  auto impl = weak.lock();
  if (!impl || !impl->tray || !impl->tray->handlers.on_icon) return;
  const auto handler = impl->tray->handlers.on_icon;
  handler(TrayPointerEvent{TrayPointerEvent::Kind::Click, TrayPointerEvent::Button::Left, TrayPointerEvent::State::Up});
}

/// Runs on GDBus's own thread for every message in: the library answers the indicator's secondary
/// activate only by activating a visible item of the menu, which would put an item there that the
/// menu does not have; so the call is seen here, handed to the GTK thread, and left for the
/// library to answer.
GDBusMessage* see_secondary_activate(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
  const auto* link = static_cast<const SecondaryLink*>(data);
  const char* interface = g_dbus_message_get_interface(message);
  const char* member = g_dbus_message_get_member(message);
  const char* path = g_dbus_message_get_path(message);
  if (g_strcmp0(interface, "org.kde.StatusNotifierItem") != 0 || g_strcmp0(path, link->path.c_str()) != 0)
    return message;
  if (g_strcmp0(member, "SecondaryActivate") == 0 || g_strcmp0(member, "XAyatanaSecondaryActivate") == 0)
    post_to_gtk([weak = link->impl] { deliver_secondary(weak); });
  return message;
}

GtkWidget* build_menu(GtkAppHandle::Impl& impl, const std::vector<TrayMenuItem>& items) {
  GtkWidget* menu = gtk_menu_new();
  g_object_ref_sink(menu);
  for (const TrayMenuItem& item : items) {
    GtkWidget* widget = nullptr;
    if (item.separator) {
      widget = gtk_separator_menu_item_new();
    } else {
      widget = gtk_menu_item_new_with_label(item.text.c_str());
      gtk_widget_set_sensitive(widget, item.enabled);
      g_signal_connect_data(widget, "activate", G_CALLBACK(on_menu_item), new MenuLink{impl.weak_from_this(), item.id},
                            delete_menu_link, GConnectFlags{});
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
  gtk_widget_show_all(menu);
  return menu;
}

}  // namespace

std::expected<std::filesystem::path, std::string> write_tray_icon(const RgbaImage& image, std::string_view id) {
  GdkPixbuf* pixbuf = icon_pixbuf(image);
  if (pixbuf == nullptr) return std::unexpected(std::string("the picture's size does not match its pixels"));
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  const bool encoded = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", &error, nullptr) != FALSE;
  g_object_unref(pixbuf);
  if (!encoded) {
    std::string why = error != nullptr ? error->message : "PNG encoding failed";
    if (error != nullptr) g_error_free(error);
    return std::unexpected(std::move(why));
  }
  const std::string bytes(buffer, size);
  g_free(buffer);

  auto runtime = platform::xdg_runtime_dir(platform::process_environment());
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  const std::filesystem::path folder = *runtime / platform::kInstanceFolderName;
  if (auto made = platform::ensure_private_folder(folder); !made) return std::unexpected(std::move(made.error()));
  const std::filesystem::path file = folder / fmt::format("tray-{}.png", id);
  std::filesystem::path temp = file;
  temp += ".tmp";
  platform::AtomicReplaceOptions replace;
  replace.mode = 0600;
  if (auto replaced = platform::atomic_replace(file, temp, bytes, replace); !replaced)
    return std::unexpected(fmt::format("{}: {}", replaced.error().path.string(), replaced.error().error.message()));
  return file;
}

void GtkAppHandle::Impl::show_tray(TrayDefinition definition, TrayHandlers handlers,
                                   std::optional<std::filesystem::path> icon_file) {
  auto icon = std::make_shared<TrayIcon>();
  icon->handlers = std::move(handlers);
  // The library takes a theme folder and a name in it, as hosts look pictures up by name.
  const std::string icon_name = icon_file ? icon_file->stem().string() : std::string(kFallbackIconName);
  icon->indicator = app_indicator_new(definition.id.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (icon_file) {
    // With no StatusNotifier host the library falls back to a status icon and looks for the theme
    // folder in the default theme's search path with a loop that reads past the list's end unless
    // it finds the folder there: so it is put there first.
    gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), icon_file->parent_path().c_str());
    app_indicator_set_icon_theme_path(icon->indicator, icon_file->parent_path().c_str());
  }
  icon->menu = build_menu(*this, definition.menu);
  app_indicator_set_menu(icon->indicator, GTK_MENU(icon->menu));
  app_indicator_set_status(icon->indicator, APP_INDICATOR_STATUS_ACTIVE);

  GError* error = nullptr;
  icon->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (icon->bus != nullptr) {
    icon->filter = g_dbus_connection_add_filter(
        icon->bus, see_secondary_activate, new SecondaryLink{weak_from_this(), indicator_path(definition.id)},
        [](gpointer data) { delete static_cast<SecondaryLink*>(data); });
  } else {
    std::fprintf(stderr, "qvr-shell-gtk: no session bus for the tray icon: %s\n",
                 error != nullptr ? error->message : "unknown");
    if (error != nullptr) g_error_free(error);
  }
  tray = std::move(icon);
  show_tray_title();
}

void GtkAppHandle::Impl::show_tray_title() {
  if (!tray) return;
  std::string title;
  {
    std::lock_guard lock(mutex);
    title = tray_tooltip;
  }
  // A text GLib cannot carry on the bus would end the process there.
  if (!g_utf8_validate_len(title.data(), title.size(), nullptr)) {
    std::fprintf(stderr, "qvr-shell-gtk: a tray title that is not UTF-8 text was dropped\n");
    return;
  }
  app_indicator_set_title(tray->indicator, title.c_str());
}

}  // namespace qvr::shell::gtk
