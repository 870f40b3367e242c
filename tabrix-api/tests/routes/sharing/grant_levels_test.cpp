// Who may grant which level, over real HTTP: each kind of caller against the four levels on a
// report's person and group grants, on a report that takes its access from its folder, and on the
// folder's person and group grants, each answer exact and each refusal writing nothing. On a
// report the manage rule reads the level the caller holds there, before the role's cap, so an
// editor holding manage may hand it on; on a folder it reads the caller's access, capped.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "routes/route_world.hpp"
#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-core/workspace/membership.hpp"
#include "tabrix-engine/catalog/catalog.hpp"

namespace tabrix::api::grant_levels_test {
namespace {

using core::AccessLevel;
using core::AccountRole;
using test::Headers;
using test::RouteWorld;
using test::Seed;
using test::route_answers::shown;

constexpr std::uint64_t kOwner = 1;
constexpr std::uint64_t kGrantee = 20;
constexpr std::array<std::string_view, 4> kLevels = {"view", "edit", "manage", "admin"};

/// The five places a grant goes, in the order of a row's answers.
enum Target : std::size_t { ReportPerson, ReportGroup, FolderReportPerson, FolderPerson, FolderGroup, kTargets };

struct Caller {
  const char* who;
  Headers headers;
  std::uint64_t user;
  /// The answers for view, edit, manage and admin at each target: "ok" stored; E needs edit on the
  /// item; M manage without manage; A admin for a person; G admin for a group; N not a member.
  std::array<const char*, kTargets> answers;
};

std::string answer_of(std::string_view code) {
  const auto invalid = [](std::string_view message) {
    return fmt::format(R"(400 {{"error":"invalid","message":"{}"}})", message);
  };
  if (code == "E") return R"(403 {"error":"forbidden","message":"needs edit permission"})";
  if (code == "N") return R"(403 {"error":"forbidden","message":"not a member of this tenant"})";
  if (code == "M") return invalid("granting manage needs manage on this item");
  if (code == "A") return invalid("grant view, edit or manage; admin is an account role");
  if (code == "G") return invalid("grant a group view, edit or manage; admin is an account role");
  return {};
}

std::vector<std::string> codes(const char* row) {
  std::istringstream in(row);
  std::vector<std::string> out;
  for (std::string code; in >> code;) out.push_back(code);
  return out;
}

TEST(GrantLevels, EachCallerMayGrantTheLevelsItsRoleAndItsOwnLevelAllowOnReportsAndFolders) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  RouteWorld world;
  Seed seed(world);
  const std::uint64_t folder = seed.folder("Shared");
  const std::uint64_t report = seed.report("Board");
  const std::uint64_t filed = seed.report("Filed", {}, folder);  // no grants of its own
  const std::uint64_t group = seed.group("Sales", {});

  const auto member = [&](std::uint64_t user, AccountRole role) {
    core::Membership membership = test::member_of(7, role, false);
    membership.owner_id = kOwner;
    return world.person(user, {membership});
  };
  const auto holding = [&](std::uint64_t user, AccessLevel level) {
    seed.grant_report(report, user, level);
    seed.grant_folder(folder, user, level);
  };
  holding(40, AccessLevel::Manage);
  holding(41, AccessLevel::Manage);
  holding(42, AccessLevel::Edit);
  holding(43, AccessLevel::Manage);
  holding(44, AccessLevel::Manage);
  holding(45, AccessLevel::Edit);
  holding(46, AccessLevel::Manage);
  holding(49, AccessLevel::Manage);

