// Workbench script slots over both back ends: a busy tab, the user and workspace limits with
// their counters given back after a refusal and a release; with a real redis-server the running
// entry and the keys' lives as redis-cli reads them, an older guard's release beside a newer
// acquisition, an outage answered 503, and a failed give-back logged.
#include "query/script_slots.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "query/query_store_rig.hpp"
#include "query/store.hpp"
#include "tabrix-testing/trace_capture.hpp"

namespace tabrix::api {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using core::test::RedisServer;
using test::StoreRig;
using test::SuiteRedis;

// Scripts are started through a coroutine that claims the tab, the user's counter and the
// workspace's counter, and hands back a guard that holds all three. The fixture runs that
// coroutine to its end on the rig and reads the counters from the back end the test parameter
// picks. Releasing or destroying a guard gives its slots back, which may finish later, so tests
// keep the rig running until the counters drop. Every guard a test counts on must therefore stay
// in a variable. The Redis tests go on to check the stored keys and what happens when the server
// is gone.
class ScriptSlotLimits : public test::BackendStoreTest {
 protected:
  std::expected<ScriptSlots, ApiError> acquire(const std::string& session, std::uint64_t user,
                                               std::uint64_t user_limit = 3, std::uint64_t workspace_limit = 10) {
    return rig.run(acquire_script_slots(30s, store, session, 7, user, user_limit, workspace_limit));
  }
  // The guards of a script in each tab, of the user paired with it.
  std::vector<ScriptSlots> hold(const std::vector<std::pair<std::string, std::uint64_t>>& scripts) {
    std::vector<ScriptSlots> held;
    // A refusal is recorded as a failure and the loop goes on, so the result can be shorter than
    // the list.
    for (const auto& [tab, user] : scripts) {
      auto slots = acquire(tab, user);
      if (!slots)
        ADD_FAILURE() << tab << ": " << slots.error().message;
      else
        held.push_back(std::move(*slots));
    }
    return held;
  }
  // Scripts holding slots: the counter's value, 0 when there is none.
  std::uint64_t users(std::uint64_t user) {
    if (!redis()) return store->local_slots().users.get({7, user}).value_or(0);
    const std::string value = SuiteRedis::cli({"GET", user_slots_key(7, user)});
    // An empty reply stands for a missing key and counts as 0; std::stoull would throw on it.
    return value.empty() ? 0 : std::stoull(value);
  }
  std::uint64_t workspace() {
    // The workspace counters share the key type of the user counters, with 0 in the user's place.
    if (!redis()) return store->local_slots().workspaces.get({7, 0}).value_or(0);
    const std::string value = SuiteRedis::cli({"GET", workspace_slots_key(7)});
    return value.empty() ? 0 : std::stoull(value);
  }
};

INSTANTIATE_TEST_SUITE_P(Backends, ScriptSlotLimits, test::both_backends(), test::backend_name);

TEST_P(ScriptSlotLimits, ATabRunsOneScriptAtATime) {
  auto first = acquire("s1", 3);
  ASSERT_TRUE(first) << first.error().message;
  auto second = acquire("s1", 4);
  ASSERT_FALSE(second);
  EXPECT_EQ(test::refusal_text(second.error()), "409 busy a script is already running in this query tab");
  // The refused attempt came from user 4, so a counter of 0 shows that the tab is claimed before
  // any counter keeps an increment.
  EXPECT_EQ(users(4), 0u) << "a busy tab takes nothing else";
  EXPECT_EQ(workspace(), 1u);

  EXPECT_TRUE(store->running_scripts().cancel_local_script(7, "s1"));
  EXPECT_TRUE(first->cancel_flag()->load()) << "the guard carries the registered flag";
  first->release();
  // release() returns before the give-back is sure to be done, so the rig runs until the counter
  // shows it.
  rig.run_until([&] { return workspace() == 0; });
  EXPECT_TRUE(acquire("s1", 4));
}

TEST_P(ScriptSlotLimits, TheUsersLimitCountsTheirScriptsInOtherTabs) {
  // User 3 now holds 3 of 3 slots. `held` has to outlive the checks below, since dropping it would
  // free them.
  const auto held = hold({{"a", 3}, {"b", 3}, {"c", 3}});
  auto fourth = acquire("d", 3);
  ASSERT_FALSE(fourth);
  EXPECT_EQ(test::refusal_text(fourth.error()), "429 limit you have 3 scripts running; wait for one to finish");
  EXPECT_EQ(users(3), 3u) << "the refusal gave its increment back";
  EXPECT_EQ(workspace(), 3u);
  if (redis()) {
    EXPECT_EQ(SuiteRedis::cli({"EXISTS", "tbx:q:7:d:running"}), "0");
  }
  EXPECT_TRUE(acquire("d", 4)) << "the refused tab is free";
}

TEST_P(ScriptSlotLimits, TheWorkspacesLimitRefusesAUserWithNoScript) {
  std::vector<std::pair<std::string, std::uint64_t>> scripts;
  // Integer division spreads the tabs: 0 to 2 go to user 1, 3 to 5 to user 2, 6 to 8 to user 3,
  // and 9 to user 4. Nobody passes the user limit of 3, so all ten get in and the next refusal can
  // come from the workspace limit alone.
  for (int i = 0; i < 10; ++i) scripts.emplace_back("tab" + std::to_string(i), 1 + i / 3);
  auto held = hold(scripts);
  auto refused = acquire("new", 9);
  ASSERT_FALSE(refused);
  EXPECT_EQ(test::refusal_text(refused.error()), "429 limit the workspace has 10 scripts running; try again shortly");
  EXPECT_EQ(users(9), 0u);
  EXPECT_EQ(workspace(), 10u);
  if (redis()) {
    EXPECT_EQ(SuiteRedis::cli({"EXISTS", user_slots_key(7, 9)}), "0") << "a counter back at 0 is deleted";
  }

  // Destroying the guards gives the slots back just as release() does.
  held.clear();
  rig.run_until([&] { return workspace() == 0 && users(1) == 0 && users(4) == 0; });
  if (redis()) {
    // DBSIZE counts every key in the database, so this covers the running entries as well as the
    // counters.
    EXPECT_EQ(SuiteRedis::cli({"DBSIZE"}), "0") << "every key given back";
  }
}

TEST_P(ScriptSlotLimits, ALimitOfZeroRefusesEveryScript) {
  auto user = acquire("s1", 3, 0, 10);
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error().message, "you have 0 scripts running; wait for one to finish");
  // The user limit is back at 3 here, so the refusal comes from the workspace limit, and the
  // user's increment must be undone as well.
  auto all = acquire("s1", 3, 3, 0);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().message, "the workspace has 0 scripts running; try again shortly");
  EXPECT_EQ(users(3), 0u);
  EXPECT_EQ(workspace(), 0u);
}

