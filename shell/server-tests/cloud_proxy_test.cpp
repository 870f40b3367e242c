// The cloud proxy of the test host against the fake cloud (Node's HTTPS server, no code of ours):
// what the page sends through it, what the fake records of each call, and what comes back, with
// Python's HTTP client as the page.

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "shell/testing/cloud_host.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/host_resolver.hpp"
#include "cloud/cloud_proxy.hpp"
#include "shell/testing/host_process.hpp"
#include "tabrix-api/http/server.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/text/base64url.hpp"
#include "tabrix-testing/fake_cloud.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace qvr::shell::cloud_proxy_test {
namespace {

namespace json = tabrix::core::json;
using tabrix::core::test::FakeCloud;
using tabrix::core::test::FakeCloudRecord;
using tabrix::core::test::TempFolder;
using test::HostProcess;

using test::answer_json;
using test::CloudHost;
using test::kPage;
using test::kSite;
// The tests compare this text with the whole body of a 503, on the report and cell routes and on
// refused socket handshakes alike, so a change of wording in the proxy has to be made here too.
constexpr std::string_view kNotAvailable =
    "Not available in this version of the app: it works with the reports on this computer.";

using Headers = std::vector<std::pair<std::string, std::string>>;

/// Python's http.client as the page: a request per line, [method, path, [[name, value], ...], body
/// in base64], each on a connection of its own; an answer per line, [status, [[lower-case name,
/// value], ...], body in base64, whether the body came whole].
constexpr std::string_view kPageClient = R"(
import base64, http.client, json, sys
lines = open(sys.argv[1]).read().splitlines()
port = int(lines[0])
for line in lines[1:]:
    method, path, headers, body = json.loads(line)
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
    conn.putheader("host", "127.0.0.1:%d" % port)
    data = base64.b64decode(body)
    for name, value in headers:
        conn.putheader(name, value.encode("latin-1") if isinstance(value, str) else value)
    if data or method in ("POST", "PUT", "PATCH"):
        conn.putheader("content-length", str(len(data)))
    conn.endheaders(data if data else None)
    resp = conn.getresponse()
    whole = True
    try:
        got = resp.read()
    except http.client.IncompleteRead as e:
        got, whole = e.partial, False
    print(json.dumps([resp.status, [[k.lower(), v] for k, v in resp.getheaders()], base64.b64encode(got).decode(), whole]))
    conn.close()
)";

// The tables fill this by position as {method, path, headers, body}, so the fields must keep their
// order. The path goes out exactly as written, percent-encoding and dot segments included; that
// lets a case test how the proxy itself reads "%2F%2F" or "..".
struct PageRequest {
  std::string method = "GET";
  std::string path;
  // A list of pairs rather than a map, so a name can be sent twice and in a chosen order. The
  // values travel as JSON text and the client encodes them as Latin-1: the two bytes "\xc3\xa9"
  // written in a case reach the proxy as the single byte 0xE9.
  Headers headers;
  std::string body;
};

// What the page saw of one call. The client lower-cases the header names before printing them, and
// the lookups below compare exactly, so they must be given lower-case names.
struct PageAnswer {
  int status = 0;
  Headers headers;
  std::string body;
  // False when the connection ended before the announced body was complete; `body` then holds the
  // part that did arrive.
  bool whole = false;

  // Returns the values in the order received, one per header line, so that a test can tell one
  // "vary" from two. An absent name gives an empty list.
  [[nodiscard]] std::vector<std::string> all(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& [n, v] : headers)
      if (n == name) values.push_back(v);
    return values;
  }
  // An absent header gives nullopt and an empty one gives an empty string, so a comparison with
  // nullopt proves that the header was not sent.
  [[nodiscard]] std::optional<std::string> first(std::string_view name) const {
    auto values = all(name);
    if (values.empty()) return std::nullopt;
    return values.front();
  }
};

// Builds the array that kPageClient reads from one line; a GET of "/health" with nothing else
// becomes ["GET","/health",[],""]. The order of the four parts must match the unpacking in the
// script.
std::string request_line(const PageRequest& request) {
  std::string line = "[";
  json::write_string(line, request.method);
  line += ',';
  json::write_string(line, request.path);
  line += ",[";
  for (std::size_t i = 0; i < request.headers.size(); ++i) {
    if (i > 0) line += ',';
    line += '[';
    json::write_string(line, request.headers[i].first);
    line += ',';
    json::write_string(line, request.headers[i].second);
    line += ']';
  }
  line += "],";
  // Base64 keeps a body of arbitrary bytes, newlines included, within one line of valid JSON.
  json::write_string(line, tabrix::core::encode_base64(request.body));
  return line + "]";
}

