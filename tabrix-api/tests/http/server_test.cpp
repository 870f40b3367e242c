// The application over a real loopback listener, as Python's http.client sees it: exact headers,
// HEAD, refusals, body limits on one kept connection, and request bodies read as JSON.

#include "tabrix-api/http/server.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "http/app_test_support.hpp"
#include "tabrix-core/dataset/dataset_input.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-testing/http_client.hpp"

namespace tabrix::api {
namespace {

constexpr std::string_view kVary =
    R"(["vary", "origin, access-control-request-method, access-control-request-headers"])";
// Two header pairs in one string, since they stand next to each other in the answers; headers()
// joins them like a single part.
constexpr std::string_view kSecurity = R"(["x-content-type-options", "nosniff"], ["referrer-policy", "no-referrer"])";
constexpr std::string_view kHsts = R"(["strict-transport-security", "max-age=31536000; includeSubDomains"])";

// Builds the header list exactly as the Python client prints it, with ", " between pairs, because
// the answers are compared as text.
std::string headers(std::initializer_list<std::string_view> parts) {
  std::string out = "[";
  for (const std::string_view part : parts) {
    // A size of 1 means that only the opening bracket is there, so no separator goes before the
    // first part.
    if (out.size() > 1) out += ", ";
    out += part;
  }
  return out + "]";
}

/// The probe handlers, with PUT "/groups/{id}" reading its body as a field definition.
RouteHandlers handlers_with_json_route() {
  RouteHandlers handlers = test::probe_handlers();
  // Assigning through the key puts this handler in place of any probe handler for the same route.
  // A refused body becomes the response itself, so the wire tests see the status and text that the
  // body reader chose.
  handlers[RouteKey{Method::Put, "/groups/{id}"}] = [](RouteRequest& request) -> boost::asio::awaitable<http::Response> {
    auto body = co_await request.json_body<core::FieldInput>();
    if (!body) co_return body_rejection_response(std::move(body.error()));
    co_return http::text_response(200, "application/json", core::json::write_json_text(*body));
  };
  return handlers;
}

class LoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, so no server is started when the client
    // program is missing.
    if (!core::test::has_program("python3")) GTEST_SKIP() << "python3 is missing";
  }
};

