// The WebSocket ends of the platform: the client against a server end of its own over loopback
// (every kind of message both ways, held runs of every size arriving whole and in order once let
// go, closes with and without a code, a dropped connection, refused
// handshakes and requests refused before any connection), against a server end of the test's
// own that reads the client's frames as bytes (their masking keys), and against the fake cloud
// (Node's `ws` over TLS through the loopback pins), whose record is the outside view of the
// handshake.

#include "platform/websocket_client.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/websocket.hpp"
#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/counting_tokens.hpp"
#include "tabrix-testing/fake_cloud.hpp"
#include "tabrix-testing/ssl_cert_file.hpp"
#include "tabrix-testing/websocket_pair.hpp"

namespace qvr::platform::websocket_client_test {
namespace {

using CertFile = tabrix::core::test::SslCertFile;
using tabrix::core::test::FakeCloud;
using tabrix::core::test::WebSocketListener;
using tabrix::core::test::WebSocketPair;
using tabrix::store::test::run_on;
using Kind = WebSocketKind;

WebSocketMessage message(Kind kind, std::string payload) { return {kind, std::move(payload), std::nullopt}; }

// A message read, or the error's kind as a message of kind close with the error's words.
std::string shown(const WebSocketRead& read) {
  static constexpr const char* kKinds[] = {"text", "binary", "ping", "pong", "close", "other"};
  if (!read) return "error " + read.error().message;
  std::string out = std::string(kKinds[static_cast<int>(read->kind)]) + " " + read->payload;
  if (read->close_code) out += " code " + std::to_string(*read->close_code);
  return out;
}

std::optional<std::string> field(const std::vector<HttpHeader>& fields, std::string_view name) {
  for (const HttpHeader& f : fields) {
    std::string lower = f.name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == name) return f.value;
  }
  return std::nullopt;
}

class WebSocketEnds : public ::testing::Test {
 protected:
  asio::io_context io_;
  WebSocketListener listener_{io_.get_executor()};
};

TEST_F(WebSocketEnds, CarryEveryKindBothWaysAndShowPingsAndPongs) {
  run_on(io_, [this]() -> asio::awaitable<void> {
    WebSocketPair pair = co_await listener_.open();
    const std::string binary("\0\xff\x01 bytes", 9);
    const std::vector<WebSocketMessage> sent = {message(Kind::text, "caf\xC3\xA9 \xF0\x9F\x94\x91"),
                                                message(Kind::binary, binary), message(Kind::ping, "abc"),
                                                message(Kind::pong, ""), message(Kind::text, ""),
                                                message(Kind::binary, std::string(200000, 'z'))};
    for (const auto& m : sent) EXPECT_TRUE(co_await pair.client->send(m));
    for (const auto& m : sent) EXPECT_EQ(shown(co_await pair.server->read()), shown(m));
    // The server's library answered the ping with a pong of the same bytes, which the client sees.
    EXPECT_EQ(shown(co_await pair.client->read()), "pong abc");
    for (const auto& m : sent) EXPECT_TRUE(co_await pair.server->send(m));
    for (const auto& m : sent) EXPECT_EQ(shown(co_await pair.client->read()), shown(m));
    EXPECT_EQ(shown(co_await pair.server->read()), "pong abc");
  }());
}

TEST_F(WebSocketEnds, HeldSendsOfEverySizeArriveWholeAndInOrderOnceLetGo) {
  // Lengths on both sides of the 7-bit and 16-bit length forms and of the largest message framed
  // without Beast (16 KiB), with a ping and an empty text among them; more than the hold's bound
  // in all, so that some leave while the rest stay held.
  std::vector<WebSocketMessage> sent;
  char salt = 0;
  for (const std::size_t size : {1, 125, 126, 127, 1024, 16383, 16384, 16385, 65536, 0, 3}) {
    std::string payload(size, '\0');
    for (char& c : payload) c = static_cast<char>('a' + (++salt % 26));
    sent.push_back(message(size % 2 == 0 ? Kind::binary : Kind::text, std::move(payload)));
    if (size == 1024) sent.push_back(message(Kind::ping, "held"));
  }
  for (const bool from_client : {true, false}) {
    SCOPED_TRACE(from_client ? "client to server" : "server to client");
    run_on(io_, [&]() -> asio::awaitable<void> {
      WebSocketPair pair = co_await listener_.open();
      WebSocketConnection& sender = from_client ? *pair.client : *pair.server;
      WebSocketConnection& receiver = from_client ? *pair.server : *pair.client;
      sender.hold_sends(true);
      for (const auto& m : sent) EXPECT_TRUE(co_await sender.send(m));
      sender.hold_sends(false);
      for (const auto& m : sent) EXPECT_EQ(shown(co_await receiver.read()), shown(m));
    }());
  }
}

TEST_F(WebSocketEnds, ACloseArrivesWithItsCodeOrWithoutAndEndsTheReads) {
  struct Case {
    std::optional<std::uint16_t> code;
    std::string_view reason;
    std::string_view seen;
  };
  const Case cases[] = {{4001, "bye", "close bye code 4001"}, {std::nullopt, "", "close "}, {1000, "", "close  code 1000"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seen);
    run_on(io_, [&]() -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      WebSocketPair pair = co_await listener_.open();
      // The close completes once the server's library has answered it, which its read shows.
      auto [closed, read] = co_await (pair.client->close(c.code, c.reason) && pair.server->read());
      EXPECT_TRUE(closed);
      EXPECT_EQ(shown(read), c.seen);
      for (auto* end : {pair.server.get(), pair.client.get()}) {
        const WebSocketRead after = co_await end->read();
        EXPECT_FALSE(after);
        if (!after) {
          EXPECT_EQ(after.error().kind, WebSocketErrorKind::ended) << after.error().message;
        }
      }
    }());
  }
}

