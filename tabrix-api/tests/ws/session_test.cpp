// The socket session against the real application on a loopback port: frames, deadlines on the
// manual clock, the token refresh and its held messages, and the upgrade's refusals.
#include <boost/asio/connect.hpp>
#include <boost/beast/http.hpp>

#include <memory>
#include <regex>
#include <set>

#include "tabrix-api/server/server_state.hpp"
#include "tabrix-testing/http_client.hpp"
#include "tabrix-testing/trace_capture.hpp"
#include "ws/client_frames.hpp"
#include "ws/socket_auth.hpp"
#include "ws/socket_world.hpp"

namespace tabrix::api::ws_session_test {
namespace {

using namespace ws::test;

using namespace std::chrono_literals;
using ws::ServerMsg;
namespace server = ws::server;

bool is_v4_uuid(const std::string& id) {
  static const std::regex kV4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(id, kV4);
}

using SessionTest = SocketTest;

TEST_F(SessionTest, FramesAndTheAuthenticationDeadline) {
  SocketWorld world;
  SocketClient client;
  ASSERT_TRUE(client.open(world.port(), "/v1/ws?embed=1"));
  settle(*world.clock, 1);
  // A binary frame is ignored; a ping is answered; an unreadable text gets an error and the socket
  // stays open.
  client.send_binary("\x01\x02");
  client.ping();
  client.send_text("{\"nope\":1}");
  Frame error = client.next();
  ASSERT_FALSE(error.closed);
  EXPECT_EQ(error.text.rfind(R"({"error":{"message":"unreadable message: )", 0), 0u) << error.text;
  EXPECT_EQ(client.pongs, 1);
  // Exactly ten seconds is not late yet; the binary frame moved nothing.
  world.step(10s);
  client.expect_open();
  world.clock->advance(1s);
  client.expect_closed("auth timeout");
}

TEST_F(SessionTest, AnOpenSocketHoldsItsPlaceUnderTheConnectionCapUntilItEnds) {
  ServerSettings settings = default_server_settings();
  settings.max_connections = 2;
  SocketWorld world(settings);
  constexpr std::string_view kHealth = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  auto first = std::make_unique<SocketClient>();
  SocketClient second;
  ASSERT_TRUE(first->open(world.port(), "/v1/ws?embed=1"));
  ASSERT_TRUE(second.open(world.port(), "/v1/ws?embed=1"));
  settle(*world.clock, 2);

  core::test::HttpClient refused(world.port());
  refused.send(kHealth);
  EXPECT_TRUE(refused.closed_within()) << "two sockets fill a cap of two";
  EXPECT_EQ(refused.data, "");

  first.reset();  // its connection goes without a close handshake
  EXPECT_TRUE(store::test::eventually([&] {
    core::test::HttpClient client(world.port());
    return client.send(kHealth) && client.answer().has_value();
  })) << "the place is given back with the socket";
  second.expect_open();
}

TEST_F(SessionTest, ACookieSocketIsAuthenticatedAtOnceAndNeverTimesOut) {
  SocketWorld world;
  SocketClient first;
  SocketClient second;
  ASSERT_TRUE(first.open(world.port(), "/v1/ws", {session_cookie("ann")}));
  ASSERT_TRUE(second.open(world.port(), "/v1/ws", {session_cookie("ann")}));
  const Frame a = first.next();
  const Frame b = second.next();
  const std::string id = SocketClient::connection_id_of(a.text);
  EXPECT_EQ(a.text, R"({"authenticated":{"userId":42,"expiresAt":)" + std::to_string(kTokenTime + 600) +
                        R"(,"connectionId":")" + id + "\"}}");
  EXPECT_TRUE(is_v4_uuid(id)) << id;
  EXPECT_NE(SocketClient::connection_id_of(b.text), id);
  EXPECT_NE(world.hub->find_socket(id), nullptr);
  settle(*world.clock, 2);
  world.step(60s, 2);
  first.expect_open();
}

TEST_F(SessionTest, AnExpiryHoldsMessagesUntilANewAuthFlushesThemInOrder) {
  SocketWorld world;
  SocketClient client;
  ASSERT_TRUE(client.open(world.port(), "/v1/ws", {session_cookie("ann short")}));
  const std::string id = SocketClient::connection_id_of(client.next().text);
  settle(*world.clock, 1);
  world.begin_refresh(client);
  auto socket = world.hub->find_socket(id);
  ASSERT_NE(socket, nullptr);
  socket->send_message(ServerMsg{server::AccountChanged{7}});
  socket->send_text(std::make_shared<const std::string>(R"({"resync":{}})"));
  socket->send_message(ServerMsg{server::Error{"not held"}});
  EXPECT_EQ(client.next().text, R"({"error":{"message":"not held"}})");
  client.send_text(R"({"auth":")" + token("ann later") + "\"}");
  EXPECT_EQ(client.next().text, R"({"accountChanged":{"ownerId":7}})");
  EXPECT_EQ(client.next().text, R"({"resync":{}})");
  EXPECT_EQ(client.next().text, R"({"authenticated":{"userId":42,"expiresAt":)" +
                                    std::to_string(kTokenTime + 1200) + R"(,"connectionId":")" + id + "\"}}");
  // The refresh ended: its deadline passes unnoticed.
  world.step(40s);
  client.expect_open();
}

