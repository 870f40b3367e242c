// The version status asks the report API's health address once and reads its minimum from one
// header; the update commands answer that this build has no updater. Servers of the test's own
// write the health answers the fake cloud cannot (no header, bytes that are no header text, a body
// that never ends); the fake cloud shows the call over TLS through the loopback pins.

#include "commands/version_commands.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "commands/loopback_listener.hpp"
#include "ipc/shell_world.hpp"
#include "platform/http_client.hpp"
#include "cloud/cloud_proxy_state.hpp"
#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/fake_cloud.hpp"
#include "tabrix-testing/ssl_cert_file.hpp"

namespace qvr::shell::detail {
namespace {

using tabrix::core::VersionStatus;
using CertFile = tabrix::core::test::SslCertFile;
using tabrix::core::test::FakeCloud;
using tabrix::store::test::run_on;

// The slashes at the end go first, then one last segment that is exactly "v1", then "/health" is
// added: "/v1//" becomes "/v1", then nothing, then "/health". Of "/v1/v1/" one "v1" stays. "xv1"
// is another segment and "V1" differs in case, so both are kept. An empty base gives just the
// path.
TEST(HealthAddressTest, DropsTrailingSlashesAndOneFinalV1) {
  struct Case {
    std::string_view base;
    std::string_view health;
  };
  const Case cases[] = {
      {"https://reports.quorvia.localhost/v1/", "https://reports.quorvia.localhost/health"},
      {"https://reports.quorvia.localhost/v1", "https://reports.quorvia.localhost/health"},
      {"https://reports.quorvia.localhost/v1//", "https://reports.quorvia.localhost/health"},
      {"https://reports.quorvia.localhost/", "https://reports.quorvia.localhost/health"},
      {"https://reports.quorvia.localhost", "https://reports.quorvia.localhost/health"},
      {"https://reports.quorvia.localhost/api/v1/", "https://reports.quorvia.localhost/api/health"},
      {"https://reports.quorvia.localhost/v1/v1/", "https://reports.quorvia.localhost/v1/health"},
      {"https://reports.quorvia.localhost/v2/", "https://reports.quorvia.localhost/v2/health"},
      {"https://reports.quorvia.localhost/xv1", "https://reports.quorvia.localhost/xv1/health"},
      {"https://reports.quorvia.localhost/V1/", "https://reports.quorvia.localhost/V1/health"},
      {"", "/health"},
  };
  for (const Case& c : cases) EXPECT_EQ(health_address(c.base), c.health) << c.base;
}

// Spaces and tabs are trimmed from both ends, and what is left must not be empty. A space inside
// is kept, as in "0.1.0 beta". One control character, 0x7F or byte above ASCII drops the whole
// value; it is not cut down to the good part before it.
TEST(AnnouncedMinimumTest, TakesTrimmedVisibleAsciiOnly) {
  struct Case {
    // A header that was not sent is nullopt and one sent empty is "". Both end up as no minimum,
    // but they reach the function as different input.
    std::optional<std::string_view> header;
    std::optional<std::string_view> minimum;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"0.2.0", "0.2.0"},
      {" 0.1.0 ", "0.1.0"},
      {"\t0.1.0\t ", "0.1.0"},
      {"0.1.0 beta", "0.1.0 beta"},
      {"", std::nullopt},
      {" \t ", std::nullopt},
      {"0.2.0\xC3\xA9", std::nullopt},
      {"0.2.0\x01", std::nullopt},
      {"0.2.0\x7F", std::nullopt},
      {"~!", "~!"},
  };
  for (const Case& c : cases) {
    const auto minimum = announced_minimum(c.header);
    EXPECT_EQ(minimum, c.minimum ? std::optional<std::string>(*c.minimum) : std::nullopt)
        << (c.header ? *c.header : "(none)");
  }
}

// A health server of one answer: it keeps the request's head and writes `answer`; with `endless`
// the body then goes on until the client hangs up.
class HealthServer {
 public:
  // The handler stores the request's head before it writes the answer, so a client that has its
  // answer can rely on head_ being filled. The answer is moved into the handler, which outlives
  // the constructor's argument.
  explicit HealthServer(std::string answer, bool endless = false)
      : listener_([this, answer = std::move(answer), endless](boost::asio::ip::tcp::socket& socket) {
          boost::system::error_code ec;
          boost::asio::streambuf buffer;
          // read_until may take in more than it was asked for, so n, which counts up to and
          // including the blank line, marks where the head ends. On an error it is 0 and the head
          // stays empty.
          const std::size_t n = boost::asio::read_until(socket, buffer, "\r\n\r\n", ec);
          head_.assign(static_cast<const char*>(buffer.data().data()), n);
          boost::asio::write(socket, boost::asio::buffer(answer), ec);
          // One chunk of a chunked body: its size in hex, 4000, is the 0x4000 (16,384) characters
          // that follow. No chunk of size zero is ever sent, so the body has no end and the loop
          // stops only when a write fails.
          const std::string chunk = "4000\r\n" + std::string(0x4000, 'x') + "\r\n";
          while (endless && !ec) boost::asio::write(socket, boost::asio::buffer(chunk), ec);
        }) {
    // One connection is served, so a test needs a new server for each call it expects to be
    // answered.
    listener_.serve_one();
  }
  [[nodiscard]] std::string base(std::string_view path = "/v1/") const {
    return "http://127.0.0.1:" + std::to_string(listener_.port()) + std::string(path);
  }
  [[nodiscard]] bool accepted() const { return listener_.accepted(); }
  /// The request line, once the answer went out.
  [[nodiscard]] std::string request_line() const { return head_.substr(0, head_.find("\r\n")); }

