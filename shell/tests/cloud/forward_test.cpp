/*
 * Feeds requests and addresses built in memory to the cloud proxy's helper functions and compares
 * their answers, with no network traffic. The caller check yields either the page origin it
 * accepted, if there was one, or a finished refusal. That origin is what the CORS step takes to
 * mark an answer as readable by the page, and the not-available answer runs through both. The
 * later tests turn a mode into base addresses, derive loopback pins from such addresses, and start
 * the server on a listener that cannot accept. The caller tests share a state with one launch key
 * and two page origins.
 */
#include "cloud/forward.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud/cloud_proxy.hpp"
#include "tabrix-api/http/server.hpp"
#include "tabrix-testing/trace_capture.hpp"

namespace qvr::shell::cloud {
namespace {

namespace http = tabrix::api::http;

// The last letter is f, which is %66 when percent-encoded; the case with an encoded key relies on
// that.
constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kPage = "http://qvr.localhost";

// Passing an empty string gives a state without a launch key. Origins are listed as whole texts,
// since the check compares them exactly, including letter case and a trailing slash.
std::unique_ptr<CloudProxyState> proxy_state(std::string key = std::string(kKey)) {
  auto state = std::make_unique<CloudProxyState>();
  state->launch_key = std::move(key);
  state->allowed_origins = {std::string(kPage), "qvr://localhost"};
  return state;
}

http::Request request(std::string method, std::string target, std::vector<http::Field> fields) {
  http::Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  for (auto& field : fields) r.fields.add(field.name, std::move(field.value));
  return r;
}

// The result is a view and not a copy, so the answer has to stay alive while it is used.
std::optional<std::string_view> field(const http::Response& answer, std::string_view name) {
  return answer.fields.first(name);
}

struct CallerCase {
  std::string_view what;
  std::string method;
  std::string target;
  std::vector<http::Field> fields;
  /// 0: accepted with `origin`; else the refusal's status and body.
  unsigned status = 0;
  std::string_view body;
  // On acceptance this is the origin the check must return. On a refusal it matters only together
  // with cors, which must not be true while this is empty, because the test then dereferences it.
  std::optional<std::string> origin;
  /// The refusal carries CORS headers for `origin`.
  bool cors = false;
};

TEST(CheckLocalCaller, TakesTheOriginFirstThenTheKeyFromItsHeaderOrTheQuery) {
  const std::string key(kKey);
  const std::string page(kPage);
  // A foreign origin is refused with 403 even when the key is right, and a preflight passes
  // without a key. A key header, even an empty or wrong one, hides the key in the query. A header
  // value with a control byte or a byte past ASCII counts as absent, so the query is used; a tab
  // does not have that effect. The query key is compared undecoded, by its exact name, and only
  // its first piece counts.
  const CallerCase cases[] = {
      {"the key in its header, no origin", "GET", "/api/x", {{"x-qvr-key", key}}, 0, "", std::nullopt},
      {"the key in its header from a page", "GET", "/api/x", {{"x-qvr-key", key}, {"origin", page}}, 0, "", page},
      {"the second page origin", "POST", "/api/x", {{"x-qvr-key", key}, {"origin", "qvr://localhost"}}, 0, "",
       "qvr://localhost"},
      {"the key alone in the query", "GET", "/api/x?qvr_key=" + key, {}, 0, "", std::nullopt},
      {"the key among other pieces", "GET", "/api/x?x=1&qvr_key=" + key + "&&y=2", {}, 0, "", std::nullopt},
      {"a foreign origin with the right key", "GET", "/api/x", {{"x-qvr-key", key}, {"origin", "http://evil.example"}},
       403, "origin not allowed", std::nullopt},
      {"an empty origin", "GET", "/api/x", {{"x-qvr-key", key}, {"origin", ""}}, 403, "origin not allowed",
       std::nullopt},
      {"an origin in other letter case", "GET", "/api/x", {{"x-qvr-key", key}, {"origin", "http://QVR.localhost"}},
       403, "origin not allowed", std::nullopt},
      {"an origin with a trailing slash", "GET", "/api/x", {{"x-qvr-key", key}, {"origin", page + "/"}}, 403,
       "origin not allowed", std::nullopt},
      {"an origin holding a byte past ASCII is no origin", "GET", "/api/x",
       {{"x-qvr-key", key}, {"origin", "http://qvr.localhost\xc3\xa9"}}, 0, "", std::nullopt},
      {"a preflight from a page needs no key", "OPTIONS", "/api/x", {{"origin", page}}, 0, "", page},
      {"a preflight without an origin", "OPTIONS", "/api/x", {}, 0, "", std::nullopt},
      {"a preflight from elsewhere", "OPTIONS", "/api/x", {{"origin", "http://evil.example"}}, 403,
       "origin not allowed", std::nullopt},
      {"no key at all", "GET", "/api/x", {{"origin", page}}, 401, "missing launch key", page, true},
      {"no key and no origin", "GET", "/api/x", {}, 401, "missing launch key", std::nullopt},
      {"a wrong header wins over the right query", "GET", "/api/x?qvr_key=" + key,
       {{"x-qvr-key", "wrong"}, {"origin", page}}, 401, "missing launch key", page, true},
      {"an empty header wins over the right query", "GET", "/api/x?qvr_key=" + key, {{"x-qvr-key", ""}}, 401,
       "missing launch key", std::nullopt},
      {"a header with a byte past ASCII falls back to the query", "GET", "/api/x?qvr_key=" + key,
       {{"x-qvr-key", key + "\xe9"}}, 0, "", std::nullopt},
      {"a header with a control byte falls back to the query", "GET", "/api/x?qvr_key=" + key,
       {{"x-qvr-key", "\x01"}}, 0, "", std::nullopt},
      {"a tab is a printable header byte", "GET", "/api/x?qvr_key=" + key, {{"x-qvr-key", key + "\t"}}, 401,
       "missing launch key", std::nullopt},
      {"a percent-encoded key", "GET", "/api/x?qvr_key=" + key.substr(0, 31) + "%66", {}, 401, "missing launch key",
       std::nullopt},
      {"only the first key piece counts", "GET", "/api/x?qvr_key=wrong&qvr_key=" + key, {}, 401,
       "missing launch key", std::nullopt},
      {"the key name in capitals", "GET", "/api/x?QVR_KEY=" + key, {}, 401, "missing launch key", std::nullopt},
      {"the key short of its last byte", "GET", "/api/x", {{"x-qvr-key", key.substr(0, 31)}}, 401,
       "missing launch key", std::nullopt},
      {"the key and one byte more", "GET", "/api/x", {{"x-qvr-key", key + "f"}}, 401, "missing launch key",
       std::nullopt},
      {"the key with its first byte changed", "GET", "/api/x", {{"x-qvr-key", "1" + key.substr(1)}}, 401,
       "missing launch key", std::nullopt},
  };
  const auto state = proxy_state();
  for (const CallerCase& c : cases) {
    SCOPED_TRACE(c.what);
    LocalCaller caller = check_local_caller(*state, request(c.method, c.target, c.fields));
    if (c.status == 0) {
      ASSERT_TRUE(caller.has_value()) << caller.error().status << " " << caller.error().body;
      EXPECT_EQ(*caller, c.origin);
      // Accepted cases end here, because the checks below read the refusal, which exists only when
      // there is no value.
      continue;
    }
    ASSERT_FALSE(caller.has_value());
    EXPECT_EQ(caller.error().status, c.status);
    EXPECT_EQ(caller.error().body, c.body);
    EXPECT_EQ(field(caller.error(), "content-type"), http::kPlainText);
    // A missing key from an allowed page is refused with CORS headers, so the page can read the
    // 401. Refusals of a foreign origin, or without any origin, carry neither this header nor
    // vary.
    EXPECT_EQ(field(caller.error(), "access-control-allow-origin"),
              c.cors ? std::optional<std::string_view>(*c.origin) : std::nullopt);
    EXPECT_EQ(field(caller.error(), "vary"), c.cors ? std::optional<std::string_view>("origin") : std::nullopt);
  }
}

TEST(CheckLocalCaller, AStateWithoutAKeyLetsNoEmptyKeyIn) {
  const auto state = proxy_state("");
  // Both requests send an empty header, and the first an empty query key as well. A plain
  // comparison would find these equal to the empty launch key, so the state without a key must
  // refuse them explicitly.
  for (const std::string_view target : {"/api/x?qvr_key=", "/api/x"}) {
    LocalCaller caller = check_local_caller(*state, request("GET", std::string(target), {{"x-qvr-key", ""}}));
    ASSERT_FALSE(caller.has_value()) << target;
    EXPECT_EQ(caller.error().status, 401);
  }
}

TEST(ForwardedQuery, DropsEmptyAndKeyPiecesAndKeepsTheRestByteForByte) {
  // The query is split at each ampersand, and a piece is dropped when it is empty or begins with
  // qvr_key= in exactly these letters. So x=1&qvr_key=K&&y=2 has four pieces, of which two remain.
  // The bare name without an equals sign stays, as does x=qvr_key=K, where the name is only part
  // of a value. Nothing is decoded, so even the malformed %zz passes unchanged.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"x=1&qvr_key=K&&y=2", "x=1&y=2"},
      {"qvr_key=K", ""},
      {"", ""},
      {"&&&", ""},
      {"qvr_key=a&qvr_key=b", ""},
      {"qvr_key", "qvr_key"},
      {"QVR_KEY=K&x", "QVR_KEY=K&x"},
      {"a=%2F&b=%zz&c=+&d", "a=%2F&b=%zz&c=+&d"},
      {"&x=qvr_key=K&", "x=qvr_key=K"},
      {"=&=x", "=&=x"},
  };
  for (const auto& [query, forwarded] : cases) EXPECT_EQ(forwarded_query(query), forwarded) << query;
}

TEST(WithCors, ReplacesEarlierValuesAndLeavesAnAnswerWithoutOriginAlone) {
  http::Response answer = http::text_response(200, "application/json", "{}");
  answer.fields.add("vary", "accept");
  answer.fields.add("vary", "accept-encoding");
  answer.fields.add("access-control-allow-origin", "*");
  http::Response untouched = with_cors(std::move(answer), std::nullopt);
  // The content type and the three fields added above make four, so without an origin nothing was
  // added, merged or removed.
  EXPECT_EQ(untouched.fields.size(), 4u);

  http::Response cors = with_cors(std::move(untouched), std::string(kPage));
  std::vector<http::Field> fields(cors.fields.begin(), cors.fields.end());
  // The two vary values collapse into the single value origin, and the star gives way to the
  // page's origin. The content type is not touched.
  const std::vector<http::Field> expected{{"content-type", "application/json"},
                                          {"vary", "origin"},
                                          {"access-control-allow-origin", std::string(kPage)},
                                          {"access-control-expose-headers", "*"}};
  EXPECT_EQ(fields, expected);
}

TEST(NotAvailableAnswer, ChecksTheCallerFirst) {
  const auto state = proxy_state();
  // The page is allowed but sends no key, so it gets the 401 and does not reach the 503.
  const http::Response refused = not_available_answer(*state, request("GET", "/report/x", {{"origin", std::string(kPage)}}));
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "missing launch key");

