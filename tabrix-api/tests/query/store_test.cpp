// The query store's sessions, renewal and cancel: the replica name, each session step over both
// back ends, and with a real redis-server what the store wrote (redis-cli GET, TTL and the
// server's own command counts), a cancel published to another replica and acted on there, and
// the reply time limit against a frozen server.
#include "query/store.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <regex>
#include <string>

#include "query/query_store_rig.hpp"
#include "query/script_slots.hpp"
#include "query/temp_store.hpp"

namespace tabrix::api {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using core::test::RedisServer;
using test::kRigStartSeconds;
using test::StoreRig;
using test::SuiteRedis;

// Sessions are opened, found, renewed, removed and cancelled through coroutines that the rig runs
// to their end against a store. The wall clock is moved by hand, so expiry times can be checked to
// the second. Steps that must behave alike run over both back ends; the Redis tests then read the
// keys, their lives and the server's command counts through redis-cli. Cancels are followed from
// one store to another over a channel, and the last tests freeze or stop a server of their own to
// see each step fail.
constexpr std::string_view kHex = "0123456789abcdef0123456789abcdef";

TEST(ReplicaName, TheFirstUsableVariableThenTwelveDigitsElseTheWholeUuid) {
  // `container` is tried before `host`. A value that is empty, all white space or not valid UTF-8
  // is passed over. The first usable one is followed by a slash and the first 12 of the 32 digits;
  // with none usable, all 32 digits are the name.
  struct Case {
    std::optional<std::string_view> container, host;
    std::string_view name;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, kHex},
      {std::nullopt, "web-1", "web-1/0123456789ab"},
      {"   ", "web-1", "web-1/0123456789ab"},
      {"rep-7", "web-1", "rep-7/0123456789ab"},
      {" rep ", std::nullopt, " rep /0123456789ab"},  // used as read, not trimmed
      {"\xff", "web-1", "web-1/0123456789ab"},        // not valid UTF-8
      {"", std::nullopt, kHex},
      {"\xe3\x80\x80", std::nullopt, kHex},  // U+3000 is White_Space too
  };
  for (const Case& c : cases)
    EXPECT_EQ(replica_name_from(c.container, c.host, kHex), c.name)
        << (c.container ? *c.container : "-") << " / " << (c.host ? *c.host : "-");
}

TEST(ReplicaName, EachStartGetsANewName) {
  const char* saved_host = std::getenv("HOSTNAME");
  const char* saved_replica = std::getenv("CONTAINER_APP_REPLICA_NAME");
  // The values are copied because the pointers getenv returned may no longer hold once setenv or
  // unsetenv changes the environment.
  const std::optional<std::string> host = saved_host ? std::optional<std::string>(saved_host) : std::nullopt;
  const std::optional<std::string> replica = saved_replica ? std::optional<std::string>(saved_replica) : std::nullopt;
  ::unsetenv("CONTAINER_APP_REPLICA_NAME");
  ::unsetenv("HOSTNAME");
  const auto random = qvr::platform::entropy_random();
  const std::string bare = read_replica_name(*random);
  ::setenv("HOSTNAME", "web-1", 1);
  const std::string a = read_replica_name(*random);
  const std::string b = read_replica_name(*random);
  // The environment belongs to the whole process, so it is put back before the checks and later
  // tests see it unchanged.
  if (host)
    ::setenv("HOSTNAME", host->c_str(), 1);
  else
    ::unsetenv("HOSTNAME");
  // No else is needed: the variable was unset above, which is already right if it had no value
  // before.
  if (replica) ::setenv("CONTAINER_APP_REPLICA_NAME", replica->c_str(), 1);
  EXPECT_TRUE(std::regex_match(bare, std::regex("[0-9a-f]{32}"))) << bare;
  EXPECT_TRUE(std::regex_match(a, std::regex("web-1/[0-9a-f]{12}"))) << a;
  EXPECT_NE(a, b);
}

