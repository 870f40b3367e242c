// The `auth` message's table with its exact texts, the user's socket allowance, and the
// re-authentication of a socket of this process.
#include <boost/asio/io_context.hpp>

#include "tabrix-testing/trace_capture.hpp"
#include "ws/socket_auth.hpp"
#include "ws/socket_world.hpp"

namespace tabrix::api::ws_auth_test {
namespace {

using namespace ws::test;

using namespace std::chrono_literals;

/// How a case's socket opens: by message only (an embed socket), by a cookie, or by a first `auth`.
struct AuthCase {
  const char* name;
  bool accept_bearer;
  const char* cookie;      ///< a session cookie's token, or none (an embed socket)
  const char* first_auth;  ///< an `auth` sent first, whose `authenticated` is read, or none
  bool expire_first;       ///< let the credential expire and the refresh begin before the case's auth
  const char* auth;        ///< the case's `auth` token
  const char* error;       ///< the error text expected, or none
  const char* closed;      ///< the close reason expected, or none (the socket stays open)
};

const std::string& named(const char* name) {
  static const std::string launch(test::kLaunchKey);
  return std::string_view(name) == "launch key" ? launch : token(name);
}

using SocketAuthTest = SocketTest;

/// The users named by the "re-auth ignored" events captured.
std::vector<std::uint64_t> ignored_users(const core::trace::test::CaptureEvents& capture) {
  std::vector<std::uint64_t> out;
  for (const auto& e : capture.events())
    if (e.target == "tabrix_api::ws::hub" && e.message == "re-auth for another user's socket ignored")
      out.push_back(std::get<std::uint64_t>(e.values.at(0)));
  return out;
}

TEST_F(SocketAuthTest, TheAuthMessageTable) {
  const std::string not_accepted(ws::kAuthNotAccepted);
  const std::string cannot_change(ws::kCannotChangeUser);
  const AuthCase cases[] = {
      {"a report token without bearer sessions", false, nullptr, nullptr, false, "ann", not_accepted.c_str(), nullptr},
      {"another user", true, "ann", nullptr, false, "bob", cannot_change.c_str(), "user changed"},
      {"an embed of another report", true, nullptr, "embed 9", false, "embed 8", cannot_change.c_str(),
       "user changed"},
      {"an embed swapped for a person", true, nullptr, "embed 9", false, "ann", cannot_change.c_str(),
       "user changed"},
      {"a failed verification before any credential", true, nullptr, nullptr, false, "embed 9 by k9",
       "auth failed: ", "auth failed"},
      {"a failed verification while the refresh is pending", true, "ann short", nullptr, true, "embed 9 by k9",
       "auth failed: ", nullptr},
      {"an expired token on an authenticated socket", true, "ann", nullptr, false, "ann expired", "auth failed: ",
       nullptr},
      {"the launch key replaces an embed without a user check", true, nullptr, "embed 9", false, "launch key",
       nullptr, nullptr},
  };
  for (const AuthCase& c : cases) {
    SCOPED_TRACE(c.name);
    ServerSettings settings = default_server_settings();
    settings.report_session_from_header = c.accept_bearer;
    SocketWorld world(std::move(settings));
    SocketClient client;
    if (c.cookie) {
      ASSERT_TRUE(client.open(world.port(), "/v1/ws", {session_cookie(c.cookie)}));
    } else {
      ASSERT_TRUE(client.open(world.port(), "/v1/ws?embed=%20true%20"));
    }
    if (c.cookie) {
      EXPECT_TRUE(client.next().is("authenticated"));
    }
    if (c.first_auth) {
      EXPECT_TRUE(client.authenticate(named(c.first_auth)).is("authenticated"));
    }
    settle(*world.clock, 1);
    if (c.expire_first) world.begin_refresh(client);
    // Past the throttle's spacing, so that a reload the case must not make would be seen.
    world.step(6s);
    const int reads = world.trust_reads();
    const Frame answer = client.authenticate(named(c.auth));
    if (c.error) {
      EXPECT_EQ(answer.text.rfind(std::string(R"({"error":{"message":")") + c.error, 0), 0u) << answer.text;
    } else {
      EXPECT_EQ(answer.text.rfind(R"({"authenticated":{"userId":1,)", 0), 0u) << answer.text;
    }
    if (std::string_view(c.auth) == "ann" && !c.accept_bearer) {
      EXPECT_EQ(world.trust_reads(), reads);
    }
    if (c.closed) {
      client.expect_closed(c.closed);
    } else {
      client.expect_open();
    }
  }
}

TEST_F(SocketAuthTest, TheUsersSocketAllowance) {
  SocketWorld world;
  std::vector<std::unique_ptr<SocketClient>> open;
  for (int i = 0; i < 200; ++i) {
    auto client = std::make_unique<SocketClient>();
    ASSERT_TRUE(client->open(world.port(), "/v1/ws", {session_cookie("ann")})) << i;
    open.push_back(std::move(client));
  }
  SocketClient refused;
  EXPECT_FALSE(refused.open(world.port(), "/v1/ws", {session_cookie("ann")}));
  EXPECT_EQ(refused.refusal.result_int(), 429u);
  EXPECT_EQ(refused.refusal.body(), R"({"error":"limit","message":"too many open sockets for this user"})");
  // An embed socket takes no place until it authenticates, and then finds none.
  SocketClient embed;
  ASSERT_TRUE(embed.open(world.port(), "/v1/ws?embed=1"));
  EXPECT_EQ(embed.authenticate(token("embed 9")).text,
            R"({"error":{"message":"too many open sockets for this user"}})");
  embed.expect_closed("socket limit");
  // Another user is unaffected, and a closed socket gives its place back.
  SocketClient bob;
  EXPECT_TRUE(bob.open(world.port(), "/v1/ws", {session_cookie("bob")}));
  open.pop_back();
  // The closed socket's session ends on the server's threads: wait (briefly) for its place.
  const auto ann = world.state.limits->limit_entry(42);
  EXPECT_TRUE(eventually([&] { return ann->open_sockets.load() == 199; }));
  SocketClient again;
  EXPECT_TRUE(again.open(world.port(), "/v1/ws", {session_cookie("ann")}));
}

TEST_F(SocketAuthTest, ReauthAppliesOnlyToTheSameUserAndEmbed) {
  boost::asio::io_context io;
  auto clock = std::make_shared<qvr::platform::ManualClock>();
  ws::WsHub hub(clock);
  const auto principal = [](std::uint64_t user, std::optional<std::uint64_t> embed_report) {
    core::Principal p;
    p.user_id = user;
    p.exp = kTokenTime;
    if (embed_report) {
      p.embed.emplace();
      p.embed->tenant_id = 7;
      p.embed->report_id = *embed_report;
    }
    return p;
  };
  struct Case {
    const char* name;
    std::optional<core::Principal> held;
    core::Principal fresh;
    bool applied;
  };
  const Case cases[] = {
      {"same user", principal(42, std::nullopt), principal(42, std::nullopt), true},
      {"same embed", principal(42, 9), principal(42, 9), true},
      {"another user", principal(42, std::nullopt), principal(43, std::nullopt), false},
      {"another embed report", principal(42, 9), principal(42, 8), false},
      {"an embed for a person", principal(42, std::nullopt), principal(42, 9), false},
      {"not authenticated", std::nullopt, principal(42, std::nullopt), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [sender, receiver] = qvr::platform::make_unbounded<ws::OutboundItem>(io.get_executor());
    auto socket = std::make_shared<ws::SocketHandle>("c-1", sender, qvr::platform::make_waker(io.get_executor()), clock);
    if (c.held) socket->set_socket_credential(*c.held);
    hub.register_socket(socket);
    core::Principal fresh = c.fresh;
    fresh.exp = kTokenTime + 99;
    core::trace::test::CaptureEvents capture;
    EXPECT_TRUE(ws::reauth_socket(hub, "c-1", fresh));
    const auto now = socket->socket_credential();
    EXPECT_EQ(now && now->exp == kTokenTime + 99, c.applied);
    EXPECT_EQ(ignored_users(capture), c.applied ? std::vector<std::uint64_t>{} : std::vector<std::uint64_t>{fresh.user_id});
    hub.unregister_socket("c-1");
  }
  core::trace::test::CaptureEvents capture;
  EXPECT_FALSE(ws::reauth_socket(hub, "nobody", principal(42, std::nullopt)));
  EXPECT_TRUE(capture.events().empty());
}

}  // namespace
}  // namespace tabrix::api::ws_auth_test
