// The HTTP client against the fake cloud (Node's HTTPS server, testing/scripts/fake_cloud.mjs),
// whose record of each request is the outside view of what the client sent: TLS trust and host
// names, loopback pins and the resolver, the user agent, the cookie store, and replies whose
// bodies stream through a bounded channel.

#include "platform/http_client.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <cctype>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/cookie_jar.hpp"
#include "platform/host_resolver.hpp"
#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/fake_cloud.hpp"
#include "tabrix-testing/heap_count.hpp"
#include "tabrix-testing/loopback_socket.hpp"
#include "tabrix-testing/ssl_cert_file.hpp"
#include "tabrix-testing/test_certificates.hpp"

namespace qvr::platform::http_client_cloud_test {
namespace {

using CertFile = tabrix::core::test::SslCertFile;
using tabrix::core::test::FakeCloud;
using tabrix::core::test::FakeCloudRecord;
using tabrix::store::test::run_on;
using Reply = std::expected<HttpReply, HttpError>;

constexpr HttpCallLimits kLimits{1U << 20U, std::nullopt};

// A plain HTTP listener of one connection: it reads the request's head, keeps it, writes `answer`
// and closes. For what the fake cloud's TLS cannot show: a plain request, a body ended by the close.
class PlainListener {
 public:
  explicit PlainListener(std::string answer) : answer_(std::move(answer)) {
    // The socket listens before the thread starts, so port() is valid as soon as the constructor
    // returns, and a client that connects before accept waits in the backlog.
    std::tie(listener_, port_) = tabrix::core::test::listen_on_loopback(1);
    thread_ = std::thread([this] {
      // Blocks until a client connects or the destructor shuts the listener down. In the second
      // case accept fails and the thread ends without an answer.
      const int c = ::accept(listener_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      // The head can arrive in several reads, so the end marker is looked for in all that has been
      // gathered. If the client closes first, the loop stops and the answer is still attempted.
      while (head_.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head_.append(buf, static_cast<std::size_t>(n));
      }
      (void)!::write(c, answer_.data(), answer_.size());
      ::close(c);
    });
  }
  // The order matters. The shutdown wakes a thread still waiting in accept, without which the join
  // would hang when no client ever came. The descriptor is closed only after the join, so its
  // number cannot be reused while the thread still works with it.
  ~PlainListener() {
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  /// The request's head, once the connection is over.
  const std::string& head() {
    // The join is what makes head_ readable here, as the thread writes it without a lock. It waits
    // for a whole connection, so call this only once a request has been sent. A second call finds
    // nothing to join and returns the same text.
    if (thread_.joinable()) thread_.join();
    return head_;
  }

 private:
  std::string answer_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::string head_;
  std::thread thread_;
};

// One fake cloud serves the whole suite, while each test gets its own io_context. Records are
// shared through the server, so a test that counts requests per case has to clear them between
// cases.
class HttpClientCloud : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without the program the fake needs, the pointer stays null, and SetUp then skips each test
    // before its body can use it.
    if (FakeCloud::installed()) cloud_ = new FakeCloud();
  }
  static void TearDownTestSuite() {
    delete cloud_;
    cloud_ = nullptr;
  }
  void SetUp() override {
    if (cloud_ == nullptr) GTEST_SKIP() << FakeCloud::missing_message();
    cloud_->forget_records();
  }

  static std::vector<FakeCloudRecord> records() { return cloud_->records(); }

  static HttpClientOptions pinned(std::vector<std::string> pins) {
    HttpClientOptions options;
    options.loopback_pins = std::move(pins);
    return options;
  }

  // Sends one request and runs the test's context until the whole reply or an error is there.
  Reply get(const HttpClient& client, const std::string& url) {
    return run_on(io_, client.send(HttpRequest("GET", url), kLimits));
  }

