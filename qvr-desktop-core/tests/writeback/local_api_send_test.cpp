// Requests to the local API against a scripted stand-in that gives, on demand, the answers the
// real program gives rarely: each answer becomes the body's JSON or the error a user reads.
#include "writeback/local_api_send.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tabrix-core/json/write.hpp"
#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/scripted_reporting_api.hpp"

namespace qvr::desktop {
namespace local_api_send_test {

namespace asio = boost::asio;
namespace json = tabrix::core::json;
using tabrix::core::test::ScriptedReportingApi;

// Each rule stands for one shape of answer. The paths hold no query, yet they also answer requests
// that carry ?owner=12. The last two rules probe how strictly the error body is read: a code or
// message that is a number and a detail that is plain text must be passed over, not shown to the
// user.
constexpr const char* kLocalApiRules = R"([
  {"path": "/v1/datasets/7/manifest", "status": 404, "json": {"error": "notFound", "message": "There is no dataset 7."}},
  {"path": "/v1/datasets/7/commit", "status": 409, "json": {"error": "conflict", "detail": {"code": "authorNotYou"}}},
  {"path": "/v1/case/500-empty", "status": 500, "text": ""},
  {"path": "/v1/case/500-html", "status": 500, "text": "<html>oops</html>", "contentType": "text/html"},
  {"path": "/v1/case/204", "status": 204, "text": ""},
  {"path": "/v1/case/200", "json": {"receipts": [], "run": 3}},
  {"path": "/v1/case/200-text", "text": "done"},
  {"path": "/v1/case/400-codes", "status": 400, "json": {"detail": {"code": 5}, "error": "badRequest", "message": 7}},
  {"path": "/v1/case/403-detail-text", "status": 403, "json": {"detail": "no", "message": "Not yours."}}
])";

// Flattens both results into one string so that a table can compare them: a failure becomes its
// code and message as compact JSON, a success becomes the body itself. A success without a JSON
// body shows as "null".
std::string send_outcome(asio::io_context& io, const qvr::connect::ApiClient& client, std::string_view path) {
  // The path is relative to the client's base address, and the coroutine runs to its end on io
  // before the result is looked at.
  auto got = tabrix::store::test::run_on(
      io, send_local_api_request(qvr::connect::local_api_request(client, "POST", path), client));
  if (!got) return json::to_compact(qvr::connect::cmd_error_value(got.error()));
  return json::to_compact(*got);
}

TEST(LocalApiSendTest, AnswersBecomeJsonOrTheErrorTheUserReads) {
  if (!ScriptedReportingApi::installed()) GTEST_SKIP() << ScriptedReportingApi::missing_message();
  ScriptedReportingApi api(kLocalApiRules);
  const qvr::connect::ApiClient client{api.base(), "launch-key", "http://app.localhost",
                                       std::make_shared<qvr::platform::HttpClient>()};
  asio::io_context io;
  // What is left when the body names neither a code nor a message. The two are filled in
  // separately: the 409 answer takes "authorNotYou" from detail.code ahead of "conflict" but keeps
  // this message, while the 403 answer keeps this code and brings its own message.
  const std::string refused = R"({"code":"refused","message":"The local store refused the request."})";
  struct Case {
    std::string path;
    std::string outcome;
  } cases[] = {
      {"datasets/7/manifest?owner=12", R"({"code":"notFound","message":"There is no dataset 7."})"},
      {"datasets/7/commit?owner=12", R"({"code":"authorNotYou","message":"The local store refused the request."})"},
      {"case/500-empty", refused},
      {"case/500-html", refused},
      {"case/204", "null"},
      {"case/200", R"({"receipts":[],"run":3})"},
      {"case/200-text", "null"},
      {"case/400-codes", R"({"code":"badRequest","message":"The local store refused the request."})"},
      {"case/403-detail-text", R"({"code":"refused","message":"Not yours."})"},
  };
  for (const Case& c : cases) EXPECT_EQ(send_outcome(io, client, c.path), c.outcome) << c.path;
}

TEST(LocalApiSendTest, NoAnswerIsUnreachable) {
  asio::io_context io;
  std::uint16_t port = 0;
  {
    // A port that was just free and is closed again: nothing listens there.
    asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // Port 0 let the system choose, so the real number has to be read while the acceptor is still
    // open; the end of the block closes it.
    port = probe.local_endpoint().port();
  }
  const qvr::connect::ApiClient client{"http://127.0.0.1:" + std::to_string(port) + "/v1/", "launch-key",
                                       "http://app.localhost", std::make_shared<qvr::platform::HttpClient>()};
  const std::string unreachable = R"({"code":"unreachable","message":"The app's local store did not answer."})";
  EXPECT_EQ(send_outcome(io, client, "datasets/1/commit?owner=1"), unreachable);
  // The line break in the key makes the request itself invalid. It must end in the same error
  // value as a closed port, not in an exception.
  const qvr::connect::ApiClient bad_key{client.base, "bad\nkey", client.origin, client.http};
  EXPECT_EQ(send_outcome(io, bad_key, "datasets/1/commit?owner=1"), unreachable) << "a request that cannot be sent";
}

}  // namespace local_api_send_test
}  // namespace qvr::desktop
