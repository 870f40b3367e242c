// The Query Workbench's session routes through the whole application: a session's life (open,
// ping, closing, delete) on a manual clock, the one 404 for every session that is not there for
// the caller, which credentials reach which route, the temp-table listing; then the Redis store
// behind the same routes, checked with redis-cli (times to live, one DEL that spares the running
// key), and a cancel sent to one server that stops the script another server runs.
#include "routes/query/sessions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <future>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "credentials/credential_fixture.hpp"
#include "query/query_store_rig.hpp"
#include "query/workbench_state.hpp"
#include "query/script_slots.hpp"
#include "query/temp_store.hpp"
#include "tabrix-api/routes/api_routes.hpp"
#include "tabrix-api/state/api_state.hpp"

namespace tabrix::api::query_sessions_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::SuiteRedis;

using Headers = std::vector<std::pair<std::string, std::string>>;

// The status is part of the text because the tests compare it with answer(), which joins status
// and body. One constant for each of these cases means that a difference in wording, which would
// tell a caller that a session exists, fails the test.
const std::string kGone = R"(404 {"error":"notFound","message":"no such query session; it may have expired"})";
/// The route layer's refusal of an Ask token on a route that does not list it, in the Ask's words.
const std::string kNotForAsks =
    R"(403 {"error":"delegation","message":"an Ask Quorvia token can only read data through the query routes",)"
    R"("code":"delegation"})";

/// The launch key: the desktop person, user 1, owner of workspace 7.
Headers launch_key() { return {{"authorization", "Bearer " + std::string(test::kLaunchKey)}}; }
/// A local Ask (question 11) in workspace 7 over the launch key.
Headers local_ask() {
  // The Ask adds its headers to the launch key instead of replacing it, so person and workspace
  // stay those of launch_key(). The 404 test compares header lists with local_ask() to pick its
  // route, so two calls must give equal lists.
  Headers out = launch_key();
  out.emplace_back("x-qvr-ask", test::ask_header_of_7());
  out.emplace_back("x-requested-with", "qzd");
  return out;
}
/// Ann, user 42, an editor of workspace 7.
Headers ann() { return {{"cookie", "lle_dvicqh=" + test::CredentialWorld::token("person")}}; }

/// "{status} {body}".
std::string answer(const http::Response& r) { return std::to_string(r.status) + " " + r.body; }

/// The session id of an open answer whose expiry is `expires`; empty when the answer is another.
std::string opened_id(const http::Response& r, const std::string& expires) {
  // The pattern takes a lower-case, hyphenated UUID only: the third group starts with 4 (version
  // 4) and the fourth with 8, 9, a or b (the RFC variant). regex_match covers the whole body, so
  // an extra field in the answer fails too.
  static const std::regex kOpened(
      R"re(\{"sessionId":"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})","expiresAt":"([^"]*)"\})re");
  std::smatch m;
  // The order matters: m[2] has a meaning only once regex_match has succeeded. The failure
  // recorded here does not stop the test, so a caller that goes on to use the id directly asserts
  // that it is not empty.
  if (r.status != 200 || !std::regex_match(r.body, m, kOpened) || m[2] != expires) {
    ADD_FAILURE() << "not an open answer expiring at " << expires << ": " << answer(r);
    return {};
  }
  // The match points into r.body; converting it to the returned string makes a copy that may
  // outlive the response.
  return m[1];
}

// The clock passed in decides every expiry the tests read: the world's clock for the in-process
// store, the rig's for Redis. Expected times in a test must be counted from the clock its fixture
// hands over.
ApiState local_state(test::CredentialWorld& world, std::shared_ptr<const qvr::platform::Clock> clock) {
  return test::workbench_state(world.pool, world.io.get_executor(), std::move(clock));
}