TEST(QueryStoreSettings, TheRedisClientComesFromTheUrlWithTheReplyLimit) {
  ServerSettings settings = default_server_settings();
  // The result has two layers. The outer one fails when the URL cannot be used, as with the http
  // one at the end; the inner one is empty when the settings ask for no Redis, as here.
  EXPECT_EQ(query_store_redis_options(settings), std::nullopt);
  settings.query.redis_url = "redis://cache.local:6380/2";
  settings.redis_reply_timeout = 750ms;
  auto options = query_store_redis_options(settings);
  ASSERT_TRUE(options && *options);
  EXPECT_EQ((*options)->endpoint, (qvr::platform::RedisEndpoint{"cache.local", 6380, 2, {}, {}}));
  EXPECT_EQ((*options)->reply_timeout, 750ms);
  settings.query.redis_url = "http://cache.local";
  EXPECT_FALSE(query_store_redis_options(settings));
}

// ---- Session steps, over both back ends

class QuerySessionSteps : public test::BackendStoreTest {
 protected:
  std::optional<SessionMeta> find(const std::string& session, std::uint64_t tenant = 7) {
    auto found = rig.run(find_query_session(*store, session, tenant));
    // The outer layer is a store error and the inner one says whether there is a session. The
    // streamed error() is evaluated only when the check fails, so it is not touched on success.
    EXPECT_TRUE(found) << found.error().message;
    return found ? *found : std::nullopt;
  }
};

INSTANTIATE_TEST_SUITE_P(Backends, QuerySessionSteps, test::both_backends(), test::backend_name);

TEST_P(QuerySessionSteps, PutFindRenewAndRemove) {
  auto opened = rig.run(put_query_session(*store, "s1", 7, 3, 55));
  ASSERT_TRUE(opened);
  const SessionMeta meta{7, 3, kRigStartSeconds + 1200, 55};
  EXPECT_EQ(*opened, meta);
  EXPECT_EQ(find("s1"), meta);
  EXPECT_EQ(find("s1", 8), std::nullopt) << "the same id in another workspace";
  EXPECT_EQ(find("S1"), std::nullopt) << "ids are keys as sent";

  rig.wall->advance(100s);
  // The clock stands at start + 100 and closing allows 120 seconds, so the new end is start + 220,
  // earlier than the start + 1200 set at opening. The full lifetime below gives 100 + 1200 = 1300.
  EXPECT_EQ(rig.run(renew_query_session(kClosingLifetime, *store, "s1", 7)), kRigStartSeconds + 220);
  EXPECT_EQ(find("s1")->expires_at, kRigStartSeconds + 220) << "closing shortens the session";
  EXPECT_EQ(rig.run(renew_query_session(kSessionLifetime, *store, "s1", 7)), kRigStartSeconds + 1300);
  EXPECT_EQ(find("s1")->expires_at, kRigStartSeconds + 1300);

  ASSERT_TRUE(rig.run(remove_query_session(*store, "s1", 7)));
  EXPECT_EQ(find("s1"), std::nullopt);
  ASSERT_TRUE(rig.run(remove_query_session(*store, "s1", 7))) << "removing what is gone is no error";
}

TEST_P(QuerySessionSteps, RenewingAnUnknownSession) {
  const auto renewed = rig.run(renew_query_session(kSessionLifetime, *store, "nobody", 7));
  // The back ends answer differently. Redis returns 0 for a session it has no record of; the
  // in-process one returns the expiry it worked out, here start + 1200, although nothing is
  // stored, as the find below shows. A nonzero answer is therefore no proof that the session
  // exists.
  if (redis()) {
    EXPECT_EQ(renewed, 0);
    EXPECT_EQ(SuiteRedis::cli({"DBSIZE"}), "0") << "nothing written";
  } else {
    EXPECT_EQ(renewed, kRigStartSeconds + 1200);
  }
  EXPECT_EQ(find("nobody"), std::nullopt);
}

TEST_P(QuerySessionSteps, CancelReachesAScriptOfThisProcess) {
  EXPECT_EQ(rig.run(cancel_session_script(*store, "s1", 7)), false) << "no script anywhere";
  auto flag = store->running_scripts().register_running_script(7, "s1");
  EXPECT_EQ(rig.run(cancel_session_script(*store, "s1", 7)), true);
  EXPECT_TRUE((*flag)->load());
  // Session `s1` is registered under tenant 7 and its flag is already set; the same id under
  // tenant 8 must still find nothing.
  EXPECT_EQ(rig.run(cancel_session_script(*store, "s1", 8)), false) << "another workspace's tab";
}

