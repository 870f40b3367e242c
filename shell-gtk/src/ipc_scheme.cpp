/*
 * Serves two URI schemes on the web context: one answers with the page's assets, the other turns
 * POST requests into command calls. A call passes the checks of name, verb, calling view and
 * permission before its body is read, then goes either to the plugin commands or to the registry's
 * dispatcher. The program's own commands wait in `held_calls` until `open_calls` runs, while
 * plugin commands go through at once. The handlers use the GTK thread's state directly; a command
 * may answer from another thread, so its answer is posted back before the request is finished.
 */
#include <fmt/format.h>
#include <libsoup/soup.h>

#include <cstdio>
#include <utility>

#include "impl.hpp"
#include "shell-gtk/ipc_scheme.hpp"
#include "shell/assets/asset_request.hpp"
#include "shell/ipc/ipc_request.hpp"

namespace qvr::shell::gtk {
namespace {

/// Holds a request until it is answered, from whichever thread the answer comes on.
struct PendingRequest {
  // Takes a reference of its own, because the scheme handler may return before the command has
  // answered.
  explicit PendingRequest(WebKitURISchemeRequest* taken) : request(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(taken))) {}
  ~PendingRequest() { g_object_unref(request); }
  // A copy would drop the single reference twice.
  PendingRequest(const PendingRequest&) = delete;
  PendingRequest& operator=(const PendingRequest&) = delete;
  WebKitURISchemeRequest* request;
};

/// Answers `request` (GTK thread) with `status`, `content_type` and `body`; the page's origin may
/// read it.
void finish(WebKitURISchemeRequest* request, int status, std::string_view content_type, std::string body,
            const std::optional<std::string>& policy = std::nullopt, bool cors = false) {
  // The body moves to the heap so that the stream can still read it after this function returns;
  // the free function deletes it once the last reference to the bytes is gone.
  auto* moved = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      moved->data(), moved->size(), [](gpointer data) { delete static_cast<std::string*>(data); }, moved);
  const auto length = static_cast<gint64>(g_bytes_get_size(bytes));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  // The stream keeps its own reference to the bytes.
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  const std::string type(content_type);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  if (policy) soup_message_headers_append(headers, "Content-Security-Policy", policy->c_str());
  if (cors) {
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(kPageOrigin).c_str());
    soup_message_headers_append(headers, "Access-Control-Allow-Methods", "POST");
    soup_message_headers_append(headers, "Access-Control-Allow-Headers", "*");
    soup_message_headers_append(headers, "Access-Control-Expose-Headers", "*");
  }
  // The response takes ownership of `headers`, so they are not freed here.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// Refusals go out with the CORS headers too, since without them the page's script could not read
// the status or the JSON that explains it.
void finish_refusal(WebKitURISchemeRequest* request, const IpcRefusal& refusal) {
  finish(request, refusal.status, kIpcJsonType, refusal.json, std::nullopt, true);
}

// A missing context, missing assets and a lookup that yields nothing all end in the same 404.
void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<GtkAppHandle::Impl*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const ShellContext* context = impl->options.context;
  std::optional<AssetResponse> asset;
  if (context != nullptr && context->assets)
    asset = serve_asset_request(*context->assets, &context->config.security_policy, path != nullptr ? path : "/");
  if (!asset) {
    finish(request, 404, "text/plain", "not found");
    return;
  }
  // The bytes are copied because `finish` needs a body it can own for as long as the stream lives.
  finish(request, 200, asset->content_type, std::string(asset->bytes.begin(), asset->bytes.end()), asset->policy);
}

/// The whole body, or none when it is longer than `limit` (or cannot be read).
std::optional<std::string> read_body(WebKitURISchemeRequest* request, std::uint64_t limit, bool& too_large) {
  std::string body;
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  // A request without a body counts as an empty one, not as a failure.
  if (stream == nullptr) return body;
  char buffer[64 * 1024];
  for (;;) {
    GError* error = nullptr;
    const gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, &error);
    if (n < 0) {
      g_error_free(error);
      g_object_unref(stream);
      return std::nullopt;
    }
    if (n == 0) break;
    // Checked before appending, so `body` never grows past `limit`: with a limit of 100 and 60
    // bytes held, a read of 40 is kept and one of 41 is refused.
    if (body.size() + static_cast<std::size_t>(n) > limit) {
      // Both failures return none; this flag lets the caller tell an oversized body from a read
      // error.
      too_large = true;
      g_object_unref(stream);
      return std::nullopt;
    }
    body.append(buffer, static_cast<std::size_t>(n));
  }
  g_object_unref(stream);
  return body;
}

void dispatch_own_call(GtkAppHandle::Impl& impl, IpcCall call, IpcDeliver deliver) {
  if (impl.options.registry == nullptr) {
    // Without a registry the call gets a resolver that delivers with 404, so
    // `answer_command_not_found` still finishes the request.
    call.resolver = IpcResolver([deliver](IpcAnswer answer) { deliver(404, std::move(answer)); });
    answer_command_not_found(call);
    return;
  }
  dispatch_with_status(*impl.options.registry, std::move(call), std::move(deliver));
}

