// What one connection may hold of the server, over real loopback sockets: a head that never
// arrives whole and a kept connection left idle are closed on their deadlines, past the connection
// cap the connection that waited longest for a request gives its place to a new one (and a new one
// is closed at once only while every connection is busy), and an answer its client stops reading
// resets the connection once a write has waited its timeout.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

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

TEST(ConnectionLimits, PastTheCapTheConnectionWaitingLongestForARequestMakesRoom) {
  ServerSettings settings = default_server_settings();
  settings.max_connections = 2;
  test::LoopbackServer server(test::make_app(settings));
  core::test::HttpClient silent(server.port());
  core::test::HttpClient kept(server.port());
  ASSERT_TRUE(kept.send(kHealth));
  ASSERT_TRUE(is_health(kept.answer())) << kept.data;

  // The silent one has waited since before the kept one's answer.
  core::test::HttpClient first(server.port());
  ASSERT_TRUE(first.send(kHealth));
  EXPECT_TRUE(is_health(first.answer())) << first.data;
  EXPECT_TRUE(silent.closed_within());
  EXPECT_EQ(silent.data, "") << "closed as its deadline would close it, without an answer";

  // Then the kept one, idle since its answer, gives way to the next.
  core::test::HttpClient second(server.port());
  ASSERT_TRUE(second.send(kHealth));
  EXPECT_TRUE(is_health(second.answer())) << second.data;
  EXPECT_TRUE(kept.closed_within());
}

/// The head of a request with the tests' launch key.
std::string keyed(std::string_view line, std::string_view more = "") {
  return std::string(line) + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + std::string(test::kLaunchKey) +
         "\r\n" + std::string(more) + "\r\n";
}

TEST(ConnectionLimits, PastTheCapANewConnectionIsClosedWhileEveryOpenOneIsBusy) {
  ServerSettings settings = default_server_settings();
  settings.max_connections = 1;
  test::LoopbackServer server(test::make_app(settings, test::probe_handlers(), test::keyed_desktop()));
  // Busy with a request whose body has not all arrived.
  core::test::HttpClient busy(server.port());
  ASSERT_TRUE(busy.send(keyed("POST /v1/reports/7/lock", "Content-Length: 4\r\n") + "ab"));

  core::test::HttpClient excess(server.port());
  ASSERT_TRUE(excess.connected()) << "the system accepts it; the server closes it";
  excess.send(kHealth);
  EXPECT_TRUE(excess.closed_within());
  EXPECT_EQ(excess.data, "");

  ASSERT_TRUE(busy.send("cd"));
  const auto answer = busy.response();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "POST /reports/{id}/lock policy=DEFAULT_POLICY limit=2097152 id=7 read=4");
}

/// A handler of GET /v1/workspace that answers `body`.
RouteHandlers answering(std::string body) {
  RouteHandlers handlers;
  handlers.emplace(RouteKey{Method::Get, "/workspace"}, [body](RouteRequest&) -> boost::asio::awaitable<http::Response> {
    co_return http::text_response(200, http::kPlainText, body);
  });
  return handlers;
}

/// A connection to `port` that takes at most a few KiB into its receive buffer.
int small_reader(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(ConnectionLimits, AnAnswerItsClientStopsReadingResetsTheConnectionOnceAWriteWaitedItsTimeout) {
  ServerSettings settings = default_server_settings();
  settings.write_progress_timeout = 200ms;
  settings.max_connections = 1;
  // Far more than the client's and the system's buffers take.
  test::LoopbackServer server(test::make_app(settings, answering(std::string(64 << 20, 'x')), test::keyed_desktop()));
  const int fd = small_reader(server.port());
  ASSERT_GE(fd, 0);
  const std::string request = keyed("GET /v1/workspace");
  ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  // Nothing is read: only the end of the connection wakes this wait.
  pollfd end{fd, POLLRDHUP, 0};
  ASSERT_EQ(::poll(&end, 1, 20'000), 1) << "the server still holds the connection";
  EXPECT_NE(end.revents & (POLLHUP | POLLERR), 0) << "reset, not just ended: " << end.revents;
  ::close(fd);

  // Its place under the cap is free again.
  core::test::HttpClient next(server.port());
  ASSERT_TRUE(next.send(kHealth));
  EXPECT_TRUE(is_health(next.answer())) << next.data;
}

}  // namespace
}  // namespace tabrix::api::connection_limits_test