TEST_F(SessionTest, ARefreshThatNeverComesClosesAtThirtySeconds) {
  SocketWorld world;
  SocketClient client;
  ASSERT_TRUE(client.open(world.port(), "/v1/ws", {session_cookie("ann short")}));
  (void)client.next();
  settle(*world.clock, 1);
  world.begin_refresh(client);
  world.step(29s);
  client.expect_open();
  world.clock->advance(1s);
  client.expect_closed("token refresh timeout");
}

/// A socket waits only for the tick whose check can act: a change of its credential or of its
/// refresh made while it waits must make it wait for the new state's deadline.
struct DeadlineChange {
  const char* name;
  /// Authenticates the waiting socket, the launch key's (whose credential never expires) or a
  /// short report token's.
  bool launch_key_first;
  /// What then changes, from the test's thread or through the socket.
  enum class Then { AuthWithShortToken, ReauthWithShortExpiry, RefreshBegunElsewhere } then;
  /// The close the change leads to, or nothing when it leads to `tokenRefresh`.
  const char* closed;
};

TEST_F(SessionTest, ACredentialOrRefreshChangedWhileTheSocketWaitsMovesItsDeadline) {
  using Then = DeadlineChange::Then;
  const DeadlineChange cases[] = {
      {"an unauthenticated socket that authenticates with an expiring token", false, Then::AuthWithShortToken, nullptr},
      {"a launch-key socket re-authenticated with an expiry", true, Then::ReauthWithShortExpiry, nullptr},
      {"a launch-key socket whose refresh begins elsewhere", true, Then::RefreshBegunElsewhere,
       "token refresh timeout"},
  };
  for (const DeadlineChange& c : cases) {
    SCOPED_TRACE(c.name);
    ServerSettings settings = default_server_settings();
    settings.report_session_from_header = true;
    SocketWorld world(std::move(settings));
    // The program's desktop principal, which never expires.
    world.desktop->set_desktop_principal(core::desktop_api_principal({}, {}, {}));
    SocketClient client;
    ASSERT_TRUE(client.open(world.port(), "/v1/ws?embed=1"));
    std::string id;
    if (c.launch_key_first) {
      client.send_text(R"({"auth":")" + std::string(test::kLaunchKey) + "\"}");
      id = SocketClient::connection_id_of(client.next().text);
    }
    settle(*world.clock, 1);
    // Past the authentication deadline where the socket has authenticated: its wait then has no
    // end of its own.
    world.step(c.launch_key_first ? 12s : 3s);
    // Answered on the session's strand after whatever the step woke there.
    client.expect_open();
    switch (c.then) {
      case Then::AuthWithShortToken:
        client.send_text(R"({"auth":")" + token("ann short") + "\"}");
        EXPECT_NE(client.next().text.find("authenticated"), std::string::npos);
        break;
      case Then::ReauthWithShortExpiry: {
        core::Principal principal = *world.desktop->match_desktop_launch_key(test::kLaunchKey);
        principal.exp = kTokenTime + 5;
        EXPECT_TRUE(ws::reauth_socket(*world.hub, id, principal));
        EXPECT_NE(client.next().text.find("authenticated"), std::string::npos);
        break;
      }
      case Then::RefreshBegunElsewhere:
        world.hub->find_socket(id)->begin_token_refresh();
        EXPECT_EQ(client.next().text, R"({"tokenRefresh":{}})");
        break;
    }
    settle(*world.clock, 1);
    if (c.closed == nullptr) {
      world.begin_refresh(client);
      continue;
    }
    world.step(29s);
    client.expect_open();
    world.clock->advance(1s);
    client.expect_closed(c.closed);
  }
}

