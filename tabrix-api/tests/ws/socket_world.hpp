#pragma once
// The socket tests' world: the real API state and application on a loopback port, over a trust
// store of Node-signed keys, a manual monotonic clock for every socket's deadlines and a manual
// wall clock for token expiry; its clients are the test-support library's Beast `SocketClient`.

#include <boost/asio/io_context.hpp>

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
#include "tabrix-api/server/api_state_build.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-api/ws/hub.hpp"
#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/ws_client.hpp"

namespace tabrix::api::ws::test {

namespace asio = boost::asio;
using api::test::kTokenTime;
using core::test::Frame;
using core::test::SocketClient;
// Sessions run on the server's threads: the tests wait for them in real time, briefly.
using store::test::eventually;
using store::test::settle;

/// The tokens of the socket tests, by name: Ann (user 42) and Bob (43) as report tokens (those
/// named "session" with a token id, as the session exchange takes them), Ann's embeds of reports 9
/// and 8 of workspace 7, one embed signed by a key the blob does not know.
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
      {"ann session", "a", k1, "{" + ann + R"(,"jti":"ann-s",)" + times(kTokenTime + 1200) + "}"},
      {"bob session", "a", k1, "{" + bob + R"(,"jti":"bob-s",)" + times(kTokenTime + 1200) + "}"},
      {"embed 9", "a", k1, "{" + embed(9) + "," + times(kTokenTime + 600) + "}"},
      {"embed 8", "a", k1, "{" + embed(8) + "," + times(kTokenTime + 600) + "}"},
      {"embed 9 by k9", "b", R"({"alg":"ES256","kid":"k9"})", "{" + embed(9) + "," + times(kTokenTime + 600) + "}"},
  };
}

/// Signed once per test program; null without node.
inline const std::optional<core::test::SignedTokens>* socket_tokens() {
  return core::test::signed_once_with_node<&socket_token_orders>();
}

inline const std::string& token(const std::string& name) { return (*socket_tokens())->tokens.at(name); }

class SocketWorld {
 public:
  /// Without `launch_key` the process has a desktop state without a key.
  explicit SocketWorld(ServerSettings settings = default_server_settings(), bool launch_key = true)
      : desktop(launch_key ? api::test::keyed_desktop() : std::make_shared<DesktopState>()),
        state(build_api_state(ApiStateInputs{.settings = std::move(settings),
                                             .engine_store = store::DocumentStore::memory(pool),
                                             .trust_store = documents,
                                             .bus = bus::new_local_bus(),
                                             .executor = setup_io.get_executor(),
                                             .engine_clock = wall_clock,
                                             .hub = std::make_shared<WsHub>(clock),
                                             .stop = {},
                                             .clock = clock})) {
    state.desktop = desktop;
    hub = std::dynamic_pointer_cast<WsHub>(state.hub);
    std::string keys = core::test::trust_key_json("k1", (*socket_tokens())->pems.at("a"));
    auto put = store::test::run_on(setup_io, documents.put_object(std::string(core::kTrustBlobFileName),
                                                                  R"({"keys":[)" + keys + "]}"));
    EXPECT_TRUE(put);
    auto reloaded = store::test::run_on(setup_io, auth::reload_trust_blob(*state.trust));
    EXPECT_TRUE(reloaded && *reloaded);
    auto built = build_app({state.settings, desktop, api_route_handlers(state), state.trust, wall_clock, throttle,
                            state.bus});
    EXPECT_TRUE(built) << (built ? "" : built.error());
    server.emplace(*built, pool);
  }
  ~SocketWorld() {
    server.reset();
    clear_live_runner(state);
  }
  SocketWorld(const SocketWorld&) = delete;
  SocketWorld& operator=(const SocketWorld&) = delete;

  [[nodiscard]] std::uint16_t port() const { return server->port(); }

  /// Moves the monotonic clock and waits until the `sockets` tickers have handled it.
  void step(std::chrono::nanoseconds d, std::size_t sockets = 1) const {
    clock->advance(d);
    settle(*clock, sockets);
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
  std::shared_ptr<api::test::CountingStore> objects =
      std::make_shared<api::test::CountingStore>(std::make_shared<store::InMemoryStore>());
  store::DocumentStore documents = store::DocumentStore::memory_over(objects, pool);
  std::shared_ptr<qvr::platform::ManualClock> wall_clock = std::make_shared<qvr::platform::ManualClock>(
      std::chrono::system_clock::time_point(std::chrono::seconds(kTokenTime)));
  std::shared_ptr<qvr::platform::ManualClock> clock = std::make_shared<qvr::platform::ManualClock>();
  std::shared_ptr<TrustReloadThrottle> throttle = std::make_shared<TrustReloadThrottle>(clock);
  std::shared_ptr<DesktopState> desktop;
  ApiState state;
  std::shared_ptr<WsHub> hub;
  std::optional<api::test::LoopbackServer> server;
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

}  // namespace tabrix::api::ws::test