TEST_F(WebSocketEnds, ADroppedEndEndsThePeersRead) {
  run_on(io_, [this]() -> asio::awaitable<void> {
    WebSocketPair pair = co_await listener_.open();
    EXPECT_TRUE(co_await pair.server->send(message(Kind::text, "last")));
    pair.server.reset();
    EXPECT_EQ(shown(co_await pair.client->read()), "text last");
    const WebSocketRead ended = co_await pair.client->read();
    EXPECT_FALSE(ended);
    if (!ended) {
      EXPECT_EQ(ended.error().kind, WebSocketErrorKind::ended);
    }
  }());
}

TEST_F(WebSocketEnds, TheHandshakeCarriesTheCallersHeadersOnlyAndTheTargetAsWritten) {
  run_on(io_, [this]() -> asio::awaitable<void> {
    HttpClientOptions options;
    options.loopback_pins = {"cloud.example.test"};
    options.user_agent = "NotSent/1";
    const std::string url = "ws://Cloud.Example.Test.:" + std::to_string(listener_.port()) + "/v1/ws?cell=a%20b#frag";
    std::vector<HttpHeader> headers = {{"origin", "https://www.quorvia.localhost"}, {"cookie", "a=1; b=2"}};
    WebSocketPair pair = co_await listener_.open(url, std::move(headers), options);
    EXPECT_EQ(pair.target, "/v1/ws?cell=a%20b");
    EXPECT_EQ(field(pair.request_fields, "host"), "Cloud.Example.Test.:" + std::to_string(listener_.port()));
    EXPECT_EQ(field(pair.request_fields, "origin"), "https://www.quorvia.localhost");
    EXPECT_EQ(field(pair.request_fields, "cookie"), "a=1; b=2");
    EXPECT_EQ(field(pair.request_fields, "sec-websocket-version"), "13");
    EXPECT_EQ(field(pair.request_fields, "user-agent"), std::nullopt);
    EXPECT_EQ(field(pair.request_fields, "sec-websocket-protocol"), std::nullopt);
    std::vector<std::string> names;
    for (const auto& f : pair.request_fields) names.push_back(f.name);
    EXPECT_EQ(names.size(), 7u) << ::testing::PrintToString(names);
  }());
}

TEST_F(WebSocketEnds, RefusesWhatCannotBeSent) {
  run_on(io_, [this]() -> asio::awaitable<void> {
    WebSocketPair pair = co_await listener_.open();
    struct Case {
      WebSocketMessage m;
      bool sent;
    };
    const Case cases[] = {
        {message(Kind::ping, std::string(125, 'p')), true},
        {message(Kind::ping, std::string(126, 'p')), false},
        {message(Kind::pong, std::string(126, 'p')), false},
        {message(Kind::close, ""), false},
        {message(Kind::other, "x"), false},
    };
    for (const Case& c : cases) {
      const WebSocketDone done = co_await pair.client->send(c.m);
      EXPECT_EQ(done.has_value(), c.sent) << c.m.payload.size();
      if (!done) {
        EXPECT_EQ(done.error().kind, WebSocketErrorKind::unsendable);
      }
    }
    EXPECT_EQ(shown(co_await pair.server->read()), "ping " + std::string(125, 'p'));
  }());
}