  // The whole body of a streamed reply: its pieces, and the error piece when one came.
  struct Pieces {
    std::vector<std::string> bytes;
    std::optional<HttpError> error;
    // True when one more recv after the error piece found the channel ended, which shows that the
    // error is the last thing a reader gets.
    bool ended_after_error = false;
    [[nodiscard]] std::size_t total() const {
      std::size_t n = 0;
      for (const auto& b : bytes) n += b.size();
      return n;
    }
  };
  // Reads until the channel ends. Each recv gives one of three things: nothing at the end of the
  // body, an error piece, or a piece of bytes. Without keep_bytes a piece is replaced by zeros of
  // the same length, so total() still counts right.
  Pieces drain(HttpStreamedReply& reply, bool keep_bytes = true) {
    // The lambda captures nothing and takes the reply as a parameter. A coroutine's parameters
    // live in its frame, while captures would live in the lambda object, which may be gone when
    // the coroutine resumes.
    return run_on(io_, [](HttpStreamedReply& r, bool keep) -> asio::awaitable<Pieces> {
      Pieces out;
      while (auto piece = co_await r.body.recv()) {
        if (!*piece) {
          out.error = piece->error();
          out.ended_after_error = !(co_await r.body.recv()).has_value();
          break;
        }
        out.bytes.push_back(keep ? std::move(**piece) : std::string((*piece)->size(), '\0'));
      }
      co_return out;
    }(reply, keep_bytes));
  }

