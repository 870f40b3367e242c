// The import's requests to the reporting API against a scripted stand-in that gives the answers a
// real program will not give on demand, and through a recording proxy that shows each request as
// it went out: its line, its headers in order and its body, byte for byte.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qvr-connect/api/api_client.hpp"
#include "import/reload_settings.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/recording_proxy.hpp"
#include "tabrix-testing/scripted_reporting_api.hpp"

namespace qvr::connect::api_client_scripted_test {
namespace {

namespace asio = boost::asio;
namespace core = tabrix::core;
namespace json = tabrix::core::json;
using qvr::platform::BodyChunk;
using qvr::platform::HttpClient;
using qvr::platform::HttpRequest;
using tabrix::core::test::RecordedRequest;
using tabrix::core::test::RecordingProxy;
using tabrix::core::test::ScriptedReportingApi;
using tabrix::store::test::run_on;

// The sentence expected when an error reply has no usable message: an HTML page, an empty body, a
// message that is a number, or JSON without a message.
constexpr std::string_view kRefused = "The local store refused the import.";
// Sent as the origin by the clients of this file and compared again in the recorded headers.
constexpr std::string_view kOrigin = "http://127.0.0.1:5173";

// The answers of the edge cases, one path each.
constexpr const char* kEdgeRules = R"([
  {"path": "/v1/case/html-500", "status": 500, "text": "<html><body><h1>Internal Server Error</h1></body></html>",
   "contentType": "text/html"},
  {"path": "/v1/case/413-message", "status": 413, "json": {"message": "The dataset passed its storage limit."}},
  {"path": "/v1/case/413-bare", "status": 413, "text": ""},
  {"path": "/v1/case/numeric-message", "status": 400, "json": {"message": 404}},
  {"path": "/v1/case/403", "status": 403, "json": {"error": "forbidden"}},
  {"path": "/v1/case/not-json", "status": 200, "text": "done"},
  {"path": "/v1/case/created", "status": 201, "json": {"schema": {"datasetId": 9, "name": "Orders"}}},
  {"path": "/v1/case/299", "status": 299, "json": {"message": "still a success"}},
  {"path": "/v1/case/300", "status": 300, "json": {"message": "Pick one."}},
  {"path": "/v1/datasets/1/refresh", "json": {"reloadSinceAt": null}},
  {"path": "/v1/datasets/2/refresh", "json": {"reloadSinceAt": "2024-05-01T10:00:00+02:00"}},
  {"path": "/v1/datasets/3/refresh", "json": {"reloadSinceAt": "yesterday at ten"}},
  {"path": "/v1/datasets/4/refresh", "json": {"lastRun": "2024-05-01T10:00:00Z"}},
  {"path": "/v1/datasets/5/refresh", "json": {"reloadSinceAt": 1714550400}},
  {"path": "/v1/datasets/6/refresh", "json": {"reloadSinceAt": "2024-05-01T08:00:00Z"}},
  {"path": "/v1/datasets/7/refresh", "status": 500, "json": {"message": "the refresh state is unreadable"}},
  {"path": "/v1/datasets/7/binding", "json": {"bound": true}},
  {"path": "/v1/datasets/7", "json": {"schema": {"datasetId": 7}}},
  {"path": "/v1/datasets/7/import", "json": {"rows": 2, "removed": 1}}
])";

// One scripted API for every test of the file: a Python start is worth sharing.
ScriptedReportingApi& shared_api() {
  // Constructed on first use and not deleted. Requests recorded in one test are still queued in
  // the next, which is why `request_to` has to skip.
  static ScriptedReportingApi* const api = new ScriptedReportingApi(kEdgeRules);
  return *api;
}

class ApiClientScripted : public testing::Test {
 protected:
  void SetUp() override {
    if (!ScriptedReportingApi::installed()) GTEST_SKIP() << ScriptedReportingApi::missing_message();
    api_ = &shared_api();
  }

  // The next request the API saw with `target`; those before it (earlier tests' among them) go
  // to `skipped`.
  std::optional<RecordedRequest> request_to(std::string_view target, std::vector<RecordedRequest>* skipped = nullptr) {
    // Requests are taken off the API's queue as they are read, so one that was skipped or returned
    // cannot be found by a later call.
    while (auto seen = api_->next_request()) {
      // The target is compared whole, query included, so a test finds its own request by a
      // distinct owner or import id.
      if (seen->target == target) return seen;
      if (skipped) skipped->push_back(std::move(*seen));
    }
    return std::nullopt;
  }

