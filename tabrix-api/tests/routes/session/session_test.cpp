// The session exchange over real HTTP: the first exchange of a token answers its user and expiry
// with the session cookie, the second is refused as replayed; a token without an id is refused
// (it could otherwise be exchanged again and again); the token is trimmed, its remaining lifetime
// is the cookie's, an expired or unverifiable one and a token of another cell are refused with no
// cookie; DELETE clears the cookie without a credential. The local replay set sweeps its lapsed
// ids. Two servers sharing a redis-server let one exchange of a token through, also when both try
// at once, and the key lives as long as the token; with Redis stopped each server warns and keeps
// its own set; a connection id that no socket of the server has goes out on the bus as `reauth`.
// Last, headless Chromium on an allowed origin exchanges a token with `credentials: "include"`
// and its later requests without authorization are served by the cookie.
#include "routes/session/session.hpp"

#include <gtest/gtest.h>

#include <future>
#include <tuple>
#include <thread>

#include "query/query_store_rig.hpp"
#include "routes/redis_replicas.hpp"
#include "routes/route_world.hpp"
#include "tabrix-api/state/replay_guard.hpp"
#include "tabrix-testing/trace_capture.hpp"
#include "ws/socket_world.hpp"

namespace tabrix::api::session_route_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::route_answers::shown;
using test::RouteWorld;
using test::SuiteRedis;

// The whole Set-Cookie text is compared, so the order of the attributes counts. Setting and
// clearing share them: a browser replaces a cookie only when its name, path and partition agree,
// and it takes SameSite=None and Partitioned only together with Secure.
constexpr std::string_view kAttributes = "HttpOnly; Secure; SameSite=None; Partitioned; Path=/v1";
/// The world's tokens live ten years past its clock.
constexpr std::int64_t kTenYears = 10LL * 365 * 24 * 3600;
constexpr std::string_view kReplayed =
    R"(401 {"error":"replayed","message":"this token was already exchanged; fetch a new one"})";

/// A person token of user 42, an editor of workspace 7, with `jti`; `exp` after the world's clock.
std::string session_token(RouteWorld& world, std::string_view jti, std::int64_t exp = test::kTokenTime + kTenYears) {
  // The membership in workspace 7 is what lets the token list that workspace's datasets once it is
  // in the cookie.
  core::json::Array memberships;
  memberships.push_back(core::json::write_json_value(test::member_of(7, core::AccountRole::Editor)));
  return world.mint(core::json::Object{
      {"sub", "42"}, {"name", "Ann"}, {"memberships", std::move(memberships)}, {"exp", exp}, {"jti", std::string(jti)}});
}

// Without a connection the field is left out, not sent as an empty string.
std::string exchange_body(std::string_view token, std::string_view connection = {}) {
  core::json::Object body{{"token", std::string(token)}};
  if (!connection.empty()) body.insert("connectionId", std::string(connection));
  return core::json::to_compact(body);
}

/// The answer with the fields an exchange sets: "{status} {body} | set-cookie: … | cache-control: …".
std::string with_cookie(const core::test::HttpAnswer& a) {
  // A header that is absent is written as "(none)", so one comparison covers both what an answer
  // sets and what it must not set.
  return shown(a) + " | set-cookie: " + a.field("set-cookie").value_or("(none)") +
         " | cache-control: " + a.field("cache-control").value_or("(none)");
}

// The cookie's value is the token itself, as trimmed by the server.
std::string cookie_of(std::string_view token, std::int64_t max_age) {
  return "lle_dvicqh=" + std::string(token) + "; " + std::string(kAttributes) + "; Max-Age=" + std::to_string(max_age);
}

// The same end is given twice: expiresAt is a point in time and Max-Age the seconds until then. A
// token ending one second after the clock has Max-Age=1.
std::string granted(std::string_view token, std::int64_t max_age, std::int64_t exp) {
  return R"(200 {"userId":42,"expiresAt":)" + std::to_string(exp) + "} | set-cookie: " + cookie_of(token, max_age) +
         " | cache-control: no-store";
}

