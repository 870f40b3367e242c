#include "ws/heartbeat.hpp"

#include <gtest/gtest.h>

#include "tabrix-engine/facade.hpp"
#include "ws/command_world.hpp"

namespace tabrix::api::ws::heartbeat_test {
namespace {

using namespace test;

class Heartbeat : public test::CommandWorld {
 protected:
  server::HeartbeatAck beat(TestSocket& client) {
    (void)client.messages();
    send(client, msg<ClientTag::Heartbeat>(false));
    const auto answer = client.messages();
    EXPECT_EQ(answer.size(), 1u);
    const auto* ack = answer.empty() ? nullptr : std::get_if<server::HeartbeatAck>(&answer.back());
    EXPECT_NE(ack, nullptr);
    return ack ? *ack : server::HeartbeatAck{};
  }
  DatasetVersionRef generation_of(std::uint64_t workspace, std::uint64_t dataset) {
    auto current = run(engine::dataset_current_generation(*state.engine, workspace, dataset));
    EXPECT_TRUE(current) << current.error().to_string();
    return {workspace, dataset, current ? current->generation : 0, current ? current->manifest_version : 0};
  }

  TestSocket& ann = sockets.open("conn-a", signed_in(person(10, AccountRole::Editor), "Ann"));
};

TEST_F(Heartbeat, FollowingNothingAnswersEmptyListsAndPublishesNothing) {
  EXPECT_EQ(beat(ann), server::HeartbeatAck{});
  EXPECT_TRUE(take_published().empty());
}

// Reports in ascending (workspace, id) order whatever the subscription order; a dataset followed
// through a report is listed because an allowed report of its workspace vouches for it.
TEST_F(Heartbeat, ListsVersionsInOrderAndRenewsPresence) {
  core::Principal both = signed_in(person(10, AccountRole::Editor), "Ann");
  both.memberships.push_back(core::Membership{kHighest, AccountRole::Editor, std::nullopt, false, std::nullopt});
  TestSocket& a = sockets.open("conn-b", both);
  send(a, subscribe_to(1, {20}, kHighest));
  send(a, subscribe_to(1, {20}, kNearest));
  (void)take_published();
  const server::HeartbeatAck ack = beat(a);
  EXPECT_EQ(ack.reports, (std::vector<ReportVersionRef>{{kNearest, 1, 1}, {kHighest, 1, 1}}));
  EXPECT_EQ(ack.datasets, (std::vector<DatasetVersionRef>{generation_of(kNearest, 20), generation_of(kHighest, 20)}));
  EXPECT_EQ(take_published(),
            (std::vector<core::BusMsg>{
                core::bus::Presence{kNearest, 1, "conn-b", core::PresenceEntry{10, "Ann", "dash", 0}},
                core::bus::Presence{kHighest, 1, "conn-b", core::PresenceEntry{10, "Ann", "dash", 0}}}));
}

TEST_F(Heartbeat, LeavesOutWhatCanNoLongerBeSeenButKeepsFollowingIt) {
  send(ann, subscribe_to(1, {20, 26}));
  // Dataset 26 is also followed directly.
  send(ann, msg<ClientTag::SubscribeDataset>(DatasetRef{26, kNearest}));
  ASSERT_EQ(ann.state([](const SocketState& s) { return s.direct_datasets.size(); }), 1u);
  EXPECT_EQ(beat(ann).datasets, (std::vector<DatasetVersionRef>{generation_of(kNearest, 20),
                                                               generation_of(kNearest, 26)}));

  // Report 1 deleted: it and the datasets it vouched for leave the answer; the directly followed
  // dataset stays while its own decision allows it (report 14's stored manifest uses it).
  delete_report(kNearest, 1);
  clock->advance(std::chrono::seconds(2));  // past the report state cache
  const server::HeartbeatAck ack = beat(ann);
  EXPECT_TRUE(ack.reports.empty());
  EXPECT_EQ(ack.datasets, (std::vector<DatasetVersionRef>{generation_of(kNearest, 26)}));
  EXPECT_EQ(ann.state([](const SocketState& s) { return s.followed_reports.size(); }), 1u) << "still followed";
}

// The report a socket follows in the workspace vouches only for datasets followed through
// reports: one followed directly needs its own decision, and drops out when that refuses.
TEST_F(Heartbeat, ADirectlyFollowedDatasetNeedsItsOwnAccess) {
  send(ann, subscribe_to(1, {20}));
  send(ann, msg<ClientTag::SubscribeDataset>(DatasetRef{26, kNearest}));
  ASSERT_EQ(beat(ann).datasets.size(), 2u);

  // Report 14, the only report Ann may open that uses dataset 26, loses her grant.
  core::Catalog catalog = access_test::fixture_document<core::Catalog>("catalog.json");
  catalog.grant_rule = core::GrantRule::Nearest;
  catalog.reports.at(14).grants.clear();
  must(engine::test::store_catalog(*state.engine, kNearest, catalog));
  clock->advance(state.settings->access_cache_ttl + std::chrono::seconds(1));
  const server::HeartbeatAck ack = beat(ann);
  EXPECT_EQ(ack.reports, (std::vector<ReportVersionRef>{{kNearest, 1, 1}}));
  EXPECT_EQ(ack.datasets, (std::vector<DatasetVersionRef>{generation_of(kNearest, 20)}));
  EXPECT_EQ(ann.state([](const SocketState& s) { return s.direct_datasets.size(); }), 1u) << "still followed";
}

TEST_F(Heartbeat, CurrentReportVersionCachesWhatItRead) {
  auto first = run(current_report_version(*state.engine, kNearest, 1));
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(*first, 1u);
  EXPECT_EQ(engine::report_ttl_cache_get(*state.engine, kNearest, 1), (engine::ReportState{true, 1}));
  auto never = run(current_report_version(*state.engine, kNearest, 99));
  ASSERT_TRUE(never);
  EXPECT_EQ(*never, std::nullopt);
}

}  // namespace
}  // namespace tabrix::api::ws::heartbeat_test