TEST(QuerySessionsInProcess, OpeningASessionSweepsEveryExpiredOne) {
  StoreRig rig;
  auto store = rig.store(std::nullopt);
  ASSERT_TRUE(rig.run(put_query_session(*store, "old", 7, 3, std::nullopt)));
  ASSERT_TRUE(rig.run(put_query_session(*store, "other", 9, 4, std::nullopt)));
  ASSERT_TRUE(rig.run(put_query_session(*store, "kept", 7, 3, std::nullopt)));
  rig.wall->advance(600s);
  // All three sessions were due to end at start + 1200. Renewed at start + 600, `kept` now ends at
  // start + 1800 and must survive the sweep.
  ASSERT_TRUE(rig.run(renew_query_session(kSessionLifetime, *store, "kept", 7)));
  rig.wall->advance(600s);  // "old" and "other" end now: a session whose expiry is this second is over
  auto found = rig.run(find_query_session(*store, "old", 7));
  // Finding does not compare the expiry with the clock in this back end, so an ended session is
  // still returned until an opening sweeps it out.
  ASSERT_TRUE(found && *found) << "an expired entry stays until the next opening";
  ASSERT_TRUE(rig.run(put_query_session(*store, "new", 7, 3, std::nullopt)));
  EXPECT_EQ(rig.run(find_query_session(*store, "old", 7)).value(), std::nullopt);
  EXPECT_EQ(rig.run(find_query_session(*store, "other", 9)).value(), std::nullopt);
  EXPECT_TRUE(*rig.run(find_query_session(*store, "kept", 7)));
}

// ---- What the Redis back end writes

std::map<std::string, long> command_calls() {
  // Maps each command name to its number of calls. A command not called since the last CONFIG
  // RESETSTAT has no line in the statistics and so no entry: use at() for a command that must have
  // run and contains() for one that must not.
  std::map<std::string, long> calls;
  const std::string stats = SuiteRedis::cli({"INFO", "commandstats"});
  // A line such as `cmdstat_get:calls=1,...` yields `get` and 1. The bar in the name pattern lets
  // subcommands such as `config|resetstat` match.
  const std::regex line("cmdstat_([a-z|]+):calls=([0-9]+)");
  for (auto it = std::sregex_iterator(stats.begin(), stats.end(), line); it != std::sregex_iterator(); ++it)
    calls[(*it)[1]] = std::stol((*it)[2]);
  return calls;
}

// One row with one number, to fit the single Number column that put_table declares.
query::TempRows one_row(double x) {
  return query::TempRows(std::vector<query::Row>{{formula::FormulaValue::number(x)}});
}

class RedisSessionKeys : public test::RedisStoreTest {
 protected:
  void SetUp() override {
    RedisStoreTest::SetUp();
    // A skip in the base SetUp returns from that function alone, so this one has to ask before it
    // uses a server that may not be there.
    if (!IsSkipped()) store = rig.store(url());
  }
  void put_table(const std::string& name) {
    auto put = rig.run(temps_put(*store, 7, "s1", name, {{"x", core::ColumnType::Number, {}}}, one_row(1), {}));
    // A failed ASSERT leaves this helper but not the test that called it, which then runs on
    // without the table.
    ASSERT_TRUE(put) << put.error().message;
  }
  // Answers come in the order of `parts`, as redis-cli prints them: seconds left, -1 for a key
  // without expiry and -2 for a missing key.
  std::vector<std::string> ttls(const std::vector<std::string>& parts) {
    std::vector<std::string> out;
    for (const std::string& part : parts) out.push_back(SuiteRedis::cli({"TTL", "tbx:q:7:s1:" + part}));
    return out;
  }

  std::shared_ptr<QueryStore> store;
};