std::string refused(std::string_view answer) { return std::string(answer) + " | set-cookie: (none) | cache-control: (none)"; }

class SessionExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here keeps the test body from running. The world is a member, so each test has a
    // new one and ids claimed in one test are unknown to the next.
    if (!RouteWorld::can_mint()) GTEST_SKIP() << "node is missing: no tokens to exchange";
  }
  core::test::HttpAnswer post(std::string body, test::Headers headers = test::with_json({})) {
    return world.http("POST", "/v1/session", headers, std::move(body));
  }
  RouteWorld world;
};

TEST_F(SessionExchange, TheFirstExchangeSetsTheCookieAndTheSecondIsRefused) {
  const std::string token = session_token(world, "s-1");
  const std::int64_t exp = test::kTokenTime + kTenYears;
  EXPECT_EQ(with_cookie(post(exchange_body(token))), granted(token, kTenYears, exp));
  EXPECT_EQ(with_cookie(post(exchange_body(token))), refused(kReplayed));
  // Blanks and line breaks around the token are no part of it, so it is the same token again.
  EXPECT_EQ(with_cookie(post(exchange_body(" \n" + token + "\r\n\t"))), refused(kReplayed));
  // The first time this token is sent it already has blanks around it, and the cookie expected
  // back holds it without them.
  const std::string other = session_token(world, "s-2");
  EXPECT_EQ(with_cookie(post(exchange_body("\n  " + other + " \n"))), granted(other, kTenYears, exp));
  EXPECT_EQ(world.serve("GET", "/v1/datasets?owner=7", test::session_cookie(other)).status, 200)
      << "the cookie's token is a person's session";
}

TEST_F(SessionExchange, ATokenWithoutAnIdIsRefusedEveryTime) {
  const std::string invalid = R"(401 {"error":"invalid","message":"invalid token: a session token needs a jti"})";
  // session_token writes a jti into each token, even an empty one, so a token that lacks the claim
  // has to be written out and signed directly. It expires 600 seconds after the clock, which
  // leaves the missing id as the reason for the refusal.
  auto* minter = test::route_world_detail::Minter::get();
  const std::string payload = R"({"sub":"42","iat":)" + std::to_string(test::route_world_detail::kIssued) +
                              R"(,"exp":)" + std::to_string(test::kTokenTime + 600) + "}";
  const std::string without = minter->sign({payload}).front();
  // The token without an id is sent twice and is called invalid both times, not replayed the
  // second time. An empty or blank id counts as none.
  for (const std::string& token : {without, without, session_token(world, ""), session_token(world, "  ")})
    EXPECT_EQ(with_cookie(post(exchange_body(token))), refused(invalid));
}

TEST_F(SessionExchange, TheCookieLivesWhatIsLeftOfTheToken) {
  const std::int64_t now = test::kTokenTime;
  // One second is the shortest life that still gets a cookie; the next token, ending at the
  // clock's own time, has zero left and is refused.
  const std::string one_left = session_token(world, "s-one", now + 1);
  EXPECT_EQ(with_cookie(post(exchange_body(one_left))), granted(one_left, 1, now + 1));
  const std::string expired = R"(401 {"error":"expired","message":"token expired"})";
  // Within the verifier's leeway, but no whole second is left for a cookie.
  EXPECT_EQ(with_cookie(post(exchange_body(session_token(world, "s-now", now)))), refused(expired));
  EXPECT_EQ(with_cookie(post(exchange_body(session_token(world, "s-past", now - 3)))), refused(expired));
  EXPECT_EQ(with_cookie(post(exchange_body(session_token(world, "s-gone", now - 60)))), refused(expired));
  // A refused token was not claimed: once the clock is back where it lives, it is exchanged.
  world.engine_clock->set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(now - 30)));
  // The clock now stands 30 seconds before the token's end, hence Max-Age=30. The token is minted
  // again for each use, so this relies on equal claims giving the same text.
  EXPECT_EQ(with_cookie(post(exchange_body(session_token(world, "s-now", now)))),
            granted(session_token(world, "s-now", now), 30, now));
}