/// The application over a state of its own, its store in process and stamped by the world's
/// manual wall clock (2030-03-17T17:46:40Z).
class QuerySessionRoutes : public test::CredentialTest {
 protected:
  // A skip in the base SetUp only returns from the base function, so it has to be asked for here
  // before the world is used. The state comes before the application because the route handlers
  // are built from it.
  void SetUp() override {
    CredentialTest::SetUp();
    if (IsSkipped()) return;
    state.emplace(local_state(*world, world->wall_clock));
    app = world->app(default_server_settings(), api_route_handlers(*state));
  }

  // Serves one request with an empty body and no socket. The request and the body are locals,
  // which is enough because run_on returns only with the finished response.
  http::Response call(const std::string& method, const std::string& target, const Headers& headers) {
    http::Request request{method, target, 11, {}};
    for (const auto& [name, value] : headers) request.fields.add(name, value);
    http::MemoryBody body{std::string()};
    return store::test::run_on(world->io, app->serve(request, body));
  }
  // The expected expiry is fixed: 17:46:40 plus 1200 s is 18:06:40. Call it before advance(), or
  // the id comes back empty with a failure recorded.
  std::string open(const Headers& headers = launch_key(), const std::string& query = "") {
    return opened_id(call("POST", "/v1/query/sessions" + query, headers), "2030-03-17T18:06:40Z");
  }
  // `what` is the path after the id with its slash, such as "/ping", or empty for the session
  // itself; `query` brings its own question mark.
  std::string on(const std::string& method, const std::string& id, const std::string& what,
                 const Headers& headers = launch_key(), const std::string& query = "") {
    return answer(call(method, "/v1/query/sessions/" + id + what + query, headers));
  }
  // Moves the manual clock that stamps the sessions, so a test passes minutes of session life
  // without waiting.
  void advance(std::chrono::seconds by) { world->wall_clock->advance(by); }

  // Tests reach into this state to register scripts, read session records and store temp tables
  // that the routes then see.
  std::optional<ApiState> state;
  std::shared_ptr<const App> app;
};

// Traced from 17:46:40: the ping at 17:46:50 gives 18:06:50, and closing at that same second cuts
// the expiry to 17:48:50. After 119 s it is 17:48:49 and the session lives; one second later now
// equals the expiry, which already counts as lapsed.
TEST_F(QuerySessionRoutes, ASessionOpensIsPingedClosesAndLapses120SecondsLater) {
  const auto opened = call("POST", "/v1/query/sessions", launch_key());
  EXPECT_EQ(opened.fields.first("content-type"), "application/json");
  const std::string id = opened_id(opened, "2030-03-17T18:06:40Z");
  ASSERT_FALSE(id.empty());

  advance(10s);
  EXPECT_EQ(on("POST", id, "/ping"), R"(200 {"expiresAt":"2030-03-17T18:06:50Z"})");
  EXPECT_EQ(on("POST", id, "/closing"), "204 ");
  advance(119s);
  EXPECT_EQ(on("GET", id, "/temps"), R"(200 {"tables":[]})") << "alive for the 120 s of closing";
  advance(1s);
  EXPECT_EQ(on("GET", id, "/temps"), kGone) << "its expiry is the current second";
  EXPECT_EQ(on("POST", id, "/ping"), kGone) << "a lapsed session is not brought back";
}

// Closing at 17:46:40 leaves the session until 17:48:40. The ping at 17:47:40 sets 18:07:40, and
// the listing at 17:57:40 comes well after the shortened expiry, so it passes only if the ping
// really replaced it.
TEST_F(QuerySessionRoutes, APingAfterClosingGivesTheFullLifeBack) {
  const std::string id = open();
  EXPECT_EQ(on("POST", id, "/closing"), "204 ");
  advance(60s);
  EXPECT_EQ(on("POST", id, "/ping"), R"(200 {"expiresAt":"2030-03-17T18:07:40Z"})");
  advance(600s);
  EXPECT_EQ(on("GET", id, "/temps"), R"(200 {"tables":[]})");
}