  // The base decides the route: the API's own address for a direct request, a proxy's address for
  // a recorded one. Token and origin stay the same in both.
  [[nodiscard]] ApiClient client_for(std::string base) const {
    return ApiClient{std::move(base), "s3cret", std::string(kOrigin), std::make_shared<HttpClient>()};
  }

  asio::io_context io_;
  // Not owned; null until `SetUp` has run without skipping.
  ScriptedReportingApi* api_ = nullptr;
};

TEST_F(ApiClientScripted, RepliesBecomeJsonOrTheErrorTheUserReads) {
  // One of `json` and `error` is set in each case. The loop reads `json` without a check when
  // `error` is empty.
  struct Case {
    std::string path;
    std::optional<std::string> json;  // the reply's JSON when it is taken
    std::optional<ConnectorError> error;
  };
  // Status decides between success and error, and the kind of the error: 403 is permissionDenied,
  // 413 is limitExceeded, and 300, 400 and 500 are invalidInput. A text message in the body
  // replaces the standard sentence. A 200 whose body is not JSON is still a success and reads as
  // JSON null.
  const std::vector<Case> cases = {
      {"case/html-500", std::nullopt, connect_error(ConnectorErrorKind::invalidInput, std::string(kRefused))},
      {"case/413-message", std::nullopt,
       connect_error(ConnectorErrorKind::limitExceeded, "The dataset passed its storage limit.")},
      {"case/413-bare", std::nullopt, connect_error(ConnectorErrorKind::limitExceeded, std::string(kRefused))},
      {"case/numeric-message", std::nullopt, connect_error(ConnectorErrorKind::invalidInput, std::string(kRefused))},
      {"case/403", std::nullopt, connect_error(ConnectorErrorKind::permissionDenied, std::string(kRefused))},
      {"case/not-json", "null", std::nullopt},
      {"case/created?owner=1", R"({"schema":{"datasetId":9,"name":"Orders"}})", std::nullopt},
      // The edges of the success range.
      {"case/299", R"({"message":"still a success"})", std::nullopt},
      {"case/300", std::nullopt, connect_error(ConnectorErrorKind::invalidInput, "Pick one.")},
  };
  const ApiClient client = client_for(api_->base());
  for (const Case& c : cases) {
    auto reply = run_on(io_, await_api_reply(client, local_api_request(client, "GET", c.path)));
    if (c.error) {
      ASSERT_FALSE(reply) << c.path;
      // The whole error is compared, so an unexpected detail would fail the case as well.
      EXPECT_EQ(reply.error(), *c.error) << c.path;
    } else {
      ASSERT_TRUE(reply) << c.path << ": " << reply.error().message;
      EXPECT_EQ(json::to_compact(*reply), *c.json) << c.path;
    }
  }
}

TEST_F(ApiClientScripted, TheLastReloadIsAnRfc3339TextTakenToUtcAndAnythingElseIsNone) {
  struct Case {
    std::uint64_t dataset;
    std::optional<std::string> utc;  // RFC 3339 in UTC
  };
  // The numbers pick the rules in `kEdgeRules`. Null, unreadable text, an absent member and a
  // number (1, 3, 4 and 5) give none. Datasets 2 and 6 name the same instant: 10:00 at +02:00 is
  // 08:00 in UTC.
  const std::vector<Case> cases = {
      {1, std::nullopt}, {2, "2024-05-01T08:00:00Z"}, {3, std::nullopt},
      {4, std::nullopt}, {5, std::nullopt},           {6, "2024-05-01T08:00:00Z"},
  };
  const ApiClient client = client_for(api_->base());
  for (const Case& c : cases) {
    auto since = run_on(io_, get_reload_since(client, c.dataset, 3));
    ASSERT_TRUE(since) << c.dataset << ": " << since.error().message;
    std::optional<std::string> text;
    // `emplace` creates the empty string that the time is written into, so `text` stays empty when
    // there was no reload. The two stars go through the result and then the optional.
    if (*since) core::write_rfc3339(text.emplace(), **since);
    EXPECT_EQ(text, c.utc) << c.dataset;
  }
  // An error status must stay an error: "none" is for successful replies without a readable time.
  auto failed = run_on(io_, get_reload_since(client, 7, 3));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), connect_error(ConnectorErrorKind::invalidInput, "the refresh state is unreadable"));
}