TEST_F(SessionExchange, RefusalsComeBeforeAnyClaimAndSetNoCookie) {
  // This token's id travels in several of the refused requests below, and its exchange at the end
  // shows that none of them claimed it.
  const std::string token = session_token(world, "s-3");
  const std::string malformed =
      R"(401 {"error":"invalid","message":"malformed token: the token is not three dot-separated parts"})";
  // Replacing the last four characters leaves three parts of the same length, so the third token
  // gets past the format check and fails on its signature.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"not a token", malformed},
      {"", malformed},
      {token.substr(0, token.size() - 4) + "AAAA",
       R"(401 {"error":"invalid","message":"invalid token: the signature does not verify"})"},
  };
  for (const auto& [sent, refusal] : cases) {
    const auto answer = post(exchange_body(sent));
    EXPECT_EQ(shown(answer), refusal) << sent;
    EXPECT_FALSE(answer.field("set-cookie")) << sent;
  }
  // The body: its type, its JSON, its shape, and the ordinary limit (2 MiB) to the byte.
  constexpr std::size_t kLimit = 2'097'152;
  // The text around the x's is 10 bytes before and 2 after, so the body is exactly 2,097,152
  // bytes. It is read in full and fails as a token; the same body with one blank more, still valid
  // JSON, is refused for its length.
  const std::string at_limit = R"({"token":")" + std::string(kLimit - 12, 'x') + R"("})";
  // Text that is no JSON gives 400, and JSON of the wrong shape 422. The columns count the bytes
  // read: {"token": is 9 long, and the 7 in {"token":7} is the tenth.
  const std::vector<std::tuple<test::Headers, std::string, std::string>> bodies{
      {{{"content-type", "text/plain"}}, exchange_body(token), "415 Expected request with `Content-Type: application/json`"},
      {test::with_json({}), "{\"token\":", "400 Failed to parse the request body as JSON: token: EOF while parsing a value at line 1 column 9"},
      {test::with_json({}), R"({"connectionId":"c"})",
       "422 Failed to deserialize the JSON body into the target type: missing field `token` at line 1 column 20"},
      {test::with_json({}), R"({"token":7})",
       "422 Failed to deserialize the JSON body into the target type: token: invalid type: integer `7`, expected a "
       "string at line 1 column 10"},
      {test::with_json({}), at_limit, R"(401 {"error":"invalid","message":"malformed token: the token is not three dot-separated parts"})"},
      {test::with_json({}), at_limit + " ", "413 Failed to buffer the request body: length limit exceeded"},
  };
  // Just the first 40 characters go into a failure message, as two of the bodies are about 2 MiB
  // long.
  for (const auto& [headers, body, expected] : bodies)
    EXPECT_EQ(with_cookie(post(body, headers)), refused(expected)) << body.substr(0, 40);
  EXPECT_EQ(with_cookie(post(exchange_body(token))), granted(token, kTenYears, test::kTokenTime + kTenYears));
}

TEST(SessionExchangeCell, ATokenWithoutAWorkspaceOfTheServedCellIsRefused) {
  // The cell has to be set before the world is built, so this test can't use the fixture's world
  // and repeats its check for node.
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "node is missing: no tokens to exchange";
  ServerSettings settings = test::route_world_settings();
  settings.served_cell = "eu";
  RouteWorld world(std::move(settings));
  const std::string token = session_token(world, "s-cell");
  // The token is sound in itself, so the answer is 403 and not 401, and again no cookie is set.
  EXPECT_EQ(with_cookie(world.http("POST", "/v1/session", test::with_json({}), exchange_body(token))),
            refused(R"(403 {"error":"cell","message":"the token names no workspace in this Report API's cell 'eu'",)"
                    R"("code":"cell"})"));
}

