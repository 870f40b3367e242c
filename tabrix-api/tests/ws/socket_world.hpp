#pragma once
// The socket tests' world: the real API state and application on a loopback port, over a trust
// store of Node-signed keys, a manual monotonic clock for every socket's deadlines and a manual
// wall clock for token expiry; and a Beast WebSocket client whose reads give up after a few real
// seconds, so that a missing frame fails a test instead of hanging it.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "credentials/credential_fixture.hpp"
#include "http/app_test_support.hpp"
#include "tabrix-api/routes/api_routes.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-api/ws/hub.hpp"

namespace tabrix::api::ws_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using test::kTokenTime;

/// The tokens of the socket tests, by name: Ann (user 42) and Bob (43) as report tokens, Ann's
/// embeds of reports 9 and 8 of workspace 7, one embed signed by a key the blob does not know.
inline std::vector<core::test::TokenToSign> socket_token_orders() {
  const auto times = [](std::int64_t exp) {
    return R"("iat":)" + std::to_string(kTokenTime - 60) + R"(,"exp":)" + std::to_string(exp);
  };
  const std::string ann = R"("sub":"42","name":"Ann","memberships":[{"tenantId":7,"role":"editor"}])";
  const std::string bob = R"("sub":"43","name":"Bob","memberships":[{"tenantId":7,"role":"editor"}])";
  const auto embed = [&](int report) {
    return R"("typ":"embed","jti":"e-)" + std::to_string(report) + "\"," + ann + R"(,"embed":{"tenantId":7,"reportId":)" +
           std::to_string(report) + R"(,"clientId":"c"})";
  };
  const std::string k1 = R"({"alg":"ES256","kid":"k1"})";
  return {
      {"ann", "a", k1, "{" + ann + "," + times(kTokenTime + 600) + "}"},
      {"ann later", "a", k1, "{" + ann + "," + times(kTokenTime + 1200) + "}"},
      {"ann short", "a", k1, "{" + ann + "," + times(kTokenTime + 5) + "}"},
      {"ann expired", "a", k1, "{" + ann + "," + times(kTokenTime - 60) + "}"},
      {"bob", "a", k1, "{" + bob + "," + times(kTokenTime + 600) + "}"},
      {"embed 9", "a", k1, "{" + embed(9) + "," + times(kTokenTime + 600) + "}"},
      {"embed 8", "a", k1, "{" + embed(8) + "," + times(kTokenTime + 600) + "}"},
      {"embed 9 by k9", "b", R"({"alg":"ES256","kid":"k9"})", "{" + embed(9) + "," + times(kTokenTime + 600) + "}"},
  };
}

/// Signed once per test program; null without node.
inline const std::optional<core::test::SignedTokens>* socket_tokens() {
  static const auto* signed_tokens = []() -> std::optional<core::test::SignedTokens>* {
    if (!core::test::has_program("node")) return nullptr;
    constexpr std::string_view kKeys[] = {"a", "b"};
    return new std::optional<core::test::SignedTokens>(core::test::sign_with_node(kKeys, socket_token_orders()));
  }();
  return signed_tokens;
}

inline const std::string& token(const std::string& name) { return (*socket_tokens())->tokens.at(name); }

/// Whether `holds` comes true within a few real seconds: for what a session does on the server's
/// threads after its client went.
template <class F>
bool eventually(F holds) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!holds() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return holds();
}

/// One frame as the client saw it: a text, or the server's close.
struct Frame {
  bool closed = false;
  std::string text;
  std::uint16_t code = 0;
  std::string reason;
  bool timed_out = false;
};

/// A WebSocket client of its own io_context, driven from the test's thread.
class SocketClient {
 public:
  /// The handshake for `target` with `fields`; false when the server refused it (`refusal` holds
  /// its answer).
  bool open(std::uint16_t port, const std::string& target,
            std::vector<std::pair<std::string, std::string>> fields = {}) {
    ws_.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    ws_.set_option(websocket::stream_base::decorator([fields](websocket::request_type& request) {
      for (const auto& [name, value] : fields) request.set(name, value);
    }));
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) ++pongs;
    });
    beast::error_code ec;
    ws_.handshake(refusal, "127.0.0.1", target, ec);
    return !ec;
  }

  void send_text(const std::string& text) {
    ws_.text(true);
    ws_.write(asio::buffer(text));
  }
  void send_binary(const std::string& bytes) {
    ws_.binary(true);
    ws_.write(asio::buffer(bytes));
  }
  void ping() { ws_.ping({}); }

  /// The next frame, waiting at most a few real seconds.
  Frame next() {
    Frame out;
    beast::flat_buffer buffer;
    std::optional<beast::error_code> result;
    ws_.async_read(buffer, [&](beast::error_code ec, std::size_t) { result = ec; });
    io_.restart();
    io_.run_for(std::chrono::seconds(10));
    if (!result) {
      beast::error_code ignored;
      ws_.next_layer().cancel(ignored);
      io_.restart();
      io_.run();
      out.timed_out = true;
      return out;
    }
    if (*result) {
      out.closed = true;
      out.code = ws_.reason().code;
      out.reason = std::string(ws_.reason().reason.data(), ws_.reason().reason.size());
      return out;
    }
    out.text = beast::buffers_to_string(buffer.data());
    return out;
  }

  /// Checks that the socket is open: an unreadable text gets its error back.
  void expect_open() {
    send_text("nope");
    const Frame answer = next();
    EXPECT_FALSE(answer.closed) << answer.reason;
    EXPECT_NE(answer.text.find("unreadable message: "), std::string::npos) << answer.text;
  }
  /// Checks that the next frame is the server's close with `reason`.
  void expect_closed(std::string_view reason) {
    const Frame closed = next();
    EXPECT_TRUE(closed.closed) << closed.text;
    EXPECT_EQ(closed.code, 4000);
    EXPECT_EQ(closed.reason, reason);
  }

  /// The connection id of an `authenticated` text.
  static std::string connection_id_of(const std::string& text) {
    const auto at = text.find("\"connectionId\":\"");
    return at == std::string::npos ? std::string() : text.substr(at + 16, 36);
  }

  websocket::response_type refusal;
  int pongs = 0;

 private:
  asio::io_context io_;
  websocket::stream<asio::ip::tcp::socket> ws_{io_};
};

