/*
 * Answers the plugin commands that a page calls: window closing and titles, opening URLs, page
 * logging, program details and native dialogs. `run_plugin` matches the command's full name and
 * resolves most calls before it returns. The dialog commands instead move the call to the heap and
 * resolve it in the dialog's response handler, so the GTK loop keeps running while the user
 * decides. Answers are JSON text, with "null" where there is nothing to report.
 */
#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <utility>

#include "impl.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/trace.hpp"

namespace qvr::shell::gtk {
namespace {

namespace json = tabrix::core::json;
namespace trace = tabrix::core::trace;

constexpr std::string_view kPageLogTarget = "quorvia_desktop::webview";
constexpr std::string_view kPageLogFields[] = {"message"};
// One definition per level in ascending order, because `page_log` indexes the table with the level
// minus one.
constexpr trace::EventDef kPageLog[] = {
    {trace::Level::Trace, kPageLogTarget, "page", kPageLogFields, __FILE__, __LINE__},
    {trace::Level::Debug, kPageLogTarget, "page", kPageLogFields, __FILE__, __LINE__},
    {trace::Level::Info, kPageLogTarget, "page", kPageLogFields, __FILE__, __LINE__},
    {trace::Level::Warn, kPageLogTarget, "page", kPageLogFields, __FILE__, __LINE__},
    {trace::Level::Error, kPageLogTarget, "page", kPageLogFields, __FILE__, __LINE__},
};

std::string json_text(std::string_view text) {
  std::string out;
  json::write_string(out, text);
  return out;
}

// Gives an empty object when the payload is not a JSON object, so callers need no null check.
// Otherwise the reference points into `call`, so read what is needed before moving the call away.
const json::Object& arguments(const IpcCall& call) {
  static const json::Object none;
  const auto* value = std::get_if<json::Value>(&call.payload);
  const json::Object* object = value != nullptr ? value->if_object() : nullptr;
  return object != nullptr ? *object : none;
}

// Anything but a JSON true counts as false, including a missing member or the text "true".
bool flag(const json::Object& args, std::string_view name) {
  const json::Value* value = args.find(name);
  const bool* set = value != nullptr ? value->if_bool() : nullptr;
  return set != nullptr && *set;
}

// The fallback stands in only when no text is found; an empty string that was given stays empty.
std::string text_of(const json::Object& args, std::string_view name, std::string_view fallback = "") {
  return std::string(args.find_text(name).value_or(fallback));
}

/// Each filter {"name", "extensions": [...]} as a GTK file filter of "*.{extension}" patterns.
void add_filters(GtkFileChooser* chooser, const json::Object& args) {
  const json::Value* filters = args.find("filters");
  const json::Array* list = filters != nullptr ? filters->if_array() : nullptr;
  if (list == nullptr) return;
  for (const json::Value& entry : *list) {
    const json::Object* filter = entry.if_object();
    // Malformed entries are skipped one by one, so the remaining filters still reach the dialog.
    if (filter == nullptr) continue;
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, text_of(*filter, "name").c_str());
    if (const json::Value* extensions = filter->find("extensions"); extensions != nullptr && extensions->if_array()) {
      for (const json::Value& extension : *extensions->if_array())
        if (auto text = extension.if_text())
          gtk_file_filter_add_pattern(gtk_filter, fmt::format("*.{}", *text).c_str());
    }
    // The chooser takes over the new filter's floating reference, so it is not released here.
    gtk_file_chooser_add_filter(chooser, gtk_filter);
  }
}

// What the response handler needs after `file_dialog` has returned: the call to answer, and
// whether the page expects a list or a single path.
struct DialogCall {
  IpcCall call;
  bool multiple = false;
};

void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Takes back the object that `file_dialog` allocated, so it is freed on return. This relies on
  // the handler running once per dialog.
  std::unique_ptr<DialogCall> pending(static_cast<DialogCall*>(data));
  // Stays "null" when the user cancels, so the page gets a successful answer without a path rather
  // than an error.
  std::string answer = "null";
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    std::vector<std::string> paths;
    for (GSList* item = files; item != nullptr; item = item->next) {
      paths.emplace_back(static_cast<const char*>(item->data));
      // The list and its strings both belong to the caller; each string is copied first and then
      // freed.
      g_free(item->data);
    }
    g_slist_free(files);
    // With `multiple` even one file comes back as a list: choosing /tmp/a gives ["/tmp/a"], where
    // a single choice gives "/tmp/a".
    if (pending->multiple) {
      answer = "[";
      for (std::size_t i = 0; i < paths.size(); ++i) {
        if (i > 0) answer += ',';
        json::write_string(answer, paths[i]);
      }
      answer += ']';
    } else if (!paths.empty()) {
      answer = json_text(paths.front());
    }
  }
  pending->call.resolver.succeed(std::move(answer));
  // GTK does not own a native dialog, so this drops the reference that `file_dialog` created and
  // left for the handler.
  g_object_unref(dialog);
}