TEST_F(SessionExchange, EndingTheSessionClearsTheCookieWithoutACredential) {
  // No cookie is sent, and the clearing one still comes back: same name and attributes, empty
  // value, Max-Age=0. The two blanks after 204 are the separators around an empty body.
  EXPECT_EQ(with_cookie(world.http("DELETE", "/v1/session")),
            "204  | set-cookie: lle_dvicqh=; " + std::string(kAttributes) + "; Max-Age=0 | cache-control: no-store");
  // The token stays claimed.
  const std::string token = session_token(world, "s-4");
  // Ending the session clears the browser's cookie but gives the id back to nobody: the exchange
  // after it is still a replay.
  EXPECT_EQ(post(exchange_body(token)).status, 200);
  EXPECT_EQ(world.http("DELETE", "/v1/session", test::session_cookie(token)).status, 204);
  EXPECT_EQ(with_cookie(post(exchange_body(token))), refused(kReplayed));
}

TEST(SessionReplaySet, ALapsedIdIsClaimedAgainAndAFullSetIsSweptOfLapsedIds) {
  // Without a Redis address the guard has its local set alone. The time is passed in with each
  // call, as id, lifetime and now, so no test has to wait.
  ReplayGuard guard(std::nullopt);
  // Claimed at 1000 for 10 seconds, the id is held at 1009 and free at 1010: the end itself no
  // longer counts. The second claim runs from 1010 to 1015 in the same way.
  EXPECT_TRUE(guard.claim_locally("a", 10, 1000));
  EXPECT_FALSE(guard.claim_locally("a", 10, 1009));
  EXPECT_TRUE(guard.claim_locally("a", 5, 1010)) << "its token has expired: a new token may use the id";
  EXPECT_FALSE(guard.claim_locally("a", 5, 1014));
  // 4,096 entries: half lapse at 2000, half live until 3000; "a" lapses at 1015.
  for (int i = 1; i < 2048; ++i) ASSERT_TRUE(guard.claim_locally("old-" + std::to_string(i), 1000, 1000));
  for (int i = 0; i < 2048; ++i) ASSERT_TRUE(guard.claim_locally("live-" + std::to_string(i), 2000, 1000));
  ASSERT_EQ(guard.local_entries(), 4096u);
  // The sweep runs even though this claim is refused. At 2000 the old ids have just lapsed, as has
  // "a", and the 2,048 live ones remain.
  EXPECT_FALSE(guard.claim_locally("live-7", 10, 2000)) << "a live id is no new claim, sweep or not";
  EXPECT_EQ(guard.local_entries(), 2048u) << "swept: every lapsed id went";
  EXPECT_TRUE(guard.claim_locally("old-1", 10, 2000));
  EXPECT_EQ(guard.local_entries(), 2049u);
}

// ---- A socket of this server

TEST(SessionSocket, AConnectionIdOfASocketHereGivesItTheExchangedIdentityOfItsOwnUserOnly) {
  // An empty text stands for tokens that could not be made.
  if (!*ws::test::socket_tokens()) GTEST_SKIP() << "node is missing: no tokens to exchange";
  ws::test::SocketWorld world;
  core::test::SocketClient client;
  ASSERT_TRUE(client.open(world.port(), "/v1/ws", {ws::test::session_cookie("ann")}));
  // The server's first message on a new socket carries its connection id, so it has to be read
  // before anything can be exchanged for that socket.
  const std::string id = core::test::SocketClient::connection_id_of(client.next().text);
  // With an empty id, exchange_body would leave the connection out and the exchanges below would
  // concern no socket at all.
  ASSERT_FALSE(id.empty());
  const auto exchange = [&](const std::string& name) {
    core::test::HttpClient http(world.port());
    auto answer = http.exchange({"POST", "/v1/session", {{"content-type", "application/json"}},
                                 exchange_body(ws::test::token(name), id)});
    return answer ? shown(*answer) : std::string("(no answer)");
  };
  const std::string expires = std::to_string(test::kTokenTime + 1200);
  // Bob's token naming Ann's socket is exchanged for Bob, and the socket stays Ann's with nothing said.
  EXPECT_EQ(exchange("bob session"), R"(200 {"userId":43,"expiresAt":)" + expires + "}");
  EXPECT_EQ(exchange("ann session"), R"(200 {"userId":42,"expiresAt":)" + expires + "}");
  // Bob's exchange came first, so anything it had sent to this socket would be read here in place
  // of Ann's message.
  EXPECT_EQ(client.next().text,
            R"({"authenticated":{"userId":42,"expiresAt":)" + expires + R"(,"connectionId":")" + id + R"("}})");
  // The socket was opened with Ann's cookie and now holds the credential of the exchanged token,
  // recognised by its id.
  EXPECT_EQ(world.hub->find_socket(id)->socket_credential()->jti, "ann-s");
}