  static FakeCloud* cloud_;
  asio::io_context io_;
};

FakeCloud* HttpClientCloud::cloud_ = nullptr;

TEST_F(HttpClientCloud, HttpsTrustsTheBundleOfSslCertFileAndChecksTheHostName) {
  const std::string fake_ca = cloud_->ca_bundle_path().string();
  // Stays empty when the test certificates cannot be made, and the loop then passes over the row
  // that needs a second CA.
  std::string other_ca;
  if (tabrix::core::test::TestCertificates::installed())
    other_ca = tabrix::core::test::TestCertificates::get().ca().cert_path.string();
  struct Case {
    const char* what;
    std::string host;
    std::string bundle;
    bool reaches;
    std::string said;  // in the failure's sentence
  };
  // Only the first two rows reach the server, hence the two records expected at the end. "cell7"
  // stands for one label under *.reports, which a wildcard covers. "a.b" would need a wildcard to
  // cover two labels, which it does not.
  const std::vector<Case> cases = {
      {"a trusted name", "api.quorvia.localhost", fake_ca, true, ""},
      {"a cell under the wildcard", "cell7.reports.quorvia.localhost", fake_ca, true, ""},
      {"a CA the bundle does not hold", "api.quorvia.localhost", other_ca, false, "certificate was not accepted"},
      {"a name the certificate does not hold", "wrong.example", fake_ca, false, "certificate was not accepted"},
      {"a name two labels under a wildcard", "a.b.quorvia.localhost", fake_ca, false, "certificate was not accepted"},
      {"the IP address, which the certificate does not hold", "127.0.0.1", fake_ca, false,
       "certificate was not accepted"},
  };
  for (const Case& c : cases) {
    if (c.bundle.empty()) continue;
    CertFile bundle(c.bundle);
    // Each host is pinned, even the ones that must fail. The connection therefore gets as far as
    // the TLS handshake, and the failure comes from the certificate and not from a name that does
    // not resolve.
    const HttpClient client(real_clock(), pinned({c.host}));
    const Reply reply = get(client, cloud_->url(c.host, "/api/v1/ping?body=pong"));
    if (c.reaches) {
      ASSERT_TRUE(reply) << c.what << ": " << reply.error().message;
      EXPECT_EQ(reply->status, 200u) << c.what;
      EXPECT_EQ(reply->body, "pong") << c.what;
    } else {
      ASSERT_FALSE(reply) << c.what;
      // A refused certificate counts as a failed connection, so only the message tells it apart
      // from an unreachable host.
      EXPECT_EQ(reply.error().kind, HttpErrorKind::connectFailed) << c.what;
      EXPECT_NE(reply.error().message.find(c.said), std::string::npos) << c.what << ": " << reply.error().message;
    }
  }
  // No request of a refused connection reached the fake.
  EXPECT_EQ(records().size(), 2u);
}

TEST_F(HttpClientCloud, PinnedNamesReachLoopbackWithoutALookupAndOthersGoThroughTheResolver) {
  CertFile bundle(cloud_->ca_bundle_path().string());
  struct Case {
    const char* what;
    std::vector<std::string> pins;
    std::string url_host;
    std::vector<std::string> known;  // names the resolver answers with 127.0.0.1
    bool reaches;
    std::vector<MapHostResolver::Lookup> asked;
  };
  const std::uint16_t port = cloud_->port();
  // An empty `asked` means that the pin answered alone. The failing rows expect one lookup, which
  // shows that the name got past the pins and was refused by the resolver. In the last row
  // "quorvia.localhost" is pinned, but "api.quorvia.localhost" still has to be looked up.
  const std::vector<Case> cases = {
      {"a pinned name", {"api.quorvia.localhost"}, "api.quorvia.localhost", {}, true, {}},
      {"letter case and a trailing dot on both sides", {"Reports.Quorvia.Localhost."}, "REPORTS.quorvia.localhost.", {},
       true, {}},
      {"two pins, the second matching", {"api.quorvia.localhost", "www.quorvia.localhost"}, "www.quorvia.localhost", {},
       true, {}},
      {"a name not pinned goes to the resolver", {"api.quorvia.localhost"}, "www.quorvia.localhost",
       {"www.quorvia.localhost"}, true, {{"www.quorvia.localhost", port}}},
      {"an unknown name fails in the resolver", {}, "cell1.reports.quorvia.localhost", {}, false,
       {{"cell1.reports.quorvia.localhost", port}}},
      {"a pin is a whole name, not a suffix", {"quorvia.localhost"}, "api.quorvia.localhost", {}, false,
       {{"api.quorvia.localhost", port}}},
  };
  for (const Case& c : cases) {
    cloud_->forget_records();
    // A new resolver for each row, so that asked() holds the lookups of this row alone.
    auto resolver = std::make_shared<MapHostResolver>();
    for (const auto& name : c.known) resolver->set(name, {asio::ip::make_address("127.0.0.1")});
    HttpClientOptions options = pinned(c.pins);
    options.resolver = resolver;
    const HttpClient client(real_clock(), options);
    const Reply reply = get(client, cloud_->url(c.url_host, "/api/v1/items?x=1"));
    // Checked before the rows part ways, so the lookups of failed calls are compared too.
    EXPECT_EQ(resolver->asked(), c.asked) << c.what;
    if (!c.reaches) {
      ASSERT_FALSE(reply) << c.what;
      EXPECT_EQ(reply.error().kind, HttpErrorKind::connectFailed) << c.what;
      continue;
    }
    ASSERT_TRUE(reply) << c.what << ": " << reply.error().message;
    const auto seen = records();
    ASSERT_EQ(seen.size(), 1u) << c.what;
    EXPECT_EQ(seen[0].url, "/api/v1/items?x=1") << c.what;
    // The Host header keeps the URL's own spelling, capitals and trailing dot included. For
    // "REPORTS.quorvia.localhost." it is that text with the port, while the server name checked
    // below is "reports.quorvia.localhost".
    EXPECT_EQ(seen[0].host, c.url_host + ":" + std::to_string(port)) << c.what;
    // The server name is the host as DNS writes it: lower case, without the root's dot.
    std::string sni = c.url_host;
    if (sni.ends_with('.')) sni.pop_back();
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char may hold.
    for (char& ch : sni) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(seen[0].server_name, sni) << c.what;
  }
}

TEST_F(HttpClientCloud, APinnedPlainNameKeepsTheUrlsPort) {
  PlainListener listener("HTTP/1.1 200 OK\r\ncontent-length: 2\r\nconnection: close\r\n\r\nok");
  auto resolver = std::make_shared<MapHostResolver>();
  // Differs from the URL's "localhost" in case and by the root's dot, and must still match. The
  // resolver knows no names, so a missed pin would fail the call.
  HttpClientOptions options = pinned({"LOCALHOST."});
  options.resolver = resolver;
  const HttpClient client(real_clock(), options);
  const Reply reply = get(client, "http://localhost:" + std::to_string(listener.port()) + "/x");
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->body, "ok");
  EXPECT_TRUE(resolver->asked().empty());
  // The search text starts and ends with a line break, so the whole header line has to match, port
  // included. The reply has come by now, so head() has a connection to wait for.
  EXPECT_NE(listener.head().find("\r\nHost: localhost:" + std::to_string(listener.port()) + "\r\n"), std::string::npos);
}

TEST_F(HttpClientCloud, TheUserAgentGoesOnRequestsWithoutOneOfTheirOwn) {
  CertFile bundle(cloud_->ca_bundle_path().string());
  struct Case {
    std::string option;
    std::optional<std::string> own;
    std::vector<std::string> sent;  // every user-agent value the fake saw
  };
  // The client's agent is a default: a request's own value takes its place and is not sent beside
  // it. An empty option with no value of the request's own sends no header at all.
  const std::vector<Case> cases = {
      {"QuorviaDesktop/0.1.0", std::nullopt, {"QuorviaDesktop/0.1.0"}},
      {"QuorviaDesktop/0.1.0", "Mine/2", {"Mine/2"}},
      {"", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    cloud_->forget_records();
    HttpClientOptions options = pinned({"api.quorvia.localhost"});
    options.user_agent = c.option;
    const HttpClient client(real_clock(), options);
    HttpRequest request("GET", cloud_->url("api.quorvia.localhost", "/api/ua"));
    if (c.own) request.header("User-Agent", *c.own);
    ASSERT_TRUE(run_on(io_, client.send(std::move(request), kLimits)));
    const auto seen = records();
    ASSERT_EQ(seen.size(), 1u);
    std::vector<std::string> sent;
    // Gathers every matching header and not just the first, so an agent sent twice would show as
    // two values.
    for (const auto& [name, value] : seen[0].headers) {
      if (name == "user-agent" || name == "User-Agent") sent.push_back(value);
    }
    EXPECT_EQ(sent, c.sent) << c.option;
  }
}

TEST_F(HttpClientCloud, CookiesSetByAnswersAreKeptAndSentBackAsTheStoreMatchesThem) {
  CertFile bundle(cloud_->ca_bundle_path().string());
  auto jar = std::make_shared<CookieJar>();
  HttpClientOptions options = pinned({"api.quorvia.localhost", "www.quorvia.localhost"});
  options.cookies = jar;
  const HttpClient client(real_clock(), options);
  // a=1 host-only, s=2 host-only and Secure, d=3 for the whole domain.
  const Reply set = get(client, cloud_->url("api.quorvia.localhost",
                                            "/api/set?cookie=a%3D1%3B%20Path%3D%2F&cookie=s%3D2%3B%20Secure%3B%20Path%3D%2F"
                                            "&cookie=d%3D3%3B%20Domain%3Dquorvia.localhost%3B%20Path%3D%2F"));
  ASSERT_TRUE(set) << set.error().message;
  EXPECT_EQ(jar->cookies().size(), 3u) << "stored before the reply came back";

  // A streamed reply's cookies are stored by the time its head is given back.
  auto streamed = run_on(io_, client.send_streamed(HttpRequest("GET", cloud_->url("api.quorvia.localhost",
                                                                                  "/api/more?cookie=m%3D4%3B%20Path%3D%2Fapi")),
                                                   HttpStreamLimits{}));
  ASSERT_TRUE(streamed) << streamed.error().message;
  // Checked before the body is read, since m=4 has to be in the jar as soon as the head is given
  // back.
  EXPECT_EQ(jar->cookies().size(), 4u);
  drain(*streamed);

  struct Case {
    std::string url;
    std::optional<std::string> own;
    std::string sent;
  };
  PlainListener plain("HTTP/1.1 204 No Content\r\nconnection: close\r\n\r\n");
  // Row by row: m comes first because its path /api is longer than /, and the others follow in the
  // order they were set. Under /v1 the path of m no longer matches. On www only d, set for the
  // whole domain, applies. A request with its own cookie header sends just that, with nothing
  // added from the jar.
  const std::vector<Case> cases = {
      {cloud_->url("api.quorvia.localhost", "/api/next"), std::nullopt, "m=4; a=1; s=2; d=3"},
      {cloud_->url("api.quorvia.localhost", "/v1/next"), std::nullopt, "a=1; s=2; d=3"},
      {cloud_->url("www.quorvia.localhost", "/api/next"), std::nullopt, "d=3"},
      {cloud_->url("api.quorvia.localhost", "/api/own"), "mine=1", "mine=1"},
  };
  for (const Case& c : cases) {
    cloud_->forget_records();
    HttpRequest request("GET", c.url);
    if (c.own) request.header("cookie", *c.own);
    ASSERT_TRUE(run_on(io_, client.send(std::move(request), kLimits))) << c.url;
    const auto seen = records();
    ASSERT_EQ(seen.size(), 1u) << c.url;
    EXPECT_EQ(seen[0].cookie, c.sent) << c.url;
  }
  // Over plain http the Secure cookie stays home.
  ASSERT_TRUE(get(client, "http://api.quorvia.localhost:" + std::to_string(plain.port()) + "/api/next"));
  // s=2 is missing because it is Secure. The others still go out although the listener has another
  // port than the fake, as cookies are not tied to a port.
  EXPECT_NE(plain.head().find("\r\ncookie: m=4; a=1; d=3\r\n"), std::string::npos) << plain.head();
}

TEST_F(HttpClientCloud, ALargeBodyArrivesInBoundedPiecesWhileMemoryStaysBounded) {
  CertFile bundle(cloud_->ca_bundle_path().string());
  const HttpClient client(real_clock(), pinned({"api.quorvia.localhost"}));
  // 8U << 20U is 8,388,608 bytes, four times the heap limit checked below, so a client that
  // gathered the body before handing it on would fail.
  constexpr std::size_t kTotal = 8U << 20U;
  for (const std::string framing : {"", "&length=1"}) {
    // Starts before the request, so that its peak covers the head, the reading and the checks
    // below.
    const tabrix::core::test::HeapWatch heap;
    auto reply = run_on(io_, client.send_streamed(HttpRequest("GET", cloud_->url("api.quorvia.localhost",
                                                                                  "/api/big?bytes=" + std::to_string(kTotal) +
                                                                                      framing)),
                                                  HttpStreamLimits{std::nullopt, 4}));
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, 200u);
    // Checked as it comes, so that the test holds no more of the body than the client does.
    const auto [pieces, largest, total, wrong_at, error] =
        run_on(io_, [](HttpStreamedReply& r) -> asio::awaitable<std::tuple<std::size_t, std::size_t, std::size_t,
                                                                           std::optional<std::size_t>, bool>> {
          std::size_t pieces = 0, largest = 0, total = 0;
          std::optional<std::size_t> wrong_at;
          bool error = false;
          while (auto piece = co_await r.body.recv()) {
            if (!*piece) {
              error = true;
              break;
            }
            // The body repeats the digits 0 to 9, so a byte's value follows from its offset in the
            // whole body. A piece that starts at offset 65536 has to begin with '6', since 65536 %
            // 10 is 6. The first mismatch is kept and ends the comparing, while the pieces are
            // still counted to the end.
            for (std::size_t i = 0; i < (*piece)->size() && !wrong_at; ++i) {
              if ((**piece)[i] != static_cast<char>('0' + (total + i) % 10)) wrong_at = total + i;
            }
            ++pieces;
            largest = std::max(largest, (*piece)->size());
            total += (*piece)->size();
          }
          co_return std::make_tuple(pieces, largest, total, wrong_at, error);
        }(*reply));
    EXPECT_FALSE(error) << framing;
    // The digits alone would miss a gap of ten bytes or a multiple of ten, which the total shows.
    EXPECT_EQ(total, kTotal) << framing;
    EXPECT_EQ(wrong_at, std::nullopt) << framing;
    // The largest piece allowed is 65,536 bytes.
    EXPECT_LE(largest, 64U << 10U) << framing;
    // Large pieces, not slivers of a read buffer grown only to the head's size.
    EXPECT_LT(pieces, kTotal / (4U << 10U)) << framing;
    EXPECT_LT(heap.peak(), 2 << 20) << framing;
  }
}

TEST_F(HttpClientCloud, ABodyThatBreaksOffEndsInOneErrorPiece) {
  CertFile bundle(cloud_->ca_bundle_path().string());
  const HttpClient client(real_clock(), pinned({"api.quorvia.localhost"}));
  struct Case {
    std::string query;
    std::size_t before;  // bytes that came first
  };
  // `cut` is the number of body bytes sent before the connection breaks, out of 500,000 announced
  // by the query. With 0 it breaks right after the head, so the error is the first piece.
  const std::vector<Case> cases = {
      {"bytes=500000&cut=70000", 70000},
      {"bytes=500000&cut=70000&length=1", 70000},
      {"bytes=500000&cut=0", 0},
  };
  for (const Case& c : cases) {
    auto reply = run_on(io_, client.send_streamed(HttpRequest("GET", cloud_->url("api.quorvia.localhost", "/api/cut?" + c.query)),
                                                  HttpStreamLimits{}));
    // The call itself succeeds, because the head came whole. The break is reported through the
    // body only.
    ASSERT_TRUE(reply) << c.query << ": " << reply.error().message;
    const Pieces got = drain(*reply);
    // The bytes that came before the break must all be handed on and not dropped because of the
    // error.
    EXPECT_EQ(got.total(), c.before) << c.query;
    ASSERT_TRUE(got.error) << c.query;
    EXPECT_EQ(got.error->kind, HttpErrorKind::io) << c.query;
    EXPECT_TRUE(got.ended_after_error) << c.query;
  }
}

TEST_F(HttpClientCloud, ABodyEndsAtItsFramingOrAtTheClose) {
  CertFile bundle(cloud_->ca_bundle_path().string());
  const HttpClient client(real_clock(), pinned({"api.quorvia.localhost"}));
  {
    // A 204 has no body, so the channel must end at once without an error.
    auto reply = run_on(io_, client.send_streamed(HttpRequest("GET", cloud_->url("api.quorvia.localhost", "/api/none?status=204")),
                                                  HttpStreamLimits{}));
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, 204u);
    const Pieces got = drain(*reply);
    EXPECT_TRUE(got.bytes.empty());
    EXPECT_FALSE(got.error);
  }
  {
    // A reply to HEAD has no body whatever length its head gives. A client that waited for those
    // bytes would hang or report a break.
    auto reply = run_on(io_, client.send_streamed(HttpRequest("HEAD", cloud_->url("api.quorvia.localhost", "/api/head?length=1")),
                                                  HttpStreamLimits{}));
    ASSERT_TRUE(reply) << reply.error().message;
    const Pieces got = drain(*reply);
    EXPECT_TRUE(got.bytes.empty());
    EXPECT_FALSE(got.error);
  }
  // The head gives neither a length nor chunked coding, so the close is the proper end of the body
  // and must not become an error piece, unlike the breaks in the test above.
  PlainListener plain("HTTP/1.1 200 OK\r\nconnection: close\r\n\r\nuntil the close");
  // The client is a temporary that is gone at the end of this statement, while the body is read
  // after it. A streamed reply therefore has to work without its client.
  auto reply = run_on(io_, HttpClient().send_streamed(HttpRequest("GET", "http://127.0.0.1:" + std::to_string(plain.port()) + "/"),
                                                      HttpStreamLimits{}));
  ASSERT_TRUE(reply) << reply.error().message;
  const Pieces got = drain(*reply);
  EXPECT_FALSE(got.error);
  std::string all;
  for (const auto& b : got.bytes) all += b;
  EXPECT_EQ(all, "until the close");
}