TEST_F(QuerySessionRoutes, DeleteCancelsTheScriptAndEndsTheSessionForEveryRoute) {
  const std::string id = open();
  // Registering by hand puts a script in the session without running one. The result is checked
  // first, then dereferenced to the cancel flag that the routes set.
  auto flag = state->query_store->running_scripts().register_running_script(7, id);
  ASSERT_TRUE(flag);
  EXPECT_EQ(on("DELETE", id, ""), "204 ");
  EXPECT_TRUE((*flag)->load()) << "the script running in the session was told to stop";
  const std::pair<const char*, const char*> routes[] = {
      {"POST", "/ping"}, {"POST", "/closing"}, {"GET", "/temps"}, {"POST", "/cancel"}, {"DELETE", ""}};
  // DELETE is in the list as well: a second delete answers 404, not another 204.
  for (const auto& [method, what] : routes)
    EXPECT_EQ(on(method, id, what), kGone) << method << what;
}

// The first cancel finds nothing registered and the second finds a script, yet both answer 204;
// the flag is what tells them apart. The closing ping shows that cancel, unlike delete, keeps the
// session.
TEST_F(QuerySessionRoutes, CancelAnswers204WithOrWithoutARunningScript) {
  const std::string id = open();
  EXPECT_EQ(on("POST", id, "/cancel"), "204 ") << "nothing runs";
  auto flag = state->query_store->running_scripts().register_running_script(7, id);
  EXPECT_EQ(on("POST", id, "/cancel"), "204 ");
  EXPECT_TRUE((*flag)->load());
  EXPECT_EQ(on("POST", id, "/ping").substr(0, 3), "200") << "a cancel leaves the session";
}

TEST_F(QuerySessionRoutes, EverySessionThatIsNotTheCallersIsTheSame404) {
  const std::string id = open();
  const std::string anns = open(ann(), "?owner=7");
  std::string upper = id;
  // The lambda takes unsigned char because std::toupper is undefined for negative values other
  // than EOF, which a plain char could hold.
  std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  std::string simple = id;
  std::erase(simple, '-');
  struct Case {
    const char* what;
    std::string id;
    Headers headers;
  };
  // Besides other people's and unknown sessions, the cases spell our own id in ways a lenient UUID
  // parser would accept: braces, URN, no hyphens, upper case. Each must miss, so an id is good
  // only exactly as it was issued. The "almost" case keeps the length of 36 but ends in g, which
  // is no hex digit.
  const Case cases[] = {
      {"another user's session", anns, launch_key()},
      {"someone else asking for ours", id, ann()},
      {"not a UUID", "nope", launch_key()},
      {"almost a UUID", id.substr(0, 35) + "g", launch_key()},
      {"braced form of ours", "{" + id + "}", launch_key()},
      {"URN form of ours", "urn:uuid:" + id, launch_key()},
      {"ours without hyphens", simple, launch_key()},
      {"ours in upper case", upper, launch_key()},
      {"an unknown UUID", "0b7e8f1a-2c3d-4e5f-8a9b-0c1d2e3f4a5b", launch_key()},
      {"an Ask on a session opened without one", id, local_ask()},
  };
  for (const Case& c : cases) {
    // An Ask is refused with 403 on ping before the session matters, so its case uses DELETE, the
    // one route on an existing session that an Ask may reach. Otherwise the 404 could not be seen.
    const std::string method = c.headers == local_ask() ? "DELETE" : "POST";
    const std::string what = c.headers == local_ask() ? "" : "/ping";
    EXPECT_EQ(on(method, c.id, what, c.headers, "?owner=7"), kGone) << c.what;
  }
  // Without this ping the 404s could come from a session that was gone; it also shows that the
  // Ask's DELETE removed nothing.
  EXPECT_EQ(on("POST", id, "/ping").substr(0, 3), "200") << "ours is still there for us";
}