 private:
  // Declared before listener_, so it exists before the handler can write to it and is destroyed
  // only after the listener.
  std::string head_;
  test::LoopbackListener listener_;
};

// Each line in header_lines has to bring its own line ending, because content-length follows
// directly; an empty text adds no header. The length of 2 is that of the body "ok".
std::string health_answer(std::string_view status_line, std::string_view header_lines) {
  return std::string(status_line) + "\r\n" + std::string(header_lines) + "content-length: 2\r\nconnection: close\r\n\r\nok";
}

// Only the report base differs between the tests; the other two get fixed localhost names.
qvr::shell::cloud::CloudBases report_bases(std::string report_base) {
  qvr::shell::cloud::CloudBases bases;
  bases.api_base = "https://api.quorvia.localhost/api/";
  bases.report_base = std::move(report_base);
  bases.site_origin = "https://www.quorvia.localhost";
  return bases;
}

// The answer is compared whole: the build's own version 0.1.0, the minimum as announced, and
// whether that minimum is newer than the build.
TEST(VersionStatusTest, ReadsTheMinimumFromTheHealthAnswerWhateverItsStatus) {
  struct Case {
    std::string_view name;
    std::string answer;
    std::optional<std::string_view> minimum;
    // The parts are compared as numbers: "0.10" is newer than 0.1.0 because 10 is more than 1, and
    // "1" is newer although it has a single part. "0.1.0-beta" does not require an update.
    bool required;
    // True for the one answer whose body goes on for ever. Its minimum still has to come back, so
    // the call must not wait for the end of the body.
    bool endless = false;
  };
  const Case cases[] = {
      {"newer", health_answer("HTTP/1.1 200 OK", "x-min-desktop-version: 0.2.0\r\n"), "0.2.0", true},
      {"spaces", health_answer("HTTP/1.1 200 OK", "x-min-desktop-version:  0.1.0  \r\n"), "0.1.0", false},
      {"suffix", health_answer("HTTP/1.1 200 OK", "X-Min-Desktop-Version: 0.1.0-beta\r\n"), "0.1.0-beta", false},
      {"older", health_answer("HTTP/1.1 200 OK", "x-min-desktop-version: 0.0.9\r\n"), "0.0.9", false},
      {"server error", health_answer("HTTP/1.1 500 Internal Server Error", "x-min-desktop-version: 0.10\r\n"), "0.10",
       true},
      {"not found", health_answer("HTTP/1.1 404 Not Found", "x-min-desktop-version: 1\r\n"), "1", true},
      {"absent", health_answer("HTTP/1.1 200 OK", ""), std::nullopt, false},
      {"empty", health_answer("HTTP/1.1 200 OK", "x-min-desktop-version:\r\n"), std::nullopt, false},
      {"not ascii", health_answer("HTTP/1.1 200 OK", "x-min-desktop-version: 0.2.0\xC3\xA9\r\n"), std::nullopt, false},
      {"the first of two", health_answer("HTTP/1.1 200 OK", "x-min-desktop-version: 0.3\r\nx-min-desktop-version: 0.1\r\n"),
       "0.3", true},
      {"not http", "SSH-2.0-OpenSSH_9.2\r\n\r\n", std::nullopt, false},
      {"a body without end",
       "HTTP/1.1 200 OK\r\nx-min-desktop-version: 0.2.0\r\ntransfer-encoding: chunked\r\n\r\n", "0.2.0", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HealthServer server(c.answer, c.endless);
    boost::asio::io_context io;
    const platform::HttpClient client;
    // The false says that the reports are on, so the server is asked. Text that is no HTTP at all
    // is no error for the caller either: it gives a status without a minimum.
    const VersionStatus status = run_on(io, version_status_of(report_bases(server.base()), false, client));
    const std::optional<std::string> minimum = c.minimum ? std::optional<std::string>(*c.minimum) : std::nullopt;
    EXPECT_EQ(status, (VersionStatus{"0.1.0", minimum, c.required}));
  }
}

// The forms that health_address brings together are sent over a real connection here, to see the
// path that arrives at the server.
TEST(VersionStatusTest, EveryFormOfTheBaseReachesTheSameHealthPath) {
  for (const std::string_view path : {"/v1/", "/v1", "/v1//", "/"}) {
    SCOPED_TRACE(path);
    HealthServer server(health_answer("HTTP/1.1 200 OK", "x-min-desktop-version: 0.2.0\r\n"));
    boost::asio::io_context io;
    const platform::HttpClient client;
    const VersionStatus status = run_on(io, version_status_of(report_bases(server.base(path)), false, client));
    EXPECT_EQ(status.minimum, "0.2.0");
    EXPECT_EQ(server.request_line(), "GET /health HTTP/1.1");
  }
}

TEST(VersionStatusTest, WithTheReportsOffNothingIsAskedAndNoServerIsNeeded) {
  // The server would announce 9.0.0, so if it were asked by mistake the minimum and the required
  // update would show it, besides the accepted connection.
  HealthServer server(health_answer("HTTP/1.1 200 OK", "x-min-desktop-version: 9.0.0\r\n"));
  boost::asio::io_context io;
  const platform::HttpClient client;
  EXPECT_EQ(run_on(io, version_status_of(report_bases(server.base()), true, client)),
            (VersionStatus{"0.1.0", std::nullopt, false}));
  EXPECT_FALSE(server.accepted());
  // Nobody listens on a port that was just freed: the call fails and there is no minimum.
  std::string closed_base;
  {
    // This listener is made only to learn a port number; it is destroyed at the end of the block,
    // before the address is used.
    const test::LoopbackListener gone([](boost::asio::ip::tcp::socket&) {});
    closed_base = "http://127.0.0.1:" + std::to_string(gone.port()) + "/v1/";
  }
  // A failed connection gives the same status as an answer without the header, so an offline
  // computer is never told that it must update.
  EXPECT_EQ(run_on(io, version_status_of(report_bases(closed_base), false, client)),
            (VersionStatus{"0.1.0", std::nullopt, false}));
}

// The call with the reports off comes first, while the record is still empty; after a real request
// it could no longer be told that nothing was sent.
TEST(VersionStatusTest, AsksTheFakeCloudOverTlsThroughThePinsAndNotWhileTheReportsAreOff) {
  if (!FakeCloud::installed()) GTEST_SKIP() << FakeCloud::missing_message();
  FakeCloud cloud("0.2.0");
  // Holds the fake cloud's certificate bundle. It is made before the client and lives to the end
  // of the test, as the TLS connection has to accept the fake cloud's own authority.
  const CertFile trust(cloud.ca_bundle_path().string());
  platform::HttpClientOptions options;
  options.user_agent = "QuorviaDesktop/0.1.0";
  // The pinned name is in lower case without a final dot, while the address below has capitals and
  // the dot. The call only arrives if the two are matched in one form.
  options.loopback_pins = {"reports.quorvia.localhost"};
  const platform::HttpClient client(platform::real_clock(), options);
  boost::asio::io_context io;
  const auto bases = report_bases(cloud.url("Reports.Quorvia.Localhost.", "/v1//"));

  EXPECT_EQ(run_on(io, version_status_of(bases, true, client)), (VersionStatus{"0.1.0", std::nullopt, false}));
  EXPECT_TRUE(cloud.records().empty());

  EXPECT_EQ(run_on(io, version_status_of(bases, false, client)), (VersionStatus{"0.1.0", "0.2.0", true}));
  const auto records = cloud.records();
  // One request for one status: neither a retry nor a second address is allowed.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].method, "GET");
  EXPECT_EQ(records[0].url, "/health");
  // The name sent in the TLS handshake is the normalised one, without the capitals and the final
  // dot of the base.
  EXPECT_EQ(records[0].server_name, "reports.quorvia.localhost");
  EXPECT_EQ(records[0].header("user-agent"), "QuorviaDesktop/0.1.0");
}

// The steps go from a proxy with the reports on, to the same proxy with them off, to no proxy, and
// each is asked through the dispatcher.
TEST(VersionCommandsTest, VersionStatusAsksThroughTheProxysClientAndTheUpdatesAreNotConfigured) {
  ShellWorld world(false);
  HealthServer server(health_answer("HTTP/1.1 200 OK", "x-min-desktop-version: 0.2.0\r\n"));
  auto proxy = std::make_shared<cloud::CloudProxyState>();
  proxy->bases = report_bases(server.base());
  proxy->http_client = std::make_shared<const platform::HttpClient>();
  proxy->reports_off = false;
  // A copy of the world's app with its cloud state replaced, registered in its place. The test
  // keeps the pointers to the app and the proxy, so it can change both later without registering
  // again.
  auto app = std::make_shared<App>(*world.app());
  app->cloud = proxy;
  world.registry().register_app(app);
  EXPECT_EQ(world.call("version_status", "{}"),
            test::success(R"({"version":"0.1.0","minimum":"0.2.0","updateRequired":true})"));
  EXPECT_EQ(server.request_line(), "GET /health HTTP/1.1");
  // The same state with the report mode off, then no proxy at all: nothing to ask.
  proxy->reports_off = true;
  // No minimum is written as null and not left out, so the answer has the same three members in
  // each case.
  EXPECT_EQ(world.call("version_status", "{}"),
            test::success(R"({"version":"0.1.0","minimum":null,"updateRequired":false})"));
  // The command has to cope with an app that has no cloud state; it answers as with the reports
  // off and does not fail.
  app->cloud = nullptr;
  EXPECT_EQ(world.call("version_status", "{}"),
            test::success(R"({"version":"0.1.0","minimum":null,"updateRequired":false})"));
  // Both names are registered and answer with an error of their own, so a caller can tell a build
  // without updates from an unknown command.
  for (const char* name : {"update_check", "update_install"}) {
    EXPECT_EQ(world.call(name, "{}"),
              test::failure(R"({"code":"notConfigured","message":"Updates are not set up in this build."})"))
        << name;
  }
}

}  // namespace
}  // namespace qvr::shell::detail