TEST(LocalScriptSlots, CountersMoveTogetherAndNeverBelowZero) {
  LocalSlotCounters counters;
  // The last two arguments are the user limit and then the workspace limit. This call fills both
  // at 1; the next one passes for user 4 but finds the workspace full, and the one with limits 1
  // and 5 stops at user 3's own limit.
  EXPECT_EQ(take_local_slots(counters, 7, 3, 1, 1), std::nullopt);
  EXPECT_EQ(take_local_slots(counters, 7, 4, 1, 1), SlotRefusal::WorkspaceLimit);
  EXPECT_EQ(counters.users.get({7, 4}), 0u) << "made at 0 and left there by the workspace refusal";
  EXPECT_EQ(take_local_slots(counters, 7, 3, 1, 5), SlotRefusal::UserLimit);
  EXPECT_EQ(counters.workspaces.get({7, 0}), 1u);
  give_back_local_slots(counters, 7, 3);
  // The second give-back finds both counters at 0 and must leave them there; an unsigned counter
  // taken below 0 would wrap to a huge value.
  give_back_local_slots(counters, 7, 3);
  EXPECT_EQ(counters.users.get({7, 3}), 0u);
  EXPECT_EQ(counters.workspaces.get({7, 0}), 0u);
  give_back_local_slots(counters, 8, 1);
  EXPECT_FALSE(counters.users.holds({8, 1})) << "a give-back makes no entry";
}

// ---- Redis only

class RedisScriptSlots : public test::RedisStoreTest {};

TEST_F(RedisScriptSlots, TheRunningEntryAndTheCountersLiveTheTimeLimitPlusThirtySeconds) {
  auto store = rig.store(url());
  auto slots = rig.run(acquire_script_slots(30s, store, "s1", 7, 3, 3, 10));
  ASSERT_TRUE(slots) << slots.error().message;
  // The start time is the rig's wall clock in milliseconds, and the guard keeps the same text that
  // was written to Redis.
  const std::string entry = R"({"replica":")" + store->replica_name() + R"(","startedAt":1709632800000})";
  EXPECT_EQ(SuiteRedis::cli({"GET", "tbx:q:7:s1:running"}), entry);
  EXPECT_EQ(slots->running_value(), entry);
  // With a 30 s time limit the life is 30 + 30 = 60 seconds, the same for the tab's entry and both
  // counters.
  for (const std::string key : {"tbx:q:7:s1:running", "tbx:q:7:user:3:running", "tbx:q:7:running"})
    EXPECT_EQ(SuiteRedis::cli({"TTL", key}), "60") << key;
}

