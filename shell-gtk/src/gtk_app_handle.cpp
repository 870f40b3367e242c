/*
 * Carries out the shell's window, page-delivery, printing and tray requests with GTK 3 and
 * WebKitGTK. A public member checks and updates the records under the mutex, which gives the
 * caller its answer, then hands the screen work to `on_gtk`. The views themselves are used by the
 * tasks and signal handlers that run on the GTK thread, and hold the window, the web view and the
 * queue of deliveries. Signal handlers carry a weak reference and a view id and look the view up
 * again each time, so a late signal finds nothing instead of a freed view. A delivery goes from
 * the queue through `pump` to the page, and `on_delivered` starts the next one.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "impl.hpp"

namespace qvr::shell::gtk {
namespace {

/// The page's hook, called with the message as an argument: the text is never part of a script.
constexpr const char* kDeliverBody =
    "return typeof window.qvrIpcDeliver === 'function' ? window.qvrIpcDeliver(kind, key, message) : null;";

/// The pages' console lines, uncaught errors and policy refusals, to the handle's message handler.
constexpr const char* kConsoleScript = R"js((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qvrConsole;
  if (!handler) return;
  const text = (value) => {
    if (typeof value === "string") return value;
    if (value instanceof Error) return String(value);
    try { const json = JSON.stringify(value); return json === undefined ? String(value) : json; } catch (e) { return String(value); }
  };
  const post = (level, values) => { try { handler.postMessage(level + "\n" + values.map(text).join(" ")); } catch (e) {} };
  for (const level of ["log", "info", "warn", "error", "debug"]) {
    const original = console[level];
    console[level] = function (...values) { post(level, values); return original.apply(console, values); };
  }
  window.addEventListener("error", (e) => post("error", ["uncaught " + (e.message || e.type)]));
  window.addEventListener("unhandledrejection", (e) => post("error", ["unhandled rejection " + text(e.reason)]));
  document.addEventListener("securitypolicyviolation",
    (e) => post("warn", ["refused by the policy: " + e.violatedDirective + " " + (e.blockedURI || "")]));
})();)js";

/// How long a window's place must stay unchanged before it is written.
constexpr guint kSettleMilliseconds = 400;

// The length is passed, so a NUL inside the text fails the check too: the three bytes "a", NUL,
// "b" are refused, where a check up to the terminator would accept the "a". An empty text passes.
bool utf8_text(const std::string& text) { return g_utf8_validate_len(text.data(), text.size(), nullptr) != FALSE; }

// All three parts become GLib strings in `pump`, so one bad part is enough to make the whole
// delivery unfit.
bool carries_as_text(const Delivery& delivery) {
  return utf8_text(delivery.kind) && utf8_text(delivery.key) && utf8_text(delivery.message);
}

// Allocated by `pump` for one call into the page and freed by `on_delivered`. The page may answer
// after its window has closed or the handle has gone, hence a weak reference and an id where a
// pointer to the view could dangle.
struct DeliveryDone {
  std::weak_ptr<GtkAppHandle::Impl> impl;
  std::uint64_t view_id;
};

// Ends one delivery and starts the next. A delivery that failed is logged and not queued again,
// but it still clears `busy`: otherwise one page error would hold up that view's queue for good.
void on_delivered(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<DeliveryDone> done(static_cast<DeliveryDone*>(data));
  GError* error = nullptr;
  // The result is fetched before the handle is looked up, because the value and the error belong
  // to this function and must be released even when the handle has gone.
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value != nullptr) g_object_unref(value);
  if (error != nullptr) {
    std::fprintf(stderr, "qvr-shell-gtk: a page did not take a delivery: %s\n", error->message);
    g_error_free(error);
  }
  const auto impl = done->impl.lock();
  if (!impl) return;
  if (View* view = impl->find_view(done->view_id)) {
    view->busy = false;
    impl->pump(*view);
  }
}

// What a signal handler or timer knows of its view. Each connection gets an instance of its own,
// since each frees its own when it ends; sharing one between two connections would free it twice.
struct ViewLink {
  std::weak_ptr<GtkAppHandle::Impl> impl;
  std::uint64_t view_id;
};

// Turns a handler's data into the live view. Either both results are set or both are null: a
// handle that has gone and a view already closed look the same to the caller. The returned pointer
// must be held while `view` is in use, as it keeps the handle's state, and the views in it, alive.
std::shared_ptr<GtkAppHandle::Impl> lock_view(gpointer data, View*& view) {
  auto* link = static_cast<ViewLink*>(data);
  auto impl = link->impl.lock();
  view = impl ? impl->find_view(link->view_id) : nullptr;
  return view ? impl : nullptr;
}

// GLib calls this when the connection's closure is finalized, which is what ties the life of a
// `ViewLink` to its signal connection.
void delete_link(gpointer data, GClosure*) { delete static_cast<ViewLink*>(data); }

// Opens and shuts the gate that `pump` checks. A new load shuts it, so deliveries queued during a
// reload wait for the new page, whose hook does not exist until its scripts have run; the end of
// the load sends what has gathered.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  View* view = nullptr;
  auto impl = lock_view(data, view);
  if (!impl) return;
  if (event == WEBKIT_LOAD_STARTED) view->loaded = false;
  if (event == WEBKIT_LOAD_FINISHED) {
    view->loaded = true;
    impl->pump(*view);
  }
}

/// Whether a person asked for the navigation: a click on a link, in the view or for a window of
/// its own. What a page does by itself (`location`, `form.submit()`, a click its script makes, a
/// frame's load, a redirect) carries no person's gesture or is no link's.
bool asked_by_a_person(WebKitNavigationAction* action) {
  return webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
         webkit_navigation_action_is_user_gesture(action) != FALSE;
}

/// `url` for a log line: a query or a fragment may carry what is not to be written down.
std::string_view loggable(std::string_view url) { return url.substr(0, url.find_first_of("?#")); }

// Decides where a navigation may go. TRUE tells WebKit that the decision has been made here;
// FALSE, for decisions about responses, leaves it to WebKit's default. Every request that is not
// an own page in the same view is ignored first, and may then be passed to the opener as a side
// effect.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  const std::string target = uri != nullptr ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_page(target)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  // An own page reaches this point just when it was asked for in a new window. The shell opens no
  // such window, so the request ends here without a log line.
  if (target.empty() || is_own_page(target)) return TRUE;
  const std::string_view shown = loggable(target);
  // Only what a person asked for leaves the program: the system browser is never started by a
  // page on its own.
  if (!asked_by_a_person(action)) {
    // `shown` is a cut of `target` with no terminator at its end, so its length has to go along
    // with the pointer.
    std::fprintf(stderr, "qvr-shell-gtk: %.*s was not opened: the page went there without a person's click\n",
                 static_cast<int>(shown.size()), shown.data());
    return TRUE;
  }
  // The lookup comes this late because the refusals above need no view. If the handle has gone,
  // the navigation stays ignored and nothing is opened.
  View* view = nullptr;
  if (auto impl = lock_view(data, view)) {
    if (auto opened = impl->open_checked(target); !opened)
      std::fprintf(stderr, "qvr-shell-gtk: %.*s was not opened: %s\n", static_cast<int>(shown.size()), shown.data(),
                   opened.error().c_str());
  }
  return TRUE;
}

// A null answer means no web view is made for a page's request for a window of its own; links
// meant for a new window are dealt with in `on_decide_policy`.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data);

// Runs once the window has been still for the whole delay. The source ends with this call, so its
// id is cleared first: `settle_later` and `destroy_view` would otherwise try to remove a source
// that no longer exists.
gboolean on_settled(gpointer data) {
  View* view = nullptr;
  auto impl = lock_view(data, view);
  if (!impl) return G_SOURCE_REMOVE;
  view->settle_source = 0;
  if (impl->options.places.remember) impl->options.places.remember(view->label, impl->place_of(*view));
  return G_SOURCE_REMOVE;
}

// Puts off the writing of a place, restarting the delay at each change: a drag that sends 50
// events less than 400 ms apart leads to one write, 400 ms after the last. Removing the old timer
// also runs its destroy function, which frees that timer's `ViewLink`.
void settle_later(GtkAppHandle::Impl& impl, View& view) {
  if (!impl.options.places.remember) return;
  if (view.settle_source != 0) g_source_remove(view.settle_source);
  view.settle_source = g_timeout_add_full(G_PRIORITY_DEFAULT, kSettleMilliseconds, on_settled,
                                          new ViewLink{impl.weak_from_this(), view.id},
                                          [](gpointer link) { delete static_cast<ViewLink*>(link); });
}

// Moves and resizes arrive here. FALSE lets GTK go on with the event, which it needs to lay the
// window out at its new size.
gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data) {
  View* view = nullptr;
  if (auto impl = lock_view(data, view)) settle_later(*impl, *view);
  return FALSE;
}

// GTK 3 has no getter for the fullscreen state, so it is noted here from the event for `place_of`
// to read. Maximizing also passes through here and so has its place written.
gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  View* view = nullptr;
  if (auto impl = lock_view(data, view)) {
    view->fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    settle_later(*impl, *view);
  }
  return FALSE;
}

// TRUE stops GTK's default handling, which would destroy the window a second time: `destroy_view`
// has already done it. `view` must not be touched after that call.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  View* view = nullptr;
  if (auto impl = lock_view(data, view)) impl->destroy_view(*view);
  return TRUE;
}

// Takes apart what the console script posted: "warn", a newline, then the text. The split is at
// the first newline, so a message of several lines keeps its own: "warn\na\nb" is written as
// "console warn: a" followed by a line "b". A message that is not a string is dropped, and one
// without a newline counts as a level with no text.
void on_console(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  std::string_view line(text);
  const std::size_t split = line.find('\n');
  const std::string_view level = line.substr(0, split);
  const std::string_view message = split == std::string_view::npos ? std::string_view{} : line.substr(split + 1);
  std::string out = fmt::format("console {}: {}\n", level, message);
  // Line and newline go out in one write, so the pieces of one message are not mixed with other
  // output between separate calls.
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
  g_free(text);
}

void on_print_failed(WebKitPrintOperation*, GError* error, gpointer) {
  std::fprintf(stderr, "qvr-shell-gtk: printing failed: %s\n", error->message);
}

// Gives up the reference that `show_print_dialog` created. WebKit emits "finished" after "failed"
// as well, so a failed print is released here too and `on_print_failed` must not do it again.
void on_print_finished(WebKitPrintOperation* operation, gpointer) { g_object_unref(operation); }

// Takes over the one reference to `operation` that `show_print_dialog` made. If printing starts,
// the reference lives on until `on_print_finished`; on a cancel, a closed dialog or no chosen
// printer it is released at once. Both paths destroy the dialog.
void on_print_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* operation = static_cast<WebKitPrintOperation*>(data);
  GtkPrintUnixDialog* chooser = GTK_PRINT_UNIX_DIALOG(dialog);
  GtkPrinter* printer = gtk_print_unix_dialog_get_selected_printer(chooser);
  if (response == GTK_RESPONSE_OK && printer != nullptr) {
    // The settings come back as a new reference, released below; the page setup still belongs to
    // the dialog and is not released. Both are read before the dialog is destroyed.
    GtkPrintSettings* settings = gtk_print_unix_dialog_get_settings(chooser);
    gtk_print_settings_set_printer(settings, gtk_printer_get_name(printer));
    webkit_print_operation_set_print_settings(operation, settings);
    webkit_print_operation_set_page_setup(operation, gtk_print_unix_dialog_get_page_setup(chooser));
    g_object_unref(settings);
    // The handlers are connected before the print starts, so neither its failure nor its end can
    // be missed.
    g_signal_connect(operation, "failed", G_CALLBACK(on_print_failed), nullptr);
    g_signal_connect(operation, "finished", G_CALLBACK(on_print_finished), nullptr);
    webkit_print_operation_print(operation);
  } else {
    g_object_unref(operation);
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

/// GTK's print dialog over the view's window, not waited for (WebKit's own dialog runs a loop of
/// its own, which would hold the program's exit until a person closed it); the page is printed
/// with what the person chose.
void show_print_dialog(View& view) {
  WebKitPrintOperation* operation = webkit_print_operation_new(view.web_view);
  GtkWidget* dialog = gtk_print_unix_dialog_new(nullptr, view.window);
  GtkPrintUnixDialog* chooser = GTK_PRINT_UNIX_DIALOG(dialog);
  gtk_print_unix_dialog_set_manual_capabilities(
      chooser, static_cast<GtkPrintCapabilities>(GTK_PRINT_CAPABILITY_GENERATE_PDF | GTK_PRINT_CAPABILITY_COPIES |
                                                 GTK_PRINT_CAPABILITY_COLLATE | GTK_PRINT_CAPABILITY_REVERSE |
                                                 GTK_PRINT_CAPABILITY_SCALE | GTK_PRINT_CAPABILITY_PAGE_SET));
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  // From here the response handler owns `operation`; nothing after this line may release it.
  g_signal_connect(dialog, "response", G_CALLBACK(on_print_response), operation);
  gtk_widget_show(dialog);
}

}  // namespace

// Makes a pixbuf from tightly packed RGBA pixels, or null when the buffer does not match its
// dimensions. An image of 32 by 32 must have 4096 bytes, in rows of 128. The product is computed
// as `std::size_t`, so large dimensions do not wrap in a narrower type. The pixels are copied into
// the `GBytes`, so the pixbuf may outlive `image`; the caller releases it.
GdkPixbuf* icon_pixbuf(const RgbaImage& image) {
  if (image.width == 0 || image.height == 0 || image.rgba.size() != std::size_t{image.width} * image.height * 4)
    return nullptr;
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                                static_cast<int>(image.height), static_cast<int>(image.width * 4));
  g_bytes_unref(bytes);
  return pixbuf;
}

// Closes what is still open without calling `closed` or `on_last_window_closed`. The weak
// references held by the signal links have expired by now, so signals raised while the windows are
// destroyed find no handle and do nothing. The windows go before the settings, content manager and
// context that their web views were made with.
GtkAppHandle::Impl::~Impl() {
  for (auto& view : views) {
    // A place still settling as the program ends is kept all the same.
    if (view->settle_source != 0) {
      g_source_remove(view->settle_source);
      if (options.places.remember) options.places.remember(view->label, place_of(*view));
    }
    gtk_widget_destroy(GTK_WIDGET(view->window));
  }
  views.clear();
  if (settings != nullptr) g_object_unref(settings);
  if (content != nullptr) g_object_unref(content);
  if (web_context != nullptr) g_object_unref(web_context);
}

// Runs `task` at once on the GTK thread, else posts it with a weak reference, so a task that comes
// up after the handle has gone is dropped. Callers let go of the mutex first, because tasks such
// as `build_window` and `destroy_view` lock it themselves.
void GtkAppHandle::Impl::on_gtk(std::function<void(Impl&)> task) {
  if (on_gtk_thread()) {
    task(*this);
    return;
  }
  post_to_gtk([weak = weak_from_this(), task = std::move(task)] {
    if (auto impl = weak.lock()) task(*impl);
  });
}

// The lookups by label, id and web view return a borrowed pointer, null when nothing matches,
// which holds until `destroy_view` erases the view. The views are not covered by the mutex, so
// these belong on the GTK thread; other threads ask the records.
View* GtkAppHandle::Impl::find_view(std::string_view label) {
  auto found = std::ranges::find(views, label, [](const auto& view) -> std::string_view { return view->label; });
  return found == views.end() ? nullptr : found->get();
}

View* GtkAppHandle::Impl::find_view(std::uint64_t id) {
  auto found = std::ranges::find(views, id, [](const auto& view) { return view->id; });
  return found == views.end() ? nullptr : found->get();
}

View* GtkAppHandle::Impl::find_view(WebKitWebView* web_view) {
  auto found = std::ranges::find(views, web_view, [](const auto& view) { return view->web_view; });
  return found == views.end() ? nullptr : found->get();
}

// Does nothing when the label has no record, as when the window closed in the meantime.
void GtkAppHandle::Impl::set_record_visible(std::string_view label, bool visible) {
  std::lock_guard lock(mutex);
  for (WindowRecord& record : records)
    if (record.label == label) record.visible = visible;
}

// Once the record is gone, `make_window` accepts the label again.
void GtkAppHandle::Impl::drop_record(std::string_view label) {
  std::lock_guard lock(mutex);
  std::erase_if(records, [&](const WindowRecord& record) { return record.label == label; });
}

// Reads the place from the live window, so it must run before the window is destroyed. The
// fullscreen flag comes from the view, where `on_window_state` keeps it.
WindowPlace GtkAppHandle::Impl::place_of(const View& view) const {
  WindowPlace place;
  gtk_window_get_position(view.window, &place.x, &place.y);
  gtk_window_get_size(view.window, &place.width, &place.height);
  place.maximized = gtk_window_is_maximized(view.window) != FALSE;
  place.visible = gtk_widget_get_visible(GTK_WIDGET(view.window)) != FALSE;
  place.decorated = gtk_window_get_decorated(view.window) != FALSE;
  place.fullscreen = view.fullscreen;
  return place;
}

// Builds the window for a record that `make_window` has already entered. The definition is applied
// first and a restored place over it, then the signals are connected, and the page is loaded last
// so that no load signal is missed.
void GtkAppHandle::Impl::build_window(const WindowConfig& definition) {
  auto owned = std::make_unique<View>();
  View& view = *owned;
  view.id = next_view_id++;
  view.label = definition.label;
  view.window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  view.web_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                               content, "settings", settings, nullptr));
  // Moving the owner into the list leaves the `View` where it is on the heap, so the reference
  // `view` stays good. It has to be listed before any signal fires, since the handlers find it
  // through the list.
  views.push_back(std::move(owned));

  GtkWindow* window = view.window;
  gtk_window_set_title(window, definition.title.c_str());
  gtk_window_set_default_size(window, static_cast<int>(definition.size.width),
                              static_cast<int>(definition.size.height));
  // The hint flags tell GTK which fields count. With just a minimum of 800 by 600, the maximum
  // stays 0 by 0 in the struct but is not read, as its flag is not set.
  if (definition.min_size || definition.max_size) {
    GdkGeometry geometry{};
    int hints = 0;
    if (definition.min_size) {
      geometry.min_width = static_cast<int>(definition.min_size->width);
      geometry.min_height = static_cast<int>(definition.min_size->height);
      hints |= GDK_HINT_MIN_SIZE;
    }
    if (definition.max_size) {
      geometry.max_width = static_cast<int>(definition.max_size->width);
      geometry.max_height = static_cast<int>(definition.max_size->height);
      hints |= GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(window, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
  }
  gtk_window_set_resizable(window, definition.resizable);
  gtk_window_set_decorated(window, definition.decorated);
  gtk_window_set_deletable(window, definition.closable);
  gtk_window_set_keep_above(window, definition.always_on_top);
  gtk_window_set_accept_focus(window, TRUE);
  gtk_window_set_focus_on_map(window, definition.focus);
  if (definition.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  if (definition.position) gtk_window_move(window, definition.position->x, definition.position->y);
  if (definition.maximized) gtk_window_maximize(window);
  if (definition.fullscreen) gtk_window_fullscreen(window);
  if (options.context != nullptr && options.context->default_window_icon) {
    if (GdkPixbuf* icon = icon_pixbuf(*options.context->default_window_icon)) {
      gtk_window_set_icon(window, icon);
      g_object_unref(icon);
    }
  }
  bool visible = definition.visible;
  // The kept place takes precedence over the definition. Centring is switched off so that it does
  // not compete with the restored position, and a width or height of 0 or less leaves the
  // definition's size in force.
  if (options.places.restored) {
    if (auto place = options.places.restored(definition.label)) {
      gtk_window_set_position(window, GTK_WIN_POS_NONE);
      if (place->width > 0 && place->height > 0) gtk_window_set_default_size(window, place->width, place->height);
      gtk_window_move(window, place->x, place->y);
      gtk_window_set_decorated(window, place->decorated);
      if (place->maximized) gtk_window_maximize(window);
      if (place->fullscreen) gtk_window_fullscreen(window);
      visible = place->visible;
    }
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view.web_view));
  // Drops the shell would take as its own are not handled here: with that setting the view
  // takes no drops at all rather than letting a dropped file replace the page.
  if (definition.drag_drop_enabled) gtk_drag_dest_unset(GTK_WIDGET(view.web_view));

  // Makes a fresh link per call, because every connection frees its own through `delete_link`.
  auto link = [&] { return new ViewLink{weak_from_this(), view.id}; };
  g_signal_connect_data(view.web_view, "load-changed", G_CALLBACK(on_load_changed), link(), delete_link,
                        GConnectFlags{});
  g_signal_connect_data(view.web_view, "decide-policy", G_CALLBACK(on_decide_policy), link(), delete_link,
                        GConnectFlags{});
  g_signal_connect(view.web_view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect_data(window, "configure-event", G_CALLBACK(on_configure), link(), delete_link, GConnectFlags{});
  g_signal_connect_data(window, "window-state-event", G_CALLBACK(on_window_state), link(), delete_link,
                        GConnectFlags{});
  g_signal_connect_data(window, "delete-event", G_CALLBACK(on_delete), link(), delete_link, GConnectFlags{});

  // One leading slash is removed so that "/index.html" and "index.html" name the same page;
  // without this the first would give a path with two slashes.
  const std::string uri =
      "qvr://localhost/" + (definition.url.starts_with('/') ? definition.url.substr(1) : definition.url);
  webkit_web_view_load_uri(view.web_view, uri.c_str());
  // The web view is shown inside its window even when the window stays hidden, so that a later
  // `show_window` has to show just the window.
  gtk_widget_show(GTK_WIDGET(view.web_view));
  if (visible) gtk_widget_show(GTK_WIDGET(window));
  // The record was entered with the definition's visibility; a restored place may have changed it,
  // so the record is brought into line.
  set_record_visible(view.label, visible);
}

// Closes one view for good, whether the user, the page or the program asked. `view` is freed on
// the way, so the label and the window pointer are copied out first, and the caller's reference is
// dead on return.
void GtkAppHandle::Impl::destroy_view(View& view) {
  const std::string label = view.label;
  if (view.settle_source != 0) g_source_remove(view.settle_source);
  view.settle_source = 0;
  // The place is read while the window still exists. It also covers a change that was still
  // settling, whose timer has just been removed.
  if (options.places.closed) options.places.closed(label, place_of(view));
  drop_record(label);
  GtkWindow* window = view.window;
  // The view leaves the list before its window is destroyed, so signals raised by the destruction
  // find no view and cannot start a second close.
  std::erase_if(views, [&](const auto& owned) { return owned.get() == &view; });
  gtk_widget_destroy(GTK_WIDGET(window));
  if (views.empty() && options.on_last_window_closed) options.on_last_window_closed();
}

// A delivery to a label without a view is dropped silently; one to a view still loading waits in
// its queue.
void GtkAppHandle::Impl::enqueue(std::string_view label, Delivery delivery) {
  View* view = find_view(label);
  if (view == nullptr) return;
  view->queue.push_back(std::move(delivery));
  pump(*view);
}

// Sends at most one delivery, if the page has loaded and none is under way. It is safe to call at
// any moment on the GTK thread: a call that comes too early returns, and `on_load_changed` or
// `on_delivered` calls again. With three deliveries queued, the first goes now and the others
// follow one by one as each answer arrives.
void GtkAppHandle::Impl::pump(View& view) {
  if (!view.loaded || view.busy) return;
  // A text GLib cannot carry as a string (not UTF-8, or with a NUL) would end the process there.
  while (!view.queue.empty() && !carries_as_text(view.queue.front())) {
    std::fprintf(stderr, "qvr-shell-gtk: a delivery to %s that is not UTF-8 text was dropped\n", view.label.c_str());
    view.queue.pop_front();
  }
  if (view.queue.empty()) return;
  Delivery delivery = std::move(view.queue.front());
  view.queue.pop_front();
  // Set before the call and cleared in `on_delivered`; this flag is what keeps the deliveries in
  // order.
  view.busy = true;
  GVariantBuilder arguments;
  g_variant_builder_init(&arguments, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&arguments, "{sv}", "kind", g_variant_new_string(delivery.kind.c_str()));
  g_variant_builder_add(&arguments, "{sv}", "key", g_variant_new_string(delivery.key.c_str()));
  g_variant_builder_add(&arguments, "{sv}", "message", g_variant_new_string(delivery.message.c_str()));
  // The dictionary's entries become the variables `kind`, `key` and `message` of the script body,
  // so their names must match it. The length of -1 means the body ends at its terminator, and the
  // call takes over the floating reference of the arguments.
  webkit_web_view_call_async_javascript_function(view.web_view, kDeliverBody, -1, g_variant_builder_end(&arguments),
                                                 nullptr, nullptr, nullptr, on_delivered,
                                                 new DeliveryDone{weak_from_this(), view.id});
}

// Asks the permissions before the opener. Without a context there are no permissions to ask, and
// the URL is refused. `open_url` does not pass through here.
WindowResult GtkAppHandle::Impl::open_checked(const std::string& url) {
  if (options.context == nullptr || !options.context->permissions.check_opener_url(url, std::nullopt))
    return std::unexpected(fmt::format("Not allowed to open url {}", url));
  if (!options.opener) return std::unexpected(std::string("no opener is configured"));
  return options.opener(url);
}

GtkAppHandle::GtkAppHandle(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

GtkAppHandle::~GtkAppHandle() = default;

// Sets up what all windows share: one context, one content manager and one settings object. The
// schemes need the context, so they are registered after it is made, and the tray hosts are looked
// up before the return so that `tray_host_present` can answer at once.
std::shared_ptr<GtkAppHandle> GtkAppHandle::create(GtkAppOptions options) {
  auto impl = std::make_shared<Impl>();
  impl->options = std::move(options);
  impl->web_context = webkit_web_context_new();
  impl->content = webkit_user_content_manager_new();
  impl->settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(impl->settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(impl->settings, FALSE);
  // Connected before the handler is registered, so that no message can arrive without a receiver.
  g_signal_connect(impl->content, "script-message-received::qvrConsole", G_CALLBACK(on_console), nullptr);
  webkit_user_content_manager_register_script_message_handler(impl->content, "qvrConsole");
  auto add_script = [&](const std::string& source) {
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(impl->content, script);
    webkit_user_script_unref(script);
  };
  // The console script goes in first, so that the option's own scripts already run with the
  // wrapped console and their lines are logged as well.
  add_script(kConsoleScript);
  for (const std::string& source : impl->options.page_scripts) add_script(source);
  impl->register_schemes();
  impl->watch_tray_hosts();
  // The constructor is private, so `std::make_shared` cannot reach it.
  return std::shared_ptr<GtkAppHandle>(new GtkAppHandle(std::move(impl)));
}

std::vector<std::string> GtkAppHandle::window_labels() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::string> labels;
  for (const WindowRecord& record : impl_->records) labels.push_back(record.label);
  return labels;
}

// Answers from the configuration and not from the records, so whether such a window is open plays
// no part. Null without a context.
const WindowConfig* GtkAppHandle::window_definition(std::string_view label) const {
  return impl_->options.context == nullptr ? nullptr : impl_->options.context->config.window(label);
}

// The record is entered under the same lock as the check, so of two threads asking for one label
// the second is refused even before the first window exists. Success means the label was free and
// the work is done or posted; from another thread the window may still be on its way.
WindowResult GtkAppHandle::make_window(const WindowConfig& definition) {
  {
    std::lock_guard lock(impl_->mutex);
    if (std::ranges::find(impl_->records, definition.label, &WindowRecord::label) != impl_->records.end())
      return std::unexpected(fmt::format("a window labelled {} is open already", definition.label));
    impl_->records.push_back(WindowRecord{definition.label, definition.visible});
  }
  impl_->on_gtk([definition](Impl& impl) { impl.build_window(definition); });
  return {};
}

namespace {

/// A step on the window of `label`, refused at once when no window has it.
WindowResult window_step(GtkAppHandle::Impl& impl, std::string_view label, std::function<void(View&)> step) {
  {
    std::lock_guard lock(impl.mutex);
    if (std::ranges::find(impl.records, label, &WindowRecord::label) == impl.records.end())
      return std::unexpected(fmt::format("no window labelled {}", label));
  }
  impl.on_gtk([label = std::string(label), step = std::move(step)](GtkAppHandle::Impl& inside) {
    if (View* view = inside.find_view(label)) step(*view);
  });
  return {};
}

}  // namespace

// The record changes without waiting for the GTK thread, so `window_visible` gives the new answer
// straight after this returns. `hide_window` works the same way.
WindowResult GtkAppHandle::show_window(std::string_view label) {
  auto done = window_step(*impl_, label, [](View& view) { gtk_widget_show(GTK_WIDGET(view.window)); });
  if (done) impl_->set_record_visible(label, true);
  return done;
}

WindowResult GtkAppHandle::hide_window(std::string_view label) {
  auto done = window_step(*impl_, label, [](View& view) { gtk_widget_hide(GTK_WIDGET(view.window)); });
  if (done) impl_->set_record_visible(label, false);
  return done;
}

WindowResult GtkAppHandle::unminimize_window(std::string_view label) {
  return window_step(*impl_, label, [](View& view) { gtk_window_deiconify(view.window); });
}

WindowResult GtkAppHandle::focus_window(std::string_view label) {
  return window_step(*impl_, label, [](View& view) { gtk_window_present(view.window); });
}

std::optional<bool> GtkAppHandle::window_visible(std::string_view label) const {
  std::lock_guard lock(impl_->mutex);
  auto found = std::ranges::find(impl_->records, label, &WindowRecord::label);
  if (found == impl_->records.end()) return std::nullopt;
  return found->visible;
}

// Does not use `window_step`, which would run the step at once on the GTK thread. The label is
// therefore looked up again on the later turn, and a window closed by then gets no dialog.
WindowResult GtkAppHandle::print_window(std::string_view label) {
  {
    std::lock_guard lock(impl_->mutex);
    if (std::ranges::find(impl_->records, label, &WindowRecord::label) == impl_->records.end())
      return std::unexpected(fmt::format("no window labelled {}", label));
  }
  // Later, even on the GTK thread, so that the call that asked for it is answered first.
  post_to_gtk_later([weak = impl_->weak_from_this(), label = std::string(label)] {
    auto impl = weak.lock();
    View* view = impl ? impl->find_view(label) : nullptr;
    if (view == nullptr) return;
    show_print_dialog(*view);
  });
  return {};
}

WindowResult GtkAppHandle::close_window(std::string_view label) {
  // The plain pointer is enough: `on_gtk` runs the step with the state held alive. The step
  // destroys the view it was given, so nothing may use the view after it.
  return window_step(*impl_, label, [impl = impl_.get()](View& view) { impl->destroy_view(view); });
}

WindowResult GtkAppHandle::set_window_title(std::string_view label, std::string title) {
  return window_step(*impl_, label,
                     [title = std::move(title)](View& view) { gtk_window_set_title(view.window, title.c_str()); });
}

// False when no window is recorded. Each view gets its own copy of the payload, since the views
// empty their queues at their own pace.
bool GtkAppHandle::emit_event(std::string_view name, std::string payload) {
  if (window_labels().empty()) return false;
  impl_->on_gtk([name = std::string(name), payload = std::move(payload)](Impl& impl) {
    for (const auto& view : impl.views) {
      view->queue.push_back(Delivery{"event", name, payload});
      impl.pump(*view);
    }
  });
  return true;
}

void GtkAppHandle::send_channel_message(std::string_view webview, std::uint64_t channel, std::string message) {
  impl_->on_gtk([label = std::string(webview), channel, message = std::move(message)](Impl& impl) mutable {
    // The channel number travels as decimal text, so channel 7 has the key "7". The lambda is
    // mutable so that the message can be moved on and not copied.
    impl.enqueue(label, Delivery{"channel", std::to_string(channel), std::move(message)});
  });
}

// Claims the one tray slot, writes the picture on the calling thread, then shows the icon on the
// GTK thread. The slot is taken under the same lock as the check, so a second call is refused even
// while the first is still at work.
WindowResult GtkAppHandle::build_tray(TrayDefinition definition, TrayHandlers handlers) {
  // The identifier names the icon's file and its object on the bus.
  const bool plain = !definition.id.empty() && std::ranges::all_of(definition.id, [](char c) {
    return g_ascii_isalnum(c) || c == '-' || c == '_';
  });
  if (!plain) return std::unexpected(fmt::format("the tray icon identifier \"{}\" is not a plain name", definition.id));
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->tray_id) return std::unexpected(fmt::format("the tray icon {} is built already", *impl_->tray_id));
    impl_->tray_id = definition.id;
    impl_->tray_tooltip = definition.tooltip;
  }
  std::optional<std::filesystem::path> icon_file;
  if (definition.icon) {
    // Without its picture the icon still carries the menu, which is what brings the program back.
    if (auto written = write_tray_icon(*definition.icon, definition.id))
      icon_file = std::move(*written);
    else
      std::fprintf(stderr, "qvr-shell-gtk: the tray icon shows the desktop's own picture: %s\n", written.error().c_str());
  }
  impl_->on_gtk([definition = std::move(definition), handlers = std::move(handlers),
                 icon_file = std::move(icon_file)](Impl& impl) mutable {
    impl.show_tray(std::move(definition), std::move(handlers), std::move(icon_file));
  });
  return {};
}

bool GtkAppHandle::has_tray(std::string_view id) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->tray_id && *impl_->tray_id == id;
}

// Either kind of host is enough; the two flags are kept apart so that the loss of one does not
// hide the other.
bool GtkAppHandle::tray_host_present() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->status_notifier_host || impl_->xembed_tray;
}

// Without a tray the text is dropped, not kept for a later one. The text is stored before the
// title is refreshed, and the lock is released in between because the task may run at once in this
// thread.
void GtkAppHandle::set_tray_tooltip(std::string text) {
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->tray_id) return;
    impl_->tray_tooltip = std::move(text);
  }
  impl_->on_gtk([](Impl& impl) { impl.show_tray_title(); });
}

// The opener runs on the calling thread, not on the GTK thread, so it must cope with that.
WindowResult GtkAppHandle::open_url(std::string url) {
  if (!impl_->options.opener) return std::unexpected(std::string("no opener is configured"));
  return impl_->options.opener(std::move(url));
}

// The dialog destroys itself on any response, the closing of its window included. The message is
// passed through "%s", so a percent sign in it is shown as it is and not read as a format.
void GtkAppHandle::show_message_dialog(std::string title, std::string message) {
  impl_->on_gtk([title = std::move(title), message = std::move(message)](Impl&) {
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(dialog);
  });
}

// With `on_exit` set, the loop goes on unless that function ends it. Without it the code is not
// used, and the loop is quit only if one is running, since `gtk_main_quit` needs a running loop.
void GtkAppHandle::request_exit(int code) {
  impl_->on_gtk([code](Impl& impl) {
    if (impl.options.on_exit) {
      impl.options.on_exit(code);
    } else if (gtk_main_level() > 0) {
      gtk_main_quit();
    }
  });
}

void GtkAppHandle::open_calls() {
  impl_->on_gtk([](Impl& impl) { impl.open_calls(); });
}

void GtkAppHandle::post_to_ui(std::function<void()> task) { post_to_gtk_later(std::move(task)); }

}  // namespace qvr::shell::gtk