TEST_F(HttpClientCloud, DroppingTheBodyEndsTheReaderOnABusyOrAQuietConnection) {
  CertFile bundle(cloud_->ca_bundle_path().string());
  const HttpClient client(real_clock(), pinned({"api.quorvia.localhost"}));
  // The first body is far too large to finish, so its reader is dropped while data keeps coming.
  // The second sends "first" and then holds the connection open, so its reader is dropped while it
  // waits for bytes that do not come.
  for (const std::string query : {"bytes=2000000000", "body=first&hold=1"}) {
    {
      auto reply = run_on(io_, client.send_streamed(HttpRequest("GET", cloud_->url("api.quorvia.localhost", "/api/drop?" + query)),
                                                    HttpStreamLimits{}));
      ASSERT_TRUE(reply) << query << ": " << reply.error().message;
      // Taking one piece makes sure that the body is under way before the reply is dropped at the
      // end of this block.
      auto first = run_on(io_, reply->body.recv());
      ASSERT_TRUE(first && *first) << query;
    }
    // Nothing is left on the context once the reader and its closer have ended: a reader still
    // waiting on the connection would keep it running.
    io_.restart();
    // run_for returns early once no work is left, and stopped() is then true. If the twenty
    // seconds run out first, it returns with the context not stopped and the check fails. The
    // restart has to come before it, because a context that has already stopped would return at
    // once without running anything.
    io_.run_for(std::chrono::seconds(20));
    EXPECT_TRUE(io_.stopped()) << query;
  }
}