class SocketWorld {
 public:
  /// Without `launch_key` the process has a desktop state without a key.
  explicit SocketWorld(ServerSettings settings = default_server_settings(), bool launch_key = true)
      : desktop(launch_key ? test::keyed_desktop() : std::make_shared<DesktopState>()),
        state(build_api_state(ApiStateInputs{.settings = std::move(settings),
                                             .engine_store = store::DocumentStore::memory(pool),
                                             .trust_store = documents,
                                             .bus = bus::new_local_bus(),
                                             .executor = setup_io.get_executor(),
                                             .engine_clock = wall_clock,
                                             .hub = std::make_shared<ws::WsHub>(clock),
                                             .stop = {},
                                             .clock = clock})) {
    state.desktop = desktop;
    hub = std::dynamic_pointer_cast<ws::WsHub>(state.hub);
    std::string keys = core::test::trust_key_json("k1", (*socket_tokens())->pems.at("a"));
    auto put = store::test::run_on(setup_io, documents.put_object(std::string(core::kTrustBlobFileName),
                                                                  R"({"keys":[)" + keys + "]}"));
    EXPECT_TRUE(put);
    auto reloaded = store::test::run_on(setup_io, auth::reload_trust_blob(*state.trust));
    EXPECT_TRUE(reloaded && *reloaded);
    auto built = build_app({state.settings, desktop, api_route_handlers(state), state.trust, wall_clock, throttle,
                            state.bus});
    EXPECT_TRUE(built) << (built ? "" : built.error());
    server.emplace(*built);
  }
  ~SocketWorld() {
    server.reset();
    clear_live_runner(state);
  }
  SocketWorld(const SocketWorld&) = delete;
  SocketWorld& operator=(const SocketWorld&) = delete;

  [[nodiscard]] std::uint16_t port() const { return server->port(); }

  /// Waits (in real time, briefly) until `sockets` deadline tickers are parked on the clock.
  void settle(std::size_t sockets) const {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (clock->waiting() != sockets && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(clock->waiting(), sockets);
  }
  /// Moves the monotonic clock and waits until the `sockets` tickers have handled it.
  void step(std::chrono::nanoseconds d, std::size_t sockets = 1) const {
    clock->advance(d);
    settle(sockets);
  }
  /// Lets the one socket's credential expire on the wall clock; its next tick begins the refresh.
  void begin_refresh(SocketClient& client) const {
    wall_clock->advance(std::chrono::seconds(10));
    step(std::chrono::seconds(1));
    EXPECT_EQ(client.next().text, R"({"tokenRefresh":{}})");
  }
  /// Trust-blob reads so far.
  [[nodiscard]] int trust_reads() const { return objects->reads; }

  asio::io_context setup_io;
  std::shared_ptr<qvr::platform::BlockingPool> pool = std::make_shared<qvr::platform::BlockingPool>(2);
  std::shared_ptr<test::CountingStore> objects =
      std::make_shared<test::CountingStore>(std::make_shared<store::InMemoryStore>());
  store::DocumentStore documents = store::DocumentStore::memory_over(objects, pool);
  std::shared_ptr<store::ManualClock> wall_clock = std::make_shared<store::ManualClock>(
      std::chrono::system_clock::time_point(std::chrono::seconds(kTokenTime)));
  std::shared_ptr<qvr::platform::ManualClock> clock = std::make_shared<qvr::platform::ManualClock>();
  std::shared_ptr<TrustReloadThrottle> throttle = std::make_shared<TrustReloadThrottle>(clock);
  std::shared_ptr<DesktopState> desktop;
  ApiState state;
  std::shared_ptr<ws::WsHub> hub;
  std::optional<test::LoopbackServer> server;
};

/// Skips without node; fails when node did not sign.
class SocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (socket_tokens() == nullptr) GTEST_SKIP() << "node is needed to sign the tokens";
    ASSERT_TRUE(*socket_tokens()) << "node did not sign the tokens";
  }
};

inline std::pair<std::string, std::string> session_cookie(const std::string& name) {
  return {"cookie", "lle_dvicqh=" + token(name)};
}

}  // namespace tabrix::api::ws_test