TEST(WebSocketConnectTest, RefusalsComeAsTheirKindBeforeOrAfterTheConnection) {
  asio::io_context io;
  // A port nobody listens on any more.
  std::uint16_t closed_port = 0;
  {
    const WebSocketListener gone(io.get_executor());
    closed_port = gone.port();
  }
  struct Case {
    std::string url;
    std::vector<HttpHeader> headers;
    WebSocketErrorKind kind;
  };
  const std::string closed = "ws://127.0.0.1:" + std::to_string(closed_port) + "/";
  const Case cases[] = {
      {"http://127.0.0.1:1/", {}, WebSocketErrorKind::invalidRequest},
      {"wss//127.0.0.1/", {}, WebSocketErrorKind::invalidRequest},
      {"ws://user@127.0.0.1:1/", {}, WebSocketErrorKind::invalidRequest},
      {closed, {{"origin", "https://a\r\nx: y"}}, WebSocketErrorKind::invalidRequest},
      {closed, {{"bad name", "v"}}, WebSocketErrorKind::invalidRequest},
      {closed, {}, WebSocketErrorKind::connectFailed},
  };
  for (const Case& c : cases) {
    const HttpClientOptions options;
    const auto opened = run_on(io, connect_websocket(c.url, c.headers, options));
    ASSERT_FALSE(opened) << c.url;
    EXPECT_EQ(opened.error().kind, c.kind) << c.url << ": " << opened.error().message;
  }
}

TEST(WebSocketConnectTest, AServerThatAnswersAnotherStatusRefusesTheHandshake) {
  for (const std::string_view status : {"401 Unauthorized", "200 OK", "404 Not Found"}) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    const std::string url = "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/v1/ws";
    const auto answer = [&acceptor, status]() -> asio::awaitable<void> {
      auto socket = co_await acceptor.async_accept(asio::use_awaitable);
      asio::streambuf head;
      co_await asio::async_read_until(socket, head, "\r\n\r\n", asio::use_awaitable);
      const std::string reply = "HTTP/1.1 " + std::string(status) + "\r\ncontent-length: 0\r\n\r\n";
      co_await asio::async_write(socket, asio::buffer(reply), asio::use_awaitable);
    };
    const auto opened = run_on(io, [&]() -> asio::awaitable<std::expected<std::shared_ptr<WebSocketConnection>, WebSocketError>> {
      using namespace asio::experimental::awaitable_operators;
      // Named, not temporaries: g++ 12 destroys a temporary of a co_await expression twice.
      const HttpClientOptions options;
      std::vector<HttpHeader> headers;
      co_return co_await (answer() && connect_websocket(url, std::move(headers), options));
    }());
    ASSERT_FALSE(opened) << status;
    EXPECT_EQ(opened.error().kind, WebSocketErrorKind::handshakeRefused) << opened.error().message;
    EXPECT_EQ(std::to_string(opened.error().status), status.substr(0, 3));
  }
}

TEST(WebSocketAcceptTest, ARequestThatIsNoOpeningHandshakeIsAnsweredWithARefusal) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  std::string answered;
  const auto refused = run_on(io, [&]() -> asio::awaitable<std::expected<std::shared_ptr<WebSocketConnection>, WebSocketError>> {
    using namespace asio::experimental::awaitable_operators;
    const auto browser = [&]() -> asio::awaitable<void> {
      asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
      co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
      const std::string request = "GET /ws HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n";
      co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
      asio::streambuf head;
      co_await asio::async_read_until(socket, head, "\r\n", asio::use_awaitable);
      answered.assign(static_cast<const char*>(head.data().data()), head.size());
    };
    const auto server = [&]() -> asio::awaitable<std::expected<std::shared_ptr<WebSocketConnection>, WebSocketError>> {
      auto socket = co_await acceptor.async_accept(asio::use_awaitable);
      asio::streambuf head;
      co_await asio::async_read_until(socket, head, "\r\n\r\n", asio::use_awaitable);
      const std::vector<HttpHeader> fields = {{"host", "127.0.0.1"}};
      co_return co_await accept_websocket(std::move(socket), "/ws", fields);
    };
    co_return co_await (browser() && server());
  }());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, WebSocketErrorKind::handshakeRefused);
  EXPECT_TRUE(answered.starts_with("HTTP/1.1 4")) << answered;
}