TEST_F(RedisSessionKeys, OpenWritesTheRecordWithTwentyMinutesToLive) {
  ASSERT_TRUE(rig.run(put_query_session(*store, "s1", 7, 3, std::nullopt)));
  ASSERT_TRUE(rig.run(put_query_session(*store, "s2", 7, 3, 55)));
  // The rig starts at 1709632800, and 1200 seconds later is 1709634000. Without a last argument
  // the record has no `zororudId` member.
  EXPECT_EQ(SuiteRedis::cli({"GET", "tbx:q:7:s1:meta"}), R"({"tenantId":7,"userId":3,"expiresAt":1709634000})");
  EXPECT_EQ(SuiteRedis::cli({"GET", "tbx:q:7:s2:meta"}),
            R"({"tenantId":7,"userId":3,"expiresAt":1709634000,"zororudId":55})");
  EXPECT_EQ(SuiteRedis::cli({"TTL", "tbx:q:7:s1:meta"}), "1200");
}

TEST_F(RedisSessionKeys, RenewalMovesTheRecordTheHashAndEveryRowsKey) {
  ASSERT_TRUE(rig.run(put_query_session(*store, "s1", 7, 3, std::nullopt)));
  put_table("Alpha");
  put_table("b");
  // The table put as `Alpha` has its rows under `t:alpha`, so the name is lowered before the key
  // is built.
  const std::vector<std::string> parts{"meta", "temps", "t:alpha", "t:b"};
  EXPECT_EQ(ttls(parts), (std::vector<std::string>{"1200", "1200", "1200", "1200"}));

  rig.wall->advance(30s);
  // Moving the rig's clock does not age the keys in Redis, whose lives run on the server's own
  // time. The returned expiry is 30 + 120 = 150 after the start, while each key is given a fresh
  // 120 seconds.
  EXPECT_EQ(rig.run(renew_query_session(kClosingLifetime, *store, "s1", 7)), kRigStartSeconds + 150);
  EXPECT_EQ(ttls(parts), (std::vector<std::string>{"120", "120", "120", "120"}));
  EXPECT_EQ(SuiteRedis::cli({"GET", "tbx:q:7:s1:meta"}), R"({"tenantId":7,"userId":3,"expiresAt":1709632950})");

  EXPECT_EQ(rig.run(renew_query_session(kSessionLifetime, *store, "s1", 7)), kRigStartSeconds + 1230);
  EXPECT_EQ(ttls(parts), (std::vector<std::string>{"1200", "1200", "1200", "1200"}));
}

TEST_F(RedisSessionKeys, ASessionWithoutTablesIsRenewedWithTwoWrites) {
  ASSERT_TRUE(rig.run(put_query_session(*store, "s1", 7, 3, std::nullopt)));
  // Resetting the statistics drops the commands of the opening, so the counts below belong to the
  // renewal alone.
  ASSERT_EQ(SuiteRedis::cli({"CONFIG", "RESETSTAT"}), "OK");
  ASSERT_TRUE(rig.run(renew_query_session(kSessionLifetime, *store, "s1", 7)));
  const auto calls = command_calls();
  // Two reads, the record and the table names, come with two writes. With no table names there are
  // no rows keys to renew, so one expire is all there is.
  EXPECT_EQ(calls.at("get"), 1);
  EXPECT_EQ(calls.at("hkeys"), 1);
  EXPECT_EQ(calls.at("set"), 1);
  EXPECT_EQ(calls.at("expire"), 1);
}

TEST_F(RedisSessionKeys, DeleteRemovesEverythingInOneDelButTheRunningKey) {
  ASSERT_TRUE(rig.run(put_query_session(*store, "s1", 7, 3, std::nullopt)));
  put_table("Alpha");
  put_table("b");
  // The guard stays alive to the end of the test; if it were dropped, its release could remove the
  // running key that the last check looks for.
  auto slots = rig.run(acquire_script_slots(30s, store, "s1", 7, 3, 3, 10));
  ASSERT_TRUE(slots) << slots.error().message;
  ASSERT_EQ(SuiteRedis::cli({"CONFIG", "RESETSTAT"}), "OK");
  ASSERT_TRUE(rig.run(remove_query_session(*store, "s1", 7)));
  EXPECT_EQ(command_calls().at("del"), 1);
  // EXISTS with several keys replies with how many of them exist, so 0 means that all four are
  // gone.
  EXPECT_EQ(SuiteRedis::cli({"EXISTS", "tbx:q:7:s1:meta", "tbx:q:7:s1:temps", "tbx:q:7:s1:t:alpha", "tbx:q:7:s1:t:b"}),
            "0");
  EXPECT_EQ(SuiteRedis::cli({"EXISTS", "tbx:q:7:s1:running"}), "1");
}

