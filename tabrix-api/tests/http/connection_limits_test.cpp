// What one connection may hold of the server, over real loopback sockets: a head that never
// arrives whole and a kept connection left idle are closed on their deadlines, and past the
// connection cap a new connection is closed at once while the open ones are still served.

#include <gtest/gtest.h>

#include <chrono>

#include "http/app_test_support.hpp"
#include "tabrix-testing/http_client.hpp"

namespace tabrix::api::connection_limits_test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kHealth = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";

/// Whether `answer` is the health probe's 200 "ok".
bool is_health(const std::optional<std::string>& answer) {
  return answer && answer->starts_with("HTTP/1.1 200 OK\r\n") && answer->ends_with("\r\n\r\nok");
}

TEST(ConnectionLimits, AHeadThatDoesNotArriveWholeInTimeIsClosedWithoutAnAnswer) {
  ServerSettings settings = default_server_settings();
  settings.request_head_timeout = 200ms;
  test::LoopbackServer server(test::make_app(settings));
  core::test::HttpClient silent(server.port());
  core::test::HttpClient half(server.port());
  ASSERT_TRUE(half.send("GET /health HTTP/1.1\r\nHost:"));
  core::test::HttpClient whole(server.port());
  ASSERT_TRUE(whole.send(kHealth));
  EXPECT_TRUE(is_health(whole.answer())) << whole.data;

  EXPECT_TRUE(half.closed_within());
  EXPECT_EQ(half.data, "");
  EXPECT_TRUE(silent.closed_within()) << "a connection that sends nothing counts from its start";
}

TEST(ConnectionLimits, AKeptConnectionIdleForTheKeepAliveTimeIsClosed) {
  ServerSettings settings = default_server_settings();
  settings.keep_alive_timeout = 200ms;
  settings.request_head_timeout = 60s;
  test::LoopbackServer server(test::make_app(settings));
  core::test::HttpClient client(server.port());
  ASSERT_TRUE(client.send(kHealth));
  EXPECT_TRUE(is_health(client.answer())) << client.data;
  EXPECT_TRUE(client.closed_within());
  EXPECT_EQ(client.data, "");
}

TEST(ConnectionLimits, PastTheCapANewConnectionIsClosedWhileTheOpenOnesAreServed) {
  ServerSettings settings = default_server_settings();
  settings.max_connections = 2;
  test::LoopbackServer server(test::make_app(settings));
  core::test::HttpClient idle(server.port());
  core::test::HttpClient kept(server.port());
  ASSERT_TRUE(kept.send(kHealth));
  ASSERT_TRUE(is_health(kept.answer())) << kept.data;

  core::test::HttpClient excess(server.port());
  ASSERT_TRUE(excess.connected()) << "the system accepts it; the server closes it";
  excess.send(kHealth);
  EXPECT_TRUE(excess.closed_within());
  EXPECT_EQ(excess.data, "");

  ASSERT_TRUE(kept.send(kHealth));
  EXPECT_TRUE(is_health(kept.answer())) << kept.data;
}

}  // namespace
}  // namespace tabrix::api::connection_limits_test