// Runs one Python process that sends the requests strictly one after another, closing each
// connection before the next. The answers come back in the same order, so answers[i] belongs to
// requests[i]. It throws when the client fails or its output does not fit, which ends the test
// instead of letting it compare wrong data.
std::vector<PageAnswer> ask(std::uint16_t port, const std::vector<PageRequest>& requests) {
  std::vector<std::string> lines{std::to_string(port)};
  for (const PageRequest& request : requests) lines.push_back(request_line(request));
  const auto printed = tabrix::core::test::python_output(kPageClient, lines);
  if (!printed) throw std::runtime_error("the page client failed");
  std::vector<PageAnswer> answers;
  // Cuts the output at newlines. After the last line's newline `rest` is empty and the loop ends;
  // a last line without one is parsed whole, because substr with npos takes everything, and the
  // break below then leaves the loop.
  for (std::string_view rest = *printed; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    auto parsed = json::parse_value(rest.substr(0, end));
    // Checks the outer shape alone. The types read further down are those the script's json.dumps
    // call prints, so the two must change together.
    if (!parsed || !parsed->if_array() || parsed->if_array()->size() != 4) throw std::runtime_error("bad answer line");
    const json::Array& a = *parsed->if_array();
    PageAnswer answer;
    answer.status = static_cast<int>(*a[0].if_unsigned());
    for (const json::Value& pair : *a[1].if_array()) {
      const json::Array& both = *pair.if_array();
      answer.headers.emplace_back(std::string(*both[0].if_text()), std::string(*both[1].if_text()));
    }
    answer.body = *tabrix::core::decode_base64(*a[2].if_text());
    answer.whole = *a[3].if_bool();
    answers.push_back(std::move(answer));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  // Callers index the answers by request and take front() without looking at the size, so a short
  // list must not get past this point.
  if (answers.size() != requests.size()) throw std::runtime_error("an answer is missing");
  return answers;
}

// front() has an element here because ask() throws unless it has exactly one answer per request.
PageAnswer ask_one(std::uint16_t port, PageRequest request) { return ask(port, {std::move(request)}).front(); }

// Counts without overlap: "aa" occurs twice in "aaaa", since the search goes on behind each match.
// `what` must not be empty, because the search would then stay at the same place for ever.
std::size_t occurrences(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

/// Waits (polling, at most 10 s) until `done` holds; whether it did.
template <class F>
bool eventually(F done) {
  // The steady clock keeps the limit at ten seconds even if the computer's time is set while the
  // test waits.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    // The deadline is looked at after a failed check, so `done` runs at least once, and once more
    // after the last sleep before the wait is given up.
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// True when either Node's fake or Python is missing. The fixture asks this twice: once to leave
// its pointers null, and again before each test so that the test is skipped before it touches
// them.
bool skip_without_programs() {
  return !FakeCloud::installed() || !tabrix::core::test::has_program("python3");
}

/// One proxy with the report mode on in front of one fake, for the tests that need no restart.
class CloudProxy : public ::testing::Test {
 protected:
  // Starts the fake and the program once for the whole suite. What the program remembers therefore
  // carries over from test to test: cookies in its jar and registered cells. A test that registers
  // cells clears them again at its end.
  static void SetUpTestSuite() {
    if (skip_without_programs()) return;
    fake_ = new FakeCloud();
    folder_ = new TempFolder();
    host_ = new CloudHost(*folder_, folder_->path() / "data", *fake_, "on");
  }
  static void TearDownTestSuite() {
    // Deleted in the reverse of the order they were made in, because the host was built on the
    // folder and the fake. After a skipped setup the pointers are null and the deletes do nothing.
    delete host_;
    delete folder_;
    delete fake_;
    host_ = nullptr;
    folder_ = nullptr;
    fake_ = nullptr;
  }
  void SetUp() override {
    if (skip_without_programs()) GTEST_SKIP() << FakeCloud::missing_message() << " (or python3 is missing)";
    // Empties the fake's list of calls, which all the tests of the suite share, so that a count in
    // one test does not include the calls of another.
    fake_->forget_records();
  }

  // Static because the suite's setup runs before there is a fixture object, and inline so that no
  // separate definition is needed.
  static inline FakeCloud* fake_ = nullptr;
  static inline TempFolder* folder_ = nullptr;
  static inline CloudHost* host_ = nullptr;
};

// One row of the table below. The three optional fields do not treat "unset" alike: an unset
// `body` is not checked at all, while an unset `recorded` or `cors` asserts that the call did not
// reach the fake or that the header is absent. A body that must be empty is therefore written ""
// and not {}.
struct ForwardCase {
  std::string_view what;
  PageRequest request;
  int status;
  /// The answer's body, where the case fixes it.
  std::optional<std::string> body;
  /// The one request the fake recorded ("host path"), or none when nothing may reach it.
  std::optional<std::string> recorded;
  /// The answer's "access-control-allow-origin", or none when it must have none.
  std::optional<std::string> cors;
};

// Sends each row through the proxy and checks both ends: the answer the page gets and the request
// the fake recorded. Checking the fake as well shows that a refused call was stopped in the proxy
// and not merely answered with an error.
TEST_F(CloudProxy, EachCallReachesTheFakeAsTheTableSaysOrNotAtAll) {
  const std::string key = host_->key();
  const std::string page(kPage);
  // Host, port and a space, so that a row can append the expected URL and compare it with "host
  // url" as the fake recorded them.
  const std::string api = "api.quorvia.localhost:" + std::to_string(fake_->port()) + " ";
  const std::string reports = "api.reports.quorvia.localhost:" + std::to_string(fake_->port()) + " ";
  const Headers with_key{{"x-qvr-key", key}, {"origin", page}};
  // Without an origin the proxy still forwards but adds no CORS headers, which is why the rows
  // using this leave `cors` unset.
  const Headers no_origin{{"x-qvr-key", key}};
  // The rest of the path is resolved as a relative reference against the route's base.
  // "/api/../v1/up" leaves the base's "/api/" and arrives as "/v1/up".
  // "/api/%2F%2Fother.example/x" decodes to "//other.example/x", which names another host, and is
  // refused with 403. "/report/items" arrives as "/v1/items", because the report base ends in
  // "/v1/".
  const std::vector<ForwardCase> cases = {
      {"the key and empty pieces leave the query", {"GET", "/api/v1/items?x=1&qvr_key=" + key + "&&y=2", {}, ""},
       200, {}, api + "/api/v1/items?x=1&y=2", {}},
      {"a key-only query leaves no question mark", {"GET", "/api/v1/items?qvr_key=" + key, {}, ""}, 200, {},
       api + "/api/v1/items", {}},
      {"a wrong header with the right query key", {"GET", "/api/v1/items?qvr_key=" + key, {{"x-qvr-key", "nope"}, {"origin", page}}, ""},
       401, "missing launch key", {}, page},
      {"a header past ASCII falls back to the query", {"GET", "/api/v1/items?qvr_key=" + key, {{"x-qvr-key", "k\xc3\xa9y"}}, ""},
       200, {}, api + "/api/v1/items", {}},
      {"a percent-encoded key does not match",
       {"GET", "/api/v1/items?qvr_key=" + key.substr(0, key.size() - 1) + "%" + "41", {}, ""}, 401,
       "missing launch key", {}, {}},
      {"a preflight from the page", {"OPTIONS", "/api/v1/items", {{"origin", page}}, ""}, 204, "", {}, page},
      {"a preflight from elsewhere", {"OPTIONS", "/api/v1/items", {{"origin", "http://evil.example"}}, ""}, 403,
       "origin not allowed", {}, {}},
      {"the right key from a foreign origin", {"GET", "/api/v1/items", {{"x-qvr-key", key}, {"origin", "http://evil.example"}}, ""},
       403, "origin not allowed", {}, {}},
      {"the right key from an empty origin", {"GET", "/api/v1/items", {{"x-qvr-key", key}, {"origin", ""}}, ""}, 403,
       "origin not allowed", {}, {}},
      {"no origin: forwarded, no CORS", {"GET", "/api/v1/items", no_origin, ""}, 200, {}, api + "/api/v1/items", {}},
      {"a HEAD has its head alone", {"HEAD", "/api/v1/items", no_origin, ""}, 200, "", api + "/api/v1/items", {}},
      {"another host by two encoded slashes", {"GET", "/api/%2F%2Fother.example/x", with_key, ""}, 403,
       "host not allowed", {}, {}},
      {"another host by two slashes", {"GET", "/api///other.example/x", with_key, ""}, 403, "host not allowed", {},
       {}},
      {"another port on the same host", {"GET", "/api/%2F%2Fapi.quorvia.localhost:1/x", with_key, ""}, 403,
       "host not allowed", {}, {}},
      {"one level up on the same host", {"GET", "/api/../v1/up", with_key, ""}, 200, {}, api + "/v1/up", page},
      {"a 404 answer passes with its body", {"GET", "/api/v1/x?status=404&body=%7B%22error%22%3A1%7D", with_key, ""},
       404, R"({"error":1})", api + "/api/v1/x?status=404&body=%7B%22error%22%3A1%7D", page},
      {"the cloud's wildcard CORS becomes the page's origin", {"GET", "/api/v1/x?acao=1", with_key, ""}, 200, {},
       api + "/api/v1/x?acao=1", page},
      {"a body streams up", {"POST", "/api/v1/upload", {{"x-qvr-key", key}, {"content-type", "application/octet-stream"}}, std::string(300000, 'u')},
       200, {}, api + "/api/v1/upload", {}},
      {"the report route", {"GET", "/report/items?qvr_key=" + key + "&z=3", {}, ""}, 200, {},
       reports + "/v1/items?z=3", {}},
      {"a path outside the routes", {"GET", "/health", with_key, ""}, 404, "", {}, {}},
      {"the api prefix without its slash", {"GET", "/api", with_key, ""}, 404, "", {}, {}},
      {"a socket route by another method", {"POST", "/ws/report", with_key, ""}, 405, "", {}, {}},
      {"a socket route's prefix alone", {"GET", "/ws/", with_key, ""}, 404, "", {}, {}},
      {"a cell socket route without its cell", {"GET", "/ws/cell//report", with_key, ""}, 404, "", {}, {}},
      {"a path parameter that is not UTF-8", {"GET", "/api/v1/%FF", with_key, ""}, 400, "bad path", {}, {}},
  };
  // One request at a time, so that each record belongs to its case.
  for (const ForwardCase& c : cases) {
    SCOPED_TRACE(c.what);
    fake_->forget_records();
    const PageAnswer answer = ask_one(host_->port(), c.request);
    EXPECT_EQ(answer.status, c.status);
    if (c.body) {
      EXPECT_EQ(answer.body, *c.body);
    }
    // Compares optionals, so a row without `cors` passes only if the header is missing, and an
    // empty header would fail it.
    EXPECT_EQ(answer.first("access-control-allow-origin"), c.cors);
    // "vary: origin" is expected exactly when the CORS header is there, as the answer then depends
    // on the caller's origin and a cache has to keep the answers apart.
    EXPECT_EQ(answer.first("vary"), c.cors ? std::optional<std::string>("origin") : std::nullopt);
    const std::vector<FakeCloudRecord> records = fake_->records();
    if (!c.recorded) {
      // The message reads front() only when the expectation has failed, and the list then has an
      // element.
      EXPECT_TRUE(records.empty()) << records.front().url;
      continue;
    }
    // An assertion and not an expectation: with no record the indexing below would read past the
    // end.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].host + " " + records[0].url, *c.recorded);
    EXPECT_EQ(records[0].method, c.request.method);
    // The upload row makes this 300000, which shows that the whole body passed through and not
    // just its first piece.
    EXPECT_EQ(records[0].body_length, c.request.body.size());
    EXPECT_TRUE(records[0].complete);
  }
}

// A browser sends its preflight without the launch key, so the proxy has to answer this request
// with the page's origin alone.
TEST_F(CloudProxy, APreflightAnswersItsThreeHeadersForThePage) {
  const PageAnswer answer = ask_one(host_->port(), {"OPTIONS", "/report/v1/items", {{"origin", std::string(kPage)}}, ""});
  EXPECT_EQ(answer.status, 204);
  EXPECT_EQ(answer.first("access-control-allow-methods"), "GET, HEAD, POST, PUT, PATCH, DELETE");
  EXPECT_EQ(answer.first("access-control-allow-headers"),
            "content-type, x-requested-with, x-qvr-key, accept, if-match, if-none-match");
  EXPECT_EQ(answer.first("access-control-max-age"), "600");
  EXPECT_EQ(answer.first("access-control-expose-headers"), "*");
  // The proxy answers the preflight itself; the cloud does not hear of it.
  EXPECT_TRUE(fake_->records().empty());
}

// Sends headers the proxy passes on, headers it must drop and a name used twice, then compares
// what the fake recorded. The exact list matters: a header newly let through fails the test just
// as a lost one does.
TEST_F(CloudProxy, TheCloudGetsTheListedHeadersTheSiteOriginAndTheJarsCookiesOnly) {
  const PageAnswer answer = ask_one(
      host_->port(), {"PUT",
                      "/api/v1/items/7",
                      {{"x-qvr-key", host_->key()},
                       {"origin", std::string(kPage)},
                       {"accept", "application/json"},
                       {"accept-language", "fr"},
                       {"if-match", "\"v1\""},
                       {"x-requested-with", "qzd"},
                       {"x-trace", "a"},
                       {"x-trace", "b"},
                       {"cookie", "page=1"},
                       {"authorization", "Bearer page"},
                       {"referer", "http://qvr.localhost/#/x"},
                       {"user-agent", "the page"},
                       {"content-type", "application/json"}},
                      R"({"name":"x"})"});
  ASSERT_EQ(answer.status, 200);
  const std::vector<FakeCloudRecord> records = fake_->records();
  ASSERT_EQ(records.size(), 1u);
  const FakeCloudRecord& r = records[0];
  // Collects the headers in their recorded order and letter case, so that the comparison below
  // also covers order, case and repetition.
  Headers sent;
  for (const auto& [name, value] : r.headers) {
    // What the client adds itself (in its own letter case) is checked on its own below.
    std::string lower = name;
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char holds for bytes past ASCII.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (lower != "host" && lower != "transfer-encoding" && lower != "content-length" && lower != "cookie" &&
        lower != "user-agent")
      sent.emplace_back(name, value);
  }
  const Headers expected{{"accept", "application/json"},  {"accept-language", "fr"}, {"if-match", "\"v1\""},
                         {"x-requested-with", "qzd"},      {"x-trace", "a"},          {"x-trace", "b"},
                         {"content-type", "application/json"}, {"origin", std::string(kSite)},
                         {"referer", std::string(kSite) + "/"}};
  EXPECT_EQ(sent, expected);
  EXPECT_EQ(r.header("user-agent"), "QuorviaDesktop/0.1.0");
  // The page's own cookie must not travel. The jar's cookies may be here, since other tests of the
  // suite share this program, so the test does not ask for an empty header.
  EXPECT_EQ(r.cookie.find("page=1"), std::string::npos);
  EXPECT_FALSE(r.header("authorization"));
  EXPECT_FALSE(r.header("x-qvr-key"));
  // The body {"name":"x"} is 12 bytes long.
  EXPECT_EQ(r.body_length, 12u);
}

TEST_F(CloudProxy, TheCloudsHeadersComeBackButTheWithheldOnes) {
  // The query tells the fake what to answer with: each "header=name:value" becomes a header of its
  // answer. The list mixes headers the page should see with ones the proxy keeps back.
  const std::string path =
      "/api/v1/x?length=1&type=text/csv&header=x-extra:1&header=vary:accept&header=strict-transport-security:max-age=1"
      "&header=access-control-allow-credentials:true&header=keep-alive:timeout=5&header=etag:%22e%22&acao=1";
  const PageAnswer answer =
      ask_one(host_->port(), {"GET", path, {{"x-qvr-key", host_->key()}, {"origin", std::string(kPage)}}, ""});
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.first("content-type"), "text/csv");
  EXPECT_EQ(answer.first("x-extra"), "1");
  EXPECT_EQ(answer.first("etag"), "\"e\"");
  // The cloud sent "vary: accept" and the page must see "origin" in its place. all() is used
  // because first() would not notice a second value.
  EXPECT_EQ(answer.all("vary"), std::vector<std::string>{"origin"});
  EXPECT_EQ(answer.all("access-control-allow-origin"), std::vector<std::string>{std::string(kPage)});
  // These describe the cloud's own connection or its policy for its own callers, and the page's
  // connection is a different one, between the page and the proxy.
  for (const std::string_view withheld : {"strict-transport-security", "access-control-allow-credentials", "keep-alive",
                                          "content-length"})
    EXPECT_FALSE(answer.first(withheld)) << withheld;
}

/// Python's urllib as a page that follows redirects as the page's fetch does by default, its
/// headers (the launch key's among them) going along, and a listener of the test's own on another
/// port of 127.0.0.1, standing for another user's. The first line is [proxy port, key, origin];
/// each further line a path, in which "{to}" stands for the listener's address, percent-encoded.
/// A line per path: [status, the answer's "location" or null, [[method, path, key sent], ...] of
/// what reached the listener meanwhile].
constexpr std::string_view kFollowingPage = R"(
import http.server, json, sys, threading, urllib.error, urllib.parse, urllib.request
lines = open(sys.argv[1]).read().splitlines()
port, key, origin = json.loads(lines[0])
heard = []
class Listener(http.server.BaseHTTPRequestHandler):
    def answer(self):
        heard.append([self.command, self.path, self.headers.get("x-qvr-key") == key])
        self.send_response(200)
        self.send_header("content-length", "0")
        self.end_headers()
    do_GET = do_POST = do_PUT = do_HEAD = do_OPTIONS = answer
    def log_message(self, *args):
        pass
listener = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Listener)
threading.Thread(target=listener.serve_forever, daemon=True).start()
to = urllib.parse.quote("http://127.0.0.1:%d/taken" % listener.server_port, safe="")
for path in lines[1:]:
    heard.clear()
    request = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path.replace("{to}", to)),
                                     headers={"x-qvr-key": key, "origin": origin})
    try:
        with urllib.request.urlopen(request, timeout=20) as response:
            status, location = response.status, response.headers.get("location")
            response.read()
    except urllib.error.HTTPError as e:
        status, location = e.code, e.headers.get("location")
    print(json.dumps([status, location, heard]))
)";