void serve_call(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<GtkAppHandle::Impl*>(data);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  const std::string_view verb = method != nullptr ? method : "GET";
  // A CORS preflight runs no command, so it is answered before the name, the view or the
  // permissions are looked at; the headers that `finish` adds permit the POST that follows.
  if (verb == "OPTIONS") {
    finish(request, 204, "text/plain", "", std::nullopt, true);
    return;
  }
  const auto name = ipc_command_name(webkit_uri_scheme_request_get_path(request));
  if (!name) {
    finish_refusal(request, ipc_refusal(404, "Command  not found"));
    return;
  }
  if (verb != "POST") {
    finish_refusal(request, ipc_refusal(405, fmt::format("command {}: calls are POST requests", *name)));
    return;
  }
  // The caller is identified by the web view that WebKit reports, not by a header, so a page
  // cannot name another window as the source of its call.
  WebKitWebView* web_view = webkit_uri_scheme_request_get_web_view(request);
  View* view = web_view != nullptr ? impl->find_view(web_view) : nullptr;
  if (view == nullptr) {
    finish_refusal(request, ipc_refusal(400, fmt::format("command {}: the calling window is gone", *name)));
    return;
  }
  SoupMessageHeaders* fields = webkit_uri_scheme_request_get_http_headers(request);
  IpcRequest ipc;
  std::optional<std::string> origin;
  std::string content_type;
  if (fields != nullptr) {
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, fields);
    const char* field_name = nullptr;
    const char* field_value = nullptr;
    while (soup_message_headers_iter_next(&iter, &field_name, &field_value) != FALSE) {
      char* down = g_ascii_strdown(field_name, -1);
      std::string lowered = down;
      g_free(down);
      // When one of these headers is repeated the last value wins here, while `ipc.headers` keeps
      // each occurrence.
      if (lowered == "origin") origin = field_value;
      if (lowered == "content-type") content_type = field_value;
      ipc.headers.emplace_back(lowered, field_value);
    }
  }
  const char* page = webkit_web_view_get_uri(web_view);
  ipc.name = *name;
  ipc.window = view->label;
  ipc.webview = view->label;
  // Without an Origin header the call counts as remote, even from the program's own page, and the
  // permission check below judges it as such.
  ipc.origin = ipc_call_origin(page != nullptr ? page : "", origin);
  // Refused before its body is read: a call that may not run costs nothing more.
  const CommandPermissions& permissions = impl->options.context->permissions;
  auto access = permissions.check_command_access(ipc.name, ipc.window, ipc.webview, ipc.origin);
  if (!access) {
    finish_refusal(request, ipc_refusal(403, access.error()));
    return;
  }
  ipc.content_type = content_type;
  const std::uint64_t limit = ipc_body_limit(content_type);
  bool too_large = false;
  auto body = read_body(request, limit, too_large);
  if (!body) {
    finish_refusal(request, too_large ? ipc_body_too_large(*name, limit)
                                      : ipc_refusal(400, fmt::format("command {}: the body could not be read", *name)));
    return;
  }
  ipc.body = std::move(*body);
  auto made = make_ipc_call(std::move(ipc));
  if (!made) {
    finish_refusal(request, made.error());
    return;
  }
  // Shared so that the copies of `deliver` and the posted task keep the same request alive until
  // the answer has gone out.
  auto pending = std::make_shared<PendingRequest>(request);
  IpcDeliver deliver = [pending](int status, IpcAnswer answer) {
    // The request is answered on the GTK thread, whichever thread the command answers on.
    post_to_gtk([pending, status, answer = std::move(answer)]() mutable {
      const std::string_view type = answer.kind == IpcAnswerKind::Bytes ? kIpcBytesType : kIpcJsonType;
      finish(pending->request, status, type, std::move(answer.body), std::nullopt, true);
    });
  };
  // Plugin commands branch off before the hold below, so they work before `open_calls`. Their
  // resolver derives the HTTP status from the answer itself.
  if (access->route == CommandRoute::Plugin) {
    made->resolver = IpcResolver([deliver](IpcAnswer answer) {
      const int status = ipc_answer_status(answer);
      deliver(status, std::move(answer));
    });
    impl->run_plugin(view, std::move(*made));
    return;
  }
  if (!impl->calls_open) {
    // The request stays open meanwhile, kept alive by the stored `deliver`.
    impl->held_calls.emplace_back(std::move(*made), std::move(deliver));
    return;
  }
  dispatch_own_call(*impl, std::move(*made), std::move(deliver));
}

}  // namespace

void GtkAppHandle::Impl::open_calls() {
  // Set before the drain, so a call that arrives from now on is dispatched instead of joining the
  // queue.
  calls_open = true;
  while (!held_calls.empty()) {
    auto [call, deliver] = std::move(held_calls.front());
    // The entry leaves the queue before its command runs, so nothing here refers into `held_calls`
    // during the dispatch.
    held_calls.pop_front();
    dispatch_own_call(*this, std::move(call), std::move(deliver));
  }
}

void GtkAppHandle::Impl::register_schemes() {
  // Both handlers receive this object as a bare pointer with no destroy callback, so it has to
  // outlive their use by the web context.
  webkit_web_context_register_uri_scheme(web_context, "qvr", serve_asset, this, nullptr);
  webkit_web_context_register_uri_scheme(web_context, "ipc", serve_call, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  // Registering as secure keeps requests to these schemes from being treated as insecure content;
  // registering as CORS-enabled lets a page of one scheme send cross-origin requests to the other.
  for (const char* scheme : {"qvr", "ipc"}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
}

}  // namespace qvr::shell::gtk
