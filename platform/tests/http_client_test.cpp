#include "platform/http_client.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/cookie_jar.hpp"
#include "tabrix-testing/async_test_support.hpp"

namespace qvr::platform {
// A header shows as "name: value" where a check fails.
inline void PrintTo(const HttpHeader& h, std::ostream* out) { *out << h.name << ": " << h.value; }
}  // namespace qvr::platform

namespace qvr::platform::http_client_test {
namespace {

using tabrix::store::test::run_on;
using namespace std::chrono_literals;
using Reply = std::expected<HttpReply, HttpError>;

// A loopback server of one connection that shows every byte a client sends: it reads until its
// script, shown all that came so far, gives the answer to write (an empty one closes without a
// word), or until the client ends the connection. Every wait is bounded so that a client that
// never sends fails the test instead of hanging it.
class OneConnectionServer {
 public:
  using Script = std::function<std::optional<std::string>(const std::string& received)>;

  explicit OneConnectionServer(Script script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 4) != 0)
      throw std::runtime_error("cannot listen");
    socklen_t size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ~OneConnectionServer() {
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  /// Starts serving the one connection.
  void serve() {
    thread_ = std::thread([this] { run(); });
  }
  /// Waits for the connection to end; what the client sent.
  const std::string& received() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }
  /// Whether the client ended its side before the server answered.
  bool client_ended() {
    received();
    return client_ended_;
  }
  /// Whether a connection waits unaccepted (before `serve`).
  [[nodiscard]] bool connection_waiting() const {
    pollfd ready{listener_, POLLIN, 0};
    return ::poll(&ready, 1, 0) == 1;
  }