TEST_F(ApiClientScripted, NoReplyAndAnUnsendableRequestAreTheStoreThatDidNotAnswer) {
  // A port a listener of ours just gave up: nothing answers there.
  std::string gone_base;
  {
    // The port number given here does not matter, since nothing is sent through this proxy. Its
    // address is copied out before the block ends and the listener closes.
    RecordingProxy gone(1);
    gone_base = gone.url("/v1/");
  }
  const ConnectorError no_answer = connect_error(ConnectorErrorKind::unknown, "The app's local store did not answer.");
  const ApiClient nowhere = client_for(gone_base);
  auto refused = run_on(io_, await_api_reply(nowhere, local_api_request(nowhere, "GET", "datasets/1/refresh?owner=1")));
  ASSERT_FALSE(refused);
  // Kind and message are compared apart from the detail, because the detail names a port that
  // differs from run to run. Just its fixed beginning is checked.
  EXPECT_EQ(refused.error().kind, no_answer.kind);
  EXPECT_EQ(refused.error().message, no_answer.message);
  EXPECT_TRUE(refused.error().detail.value_or("").starts_with("the connection to 127.0.0.1:"));

  ApiClient bad_token = client_for(api_->base());
  // Written out as it is, the line break would end the authorization header and start a second
  // one.
  bad_token.token = "s3cret\nx-evil: 1";
  auto unsent = run_on(io_, get_reload_since(bad_token, 6, 99));
  ASSERT_FALSE(unsent);
  EXPECT_EQ(unsent.error().kind, no_answer.kind);
  EXPECT_EQ(unsent.error().message, no_answer.message);
  // The detail names the header but does not repeat its value, so the token stays out of the
  // error.
  EXPECT_EQ(unsent.error().detail, "the value of the header 'authorization' holds a control character");
  // Nothing reached the API: what it saw before the next request sent holds no owner 99.
  const ApiClient good = client_for(api_->base());
  // This request serves as a marker. The API's requests are read in order, so once owner 100 is
  // found, a request for owner 99 would have to be among those in `before`. No other test of the
  // file uses owner 99.
  ASSERT_TRUE(run_on(io_, get_reload_since(good, 6, 100)));
  std::vector<RecordedRequest> before;
  const auto seen = request_to("/v1/datasets/6/refresh?owner=100", &before);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->header("authorization"), "Bearer s3cret");
  for (const RecordedRequest& r : before) EXPECT_EQ(r.target.find("owner=99"), std::string::npos) << r.target;
}

// The headers after "Host", names and values, as they went out.
std::vector<std::pair<std::string, std::string>> headers_after_host(const RecordedRequest& request) {
  // Host must come first but is left out of the result, because its value holds the proxy's port
  // and so has no fixed text to compare with.
  std::vector<std::pair<std::string, std::string>> out(request.headers.begin(), request.headers.end());
  EXPECT_FALSE(out.empty());
  // EXPECT does not stop the function, and `front()` on an empty vector is undefined, so the check
  // is made again here.
  if (!out.empty()) {
    EXPECT_EQ(out.front().first, "Host");
    out.erase(out.begin());
  }
  return out;
}