TEST_F(RedisSessionKeys, ARecordThatDoesNotReadIsNoSession) {
  // The record lacks two required members. Finding it gives no session instead of an error, and
  // renewing it gives 0.
  ASSERT_EQ(SuiteRedis::cli({"SET", "tbx:q:7:s1:meta", "{\"tenantId\":7}"}), "OK");
  EXPECT_EQ(rig.run(find_query_session(*store, "s1", 7)).value(), std::nullopt);
  EXPECT_EQ(rig.run(renew_query_session(kSessionLifetime, *store, "s1", 7)), 0);
  // A TTL of -1 means the key is there without an expiry, so the renewal neither rewrote it nor
  // gave it a life.
  EXPECT_EQ(SuiteRedis::cli({"TTL", "tbx:q:7:s1:meta"}), "-1") << "left as it was";
}

// ---- Cancel through Redis

class RedisCancel : public RedisSessionKeys {};

TEST_F(RedisCancel, AScriptOfThisProcessIsCancelledWithoutAWordToRedis) {
  // Registering directly writes no running key to Redis, so the cancel can succeed only through
  // the in-process registry.
  auto flag = store->running_scripts().register_running_script(7, "s1");
  ASSERT_EQ(SuiteRedis::cli({"CONFIG", "RESETSTAT"}), "OK");
  EXPECT_EQ(rig.run(cancel_session_script(*store, "s1", 7)), true);
  EXPECT_TRUE((*flag)->load());
  const auto calls = command_calls();
  EXPECT_FALSE(calls.contains("get") || calls.contains("publish"));
}

TEST_F(RedisCancel, AnotherReplicasScriptIsToldOnTheCancelChannel) {
  EXPECT_EQ(rig.run(cancel_session_script(*store, "s1", 7)), false) << "no running key";
  ASSERT_EQ(SuiteRedis::cli({"SET", "tbx:q:7:s1:running", "not json"}), "OK");
  EXPECT_EQ(rig.run(cancel_session_script(*store, "s1", 7)), false) << "a running key that does not read";

  // Redis does not keep published messages, so the witness has to be subscribed before the cancel
  // is sent. Reading the three lines of the subscription's reply (kind, channel, number of
  // subscriptions) makes sure that it is.
  auto witness = SuiteRedis::server->watch({"SUBSCRIBE", "tbx:q:cancel"});
  ASSERT_EQ(witness.line(), "subscribe");
  ASSERT_EQ(witness.line(), "tbx:q:cancel");
  ASSERT_EQ(witness.line(), "1");
  ASSERT_EQ(SuiteRedis::cli({"SET", "tbx:q:7:s1:running", R"({"replica":"web-2/abcdef012345","startedAt":1})"}), "OK");
  // No replica of that name is running here, yet the answer is true: it says that the cancel was
  // sent on, not that a script has stopped.
  EXPECT_EQ(rig.run(cancel_session_script(*store, "s1", 7)), true);
  EXPECT_EQ(witness.line(), "message");
  EXPECT_EQ(witness.line(), "tbx:q:cancel");
  EXPECT_EQ(witness.line(), R"({"tenant":7,"session":"s1","replica":"web-2/abcdef012345"})");
}

