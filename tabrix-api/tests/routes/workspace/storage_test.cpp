// GET "/v1/storage" over real HTTP, whole bodies: the server keeps no limit, so a workspace is
// "unlimited" whatever it stores, its datasets marked deleted left out and an empty one at 0; the
// route under a limit of 1,000 bytes (899 "ok", 900 and 1,000 "near", 1,001 "over", a grace of
// 100); a caller naming a workspace it does not belong to refused before the catalog is read; and
// the answer's members for limits whose tenth rounds down.
#include "routes/workspace/storage.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "routes/route_world.hpp"
#include "tabrix-api/credentials/request_credentials.hpp"
#include "tabrix-api/routes/api_routes.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/workspace/catalog.hpp"

namespace tabrix::api::storage_test {
namespace {

using core::AccountRole;
using test::RouteWorld;
using test::Seed;
using test::member_of;
using test::route_answers::shown;

/// Stores datasets of `sizes` bytes in workspace 7's catalog, the last `deleted` of them marked
/// deleted, in place of every dataset it held.
void store_sizes(RouteWorld& world, std::vector<std::uint64_t> sizes, std::size_t deleted = 0) {
  // Ids count up from 1 in the order of `sizes`. Clearing first lets a test call this repeatedly
  // without sizes from an earlier call adding to the sum.
  Seed(world).catalog([&](core::Catalog& c) {
    c.datasets.clear();
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      core::DatasetSummary summary;
      summary.dataset_id = i + 1;
      summary.name = "D" + std::to_string(i + 1);
      summary.stored_bytes = sizes[i];
      // Marks the tail of the list: with three sizes and `deleted` 1, only index 2 reaches 3. With
      // `deleted` 0 no index gets there.
      summary.deleted = i + deleted >= sizes.size();
      c.datasets.emplace(summary.dataset_id, summary);
    }
  });
}

/// The world's application with GET "/storage" finding `limit` for every workspace.
void limit_storage(RouteWorld& world, std::optional<std::uint64_t> limit) {
  // Takes the application's own handlers and swaps a single one, so requests still pass through
  // the same routing and credential checks.
  RouteHandlers handlers = api_route_handlers(world.state);
  const ApiState state = world.state;
  // `state` and `limit` are captured by value because the handler outlives this function.
  handlers[RouteKey{Method::Get, "/storage"}] = [state, limit](RouteRequest& request) {
    return storage_route(state, request,
                         [limit](const ApiState&, const core::Principal&, std::uint64_t) { return limit; });
  };
  auto built = build_app({state.settings, world.desktop, std::move(handlers), state.trust, world.engine_clock,
                          std::make_shared<TrustReloadThrottle>(world.platform_clock), state.bus, state.engine});
  // A failed ASSERT leaves only this helper; the calling test runs on with the application it had.
  ASSERT_TRUE(built) << built.error();
  world.app = *built;
}

// An empty `query` leaves out the owner, and the caller's own workspace is then meant.
std::string storage(RouteWorld& world, const test::Headers& headers = RouteWorld::launch_key(),
                    const std::string& query = "?owner=7") {
  return shown(world.http("GET", "/v1/storage" + query, headers));
}

TEST(StorageRoute, WithoutALimitAWorkspaceIsUnlimitedAndOnlyItsDatasetsNotDeletedCount) {
  RouteWorld world;
  EXPECT_EQ(storage(world), R"(200 {"usedBytes":0,"limitBytes":null,"graceBytes":null,"state":"unlimited"})");
  // 400 + 250 = 650; the 7000 bytes belong to the dataset marked deleted.
  store_sizes(world, {400, 250, 7000}, 1);
  EXPECT_EQ(storage(world), R"(200 {"usedBytes":650,"limitBytes":null,"graceBytes":null,"state":"unlimited"})");
  EXPECT_EQ(storage(world, RouteWorld::launch_key(), ""),
            R"(200 {"usedBytes":650,"limitBytes":null,"graceBytes":null,"state":"unlimited"})")
      << "the launch key's own workspace";
  // Plain 64-bit addition would wrap here: the largest value plus 5 comes out as 4.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  store_sizes(world, {kMax, 5});
  EXPECT_EQ(storage(world),
            R"(200 {"usedBytes":18446744073709551615,"limitBytes":null,"graceBytes":null,"state":"unlimited"})")
      << "the sum stops at the largest count";
}

// The grace is 1000 / 10 = 100, so "near" runs from 900 to 1000 inclusive and "over" starts at
// 1001.
TEST(StorageRoute, UnderALimitOfAThousandBytesTheStateMovesAtNineHundredAndPastAThousand) {
  RouteWorld world;
  limit_storage(world, 1000);
  // Some totals are split over two datasets, 450 + 450 and 1000 + 1, so the state must follow the
  // sum and not the largest dataset.
  const struct {
    std::vector<std::uint64_t> sizes;
    std::string state;
  } cases[] = {
      {{}, "ok"}, {{899}, "ok"}, {{450, 450}, "near"}, {{1000}, "near"}, {{1001}, "over"}, {{1000, 1}, "over"},
  };
  for (const auto& c : cases) {
    store_sizes(world, c.sizes);
    std::uint64_t used = 0;
    for (const std::uint64_t size : c.sizes) used += size;
    EXPECT_EQ(storage(world), "200 {\"usedBytes\":" + std::to_string(used) +
                                  R"(,"limitBytes":1000,"graceBytes":100,"state":")" + c.state + "\"}")
        << used;
  }
  // The 5000 bytes marked deleted stay out under a limit too: 1001 is reported, not 6001.
  store_sizes(world, {1001, 5000}, 1);
  EXPECT_EQ(storage(world), R"(200 {"usedBytes":1001,"limitBytes":1000,"graceBytes":100,"state":"over"})");
}