TEST_F(ApiClientScripted, ThroughTheProxyEachRequestGoesOutWithItsPathHeadersAndBodyExactly) {
  // The proxy stands between client and API: it passes requests on to the API's port and keeps
  // what it saw.
  RecordingProxy proxy(api_->port());
  const ApiClient client = client_for(proxy.url("/v1/"));
  // The object name holds quote marks, so the byte comparison of the body also covers their
  // escaping.
  json::Value binding = *json::parse_value(R"({"source":{"kind":"database","connectionId":"c-1"},"read":{"object":{"name":"sales.\"Orders\"","type":"table"}}})");
  ASSERT_TRUE(run_on(io_, put_dataset_binding(client, 7, 3, binding)));
  // The rule for dataset 7's refresh answers 500, so failure is expected. The request is made for
  // the form of a GET, which is recorded whatever the answer.
  EXPECT_FALSE(run_on(io_, get_reload_since(client, 7, 3)));
  ASSERT_TRUE(run_on(io_, put_dataset_fields(client, 7, 3, "Orders \"2024\"",
                                             {{"Customer", core::FieldType::Text}, {"Day", core::FieldType::Date}})));
  ASSERT_TRUE(proxy.wait_for_requests(3));
  const auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 3u);

  // The three headers that each request carries right after Host, in this order.
  const std::vector<std::pair<std::string, std::string>> marks = {
      {"authorization", "Bearer s3cret"}, {"origin", std::string(kOrigin)}, {"x-requested-with", "qzd"}};
  // Works on a copy of `marks`, so the headers added for one request do not turn up in the next
  // expectation.
  const auto with = [&](std::vector<std::pair<std::string, std::string>> more) {
    auto out = marks;
    out.insert(out.end(), more.begin(), more.end());
    return out;
  };
  const std::string binding_body = json::to_compact(binding);
  const std::string fields_body =
      R"({"name":"Orders \"2024\"","fields":[{"name":"Customer","type":"text"},{"name":"Day","type":"date"}]})";

  EXPECT_EQ(requests[0].line(), "PUT /v1/datasets/7/binding?owner=3");
  // Names are compared with their letter case: content-type as the client sets it, Content-Length
  // with capitals. The length is counted in bytes of the compact JSON.
  EXPECT_EQ(headers_after_host(requests[0]),
            with({{"content-type", "application/json"}, {"Content-Length", std::to_string(binding_body.size())}}));
  EXPECT_EQ(requests[0].body, binding_body);

  EXPECT_EQ(requests[1].line(), "GET /v1/datasets/7/refresh?owner=3");
  // A GET without a body has neither a content type nor a length.
  EXPECT_EQ(headers_after_host(requests[1]), marks);
  EXPECT_EQ(requests[1].body, "");

  // Here the query also holds fields=replace, which the binding request does not.
  EXPECT_EQ(requests[2].line(), "PUT /v1/datasets/7?owner=3&fields=replace");
  EXPECT_EQ(headers_after_host(requests[2]),
            with({{"content-type", "application/json"}, {"Content-Length", std::to_string(fields_body.size())}}));
  EXPECT_EQ(requests[2].body, fields_body);
  for (const RecordedRequest& r : requests) EXPECT_TRUE(r.complete) << r.line();
}

// A chunk source giving `chunks` and then `last`.
qvr::platform::ChunkSource upload_source(std::vector<std::string> chunks, BodyChunk last) {
  // The queue is shared through a pointer so that copies of the returned function continue one
  // sequence instead of each starting over.
  auto left = std::make_shared<std::deque<BodyChunk>>();
  for (std::string& c : chunks) left->push_back(BodyChunk::data(std::move(c)));
  left->push_back(std::move(last));
  return [left]() -> asio::awaitable<BodyChunk> {
    BodyChunk next = std::move(left->front());
    // The last chunk is not popped, so the queue does not run empty and `front()` has an element
    // to refer to.
    if (left->size() > 1) left->pop_front();
    co_return next;
  };
}

