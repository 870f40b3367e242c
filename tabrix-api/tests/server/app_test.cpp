// The application's layers in process: health, security headers, CORS, tracing and the refusal
// of settings it cannot serve.

#include "tabrix-api/server/app.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "http/app_test_support.hpp"
#include "platform/blocking_pool.hpp"
#include "routes/health.hpp"
#include "tabrix-api/log_events.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-testing/trace_capture.hpp"

namespace tabrix::api {
namespace {

using test::make_app;
using test::make_request;
using test::serve;

/// The response's fields as "name: value" lines.
std::vector<std::string> lines(const http::Response& r) {
  // The fields keep the order they have in the response, so comparing this list with a whole
  // expected one also catches an extra, a repeated or a moved header.
  std::vector<std::string> out;
  for (const http::Field& f : r.fields) out.push_back(f.name + ": " + f.value);
  return out;
}

// The expected answers carry this line whether or not any origin is allowed: the health answer
// under default settings has it, and so has a preflight.
constexpr std::string_view kVaryLine = "vary: origin, access-control-request-method, access-control-request-headers";

ServerSettings with_origins(std::vector<std::string> origins) {
  ServerSettings s;
  s.allowed_origins = std::move(origins);
  return s;
}

// The key is stored before the state reaches make_app. The preflight test relies on that, since a
// key stored after the build does not widen the allowed headers.
std::shared_ptr<DesktopState> desktop_with_key() {
  auto desktop = std::make_shared<DesktopState>();
  desktop->set_launch_key(std::string(43, 'k'));
  return desktop;
}

// The header list is compared whole, so this also shows that default settings add no CORS, version
// or cache header to the health answer.
TEST(App, HealthWithDefaultSettings) {
  const auto app = make_app(default_server_settings());
  const http::Response r = serve(*app, make_request("GET", "/health"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok");
  EXPECT_EQ(lines(r), (std::vector<std::string>{"content-type: text/plain; charset=utf-8", std::string(kVaryLine),
                                                "x-content-type-options: nosniff", "referrer-policy: no-referrer"}));
}

TEST(App, MinDesktopVersionHeader) {
  // Each pair is the configured version and the header expected for it. A line feed or a DEL byte
  // makes the version unusable as a header value, so the header is left out while the answer stays
  // 200. A tab and bytes above 0x7f pass unchanged. An empty version still gives a header, with an
  // empty value, unlike an unset one.
  const std::pair<std::optional<std::string>, std::optional<std::string_view>> cases[] = {
      {"2.1.0", "2.1.0"}, {"", ""}, {"2.1\n0", std::nullopt}, {"2.1\x7f", std::nullopt},
      {"2.1\t\xc3\xa9", "2.1\t\xc3\xa9"}, {std::nullopt, std::nullopt}};
  for (const auto& [version, header] : cases) {
    ServerSettings settings;
    settings.min_desktop_version = version;
    const http::Response r = serve(*make_app(settings), make_request("GET", "/health"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "ok");
    EXPECT_EQ(r.fields.first("x-min-desktop-version"), header) << version.value_or("(none)");
  }
}

// The chunk budget of 1'000 matters to the eviction step below: it holds chunks of 500 and 400
// together, but not a further one of 300.
engine::CacheSettings small_cache_budgets() {
  engine::CacheSettings s;
  s.shared_cache_bytes = 301;  // a third each, rounded down: 300 in all
  s.delta_file_cache_bytes = 20;
  s.index_cache_bytes = 30;
  s.chunk_cache_bytes = 1'000;
  return s;
}

TEST(App, HealthTellsTheWeightOfEveryCachesEntriesAndTheirBudgets) {
  engine::EngineCaches caches(small_cache_budgets());
  // One instant serves every insert, so the order of the calls alone makes one chunk older than
  // another.
  const auto now = std::chrono::steady_clock::now();
  // The number before the time is the weight the entry is counted with. The objects themselves are
  // empty, so the sums below depend on these numbers and not on real sizes. The three caches
  // sharing a budget get 40, 50 and 60, each below its third of 100, so nothing is evicted here.
  caches.manifest_cache.insert({1, 2, 3}, std::make_shared<const core::DatasetManifest>(), 40, now);
  caches.delta_map_cache.insert({}, std::make_shared<const engine::DeltaMap>(), 50, now);
  caches.key_map_cache.insert({}, std::make_shared<const engine::KeyMap>(), 60, now);
  caches.delta_file_cache.insert({}, std::make_shared<const std::vector<core::DeltaEntry>>(), 7, now);
  caches.index_cache.insert({}, std::make_shared<const core::IndexState>(), 9, now);
  caches.chunk_cache.insert({"a"}, std::make_shared<const core::DecodedChunk>(), 500, now);
  caches.chunk_cache.insert({"b"}, std::make_shared<const core::DecodedChunk>(), 400, now);
  // An entry whose value is null still counts with its stated weight.
  caches.column_cache.insert({}, nullptr, 11, now);

  const CacheWeight weight = cache_weight(caches);
  // The sum is 1077, of which the two chunks make up 900.
  EXPECT_EQ(weight.used, 40u + 50 + 60 + 7 + 9 + 500 + 400 + 11);
  // The cache of typed columns has a budget as large as the chunk cache's.
  EXPECT_EQ(weight.budget, 300u + 20 + 30 + 1'000 + 1'000);

  // An entry evicted for the budget no longer counts.
  caches.chunk_cache.insert({"c"}, std::make_shared<const core::DecodedChunk>(), 300, now);
  // With the third chunk the weights would reach 500 + 400 + 300 = 1200, above the budget of
  // 1'000. The first chunk goes, which leaves 700, and the total becomes 1077 - 500 + 300 = 877.
  EXPECT_EQ(cache_weight(caches).used, 40u + 50 + 60 + 7 + 9 + 400 + 300 + 11);

  // The health answer is built directly here, without an app or a request, so the header depends
  // only on the caches passed in. Its form is used/budget, here 877/2350, and the body stays "ok".
  const http::Response told = health(ServerSettings{}, &caches);
  EXPECT_EQ(told.body, "ok");
  EXPECT_EQ(told.fields.first("x-cache-bytes"), fmt::format("{}/{}", 40 + 50 + 60 + 7 + 9 + 400 + 300 + 11, weight.budget));
  EXPECT_EQ(health(ServerSettings{}).fields.first("x-cache-bytes"), std::nullopt);
}

TEST(App, HealthTellsTheCachesWeightOnlyWhenAskedAndWhileTheEngineLives) {
  // The test keeps the only lasting owner of the engine. The app is handed the engine too but must
  // not keep it alive, which the reset at the end of the test checks.
  auto held = std::make_shared<engine::Engine>(
      store::DocumentStore::memory(std::make_shared<qvr::platform::BlockingPool>(1)), engine::EngineSettings{},
      qvr::platform::real_clock());
  const auto app = build_app({std::make_shared<const ServerSettings>(), nullptr, {}, nullptr, nullptr, nullptr,
                              std::nullopt, held});
  ASSERT_TRUE(app.has_value());
  // Without the query the header is missing even though the engine is alive; the bare name
  // "caches", with no value, is enough to ask for it.
  EXPECT_EQ(serve(**app, make_request("GET", "/health")).fields.first("x-cache-bytes"), std::nullopt);
  // Nothing was cached yet, so the used part is 0. The budget is read from the engine's own
  // caches, so this holds whatever the default settings are.
  EXPECT_EQ(serve(**app, make_request("GET", "/health?caches")).fields.first("x-cache-bytes"),
            fmt::format("0/{}", cache_weight(held->caches()).budget));
  // Once its last owner lets go, the engine is gone while the app still serves, and the same
  // request is answered without the header.
  held.reset();
  EXPECT_EQ(serve(**app, make_request("GET", "/health?caches")).fields.first("x-cache-bytes"), std::nullopt);
}

// The route sets two of the security headers itself, to values unlike the app's. The referrer
// policy is replaced in every case, while the route's transport security value gives way only when
// the setting forces the app's own.
TEST(App, SecurityHeadersOnEveryAnswerAndReplaceTheRoutes) {
  RouteHandlers handlers;
  handlers.emplace(RouteKey{Method::Get, "/workspace"}, [](RouteRequest&) -> boost::asio::awaitable<http::Response> {
    http::Response r = http::text_response(200, http::kPlainText, "w");
    r.fields.add("referrer-policy", "unsafe-url");
    r.fields.add("strict-transport-security", "max-age=1");
    co_return r;
  });
  // The app is built anew for each value, and the same requests are sent to both builds.
  for (const bool force : {false, true}) {
    ServerSettings settings = with_origins({"http://a.test"});
    settings.force_transport_security = force;
    const auto app = make_app(settings, handlers, test::keyed_desktop());
    // Besides the one request that reaches the handler, these cover unknown paths, a method the
    // path does not take and a preflight, so the headers are shown to be added outside the routes.
    const http::Request requests[] = {make_request("GET", "/v1/workspace", {test::kLaunchKeyHeader}), make_request("GET", "/v1"),
                                      make_request("GET", "/health/"), make_request("POST", "/health"),
                                      make_request("OPTIONS", "/anything", {{"origin", "http://a.test"}}),
                                      make_request("POST", "/v1/workspace")};
    for (const http::Request& request : requests) {
      const http::Response r = serve(*app, request);
      SCOPED_TRACE(request.method + " " + request.target);
      EXPECT_EQ(r.fields.first("x-content-type-options"), "nosniff");
      EXPECT_EQ(r.fields.first("referrer-policy"), "no-referrer");
      // Only this request runs the handler, so only here can the route's own max-age=1 appear.
      // With forcing on, every answer has the app's value; with it off, the others have no such
      // header.
      const bool own = request.target == "/v1/workspace" && request.method == "GET";
      const std::optional<std::string_view> expected =
          force ? std::optional<std::string_view>("max-age=31536000; includeSubDomains")
                : (own ? std::optional<std::string_view>("max-age=1") : std::nullopt);
      EXPECT_EQ(r.fields.first("strict-transport-security"), expected);
    }
  }
  ServerSettings fronted;
  // Having this pair set is enough to turn the header on: force_transport_security is left alone,
  // the request carries no additional header, and the answer is a mere 404.
  fronted.transport_security = std::pair<std::string, std::string>{"a", "b"};
  const http::Response r = serve(*make_app(fronted), make_request("GET", "/nothing"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.fields.first("strict-transport-security"), "max-age=31536000; includeSubDomains");
}

TEST(App, UnknownPathsAnd405) {
  const auto app = make_app(default_server_settings());
  struct Case {
    std::string_view method;
    std::string_view target;
    std::uint16_t status;
    std::optional<std::string_view> allow;
  };
  // A query plays no part in matching a path, but a trailing slash does: "/health?x=1" is found
  // and "/health/" is not. HEAD is served wherever GET is, so the allow header of a 405 names
  // both. A 404 has no allow header.
  const Case cases[] = {{"GET", "/v1", 404, {}},           {"GET", "/v1/", 404, {}},
                        {"GET", "/health/", 404, {}},      {"GET", "/health?x=1", 200, {}},
                        {"HEAD", "/health", 200, {}},      {"POST", "/health", 405, "GET,HEAD"},
                        {"DELETE", "/health", 405, "GET,HEAD"}, {"GET", "/v1/nope", 404, {}},
                        {"GET", "*", 404, {}}};
  for (const Case& c : cases) {
    const http::Response r = serve(*app, make_request(std::string(c.method), std::string(c.target)));
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.fields.first("allow"), c.allow) << c.target;
    // Refusals outside the API's own error answers have an empty body. The bodies of the 200
    // answers are left unchecked here.
    if (c.status != 200) {
      EXPECT_EQ(r.body, "");
    }
  }
}

TEST(App, PreflightHeadersFollowTheLaunchKeyAndTheOrigin) {
  const std::string page = "http://127.0.0.1:5173";
  // This app has its key at build time and two allowed origins, one of them with a scheme other
  // than http.
  const auto keyed = make_app(with_origins({page, "tauri://localhost"}), {}, desktop_with_key());
  const http::Response r = serve(*keyed, make_request("OPTIONS", "/v1/reports", {{"origin", page},
                                                                                {"access-control-request-method", "PUT"}}));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  // The full list of methods is sent, not just the PUT that was asked for, and the origin is
  // echoed rather than answered with a star, which browsers refuse together with credentials.
  EXPECT_EQ(lines(r),
            (std::vector<std::string>{"access-control-allow-origin: " + page, "access-control-allow-credentials: true",
                                      "access-control-allow-methods: GET,HEAD,POST,PUT,PATCH,DELETE",
                                      "access-control-allow-headers: content-type,x-requested-with,authorization,"
                                      "x-qvr-ask,x-qvr-writeback,if-match",
                                      "access-control-max-age: 600", std::string(kVaryLine),
                                      "x-content-type-options: nosniff", "referrer-policy: no-referrer"}));

  // Without a key (or with one stored after the build) only the first three headers.
  auto later = std::make_shared<DesktopState>();
  // The app and the test share this state object, so the key stored on the next line is visible to
  // the app. The header list still stays short because it was settled when the app was built.
  const auto unkeyed = make_app(with_origins({page}), {}, later);
  later->set_launch_key(std::string(32, 'k'));
  EXPECT_EQ(serve(*unkeyed, make_request("OPTIONS", "/x", {{"origin", page}})).fields.first("access-control-allow-headers"),
            "content-type,x-requested-with,authorization");

  // Origins match byte for byte.
  for (const std::string& origin : {page + "/", std::string("HTTP://127.0.0.1:5173"), std::string("http://127.0.0.1:5174"),
                                    std::string(" ") + page}) {
    // The near misses are a trailing slash, an upper-case scheme, another port and a leading
    // space. Both a preflight and a plain request are tried, since each is answered by its own
    // path through the CORS layer.
    for (const std::string_view method : {"OPTIONS", "GET"}) {
      const http::Response other = serve(*keyed, make_request(std::string(method), "/health", {{"origin", origin}}));
      EXPECT_FALSE(other.fields.contains("access-control-allow-origin")) << origin;
      // The credentials header is sent even to an origin that is not listed. Without the
      // allow-origin header beside it, a browser still keeps the answer from the page.
      EXPECT_EQ(other.fields.first("access-control-allow-credentials"), "true");
    }
  }
  const http::Response tauri = serve(*keyed, make_request("GET", "/health", {{"origin", "tauri://localhost"}}));
  EXPECT_EQ(tauri.fields.first("access-control-allow-origin"), "tauri://localhost");
  // The desktop's pages read a history page's cursor across origins; other servers expose the tag alone.
  EXPECT_EQ(tauri.fields.first("access-control-expose-headers"), "etag,x-next-cursor");
  EXPECT_EQ(serve(*unkeyed, make_request("GET", "/health", {{"origin", page}})).fields.first("access-control-expose-headers"),
            "etag");
}

TEST(App, CorsWithoutAllowListAllowsNothing) {
  // A launch key is present, so the missing headers follow from the empty allow-list alone.
  const auto app = make_app(default_server_settings(), {}, desktop_with_key());
  for (const std::string_view method : {"OPTIONS", "GET"}) {
    const http::Response r = serve(*app, make_request(std::string(method), "/health", {{"origin", "http://a.test"}}));
    EXPECT_EQ(r.status, 200);
    for (const std::string_view name : {"access-control-allow-origin", "access-control-allow-methods",
                                        "access-control-allow-credentials", "access-control-allow-headers",
                                        "access-control-expose-headers"})
      EXPECT_FALSE(r.fields.contains(name)) << method << " " << name;
  }
  // Without an origin, OPTIONS is still answered with an empty body and not with the health
  // route's "ok".
  EXPECT_EQ(serve(*app, make_request("OPTIONS", "/health")).body, "");
}

TEST(App, OriginsThatAreNoHeaderValueAreSkippedAndAStarStopsTheBuild) {
  // The line feed makes the first origin impossible as a header value, so it is dropped and the
  // build goes on. The empty string is a valid header value and stays, in its place after the good
  // origin.
  const auto app = make_app(with_origins({"http://bad\n.test", "http://good.test", ""}));
  EXPECT_EQ(app->cors().origins, (std::vector<std::string>{"http://good.test", ""}));
  const http::Response r = serve(*app, make_request("GET", "/health", {{"origin", "http://good.test"}}));
  EXPECT_EQ(r.fields.first("access-control-allow-origin"), "http://good.test");

  // A star is refused even beside a named origin. build_app is called directly because the test
  // needs the error it returns.
  auto star = build_app({std::make_shared<const ServerSettings>(with_origins({"http://good.test", "*"})), nullptr, {}});
  ASSERT_FALSE(star);
  EXPECT_EQ(star.error(),
            "allowed_origins may not hold \"*\": credentials are allowed, so every allowed origin must be named");
}

TEST(App, GuardsRefuseBeforeTheRoutes) {
  ServerSettings settings = with_origins({"http://a.test"});
  settings.front_door_id = "fd";
  const auto app = make_app(settings, test::probe_handlers(), test::keyed_desktop());
  // The front door check comes first of all: it refuses even a preflight to the health path, and
  // the missing vary header shows that the CORS layer was not reached.
  const http::Response door = serve(*app, make_request("OPTIONS", "/health"));
  EXPECT_EQ(door.status, 403);
  EXPECT_EQ(door.body, R"({"error":"forbidden","message":"requests must come through the site's front door"})");
  EXPECT_FALSE(door.fields.contains("vary"));
  // With the front door's id the request gets as far as the write check. It carries no launch key
  // either, yet the answer names the missing x-requested-with. The allow-origin header is present,
  // so the page can read why it was refused.
  const http::Response write =
      serve(*app, make_request("PUT", "/v1/groups/1", {{"x-azure-fdid", "fd"}, {"origin", "http://a.test"}}));
  EXPECT_EQ(write.status, 403);
  EXPECT_EQ(write.body, R"({"error":"origin","message":"browser writes must send x-requested-with: qzd"})");
  EXPECT_EQ(write.fields.first("access-control-allow-origin"), "http://a.test");
  // With the id, the x-requested-with header and the launch key all present, the same write
  // reaches its handler.
  const http::Response passed = serve(*app, make_request("PUT", "/v1/groups/1", {{"x-azure-fdid", "fd"},
                                                                                 {"origin", "http://a.test"},
                                                                                 {"x-requested-with", "qzd"},
                                                                                 test::kLaunchKeyHeader}));
  EXPECT_EQ(passed.status, 200);
}

TEST(App, TracingRecordsTheRequestLineAndNoHeader) {
  RouteHandlers handlers;
  // This handler returns a 500 of its own and the next one throws. Both must leave the same three
  // events.
  handlers.emplace(RouteKey{Method::Get, "/storage"}, [](RouteRequest&) -> boost::asio::awaitable<http::Response> {
    co_return api_error_response(ApiError{500, "internal", "store: down", {}});
  });
  // The co_return after the throw is never reached, but it makes the lambda a coroutine. Without
  // it the exception would leave the call itself instead of the awaited result.
  handlers.emplace(RouteKey{Method::Get, "/workspace"}, [](RouteRequest&) -> boost::asio::awaitable<http::Response> {
    throw std::runtime_error("boom");
    co_return http::empty_response(200);
  });
  const auto app = make_app(default_server_settings(), handlers, test::keyed_desktop());
  // The capture has to exist before the first request is served, and it stays in place until the
  // events are read below.
  core::trace::test::CaptureEvents capture;
  // The query is part of the traced uri, while the cookie and the launch key are headers and must
  // not show up in any event.
  const http::Response failed = serve(*app, make_request("GET", "/v1/storage?owner=4", {test::kLaunchKeyHeader,
                                                                                       {"cookie", "lle_dvicqh=c00kie"}}));
  EXPECT_EQ(failed.status, 500);
  const http::Response thrown = serve(*app, make_request("GET", "/v1/workspace", {test::kLaunchKeyHeader}));
  EXPECT_EQ(thrown.status, 500);
  EXPECT_EQ(thrown.body, R"({"error":"internal","message":"the route's handler failed: boom"})");
  // A preflight leaves no event at all: the expected list goes straight from the workspace request
  // to the narrowed one.
  serve(*app, make_request("OPTIONS", "/v1/storage", {test::kLaunchKeyHeader}));
  // A 403 is traced as started and finished only. The "response failed" event follows the 500
  // answers alone.
  const http::Response narrowed = serve(*app, make_request("GET", "/v1/storage", {test::kLaunchKeyHeader,
                                                                                 {"x-qvr-ask", "askheader"},
                                                                                 {"x-qvr-writeback", "wbheader"}}));
  EXPECT_EQ(narrowed.status, 403);

  std::vector<std::string> seen;
  for (const auto& e : capture.events()) {
    // Events from other targets are skipped, so tracing added elsewhere does not disturb the exact
    // comparison below.
    if (e.target != "tabrix_api::http") continue;
    std::string line = e.message;
    // Names and values lie in two lists matched by index. The latency differs from run to run, so
    // its name is kept and its number left out. Any other value that is not text must be an
    // unsigned 64-bit number, or std::get throws.
    for (std::size_t i = 0; i < e.values.size(); ++i) {
      line += " " + e.fields[i] + "=";
      if (const auto* text = std::get_if<std::string>(&e.values[i]))
        line += *text;
      else if (e.fields[i] != "latency_ms")
        line += std::to_string(std::get<std::uint64_t>(e.values[i]));
    }
    // The search runs over the joined line, so a secret is found whether it sits in the message or
    // in a text field.
    for (const std::string_view leaked : {test::kLaunchKey, std::string_view("c00kie"), std::string_view("askheader"),
                                          std::string_view("wbheader")})
      EXPECT_EQ(line.find(leaked), std::string::npos) << line;
    seen.push_back(line);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "started processing request method=GET uri=/v1/storage?owner=4 version=HTTP/1.1",
                      "finished processing request method=GET uri=/v1/storage?owner=4 version=HTTP/1.1 status=500 "
                      "latency_ms=",
                      "response failed method=GET uri=/v1/storage?owner=4 version=HTTP/1.1 classification=Status "
                      "code: 500 Internal Server Error latency_ms=",
                      "started processing request method=GET uri=/v1/workspace version=HTTP/1.1",
                      "finished processing request method=GET uri=/v1/workspace version=HTTP/1.1 status=500 latency_ms=",
                      "response failed method=GET uri=/v1/workspace version=HTTP/1.1 classification=Status code: 500 "
                      "Internal Server Error latency_ms=",
                      "started processing request method=GET uri=/v1/storage version=HTTP/1.1",
                      "finished processing request method=GET uri=/v1/storage version=HTTP/1.1 status=403 latency_ms="}));
}

TEST(App, EachHandlerCallGetsAFreshReadScope) {
  // Holding the cells keeps both alive until the end. If the first were freed, the second could be
  // given the same address and the comparison of pointers would mean nothing.
  std::vector<std::shared_ptr<engine::ReaderCell>> cells;
  RouteHandlers handlers;
  handlers.emplace(RouteKey{Method::Get, "/workspace"}, [&](RouteRequest& request) -> boost::asio::awaitable<http::Response> {
    EXPECT_EQ(request.scope.live_depth, 0u);
    // The route layer filled the request's own cell with the person the launch key acts as.
    EXPECT_TRUE(request.scope.reader->get() && request.scope.reader->get()->user_id == 1);
    // The cell takes a principal once; a second attempt reports false, so a handler cannot change
    // who the request reads as.
    EXPECT_FALSE(request.scope.reader->set_once(std::make_shared<const core::Principal>()));
    cells.push_back(request.scope.reader);
    // The handler sees the path without its "/v1" prefix, the same form the route was registered
    // under.
    EXPECT_EQ(request.path, "/workspace");
    co_return http::empty_response(204);
  });
  const auto app = make_app(default_server_settings(), handlers, test::keyed_desktop());
  serve(*app, make_request("GET", "/v1/workspace", {test::kLaunchKeyHeader}));
  serve(*app, make_request("GET", "/v1/workspace", {test::kLaunchKeyHeader}));
  // The checks inside the handler count only if it ran, so the number of cells shows that both
  // requests reached it.
  ASSERT_EQ(cells.size(), 2u);
  EXPECT_NE(cells[0], cells[1]);
}

}  // namespace
}  // namespace tabrix::api