TEST(StorageRoute, ACallerOutsideTheWorkspaceIsRefusedBeforeTheCatalogIsRead) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  RouteWorld world;
  store_sizes(world, {10, 20});
  const test::Headers outsider = world.person(27, {member_of(8, AccountRole::Owner)});
  // Counted after the seeding and the minting, so a difference could come only from the refused
  // request.
  const int reads = world.reads();
  EXPECT_EQ(storage(world, outsider), R"(403 {"error":"forbidden","message":"not a member of this tenant"})");
  EXPECT_EQ(world.reads(), reads);
  // The same outsider gets 400 here and not 403: the query is parsed before membership is checked,
  // and the answer is plain text instead of the JSON error.
  EXPECT_EQ(storage(world, outsider, "?owner=7&owner=7"),
            "400 Failed to deserialize query string: duplicate field `owner`");
  EXPECT_EQ(storage(world, outsider, ""),
            R"(200 {"usedBytes":0,"limitBytes":null,"graceBytes":null,"state":"unlimited"})")
      << "its own workspace 8";
  // Unlike the group routes, a guest may read this one; 10 + 20 = 30 bytes are reported to the
  // three roles alike.
  for (const AccountRole role : {AccountRole::Guest, AccountRole::Viewer, AccountRole::Editor})
    EXPECT_EQ(storage(world, world.person(30, {member_of(7, role)})),
              R"(200 {"usedBytes":30,"limitBytes":null,"graceBytes":null,"state":"unlimited"})");
}

// Calls the summary directly, without a server, for limits that do not divide by ten.
TEST(StorageSummary, GraceIsATenthOfTheLimitRoundedDown) {
  // For 15 the grace is 1, so 14 is already "near". For 9 it is 0, which leaves "near" to a full
  // 9. With a limit of 0, nothing stored is "near" and not "over", because "over" needs more than
  // the limit.
  const struct {
    std::uint64_t used;
    std::optional<std::uint64_t> limit;
    std::string written;
  } cases[] = {
      {0, 15, R"({"usedBytes":0,"limitBytes":15,"graceBytes":1,"state":"ok"})"},
      {14, 15, R"({"usedBytes":14,"limitBytes":15,"graceBytes":1,"state":"near"})"},
      {3, 9, R"({"usedBytes":3,"limitBytes":9,"graceBytes":0,"state":"ok"})"},
      {0, 0, R"({"usedBytes":0,"limitBytes":0,"graceBytes":0,"state":"near"})"},
      {5, std::nullopt, R"({"usedBytes":5,"limitBytes":null,"graceBytes":null,"state":"unlimited"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::json::to_compact(storage_summary(c.used, c.limit)), c.written);
}

}  // namespace
}  // namespace tabrix::api::storage_test