  const http::Response answer = not_available_answer(
      *state, request("GET", "/report/x", {{"origin", std::string(kPage)}, {"x-qvr-key", std::string(kKey)}}));
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.body, "Not available in this version of the app: it works with the reports on this computer.");
  // The 503 carries the page's origin too; without it a browser would keep the text from the page.
  EXPECT_EQ(field(answer, "access-control-allow-origin"), kPage);
}

TEST(CloudBases, TheReportBasesAreEmptyWhileTheModeIsOff) {
  // The mode is compared after trimming and without regard to letter case. A space inside the word
  // is not removed, so "of f" does not switch the reports off, and neither does an empty mode.
  const std::pair<std::string_view, bool> modes[] = {{"off", true}, {" OFF\t", true}, {"Off", true},
                                                     {"on", false}, {"", false},      {"of f", false}};
  for (const auto& [mode, off] : modes) {
    const qvr::shell::cloud::CloudBases bases = default_cloud_bases(mode);
    EXPECT_EQ(bases.report_base.empty(), off) << mode;
    EXPECT_EQ(bases.report_ws.empty(), off) << mode;
    EXPECT_EQ(bases.api_base, "https://api.quorvia.invalid/api/");
    EXPECT_EQ(bases.site_origin, "https://www.quorvia.invalid");
  }
  // Called without an argument the report base is empty, unlike the call with an empty mode above.
  EXPECT_EQ(default_cloud_bases().report_base, "");
}

