// What a person may do with a dataset at the moment of asking, over real HTTP: the allowed keys
// and their typed values cut at 1,000 with `truncated`, whether a report binds the dataset (a
// deleted one does not), the refusal of an unknown field, and a person of another workspace
// refused before anything is read. The limits of a row scope on one field are shown on their own.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "routes/datasets/live_access.hpp"
#include "routes/datasets/row_access_world.hpp"
#include "routes/golden_text.hpp"
#include "access/caches.hpp"

namespace tabrix::api::live_access_route_test {
namespace {

using core::AccountRole;
using test::member_of;
using test::RouteWorld;
using test::RowAccessWorld;
using test::Seed;
using test::route_answers::shown;

/// GET live-access of dataset 5 with `query` (after "owner=7").
core::test::HttpAnswer live_access(RowAccessWorld& w, std::string_view query, const test::Headers& who) {
  return w.world.http("GET", fmt::format("/v1/datasets/5/live-access?owner=7{}", query), who, "");
}

/// `count` regions "v0000", "v0001", ...
std::vector<std::string> live_access_regions(std::size_t count) {
  std::vector<std::string> regions;
  for (std::size_t at = 0; at < count; ++at) regions.push_back(fmt::format("v{:04}", at));
  return regions;
}

std::string live_access_texts(const std::vector<std::string>& texts, std::size_t cap) {
  std::string out;
  for (std::size_t at = 0; at < texts.size() && at < cap; ++at) out += fmt::format("{}\"{}\"", at ? "," : "", texts[at]);
  return "[" + out + "]";
}

TEST(LiveAccessRoute, AThousandEntriesAreWholeAndAThousandAndOneAreCutAndTruncated) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  RowAccessWorld w;
  const std::uint64_t report = Seed(w.world).report("Sales report", {5});
  Seed(w.world).grant_report(report, 42, core::AccessLevel::View);
  const test::Headers reader = w.world.person(42, {member_of(7, AccountRole::Viewer)});
  for (const std::size_t count : {std::size_t{2}, std::size_t{1000}, std::size_t{1001}}) {
    engine::RowAccessInput input;
    input.enabled = true;
    input.field_names = {"Region"};
    input.users[42] = {{"Region", live_access_regions(count)}};
    Seed(w.world).row_access(5, input);
    // Saved past the route, so the cached rules are dropped by hand.
    w.world.state.access->forget_row_rules(7, 5);
    const std::vector<std::string> regions = live_access_regions(count);
    const std::string list = live_access_texts(regions, 1000);
    EXPECT_EQ(shown(live_access(w, fmt::format("&field=%20Region%20&reportId={}", report), reader)),
              fmt::format(R"(200 {{"datasetId":5,"canRead":true,"reportBindsDataset":true,"rowScope":)"
                          R"({{"field":"Region","unrestricted":false,"values":{},"keys":{},"truncated":{}}}}})",
                          list, list, count > 1000))
        << count;
    if (count == 2)
      test::expect_golden_answer("dataset_live_access.json",
                                 live_access(w, fmt::format("&field=Region&reportId={}", report), reader));
  }
  // The other field is not limited by the rules; the launch key's owner sees every row.
  EXPECT_EQ(shown(live_access(w, "&field=Amount", reader)),
            R"(200 {"datasetId":5,"canRead":true,"reportBindsDataset":false,"rowScope":)"
            R"({"field":"Amount","unrestricted":true,"values":[],"keys":[],"truncated":false}})");
  EXPECT_EQ(shown(live_access(w, "&field=Region", RouteWorld::launch_key())),
            R"(200 {"datasetId":5,"canRead":true,"reportBindsDataset":false,"rowScope":)"
            R"({"field":"Region","unrestricted":true,"values":[],"keys":[],"truncated":false}})");
}

TEST(LiveAccessRoute, ADeletedReportBindsNothingAndAnUnknownFieldIs400) {
  RowAccessWorld w;
  const std::uint64_t report = Seed(w.world).report("Sales report", {5});
  const std::uint64_t other = Seed(w.world).report("Other report", {});
  const auto binds = [&](std::uint64_t id) {
    return shown(live_access(w, fmt::format("&reportId={}&field=%20%20", id), RouteWorld::launch_key()));
  };
  const auto answer = [](bool bound) {
    return fmt::format(R"(200 {{"datasetId":5,"canRead":true,"reportBindsDataset":{},"rowScope":null}})", bound);
  };
  EXPECT_EQ(binds(report), answer(true));
  EXPECT_EQ(binds(other), answer(false));
  EXPECT_EQ(binds(0), answer(false));
  EXPECT_EQ(binds(999), answer(false));
  Seed(w.world).catalog([&](core::Catalog& c) { c.reports.find(report)->second.deleted = true; });
  w.world.state.access->forget_catalog(7);
  EXPECT_EQ(binds(report), answer(false));
  EXPECT_EQ(shown(live_access(w, "&field=%20x", RouteWorld::launch_key())),
            R"(400 {"error":"invalid","message":"dataset 5 has no field 'x'"})");
}

TEST(LiveAccessRoute, APersonOfAnotherWorkspaceIsRefusedBeforeAnyRead) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  RowAccessWorld w;
  const test::Headers stranger = w.world.person(27, {member_of(8, AccountRole::Owner)});
  const int before = w.world.reads();
  EXPECT_EQ(shown(live_access(w, "&field=Region", stranger)),
            R"(403 {"error":"forbidden","message":"not a member of this tenant"})");
  EXPECT_EQ(w.world.reads(), before);
  // A member without view on the dataset learns the field exists and nothing of its values.
  const test::Headers viewer = w.world.person(43, {member_of(7, AccountRole::Viewer)});
  EXPECT_EQ(shown(live_access(w, "&field=Region", viewer)),
            R"(200 {"datasetId":5,"canRead":false,"reportBindsDataset":false,"rowScope":)"
            R"({"field":"Region","unrestricted":false,"values":[],"keys":[],"truncated":false}})");
}

TEST(LiveAccessLimits, EachKindOfScopeLimitsAFieldAsItLetsRowsBy) {
  using Limits = std::optional<std::vector<std::string>>;
  const core::RowFilter north_south = core::ValueRules{{{{"Region", {"North", "South"}}}, {{{"Region", {"East", "North"}}}}}};
  const struct {
    const char* what;
    core::RowFilter scope;
    Limits limits;
  } cases[] = {
      {"every row", core::AllRows{}, std::nullopt},
      {"no rows", core::NoRows{}, std::vector<std::string>{}},
      {"no rules", core::ValueRules{}, std::vector<std::string>{}},
      {"two rules, first seen order", north_south, std::vector<std::string>{"North", "South", "East"}},
      {"a rule without the field", core::ValueRules{{{{"Region", {"North"}}}, {{{"Amount", {"1"}}}}}}, std::nullopt},
      {"all values", core::ValueRules{{{{"Region", {"*"}}}}}, std::nullopt},
      {"keys of the field", core::KeySet{{"Region"}, {"West", "East"}}, std::vector<std::string>{"East", "West"}},
      {"keys of two fields", core::KeySet{{"Region", "Amount"}, {"a"}}, std::nullopt},
      {"all of: the entries both allow",
       core::AllOf{{north_south, core::AllRows{}, core::KeySet{{"Region"}, {"East", "South", "West"}}}},
       std::vector<std::string>{"South", "East"}},
      {"all of nothing limiting", core::AllOf{{core::AllRows{}}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(field_value_limits(c.scope, "Region"), c.limits) << c.what;
}

}  // namespace
}  // namespace tabrix::api::live_access_route_test