 private:
  void run() {
    pollfd ready{listener_, POLLIN, 0};
    if (::poll(&ready, 1, 10'000) != 1) return;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    for (;;) {
      if (auto answer = script_(received_)) {
        if (!answer->empty()) (void)::send(fd, answer->data(), answer->size(), MSG_NOSIGNAL);
        break;
      }
      pollfd readable{fd, POLLIN, 0};
      if (::poll(&readable, 1, 10'000) != 1) break;
      char buffer[4096];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        client_ended_ = true;
        break;
      }
      received_.append(buffer, static_cast<std::size_t>(n));
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }

  Script script_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::string received_;
  bool client_ended_ = false;
};

// Answers with `answer` once `marker` came.
OneConnectionServer::Script answer_after(std::string marker, std::string answer) {
  return [marker = std::move(marker), answer = std::move(answer)](const std::string& received) -> std::optional<std::string> {
    if (received.find(marker) == std::string::npos) return std::nullopt;
    return answer;
  };
}

// Never answers: reads until the client goes.
std::optional<std::string> never_answer(const std::string&) { return std::nullopt; }

// A source that gives `steps` in order, one a call.
ChunkSource steps_source(std::vector<BodyChunk> steps) {
  auto left = std::make_shared<std::deque<BodyChunk>>(steps.begin(), steps.end());
  return [left]() -> asio::awaitable<BodyChunk> {
    BodyChunk next = std::move(left->front());
    left->pop_front();
    co_return next;
  };
}

Reply send_now(const HttpClient& client, HttpRequest request, HttpCallLimits limits = {}) {
  asio::io_context io;
  auto sent = client.send(std::move(request), limits);
  return run_on(io, std::move(sent));
}

Reply send_now(HttpRequest request, HttpCallLimits limits = {}) { return send_now(HttpClient(), std::move(request), limits); }

// A streamed call read to its end as `send` gives a reply: its head and whole body, or the error
// of its head or of its body.
Reply send_streamed_whole(const HttpClient& client, HttpRequest request) {
  asio::io_context io;
  return run_on(io, [](const HttpClient& c, HttpRequest r) -> asio::awaitable<Reply> {
    auto streamed = co_await c.send_streamed(std::move(r), HttpStreamLimits{});
    if (!streamed) co_return std::unexpected(std::move(streamed.error()));
    HttpReply whole{streamed->status, std::move(streamed->headers), {}};
    while (auto piece = co_await streamed->body.recv()) {
      if (!*piece) co_return std::unexpected(std::move(piece->error()));
      whole.body += **piece;
    }
    co_return whole;
  }(client, std::move(request)));
}

constexpr std::string_view kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

TEST(HttpClient, AStreamedBodyGoesOutAsChunksAndEndsWithTheLastChunk) {
  OneConnectionServer server(answer_after("0\r\n\r\n", std::string(kOk)));
  server.serve();
  HttpRequest request("POST", server.url("/v1/datasets/3/import?importId=db-1&owner=2"));
  request.header("content-type", "application/x-ndjson").header("x-requested-with", "qzd");
  request.chunked_body(steps_source({BodyChunk::data("{\"a\":1}\n"), BodyChunk::data(""),
                                     BodyChunk::data(std::string(300, 'x')), BodyChunk::finished()}));
  const Reply reply = send_now(std::move(request));
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, 200u);
  EXPECT_EQ(reply->body, "ok");
  EXPECT_EQ(server.received(), "POST /v1/datasets/3/import?importId=db-1&owner=2 HTTP/1.1\r\n"
                               "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"
                               "content-type: application/x-ndjson\r\n"
                               "x-requested-with: qzd\r\n"
                               "Transfer-Encoding: chunked\r\n\r\n"
                               "8\r\n{\"a\":1}\n\r\n"
                               "12c\r\n" + std::string(300, 'x') + "\r\n"
                               "0\r\n\r\n");
}

TEST(HttpClient, AnAbortedBodyClosesTheConnectionWithoutTheLastChunk) {
  OneConnectionServer server(never_answer);
  server.serve();
  HttpRequest request("POST", server.url("/up"));
  request.chunked_body(steps_source({BodyChunk::data("abc"), BodyChunk::aborted("limit exceeded")}));
  const Reply reply = send_now(std::move(request));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, HttpErrorKind::bodyAborted);
  EXPECT_EQ(reply.error().message, "the request's body was aborted: limit exceeded");
  const std::string& received = server.received();
  EXPECT_TRUE(server.client_ended());
  EXPECT_TRUE(received.ends_with("\r\n\r\n3\r\nabc\r\n")) << received;
}

TEST(HttpClient, AnAnswerThatComesWhileTheBodyGoesOutIsTheReplyAndEndsTheBody) {
  // The server refuses once the first chunk came, and closes.
  OneConnectionServer server(answer_after("\r\n8\r\n{\"a\":1}\n\r\n",
                                          "HTTP/1.1 403 Forbidden\r\nContent-Length: 21\r\n\r\n{\"message\":\"refused\"}"));
  server.serve();
  int asked = 0;
  HttpRequest request("POST", server.url("/v1/datasets/3/import"));
  request.chunked_body([&]() -> asio::awaitable<BodyChunk> {
    // By the second chunk the server has answered and gone.
    if (++asked == 2) (void)server.received();
    co_return BodyChunk::data("{\"a\":1}\n");
  });
  const Reply reply = send_now(std::move(request));
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, 403u);
  EXPECT_EQ(reply->body, "{\"message\":\"refused\"}");
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(server.received().find("0\r\n\r\n"), std::string::npos);
}

TEST(HttpClient, AWriteThatFailsEndsTheCallWithoutWaitingForTheNextChunk) {
  // The server refuses as the body starts and closes with the body unread, so that the client's
  // write of a body larger than both ends' socket buffers fails while the next chunk is still
  // awaited; that wait is given up rather than held until the source gives.
  OneConnectionServer server(answer_after("x", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"));
  server.serve();
  int asked = 0;
  boost::system::error_code second_wait;
  HttpRequest request("POST", server.url("/up"));
  request.chunked_body([&]() -> asio::awaitable<BodyChunk> {
    if (++asked == 1) co_return BodyChunk::data(std::string(std::size_t{64} << 20U, 'x'));
    asio::steady_timer never(co_await asio::this_coro::executor, 20s);
    auto [ec] = co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
    second_wait = ec;
    co_return BodyChunk::finished();
  });
  const Reply reply = send_now(std::move(request));
  if (reply) {
    EXPECT_EQ(reply->status, 403u);
  }
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(second_wait, asio::error::operation_aborted);
}

TEST(HttpClient, ATextBodyGoesWithItsLengthAndAnEmptyGetWithNone) {
  struct Case {
    std::string method;
    std::string body;
    std::string expected_tail;
  };
  const std::vector<Case> cases = {
      {"PUT", "{\"name\":\"Orders\"}", "Content-Length: 17\r\n\r\n{\"name\":\"Orders\"}"},
      {"PUT", "", "Content-Length: 0\r\n\r\n"},
      {"GET", "", "x-one: 1\r\n\r\n"},
  };
  for (const Case& c : cases) {
    OneConnectionServer server(answer_after("\r\n\r\n" + c.body, std::string(kOk)));
    server.serve();
    HttpRequest request(c.method, server.url("/v1/x?owner=1"));
    request.header("x-one", "1").text_body(c.body);
    const Reply reply = send_now(std::move(request));
    ASSERT_TRUE(reply) << c.method << ": " << reply.error().message;
    const std::string& received = server.received();
    EXPECT_TRUE(received.starts_with(c.method + " /v1/x?owner=1 HTTP/1.1\r\nHost: 127.0.0.1:")) << received;
    EXPECT_TRUE(received.ends_with(c.expected_tail)) << received;
    EXPECT_EQ(received.find("Transfer-Encoding"), std::string::npos);
  }
}

TEST(HttpClient, TheReplyComesWithItsStatusHeadersInOrderAndWholeBody) {
  struct Case {
    std::string answer;
    unsigned status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 413 Payload Too Large\r\nX-B: 2\r\nx-a: 1\r\nContent-Length: 5\r\n\r\nlarge", 413, "large"},
      {"HTTP/1.1 200 OK\r\nX-B: 2\r\nx-a: 1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 200,
       "abcde"},
      // No length: the body lasts until the server closes.
      {"HTTP/1.1 500 Internal Server Error\r\nX-B: 2\r\nx-a: 1\r\n\r\n<html>oops</html>", 500, "<html>oops</html>"},
  };
  for (const Case& c : cases) {
    OneConnectionServer server(answer_after("\r\n\r\n", c.answer));
    server.serve();
    const Reply reply = send_now(HttpRequest("GET", server.url("/")));
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);
    ASSERT_GE(reply->headers.size(), 2u);
    EXPECT_EQ(reply->headers[0], (HttpHeader{"X-B", "2"}));
    EXPECT_EQ(reply->headers[1], (HttpHeader{"x-a", "1"}));
    EXPECT_EQ(reply->header("X-A"), "1");
    EXPECT_EQ(reply->header("x-c"), std::nullopt);
  }
}

TEST(HttpClient, FailuresOfTheServerAreErrorsOfTheirKind) {
  struct Case {
    std::string name;
    std::string answer;  // empty: the server closes without a word
    std::size_t limit;
    std::optional<HttpErrorKind> kind;  // none: the reply is taken
  };
  const std::vector<Case> cases = {
      {"a body past the bound", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n0123456789a", 10,
       HttpErrorKind::replyTooLarge},
      {"a chunked body past the bound", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\n012345\r\n5\r\n6789a\r\n0\r\n\r\n",
       10, HttpErrorKind::replyTooLarge},
      {"a body of exactly the bound", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789", 10, std::nullopt},
      {"closed before any reply", "", 10, HttpErrorKind::io},
      {"closed inside the body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123", 10, HttpErrorKind::io},
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", 10, HttpErrorKind::malformedReply},
      {"a status of no class", "HTTP/1.1 021 Created\r\nContent-Length: 0\r\n\r\n", 10, HttpErrorKind::malformedReply},
      {"a status past the classes", "HTTP/1.1 600 Odd\r\nContent-Length: 0\r\n\r\n", 10, HttpErrorKind::malformedReply},
      {"the last status of a class", "HTTP/1.1 599 Odd\r\nContent-Length: 0\r\n\r\n", 10, std::nullopt},
      {"the first status of a class", "HTTP/1.1 100 Continue\r\n\r\n", 10, std::nullopt},
  };
  for (const Case& c : cases) {
    OneConnectionServer server(answer_after("\r\n\r\n", c.answer));
    server.serve();
    const Reply reply = send_now(HttpRequest("GET", server.url("/")), HttpCallLimits{c.limit, std::nullopt});
    if (!c.kind) {
      EXPECT_TRUE(reply) << c.name;
      continue;
    }
    ASSERT_FALSE(reply) << c.name;
    EXPECT_EQ(reply.error().kind, *c.kind) << c.name << ": " << reply.error().message;
  }
}

TEST(HttpClient, AReplyWithoutAStatusOfAClassIsMalformedWhateverItsBody) {
  // Each body would fail on its own, cut short or past the bound of 10 bytes: the status line is
  // refused before any of it is read, by both calls alike.
  const std::vector<std::string> answers = {
      "HTTP/1.1 049 Odd\r\nContent-Length: 10\r\n\r\n0123",
      "HTTP/1.1 049 Odd\r\nContent-Length: 100000\r\n\r\n0123",
      "HTTP/1.1 000 Odd\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n01",
      "HTTP/1.1 099 Odd\r\nTransfer-Encoding: chunked\r\n\r\n50\r\n0123456789abcdef",
      "HTTP/1.1 600 Odd\r\n\r\nno length: the body lasts until the close",
      "HTTP/1.1 999 Odd\r\nContent-Length: 0\r\n\r\n",
  };
  for (const bool streamed : {false, true}) {
    for (const std::string& answer : answers) {
      OneConnectionServer server(answer_after("\r\n\r\n", answer));
      server.serve();
      HttpRequest request("GET", server.url("/"));
      const Reply reply = streamed ? send_streamed_whole(HttpClient(), std::move(request))
                                   : send_now(std::move(request), HttpCallLimits{10, std::nullopt});
      ASSERT_FALSE(reply) << answer;
      EXPECT_EQ(reply.error().kind, HttpErrorKind::malformedReply) << streamed << " " << answer << ": " << reply.error().message;
      EXPECT_EQ(reply.error().message, "the server's reply has no valid status: " + answer.substr(9, 3));
    }
  }
}

// Fields after a chunked body's last chunk are its trailer, not the reply's head: neither call
// shows them or keeps a cookie they set, while the head's cookie is kept.
TEST(HttpClient, AChunkedReplysTrailerIsNeitherAHeaderNorACookie) {
  const std::string answer =
      "HTTP/1.1 200 OK\r\nSet-Cookie: head=1; Path=/\r\nTransfer-Encoding: chunked\r\nTrailer: Set-Cookie, X-Tail\r\n\r\n"
      "3\r\nabc\r\n2\r\nde\r\n0\r\nSet-Cookie: tail=2; Path=/\r\nX-Tail: 3\r\n\r\n";
  const std::vector<HttpHeader> head = {
      {"Set-Cookie", "head=1; Path=/"}, {"Transfer-Encoding", "chunked"}, {"Trailer", "Set-Cookie, X-Tail"}};
  for (const bool streamed : {false, true}) {
    OneConnectionServer server(answer_after("\r\n\r\n", answer));
    server.serve();
    auto jar = std::make_shared<CookieJar>();
    HttpClientOptions options;
    options.cookies = jar;
    const HttpClient client(real_clock(), options);
    HttpRequest request("GET", server.url("/"));
    const Reply reply = streamed ? send_streamed_whole(client, std::move(request)) : send_now(client, std::move(request));
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->body, "abcde");
    EXPECT_EQ(reply->headers, head) << streamed;
    std::vector<std::string> kept;
    for (const Cookie& cookie : jar->cookies()) kept.push_back(cookie.name + "=" + cookie.value);
    EXPECT_EQ(kept, std::vector<std::string>{"head=1"}) << streamed;
  }
}

TEST(HttpClient, ARefusedConnectionIsAConnectFailure) {
  // A port just given up by a listener of our own: nothing listens there.
  std::string url;
  {
    OneConnectionServer gone(never_answer);
    url = gone.url("/v1/");
  }
  const Reply reply = send_now(HttpRequest("GET", url));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, HttpErrorKind::connectFailed);
  EXPECT_TRUE(reply.error().message.starts_with("the connection to 127.0.0.1:")) << reply.error().message;
}

TEST(HttpClient, AHeaderWithAControlCharacterFailsTheRequestBeforeAnyConnection) {
  struct Case {
    std::string value;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"Bearer a\nb", false}, {"Bearer a\rb", false}, {std::string("a\0b", 3), false},
      {"a\x7f", false},       {"Bearer a\tb", true},  {"Bearer \xc3\xa9", true},
  };
  for (const Case& c : cases) {
    OneConnectionServer server(answer_after("\r\n\r\n", std::string(kOk)));
    HttpRequest request("GET", server.url("/"));
    request.header("authorization", c.value).header("origin", "http://127.0.0.1:1");
    EXPECT_EQ(request.failure.has_value(), !c.accepted);
    // A failed request takes no more headers.
    EXPECT_EQ(request.headers.size(), c.accepted ? 2u : 0u);
    if (c.accepted) server.serve();
    const Reply reply = send_now(std::move(request));
    if (c.accepted) {
      EXPECT_TRUE(reply) << reply.error().message;
      EXPECT_NE(server.received().find("\r\nauthorization: " + c.value + "\r\norigin: http://127.0.0.1:1\r\n"),
                std::string::npos);
      continue;
    }
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, HttpErrorKind::invalidRequest);
    EXPECT_EQ(reply.error().message, "the value of the header 'authorization' holds a control character");
    EXPECT_FALSE(server.connection_waiting());
  }
  // Headers set by hand meet the same rule.
  OneConnectionServer server(never_answer);
  HttpRequest by_hand("GET", server.url("/"));
  by_hand.headers.push_back({"origin", "a\nb"});
  const Reply reply = send_now(std::move(by_hand));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, HttpErrorKind::invalidRequest);
  EXPECT_FALSE(server.connection_waiting());
  // So does the user agent of the options, which would otherwise end its line early.
  asio::io_context io;
  const HttpClient injecting(real_clock(), HttpClientOptions{"Agent/1\r\nx-injected: 1", {}, nullptr, nullptr});
  const Reply refused = run_on(io, injecting.send(HttpRequest("GET", server.url("/")), HttpCallLimits{}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "the value of the header 'user-agent' holds a control character");
  EXPECT_FALSE(server.connection_waiting());
}