TEST_F(QuerySessionRoutes, AnAskOpensAndDeletesItsSessionButReachesNoOtherSessionRoute) {
  const auto opened = call("POST", "/v1/query/sessions?owner=7", local_ask());
  const std::string id = opened_id(opened, "2030-03-17T18:06:40Z");
  ASSERT_FALSE(id.empty());
  // Reads the record straight from the store, since the open answer does not carry the question.
  // The result has two layers: the lookup succeeded, and it found a session.
  const auto meta = store::test::run_on(world->io, find_query_session(*state->query_store, id, 7));
  ASSERT_TRUE(meta && *meta);
  EXPECT_EQ((*meta)->zororud_id, 11u) << "the session records the Ask's question";
  EXPECT_EQ((*meta)->user_id, 1u);

  const std::pair<const char*, const char*> routes[] = {
      {"POST", "/ping"}, {"POST", "/closing"}, {"GET", "/temps"}, {"POST", "/cancel"}};
  // The session is the Ask's own and alive, so these refusals come from the kind of credential and
  // not from the lookup.
  for (const auto& [method, what] : routes)
    EXPECT_EQ(on(method, id, what, local_ask(), "?owner=7"), kNotForAsks) << method << what;
  // The rule is one-sided: a person may use a session their Ask opened, while the 404 test shows
  // that an Ask cannot touch one opened without it.
  EXPECT_EQ(on("POST", id, "/ping").substr(0, 3), "200") << "the same person without the Ask passes";
  EXPECT_EQ(on("DELETE", id, "", local_ask(), "?owner=7"), "204 ");
}