  //                                  report person       report group        filed report        folder person       folder group
  const Caller callers[] = {
      {"a guest holding manage", member(40, AccountRole::Guest), 40,
       {"E E E E", "E E E E", "E E E E", "E E E E", "E E E E"}},
      {"a viewer holding manage", member(41, AccountRole::Viewer), 41,
       {"E E E E", "E E E E", "E E E E", "E E E E", "E E E E"}},
      {"an editor holding edit", member(42, AccountRole::Editor), 42,
       {"ok ok M A", "ok ok M G", "ok ok M A", "ok ok M A", "ok ok M G"}},
      {"an editor holding manage", member(43, AccountRole::Editor), 43,
       {"ok ok ok A", "ok ok ok G", "ok ok ok A", "ok ok M A", "ok ok M G"}},
      {"an editor through tenants holding manage", world.person(44, {}, {7}), 44,
       {"ok ok ok A", "ok ok ok G", "ok ok ok A", "ok ok M A", "ok ok M G"}},
      {"a manager holding edit", member(45, AccountRole::Manager), 45,
       {"ok ok M A", "ok ok M G", "ok ok M A", "ok ok M A", "ok ok M G"}},
      {"a manager holding manage", member(46, AccountRole::Manager), 46,
       {"ok ok ok A", "ok ok ok G", "ok ok ok A", "ok ok ok A", "ok ok ok G"}},
      {"an admin holding nothing", member(47, AccountRole::Admin), 47,
       {"ok ok ok ok", "ok ok ok G", "ok ok ok ok", "ok ok ok A", "ok ok ok G"}},
      {"the owner", member(kOwner, AccountRole::Owner), kOwner,
       {"ok ok ok ok", "ok ok ok G", "ok ok ok ok", "ok ok ok A", "ok ok ok G"}},
      {"the launch key", RouteWorld::launch_key(), kOwner,
       {"ok ok ok ok", "ok ok ok G", "ok ok ok ok", "ok ok ok A", "ok ok ok G"}},
      {"a member of another workspace holding manage", world.person(49, {test::member_of(8, AccountRole::Owner, false)}),
       49, {"N N N N", "N N N N", "N N N N", "N N N N", "N N N N"}},
  };

  const auto path_of = [&](std::size_t target) {
    switch (target) {
      case ReportPerson: return fmt::format("/reports/{}/permissions/{}", report, kGrantee);
      case ReportGroup: return fmt::format("/reports/{}/group-permissions/{}", report, group);
      case FolderReportPerson: return fmt::format("/reports/{}/permissions/{}", filed, kGrantee);
      case FolderPerson: return fmt::format("/folders/{}/permissions/{}", folder, kGrantee);
      default: return fmt::format("/folders/{}/group-permissions/{}", folder, group);
    }
  };
  const auto stored_grant = [&](std::size_t target) -> std::optional<core::Grant> {
    auto catalog = world.run(engine::load_catalog(*world.state.engine, 7));
    EXPECT_TRUE(catalog) << catalog.error().to_string();
    if (!catalog) return std::nullopt;
    const core::Grants& grants = target == ReportPerson         ? catalog->reports.at(report).grants
                                 : target == ReportGroup        ? catalog->reports.at(report).group_grants
                                 : target == FolderReportPerson ? catalog->reports.at(filed).grants
                                 : target == FolderPerson       ? catalog->folders.at(folder).grants
                                                                : catalog->folders.at(folder).group_grants;
    const auto found = grants.find(target == ReportGroup || target == FolderGroup ? group : kGrantee);
    if (found == grants.end()) return std::nullopt;
    return found->second;
  };

  for (const Caller& caller : callers) {
    for (std::size_t target = 0; target < kTargets; ++target) {
      const std::vector<std::string> row = codes(caller.answers[target]);
      ASSERT_EQ(row.size(), kLevels.size()) << caller.who;
      for (std::size_t level = 0; level < kLevels.size(); ++level) {
        const std::string label = fmt::format("{}: {} at {}", caller.who, kLevels[level], path_of(target));
        const std::optional<std::string> before = world.file("u7/catalog.json");
        const core::test::HttpAnswer answer =
            world.http("PUT", "/v1" + path_of(target) + "?owner=7", test::with_json(caller.headers),
                       fmt::format(R"({{"mode":"{}"}})", kLevels[level]));
        if (row[level] != "ok") {
          EXPECT_EQ(shown(answer), answer_of(row[level])) << label;
          EXPECT_EQ(world.file("u7/catalog.json"), before) << label << ": a refusal writes nothing";
          continue;
        }
        EXPECT_EQ(answer.status, 200) << label << ": " << answer.body;
        const std::optional<core::Grant> stored = stored_grant(target);
        ASSERT_TRUE(stored) << label;
        EXPECT_EQ(core::access_level_text(stored->mode), kLevels[level]) << label;
        EXPECT_EQ(stored->granted_by, caller.user) << label;
      }
    }
  }
}

}  // namespace
}  // namespace tabrix::api::grant_levels_test
