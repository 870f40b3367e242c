// Authentication with tokens that Node signed: the order of its rules (the launch key before any
// token, typed tokens before the session, the embed path's origin rule), the bearer session
// setting, the throttled trust-blob read on an unknown key (a counting store, the manual clock),
// and the same credentials over the real listener as Python's http.client sends them.

#include "tabrix-api/credentials/request_credentials.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "credentials/credential_fixture.hpp"
#include "routes/route_check.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-testing/trace_capture.hpp"

namespace tabrix::api {
namespace {

using test::make_request;

// Each test changes settings, state or handlers first and then builds its App from `world`. The
// route under test normally runs a probe that answers "reached" with the credential kind and
// reader it was given, so one string shows both the decision and who the request acts for.
class RequestCredentials : public test::CredentialTest {
 protected:
  // Runs one request through the whole App and flattens the answer to text: a 200 shows as its
  // bare body, anything else as the status, a space and the body. The fields are views, so a
  // string built inside a call's braces is usable here because it lives until that full expression
  // ends.
  std::string served(const App& app, std::string method, std::string target,
                     std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
    return test::shown(test::serve(app, make_request(std::move(method), std::move(target), fields)));
  }
  const std::string key = "Bearer " + std::string(test::kLaunchKey);
};

// The answer when neither the header nor the cookie yields a session. Rows that expect it show a
// credential being passed over as if absent, not refused as invalid.
const std::string kNoSession = R"(401 {"error":"missing","message":"no report session (cookie) or token"})";

TEST_F(RequestCredentials, TheFirstRuleThatAppliesDecides) {
  const auto app = world->app();
  const std::string person = token("person");
  const std::string link_cookie = "lle_dvicqh=" + token("link");
  const std::string person_cookie = "lle_dvicqh=" + token("person");
  const std::string ask = test::ask_header_of_7();
  const std::string writeback = test::writeback_header_of_7();
  const std::string bearer_person = "Bearer " + person;
  const std::string lower_bearer = "bearer " + person;
  const std::string upper_bearer = "BEARER " + person;
  // Two spaces after the scheme and a trailing space and tab: the value has to be trimmed on both
  // sides before it can equal the launch key.
  const std::string spaced_key = "Bearer  " + std::string(test::kLaunchKey) + " \t";
  // The embed token is accepted as a bearer token elsewhere in these tests. In the cookie it is
  // judged as a report token, and the refusal names its real type.
  const std::string embed_cookie = "lle_dvicqh=" + token("embed");
  const std::string ask_delegation = "Bearer " + token("ask delegation");
  const std::string writeback_delegation = "Bearer " + token("writeback delegation");
  // One control byte at the end spoils the whole header value. The row expects a 403, so the
  // spoiled header still counts as present and narrows the request instead of leaving the full
  // launch key in force.
  const std::string ask_with_control = ask + "\x01";
  const std::string other_cookie = "session=" + person;
  const struct {
    std::string_view what;
    std::string target;
    // These views must point at the named strings above. The rows outlive the expression that
    // builds them, so a string concatenated inside a row would already be destroyed when the loop
    // reads it.
    std::vector<std::pair<std::string_view, std::string_view>> fields;
    std::string shown;
  } rows[] = {
      {"a bearer report token", "/v1/reports/7", {{"authorization", bearer_person}}, "reached kind=0 reader=42"},
      {"the scheme in lower case", "/v1/reports/7", {{"authorization", lower_bearer}}, "reached kind=0 reader=42"},
      {"the scheme in capitals is no bearer token", "/v1/reports/7", {{"authorization", upper_bearer}}, kNoSession},
      {"then the cookie decides", "/v1/reports/7", {{"authorization", upper_bearer}, {"cookie", link_cookie}},
       "reached kind=1 reader=0"},
      {"an empty bearer token is none", "/v1/reports/7", {{"authorization", "Bearer   "}, {"cookie", link_cookie}},
       "reached kind=1 reader=0"},
      {"the launch key trimmed", "/v1/reports/7", {{"authorization", spaced_key}}, "reached kind=3 reader=1"},
      {"the launch key over a session cookie", "/v1/workspace", {{"authorization", key}, {"cookie", person_cookie}},
       "reached kind=3 reader=1"},
      {"both narrowing headers: a local Ask", "/v1/query?owner=7",
       {{"authorization", key}, {"x-qvr-ask", ask}, {"x-qvr-writeback", writeback}, {"x-requested-with", "qzd"}},
       "reached kind=4 reader=1"},
      {"a narrowing header that is not visible ASCII reads as empty", "/v1/query?owner=7",
       {{"authorization", key}, {"x-qvr-ask", ask_with_control}, {"x-requested-with", "qzd"}},
       R"(403 {"error":"delegation","message":"the local Ask scope doesn't read","code":"delegation"})"},
      {"an Ask delegation", "/v1/query?owner=7", {{"authorization", ask_delegation}},
       "403 {\"error\":\"delegation\",\"message\":\"an Ask Quorvia token is accepted only on the internal listener "
       "(/internal/v1/\u2026)\",\"code\":\"delegation\"}"},
      {"a write-back delegation", "/v1/datasets/7/writeback/run?owner=7", {{"authorization", writeback_delegation}},
       "403 {\"error\":\"writeback\",\"message\":\"a write-back delegation is accepted only on the internal listener "
       "(/internal/v1/\u2026)\",\"code\":\"writeback\"}"},
      {"a refusal does not reach a route that authenticates itself", "/v1/ws", {{"authorization", ask_delegation}},
       "reached kind=none reader=none"},
      {"a cookie is always a report session", "/v1/reports/7", {{"cookie", embed_cookie}},
       R"(401 {"error":"invalid","message":"invalid token: a 'embed' token is not a report token"})"},
      {"a cookie of another name", "/v1/reports/7", {{"cookie", other_cookie}}, kNoSession},
  };
  for (const auto& row : rows) {
    http::Request request = make_request("GET", row.target);
    // The query and write-back routes in these rows are POST routes. With GET the request would
    // not arrive at the route whose credential rule the row is about.
    if (row.target.starts_with("/v1/query") || row.target.find("writeback") != std::string::npos) request.method = "POST";
    for (const auto& [name, value] : row.fields) request.fields.add(name, std::string(value));
    // The status and the exact body are compared together, so a request refused for another reason
    // than the row's fails even if the status is the same.
    EXPECT_EQ(test::shown(test::serve(*app, request)), row.shown) << row.what;
  }
}

TEST_F(RequestCredentials, ALaunchKeyWithoutAPublishedPersonIsNoKey) {
  // This state has the launch key but no person, so there is nobody the key could act for.
  auto unpublished = std::make_shared<DesktopState>();
  unpublished->set_launch_key(std::string(test::kLaunchKey));
  world->desktop = unpublished;
  const auto app = world->app();
  // The key falls through to the token rules and is parsed like any other bearer value, hence a
  // complaint about its three parts and not about the key.
  EXPECT_EQ(served(*app, "GET", "/v1/workspace", {{"authorization", key}}),
            R"(401 {"error":"invalid","message":"malformed token: the token is not three dot-separated parts"})");
}

TEST_F(RequestCredentials, BearerSessionsCanBeSwitchedOff) {
  ServerSettings settings;
  settings.report_session_from_header = false;
  const auto app = world->app(settings);
  const std::string bearer_person = "Bearer " + token("person");
  const std::string bearer_embed = "Bearer " + token("embed");
  const std::string link_cookie = "lle_dvicqh=" + token("link");
  // The token itself is valid, yet the answer is "missing" and not "invalid": with the setting off
  // the header is not considered as a session at all.
  EXPECT_EQ(served(*app, "GET", "/v1/reports/7", {{"authorization", bearer_person}}), kNoSession);
  // Since the header is passed over, the link cookie beside it decides: kind 1 with reader 0, not
  // the person's kind 0 with reader 42.
  EXPECT_EQ(served(*app, "GET", "/v1/reports/7", {{"authorization", bearer_person}, {"cookie", link_cookie}}),
            "reached kind=1 reader=0");
  // The embed path is no session.
  EXPECT_EQ(served(*app, "GET", "/v1/reports/7", {{"authorization", bearer_embed}}), "reached kind=2 reader=42");
}

TEST_F(RequestCredentials, EmbedTokensMustComeFromAnAllowedOrigin) {
  ServerSettings settings;
  // The list entry has no trailing slash while the first request below sends one, so the match
  // must not depend on it.
  settings.allowed_origins = std::vector<std::string>{"http://a.test"};
  const auto app = world->app(settings);
  const std::string embed = "Bearer " + token("embed");
  EXPECT_EQ(served(*app, "GET", "/v1/reports/7", {{"authorization", embed}, {"origin", "http://a.test/"}}),
            "reached kind=2 reader=42");
  EXPECT_EQ(served(*app, "GET", "/v1/reports/7", {{"authorization", embed}, {"origin", "http://b.test"}}),
            R"(403 {"error":"origin","message":"origin 'http://b.test' is not allowed"})");
  // With a list of origins in place, a missing Origin is refused too, and with a different message
  // from that of a wrong one.
  EXPECT_EQ(served(*app, "GET", "/v1/reports/7", {{"authorization", embed}}),
            R"(403 {"error":"origin","message":"requests from a browser origin need an Origin header"})");
  // A person's token is no embed: the origin rule is the browser-write guard's business only.
  EXPECT_EQ(served(*app, "GET", "/v1/reports/7", {{"authorization", "Bearer " + token("person")}}),
            "reached kind=0 reader=42");
}

TEST_F(RequestCredentials, HandlersActForTheDesktopPersonOrItsLocalAsk) {
  RouteHandlers handlers;
  // The key holds the path without "/v1", though requests name "/v1/query". This handler replaces
  // the probe and returns the acting person as JSON, so the test sees exactly whom a handler would
  // act for.
  handlers.emplace(RouteKey{Method::Post, "/query"}, [](RouteRequest& request) -> boost::asio::awaitable<http::Response> {
    auto person = acting_person(request);
    // A credential that has no acting person turns into an ordinary error answer here, which would
    // then fail the text comparison below.
    if (!person) co_return api_error_response(std::move(person.error()));
    co_return http::text_response(200, http::kPlainText, core::json::write_json_text(*person));
  });
  const auto app = world->app(default_server_settings(), handlers);
  const std::string ask = test::ask_header_of_7();
  // With the key alone the person carries no "ask" member, so nothing narrows what it may read.
  EXPECT_EQ(served(*app, "POST", "/v1/query?owner=7", {{"authorization", key}}),
            R"({"userId":1,"name":"You","tenants":[],"memberships":[{"tenantId":7,"role":"owner"}],"iat":0,"exp":0,)"
            R"("jti":""})");
  // The Ask header leaves the person and the membership as they were and adds the "ask" scope. A
  // handler can therefore treat both as user 1 and still find the narrowing in the same object.
  EXPECT_EQ(served(*app, "POST", "/v1/query?owner=7",
                   {{"authorization", key}, {"x-qvr-ask", ask}, {"x-requested-with", "qzd"}}),
            R"({"userId":1,"name":"You","tenants":[],"memberships":[{"tenantId":7,"role":"owner"}],"iat":0,"exp":0,)"
            R"("jti":"","ask":{"zororudId":11,"tenantId":7,"datasets":{},"rowsAllowed":true,"sessionId":null}})");
}

// With a window the page's origins are allowed, and a write without an Origin header is refused:
// a browser always names one. A program that presents the launch key (curl, a script) names none
// and is let through; whatever names an origin, or presents no key, is judged as a browser.
TEST_F(RequestCredentials, AKeyedWriteWithoutAnOriginIsAProgramNotABrowser) {
  RouteHandlers handlers;
  handlers.emplace(RouteKey{Method::Post, "/query"}, [](RouteRequest&) -> boost::asio::awaitable<http::Response> {
    co_return http::text_response(200, http::kPlainText, "reached");
  });
  ServerSettings settings = default_server_settings();
  settings.allowed_origins = std::vector<std::string>{"http://page.test"};
  const auto app = world->app(settings, handlers);
  // The right key with one character appended: a comparison by prefix would let this through, so
  // the row pins an exact match.
  const std::string wrong_key = "Bearer " + std::string(test::kLaunchKey) + "x";
  // Shared by the row without a key and the row with the wrong one. The wrong key gets this 403
  // and not a 401 about a malformed token, so the origin rule answers before the token is judged.
  const std::string need_origin =
      R"(403 {"error":"origin","message":"requests from a browser origin need an Origin header"})";
  // The rows also fix the order of the two browser checks. The foreign page lacks x-requested-with
  // as well but is told about its origin; the missing header is named only once the origin is an
  // allowed one.
  const struct {
    std::string_view what;
    std::vector<std::pair<std::string_view, std::string_view>> fields;
    std::string shown;
  } rows[] = {
      {"the launch key and no origin", {{"authorization", key}}, "reached"},
      {"no key and no origin", {}, need_origin},
      {"another key and no origin", {{"authorization", wrong_key}}, need_origin},
      {"the launch key from a foreign page", {{"authorization", key}, {"origin", "http://evil.test"}},
       R"(403 {"error":"origin","message":"origin 'http://evil.test' is not allowed"})"},
      {"the launch key from the page without x-requested-with",
       {{"authorization", key}, {"origin", "http://page.test"}},
       R"(403 {"error":"origin","message":"browser writes must send x-requested-with: qzd"})"},
      {"the page's own write", {{"authorization", key}, {"origin", "http://page.test"}, {"x-requested-with", "qzd"}},
       "reached"},
  };
  for (const auto& row : rows) {
    http::Request request = make_request("POST", "/v1/query?owner=7");
    for (const auto& [name, value] : row.fields) request.fields.add(name, std::string(value));
    EXPECT_EQ(test::shown(test::serve(*app, request)), row.shown) << row.what;
  }
}

TEST_F(RequestCredentials, AnUnknownKeyReadsTheBlobAtMostOnceInFiveSeconds) {
  const auto app = world->app();
  // Subscribed before the first request, so that a notice sent by any of the steps below would be
  // waiting in this queue.
  auto notices = world->bus.subscribe(world->io.get_executor());
  // Counting starts here, so reads made while the world and the App were set up do not matter.
  world->objects->reads = 0;
  const std::string by_k9 = "Bearer " + token("embed by k9");
  const std::string unknown = R"(401 {"error":"unknownKey","message":"token signed by unknown key 'k9'"})";
  // The first unknown key does cause a read, but the blob does not hold k9 yet, so the request is
  // refused all the same.
  EXPECT_EQ(served(*app, "GET", "/v1/reports/7", {{"authorization", by_k9}}), unknown);
  EXPECT_EQ(world->objects->reads.load(), 1);
  // The issuer publishes the key; within 5 seconds of the last read nobody reads again.
  world->write_blob({"k1", "k9"});
  // One millisecond short of the window that the read above opened.
  world->clock->advance(std::chrono::milliseconds(4'999));
  EXPECT_EQ(served(*app, "GET", "/v1/reports/7", {{"authorization", by_k9}}), unknown);
  EXPECT_EQ(world->objects->reads.load(), 1);
  // A refused request that loaded no key must not make the sockets refresh.
  EXPECT_FALSE(notices.try_recv());
  // 4,999 + 1 = 5,000 ms since the read: the limit itself already counts as open. The refused
  // request one millisecond earlier did not restart the window, or this would still be too early.
  world->clock->advance(std::chrono::milliseconds(1));
  // The request that triggers the read also profits from it: the key is loaded and the token
  // checked again before the answer, so the client need not retry.
  EXPECT_EQ(served(*app, "GET", "/v1/reports/7", {{"authorization", by_k9}}), "reached kind=2 reader=42");
  EXPECT_EQ(world->objects->reads.load(), 2);
  // The new key is announced: every socket is to refresh.
  auto notice = notices.try_recv();
  // Both levels are checked, since the comparison below dereferences twice; ASSERT ends the test
  // here if either is empty.
  ASSERT_TRUE(notice && *notice);
  EXPECT_EQ(**notice, core::BusMsg(core::bus::RefreshAll{}));
  // A known key reads nothing.
  EXPECT_EQ(served(*app, "GET", "/v1/reports/7", {{"authorization", by_k9}}), "reached kind=2 reader=42");
  // The window is still closed at this moment, so the successful answer above must have come from
  // the key already in place.
  EXPECT_EQ(world->objects->reads.load(), 2);
  // A report token's unknown key never reads: only an embed may.
  world->clock->advance(std::chrono::seconds(10));
  // The clock was moved 10 seconds on, so the throttle would permit a read. That the count stays
  // at 2 is therefore due to the cookie, which makes even an embed token a report session.
  EXPECT_EQ(served(*app, "GET", "/v1/reports/7", {{"cookie", "lle_dvicqh=" + token("embed by k8")}}),
            R"(401 {"error":"unknownKey","message":"token signed by unknown key 'k8'"})");
  EXPECT_EQ(world->objects->reads.load(), 2);

  // A failed read is logged; the keys in place stay.
  core::trace::test::CaptureEvents capture;
  world->objects->fail_reads = true;
  // The same token as a bearer is an embed, and the window is open, so this one does try to read.
  // The failure does not surface as a server error: the client gets the same unknown-key refusal.
  EXPECT_EQ(served(*app, "GET", "/v1/reports/7", {{"authorization", "Bearer " + token("embed by k8")}}),
            R"(401 {"error":"unknownKey","message":"token signed by unknown key 'k8'"})");
  // The store counts an attempt even when it fails, which proves that the read was tried.
  EXPECT_EQ(world->objects->reads.load(), 3);
  // Each matching event becomes its message plus its first field. Comparing the whole list also
  // fails on a second warning or a missing one.
  std::vector<std::string> warnings;
  for (const auto& e : capture.events())
    if (e.target == "tabrix_api::auth") warnings.push_back(e.message + " " + e.fields.at(0));
  EXPECT_EQ(warnings, std::vector<std::string>{"trust blob read for a machine credential failed error"});
  world->objects->fail_reads = false;
  // k9 came from the second read and survives the failed third one, so a store outage does not
  // lock out tokens that already worked.
  EXPECT_EQ(served(*app, "GET", "/v1/reports/7", {{"authorization", by_k9}}), "reached kind=2 reader=42");
}

TEST(TrustReloadThrottle, OneCallerEveryFiveSeconds) {
  auto clock = std::make_shared<qvr::platform::ManualClock>();
  TrustReloadThrottle throttle(clock);
  // With no earlier call there is no window to wait for, even though the manual clock has not
  // moved.
  EXPECT_TRUE(throttle.allowed()) << "the first call ever";
  EXPECT_FALSE(throttle.allowed());
  clock->advance(std::chrono::milliseconds(4'999));
  // Still refused at 4,999 ms. If refusals restarted the window, no caller could pass at 5,000 ms
  // below, so only a granted call may set the time.
  EXPECT_FALSE(throttle.allowed());
  clock->advance(std::chrono::milliseconds(1));
  // Callers that ask at once: one of them.
  constexpr int kCallers = 8;
  // Atomic because several threads may add to it at once if the throttle wrongly lets more than
  // one through.
  std::atomic<int> allowed = 0;
  std::barrier start(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i)
    callers.emplace_back([&] {
      // Holds every thread until all eight have started. Without it the early ones could finish
      // before the later ones exist, and the calls would hardly compete.
      start.arrive_and_wait();
      if (throttle.allowed()) ++allowed;
    });
  for (std::thread& t : callers) t.join();
  // The clock stands still during the race, so the window opens for one caller and cannot open
  // again.
  EXPECT_EQ(allowed, 1);
  // Two calls must give the same object, otherwise each user of the process-wide throttle would
  // have a window of its own.
  EXPECT_EQ(process_trust_reload_throttle(), process_trust_reload_throttle());
}

// The same credentials over the real listener.
class ListenerCredentials : public test::CredentialTest {
 protected:
  // The skip returns from SetUp before the base builds its world, and GoogleTest then leaves out
  // the test body.
  void SetUp() override {
    if (!core::test::has_program("python3")) GTEST_SKIP() << "python3 is missing";
    test::CredentialTest::SetUp();
  }

  // One request line for `python_exchanges`.
  static std::string request_line(std::string_view method, std::string_view path,
                                  std::vector<std::pair<std::string, std::string>> headers, int server = 0) {
    // `headers` was taken by value, so its strings can be moved out without touching the caller's
    // list.
    core::json::Object fields;
    for (auto& [name, value] : headers) fields.insert(std::move(name), std::move(value));
    // Compact JSON keeps a request on one line, which the line-based exchange needs. "server" is
    // an index into the port list given to `python_exchanges`, not a port.
    return core::json::to_compact(core::json::Value(core::json::Object{
        {"method", std::string(method)}, {"path", std::string(path)}, {"headers", std::move(fields)}, {"server", server}}));
  }

  // An answer line as the grid shows it: the probe's text without "reached ", or the status and code.
  static std::string brief(const std::string& line) {
    // Expects a JSON array with the status at index 0 and the body text at index 2.
    const auto answer = core::json::parse_value(line);
    const auto& parts = *answer->if_array();
    const std::string status = std::to_string(*parts[0].if_unsigned());
    const std::string body(*parts[2].if_text());
    // For example "reached kind=0 reader=42" becomes "kind=0 reader=42"; cutting by length relies
    // on every 200 here coming from the probe.
    if (status == "200") return body.substr(std::string_view("reached ").size());
    // A refusal's body is JSON itself and is parsed a second time; its "error" member gives cells
    // such as "401 missing".
    const auto error = core::json::parse_value(body);
    return status + " " + std::string(*error->if_object()->find("error")->if_text());
  }
};

TEST_F(ListenerCredentials, OneRoutePerPolicyAgainstEachKind) {
  // Both servers are built from the same world, so one token is valid at either and the setting is
  // the sole difference between them.
  test::LoopbackServer server(world->app());
  ServerSettings no_bearer_sessions;
  no_bearer_sessions.report_session_from_header = false;
  test::LoopbackServer cookie_only(world->app(no_bearer_sessions));

  const std::pair<std::string_view, std::string_view> routes[] = {
      {"GET", "/v1/workspace?owner=7"},
      {"GET", "/v1/reports/7?owner=7"},
      {"GET", "/v1/runs?owner=7"},
      {"GET", "/v1/datasets/7/distinct?owner=7"},
      {"POST", "/v1/query?owner=7"},
      {"GET", "/v1/ws?owner=7"},
      {"PUT", "/v1/datasets/7/writeback/external?owner=7"},
      {"POST", "/v1/datasets/7/writeback/run?owner=7"},
  };
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const Headers key{{"Authorization", "Bearer " + std::string(test::kLaunchKey)}};
  const Headers front_end{{"Authorization", "Bearer " + std::string(test::kLaunchKey)}, {"X-Requested-With", "qzd"}};
  // Takes the list by value and returns the extended copy, so `key` and `front_end` can be reused
  // and calls can be nested to add two headers.
  auto with = [](Headers headers, std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return headers;
  };
  // The order here is the order of the row groups in the grid below; a new entry needs its eight
  // cells at the same place.
  const std::pair<std::string_view, Headers> credentials[] = {
      {"none", {}},
      {"person", {{"Cookie", "lle_dvicqh=" + token("person")}}},
      {"public link", {{"Cookie", "lle_dvicqh=" + token("link")}}},
      {"embed", {{"Authorization", "Bearer " + token("embed")}}},
      {"launch key", key},
      {"local Ask", with(front_end, "X-Qvr-Ask", test::ask_header_of_7())},
      {"local write-back", with(front_end, "X-Qvr-Writeback", test::writeback_header_of_7())},
  };
  // Seven credentials times eight routes give 56 lines, and eight edge cases follow, 64 in all.
  // The answer for credential c on route r is at 8c + r: the launch key (4) on the last route (7)
  // is entry 39, "403 writeback".
  std::vector<std::string> lines;
  for (const auto& [name, headers] : credentials)
    for (const auto& [method, path] : routes) lines.push_back(request_line(method, path, headers));
  // The edges: no bearer sessions on the second server; the launch key over a cookie; both
  // narrowing headers; an expired token on a route that authenticates itself.
  const std::string bearer_person = "Bearer " + token("person");
  lines.push_back(request_line("GET", "/v1/reports/7", {{"Authorization", bearer_person}}, 1));
  lines.push_back(request_line("GET", "/v1/reports/7",
                               {{"Authorization", bearer_person}, {"Cookie", "lle_dvicqh=" + token("link")}}, 1));
  // The same header as two lines earlier, now at server 0, where it does open a session.
  lines.push_back(request_line("GET", "/v1/reports/7", {{"Authorization", bearer_person}}));
  lines.push_back(request_line("GET", "/v1/workspace", with(key, "Cookie", "lle_dvicqh=" + token("person"))));
  lines.push_back(request_line(
      "POST", "/v1/query?owner=7",
      with(with(front_end, "X-Qvr-Ask", test::ask_header_of_7()), "X-Qvr-Writeback", test::writeback_header_of_7())));
  // On this route an expired token in the cookie, or in the header on the next line, is not
  // refused; the handler is reached without a credential. The last line sends the cookie to an
  // ordinary route and gets "401 expired".
  lines.push_back(request_line("GET", "/v1/ws", {{"Cookie", "lle_dvicqh=" + token("person expired")}}));
  lines.push_back(request_line("GET", "/v1/ws", {{"Authorization", "Bearer " + token("person expired")}}));
  lines.push_back(request_line("GET", "/v1/workspace", {{"Cookie", "lle_dvicqh=" + token("person expired")}}));

  // The ports stand in the order of the "server" index: 0 is the usual server, 1 the one without
  // bearer sessions.
  const auto answers = test::python_exchanges({server.port(), cookie_only.port()}, lines);
  ASSERT_TRUE(answers);
  // Cells are matched by position alone, so a lost answer would shift all that follow; stop here
  // instead.
  ASSERT_EQ(answers->size(), lines.size());
  std::vector<std::string> seen;
  for (const std::string& line : *answers) seen.push_back(brief(line));

  // Columns: the eight policies in the order of `routes`.
  const std::vector<std::string> grid = {
      // DEFAULT, REPORT_READERS, LINK_READERS, DATA_READERS, QUERY_CALLERS, SELF, WRITEBACK_SERVICE,
      // WRITEBACK_DELEGATION
      "401 missing", "401 missing", "401 missing", "401 missing", "401 missing", "kind=none reader=none",
      "401 missing", "401 missing",
      // person
      "kind=0 reader=42", "kind=0 reader=42", "kind=0 reader=42", "kind=0 reader=42", "kind=0 reader=42",
      "kind=0 reader=42", "403 writeback", "403 writeback",
      // public link
      "403 forbidden", "kind=1 reader=0", "kind=1 reader=0", "kind=1 reader=0", "403 forbidden", "kind=1 reader=0",
      "403 forbidden", "403 forbidden",
      // embed
      "403 forbidden", "kind=2 reader=42", "403 forbidden", "kind=2 reader=42", "403 forbidden", "kind=2 reader=42",
      "403 forbidden", "403 forbidden",
      // launch key
      "kind=3 reader=1", "kind=3 reader=1", "kind=3 reader=1", "kind=3 reader=1", "kind=3 reader=1",
      "kind=3 reader=1", "kind=3 reader=1", "403 writeback",
      // local Ask
      "403 delegation", "403 delegation", "403 delegation", "kind=4 reader=1", "kind=4 reader=1", "kind=4 reader=1",
      "403 delegation", "403 delegation",
      // local write-back
      "403 writeback", "403 writeback", "403 writeback", "403 writeback", "403 writeback", "kind=5 reader=1",
      "403 writeback", "kind=5 reader=1",
      // the edges
      "401 missing", "kind=1 reader=0", "kind=0 reader=42", "kind=3 reader=1", "kind=4 reader=1",
      "kind=none reader=none", "kind=none reader=none", "401 expired"};
  EXPECT_EQ(seen, grid);
}

}  // namespace
}  // namespace tabrix::api