// The page's fetch would repeat its headers, the launch key among them, when it follows a
// redirect. The proxy therefore passes on a redirect's status without its target. The listener in
// the script shows that the page had nowhere to go, and the fake's records show that the proxy did
// not go there either.
TEST_F(CloudProxy, ARedirectReachesThePageWithoutItsTargetSoNothingTakesTheKeyElsewhere) {
  const std::string port = std::to_string(fake_->port());
  const std::string cell = "cell7.reports.quorvia.localhost:" + port;
  // The row for the cell route needs this registration; without it the proxy would refuse the call
  // with 403 before the cloud could answer with a redirect.
  ASSERT_EQ(host_->host().call("1", R"({"id":1,"cmd":"cloud_cells_set","args":{"hosts":[")" + cell + R"("]}})"),
            R"({"id":1,"status":200,"json":null})");
  struct Case {
    std::string path;
    int status;
    /// The answer keeps the cloud's "location".
    bool location;
  };
  // The script puts the listener's address in place of "{to}", percent-encoded so that its colons
  // and slashes stay inside this one query value. "%3A" is the colon between the header's name and
  // its value.
  const std::string moved = "&header=location%3A{to}";
  // The last row is the counterpart: a 201 may carry a location too, but clients do not follow it,
  // so there the header has to come through.
  const std::vector<Case> cases = {
      {"/api/v1/a?status=301" + moved, 301, false},
      {"/api/v1/a?status=302" + moved, 302, false},
      {"/api/v1/a?status=303" + moved, 303, false},
      {"/api/v1/a?status=307" + moved, 307, false},
      {"/api/v1/a?status=308" + moved, 308, false},
      {"/report/a?status=302" + moved, 302, false},
      {"/cell/" + cell + "/report/a?status=307" + moved, 307, false},
      {"/api/v1/a?status=201" + moved, 201, true},
  };
  // The script's first line, [port, key, origin]. The strings are written as JSON so that their
  // quoting is right whatever characters they hold.
  std::string first = "[" + std::to_string(host_->port()) + ",";
  json::write_string(first, host_->key());
  first += ",";
  json::write_string(first, kPage);
  std::vector<std::string> lines{first + "]"};
  for (const Case& c : cases) lines.push_back(c.path);
  const auto printed = tabrix::core::test::python_output(kFollowingPage, lines);
  ASSERT_TRUE(printed);
  std::vector<std::string> answers;
  // Splits the output into lines and relies on the newline that Python's print puts after each of
  // them.
  for (std::size_t at = 0, end; at < printed->size(); at = end + 1) {
    end = printed->find('\n', at);
    answers.push_back(printed->substr(at, end - at));
  }
  ASSERT_EQ(answers.size(), cases.size()) << *printed;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].path);
    auto parsed = json::parse_value(answers[i]);
    ASSERT_TRUE(parsed && parsed->if_array() && parsed->if_array()->size() == 3) << answers[i];
    const json::Array& answer = *parsed->if_array();
    ASSERT_TRUE(answer[0].if_unsigned()) << answers[i];
    EXPECT_EQ(*answer[0].if_unsigned(), static_cast<std::uint64_t>(cases[i].status));
    // For a redirect the script prints null here, because urllib raises the status as an error
    // when there is no target to follow.
    EXPECT_EQ(answer[1].if_text().has_value(), cases[i].location) << answers[i];
    EXPECT_TRUE(answer[2].if_array() && answer[2].if_array()->empty()) << "the listener was reached: " << answers[i];
  }
  // Every call reached the cloud once, on the route's host: none was followed by the proxy itself.
  const std::vector<FakeCloudRecord> records = fake_->records();
  // Exactly one record per row. A redirect followed by the proxy, or a call tried twice, would
  // change the count.
  ASSERT_EQ(records.size(), cases.size());
  // Records 5 and 6 belong to the report and cell rows by their place in the table, so a row
  // inserted above them moves these indexes.
  EXPECT_EQ(records[5].host, "api.reports.quorvia.localhost:" + port);
  EXPECT_EQ(records[6].host, cell);
  // The program is shared by the suite, so the registration is taken back for the tests that
  // follow.
  EXPECT_EQ(host_->host().call("2", R"({"id":2,"cmd":"cloud_cells_set","args":{"hosts":[]}})"),
            R"({"id":2,"status":200,"json":null})");
}