/// The "sec-websocket-accept" of an opening handshake's `key` (RFC 6455: base64 of the SHA-1 of
/// the key and the protocol's own GUID).
std::string accept_key(const std::string& key) {
  const std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  unsigned char text[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(text, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(n));
}

/// The test's own server end of `socket`: reads the opening handshake into `in`, keeps what
/// follows it there, and answers 101 with `then` (frames of the server's) after the answer.
asio::awaitable<void> answer_opening_handshake(asio::ip::tcp::socket& socket, asio::streambuf& in,
                                               std::string_view then = {}) {
  const std::size_t head = co_await asio::async_read_until(socket, in, "\r\n\r\n", asio::use_awaitable);
  const std::string request(static_cast<const char*>(in.data().data()), head);
  in.consume(head);
  std::string lower = request;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::size_t from = lower.find("sec-websocket-key:") + 18;
  std::string key = request.substr(from, request.find("\r\n", from) - from);
  std::erase(key, ' ');
  const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nupgrade: websocket\r\nconnection: upgrade\r\n"
                             "sec-websocket-accept: " +
                             accept_key(key) + "\r\n\r\n" + std::string(then);
  co_await asio::async_write(socket, asio::buffer(answer), asio::use_awaitable);
}

TEST(WebSocketClientFrames, AreMaskedWithTheKeysOfTheTokenSourceTheyAreGiven) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string url = "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/raw";
  // The test's own server end: it answers the opening handshake and reads what follows as bytes,
  // two text frames of "hi" with their 4-byte keys.
  std::string frames;
  std::shared_ptr<WebSocketConnection> client;
  run_on(io, [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    const auto server = [&]() -> asio::awaitable<void> {
      auto socket = co_await acceptor.async_accept(asio::use_awaitable);
      asio::streambuf in;
      co_await answer_opening_handshake(socket, in);
      if (in.size() < 16)
        co_await asio::async_read(socket, in, asio::transfer_exactly(16 - in.size()), asio::use_awaitable);
      frames.assign(static_cast<const char*>(in.data().data()), in.size());
    };
    const auto sender = [&]() -> asio::awaitable<void> {
      const HttpClientOptions options;
      std::vector<HttpHeader> headers;
      auto opened = co_await connect_websocket(url, std::move(headers), options, std::make_shared<tabrix::core::test::CountingTokens>(0x10));
      if (!opened) throw std::runtime_error(opened.error().message);
      client = *opened;
      for (int i = 0; i < 2; ++i) EXPECT_TRUE(co_await client->send(message(Kind::text, "hi")));
    };
    co_await (server() && sender());
  }());
  EXPECT_EQ(frames, std::string("\x81\x82\x10\x11\x12\x13", 6) + static_cast<char>('h' ^ 0x10) +
                        static_cast<char>('i' ^ 0x11) + std::string("\x81\x82\x14\x15\x16\x17", 6) +
                        static_cast<char>('h' ^ 0x14) + static_cast<char>('i' ^ 0x15));
}

TEST(WebSocketClientFrames, ATextIsReadOnlyWhenItsMessageIsUTF8ThoughItsLastFrameIsEmpty) {
  struct Case {
    const char* name;
    std::string frames;               ///< the server's, after its answer
    std::optional<std::string> text;  ///< what the client reads; none for a failure
    std::string close;                ///< the payload of the client's close
  };
  const std::vector<Case> cases = {
      {"a character cut short", std::string("\x01\x02\xe2\x82\x80\x00", 6), std::nullopt, "\x03\xef"},
      {"a character whole across frames", std::string("\x01\x02\xe2\x82\x00\x01\xac\x80\x00\x88\x00", 11),
       "\xe2\x82\xac", "\x03\xe8"},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    const std::string url = "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/raw";
    std::string sent;
    std::optional<WebSocketRead> first;
    run_on(io, [&]() -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      const auto server = [&]() -> asio::awaitable<void> {
        auto socket = co_await acceptor.async_accept(asio::use_awaitable);
        asio::streambuf in;
        co_await answer_opening_handshake(socket, in, c.frames);
        socket.shutdown(asio::ip::tcp::socket::shutdown_send);
        std::array<char, 256> piece;
        for (;;) {
          auto [error, n] = co_await socket.async_read_some(asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
          sent.append(piece.data(), n);
          if (error) break;
        }
      };
      const auto reader = [&]() -> asio::awaitable<void> {
        const HttpClientOptions options;
        std::vector<HttpHeader> headers;
        auto opened = co_await connect_websocket(url, std::move(headers), options);
        if (!opened) throw std::runtime_error(opened.error().message);
        first = co_await (*opened)->read();
        if (*first) (void)co_await (*opened)->read();
      };
      co_await (server() && reader());
    }());
    ASSERT_TRUE(first.has_value()) << c.name;
    if (c.text) {
      ASSERT_TRUE(*first) << c.name << ": " << first->error().message;
      EXPECT_EQ((*first)->kind, Kind::text) << c.name;
      EXPECT_EQ((*first)->payload, *c.text) << c.name;
    } else {
      ASSERT_FALSE(*first) << c.name;
      EXPECT_EQ(first->error().kind, WebSocketErrorKind::io) << c.name;
    }
    // The client's close, masked: the code the reading called for.
    ASSERT_EQ(sent.size(), 8u) << c.name;
    EXPECT_EQ(sent.substr(0, 2), "\x88\x82") << c.name;
    std::string code = sent.substr(6, 2);
    for (std::size_t i = 0; i < 2; ++i) code[i] = static_cast<char>(code[i] ^ sent[2 + i]);
    EXPECT_EQ(code, c.close) << c.name;
  }
}

