#pragma once
// Helpers of the HTTP tests: requests built in a line, an application served in process or on a
// real loopback listener, and probe handlers for every route of the table that answer which
// route, policy and body limit a request reached.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/blocking_pool.hpp"
#include "http/error_response.hpp"
#include "tabrix-api/http/server.hpp"
#include "tabrix-api/routes/route_table.hpp"
#include "tabrix-api/server/app.hpp"
#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/outside_program.hpp"

namespace tabrix::api::test {

inline http::Request make_request(std::string method, std::string target,
                                  std::initializer_list<std::pair<std::string_view, std::string_view>> fields = {}) {
  http::Request out{std::move(method), std::move(target), 11, {}};
  for (const auto& [name, value] : fields) out.fields.add(name, std::string(value));
  return out;
}

/// The launch key of `keyed_desktop`, and the header that presents it.
inline constexpr std::string_view kLaunchKey = "the-launch-key-of-the-tests-0123456789abcdef";
inline constexpr std::pair<std::string_view, std::string_view> kLaunchKeyHeader{
    "authorization", "Bearer the-launch-key-of-the-tests-0123456789abcdef"};

/// The desktop person of the tests: user 1, "You", owner of workspace 7.
inline core::Principal desktop_person() {
  core::Principal p;
  p.user_id = 1;
  p.name = "You";
  p.memberships = {{7, core::AccountRole::Owner, std::nullopt, false, std::nullopt}};
  return p;
}

/// A desktop state with `kLaunchKey` and `desktop_person`.
inline std::shared_ptr<DesktopState> keyed_desktop() {
  auto desktop = std::make_shared<DesktopState>();
  desktop->set_launch_key(std::string(kLaunchKey));
  desktop->set_desktop_principal(desktop_person());
  return desktop;
}

/// The application of `settings` with `handlers`; fails the test when it cannot be built. With
/// `keyed_desktop()`, a request with `kLaunchKeyHeader` reaches any route a service grant may call.
inline std::shared_ptr<const App> make_app(ServerSettings settings, RouteHandlers handlers = {},
                                           std::shared_ptr<const DesktopState> desktop = nullptr) {
  auto app = build_app({std::make_shared<const ServerSettings>(std::move(settings)), std::move(desktop),
                        std::move(handlers)});
  EXPECT_TRUE(app.has_value()) << (app ? "" : app.error());
  return app ? *app : nullptr;
}

/// `request` with `body` through every layer of `app`, in process. A streamed body is dropped
/// unread: its queue wakes on this call's io_context, which does not outlive the call. The task
/// that wrote it may still be at work, on the blocking pool, which holds this io_context's work
/// until it hands its result back; the task ends once it finds the stream dropped, and must end
/// before the io_context does, or its frame is destroyed after the io_context's services.
inline http::Response serve(const App& app, const http::Request& request, std::string body = {}) {
  boost::asio::io_context io;
  http::MemoryBody memory(std::move(body));
  http::Response response = store::test::run_on(io, app.serve(request, memory));
  const bool streamed = response.stream.has_value();
  response.stream.reset();
  if (streamed) {
    io.restart();
    io.run_for(std::chrono::seconds(30));
  }
  return response;
}

/// The table's path with every capture filled in: "{id}" by "7".
inline std::string concrete(std::string_view pattern) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{') {
      i = pattern.find('}', i);
      out += "7";
    } else {
      out += pattern[i];
    }
  }
  return out;
}

/// The name of a policy of the table.
inline std::string_view policy_name(const CredentialPolicy& policy) {
  const std::pair<const CredentialPolicy*, std::string_view> names[] = {
      {&DEFAULT_POLICY, "DEFAULT_POLICY"},         {&REPORT_READERS, "REPORT_READERS"},
      {&LINK_READERS, "LINK_READERS"},             {&DATA_READERS, "DATA_READERS"},
      {&QUERY_CALLERS, "QUERY_CALLERS"},           {&SELF_AUTHENTICATED, "SELF_AUTHENTICATED"},
      {&WRITEBACK_SERVICE, "WRITEBACK_SERVICE"},   {&WRITEBACK_DELEGATION, "WRITEBACK_DELEGATION"}};
  for (const auto& [p, name] : names)
    if (p == &policy) return name;
  return "?";
}

/// A handler for every route of the table. Each answers 200 "text/plain" with
/// "<METHOD> <path pattern> policy=<name> limit=<bytes>" and the captures as " name=value",
/// followed for POST, PUT and PATCH by " read=<bytes>" after reading the body whole under the
/// route's limit (a refusal of the body is the answer instead).
inline RouteHandlers probe_handlers() {
  RouteHandlers out;
  for (const RouteSpec& entry : route_table()) {
    std::string route = std::string(method_name(entry.method)) + " " + std::string(entry.path);
    const bool reads = entry.method == Method::Post || entry.method == Method::Put || entry.method == Method::Patch;
    out.emplace(RouteKey{entry.method, std::string(entry.path)},
                [route, reads](RouteRequest& request) -> boost::asio::awaitable<http::Response> {
                  std::string answer = route + " policy=" + std::string(policy_name(request.policy)) +
                                       " limit=" + std::to_string(request.body_limit);
                  for (const PathCapture& c : request.captures) answer += " " + std::string(c.name) + "=" + c.value;
                  if (reads) {
                    auto bytes = co_await request.body.read_whole(request.body_limit);
                    if (!bytes) co_return body_rejection_response(std::move(bytes.error()));
                    answer += " read=" + std::to_string(bytes->size());
                  }
                  co_return http::text_response(200, http::kPlainText, std::move(answer));
                });
  }
  return out;
}