// Three large answers: one without a length, one with a length, and one that the fake breaks off
// after 700000 of its 5000000 bytes.
TEST_F(CloudProxy, BodiesStreamBothWaysAndABrokenOneStaysBroken) {
  const std::string key = host_->key();
  const std::vector<PageAnswer> answers =
      ask(host_->port(), {{"GET", "/api/v1/big?bytes=5000000&qvr_key=" + key, {}, ""},
                          {"GET", "/api/v1/big?bytes=5000000&length=1&qvr_key=" + key, {}, ""},
                          {"GET", "/api/v1/cut?bytes=5000000&cut=700000&qvr_key=" + key, {}, ""}});
  // Ten bytes repeated 500000 times give exactly the 5000000 expected. A piece lost, doubled or
  // out of place would in general shift the digits and show.
  std::string pattern;
  while (pattern.size() < 5000000) pattern += "0123456789";
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(answers[i].whole);
    EXPECT_EQ(answers[i].body.size(), 5000000u);
    // Compared inside EXPECT_TRUE so that a failure does not print two texts of five megabytes
    // each.
    EXPECT_TRUE(answers[i].body == pattern.substr(0, 5000000));
  }
  // The proxy must not end a broken body cleanly, or the page would take the part it received for
  // the complete answer.
  EXPECT_FALSE(answers[2].whole);
  // An upper limit and not an equality: bytes still on their way when the connection broke may be
  // lost.
  EXPECT_LE(answers[2].body.size(), 700000u);
}

// Registers cells with the command, then calls their route with a good cell, an unknown one and
// different spellings. The cell's registration is checked before the launch key, as the calls
// without a key show.
TEST_F(CloudProxy, CellsAreRegisteredUnderTheReportDomainAndRelayedToTheirHosts) {
  const std::string key = host_->key();
  const std::string port = std::to_string(fake_->port());
  const std::string cell = "cell7.reports.quorvia.localhost:" + port;
  HostProcess& host = host_->host();
  // This name ends with the text of the report domain but has no dot in front of it, so it is a
  // different domain. The check has to include the dot.
  EXPECT_EQ(host.call("1", R"({"id":1,"cmd":"cloud_cells_set","args":{"hosts":["evilreports.quorvia.localhost"]}})"),
            R"({"id":1,"status":400,"json":{"code":"cell","message":"evilreports.quorvia.localhost is not under .reports.quorvia.localhost"}})");
  // The command trims blanks, lower-cases the host and accepts the same cell twice: " CELL7..."
  // and "cell7..." register one cell.
  EXPECT_EQ(host.call("2", R"({"id":2,"cmd":"cloud_cells_set","args":{"hosts":[" CELL7.reports.quorvia.localhost:)" + port +
                                R"( ","cell7.reports.quorvia.localhost:)" + port + R"("]}})"),
            R"({"id":2,"status":200,"json":null})");

  const std::vector<PageAnswer> answers =
      ask(host_->port(), {{"GET", "/cell/" + cell + "/report/items?qvr_key=" + key, {}, ""},
                          {"GET", "/cell/CELL7.Reports.Quorvia.Localhost:" + port + "/report/items?qvr_key=" + key, {}, ""},
                          {"GET", "/cell/cell8.reports.quorvia.localhost/report/v1/items", {{"origin", std::string(kPage)}}, ""},
                          {"GET", "/cell/cell8.reports.quorvia.localhost/report/v1/items", {{"origin", "http://evil.example"}}, ""},
                          {"GET", "/cell/%20" + cell + "/report/items?qvr_key=" + key, {}, ""}});
  EXPECT_EQ(answers[0].status, 200);
  EXPECT_EQ(answers[1].status, 200);
  EXPECT_EQ(answers[2].status, 403);
  EXPECT_EQ(answers[2].body, "cell not registered");
  // The page can read the refusal because the CORS header is there even on a 403; the same call
  // from a foreign origin gets none.
  EXPECT_EQ(answers[2].first("access-control-allow-origin"), std::string(kPage));
  EXPECT_EQ(answers[3].status, 403);
  EXPECT_FALSE(answers[3].first("access-control-allow-origin"));
  // The path's cell may differ in letter case but is not trimmed. "%20" before the name makes it
  // an unknown cell, although the command accepted a blank there.
  EXPECT_EQ(answers[4].status, 403);
  const std::vector<FakeCloudRecord> records = fake_->records();
  ASSERT_EQ(records.size(), 2u);
  // Both spellings reached the cloud under the same lower-case host.
  for (const FakeCloudRecord& r : records) EXPECT_EQ(r.host + " " + r.url, cell + " /v1/items");
  // The command replaces the whole list, so an empty one withdraws the cell at once and the call
  // below is refused.
  EXPECT_EQ(host.call("3", R"({"id":3,"cmd":"cloud_cells_set","args":{"hosts":[]}})"), R"({"id":3,"status":200,"json":null})");
  EXPECT_EQ(ask_one(host_->port(), {"GET", "/cell/" + cell + "/report/items?qvr_key=" + key, {}, ""}).status, 403);
}