TEST(WebSocketCloudTest, TheFakeCloudEchoesOverTlsAndRecordsTheHandshake) {
  if (!FakeCloud::installed()) GTEST_SKIP() << FakeCloud::missing_message();
  FakeCloud cloud;
  const CertFile trust(cloud.ca_bundle_path().string());
  // The socket goes where the cloud client's calls go, through that client's own options; its
  // user agent stays off the handshake.
  HttpClientOptions pinned;
  pinned.loopback_pins = {"reports.quorvia.localhost"};
  pinned.user_agent = "QuorviaDesktop/0.1.0";
  const HttpClient client(real_clock(), pinned);
  const HttpClientOptions& options = client.options();
  asio::io_context io;
  const std::string port = std::to_string(cloud.port());
  const std::string url = "wss://REPORTS.quorvia.localhost.:" + port + "/v1/ws";
  run_on(io, [&]() -> asio::awaitable<void> {
    std::vector<HttpHeader> headers = {{"origin", "https://www.quorvia.localhost"},
                                       {"cookie", "qvr_session=s1; other=2"}};
    auto opened = co_await connect_websocket(url, std::move(headers), options);
    if (!opened) throw std::runtime_error(opened.error().message);
    WebSocketConnection& socket = **opened;
    const std::vector<WebSocketMessage> sent = {message(Kind::text, "\xC3\xA9"),
                                                message(Kind::binary, std::string("\0\x80\xff", 3)),
                                                message(Kind::text, std::string(1 << 20, 'k'))};
    for (const auto& m : sent) {
      EXPECT_TRUE(co_await socket.send(m));
      EXPECT_EQ(shown(co_await socket.read()), shown(m));
    }
    EXPECT_TRUE(co_await socket.send(message(Kind::ping, "p\0q")));
    EXPECT_EQ(shown(co_await socket.read()), shown(message(Kind::pong, "p\0q")));
    EXPECT_TRUE(co_await socket.close());
  }());
  const auto records = cloud.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].kind, "ws");
  EXPECT_TRUE(records[0].complete);
  EXPECT_EQ(records[0].url, "/v1/ws");
  EXPECT_EQ(records[0].host, "REPORTS.quorvia.localhost.:" + port);
  EXPECT_EQ(records[0].server_name, "reports.quorvia.localhost");
  EXPECT_EQ(records[0].cookie, "qvr_session=s1; other=2");
  EXPECT_EQ(records[0].origin, "https://www.quorvia.localhost");
  EXPECT_EQ(records[0].header("user-agent"), std::nullopt);

  struct Refusal {
    std::string url;
    WebSocketErrorKind kind;
    unsigned status;
  };
  const Refusal refusals[] = {
      {"wss://reports.quorvia.localhost:" + port + "/v1/other", WebSocketErrorKind::handshakeRefused, 404},
      // The certificate names no address, and the fake's own CA is the only one trusted.
      {"wss://127.0.0.1:" + port + "/v1/ws", WebSocketErrorKind::connectFailed, 0},
      // TLS is spoken there, not plain HTTP.
      {"ws://reports.quorvia.localhost:" + port + "/v1/ws", WebSocketErrorKind::io, 0},
  };
  for (const Refusal& r : refusals) {
    const auto opened = run_on(io, connect_websocket(r.url, {}, options));
    ASSERT_FALSE(opened) << r.url;
    EXPECT_EQ(opened.error().kind, r.kind) << r.url << ": " << opened.error().message;
    EXPECT_EQ(opened.error().status, r.status) << r.url;
  }
}

}  // namespace
}  // namespace qvr::platform::websocket_client_test
