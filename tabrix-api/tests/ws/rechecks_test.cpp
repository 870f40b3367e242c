// Access re-checks over the access fixture's workspace: a lost report revokes and closes, a lost
// direct dataset is unfollowed with the socket left open, a decision that fails for another reason
// keeps the item and logs, and sockets that are not selected are never touched.
#include "ws/rechecks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "access/access_fixture.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-testing/trace_capture.hpp"
#include "ws/ws_rig.hpp"

namespace tabrix::api::ws::rechecks_test {
namespace {

using access_test::kNearest;
using core::AccountRole;
using core::trace::test::CaptureEvents;
using test::SocketRig;

struct RecheckRig : access_test::AccessFixture {
  SocketRig sockets;

  void recheck() {
    recheck_followed_reports(*sockets.hub, state, kNearest, io.get_executor());
    recheck_followed_datasets(*sockets.hub, state, kNearest, io.get_executor());
    io.restart();
    io.run();
  }
};

const core::Principal kViewer = access_test::person(10, AccountRole::Viewer);

TEST(ReportRecheck, OnlyTheLostReportIsRevokedThenTheSocketIsClosed) {
  RecheckRig rig;
  // Report 1 stays granted to the viewer; the grant on report 5 ends now.
  auto& losing = rig.sockets.open("l", kViewer);
  rig.sockets.follow_report(losing, kNearest, 1);
  rig.sockets.follow_report(losing, kNearest, 5);
  auto& keeping = rig.sockets.open("k", kViewer);
  rig.sockets.follow_report(keeping, kNearest, 1);
  auto& anonymous = rig.sockets.open("a");
  rig.sockets.follow_report(anonymous, kNearest, 5);
  auto& elsewhere = rig.sockets.open("e", kViewer);
  rig.sockets.follow_report(elsewhere, access_test::kHighest, 5);
  rig.recheck();
  EXPECT_EQ(losing.texts(),
            (std::vector<std::string>{R"({"accessRevoked":{"ownerId":7,"reportId":5}})", "close: access revoked"}));
  for (auto* s : {&keeping, &anonymous, &elsewhere}) EXPECT_TRUE(s->items().empty());
  EXPECT_EQ(losing.state([](const SocketState& s) { return s.followed_reports.size(); }), 2u)
      << "the session ends with the close; the state is left as it was";
}

TEST(ReportRecheck, ADecisionThatFailsOtherwiseKeepsTheReportAndLogs) {
  RecheckRig rig;
  constexpr std::uint64_t kBroken = 60;
  ASSERT_TRUE(rig.run(rig.state.engine->store().put_object(engine::catalog_path(kBroken), "{")));
  auto& socket = rig.sockets.open("s", access_test::person(10, AccountRole::Viewer, kBroken));
  rig.sockets.follow_report(socket, kBroken, 1);
  CaptureEvents capture;
  recheck_followed_reports(*rig.sockets.hub, rig.state, kBroken, rig.io.get_executor());
  rig.io.restart();
  rig.io.run();
  EXPECT_TRUE(socket.items().empty());
  std::vector<core::trace::test::CapturedEvent> warnings;
  for (const auto& e : capture.events())
    if (e.message == "followed report access re-check failed") warnings.push_back(e);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, core::trace::Level::Warn);
  EXPECT_EQ(warnings[0].fields, (std::vector<std::string>{"error", "report"}));
  EXPECT_EQ(std::get<std::string>(warnings[0].values[0]).substr(0, 4), "500 ");
  EXPECT_EQ(warnings[0].values[1], (std::variant<std::uint64_t, std::string>(std::uint64_t{1})));
}

TEST(DatasetRecheck, ALostDirectDatasetIsUnfollowedAndTheSocketStaysOpen) {
  RecheckRig rig;
  // Dataset 20 reaches the viewer through a report; 28 reaches it through none.
  auto& socket = rig.sockets.open("s", kViewer);
  rig.sockets.follow_dataset(socket, kNearest, 20, FollowedDataset{});
  rig.sockets.follow_dataset(socket, kNearest, 28, FollowedDataset{});
  auto& through_report = rig.sockets.open("r", kViewer);
  rig.sockets.follow_dataset(through_report, kNearest, 28, FollowedDataset{}, false);
  rig.recheck();
  EXPECT_EQ(socket.texts(), std::vector<std::string>{R"({"datasetAccessRevoked":{"ownerId":7,"datasetId":28}})"});
  const auto kept = socket.state([](const SocketState& s) {
    return std::tuple{s.direct_datasets, s.followed_datasets, s.dataset_views.size()};
  });
  EXPECT_EQ(std::get<0>(kept), (std::set<ItemKey>{{kNearest, 20}}));
  EXPECT_EQ(std::get<1>(kept), (std::set<ItemKey>{{kNearest, 20}}));
  EXPECT_EQ(std::get<2>(kept), 1u);
  EXPECT_TRUE(through_report.items().empty());
  // The lost dataset's events no longer reach it; the kept one's still do.
  const auto followers = rig.sockets.hub->dataset_followers(kNearest, 28);
  ASSERT_EQ(followers.size(), 1u);
  EXPECT_EQ(followers[0]->connection_id(), "r");
  EXPECT_EQ(rig.sockets.hub->dataset_followers(kNearest, 20).size(), 1u);
}

}  // namespace
}  // namespace tabrix::api::ws::rechecks_test