TEST_F(SessionTest, TheSocketLeavesTheHubWhenItsClientCloses) {
  SocketWorld world;
  std::string id;
  {
    SocketClient client;
    ASSERT_TRUE(client.open(world.port(), "/v1/ws", {session_cookie("ann")}));
    id = SocketClient::connection_id_of(client.next().text);
    ASSERT_NE(world.hub->find_socket(id), nullptr);
  }
  // The client's socket went without a close: the read fails and the session ends.
  EXPECT_TRUE(eventually([&] { return world.hub->find_socket(id) == nullptr; }));
}

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

TEST_F(SessionTest, AFrameOverSixteenMebibytesEndsTheSocketWithoutAClose) {
  SocketWorld world;
  SocketClient client;
  ASSERT_TRUE(client.open(world.port(), "/v1/ws", {session_cookie("ann")}));
  const std::string id = SocketClient::connection_id_of(client.next().text);
  // A frame of the limit itself, and a message of two frames that is larger than one frame may be.
  ASSERT_TRUE(client.send_raw(client_frame_head(kBinaryFrame, 16 * kMiB) + std::string(16 * kMiB, 'x')));
  client.expect_open();
  const std::string half(9 * kMiB, 'x');
  ASSERT_TRUE(client.send_raw(client_frame_head(kBinaryFrame, half.size(), false) + half +
                              client_frame_head(kContinuationFrame, half.size()) + half));
  client.expect_open();
  // One byte more in one frame, in a message far below 64 MiB: the socket ends at the frame's
  // head, before its payload comes, and the server sends no close frame.
  ASSERT_TRUE(client.send_raw(client_frame_head(kBinaryFrame, 16 * kMiB + 1)));
  const Frame ended = client.next();
  EXPECT_TRUE(ended.closed) << ended.shown();
  EXPECT_EQ(ended.code, 0) << ended.reason;
  EXPECT_TRUE(eventually([&] { return world.hub->find_socket(id) == nullptr; }));
}

TEST_F(SessionTest, ATextEndingInsideACharacterClosesWith1007HoweverItsFramesEnd) {
  // The last character's first two bytes of three, as the message's end: in its one frame, and
  // with an empty last frame after them.
  const std::string cut = "{\"a\":\"\xEE\xA8";
  const std::string whole = client_frame_head(kTextFrame, cut.size()) + cut;
  const std::string empty_last =
      client_frame_head(kTextFrame, cut.size(), false) + cut + client_frame_head(kContinuationFrame, 0);
  for (const std::string& frames : {whole, empty_last}) {
    SocketWorld world;
    SocketClient client;
    ASSERT_TRUE(client.open(world.port(), "/v1/ws", {session_cookie("ann")}));
    const std::string id = SocketClient::connection_id_of(client.next().text);
    ASSERT_TRUE(client.send_raw(frames));
    const Frame ended = client.next();
    EXPECT_TRUE(ended.closed) << ended.shown();
    EXPECT_EQ(ended.code, 1007) << ended.reason;
    EXPECT_TRUE(eventually([&] { return world.hub->find_socket(id) == nullptr; }));
  }
}