TEST_F(RedisCancel, ACancelThroughOneReplicaStopsTheScriptOnAnother) {
  auto a = rig.listening_store(url());
  auto b = rig.listening_store(url());
  ASSERT_NE(a->replica_name(), b->replica_name());
  auto first = rig.run(acquire_script_slots(30s, a, "s1", 7, 3, 3, 10));
  auto second = rig.run(acquire_script_slots(30s, a, "s2", 7, 3, 3, 10));
  ASSERT_TRUE(first && second);

  // Messages that are not for `a` (another replica's name, or no message at all) are passed over;
  // they arrive before the cancel of s2, so once s2 is cancelled they have been read.
  const std::string foreign = R"({"tenant":7,"session":"s1","replica":"web-9/000000000000"})";
  // PUBLISH replies with the number of subscribers reached; 2 means both stores are listening. The
  // message fits `first` in tenant and session and differs only in the replica name, so that name
  // alone must keep the script running.
  ASSERT_EQ(SuiteRedis::cli({"PUBLISH", "tbx:q:cancel", foreign}), "2");
  ASSERT_EQ(SuiteRedis::cli({"PUBLISH", "tbx:q:cancel", "not json"}), "2");
  EXPECT_EQ(rig.run(cancel_session_script(*b, "s2", 7)), true);
  // The cancel went in through `b`, but the flag belongs to a script registered in `a`, so it
  // changes only once `a` has read the message.
  rig.run_until([&] { return second->cancel_flag()->load(); });
  EXPECT_FALSE(first->cancel_flag()->load());
  EXPECT_FALSE(b->running_scripts().cancel_local_script(7, "s2")) << "b never ran it";
}

TEST(RedisStoreFailures, AFrozenServerCostsACommandTheReplyLimitThen503) {
  if (!RedisServer::installed()) GTEST_SKIP() << "redis-server is not installed: skipped";
  RedisServer server;
  StoreRig rig;
  auto store = rig.store(server.url());
  ASSERT_TRUE(rig.run(put_query_session(*store, "s1", 7, 3, std::nullopt)));
  server.pause();
  // The outer optional says whether the coroutine has ended, the inner result whether it
  // succeeded, so the wait below can also end on a failure.
  std::optional<std::expected<std::int64_t, ApiError>> renewed;
  // It is spawned rather than passed to rig.run, because the clock has to be moved while the
  // command is still waiting for its reply.
  asio::co_spawn(rig.io, renew_query_session(kSessionLifetime, *store, "s1", 7),
                 [&](std::exception_ptr, std::expected<std::int64_t, ApiError> r) { renewed = std::move(r); });
  // The time limit must be waiting on the hand-moved clock before that clock is advanced; an
  // earlier advance would not count toward it.
  rig.run_until([&] { return rig.ticks->waiting() > 0; });
  rig.ticks->advance(2s);
  rig.run_until([&] { return renewed.has_value(); });
  // The server is resumed before the first ASSERT, which could leave the test early with the
  // process still frozen.
  server.resume();
  ASSERT_FALSE(*renewed);
  EXPECT_EQ(test::refusal_text(renewed->error()), "503 unavailable no reply from redis within 2000 ms");
}

TEST(RedisStoreFailures, EveryStepAnswers503WhileRedisIsDown) {
  if (!RedisServer::installed()) GTEST_SKIP() << "redis-server is not installed: skipped";
  RedisServer server;
  StoreRig rig;
  auto store = rig.store(server.url());
  server.shutdown_nosave();
  // Only the status and code are compared, since the rest of the text depends on how the
  // connection failed.
  const auto refused = [](const ApiError& e) { return test::refusal_text(e).starts_with("503 unavailable "); };
  auto opened = rig.run(put_query_session(*store, "s1", 7, 3, std::nullopt));
  ASSERT_FALSE(opened);
  EXPECT_TRUE(refused(opened.error())) << opened.error().message;
  auto found = rig.run(find_query_session(*store, "s1", 7));
  // An outage must come back as an error, not as an empty result, or a caller would take it for a
  // session that does not exist. The check on `found` comes first because error() may be read only
  // when there is no value.
  EXPECT_TRUE(!found && refused(found.error()));
  auto renewed = rig.run(renew_query_session(kSessionLifetime, *store, "s1", 7));
  EXPECT_TRUE(!renewed && refused(renewed.error()));
  auto removed = rig.run(remove_query_session(*store, "s1", 7));
  EXPECT_TRUE(!removed && refused(removed.error()));
  auto cancelled = rig.run(cancel_session_script(*store, "s1", 7));
  EXPECT_TRUE(!cancelled && refused(cancelled.error()));
}

}  // namespace
}  // namespace tabrix::api
