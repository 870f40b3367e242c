// Any bytes as a request head through the application, in process: the first line is the method
// and the target, each further line a header "name: value". Whatever arrives, the answer carries
// the security headers; an unknown path is 404 and a known path with a method it does not take 405
// with "allow"; a route reached over the probe handlers names a table pattern whose literal
// segments are the path's own, and a route that does not authenticate itself is reached only with
// the launch key (the application trusts no signing key). The small readers of header values hold their promises for any
// value: a JSON media type is an application type, an "if-match" version is a non-empty part of
// the header that is not "*", and an accepted origin equals an allowed entry.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "tabrix-api/http/guards.hpp"
#include "tabrix-api/http/request_body.hpp"
#include "routes/if_match.hpp"
#include "tabrix-api/routes/route_table.hpp"
#include "tabrix-api/server/app.hpp"

namespace {

using namespace tabrix;
using fuzz::check;
namespace http = api::http;

std::vector<std::string_view> split(std::string_view text, char at) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto end = text.find(at);
    out.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return out;
    text.remove_prefix(end + 1);
  }
}

/// Every route of the table, answering its own pattern.
api::RouteHandlers pattern_handlers() {
  api::RouteHandlers out;
  for (const api::RouteSpec& entry : api::route_table()) {
    std::string pattern(entry.path);
    out.emplace(api::RouteKey{entry.method, pattern},
                [pattern](api::RouteRequest&) -> boost::asio::awaitable<http::Response> {
                  co_return http::text_response(200, http::kPlainText, pattern);
                });
  }
  return out;
}

/// The launch key of the fuzzed application, as its saved inputs present it.
constexpr std::string_view kLaunchKey = "fuzz-launch-key-0123456789abcdefghijklmnop";

const api::App& app() {
  static const std::shared_ptr<const api::App> built = [] {
    api::ServerSettings settings;
    settings.allowed_origins = std::vector<std::string>{"http://127.0.0.1:5173", ""};
    auto desktop = std::make_shared<api::DesktopState>();
    desktop->set_launch_key(std::string(kLaunchKey));
    core::Principal person;
    person.memberships = {{7, core::AccountRole::Owner, std::nullopt, false, std::nullopt}};
    desktop->set_desktop_principal(std::move(person));
    api::AppInputs inputs{std::make_shared<const api::ServerSettings>(settings), desktop, pattern_handlers()};
    return *api::build_app(std::move(inputs));
  }();
  return *built;
}

/// Whether the route of `pattern` (relative to "/v1") for `method` authenticates itself.
bool self_authenticating(std::string_view method, std::string_view pattern) {
  for (const api::RouteSpec& entry : api::route_table())
    if (entry.path == pattern && (api::method_name(entry.method) == method || (method == "HEAD" && entry.method == api::Method::Get)))
      return entry.policy->self_authenticating;
  return false;
}

void check_head_answer(const http::Request& request, const http::Response& response) {
  check(response.fields.first("x-content-type-options") == "nosniff");
  check(response.fields.first("referrer-policy") == "no-referrer");
  check(response.fields.contains("allow") == (response.status == 405));
  if (response.status != 200 || request.method == "OPTIONS") return;
  if (request.path() == "/health") return;
  // The route's pattern under "/v1": literal segments are the path's, captures take one each.
  const auto path = split(request.path(), '/');
  const std::string nested = "/v1" + response.body;
  const auto pattern = split(nested, '/');
  check(path.size() == pattern.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (pattern[i].starts_with('{'))
      check(!path[i].empty());
    else
      check(path[i] == pattern[i]);
  }
  if (!self_authenticating(request.method, response.body)) {
    const auto authorization = request.fields.first("authorization");
    check(authorization && authorization->size() > 7 &&
          (authorization->starts_with("Bearer ") || authorization->starts_with("bearer ")) &&
          http::trim_ows(authorization->substr(7)) == kLaunchKey);
  }
}

boost::asio::awaitable<void> serve_and_check(const http::Request& request) {
  http::MemoryBody body;
  check_head_answer(request, co_await app().serve(request, body));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto lines = split(fuzz::as_text(data, size), '\n');
  const auto first = split(lines[0], ' ');
  http::Request request{std::string(first[0]), first.size() > 1 ? std::string(first[1]) : "/", 11, {}};
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    request.fields.add(lines[i].substr(0, colon), std::string(http::trim_ows(lines[i].substr(colon + 1))));
  }

  boost::asio::io_context io;
  boost::asio::co_spawn(io, serve_and_check(request), boost::asio::detached);
  io.run();

  if (const auto type = request.fields.first("content-type"); type && http::is_json_media_type(*type)) {
    const std::string_view value = http::trim_ows(*type);
    check(value.size() > 12 && http::equal_ignoring_ascii_case(value.substr(0, 12), "application/"));
  }
  if (const auto version = api::if_match_value(request.fields)) {
    check(!version->empty() && *version != "*" && version->front() != '"' && version->back() != '"');
    check(request.fields.first("if-match")->find(*version) != std::string_view::npos);
  }
  if (api::check_origin(app().settings(), request.fields) && request.fields.contains("origin")) {
    std::string_view origin = *request.fields.first("origin");
    while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
    check(origin == "http://127.0.0.1:5173" || origin.empty() || !http::is_visible_ascii(origin));
  }
  return 0;
}