TEST(HttpClient, UnusableUrlsAreRefusedBeforeAnyConnection) {
  for (const std::string url : {"ftp://127.0.0.1:1/", "wss://127.0.0.1:1/", "127.0.0.1:80/", "http://:80/", "http://127.0.0.1:0/",
                                "http://127.0.0.1:99999/", "http://127.0.0.1:1/a b", "http://user@127.0.0.1:1/",
                                // The host goes out as the "Host" header: a line break there would
                                // start a header of the URL's choosing.
                                "http://127.0.0.1\r\nx-injected: 1:1/", "http://127.0.0.1 :1/", "http://[::1\n]:1/"}) {
    const Reply reply = send_now(HttpRequest("GET", url));
    ASSERT_FALSE(reply) << url;
    EXPECT_EQ(reply.error().kind, HttpErrorKind::invalidRequest) << url;
  }
}

TEST(HttpClient, TheTimeLimitEndsACallWhoseReplyNeverComes) {
  struct Case {
    bool streamed;  // the limit is on the streamed call's head
    std::string message;
  };
  for (const Case& c : {Case{false, "no whole reply came within 2000 ms"}, Case{true, "no reply's head came within 2000 ms"}}) {
    // The call must be waiting for its reply, its request sent, when the time runs out.
    std::atomic<bool> request_came = false;
    OneConnectionServer server([&request_came](const std::string& received) -> std::optional<std::string> {
      if (received.find("\r\n\r\n") != std::string::npos) request_came = true;
      return std::nullopt;
    });
    server.serve();
    asio::io_context io;
    auto clock = std::make_shared<ManualClock>();
    HttpClient client(clock);
    std::optional<std::optional<HttpError>> failed;
    auto call = [&]() -> asio::awaitable<void> {
      HttpRequest request("GET", server.url("/slow"));
      if (c.streamed) {
        auto sent = client.send_streamed(std::move(request), HttpStreamLimits{2s, 8});
        auto reply = co_await std::move(sent);
        failed.emplace(reply ? std::nullopt : std::optional<HttpError>(reply.error()));
      } else {
        auto sent = client.send(std::move(request), HttpCallLimits{1024, 2s});
        auto reply = co_await std::move(sent);
        failed.emplace(reply ? std::nullopt : std::optional<HttpError>(reply.error()));
      }
    };
    asio::co_spawn(io, call(), asio::detached);
    tabrix::store::test::settle(io, *clock, 1);
    io.restart();
    for (const auto give_up = std::chrono::steady_clock::now() + 10s; !request_came;) {
      ASSERT_LT(std::chrono::steady_clock::now(), give_up);
      io.run_one_for(1ms);
    }
    clock->advance(2s);
    io.restart();
    while (!failed) ASSERT_GT(io.run_one_for(10s), 0u);
    ASSERT_TRUE(*failed) << c.message;
    EXPECT_EQ((*failed)->kind, HttpErrorKind::timedOut);
    EXPECT_EQ((*failed)->message, c.message);
    // The connection was closed, not left open.
    EXPECT_TRUE(server.client_ended());
    EXPECT_TRUE(server.received().starts_with("GET /slow HTTP/1.1\r\n"));
  }
}

}  // namespace
}  // namespace qvr::platform::http_client_test