TEST_F(SessionTest, AFailedTrustBlobReadOnASocketIsLoggedAsTheSockets) {
  for (const bool by_message : {false, true}) {
    SCOPED_TRACE(by_message ? "an auth message" : "the upgrade");
    SocketWorld world;
    SocketClient client;
    std::optional<core::trace::test::CaptureEvents> capture;
    if (!by_message) {
      capture.emplace();
      world.objects->fail_reads = true;
      // The keys already loaded still verify the cookie.
      ASSERT_TRUE(client.open(world.port(), "/v1/ws", {session_cookie("ann")}));
      EXPECT_TRUE(client.next().is("authenticated"));
    } else {
      ASSERT_TRUE(client.open(world.port(), "/v1/ws?embed=1"));
      settle(*world.clock, 1);
      world.step(kTrustReloadSpacing);  // the upgrade's read no longer holds the next one back
      capture.emplace();
      world.objects->fail_reads = true;
      EXPECT_TRUE(client.authenticate(token("embed 9")).is("authenticated"));
    }
    std::vector<core::trace::test::CapturedEvent> reads;
    for (auto& event : capture->events())
      if (event.message.find("trust blob") != std::string::npos) reads.push_back(std::move(event));
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].level, core::trace::Level::Warn);
    EXPECT_EQ(reads[0].target, "tabrix_api::ws");
    EXPECT_EQ(reads[0].message, "trust blob read on socket auth failed");
    EXPECT_EQ(reads[0].fields, std::vector<std::string>{"error"});
    ASSERT_EQ(reads[0].values.size(), 1u);
    EXPECT_NE(std::get<std::string>(reads[0].values[0]).find("read refused"), std::string::npos);
  }
}

/// Upgrades refused before any socket opens, as status and body.
struct Refusal {
  const char* name;
  bool accept_bearer;
  bool desktop_key;
  std::vector<std::pair<std::string, std::string>> fields;
  const char* target;
  int status;
  const char* body_part;
};

TEST_F(SessionTest, UpgradesRefusedAtTheHandshake) {
  const Refusal cases[] = {
      {"no cookie, no bearer sessions, no launch key", false, false, {}, "/v1/ws", 401, R"("error":"missing")"},
      {"a bearer header is ignored without bearer sessions", false, false,
       {{"authorization", "Bearer " + token("ann")}}, "/v1/ws", 401, R"("error":"missing")"},
      {"an expired cookie, even with a launch key", false, true, {session_cookie("ann expired")}, "/v1/ws", 401,
       R"("error":"expired")"},
      {"the launch key as a bearer session", true, true,
       {{"authorization", "Bearer " + std::string(test::kLaunchKey)}}, "/v1/ws", 401, R"("error":"invalid")"},
      {"embed given twice", true, true, {}, "/v1/ws?embed=1&embed=1", 400, "duplicate field `embed`"},
      {"another protocol version", true, true, {{"sec-websocket-version", "12"}}, "/v1/ws", 426,
       "Unsupported Sec-WebSocket-Version"},
      {"a query that does not read is refused before the handshake is looked at", true, true,
       {{"sec-websocket-version", "12"}}, "/v1/ws?embed=1&embed=1", 400, "duplicate field `embed`"},
      {"\"True\" is no embed: the expired cookie counts", true, true, {session_cookie("ann expired")},
       "/v1/ws?embed=True", 401, R"("error":"expired")"},
  };
  for (const Refusal& c : cases) {
    ServerSettings settings = default_server_settings();
    settings.report_session_from_header = c.accept_bearer;
    SocketWorld world(std::move(settings), c.desktop_key);
    SocketClient client;
    EXPECT_FALSE(client.open(world.port(), c.target, c.fields)) << c.name;
    EXPECT_EQ(static_cast<int>(client.refusal.result_int()), c.status) << c.name;
    EXPECT_NE(client.refusal.body().find(c.body_part), std::string::npos) << c.name << ": " << client.refusal.body();
  }
}

}  // namespace
}  // namespace tabrix::api::ws_session_test
