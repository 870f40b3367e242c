// A group's member change over real HTTP as a reader's socket hears it: `rowAccessChanged` for
// every live dataset whose row access names the group and for each dataset connected from one,
// and nothing for a change that touches no row access (a rename, a member change that changes
// nothing, a group no rule names).
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "routes/route_world.hpp"
#include "routes/world_background.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-testing/stored_datasets.hpp"
#include "tabrix-testing/ws_client.hpp"

namespace tabrix::api::group_sockets_test {
namespace {

using core::AccountRole;
using test::Headers;
using test::RouteWorld;
using test::Seed;
using test::route_answers::shown;

constexpr std::uint64_t kReader = 30;

engine::RowAccessInput rules_for(std::uint64_t group) {
  engine::RowAccessInput input;
  input.enabled = true;
  input.field_names = {"Region"};
  input.groups[group] = core::RowAccessEntry{{"Region", {"North"}}};
  return input;
}

/// The next `rowAccessChanged` the socket receives, past every other message; "timed out" when none
/// comes within the client's bounded read.
std::string next_row_access(core::test::SocketClient& client) {
  for (;;) {
    const core::test::Frame frame = client.next();
    if (frame.timed_out || frame.closed || frame.is("rowAccessChanged")) return frame.shown();
  }
}

TEST(GroupSockets, AMemberChangeReachesFollowersOfTheGroupsDatasetsAndTheirConnectedOnesOnly) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  RouteWorld world;
  Seed seed(world);
  // The reader is in every group, so each rule restricts what the reader's socket sees.
  const std::uint64_t sales = seed.group("Sales", {kReader});
  const std::uint64_t stock_team = seed.group("Stock team", {kReader});
  const std::uint64_t unnamed = seed.group("Unnamed", {kReader});
  const std::uint64_t named = seed.dataset("Named", {"Region:text"});
  const std::uint64_t connected = seed.dataset("Connected", {"Region:text"});
  const std::uint64_t stock = seed.dataset("Stock", {"Region:text"});
  seed.row_access(named, rules_for(sales));
  seed.row_access(stock, rules_for(stock_team));
  seed.catalog([&](core::Catalog& c) {
    c.connections[1] = engine::test::connection_summary(1, named, connected, core::ConnectionKind::OneToMany,
                                                        {{"Region", "Region"}});
  });
  const std::uint64_t report = seed.report("Board", {named, connected, stock});
  seed.grant_report(report, kReader, core::AccessLevel::View);

  const auto announced = [&](std::uint64_t dataset) {
    auto manifest = world.run(engine::current_manifest(*world.state.engine, 7, dataset, std::nullopt));
    EXPECT_TRUE(manifest) << manifest.error().to_string();
    return R"({"rowAccessChanged":{"ownerId":7,"datasetId":)" + std::to_string(dataset) + R"(,"generation":)" +
           std::to_string(manifest ? manifest->generation : 0) + R"(,"manifestVersion":)" +
           std::to_string(manifest ? manifest->version : 0) + "}}";
  };
  const Headers owner = world.person(1, {test::member_of(7, AccountRole::Owner, false)});
  const auto change = [&](const char* method, std::uint64_t group, std::uint64_t user) {
    return shown(world.http(method, "/v1/groups/" + std::to_string(group) + "/members/" + std::to_string(user) +
                                        "?owner=7",
                            owner));
  };
  const auto member_answer = [](std::uint64_t group, std::uint64_t user, const char* key, bool changed) {
    return "200 {\"groupId\":" + std::to_string(group) + ",\"userId\":" + std::to_string(user) + ",\"" + key +
           "\":" + (changed ? "true" : "false") + "}";
  };

  test::WorldBackground background(world);
  core::test::SocketClient socket;
  ASSERT_TRUE(socket.open(world.port(), "/v1/ws",
                          world.person(kReader, {test::member_of(7, AccountRole::Viewer, false)})));
  ASSERT_TRUE(socket.next().is("authenticated"));
  for (const std::uint64_t dataset : {named, connected, stock})
    socket.send_text(R"({"subscribeDataset":{"datasetId":)" + std::to_string(dataset) + R"(,"ownerId":7}})");
  // The socket takes its messages one at a time: the answer to this one follows the subscriptions,
  // and a refused subscription would have answered first.
  socket.expect_open();

  ASSERT_EQ(change("PUT", sales, 31), member_answer(sales, 31, "added", true));
  EXPECT_EQ(next_row_access(socket), announced(named));
  EXPECT_EQ(next_row_access(socket), announced(connected));
  ASSERT_EQ(change("DELETE", sales, 31), member_answer(sales, 31, "removed", true));
  EXPECT_EQ(next_row_access(socket), announced(named));
  EXPECT_EQ(next_row_access(socket), announced(connected));

  // None of these touches row access; the last change, of the group the stock rules name, is the
  // first the socket hears of after them.
  ASSERT_EQ(shown(world.http("PUT", "/v1/groups/" + std::to_string(sales) + "?owner=7", test::with_json(owner),
                             R"({"name":"Sales North"})"))
                .substr(0, 4),
            "200 ");
  ASSERT_EQ(change("PUT", sales, kReader), member_answer(sales, kReader, "added", false));
  ASSERT_EQ(change("DELETE", sales, 32), member_answer(sales, 32, "removed", false));
  ASSERT_EQ(change("PUT", unnamed, 31), member_answer(unnamed, 31, "added", true));
  ASSERT_EQ(change("PUT", stock_team, 31), member_answer(stock_team, 31, "added", true));
  EXPECT_EQ(next_row_access(socket), announced(stock));
}

}  // namespace
}  // namespace tabrix::api::group_sockets_test
