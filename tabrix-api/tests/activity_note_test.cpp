// Noting opened reports and datasets over the application's state on a file store: each item at
// most once an hour by the engine's clock, a report and a dataset of one id apart, one dataset in
// two workspaces apart, and nothing read from the store on the caller's path.
#include "activity_note.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "routes/route_world.hpp"
#include "tabrix-core/json/parse.hpp"

namespace tabrix::api::activity_note_test {
namespace {

using test::RouteWorld;

/// Every item the workspace's activity document holds, as "kind id time; ".
std::string noted(RouteWorld& world, std::uint64_t workspace) {
  const auto stored = world.file("u" + std::to_string(workspace) + "/activity.json");
  if (!stored) return "none";
  auto parsed = core::json::parse_value(*stored);
  std::string out;
  for (const char* kind : {"reports", "datasets"}) {
    const core::json::Value* items = parsed && parsed->if_object() ? parsed->if_object()->find(kind) : nullptr;
    if (items == nullptr || !items->if_object()) continue;
    for (const core::json::Member& item : *items->if_object())
      out += std::string(kind) + " " + item.name.str() + " " + std::string(item.value.if_text().value_or("?")) + "; ";
  }
  return out;
}

TEST(NoteRecentActivity, EachItemIsNotedOnceAnHourInItsWorkspace) {
  RouteWorld world;
  const auto note = [&](std::uint64_t workspace, std::vector<std::uint64_t> reports, std::vector<std::uint64_t> datasets) {
    const int reads = world.reads();
    note_recent_activity(world.io.get_executor(), world.state, workspace, reports, datasets);
    EXPECT_EQ(world.reads(), reads) << "the caller's path reads nothing";
    world.io.restart();
    world.io.run();
  };
  note(7, {5}, {5, 5});
  EXPECT_EQ(noted(world, 7), "reports 5 2030-03-17T17:46:40Z; datasets 5 2030-03-17T17:46:40Z; ");
  const auto first = world.file("u7/activity.json");

  world.engine_clock->advance(std::chrono::seconds(3'599));
  const int before = world.reads();
  note(7, {5}, {5});
  EXPECT_EQ(world.reads(), before) << "nothing due: no task, no store access";
  note(7, {}, {});
  EXPECT_EQ(world.file("u7/activity.json"), first);

  note(8, {}, {5});
  EXPECT_EQ(noted(world, 8), "datasets 5 2030-03-17T18:46:39Z; ");
  note(7, {6}, {});
  EXPECT_EQ(noted(world, 7),
            "reports 5 2030-03-17T17:46:40Z; reports 6 2030-03-17T18:46:39Z; datasets 5 2030-03-17T17:46:40Z; ");

  world.engine_clock->advance(std::chrono::seconds(1));
  note(7, {5, 6}, {5});
  EXPECT_EQ(noted(world, 7),
            "reports 5 2030-03-17T18:46:40Z; reports 6 2030-03-17T18:46:39Z; datasets 5 2030-03-17T18:46:40Z; ");
}

}  // namespace
}  // namespace tabrix::api::activity_note_test