TEST_F(ApiClientScripted, TheUploadCarriesTheMergeOptionsAsTheyAreAndItsBodyChunkForChunk) {
  // 14:00 at +02:00 is 12:00 in UTC. The options below carry it as 12:00:00+00:00, with the colons
  // as %3A and the plus as %2B, since a bare plus in a query is often read as a space.
  const auto started = *core::parse_rfc3339_utc("2024-05-01T14:00:00+02:00");
  const auto generation = json::Value(std::uint64_t{0});
  core::IncrementalRule keyed;
  // A key with quote marks is escaped twice: first for JSON, where each mark gets a backslash,
  // then for the URL, where backslash and mark become %5C%22.
  keyed.keys = core::ReloadKeys{{"order \"id\"", "line"}};
  core::SnapshotOptions snapshot;
  // A fill of spaces is expected to leave no trace in the options, while the "0" for blanks is
  // sent.
  snapshot.fill = "  ";
  snapshot.blanks = "0";
  struct Case {
    std::string name;
    std::optional<core::ReloadRule> rule;
    // Asking for the read start does not by itself put it in the options: both append cases ask
    // for it and expect none. It goes out with the plain replace and with the incremental rule.
    bool with_read_start;
    std::optional<core::ResolvedWindow> window;
    std::string options;
  };
  // The window has just its field and start set, and its JSON holds those two members and nothing
  // for the empty ones.
  const std::vector<Case> cases = {
      // An incremental rule on a dataset that holds nothing is a plain replace: no mode at all.
      {"empty dataset", effective_reload_rule(core::ReloadRule(keyed), &generation, &generation), true, std::nullopt,
       "&readStartedAt=2024-05-01T12%3A00%3A00%2B00%3A00"},
      {"new dataset", std::nullopt, false, std::nullopt, ""},
      {"append", core::ReloadRule(core::SnapshotOptions{}), true, std::nullopt, "&mode=append&snapshotField=SnapshotDate"},
      {"append with blanks", core::ReloadRule(snapshot), true, std::nullopt,
       "&mode=append&snapshotField=SnapshotDate&blanks=0"},
      {"keys with a quote", core::ReloadRule(keyed), true, core::ResolvedWindow{"Day", "2024-05-01", {}, {}, {}},
       "&mode=incremental&window=%7B%22field%22%3A%22Day%22%2C%22from%22%3A%222024-05-01%22%7D"
       "&keys=%5B%22order%20%5C%22id%5C%22%22%2C%22line%22%5D&readStartedAt=2024-05-01T12%3A00%3A00%2B00%3A00"},
  };
  RecordingProxy proxy(api_->port());
  const ApiClient client = client_for(proxy.url("/v1/"));
  for (const Case& c : cases) {
    // The options are checked as text first and then sent, so a failure shows whether they were
    // built wrongly or changed on the way.
    const std::string options = import_query_options(c.rule, c.with_read_start, c.window, started);
    EXPECT_EQ(options, c.options) << c.name;
    HttpRequest upload = local_api_request(client, "POST", "datasets/7/import?importId=db-1&owner=3" + options);
    upload.header("content-type", "application/x-ndjson");
    // The two rows are separate chunks, and the recorded body must be their exact joining, without
    // added or lost line breaks.
    upload.chunked_body(upload_source({"{\"a\":1}\n", "{\"a\":2}\n"}, BodyChunk::finished()));
    auto reply = run_on(io_, await_api_reply(client, std::move(upload)));
    ASSERT_TRUE(reply) << c.name << ": " << reply.error().message;
  }
  ASSERT_TRUE(proxy.wait_for_requests(cases.size()));
  const auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), cases.size());
  // Each upload was awaited before the next began, so the recorded order is the order of the
  // cases.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The percent-encoding must arrive as it was built: encoding it again would turn %22 into
    // %2522.
    EXPECT_EQ(requests[i].line(), "POST /v1/datasets/7/import?importId=db-1&owner=3" + cases[i].options) << cases[i].name;
    EXPECT_EQ(requests[i].header("x-requested-with"), "qzd");
    EXPECT_EQ(requests[i].header("content-type"), "application/x-ndjson");
    // The body comes from a source whose length is not known beforehand, so it goes out chunked.
    EXPECT_EQ(requests[i].header("transfer-encoding"), "chunked");
    EXPECT_EQ(requests[i].body, "{\"a\":1}\n{\"a\":2}\n");
    EXPECT_TRUE(requests[i].complete);
  }
}

TEST_F(ApiClientScripted, AnUploadBrokenOffReachesTheServerBrokenOffThroughTheProxy) {
  RecordingProxy proxy(api_->port());
  const ApiClient client = client_for(proxy.url("/v1/"));
  HttpRequest upload = local_api_request(client, "POST", "datasets/7/import?importId=db-2&owner=3");
  upload.header("content-type", "application/x-ndjson");
  // The source gives one row and then an abort in place of the finished mark, so the body starts
  // but has no proper end.
  upload.chunked_body(upload_source({"{\"a\":1}\n"}, BodyChunk::aborted("limit exceeded")));
  auto reply = run_on(io_, await_api_reply(client, std::move(upload)));
  ASSERT_FALSE(reply);
  // The reason given with the abort is not in this message; the user reads the same sentence as
  // when nothing answers.
  EXPECT_EQ(reply.error().message, "The app's local store did not answer.");
  ASSERT_TRUE(proxy.wait_for_requests(1));
  EXPECT_FALSE(proxy.requests().at(0).complete);
  // The import id differs from that of the other uploads, so this finds the broken one. The API's
  // own record shows that the proxy passed the break on and did not close the body properly: the
  // first row arrived, but the request is incomplete.
  const auto seen = request_to("/v1/datasets/7/import?importId=db-2&owner=3");
  ASSERT_TRUE(seen);
  EXPECT_FALSE(seen->complete);
  EXPECT_EQ(seen->body, "{\"a\":1}\n");
}

}  // namespace
}  // namespace qvr::connect::api_client_scripted_test