/// The application served on 127.0.0.1 at a port of its own, by a thread of its own, until the
/// object goes.
class LoopbackServer {
 public:
  /// `pool`: the blocking pool the app's handlers call, if any; its calls are waited for.
  explicit LoopbackServer(std::shared_ptr<const App> app, std::shared_ptr<qvr::platform::BlockingPool> pool = nullptr)
      : pool_(std::move(pool)) {
    boost::asio::ip::tcp::acceptor acceptor(io_, {boost::asio::ip::make_address("127.0.0.1"), 0});
    server_ = http::HttpServer::start(std::move(acceptor), std::move(app));
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LoopbackServer() {
    server_->stop();
    thread_.join();
    // A pool thread that handed its last completion over may still hold a copy of the loop's
    // executor for a moment: the loop ends only once none does.
    while (pool_ && pool_->calls_under_way() != 0) std::this_thread::yield();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  [[nodiscard]] std::uint16_t port() const { return server_->port(); }

 private:
  std::shared_ptr<qvr::platform::BlockingPool> pool_;
  boost::asio::io_context io_;
  std::shared_ptr<http::HttpServer> server_;
  std::thread thread_;
};

/// Where scripts/setup installs playwright-core.
inline std::filesystem::path playwright_folder() {
  return std::filesystem::path(TABRIX_TEST_DATA).parent_path().parent_path().parent_path() / "build" /
         "browser-node" / "node_modules" / "playwright-core";
}

/// Whether the browser tests can run: node, Debian's chromium and playwright-core.
inline bool has_browser() {
  return core::test::has_program("node") && std::filesystem::exists("/usr/bin/chromium") &&
         std::filesystem::exists(playwright_folder() / "package.json");
}

/// A server of blank pages on a loopback origin of its own, for a browser to load before it calls
/// the API across origins (a page the browser made up would not count as loopback). The pages sit
/// on a route that authenticates itself, so they need no credential.
class PageServer {
 public:
  PageServer() : server_(make_app(default_server_settings(), page_handlers())) {}
  /// "http://127.0.0.1:<port>".
  [[nodiscard]] std::string origin() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  /// The path of a page.
  static constexpr std::string_view kPage = "/v1/deliveries/files/page";

 private:
  static RouteHandlers page_handlers() {
    RouteHandlers page;
    page.emplace(RouteKey{Method::Get, "/deliveries/files/{token}"},
                 [](RouteRequest&) -> boost::asio::awaitable<http::Response> {
                   co_return http::text_response(200, "text/html; charset=utf-8", "<!doctype html><title>page</title>");
                 });
    return page;
  }
  LoopbackServer server_;
};

/// What Python's http.client receives for each request line: `requests` are JSON objects with
/// "method", "path", optional "headers" (an object), "body" (a text) or "repeat" ([a one-character
/// text, a count]: that many of it), "chunked": true to send the body in chunks, and "server": the
/// position in `ports` of the server to ask (0 by default). The requests to one server go over one
/// connection, opened again when the server closed it. Each answer is one line: [status,
/// [[lower-case name, value], ...], body text] as Python's json.dumps writes it. Nothing when
/// Python is missing or fails.
inline std::optional<std::vector<std::string>> python_exchanges(const std::vector<std::uint16_t>& ports,
                                                               const std::vector<std::string>& requests) {
  static constexpr std::string_view kClient = R"(
import http.client, json, sys
lines = open(sys.argv[1]).read().splitlines()
ports = [int(p) for p in lines[0].split()]
conns = {}
for line in lines[1:]:
    entry = json.loads(line)
    server = entry.get("server", 0)
    body = entry.get("body")
    if "repeat" in entry:
        body = entry["repeat"][0] * entry["repeat"][1]
    data = body.encode() if body is not None else None
    for attempt in range(2):
        if server not in conns:
            conns[server] = http.client.HTTPConnection("127.0.0.1", ports[server])
        conn = conns[server]
        try:
            if entry.get("chunked"):
                conn.putrequest(entry["method"], entry["path"], skip_accept_encoding=True)
                for name, value in entry.get("headers", {}).items():
                    conn.putheader(name, value)
                conn.putheader("Transfer-Encoding", "chunked")
                conn.endheaders()
                for i in range(0, len(data), 65536):
                    part = data[i:i + 65536]
                    conn.send(b"%x\r\n" % len(part) + part + b"\r\n")
                conn.send(b"0\r\n\r\n")
            else:
                conn.request(entry["method"], entry["path"], body=data, headers=entry.get("headers", {}))
            resp = conn.getresponse()
            text = resp.read().decode("utf-8", "replace")
            break
        except (ConnectionError, http.client.HTTPException):
            conn.close()
            del conns[server]
    headers = [[k.lower(), v] for k, v in resp.getheaders()]
    print(json.dumps([resp.status, headers, text]))
    if resp.will_close:
        conns.pop(server).close()
)";
  std::string first;
  for (const std::uint16_t port : ports) first += std::to_string(port) + " ";
  std::vector<std::string> lines{first};
  lines.insert(lines.end(), requests.begin(), requests.end());
  const auto printed = core::test::python_output(kClient, lines);
  if (!printed) return std::nullopt;
  std::vector<std::string> out;
  std::string_view rest = *printed;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    out.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return out;
}

}  // namespace tabrix::api::test
