// The dataset settings routes' rows of the tables across routes, over real HTTP: the gates of
// the display (edit with every row), the folder (edit) and the Ask settings (edit; admin or owner
// once the field policy changes) for every kind of member, with nothing written where they refuse;
// and the documents' lost races: 19 still succeed and 20 answer 409 with nothing written (the
// catalog for the folder, the schema for the display and the Ask settings, whose route reads the
// schema once before its update does).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "routes/datasets/settings_world.hpp"

namespace tabrix::api::dataset_settings_tables_test {
namespace {

using core::AccountRole;
using test::Headers;
using test::member_of;
using test::RouteWorld;
using test::Seed;
using test::SettingsWorld;
using test::route_answers::shown;

constexpr std::uint64_t kGrantedEdit = 40;
constexpr std::uint64_t kGrantedView = 41;

TEST(DatasetSettingsTables, TheGatesAdmitTheirCallersAndRefusalsWriteNothing) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  SettingsWorld w;
  RouteWorld& world = w.world;
  const std::uint64_t report = Seed(world).report("Board", {test::kSettingsSales});
  Seed(world).grant_report(report, kGrantedEdit, core::AccessLevel::Edit);
  Seed(world).grant_report(report, kGrantedView, core::AccessLevel::View);
  const std::string needs_edit = R"(403 {"error":"forbidden","message":"needs edit permission"})";
  const std::string no_report = R"(403 {"error":"forbidden","message":"no permitted report uses this dataset"})";
  const std::string not_member = R"(403 {"error":"forbidden","message":"not a member of this tenant"})";
  const std::string policy =
      R"(403 {"error":"forbidden","message":"only the owner or an admin can choose which fields Ask Quorvia withholds"})";
  struct Case {
    const char* who;
    Headers headers;
    std::string edit;    ///< display, folder and Ask notes; empty: admitted
    std::string policy;  ///< an Ask field policy change
  } cases[] = {
      {"a guest", world.person(20, {member_of(7, AccountRole::Guest)}), no_report, no_report},
      {"a guest granted edit", world.person(kGrantedEdit, {member_of(7, AccountRole::Guest)}), needs_edit, needs_edit},
      {"a viewer", world.person(21, {member_of(7, AccountRole::Viewer)}), no_report, no_report},
      {"a viewer granted view", world.person(kGrantedView, {member_of(7, AccountRole::Viewer)}), needs_edit,
       needs_edit},
      {"a viewer granted edit", world.person(kGrantedEdit, {member_of(7, AccountRole::Viewer)}), needs_edit,
       needs_edit},
      {"an editor", world.person(22, {member_of(7, AccountRole::Editor)}), no_report, no_report},
      {"an editor granted view", world.person(kGrantedView, {member_of(7, AccountRole::Editor)}), needs_edit,
       needs_edit},
      {"an editor granted edit", world.person(kGrantedEdit, {member_of(7, AccountRole::Editor)}), "", policy},
      {"a manager", world.person(23, {member_of(7, AccountRole::Manager)}), no_report, no_report},
      {"a manager granted edit", world.person(kGrantedEdit, {member_of(7, AccountRole::Manager)}), "", policy},
      {"an admin", world.person(24, {member_of(7, AccountRole::Admin)}), "", ""},
      {"an owner", world.person(25, {member_of(7, AccountRole::Owner)}), "", ""},
      {"a member through tenants only", world.person(26, {}, {7}), no_report, no_report},
      {"a member through tenants only granted edit", world.person(kGrantedEdit, {}, {7}), "", policy},
      {"an owner of another workspace", world.person(27, {member_of(8, AccountRole::Owner)}), not_member, not_member},
      {"the launch key", RouteWorld::launch_key(), "", ""},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    ++round;
    struct Call {
      std::string setting;
      std::string body;
      const std::string* refusal;
    } calls[] = {
        {"display", fmt::format(R"({{"columnFormats":{{"Amount":{{"decimals":{}}}}}}})", round % 11), &c.edit},
        {"folder", fmt::format(R"({{"folder":"Round {}"}})", round), &c.edit},
        {"ask", fmt::format(R"({{"notes":{{"rowGrain":"round {}"}}}})", round), &c.edit},
        {"ask", R"({"fieldPolicy":{"Email":"allow"}})", &c.policy},
    };
    for (const Call& call : calls) {
      SCOPED_TRACE(call.setting + " " + call.body);
      const std::string schema = w.schema_text();
      const std::string catalog = w.catalog_text();
      const core::test::HttpAnswer answer = w.put(call.setting, call.body, c.headers);
      if (call.refusal->empty()) {
        EXPECT_EQ(answer.status, 200) << answer.body;
        continue;
      }
      EXPECT_EQ(shown(answer), *call.refusal);
      EXPECT_EQ(w.schema_text(), schema);
      EXPECT_EQ(w.catalog_text(), catalog);
    }
    ASSERT_EQ(shown(w.put("ask", "{}")), "200 {}");
  }
}

TEST(DatasetSettingsTables, NineteenLostRacesStillSucceedAndTwentyAre409WithNothingWritten) {
  SettingsWorld w;
  struct Case {
    std::string setting;
    std::string path;
    std::string first;
    std::string second;
    std::string message;
    std::string member;  ///< the stored schema member it writes; empty: the catalog entry's folder
    int reads_before = 0;  ///< the route's own reads of the document before its update's first
  };
  const std::vector<Case> cases = {
      {"folder", "u7/catalog.json", R"({"folder":"First"})", R"({"folder":"Second"})",
       "concurrent update: catalog for tenant 7", ""},
      {"display", "u7/datasets/5/schema.json", R"({"columnFormats":{"Amount":{"decimals":1}}})",
       R"({"columnFormats":{"Amount":{"decimals":2}}})", "concurrent update: schema of dataset 5", "display"},
      {"ask", "u7/datasets/5/schema.json", R"({"fieldPolicy":{"Email":"allow"}})",
       R"({"fieldPolicy":{"Email":"exclude"}})", "concurrent update: schema of dataset 5", "ask", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    w.world.lose_races(c.path, c.reads_before + 19);
    EXPECT_EQ(w.put(c.setting, c.first).status, 200);
    w.world.racing->races = 0;
    const std::string stored = c.member.empty() ? w.entry().folder.value_or("none") : w.schema_member(c.member);
    w.world.lose_races(c.path, c.reads_before + 20);
    EXPECT_EQ(shown(w.put(c.setting, c.second)), R"(409 {"error":"concurrent","message":")" + c.message + "\"}");
    w.world.racing->races = 0;
    EXPECT_EQ(c.member.empty() ? w.entry().folder.value_or("none") : w.schema_member(c.member), stored);
  }
  EXPECT_EQ(w.entry().folder, "First");
}

}  // namespace
}  // namespace tabrix::api::dataset_settings_tables_test