TEST(CloudLoopbackPins, PinsEachLoopbackHostOfTheThreeBasesOnce) {
  // Pins come out sorted and without repeats: b.localhost is in the first base, yet a.localhost
  // leads. Letters are lowered but a trailing dot stays, as in "localhost.". Only localhost itself
  // or a name ending in .localhost counts, so mylocalhost and localhost.example give nothing, nor
  // does the address 127.0.0.1. A base that is not a URL is passed over without losing the others.
  struct Case {
    qvr::shell::cloud::CloudBases bases;
    std::vector<std::string> pins;
  } cases[] = {
      {{"https://api.quorvia.localhost:8080/api/", "https://reports.quorvia.localhost:8080/v1/",
        "wss://reports.quorvia.localhost:8080/v1/ws", "https://www.quorvia.localhost"},
       {"api.quorvia.localhost", "reports.quorvia.localhost"}},
      {{"https://LOCALHOST./api/", "", "", "https://localhost"}, {"localhost."}},
      {{"https://api.quorvia.invalid/api/", "https://reports.quorvia.invalid/v1/",
        "wss://reports.quorvia.invalid/v1/ws", ""},
       {}},
      // The site origin is never called by the client, so it is never pinned.
      {{"https://b.localhost/api/", "not a url", "wss://a.localhost/v1/ws", "https://c.localhost"},
       {"a.localhost", "b.localhost"}},
      {{"https://localhost.example/api/", "https://mylocalhost/v1/", "", ""}, {}},
      {{"https://127.0.0.1:9/api/", "", "", ""}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(cloud_loopback_pins(c.bases), c.pins) << c.bases.api_base;
}

TEST(RunCloudProxyServer, AListenerThatCannotServeIsLoggedAsTheProxyStopping) {
  // Has to exist before the server is started, or the event would be missed.
  tabrix::core::trace::test::CaptureEvents capture;
  boost::asio::io_context io;
  // Constructed but never opened, so there is no socket to accept on.
  boost::asio::ip::tcp::acceptor closed(io);
  const auto state = std::shared_ptr<const CloudProxyState>(proxy_state());
  // The failure is reported by a null result and a log event, not by an exception.
  EXPECT_EQ(run_cloud_proxy_server(std::move(closed), make_cloud_proxy_handler(state)), nullptr);
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, tabrix::core::trace::Level::Error);
  EXPECT_EQ(events[0].target, "quorvia_desktop::cloud");
  EXPECT_EQ(events[0].message, "the cloud proxy stopped");
  // The event carries a single field, error; its text is not compared.
  EXPECT_EQ(events[0].fields, std::vector<std::string>{"error"});
}

}  // namespace
}  // namespace qvr::shell::cloud