TEST_F(HttpClientCloud, AStreamedCallSendsAStreamedBody) {
  CertFile bundle(cloud_->ca_bundle_path().string());
  const HttpClient client(real_clock(), pinned({"api.quorvia.localhost"}));
  // Three chunks: 300,000 bytes, then 4, then the end marker, which gives the 300,004 expected
  // below. The deque is shared so that it stays alive for as long as the request holds its
  // callback.
  auto left = std::make_shared<std::deque<BodyChunk>>(std::deque<BodyChunk>{
      BodyChunk::data(std::string(300000, 'a')), BodyChunk::data("tail"), BodyChunk::finished()});
  HttpRequest request("PUT", cloud_->url("api.quorvia.localhost", "/v1/upload"));
  // Each call hands out the next chunk. Nothing guards against an empty deque, so the client must
  // stop asking once it has been given the finished chunk.
  request.chunked_body([left]() -> asio::awaitable<BodyChunk> {
    BodyChunk next = std::move(left->front());
    left->pop_front();
    co_return next;
  });
  auto reply = run_on(io_, client.send_streamed(std::move(request), HttpStreamLimits{}));
  ASSERT_TRUE(reply) << reply.error().message;
  const Pieces got = drain(*reply);
  std::string all;
  for (const auto& b : got.bytes) all += b;
  // The fake's answer repeats what it received, and the record checked below confirms the same
  // length from its side.
  EXPECT_EQ(all, R"({"method":"PUT","url":"/v1/upload","bodyLength":300004})");
  const auto seen = records();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body_length, 300004u);
  EXPECT_TRUE(seen[0].complete);
}