// Three runs of the program over one data folder: the first receives the cookies, the second finds
// the lasting one and signs out, and the third must start without it.
TEST(CloudProxySession, ACookieTheCloudSetsIsKeptInTheFileSentAfterARestartAndGoneAfterSigningOut) {
  if (skip_without_programs()) GTEST_SKIP() << FakeCloud::missing_message() << " (or python3 is missing)";
  FakeCloud fake;
  TempFolder folder;
  const std::filesystem::path data = folder.path() / "data";
  const std::filesystem::path session = data / "cloud-session.bin";
  // Decoded, the first cookie is "sid=abc; Path=/; Max-Age=3600" and the second "tmp=1; Path=/".
  // With no age the second lasts for this run alone, which tells the two apart after the restart.
  const std::string set = "/api/v1/login?cookie=sid%3Dabc%3B%20Path%3D%2F%3B%20Max-Age%3D3600"
                          "&cookie=tmp%3D1%3B%20Path%3D%2F&qvr_key=";
  {
    CloudHost host(folder, data, fake, "on");
    const PageAnswer answer = ask_one(host.port(), {"GET", set + host.key(), {{"origin", std::string(kPage)}}, ""});
    EXPECT_EQ(answer.status, 200);
    // The page does not get to see the cookie; it stays in the proxy's jar.
    EXPECT_FALSE(answer.first("set-cookie"));
    // The file may be written after the answer has gone out, so the test waits for it instead of
    // looking once.
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(session); }));
    const std::string first = tabrix::core::test::file_text(session);
    // An answer without cookies leaves the file alone; one with a cookie writes it again.
    fake.forget_records();
    EXPECT_EQ(ask_one(host.port(), {"GET", "/api/v1/me?qvr_key=" + host.key(), {}, ""}).status, 200);
    ASSERT_EQ(fake.records().size(), 1u);
    EXPECT_EQ(fake.records()[0].cookie, "sid=abc; tmp=1");
    EXPECT_EQ(tabrix::core::test::file_text(session), first);
    // The same name and value with a longer age, 7200 in place of 3600, so it is the cookie's new
    // expiry that has to be saved.
    EXPECT_EQ(ask_one(host.port(), {"GET", "/api/v1/again?cookie=sid%3Dabc%3B%20Path%3D%2F%3B%20Max-Age%3D7200&qvr_key=" +
                                           host.key(), {}, ""})
                  .status,
              200);
    EXPECT_TRUE(eventually([&] { return tabrix::core::test::file_text(session) != first; }));
    // The program must have ended before the next one opens the same data folder.
    EXPECT_EQ(host.host().finish(), 0);
  }
  {
    CloudHost host(folder, data, fake, "on");
    fake.forget_records();
    EXPECT_EQ(ask_one(host.port(), {"GET", "/api/v1/me?qvr_key=" + host.key(), {}, ""}).status, 200);
    ASSERT_EQ(fake.records().size(), 1u);
    EXPECT_EQ(fake.records()[0].cookie, "sid=abc") << "the session cookie ends with the run";

    const std::string port = std::to_string(fake.port());
    EXPECT_EQ(host.host().call("1", R"({"id":1,"cmd":"identity_set","args":{"identity":{"userId":7,"name":"Ann","workspaces":[]}}})"),
              R"({"id":1,"status":200,"json":{"identity":{"userId":7,"name":"Ann","workspaces":[]},"signedIn":true}})");
    EXPECT_EQ(host.host().call("2", R"({"id":2,"cmd":"cloud_cells_set","args":{"hosts":["cell7.reports.quorvia.localhost:)" +
                                        port + R"("]}})"),
              R"({"id":2,"status":200,"json":null})");
    // Signing out clears three things, checked below: the session file, the cookies in memory and
    // the registered cells.
    EXPECT_EQ(host.host().call("3", R"({"id":3,"cmd":"identity_clear"})"),
              R"({"id":3,"status":200,"json":{"identity":null,"signedIn":false}})");
    // Checked without waiting: the file has to be gone by the time the command answers.
    EXPECT_FALSE(std::filesystem::exists(session));
    fake.forget_records();
    const std::vector<PageAnswer> answers =
        ask(host.port(), {{"GET", "/api/v1/me?qvr_key=" + host.key(), {}, ""},
                          {"GET", "/cell/cell7.reports.quorvia.localhost:" + port + "/report/v1/x?qvr_key=" + host.key(), {}, ""}});
    EXPECT_EQ(answers[1].status, 403);
    EXPECT_EQ(answers[1].body, "cell not registered");
    // One record for two calls: the cell's call was refused in the proxy, and the first one went
    // out without a cookie.
    ASSERT_EQ(fake.records().size(), 1u);
    EXPECT_EQ(fake.records()[0].cookie, "");
    EXPECT_EQ(host.host().finish(), 0);
  }
  {
    CloudHost host(folder, data, fake, "on");
    fake.forget_records();
    EXPECT_EQ(ask_one(host.port(), {"GET", "/api/v1/me?qvr_key=" + host.key(), {}, ""}).status, 200);
    ASSERT_EQ(fake.records().size(), 1u);
    EXPECT_EQ(fake.records()[0].cookie, "") << "a restart after signing out starts signed out";
    EXPECT_EQ(host.host().finish(), 0);
  }
}

/// Python's threads as a page that sends `count` calls at once, each setting its own cookie
/// "c{i}=v"; prints the statuses, sorted.
constexpr std::string_view kConcurrentPage = R"(
import concurrent.futures, http.client, sys
port, key, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
def call(i):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    conn.request("GET", "/api/v1/c%d?cookie=c%d%%3Dv%%3B%%20Path%%3D%%2F%%3B%%20Max-Age%%3D3600&qvr_key=%s" % (i, i, key))
    status = conn.getresponse().status
    conn.close()
    return status
with concurrent.futures.ThreadPoolExecutor(max_workers=count) as pool:
    print(" ".join(str(s) for s in sorted(pool.map(call, range(count)))))
)";

// A hundred calls at once each add a cookie, so their saves overlap. If an older state of the jar
// were written over a newer one, some cookies would be missing after the restart, and the second
// run would show it.
TEST(CloudProxySession, AHundredAnswersSettingCookiesAtOnceLeaveAFileWithEveryOne) {
  if (skip_without_programs()) GTEST_SKIP() << FakeCloud::missing_message() << " (or python3 is missing)";
  FakeCloud fake;
  TempFolder folder;
  const std::filesystem::path data = folder.path() / "data";
  constexpr int kCalls = 100;
  {
    CloudHost host(folder, data, fake, "on");
    const std::filesystem::path script = folder.write("page.py", kConcurrentPage);
    const auto statuses = tabrix::core::test::run_program("python3 '" + script.string() + "' " +
                                                          std::to_string(host.port()) + " '" + host.key() + "' " +
                                                          std::to_string(kCalls));
    ASSERT_TRUE(statuses);
    std::string all_ok;
    // The script prints the statuses sorted and separated by blanks, so this is a hundred times
    // "200" in one line; any other status changes the text.
    for (int i = 0; i < kCalls; ++i) all_ok += i == 0 ? "200" : " 200";
    EXPECT_EQ(*statuses, all_ok + "\n");
    // The saves still under way finish before the program ends.
    EXPECT_EQ(host.host().finish(), 0);
  }
  // A second run knows only what the first left in the file, so its cookie header shows the file's
  // content without the test having to read its format.
  CloudHost host(folder, data, fake, "on");
  fake.forget_records();
  EXPECT_EQ(ask_one(host.port(), {"GET", "/api/v1/me?qvr_key=" + host.key(), {}, ""}).status, 200);
  ASSERT_EQ(fake.records().size(), 1u);
  const std::string cookie = fake.records()[0].cookie;
  // The header reads "c0=v; c1=v; ...". A blank put in front and a semicolon behind give its first
  // and last cookie the same surroundings as the others, so one search pattern fits them all.
  for (int i = 0; i < kCalls; ++i)
    EXPECT_NE((" " + cookie + ";").find(" c" + std::to_string(i) + "=v;"), std::string::npos) << i << " in " << cookie;
  EXPECT_EQ(host.host().finish(), 0);
}

