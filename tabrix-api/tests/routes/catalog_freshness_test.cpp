// How soon the access checks and the lists see a catalog changed behind their cache: a grant
// removed straight through the engine refuses the next request, a dataset made by PUT
// "/datasets/0" is in the next list, and a grant removed on one replica refuses the next request
// on another that shares its Redis and its store, well within the cache's lifetime.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "query/query_store_rig.hpp"
#include "routes/redis_replicas.hpp"
#include "routes/route_world.hpp"
#include "server/fan_out.hpp"
#include "tabrix-engine/catalog/catalog.hpp"

namespace tabrix::api::catalog_freshness_test {
namespace {

using namespace std::chrono_literals;
using core::AccountRole;
using test::RouteWorld;
using test::Seed;
using test::route_answers::shown;

constexpr std::uint64_t kWorkspace = 7, kViewer = 31;
constexpr std::string_view kOpened = "200";
constexpr std::string_view kRefused =
    R"(403 {"error":"forbidden","message":"no permission on this item"})";

/// Report 1 "Board" over dataset "Sales", which `kViewer` (a viewer of the workspace) may view.
void seed_granted_report(RouteWorld& world) {
  Seed seed(world);
  const std::uint64_t sales = seed.dataset("Sales", {"Region"});
  ASSERT_EQ(seed.report("Board", {sales}), 1u);
  seed.grant_report(1, kViewer, core::AccessLevel::View);
}

/// The viewer's grants on report 1 taken away through `engine` alone, as another writer would.
boost::asio::awaitable<std::expected<void, engine::EngineError>> remove_grant(engine::Engine& engine) {
  co_return co_await engine::update_catalog(engine, kWorkspace, [](core::Catalog& c) -> std::expected<void, engine::EngineError> {
    c.reports.at(1).grants.clear();
    return {};
  });
}

/// The status, and the body of a refusal, of the viewer's opening of report 1.
std::string opening(const core::test::HttpAnswer& answer) {
  return answer.status == 200 ? std::string(kOpened) : shown(answer);
}

TEST(CatalogFreshness, AGrantRemovedThroughTheEngineRefusesTheNextRequest) {
  RouteWorld world;
  seed_granted_report(world);
  const auto viewer = world.person(kViewer, {test::member_of(kWorkspace, AccountRole::Viewer)});
  ASSERT_EQ(opening(world.http("GET", "/v1/reports/1?owner=7", viewer)), kOpened);
  ASSERT_TRUE(world.run(remove_grant(*world.state.engine)));
  EXPECT_EQ(opening(world.http("GET", "/v1/reports/1?owner=7", viewer)), kRefused)
      << "the catalog cached by the first opening still held the grant";
}

TEST(CatalogFreshness, ADatasetMadeByPutIsInTheNextList) {
  RouteWorld world;
  const auto list = [&] { return shown(world.http("GET", "/v1/datasets?owner=7", RouteWorld::launch_key())); };
  const std::string before = list();
  ASSERT_EQ(before.find("Orders"), std::string::npos) << before;
  const auto made = world.http("PUT", "/v1/datasets/0?owner=7",
                               {RouteWorld::launch_key()[0], {"content-type", "application/json"}},
                               R"({"name":"Orders","fields":[{"name":"Region","type":"text"}]})");
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string after = list();
  EXPECT_NE(after.find(R"("name":"Orders")"), std::string::npos) << after;
}

// ---- Two replicas sharing one redis-server and one store

/// A replica whose background tasks run as the server runs them: its engine's events go out on
/// the bus, and what the bus brings reaches its relay.
struct RunningReplica {
  RunningReplica(RouteWorld& world, test::ReplicaRuntime& runtime, const std::string& url)
      : replica(world, runtime, url) {
    start_background(*replica.state, runtime.io.get_executor(), world.platform_clock, stop.get_token());
  }
  ~RunningReplica() { stop.request_stop(); }
  std::stop_source stop;
  test::RedisReplica replica;
};

class CatalogAcrossReplicas : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::SuiteRedis::start(); }
  static void TearDownTestSuite() { test::SuiteRedis::stop(); }
  void SetUp() override {
    if (!test::SuiteRedis::fresh()) GTEST_SKIP() << "redis-server is not installed: skipped";
    seed_granted_report(world);
    a.emplace(world, runtime, test::SuiteRedis::server->url());
    b.emplace(world, runtime, test::SuiteRedis::server->url());
  }
  void TearDown() override {
    a.reset();
    b.reset();
  }
  RouteWorld world;
  test::ReplicaRuntime runtime;
  std::optional<RunningReplica> a;
  std::optional<RunningReplica> b;
};

TEST_F(CatalogAcrossReplicas, AGrantRemovedOnOneReplicaRefusesTheNextRequestOnTheOther) {
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (!(a->replica.state->bus.redis_subscribed() && b->replica.state->bus.redis_subscribed())) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the replicas never subscribed";
    std::this_thread::yield();
  }
  const auto viewer = world.person(kViewer, {test::member_of(kWorkspace, AccountRole::Viewer)});
  ASSERT_EQ(opening(b->replica.http("GET", "/v1/reports/1?owner=7", viewer)), kOpened);
  ASSERT_TRUE(runtime.run(remove_grant(*a->replica.state->engine)));
  // B learns of A's write from the bus alone; until its relay has heard, it may still open.
  std::string answer;
  while ((answer = opening(b->replica.http("GET", "/v1/reports/1?owner=7", viewer))) == kOpened &&
         std::chrono::steady_clock::now() < give_up + 10s)
    std::this_thread::yield();
  EXPECT_EQ(answer, kRefused);
}

}  // namespace
}  // namespace tabrix::api::catalog_freshness_test