// ---- Two servers sharing one redis-server

/// The exchange of `body` on `replica`.
core::test::HttpAnswer post_to(test::RedisReplica& replica, std::string body) {
  return replica.http("POST", "/v1/session", test::with_json({}), std::move(body));
}

/// Whether `done` holds within 10 s of asking.
bool within_ten_seconds(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    // The deadline is looked at after the condition has failed, so a condition that already holds
    // is accepted however late it is asked. The steady clock is unaffected by changes to the
    // system's time.
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

class SharedRedisExchange : public SessionExchange {
 protected:
  // One redis-server serves all tests of this suite, and each test asks for it with fresh() before
  // it builds its two servers.
  static void SetUpTestSuite() { SuiteRedis::start(); }
  static void TearDownTestSuite() { SuiteRedis::stop(); }
  void SetUp() override {
    SessionExchange::SetUp();
    // A skip in the base SetUp returns from that function alone, so without this line the servers
    // would be built for a test that won't run.
    if (IsSkipped()) return;
    if (!SuiteRedis::fresh()) GTEST_SKIP() << "redis-server is not installed: skipped";
    // Both servers are made from the same world, so they accept the same tokens; what they know of
    // each other's claims has to come through Redis. They are built here because the address is
    // known once Redis runs.
    a.emplace(world, runtime, SuiteRedis::server->url());
    b.emplace(world, runtime, SuiteRedis::server->url());
  }
  void TearDown() override {
    // This also runs after a skip, when both are empty and reset does nothing.
    a.reset();
    b.reset();
  }
  // Declared before the servers built with it, so it is destroyed after them.
  test::ReplicaRuntime runtime;
  std::optional<test::RedisReplica> a;
  std::optional<test::RedisReplica> b;
};

TEST_F(SharedRedisExchange, OneServerExchangesATokenAndTheOtherRefusesIt) {
  const std::string token = session_token(world, "s-r1");
  EXPECT_EQ(with_cookie(post_to(*a, exchange_body(token))), granted(token, kTenYears, test::kTokenTime + kTenYears));
  EXPECT_EQ(with_cookie(post_to(*b, exchange_body(token))), refused(kReplayed));
  // The key carries the token's id and not the token.
  EXPECT_EQ(SuiteRedis::cli({"GET", "qzd:jti:s-r1"}), "1");
  // Redis rounds TTL to the nearest second, so shortly after the claim it still reads as the full
  // lifetime.
  EXPECT_EQ(SuiteRedis::cli({"TTL", "qzd:jti:s-r1"}), std::to_string(kTenYears));

  const std::string short_lived = session_token(world, "s-r2", test::kTokenTime + 1);
  EXPECT_EQ(with_cookie(post_to(*b, exchange_body(short_lived))), granted(short_lived, 1, test::kTokenTime + 1));
  // PTTL counts milliseconds, so what is left of one second is at most 1000, four characters. A
  // key that has already lapsed reads -2, which fits as well.
  EXPECT_EQ(SuiteRedis::cli({"PTTL", "qzd:jti:s-r2"}).size() <= 4, true) << "a lifetime of one second";
}

TEST_F(SharedRedisExchange, OfManyExchangesAtOnceOnBothServersExactlyOneSucceeds) {
  for (int round = 0; round < 5; ++round) {
    // Each round needs its own id, since one claimed in an earlier round would be refused eight
    // times.
    const std::string token = session_token(world, "s-race-" + std::to_string(round));
    std::vector<std::future<int>> answers;
    for (int i = 0; i < 8; ++i) {
      // Even numbers go to one server and odd ones to the other, four each, so requests compete
      // both within a server and between the two.
      test::RedisReplica& to = i % 2 == 0 ? *a : *b;
      answers.push_back(std::async(std::launch::async, [&to, body = exchange_body(token)] { return post_to(to, body).status; }));
    }
    std::vector<int> statuses;
    for (auto& answer : answers) statuses.push_back(answer.get());
    EXPECT_EQ(std::ranges::count(statuses, 200), 1) << "round " << round;
    // With one 200 the seven 401 account for all eight, so no request ended in another status.
    EXPECT_EQ(std::ranges::count(statuses, 401), 7) << "round " << round;
  }
}

TEST_F(SharedRedisExchange, WithRedisStoppedEachServerWarnsAndKeepsItsOwnSet) {
  const std::string token = session_token(world, "s-down");
  core::trace::test::CaptureEvents capture;
  SuiteRedis::server->shutdown_nosave();
  // The four answers are kept as text and compared after Redis is back, because the later tests of
  // the suite need it running.
  const std::string a_first = with_cookie(post_to(*a, exchange_body(token)));
  const std::string a_again = with_cookie(post_to(*a, exchange_body(token)));
  const std::string b_first = with_cookie(post_to(*b, exchange_body(token)));
  const std::string b_again = with_cookie(post_to(*b, exchange_body(token)));
  SuiteRedis::server->restart();
  const std::string good = granted(token, kTenYears, test::kTokenTime + kTenYears);
  EXPECT_EQ(a_first, good);
  EXPECT_EQ(a_again, refused(kReplayed));
  EXPECT_EQ(b_first, good) << "what one server claimed locally the other cannot know";
  EXPECT_EQ(b_again, refused(kReplayed));
  std::vector<std::string> warnings;
  for (const auto& event : capture.events())
    if (event.target == "tabrix_api::routes::session") warnings.push_back(event.message);
  // Four exchanges give four warnings: each one tries Redis anew, the replays included, before it
  // turns to the local set.
  EXPECT_EQ(warnings, std::vector<std::string>(4, "redis jti claim failed; using this replica's set"));
}

TEST_F(SharedRedisExchange, AConnectionOfNoSocketHereGoesOutOnTheBusAsReauth) {
  // Redis publish and subscribe keeps nothing for those who join later, so both servers must be
  // listening before the exchange. The subscription on B's bus is taken before it for the same
  // reason.
  ASSERT_TRUE(within_ten_seconds([&] { return a->state->bus.redis_subscribed() && b->state->bus.redis_subscribed(); }));
  auto heard = b->state->bus.subscribe(runtime.io.get_executor());
  const std::string token = session_token(world, "s-re");
  EXPECT_EQ(with_cookie(post_to(*a, exchange_body(token, "conn-on-b"))),
            granted(token, kTenYears, test::kTokenTime + kTenYears));
  // The first `reauth` B hears, after whatever else the bus carried.
  auto first_reauth = [&heard]() -> asio::awaitable<std::optional<core::bus::Reauth>> {
    // Messages of other kinds are passed over; no value comes back when the bus has nothing more
    // to give.
    for (;;) {
      auto got = co_await heard.recv();
      if (!got) co_return std::nullopt;
      if (const auto* reauth = std::get_if<core::bus::Reauth>(&*got)) co_return *reauth;
    }
  };
  // Receiving waits until something arrives, so it runs on a thread of its own while this one
  // watches the time.
  auto message = std::async(std::launch::async, [&] { return runtime.run(first_reauth()); });
  ASSERT_EQ(message.wait_for(10s), std::future_status::ready) << "B heard nothing";
  const auto reauth = message.get();
  ASSERT_TRUE(reauth);
  EXPECT_EQ(reauth->connection, "conn-on-b");
  // The message carries the identity of the exchanged token, so a server that holds the socket
  // needs no token to renew it.
  EXPECT_EQ(reauth->principal.user_id, 42u);
  EXPECT_EQ(reauth->principal.jti, "s-re");

  // A replayed token reaches no socket: nothing more goes out.
  EXPECT_EQ(with_cookie(post_to(*a, exchange_body(token, "conn-on-b"))), refused(kReplayed));
  const auto more = heard.try_recv();
  // A message of another kind is no failure here, and neither is an empty bus.
  EXPECT_FALSE(more && *more && std::holds_alternative<core::bus::Reauth>(**more));
}

// ---- A browser

constexpr std::string_view kBrowserScript = R"(
const [, , playwright, api, origin, token] = process.argv;
const { chromium } = require(playwright);
(async () => {
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
  const page = await browser.newPage();
  await page.goto(origin + '/v1/deliveries/files/page');
  const out = await page.evaluate(async ([api, token]) => {
    const lines = [];
    const show = async (what, r) => lines.push(what + ' ' + r.status + ' ' + (await r.text()));
    await show('before', await fetch(api + '/v1/datasets?owner=7', { credentials: 'include' }));
    await show('exchange', await fetch(api + '/v1/session', {
      method: 'POST', credentials: 'include',
      headers: { 'content-type': 'application/json', 'x-requested-with': 'qzd' },
      body: JSON.stringify({ token: '  ' + token + '\n' }),
    }));
    await show('after', await fetch(api + '/v1/datasets?owner=7', { credentials: 'include' }));
    await show('end', await fetch(api + '/v1/session', {
      method: 'DELETE', credentials: 'include', headers: { 'x-requested-with': 'qzd' },
    }));
    await show('ended', await fetch(api + '/v1/datasets?owner=7', { credentials: 'include' }));
    return lines;
  }, [api, token]);
  console.log(out.join('\n'));
  await browser.close();
})().catch(e => { console.error(e); process.exit(1); });
)";

