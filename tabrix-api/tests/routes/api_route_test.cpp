// The registration every area's routes go through: the routes the API mounts, a route registered
// twice stopping the process, and the answer of an operation.
#include "tabrix-api/routes/api_route.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "routes/api_routes_world.hpp"
#include "tabrix-api/routes/api_routes.hpp"
#include "tabrix-api/routes/route_table.hpp"
#include "tabrix-api/routes/runs.hpp"
#include "tabrix-core/json/value.hpp"

namespace tabrix::api::api_route_test {
namespace {

using boost::asio::awaitable;

awaitable<http::Response> answer_nothing(ApiState, RouteRequest&) { co_return http::empty_response(204); }

TEST(ApiRouteHandlersTest, EveryAreaAddsEachOfItsRoutesOnce) {
  test::ApiRoutesWorld world;
  const RouteHandlers handlers = api_route_handlers(world.state);
  std::vector<RouteKey> mounted;
  for (const auto& [route, handler] : handlers) {
    EXPECT_TRUE(handler) << method_name(route.first) << " " << route.second;
    mounted.push_back(route);
  }
  // Every route of the table has its handler, and no area mounts one the table lacks.
  std::vector<RouteKey> expected;
  for (const RouteSpec& row : route_table()) expected.emplace_back(row.method, std::string(row.path));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(mounted, expected);
  EXPECT_TRUE(build_route_table(handlers, 2u << 20));
}

TEST(ApiRouteHandlersDeathTest, ARouteInOneTableTwiceStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::ApiRoutesWorld world;
  static constexpr ApiRoute kTwice[] = {
      {Method::Post, "/query/sessions/{id}/ping", &answer_nothing},
      {Method::Post, "/query/sessions/{id}/ping", &answer_nothing},
  };
  RouteHandlers handlers;
  EXPECT_DEATH(add_api_routes(handlers, world.state, kTwice), "POST /query/sessions/\\{id\\}/ping is registered twice");
}

TEST(ApiRouteHandlersDeathTest, ARouteThatAnotherAreaAddedStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::ApiRoutesWorld world;
  RouteHandlers handlers;
  add_runs_routes(handlers, world.state);
  EXPECT_DEATH(add_runs_routes(handlers, world.state), "GET /runs is registered twice");
}

TEST(OperationResponseTest, AValueIsACompactJsonAnswerAndARefusalItsErrorBody) {
  core::json::Object object;
  object.push_back_unchecked("b", core::json::Value(std::uint64_t{2}));
  object.push_back_unchecked("a", core::json::Value(std::string_view("x")));
  const http::Response value = operation_response(core::json::Value(std::move(object)));
  EXPECT_EQ(value.status, 200);
  EXPECT_EQ(value.fields.first("content-type"), "application/json");
  EXPECT_EQ(value.body, R"({"b":2,"a":"x"})");

  const http::Response refusal = operation_response(std::unexpected(ApiError{429, "limit", "too many", {}}));
  EXPECT_EQ(refusal.status, 429);
  EXPECT_EQ(refusal.body, R"({"error":"limit","message":"too many"})");
  EXPECT_EQ(refusal.fields.first("retry-after"), "1");
}

}  // namespace
}  // namespace tabrix::api::api_route_test