TEST_F(LoopbackTest, HealthAndRoutingErrors) {
  test::LoopbackServer plain(test::make_app(default_server_settings(), test::probe_handlers()));
  // The three version settings cover the header's cases: "2.1.0" is sent as it is, a value with a
  // line feed leaves the header out, and an empty value still sends the header, empty.
  ServerSettings versioned;
  versioned.min_desktop_version = "2.1.0";
  test::LoopbackServer v210(test::make_app(versioned));
  versioned.min_desktop_version = "2.1\n0";
  test::LoopbackServer feed(test::make_app(versioned));
  versioned.min_desktop_version = "";
  test::LoopbackServer empty(test::make_app(versioned));
  ServerSettings forced;
  forced.force_transport_security = true;
  forced.allowed_origins = std::vector<std::string>{"http://127.0.0.1:9"};
  test::LoopbackServer hsts(test::make_app(forced));

  // The "server" member is an index into this list of ports, and a request without it goes to the
  // first. Index 4 is thus the app with forced transport security and an allowed origin.
  const auto answers = test::python_exchanges(
      {plain.port(), v210.port(), feed.port(), empty.port(), hsts.port()},
      {R"({"method":"GET","path":"/health"})", R"({"method":"HEAD","path":"/health"})",
       R"({"method":"POST","path":"/health","body":"x"})", R"({"method":"GET","path":"/v1"})",
       R"({"method":"GET","path":"/health/"})", R"({"method":"GET","path":"/health","server":1})",
       R"({"method":"GET","path":"/health","server":2})", R"({"method":"GET","path":"/health","server":3})",
       R"({"method":"GET","path":"/nothing","server":4})",
       R"({"method":"OPTIONS","path":"/v1/reports","server":4,"headers":{"Origin":"http://127.0.0.1:9"}})"});
  ASSERT_TRUE(answers);
  const std::string ok_type = R"(["content-type", "text/plain; charset=utf-8"])";
  // One line per request, in the order sent: status, headers, body. Header order counts. HEAD
  // keeps the content-length of 2 with an empty body, and "/health/" is not "/health". On the last
  // server a request without an Origin still gets the credentials header but no allow-origin,
  // while the preflight from the allowed origin gets both.
  const std::vector<std::string> expected = {
      "[200, " + headers({ok_type, kVary, kSecurity, R"(["content-length", "2"])"}) + R"(, "ok"])",
      "[200, " + headers({ok_type, kVary, kSecurity, R"(["content-length", "2"])"}) + R"(, ""])",
      "[405, " + headers({R"(["allow", "GET,HEAD"])", kVary, kSecurity, R"(["content-length", "0"])"}) + R"(, ""])",
      "[404, " + headers({kVary, kSecurity, R"(["content-length", "0"])"}) + R"(, ""])",
      "[404, " + headers({kVary, kSecurity, R"(["content-length", "0"])"}) + R"(, ""])",
      "[200, " +
          headers({ok_type, R"(["x-min-desktop-version", "2.1.0"])", kVary, kSecurity, R"(["content-length", "2"])"}) +
          R"(, "ok"])",
      "[200, " + headers({ok_type, kVary, kSecurity, R"(["content-length", "2"])"}) + R"(, "ok"])",
      "[200, " +
          headers({ok_type, R"(["x-min-desktop-version", ""])", kVary, kSecurity, R"(["content-length", "2"])"}) +
          R"(, "ok"])",
      "[404, " +
          headers({R"(["access-control-allow-credentials", "true"])", R"(["access-control-expose-headers", "etag"])",
                   kVary, kSecurity, kHsts, R"(["content-length", "0"])"}) +
          R"(, ""])",
      "[200, " +
          headers({R"(["access-control-allow-origin", "http://127.0.0.1:9"])",
                   R"(["access-control-allow-credentials", "true"])",
                   R"(["access-control-allow-methods", "GET,HEAD,POST,PUT,PATCH,DELETE"])",
                   R"(["access-control-allow-headers", "content-type,x-requested-with,authorization"])",
                   R"(["access-control-max-age", "600"])", kVary, kSecurity, kHsts, R"(["content-length", "0"])"}) +
          R"(, ""])",
  };
  EXPECT_EQ(*answers, expected);
}

/// The "headers" member that presents the tests' launch key.
const std::string kKeyed = R"("headers":{"Authorization":"Bearer )" + std::string(test::kLaunchKey) + R"("})";

TEST_F(LoopbackTest, BodyLimitsOnOneConnection) {
  test::LoopbackServer server(test::make_app(default_server_settings(), test::probe_handlers(), test::keyed_desktop()));
  // "repeat" gives a text and how often to send it, so bodies can sit exactly at a limit: 3145728
  // bytes (3 MiB) pass for PATCH and one more is refused. The chunked pair repeats this without a
  // declared length, where the excess shows only as the body is read. Requests that follow a
  // refused or unread body check that its bytes are not taken for the next request.
  const auto answers = test::python_exchanges(
      {server.port()},
      {R"({"method":"PATCH","path":"/v1/zororuds/5","repeat":["x",3145728],)" + kKeyed + "}",
       R"({"method":"PATCH","path":"/v1/zororuds/5","repeat":["x",3145729],)" + kKeyed + "}",
       R"({"method":"GET","path":"/v1/zororuds/5",)" + kKeyed + "}",
       R"({"method":"PATCH","path":"/v1/zororuds/5","repeat":["x",3145729],"chunked":true,)" + kKeyed + "}",
       R"({"method":"PATCH","path":"/v1/zororuds/5","repeat":["x",3145728],"chunked":true,)" + kKeyed + "}",
       R"({"method":"PUT","path":"/v1/groups/5","repeat":["x",2097153],)" + kKeyed + "}",
       R"({"method":"POST","path":"/v1/reports/5/lock","repeat":["y",100000],)" + kKeyed + "}",
       R"({"method":"GET","path":"/v1/reports/5/lock","body":"unread",)" + kKeyed + "}",
       R"({"method":"GET","path":"/v1/reports/5/versions",)" + kKeyed + "}",
       // Without a credential the answer comes before the body is read, and the connection goes on.
       R"({"method":"PATCH","path":"/v1/zororuds/5","repeat":["x",3145728]})",
       R"({"method":"GET","path":"/v1/reports/5/versions",)" + kKeyed + "}"});
  ASSERT_TRUE(answers);
  const std::string too_large = R"(, "Failed to buffer the request body: length limit exceeded"])";
  // Must stop the test on a mismatch, since the checks below index up to 10.
  ASSERT_EQ(answers->size(), 11u);
  EXPECT_NE((*answers)[0].find(R"("PATCH /zororuds/{id} policy=DEFAULT_POLICY limit=3145728 id=5 read=3145728"])"),
            std::string::npos)
      << (*answers)[0];
  // The three bodies one byte too long: declared length, chunked, and the PUT whose 2097153 bytes
  // are one more than the 2097152 that the GET answer below reports as its limit.
  for (const int i : {1, 3, 5}) {
    EXPECT_EQ((*answers)[i].substr(0, 5), "[413,") << i;
    EXPECT_NE((*answers)[i].find(too_large), std::string::npos) << (*answers)[i];
  }
  EXPECT_NE((*answers)[2].find(R"("GET /zororuds/{id} policy=DEFAULT_POLICY limit=2097152 id=5"])"), std::string::npos);
  EXPECT_NE((*answers)[4].find("read=3145728"), std::string::npos) << (*answers)[4];
  EXPECT_NE((*answers)[6].find("read=100000"), std::string::npos) << (*answers)[6];
  // The path exists for POST only, so GET is refused by method although it brought a body.
  EXPECT_EQ((*answers)[7].substr(0, 5), "[405,");
  EXPECT_NE((*answers)[8].find("GET /reports/{id}/versions"), std::string::npos);
  // The body is exactly at the limit, so 401 here comes from the missing credential and not from
  // the size.
  EXPECT_EQ((*answers)[9].substr(0, 5), "[401,") << (*answers)[9];
  EXPECT_NE((*answers)[10].find("GET /reports/{id}/versions"), std::string::npos);
}

TEST_F(LoopbackTest, JsonBodiesOverTheWire) {
  test::LoopbackServer server(test::make_app(default_server_settings(), handlers_with_json_route(), test::keyed_desktop()));
  // Unlike kKeyed this is only the inside of a "headers" object, with a trailing comma, because
  // each request adds its own Content-Type after it.
  const std::string key = R"("Authorization":"Bearer )" + std::string(test::kLaunchKey) + R"(",)";
  const auto answers = test::python_exchanges(
      {server.port()},
      {R"({"method":"PUT","path":"/v1/groups/5","headers":{)" + key + R"("Content-Type":"text/plain"},"body":"{}"})",
       R"({"method":"PUT","path":"/v1/groups/5","headers":{)" + key +
           R"("Content-Type":"application/vnd.x+json; charset=utf-8"},)"
           R"("body":"{\"name\":\"a\",\"type\":\"text\"}"})",
       R"({"method":"PUT","path":"/v1/groups/5","headers":{)" + key + R"("Content-Type":"application/json"},"body":""})",
       R"({"method":"PUT","path":"/v1/groups/5","headers":{)" + key + R"("Content-Type":"application/json"},"body":"{}"})"});
  ASSERT_TRUE(answers);
  ASSERT_EQ(answers->size(), 4u);
  // Cuts a printed line after the "]], " that closes the header list. The closing bracket of the
  // whole line stays on, which is why the expected bodies end in "]".
  const auto body_of = [](const std::string& line) { return line.substr(line.rfind("]], ") + 4); };
  const std::string plain = R"(["content-type", "text/plain; charset=utf-8"])";
  // The "{}" sent here would give 422 under a JSON type, as the last request shows; 415 means that
  // the type was refused first.
  EXPECT_EQ((*answers)[0].substr(0, 5), "[415,");
  EXPECT_NE((*answers)[0].find(plain), std::string::npos);
  EXPECT_EQ(body_of((*answers)[0]), R"("Expected request with `Content-Type: application/json`"])");
  EXPECT_EQ((*answers)[1].substr(0, 5), "[200,");
  // The quotes are escaped because the client prints the body as a JSON string; the body on the
  // wire has no backslashes.
  EXPECT_EQ(body_of((*answers)[1]), R"("{\"name\":\"a\",\"type\":\"text\"}"])");
  EXPECT_EQ((*answers)[2].substr(0, 5), "[400,");
  EXPECT_EQ(body_of((*answers)[2]),
            R"("Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"])");
  EXPECT_EQ((*answers)[3].substr(0, 5), "[422,");
  EXPECT_EQ(body_of((*answers)[3]),
            R"("Failed to deserialize the JSON body into the target type: missing field `name` at line 1 column 2"])");
}

// Uses the C++ client, not Python, so it needs no fixture and runs where python3 is missing.
TEST(HttpServer, StopEndsAConnectionWaitingForItsNextRequest) {
  // Held in an optional so that the test can destroy the server while the client's connection is
  // still open.
  std::optional<test::LoopbackServer> server;
  server.emplace(test::make_app(default_server_settings()));
  core::test::HttpClient client(server->port());
  client.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  // A missing answer becomes an empty string, which fails the comparisons below instead of
  // throwing.
  const std::string answer = client.answer().value_or("");
  EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_NE(answer.find("\r\n\r\nok"), std::string::npos);
  // The connection is kept for a next request; stopping must not wait for one.
  server.reset();
  // End of file means that the server closed the connection in an orderly way; a reset or a
  // timeout would give another error.
  const boost::system::error_code ec = client.next_read_error();
  EXPECT_EQ(ec, boost::asio::error::eof);
}

}  // namespace
}  // namespace tabrix::api