TEST(SessionBrowser, AnAllowedOriginExchangesATokenAndItsLaterRequestsCarryTheCookie) {
  if (!test::has_browser()) GTEST_SKIP() << "node, /usr/bin/chromium or playwright-core (scripts/setup) is missing";
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "node is missing: no tokens to exchange";
  // The page server has to exist before the settings, which name its origin as the allowed one.
  const test::PageServer pages;
  ServerSettings settings = test::route_world_settings();
  settings.allowed_origins = std::vector<std::string>{pages.origin()};
  RouteWorld world(std::move(settings));
  const std::string token = session_token(world, "s-browser");
  // The expected list is fetched in process with the token as cookie. Using a token this way does
  // not claim its id, so the browser can still exchange it.
  const std::string listed = shown(world.serve("GET", "/v1/datasets?owner=7", test::session_cookie(token)));
  core::test::TempFolder folder;
  const auto script = folder.write("session.js", kBrowserScript);
  // The arguments follow the order in which the script unpacks them: playwright's folder, the
  // API's address, the page's origin and the token.
  const auto printed = core::test::run_program(
      "node '" + script.string() + "' '" + test::playwright_folder().string() + "' 'http://127.0.0.1:" +
      std::to_string(world.port()) + "' '" + pages.origin() + "' '" + token + "'");
  ASSERT_TRUE(printed) << "the browser run failed";
  const std::string missing = R"(401 {"error":"missing","message":"no report session (cookie) or token"})";
  // The same request is refused before the exchange and after the end, and answered in between, so
  // the cookie is what carried it. "end 204" is followed by a blank because the script prints an
  // empty body after it.
  EXPECT_EQ(*printed, "before " + missing + "\nexchange 200 {\"userId\":42,\"expiresAt\":" +
                          std::to_string(test::kTokenTime + kTenYears) + "}\nafter " + listed + "\nend 204 \nended " +
                          missing + "\n");
}

}  // namespace
}  // namespace tabrix::api::session_route_test