void file_dialog(View* view, IpcCall call, bool save) {
  const json::Object& args = arguments(call);
  const bool directory = flag(args, "directory");
  // Saving takes precedence, so "directory" matters only when opening.
  const GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                  : GTK_FILE_CHOOSER_ACTION_OPEN;
  const std::string title = text_of(args, "title", save ? "Save" : "Open");
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(title.c_str(), view != nullptr ? view->window : nullptr, action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  const bool multiple = !save && flag(args, "multiple");
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (auto path = args.find_text("defaultPath")) {
    const std::string given(*path);
    // A save path without a slash, such as "report.pdf", is only a suggested name and leaves the
    // folder alone. A path to an existing folder opens that folder, and other paths select the
    // file itself.
    if (save && given.find('/') == std::string::npos) {
      gtk_file_chooser_set_current_name(chooser, given.c_str());
    } else if (g_file_test(given.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(chooser, given.c_str());
    } else {
      gtk_file_chooser_set_filename(chooser, given.c_str());
    }
  }
  add_filters(chooser, args);
  // The call moves away here, so `args`, which points into it, must not be used below this line.
  auto* pending = new DialogCall{std::move(call), multiple};
  g_signal_connect(dialog, "response", G_CALLBACK(on_chooser_response), pending);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<IpcCall> call(static_cast<IpcCall*>(data));
  // Closing the dialog without pressing the button gives another response code and so answers
  // "false".
  call->resolver.succeed(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES ? "true" : "false");
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void message_dialog(View* view, IpcCall call) {
  const json::Object& args = arguments(call);
  const std::string kind = text_of(args, "kind", "info");
  const GtkMessageType type = kind == "error"     ? GTK_MESSAGE_ERROR
                              : kind == "warning" ? GTK_MESSAGE_WARNING
                                                  : GTK_MESSAGE_INFO;
  const std::string message = text_of(args, "message");
  // The message is passed as an argument to "%s", so percent signs in the page's text are shown as
  // they are.
  GtkWidget* dialog = gtk_message_dialog_new(view != nullptr ? view->window : nullptr, GTK_DIALOG_MODAL, type,
                                             GTK_BUTTONS_OK, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), text_of(args, "title", "Quorvia").c_str());
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), new IpcCall(std::move(call)));
  gtk_widget_show(dialog);
}

void page_log(const IpcCall& call) {
  const json::Object& args = arguments(call);
  std::uint64_t level = 3;
  if (const json::Value* given = args.find("level"); given != nullptr && given->if_unsigned())
    level = *given->if_unsigned();
  // Levels run from 1 for trace to 5 for error, so 4 picks index 3, the warning. A missing,
  // non-numeric or out-of-range level falls back to index 2, info.
  const trace::EventDef& def = kPageLog[level >= 1 && level <= 5 ? level - 1 : 2];
  trace::emit_if_enabled(def, text_of(args, "message"));
}

}  // namespace

// Works on the GTK thread and expects that the permission check has already passed, as
// `serve_call` does before calling it. `view` may be null, in which case labels default to empty
// and dialogs have no parent.
void GtkAppHandle::Impl::run_plugin(View* view, IpcCall call) {
  const std::string& name = call.name;
  const json::Object& args = arguments(call);
  if (name == "plugin:window|close") {
    const std::string label = text_of(args, "label", view != nullptr ? view->label : "");
    // After the answer has gone, since the view that waits for it goes with the window.
    call.resolver.succeed("null");
    // The task holds only a weak reference and looks the view up again by its label, because the
    // handle or the window may be gone by the time it runs. An unknown label closes nothing,
    // although the page has already been told of success.
    post_to_gtk_later([weak = weak_from_this(), label] {
      if (auto impl = weak.lock())
        if (View* closing = impl->find_view(label)) impl->destroy_view(*closing);
    });
    return;
  }
  if (name == "plugin:window|set_title") {
    const std::string label = text_of(args, "label", view != nullptr ? view->label : "");
    View* target = find_view(label);
    if (target == nullptr) {
      call.resolver.fail_with_text(fmt::format("no window labelled {}", label));
      return;
    }
    // "value" is preferred over "title", and with neither the title becomes empty.
    gtk_window_set_title(target->window, text_of(args, "value", text_of(args, "title")).c_str());
    call.resolver.succeed("null");
    return;
  }
  if (name == "plugin:opener|open_url") {
    const std::string url = text_of(args, "url");
    const json::Value* with = args.find("with");
    const auto application = with != nullptr ? with->if_text() : std::nullopt;
    // The command's own permission does not cover every address, so the URL is checked here
    // against the opener rules as well; with no context nothing is opened.
    if (options.context == nullptr || !options.context->permissions.check_opener_url(url, application)) {
      call.resolver.fail_with_text(fmt::format("Not allowed to open url {}", url));
      return;
    }
    // A missing opener becomes an ordinary error result, so both cases are reported to the page in
    // the same way.
    auto opened =
        options.opener ? options.opener(url) : WindowResult(std::unexpected(std::string("no opener is configured")));
    if (opened) {
      call.resolver.succeed("null");
    } else {
      call.resolver.fail_with_text(opened.error());
    }
    return;
  }
  if (name == "plugin:log|log") {
    page_log(call);
    call.resolver.succeed("null");
    return;
  }
  if (name == "plugin:app|version" || name == "plugin:app|name") {
    const ShellConfig* config = options.context != nullptr ? &options.context->config : nullptr;
    std::string_view text;
    // Without a context the text stays empty and the page receives an empty JSON string.
    if (config != nullptr)
      text = name == "plugin:app|version" ? std::string_view(config->version) : config->product_name;
    call.resolver.succeed(json_text(text));
    return;
  }
  if (name == "plugin:dialog|open" || name == "plugin:dialog|save") {
    file_dialog(view, std::move(call), name == "plugin:dialog|save");
    return;
  }
  if (name == "plugin:dialog|message") {
    message_dialog(view, std::move(call));
    return;
  }
  // Reached by names that match no branch above; failing the call here keeps the page from waiting
  // for an answer that never comes.
  call.resolver.fail_with_text(fmt::format("Command {} is not available on this platform", name));
}

}  // namespace qvr::shell::gtk
