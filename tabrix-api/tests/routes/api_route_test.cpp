// The registration every area's routes go through: the routes the API mounts, a route registered
// twice stopping the process, and the answer of an operation.
#include "tabrix-api/routes/api_route.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "routes/api_routes_world.hpp"
#include "tabrix-api/routes/api_routes.hpp"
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
  const std::vector<RouteKey> expected = {
      {Method::Get, "/connections"},
      {Method::Get, "/datasets"},
      {Method::Get, "/datasets/{id}"},
      {Method::Get, "/datasets/{id}/distinct"},
      {Method::Get, "/datasets/{id}/export"},
      {Method::Get, "/datasets/{id}/history"},
      {Method::Get, "/datasets/{id}/indexes"},
      {Method::Get, "/datasets/{id}/live-access"},
      {Method::Get, "/datasets/{id}/manifest"},
      {Method::Get, "/datasets/{id}/profile"},
      {Method::Get, "/datasets/{id}/query-editors"},
      {Method::Get, "/datasets/{id}/records"},
      {Method::Get, "/datasets/{id}/refresh"},
      {Method::Get, "/datasets/{id}/row-access"},
      {Method::Get, "/datasets/{id}/snapshots"},
      {Method::Get, "/datasets/{id}/writeback/audit"},
      {Method::Get, "/desktop/connections"},
      {Method::Get, "/desktop/connections/{id}/approvals"},
      {Method::Get, "/favorites"},
      {Method::Get, "/folders/{id}/permissions"},
      {Method::Get, "/groups"},
      {Method::Get, "/permissions"},
      {Method::Get, "/query/catalog"},
      {Method::Get, "/query/sessions/{id}/temps"},
      {Method::Get, "/replay-queries"},
      {Method::Get, "/replay-queries/{id}"},
      {Method::Get, "/reports"},
      {Method::Get, "/reports/{id}"},
      {Method::Get, "/reports/{id}/export"},
      {Method::Get, "/reports/{id}/link"},
      {Method::Get, "/reports/{id}/link/recipients"},
      {Method::Get, "/reports/{id}/meta"},
      {Method::Get, "/reports/{id}/permissions"},
      {Method::Get, "/reports/{id}/saved-versions"},
      {Method::Get, "/reports/{id}/saved-versions/{vid}"},
      {Method::Get, "/reports/{id}/versions"},
      {Method::Get, "/reports/{id}/versions/{version}"},
      {Method::Get, "/reports/{id}/{report}"},
      {Method::Get, "/runs"},
      {Method::Get, "/saved-queries"},
      {Method::Get, "/saved-queries/{id}"},
      {Method::Get, "/summary-calculations"},
      {Method::Get, "/workspace"},
      {Method::Get, "/ws"},
      {Method::Get, "/zororuds"},
      {Method::Get, "/zororuds/{id}"},
      {Method::Get, "/zororuds/{id}/answer.md"},
      {Method::Post, "/datasets/{id}/copy"},
      {Method::Post, "/datasets/{id}/commit"},
      {Method::Post, "/datasets/{id}/import"},
      {Method::Post, "/datasets/{id}/row-access/count"},
      {Method::Post, "/datasets/{id}/writeback/audit"},
      {Method::Post, "/datasets/{id}/writeback/run"},
      {Method::Post, "/query"},
      {Method::Post, "/query-datasets"},
      {Method::Post, "/query-datasets/{id}/refresh"},
      {Method::Post, "/query-datasets/{id}/take-over"},
      {Method::Post, "/query/sessions"},
      {Method::Post, "/query/sessions/{id}/cancel"},
      {Method::Post, "/query/sessions/{id}/closing"},
      {Method::Post, "/query/sessions/{id}/ping"},
      {Method::Post, "/reports/import"},
      {Method::Post, "/reports/{id}/link/recipients"},
      {Method::Post, "/reports/{id}/link/reset"},
      {Method::Post, "/reports/{id}/lock"},
      {Method::Post, "/reports/{id}/saved-versions"},
      {Method::Post, "/reports/{id}/versions/{version}/restore"},
      {Method::Post, "/support-copies"},
      {Method::Post, "/session"},
      {Method::Put, "/connections/{id}"},
      {Method::Put, "/datasets/{id}"},
      {Method::Put, "/datasets/{id}/ask"},
      {Method::Put, "/datasets/{id}/binding"},
      {Method::Put, "/datasets/{id}/display"},
      {Method::Put, "/datasets/{id}/folder"},
      {Method::Put, "/datasets/{id}/indexes"},
      {Method::Put, "/datasets/{id}/keep"},
      {Method::Put, "/datasets/{id}/query-editors"},
      {Method::Put, "/datasets/{id}/replay"},
      {Method::Put, "/datasets/{id}/row-access"},
      {Method::Put, "/datasets/{id}/row-access/values"},
      {Method::Put, "/datasets/{id}/rows-policy"},
      {Method::Put, "/datasets/{id}/writeback"},
      {Method::Put, "/datasets/{id}/writeback/external"},
      {Method::Put, "/desktop/connections/{id}"},
      {Method::Put, "/desktop/connections/{id}/approvals"},
      {Method::Put, "/favorites/order"},
      {Method::Put, "/favorites/{tenant}/{report}"},
      {Method::Put, "/folders/{id}"},
      {Method::Put, "/folders/{id}/group-permissions/{group}"},
      {Method::Put, "/folders/{id}/permissions/{grantee}"},
      {Method::Put, "/groups/{id}"},
      {Method::Put, "/groups/{id}/members/{user}"},
      {Method::Put, "/query-datasets/{id}"},
      {Method::Put, "/reports/{id}"},
      {Method::Put, "/reports/{id}/embed"},
      {Method::Put, "/reports/{id}/group-permissions/{group}"},
      {Method::Put, "/reports/{id}/keep"},
      {Method::Put, "/reports/{id}/link/expiry"},
      {Method::Put, "/reports/{id}/link/recipients/{tag}"},
      {Method::Put, "/reports/{id}/live-share/{dataset}"},
      {Method::Put, "/reports/{id}/meta"},
      {Method::Put, "/reports/{id}/permissions/{grantee}"},
      {Method::Put, "/reports/{id}/public"},
      {Method::Put, "/saved-queries/{id}"},
      {Method::Put, "/summary-calculations/{id}"},
      {Method::Put, "/workspace/grant-rule"},
      {Method::Patch, "/zororuds/{id}"},
      {Method::Delete, "/connections/{id}"},
      {Method::Delete, "/datasets/{id}"},
      {Method::Delete, "/datasets/{id}/snapshots/{key}"},
      {Method::Delete, "/desktop/connections/{id}"},
      {Method::Delete, "/favorites/{tenant}/{report}"},
      {Method::Delete, "/folders/{id}"},
      {Method::Delete, "/folders/{id}/group-permissions/{group}"},
      {Method::Delete, "/folders/{id}/permissions/{grantee}"},
      {Method::Delete, "/groups/{id}"},
      {Method::Delete, "/groups/{id}/members/{user}"},
      {Method::Delete, "/permissions/{grantee}"},
      {Method::Delete, "/query/sessions/{id}"},
      {Method::Delete, "/replay-queries/{id}"},
      {Method::Delete, "/reports/{id}"},
      {Method::Delete, "/reports/{id}/group-permissions/{group}"},
      {Method::Delete, "/reports/{id}/link/recipients/{tag}"},
      {Method::Delete, "/reports/{id}/lock"},
      {Method::Delete, "/reports/{id}/permissions/{grantee}"},
      {Method::Delete, "/reports/{id}/saved-versions/{vid}"},
      {Method::Delete, "/saved-queries/{id}"},
      {Method::Delete, "/session"},
      {Method::Delete, "/summary-calculations/{id}"},
  };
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