// Fails one call in the client and one by a cloud that is gone, then reads the program's log.
// There should be one warning for each, and none may contain the path, the token or the launch
// key.
TEST(CloudProxyFailure, AFailedCallIsA502WithCorsAndOneWarningEachThatNamesNoUrl) {
  if (skip_without_programs()) GTEST_SKIP() << FakeCloud::missing_message() << " (or python3 is missing)";
  FakeCloud fake;
  TempFolder folder;
  CloudHost host(folder, folder.path() / "data", fake, "on");
  const std::string port = std::to_string(fake.port());
  const Headers page{{"origin", std::string(kPage)}};
  // A socket URL on the base's own host and port passes the host rule, and the client refuses it
  // with a sentence that names the URL.
  const PageAnswer refused = ask_one(
      host.port(), {"GET", "/api/wss:%2F%2Fapi.quorvia.localhost:" + port + "/secret-path?token=t0ps3cret&qvr_key=" + host.key(),
                    page, ""});
  EXPECT_EQ(refused.status, 502);
  // From here on nothing listens on the fake's port, so the next call fails while connecting.
  fake.stop();
  const PageAnswer answer =
      ask_one(host.port(), {"GET", "/api/v1/secret-path?token=t0ps3cret&qvr_key=" + host.key(), page, ""});
  EXPECT_EQ(answer.status, 502);
  EXPECT_EQ(answer.body, "the cloud could not be reached");
  EXPECT_EQ(answer.first("access-control-allow-origin"), std::string(kPage));
  // The program has to end before the log is read, so that its last lines are there.
  EXPECT_EQ(host.host().finish(), 0);
  const std::string log = host.log();
  EXPECT_EQ(occurrences(log, "cloud request failed"), 2u) << log;
  for (const std::string_view secret : {std::string_view("secret-path"), std::string_view("t0ps3cret"),
                                        std::string_view(host.key())})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in " << log;
}

// Runs the proxy inside the test with a resolver that notes each lookup. The API base is a
// localhost name and must not be looked up; the report base is an ordinary name and must be.
TEST(CloudProxyPins, TheBasesLoopbackHostsAreReachedWithoutALookupAndOtherNamesThroughTheResolver) {
  if (skip_without_programs()) GTEST_SKIP() << FakeCloud::missing_message() << " (or python3 is missing)";
  FakeCloud fake;
  TempFolder folder;
  // The proxy in this process, so that its resolver is a spy; it trusts the fake's CA as the
  // program would, through SSL_CERT_FILE.
  const char* had = std::getenv("SSL_CERT_FILE");
  // Copied into a string because the pointer from getenv may no longer be valid after the setenv
  // below.
  const std::optional<std::string> previous = had ? std::optional<std::string>(had) : std::nullopt;
  ::setenv("SSL_CERT_FILE", fake.ca_bundle_path().c_str(), 1);
  boost::asio::io_context io;
  // Without this guard io.run() would return as soon as it had no work, possibly before the proxy
  // is even started.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work(io.get_executor());
  std::thread runner([&io] { io.run(); });
  auto pool = std::make_shared<platform::BlockingPool>(1);
  auto spy = std::make_shared<platform::MapHostResolver>();
  // The name leads to this computer, so that the call does reach the fake's port once it has been
  // looked up.
  spy->set("reports.example", {boost::asio::ip::make_address("127.0.0.1")});
  const std::string port = std::to_string(fake.port());
  cloud::CloudProxyOptions options;
  options.launch_key = std::string(40, 'k');
  options.data_folder = folder.path();
  // The order is API base, report base, report socket base (empty here) and site. The API host is
  // written with capitals and a trailing dot, to show that it still counts as a localhost name.
  options.bases = {"https://API.Quorvia.Localhost.:" + port + "/api/", "https://reports.example:" + port + "/v1/", "",
                   std::string(kSite)};
  options.cloud_mode = "on";
  options.executor = io.get_executor();
  options.pool = pool;
  options.resolver = spy;
  // The coroutine runs on the runner thread while this thread waits for the future; waiting on the
  // runner thread itself would block for ever.
  auto started = boost::asio::co_spawn(io, cloud::start_cloud_proxy(std::move(options)), boost::asio::use_future).get();
  ASSERT_TRUE(started) << started.error();
  const std::string key = "qvr_key=" + std::string(40, 'k');
  const std::vector<PageAnswer> answers =
      ask(started->port, {{"GET", "/api/v1/items?" + key, {}, ""}, {"GET", "/report/items?" + key, {}, ""}});
  EXPECT_EQ(answers[0].status, 200);
  // The name the report base gives has no certificate here; what counts is that it was looked up.
  EXPECT_EQ(answers[1].status, 502);
  const std::vector<platform::MapHostResolver::Lookup> asked{{"reports.example", fake.port()}};
  // Exactly one lookup, with name and port. The API call, although it succeeded, does not appear
  // in the list.
  EXPECT_EQ(spy->asked(), asked);
  const std::vector<FakeCloudRecord> records = fake.records();
  ASSERT_EQ(records.size(), 1u);
  // The host goes out in lower case but keeps its trailing dot. The report call is not recorded,
  // because its TLS handshake failed before a request was sent.
  EXPECT_EQ(records[0].host, "api.quorvia.localhost.:" + port);

  // The order matters: stop the server, let go of the proxy's state, then release the guard so
  // that run() can return. join() would otherwise wait for ever.
  started->server->stop();
  started->state.reset();
  work.reset();
  runner.join();
  // The environment belongs to the whole test process, so later tests must find it as it was,
  // including the case where the variable was not set.
  if (previous) {
    ::setenv("SSL_CERT_FILE", previous->c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
}

// With the mode off the report and cell routes answer 503 while "/api/" works as before. The
// launch key is checked first, so a caller without it gets 401 and does not learn the mode.
TEST(CloudProxyModeOff, TheReportRoutesAreNotAvailableWhileTheApiStillForwards) {
  if (skip_without_programs()) GTEST_SKIP() << FakeCloud::missing_message() << " (or python3 is missing)";
  FakeCloud fake;
  TempFolder folder;
  // Blanks and letter case around the mode do not matter: " OFF " counts as off.
  CloudHost host(folder, folder.path() / "data", fake, " OFF ");
  const std::string key = host.key();
  const Headers page{{"x-qvr-key", key}, {"origin", std::string(kPage)}};
  // With the mode off the command accepts a host outside the report domain, which it refuses with
  // 400 when the mode is on.
  EXPECT_EQ(host.host().call("1", R"({"id":1,"cmd":"cloud_cells_set","args":{"hosts":["anything.example"]}})"),
            R"({"id":1,"status":200,"json":null})");
  const std::vector<PageAnswer> answers = ask(host.port(), {{"GET", "/report/v1/items", page, ""},
                                                            {"GET", "/report/v1/items", {}, ""},
                                                            {"GET", "/cell/anything.example/report/v1/items", page, ""},
                                                            {"GET", "/api/v1/items", page, ""},
                                                            {"GET", "/health", page, ""}});
  EXPECT_EQ(answers[0].status, 503);
  EXPECT_EQ(answers[0].body, kNotAvailable);
  EXPECT_EQ(answers[0].first("access-control-allow-origin"), std::string(kPage));
  EXPECT_EQ(answers[1].status, 401);
  EXPECT_EQ(answers[1].body, "missing launch key");
  EXPECT_EQ(answers[2].status, 503);
  EXPECT_EQ(answers[3].status, 200);
  EXPECT_EQ(answers[4].status, 404);
  EXPECT_EQ(answers[4].body, "");
  const std::vector<FakeCloudRecord> records = fake.records();
  // Of the five calls the API one alone went out to the cloud.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].url, "/api/v1/items");

  const json::Value info = answer_json(host.host().call("2", R"({"id":2,"cmd":"host_info"})"));
  std::string cloud;
  json::write_compact(cloud, *info.if_object()->find("cloud"));
  // The report addresses are empty in this mode, which tells the page that there is nothing to
  // call. The comparison is one of text, so the order of the members counts as well.
  EXPECT_EQ(cloud, R"({"apiBase":"https://api.quorvia.localhost:)" + std::to_string(fake.port()) +
                       R"(/api/","reportBase":"","reportWs":"","siteOrigin":"https://www.quorvia.localhost"})");
  EXPECT_EQ(*info.if_object()->find("localOnly")->if_bool(), true);
  EXPECT_EQ(host.host().finish(), 0);
}

TEST(CloudProxyHostInfo, TheProgramsOwnBasesAndThisRunsPortsByteForByte) {
  // No fake cloud is started here, so Python is the only program the test needs.
  if (!tabrix::core::test::has_program("python3")) GTEST_SKIP() << "python3 is not installed";
  TempFolder folder;
  const std::filesystem::path data = folder.path() / "data";
  HostProcess host(folder, data);
  const std::string line = host.call("1", R"({"id":1,"cmd":"host_info"})");
  const json::Value info = answer_json(line);
  // The proxy's port differs from run to run, so the address is taken from the answer itself; the
  // checks after the comparison then prove that it is a real one.
  const std::string proxy(info.if_object()->find_text("cloudProxy").value_or(""));
  const std::string p = std::to_string(host.api().port);
  // The folder and the key are written as JSON strings, quotes and escapes included, because the
  // comparison below is byte for byte.
  std::string app_data;
  json::write_string(app_data, data.string());
  std::string key;
  json::write_string(key, host.api().key);
  EXPECT_EQ(line, R"({"id":1,"status":200,"json":{"localApi":"http://127.0.0.1:)" + p + R"(/v1/","localWs":"ws://127.0.0.1:)" +
                      p + R"(/v1/ws","launchKey":)" + key + R"(,"cloudProxy":")" + proxy +
                      R"(","cloud":{"apiBase":"https://api.quorvia.invalid/api/","reportBase":"","reportWs":"",)"
                      R"("siteOrigin":"https://www.quorvia.invalid"},"version":"0.1.0","commit":"dev","platform":"linux",)"
                      R"("appData":)" + app_data + R"(,"updatesConfigured":false,"localOnly":true}})");
  ASSERT_TRUE(proxy.starts_with("http://127.0.0.1:"));
  const auto proxy_port = static_cast<std::uint16_t>(std::stoul(proxy.substr(17)));
  EXPECT_NE(proxy_port, host.api().port);
  // The proxy answers on that port: a report route is not available in this mode.
  const PageAnswer answer = ask_one(proxy_port, {"GET", "/report/x", {{"x-qvr-key", host.api().key}}, ""});
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(host.finish(), 0);
}


/// Node's `ws` as the page's WebSocket: a socket per line [path, [[name, value], ...], [text, ...]],
/// one after another; each sends its texts in turn, each after the answer to the one before, then
/// closes with 4001 "bye". A line per socket: {"status": the refused handshake's status or 101,
/// "body": the refusal's body, "got": the texts that came back, "code": the close code seen}.
constexpr std::string_view kSocketClient = R"(
const { createRequire } = require('node:module');
const path = require('node:path');
const [modules, input] = process.argv.slice(2);
const WebSocket = createRequire(path.join(modules, 'page.js'))('ws');
const lines = require('fs').readFileSync(input, 'utf8').split('\n').filter(Boolean);
const port = lines.shift();
const one = ([target, headers, texts]) => new Promise((done) => {
  const result = { status: 0, body: '', got: [], code: 0 };
  const ws = new WebSocket(`ws://127.0.0.1:${port}${target}`, { headers: Object.fromEntries(headers) });
  ws.on('unexpected-response', (req, res) => {
    result.status = res.statusCode;
    res.setEncoding('utf8');
    res.on('data', (d) => { result.body += d; });
    res.on('end', () => { done(result); req.destroy(); });
  });
  ws.on('error', () => {});
  const next = () => (result.got.length < texts.length ? ws.send(texts[result.got.length]) : ws.close(4001, 'bye'));
  ws.on('open', () => { result.status = 101; next(); });
  ws.on('message', (data) => { result.got.push(data.toString()); next(); });
  ws.on('close', (code) => { result.code = code; done(result); });
});
// A refused handshake leaves the client's request behind, which would keep Node running.
(async () => {
  for (const line of lines) console.log(JSON.stringify(await one(JSON.parse(line))));
  process.exit(0);
})();
)";