// The fake's sign-in routes, which later tests lean on: the challenge is made by Node's own
// crypto, apart from the fake's check of it.
TEST_F(HttpClientCloud, TheFakeRedeemsACodeOnceAgainstItsChallenge) {
  CertFile bundle(cloud_->ca_bundle_path().string());
  const std::string verifier = "a-verifier-of-forty-three-characters-0123456";
  // The verifier goes into the shell command as it stands, which works because it holds no quotes
  // or other special characters. The base64url digest likewise needs no escaping in the URL below.
  const auto challenge = tabrix::core::test::run_program(
      "node -e \"process.stdout.write(require('crypto').createHash('sha256').update('" + verifier +
      "').digest('base64url'))\"");
  ASSERT_TRUE(challenge);
  auto jar = std::make_shared<CookieJar>();
  HttpClientOptions options = pinned({"www.quorvia.localhost", "api.quorvia.localhost"});
  options.cookies = jar;
  const HttpClient client(real_clock(), options);
  const Reply page = get(client, cloud_->url("www.quorvia.localhost", "/desktop-signin?port=4321&state=st8&challenge=" + *challenge));
  ASSERT_TRUE(page) << page.error().message;
  // The client hands the redirect back instead of following it, so its location can be taken apart
  // here. Nothing has to listen on port 4321.
  EXPECT_EQ(page->status, 302u);
  const std::string location(page->header("location").value_or(""));
  const std::string prefix = "http://127.0.0.1:4321/callback?code=";
  ASSERT_TRUE(location.starts_with(prefix)) << location;
  ASSERT_TRUE(location.ends_with("&state=st8")) << location;
  // The 10 is the length of "&state=st8", whose presence was checked above. What is left between
  // the prefix and it is the code. Another state value would need another number.
  const std::string code = location.substr(prefix.size(), location.size() - prefix.size() - 10);
  struct Case {
    std::string verifier;
    unsigned status;
    std::size_t cookies;  // in the jar afterwards
  };
  // The order matters, as all three rows use the same code. A wrong verifier is refused but does
  // not use the code up, the right one redeems it and sets one cookie, and the same request again
  // is refused because the code is spent. The cookie stays in the jar after that refusal.
  const std::vector<Case> cases = {{"not-the-verifier", 401, 0}, {verifier, 204, 1}, {verifier, 401, 1}};
  for (const Case& c : cases) {
    HttpRequest redeem("POST", cloud_->url("api.quorvia.localhost", "/api/v1/auth/RedeemDesktopSignIn"));
    // The JSON is put together without escaping, so the code and the verifiers must hold no quotes
    // or backslashes.
    redeem.header("content-type", "application/json")
        .text_body(R"({"code":")" + code + R"(","codeVerifier":")" + c.verifier + R"("})");
    const Reply reply = run_on(io_, client.send(std::move(redeem), kLimits));
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, c.status) << c.verifier;
    EXPECT_EQ(jar->cookies().size(), c.cookies) << c.verifier;
  }
  const Reply health = get(client, cloud_->url("api.quorvia.localhost", "/health"));
  ASSERT_TRUE(health) << health.error().message;
  EXPECT_EQ(health->header("x-min-desktop-version"), "0.1.0");
}

}  // namespace
}  // namespace qvr::platform::http_client_cloud_test
