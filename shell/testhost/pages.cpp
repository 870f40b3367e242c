/*
 * Answers the HTTP requests made to the pages' socket. A request passes the host name check first,
 * then goes by its path: the event stream, a command under the IPC prefix, or else a front end
 * asset. The two IPC routes also check the caller, before any body is read. A command is handed to
 * the host's UI thread, and the coroutine waits for the answer without blocking its own thread.
 */
#include "pages.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "host.hpp"
#include "platform/oneshot.hpp"
#include "shell/assets/asset_request.hpp"
#include "shell/ipc/ipc_request.hpp"
#include "tabrix-api/credentials/request_credentials.hpp"
#include "tabrix-api/http/guards.hpp"
#include "tabrix-api/http/json_body.hpp"
#include "tabrix-api/state/server_settings.hpp"

namespace qvr::shell::testhost {
namespace {

namespace asio = boost::asio;
namespace http = tabrix::api::http;

constexpr std::string_view kIpcPrefix = "/ipc/";

http::Response refusal_response(IpcRefusal refusal) {
  return http::text_response(static_cast<std::uint16_t>(refusal.status), kIpcJsonType, std::move(refusal.json));
}

http::Response json_string_response(int status, std::string_view text) {
  return refusal_response(ipc_refusal(status, text));
}

/// The value of `key` in a query of "k=v" pairs joined by "&", as sent.
std::string_view query_value(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // The "=" must follow the key at once: for `window`, the query "windows=a&window=b" skips the
    // first pair and gives "b". The size test comes first so that the index stays inside the pair.
    // The first match wins, and nothing is percent-decoded.
    if (pair.size() > key.size() && pair.starts_with(key) && pair[key.size()] == '=') return pair.substr(key.size() + 1);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

std::string calling_window(const http::Request& request) {
  const std::string_view window = query_value(request.query(), "window");
  // A missing key and an empty "window=" both come back empty, so both mean "main".
  return std::string(window.empty() ? "main" : window);
}

/// Rule 1 of the header: nothing when the first "host" names this machine's loopback, else the
/// refusal.
std::optional<http::Response> refused_host(const http::Request& request) {
  // A request without the header gives an empty name, which matches neither allowed one and is
  // refused.
  const std::string_view value = request.fields.first("host").value_or("");
  std::string_view name = value;
  if (const std::size_t colon = name.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = name.substr(colon + 1);
    // Only a port made of digits is cut off: "localhost:8080" becomes "localhost", while
    // "localhost:" and "localhost:x" stay whole and are refused.
    if (!port.empty() && port.find_first_not_of("0123456789") == std::string_view::npos) name = name.substr(0, colon);
  }
  if (name == "127.0.0.1" || http::equal_ignoring_ascii_case(name, "localhost")) return std::nullopt;
  // A value with other characters is left out of the message, which then shows empty quotes.
  const std::string_view shown = http::is_visible_ascii(value) ? value : std::string_view{};
  return json_string_response(403, "host '" + std::string(shown) + "' is not allowed");
}

class PagesHandler final : public http::Handler {
 public:
  PagesHandler(std::weak_ptr<Host> host, LocalApiCallers callers)
      : host_(std::move(host)), callers_(std::move(callers)) {}

  // These are the handler's own default settings; the caller checks read `callers_.settings`
  // instead.
  [[nodiscard]] const tabrix::api::ServerSettings& settings() const override { return settings_; }

  asio::awaitable<http::Response> serve(const http::Request& request, http::RequestBody& body) const override {
    // The strong pointer lives in the coroutine's frame, so the host stays alive across each wait
    // below, including the one in `call`, which takes it by reference.
    const std::shared_ptr<Host> host = host_.lock();
    if (!host) co_return http::text_response(503, http::kPlainText, "the host is stopping");
    if (auto refused = refused_host(request)) co_return std::move(*refused);
    const std::string_view path = request.path();
    // Tested before the prefix, which this path also begins with; otherwise it would be taken for
    // a command named "events".
    if (path == "/ipc/events") {
      if (request.method != "GET") co_return http::empty_response(405);
      if (auto refused = refused_caller(request)) co_return std::move(*refused);
      co_return host->streams().open(calling_window(request));
    }
    if (path.starts_with(kIpcPrefix)) {
      if (request.method != "POST") co_return http::empty_response(405);
      if (auto refused = refused_caller(request)) co_return std::move(*refused);
      std::string name(path.substr(kIpcPrefix.size()));
      auto calling = call(*host, std::move(name), request, body);
      co_return co_await std::move(calling);
    }
    if (request.method != "GET" && request.method != "HEAD") co_return http::empty_response(405);
    const ShellContext& context = host->context();
    auto asset = serve_asset_request(*context.assets, &context.config.security_policy, path);
    if (!asset) co_return http::empty_response(404);
    http::Response response = http::text_response(
        200, asset->content_type, std::string(asset->bytes.begin(), asset->bytes.end()));
    // The header is set only for an asset that comes with a policy.
    if (asset->policy) response.fields.set("content-security-policy", std::move(*asset->policy));
    co_return response;
  }

 private:
  // `host`, `request` and `body` are references used after waits, so they must outlive this
  // coroutine; `serve` ensures it by awaiting it in place.
  static asio::awaitable<http::Response> call(Host& host, std::string name, const http::Request& request,
                                              http::RequestBody& body) {
    IpcRequest ipc;
    ipc.content_type = request.fields.first("content-type").value_or("");
    // The limit depends on the content type, so the type is read before the body.
    const std::uint64_t limit = ipc_body_limit(ipc.content_type);
    auto bytes = co_await body.read_whole(limit);
    if (!bytes) {
      if (bytes.error().status == 413) co_return refusal_response(ipc_body_too_large(name, limit));
      co_return json_string_response(400, fmt::format("command {}: {}", name, bytes.error().text));
    }
    // Moved only now, because both refusals above still need the name.
    ipc.name = std::move(name);
    ipc.body = std::move(*bytes);
    ipc.window = calling_window(request);
    // The query names one label, used for the window and its web view alike.
    ipc.webview = ipc.window;
    ipc.origin = CallOrigin::local();
    for (const http::Field& field : request.fields) ipc.headers.emplace_back(field.name, field.value);
    auto made = make_ipc_call(std::move(ipc));
    if (!made) co_return refusal_response(made.error());
    IpcCall call = std::move(*made);
    // The answer may come on another thread; the one-shot channel is made with this coroutine's
    // executor and brings the answer back here.
    auto [sender, receiver] = platform::make_oneshot<std::pair<int, IpcAnswer>>(co_await asio::this_coro::executor);
    // `Deliver` is a `std::function`, which needs a callable that can be copied, so the lambda
    // shares the sender through a pointer instead of owning it.
    auto shared = std::make_shared<platform::OneShotSender<std::pair<int, IpcAnswer>>>(std::move(sender));
    host.submit(std::move(call), [shared](int status, IpcAnswer answer) {
      shared->send({status, std::move(answer)});
    });
    std::optional<std::pair<int, IpcAnswer>> answered = co_await receiver.receive();
    // No value means no answer will come, and the caller gets a 500 instead.
    if (!answered) co_return json_string_response(500, "the call was dropped unanswered");
    auto& [status, answer] = *answered;
    const std::string_view content_type = answer.kind == IpcAnswerKind::Bytes ? kIpcBytesType : kIpcJsonType;
    co_return http::text_response(static_cast<std::uint16_t>(status), content_type, std::move(answer.body));
  }

  /// Rules 2 and 3 of the header, in the local API's order: nothing when they pass, else the
  /// refusal.
  [[nodiscard]] std::optional<http::Response> refused_caller(const http::Request& request) const {
    // The order decides the answer: a request that fails both checks gets this refusal, not the
    // 401.
    if (auto refused = tabrix::api::require_browser_write_headers(*callers_.settings, request))
      return json_string_response(refused->status, refused->message);
    if (!tabrix::api::launch_key_principal(*callers_.desktop, request))
      return json_string_response(401, "the launch key is missing or wrong");
    return std::nullopt;
  }

  // Weak, so that the handler does not keep the host alive; `serve` answers 503 once it has gone.
  std::weak_ptr<Host> host_;
  LocalApiCallers callers_;
  tabrix::api::ServerSettings settings_;
};

}  // namespace

std::shared_ptr<const http::Handler> make_pages_handler(std::weak_ptr<Host> host, LocalApiCallers callers) {
  return std::make_shared<const PagesHandler>(std::move(host), std::move(callers));
}

}  // namespace qvr::shell::testhost