TEST_F(QuerySessionRoutes, TempTablesAreListedByKeyWithTheirRecordedNames) {
  const std::string id = open();
  QueryStore& store = *state->query_store;
  const query::TempRows two(std::vector<query::Row>{{formula::FormulaValue::number(1)}, {formula::FormulaValue::number(2)}});
  const std::vector<core::Column> sourced{{"Region", core::ColumnType::Text, core::ColumnSource{12, "region"}},
                                          {"n", core::ColumnType::Number, std::nullopt}};
  // The names are put in an order that tells the sort apart: by lower-cased key they come out as
  // a, ab, b, while plain byte order would put B first. The listing still shows "#B", the name as
  // recorded.
  for (const char* name : {"B", "a", "ab"}) {
    auto put = store::test::run_on(world->io, temps_put(store, 7, id, name, sourced, two, {}));
    ASSERT_TRUE(put) << put.error().message;
  }
  // The second column has no source, and its JSON leaves the field out instead of writing null.
  const std::string columns =
      R"([{"name":"Region","type":"text","source":{"datasetId":12,"field":"region"}},{"name":"n","type":"number"}])";
  EXPECT_EQ(on("GET", id, "/temps"), R"(200 {"tables":[{"name":"#a","rows":2,"columns":)" + columns +
                                         R"(},{"name":"#ab","rows":2,"columns":)" + columns +
                                         R"(},{"name":"#B","rows":2,"columns":)" + columns + "}]}");
}

// Each request fails at the earliest check it breaks: an unreadable query string is 400, then a
// workspace the caller is not in is 403, and only then is the session looked up.
TEST_F(QuerySessionRoutes, TheWorkspaceAndTheQueryStringAreCheckedFirst) {
  const std::string id = open();
  EXPECT_EQ(on("POST", id, "/ping", launch_key(), "?owner=x"),
            "400 Failed to deserialize query string: owner: invalid digit found in string");
  EXPECT_EQ(on("POST", id, "/ping", launch_key(), "?owner=7").substr(0, 3), "200");
  EXPECT_EQ(on("POST", id, "/ping", launch_key(), "?owner=8").substr(0, 3), "403")
      << "not a member of workspace 8, before any session is looked up";
  // The same malformed id answers 404 in workspace 7, so a 403 here shows that membership is
  // decided before the id is even considered.
  EXPECT_EQ(on("POST", "nope", "/ping", launch_key(), "?owner=8").substr(0, 3), "403");
}

// ---- The Redis store behind the routes

/// As above with the state's store on the suite's redis-server, stamped by the rig's wall clock
/// (2024-03-05T10:00:00Z); requests run on the rig's context, where the Redis client works.
class RedisSessionRoutes : public test::CredentialTest {
 protected:
  // One redis-server serves the whole suite; what keeps tests apart is the fresh() call in SetUp,
  // whose result also decides whether the test is skipped.
  static void SetUpTestSuite() { SuiteRedis::start(); }
  static void TearDownTestSuite() { SuiteRedis::stop(); }
  void SetUp() override {
    CredentialTest::SetUp();
    if (IsSkipped()) return;
    if (!SuiteRedis::fresh()) GTEST_SKIP() << "redis-server is not installed: skipped";
    state.emplace(local_state(*world, rig.wall));
    // The store is swapped before the handlers are built from the state; built earlier, they could
    // keep serving from the in-process store.
    state->query_store = rig.store(SuiteRedis::server->url());
    app = world->app(default_server_settings(), api_route_handlers(*state));
  }

  // Unlike the other fixture's on(), `target` is everything after "/v1/query/sessions": empty to
  // open, "/" and the id for the session itself.
  std::string on(const std::string& method, const std::string& target, const Headers& headers = launch_key()) {
    http::Request request{method, "/v1/query/sessions" + target, 11, {}};
    for (const auto& [name, value] : headers) request.fields.add(name, value);
    http::MemoryBody body{std::string()};
    return answer(rig.run(app->serve(request, body)));
  }
  // Returns redis-cli's text replies in the order of `parts`. Redis counts these down in real
  // time, so advancing the rig's clock changes expiresAt but not a key's remaining life. The exact
  // values hold because each check follows its request at once.
  std::vector<std::string> ttls(const std::string& id, const std::vector<std::string>& parts) {
    std::vector<std::string> out;
    for (const std::string& part : parts) out.push_back(SuiteRedis::cli({"TTL", session_key(7, id, part)}));
    return out;
  }

  test::StoreRig rig;
  std::optional<ApiState> state;
  std::shared_ptr<const App> app;
};

// Takes the "{status} {body}" text that the fixture's on() returns. The expiry is 10:00:00 plus
// 1200 s, so it fits only a session opened before the rig's clock moves.
std::string opened_in_redis(const std::string& opened) {
  static const std::regex kOpened(R"re(200 \{"sessionId":"([0-9a-f-]{36})","expiresAt":"2024-03-05T10:20:00Z"\})re");
  std::smatch m;
  if (!std::regex_match(opened, m, kOpened)) {
    ADD_FAILURE() << opened;
    return {};
  }
  return m[1];
}

TEST_F(RedisSessionRoutes, OpenPingClosingAndDeleteMoveEveryKeyOfTheSession) {
  const std::string id = opened_in_redis(on("POST", ""));
  ASSERT_FALSE(id.empty());
  // 1709634000 is 2024-03-05T10:20:00Z in Unix seconds, the same expiry as in the open answer.
  // With no Ask, the record has no field for a question.
  EXPECT_EQ(SuiteRedis::cli({"GET", session_key(7, id, "meta")}),
            R"({"tenantId":7,"userId":1,"expiresAt":1709634000})");
  EXPECT_EQ(ttls(id, {"meta"}), std::vector<std::string>{"1200"});
  const query::TempRows one(std::vector<query::Row>{{formula::FormulaValue::number(1)}});
  // The mixed-case name shows that the key is lower-cased: "Alpha" is stored under "t:alpha",
  // which `parts` expects below.
  for (const char* name : {"Alpha", "b"}) {
    auto put = rig.run(temps_put(*state->query_store, 7, id, name, {{"x", core::ColumnType::Number, {}}}, one, {}));
    ASSERT_TRUE(put) << put.error().message;
  }
  const std::vector<std::string> parts{"meta", "temps", "t:alpha", "t:b"};

  // Moving to 10:00:30 makes the next ping answer 10:20:30, which tells its expiry from the first
  // one. Closing and ping must each reset all four keys, or a table could vanish while its session
  // lives, or outlast it.
  rig.wall->advance(30s);
  EXPECT_EQ(on("POST", "/" + id + "/closing"), "204 ");
  EXPECT_EQ(ttls(id, parts), (std::vector<std::string>{"120", "120", "120", "120"}));
  EXPECT_EQ(on("POST", "/" + id + "/ping"), R"(200 {"expiresAt":"2024-03-05T10:20:30Z"})");
  EXPECT_EQ(ttls(id, parts), (std::vector<std::string>{"1200", "1200", "1200", "1200"}));

  auto slots = rig.run(acquire_script_slots(30s, state->query_store, id, 7, 1, 3, 10));
  ASSERT_TRUE(slots) << slots.error().message;
  // The counters are cleared just before the DELETE so that commands from the setup are not
  // counted. One DEL naming several keys counts as one call, and the comma after "calls=1" keeps
  // 10 or 12 from matching.
  ASSERT_EQ(SuiteRedis::cli({"CONFIG", "RESETSTAT"}), "OK");
  EXPECT_EQ(on("DELETE", "/" + id), "204 ");
  const std::string stats = SuiteRedis::cli({"INFO", "commandstats"});
  EXPECT_NE(stats.find("cmdstat_del:calls=1,"), std::string::npos) << stats;
  // EXISTS answers how many of the named keys are there, so "0" covers all four at once.
  EXPECT_EQ(SuiteRedis::cli({"EXISTS", session_key(7, id, "meta"), session_key(7, id, "temps"),
                             session_key(7, id, "t:alpha"), session_key(7, id, "t:b")}),
            "0");
  EXPECT_EQ(SuiteRedis::cli({"EXISTS", session_key(7, id, "running")}), "1") << "left to the script's own release";
  EXPECT_TRUE(slots->cancel_flag()->load()) << "this process ran the script: cancelled without Redis";
  EXPECT_EQ(on("POST", "/" + id + "/ping"), kGone);
}

TEST_F(RedisSessionRoutes, AStoredTableThatDoesNotReadIsLeftOutOfTheListing) {
  const std::string id = opened_in_redis(on("POST", ""));
  ASSERT_FALSE(id.empty());
  const std::string temps = session_key(7, id, "temps");
  // The reply "2" confirms that both fields are new in the hash. "zz" does not parse and must be
  // dropped without failing the listing; "e" parses, and its bytes and sources stay out of the
  // answer.
  ASSERT_EQ(SuiteRedis::cli({"HSET", temps, "zz", "not json", "e",
                             R"({"columns":[],"rows":3,"bytes":9,"sources":[[12,3]],"name":""})"}),
            "2");
  EXPECT_EQ(on("GET", "/" + id + "/temps"), R"(200 {"tables":[{"name":"#e","rows":3,"columns":[]}]})")
      << "an empty recorded name shows the key";
}

TEST_F(RedisSessionRoutes, AStoppedRedisIs503) {
  const std::string id = opened_in_redis(on("POST", ""));
  ASSERT_FALSE(id.empty());
  // The answer is taken while Redis is down and checked only after the restart, so a failed check
  // still leaves a server for the tests that follow.
  SuiteRedis::server->shutdown_nosave();
  const std::string ping = on("POST", "/" + id + "/ping");
  SuiteRedis::server->restart();
  EXPECT_TRUE(ping.starts_with(R"(503 {"error":"unavailable","message":")")) << ping;
}

// ---- Two servers sharing one redis-server

/// Runs `io` until `done`, for at most 30 s of waiting (the Python client works in a thread of its
/// own, so the context may have nothing to do for a while).
bool drive(asio::io_context& io, const std::function<bool()>& done) {
  // A context that ran out of work stays stopped, and running it again would return at once;
  // restart() clears that.
  io.restart();
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    // Runs at most one handler or waits 20 ms, so `done` and the time limit are looked at again
    // between handlers.
    io.run_one_for(20ms);
  }
  return true;
}

TEST_F(RedisSessionRoutes, ACancelPostedToOneServerStopsTheScriptTheOtherRuns) {
  // Two servers, each with its own state, store (own replica name, own cancel listener) and port.
  struct Server {
    // Both servers run on the rig's single context and share Redis, but each has its own register
    // of running scripts.
    ApiState state;
    std::shared_ptr<http::HttpServer> http;
  };
  std::vector<Server> servers;
  for (int i = 0; i < 2; ++i) {
    ApiState own = local_state(*world, rig.wall);
    // The store must be a listening one: a cancel posted to the other server arrives over Redis,
    // and a store that does not listen would not hear it.
    own.query_store = rig.listening_store(SuiteRedis::server->url());
    auto own_app = world->app(default_server_settings(), api_route_handlers(own));
    // Port 0 lets the system pick a free port, so the two servers cannot collide; the chosen ports
    // are read back below for the client.
    asio::ip::tcp::acceptor acceptor(rig.io, {asio::ip::make_address("127.0.0.1"), 0});
    // The handlers are built from `own` above, before it is moved into the list here.
    servers.push_back({std::move(own), http::HttpServer::start(std::move(acceptor), own_app)});
  }
  QueryStore& a = *servers[0].state.query_store;
  ASSERT_NE(a.replica_name(), servers[1].state.query_store->replica_name());
  const std::vector<std::uint16_t> ports{servers[0].http->port(), servers[1].http->port()};
  const std::string key = R"({"authorization":"Bearer )" + std::string(test::kLaunchKey) + R"("})";
  // The client blocks until it is answered, and the servers answer only while this thread runs
  // their context. So the client goes to a thread of its own and drive() runs here; a direct call
  // would wait for itself. `ports` can be captured by reference because get() ends the thread's
  // work before the lambda returns.
  auto exchange = [&](const std::string& request) {
    auto answered = std::async(std::launch::async, [&ports, request] { return test::python_exchanges(ports, {request}); });
    EXPECT_TRUE(drive(rig.io, [&] { return answered.wait_for(0s) == std::future_status::ready; }));
    auto lines = answered.get();
    return lines && lines->size() == 1 ? lines->front() : std::string("(python failed)");
  };

  // "server" is an index into `ports`: 0 is A, which will run the script, and 1 is B, which gets
  // the cancel.
  const std::string opened =
      exchange(R"({"method":"POST","path":"/v1/query/sessions","headers":)" + key + R"(,"server":0})");
  std::smatch m;
  // The client prints the response body as a string inside JSON, so its quotes arrive escaped and
  // the pattern looks for a backslash before each one.
  ASSERT_TRUE(std::regex_search(opened, m, std::regex(R"(sessionId\\": ?\\"([0-9a-f-]{36}))"))) << opened;
  const std::string id = m[1];

  // A long-running script of A's: its running entry and slots taken on A's store.
  auto slots = rig.run(acquire_script_slots(30s, servers[0].state.query_store, id, 7, 1, 3, 10));
  ASSERT_TRUE(slots) << slots.error().message;

  const std::string cancelled = exchange(R"({"method":"POST","path":"/v1/query/sessions/)" + id +
                                         R"(/cancel","headers":)" + key + R"(,"server":1})");
  EXPECT_TRUE(cancelled.starts_with("[204,")) << cancelled;
  // The 204 from B does not mean that A has heard yet. A's listener needs the context to run, so
  // the flag is awaited with drive() and not read once.
  EXPECT_TRUE(drive(rig.io, [&] { return slots->cancel_flag()->load(); })) << "A never heard the cancel";
  // False means that B has no such script registered, so the flag on A can only have been set by
  // way of Redis.
  EXPECT_FALSE(servers[1].state.query_store->running_scripts().cancel_local_script(7, id)) << "B never ran it";

  for (Server& server : servers) server.http->stop();
  slots->release();
}

}  // namespace
}  // namespace tabrix::api::query_sessions_test