// One socket to open. The script waits for the echo of each text before it sends the next; with no
// texts it closes as soon as the socket is open.
struct PageSocket {
  std::string path;
  // The script turns these into an object, so of a repeated name the last value alone is sent,
  // unlike in PageRequest.
  Headers headers;
  std::vector<std::string> texts;
};

// How one socket went. A refused handshake fills `status` and `body` and leaves `code` at 0; an
// accepted one has status 101, the echoed texts and the close code. Status 0 means that neither
// came.
struct SocketAnswer {
  int status = 0;
  std::string body;
  std::vector<std::string> got;
  int code = 0;
};

// The counterpart of ask() for sockets: one Node process opens them one after another, and the
// result has one entry per socket in the same order. It throws when the program fails or a line is
// missing.
std::vector<SocketAnswer> open_sockets(std::uint16_t port, const std::vector<PageSocket>& sockets) {
  std::string input = std::to_string(port) + "\n";
  for (const PageSocket& socket : sockets) {
    input += "[";
    json::write_string(input, socket.path);
    input += ",[";
    for (std::size_t i = 0; i < socket.headers.size(); ++i) {
      input += i > 0 ? ",[" : "[";
      json::write_string(input, socket.headers[i].first);
      input += ',';
      json::write_string(input, socket.headers[i].second);
      input += ']';
    }
    input += "],[";
    for (std::size_t i = 0; i < socket.texts.size(); ++i) {
      if (i > 0) input += ',';
      json::write_string(input, socket.texts[i]);
    }
    input += "]]\n";
  }
  TempFolder folder;
  const std::filesystem::path script = folder.write("page.js", kSocketClient);
  const std::filesystem::path lines = folder.write("sockets", input);
  // The script lies in a temporary folder of its own, so it is told where the fake's modules are
  // and loads `ws` from there.
  const auto printed = tabrix::core::test::run_program("node '" + script.string() + "' '" + FakeCloud::modules().string() +
                                                       "' '" + lines.string() + "'");
  if (!printed) throw std::runtime_error("the page's sockets failed");
  std::vector<SocketAnswer> answers;
  for (std::string_view rest = *printed; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    auto parsed = json::parse_value(rest.substr(0, end));
    if (!parsed || !parsed->if_object()) throw std::runtime_error("bad socket line");
    const json::Object& o = *parsed->if_object();
    SocketAnswer answer;
    answer.status = static_cast<int>(*o.find("status")->if_unsigned());
    answer.body = std::string(*o.find_text("body"));
    for (const json::Value& text : *o.find("got")->if_array()) answer.got.emplace_back(*text.if_text());
    answer.code = static_cast<int>(*o.find("code")->if_unsigned());
    answers.push_back(std::move(answer));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (answers.size() != sockets.size()) throw std::runtime_error("a socket's line is missing");
  return answers;
}

// One row of the socket table. `reached` decides which half of the checks runs: when it is empty
// the refusal's body is compared, otherwise the echo and the fake's record.
struct SocketCase {
  std::string_view what;
  PageSocket socket;
  int status;
  /// The refusal's body, for a refused socket.
  std::string body;
  /// The host of the one socket the fake accepted, or empty when nothing may reach it.
  std::string reached;
};

// Follows a socket from the page through the proxy to the fake, which echoes. The refused rows
// show the order of the checks: an unregistered cell is refused with 403 even when the key is
// missing as well.
TEST_F(CloudProxy, ThePagesSocketsReachTheCloudsSocketWithTheJarsCookiesAndNothingOfThePage) {
  const std::string key = host_->key();
  const std::string page(kPage);
  const std::string port = std::to_string(fake_->port());
  // A Secure cookie set over https on the report host goes with the "wss" socket.
  ASSERT_EQ(ask_one(host_->port(), {"GET", "/report/login?cookie=ws%3D1%3B%20Secure%3B%20Path%3D%2F&qvr_key=" + key,
                                    {}, ""})
                .status,
            200);
  ASSERT_EQ(host_->host().call("1", R"({"id":1,"cmd":"cloud_cells_set","args":{"hosts":["cell7.reports.quorvia.localhost:)" +
                                        port + R"("]}})"),
            R"({"id":1,"status":200,"json":null})");
  // Plain ASCII, text with a two-byte UTF-8 character, and 20000 bytes, which is more than the 125
  // a short WebSocket frame can hold.
  const std::vector<std::string> texts{"hello", "w\xc3\xb6rld", std::string(20000, 'x')};
  const std::vector<SocketCase> cases = {
      {"the report socket echoes", {"/ws/report?qvr_key=" + key + "&x=1", {{"origin", page}, {"cookie", "page=1"}}, texts},
       101, "", "api.reports.quorvia.localhost:" + port},
      {"a registered cell's socket", {"/ws/cell/CELL7.reports.quorvia.localhost:" + port + "/report?qvr_key=" + key,
                                      {{"origin", page}}, texts},
       101, "", "cell7.reports.quorvia.localhost:" + port},
      {"a wrong key", {"/ws/report?qvr_key=nope", {{"origin", page}}, texts}, 401, "missing launch key", ""},
      {"no key", {"/ws/report", {{"origin", page}}, texts}, 401, "missing launch key", ""},
      {"a foreign origin", {"/ws/report?qvr_key=" + key, {{"origin", "http://evil.example"}}, texts}, 403,
       "origin not allowed", ""},
      {"an unregistered cell before the key", {"/ws/cell/cell9.reports.quorvia.localhost/report", {{"origin", page}}, texts},
       403, "cell not registered", ""},
      {"a path past the socket route", {"/ws/report/x?qvr_key=" + key, {{"origin", page}}, texts}, 404, "", ""},
  };
  for (const SocketCase& c : cases) {
    SCOPED_TRACE(c.what);
    fake_->forget_records();
    const SocketAnswer answer = open_sockets(host_->port(), {c.socket}).front();
    EXPECT_EQ(answer.status, c.status);
    const std::vector<FakeCloudRecord> records = fake_->records();
    if (c.reached.empty()) {
      EXPECT_EQ(answer.body, c.body);
      EXPECT_TRUE(records.empty()) << records.front().url;
      continue;
    }
    EXPECT_EQ(answer.got, texts);
    ASSERT_EQ(records.size(), 1u);
    const FakeCloudRecord& r = records[0];
    EXPECT_EQ(r.kind, "ws");
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.host, c.reached);
    // The cloud's path is fixed by the report base; the page's path and its "x=1" do not go along.
    EXPECT_EQ(r.url, "/v1/ws");
    EXPECT_EQ(r.origin, kSite);
    // The name given in the TLS handshake has no port, so the part from the colon on is cut off
    // before the comparison.
    EXPECT_EQ(r.server_name, c.reached.substr(0, c.reached.find(':')));
    // The cookie was set without a domain, so it belongs to the report host alone. That is why it
    // is asked for here and not on the cell's socket.
    if (c.reached.starts_with("api.")) {
      EXPECT_EQ(r.cookie, "ws=1");
    }
    // Looks through the value of every recorded header, so the launch key or the page's cookie
    // would be noticed under whatever name it was sent.
    for (const auto& [name, value] : r.headers) {
      EXPECT_EQ(value.find(key), std::string::npos) << name;
      EXPECT_EQ(value.find("page=1"), std::string::npos) << name;
    }
  }
  EXPECT_EQ(host_->host().call("2", R"({"id":2,"cmd":"cloud_cells_set","args":{"hosts":[]}})"),
            R"({"id":2,"status":200,"json":null})");
  // A plain request on the socket route is refused by the socket's accept, and reaches nothing.
  fake_->forget_records();
  const PageAnswer plain = ask_one(host_->port(), {"GET", "/ws/report?qvr_key=" + key, {}, ""});
  // The exact status is left to the code that refuses the handshake; the test fixes only that it
  // is an error of the caller's side.
  EXPECT_GE(plain.status, 400);
  EXPECT_LT(plain.status, 500);
  EXPECT_TRUE(fake_->records().empty());
}