TEST_F(RedisScriptSlots, AnOlderGuardsReleaseLeavesANewerRunningKey) {
  auto a = rig.store(url());
  auto b = rig.store(url());
  auto older = rig.run(acquire_script_slots(30s, a, "s1", 7, 3, 3, 10));
  ASSERT_TRUE(older);
  ASSERT_EQ(SuiteRedis::cli({"DEL", "tbx:q:7:s1:running"}), "1");  // as if its entry had expired
  // The later clock gives the newer entry another startedAt, so the two texts differ and a release
  // can tell its own entry from the newer one.
  rig.wall->advance(5s);
  auto newer = rig.run(acquire_script_slots(30s, b, "s1", 7, 3, 3, 10));
  ASSERT_TRUE(newer) << newer.error().message;
  ASSERT_NE(older->running_value(), newer->running_value());
  older->release();
  // Deleting the running key left the counters alone, so the two acquisitions brought the user to
  // 2. Reading 1 shows that the older guard's release has reached Redis.
  rig.run_until([] { return SuiteRedis::cli({"GET", "tbx:q:7:user:3:running"}) == "1"; });
  EXPECT_EQ(SuiteRedis::cli({"GET", "tbx:q:7:s1:running"}), *newer->running_value());
}

TEST(RedisScriptSlotFailures, AnOutageAnswers503AndFreesTheTab) {
  if (!RedisServer::installed()) GTEST_SKIP() << "redis-server is not installed: skipped";
  // This test stops its server, so it starts one of its own and leaves the suite's shared one
  // running.
  RedisServer server;
  StoreRig rig;
  auto store = rig.store(server.url());
  server.shutdown_nosave();
  auto slots = rig.run(acquire_script_slots(30s, store, "s1", 7, 3, 3, 10));
  ASSERT_FALSE(slots);
  EXPECT_TRUE(test::refusal_text(slots.error()).starts_with("503 unavailable ")) << slots.error().message;
  // Registering would be refused if the failed acquisition had left its entry in the in-process
  // registry.
  EXPECT_TRUE(store->running_scripts().register_running_script(7, "s1")) << "the registry entry was removed";
}

TEST(RedisScriptSlotFailures, AFailedGiveBackIsLoggedAndLeftToExpiry) {
  if (!RedisServer::installed()) GTEST_SKIP() << "redis-server is not installed: skipped";
  RedisServer server;
  StoreRig rig;
  auto store = rig.store(server.url());
  auto slots = rig.run(acquire_script_slots(30s, store, "s1", 7, 3, 3, 10));
  ASSERT_TRUE(slots);
  server.shutdown_nosave();
  // Capturing starts after the acquisition and the shutdown, so the events come from the release
  // onwards.
  core::trace::test::CaptureEvents capture;
  // The events are searched afresh on each call, which lets the wait below poll for a warning that
  // arrives later.
  const auto warnings = [&] {
    std::vector<core::trace::test::CapturedEvent> found;
    for (auto& e : capture.events())
      if (e.message == "freeing a Workbench script's slots failed; they expire on their own") found.push_back(e);
    return found;
  };
  slots->release();
  EXPECT_TRUE(store->running_scripts().register_running_script(7, "s1")) << "the tab is free at once";
  rig.run_until([&] { return !warnings().empty(); });
  const auto logged = warnings();
  ASSERT_EQ(logged.size(), 1u) << "one warning, with the first failure";
  EXPECT_EQ(logged[0].level, core::trace::Level::Warn);
  EXPECT_EQ(logged[0].target, "tabrix_api::query::store");
  // Names and values are matched by position: values[0] is the tenant, values[1] the session and
  // values[2] the error, whose wording is left open.
  EXPECT_EQ(logged[0].fields, (std::vector<std::string>{"tenant", "session", "error"}));
  EXPECT_EQ(std::get<std::uint64_t>(logged[0].values[0]), 7u);
  EXPECT_EQ(std::get<std::string>(logged[0].values[1]), "s1");
  EXPECT_FALSE(std::get<std::string>(logged[0].values[2]).empty());
}

}  // namespace
}  // namespace tabrix::api