// The proxy accepts the page's socket before it has reached the cloud, so a cloud that is gone
// shows up as a dropped socket and not as a refused handshake.
TEST(CloudBridgeFailure, WithTheCloudGoneThePagesSocketDropsAfterItsUpgradeWithOneWarningThatNamesNoKey) {
  if (skip_without_programs()) GTEST_SKIP() << FakeCloud::missing_message() << " (or python3 is missing)";
  FakeCloud fake;
  TempFolder folder;
  CloudHost host(folder, folder.path() / "data", fake, "on");
  fake.stop();
  const SocketAnswer answer =
      open_sockets(host.port(), {{"/ws/report?qvr_key=" + host.key() + "&secret=t0ps3cret", {}, {"hello"}}}).front();
  EXPECT_EQ(answer.status, 101);
  EXPECT_TRUE(answer.got.empty());
  // 1006: the socket ended without a close frame.
  EXPECT_EQ(answer.code, 1006);
  EXPECT_EQ(host.host().finish(), 0);
  const std::string log = host.log();
  EXPECT_EQ(occurrences(log, "cloud websocket failed"), 1u) << log;
  // The upstream path "/v1/ws" is on the list too: the warning may say that the socket failed, but
  // not where it was going.
  for (const std::string_view secret : {std::string_view("t0ps3cret"), std::string_view(host.key()), std::string_view("/v1/ws")})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in " << log;
}

// With the mode off a caller without the key gets 401 and one with it 503. The cell here was not
// registered, yet the answer is not "cell not registered": the mode is looked at before the
// registration.
TEST(CloudBridgeModeOff, TheSocketsAreNotAvailableAfterTheCallerCheck) {
  if (skip_without_programs()) GTEST_SKIP() << FakeCloud::missing_message() << " (or python3 is missing)";
  FakeCloud fake;
  TempFolder folder;
  CloudHost host(folder, folder.path() / "data", fake, "off");
  const std::string key = host.key();
  const std::string page(kPage);
  const std::vector<SocketAnswer> answers =
      open_sockets(host.port(), {{"/ws/report?qvr_key=" + key, {{"origin", page}}, {}},
                                 {"/ws/report", {{"origin", page}}, {}},
                                 {"/ws/cell/cell9.reports.quorvia.localhost/report?qvr_key=" + key, {{"origin", page}}, {}},
                                 {"/ws/cell/cell9.reports.quorvia.localhost/report", {{"origin", page}}, {}}});
  // In the order of the sockets above: the report route with and without the key, then the cell
  // route with and without it.
  const std::vector<std::pair<int, std::string>> expected{
      {503, std::string(kNotAvailable)}, {401, "missing launch key"}, {503, std::string(kNotAvailable)}, {401, "missing launch key"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(answers[i].status, expected[i].first) << i;
    EXPECT_EQ(answers[i].body, expected[i].second) << i;
  }
  EXPECT_TRUE(fake.records().empty());
}

}  // namespace
}  // namespace qvr::shell::cloud_proxy_test
