// A dataset's row-access rules and the workspace's groups cut at every file operation: rules saved
// for a person and a group, the group's members changed, another group made and the first one
// removed read as a state of the line (a removal cut after the rules lost the group and before
// the catalog did is the state a repeat completes); the next save is taken from the version read,
// and reads back with the workspace's rules and groups.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "durability_support.hpp"
#include "tabrix-engine/access/group_membership.hpp"
#include "tabrix-engine/row_access/row_access_docs.hpp"
#include "tabrix-engine/access/row_access_rules.hpp"
#include "tabrix-engine/access/groups.hpp"

namespace tabrix::engine::test {
namespace {

constexpr std::uint64_t kRuledDataset = kSalesDataset;
// The first group of a fresh catalog.
constexpr std::uint64_t kTeam = 1;

void prepare_rules(CrashLibrary& library) {
  create_sales(library);
  auto team = library.run(save_group(*library.engine, kTenant, 0, "Team", kEditor));
  ASSERT_TRUE(team) << team.error().to_string();
  ASSERT_EQ(team->group_id, kTeam);
}

std::string shown_rules(const std::map<std::uint64_t, core::RowAccessEntry>& rules) {
  std::string out;
  for (const auto& [who, entry] : rules) {
    out += fmt::format(" {}:", who);
    for (const auto& [field, values] : entry) out += fmt::format("{}={}", field, fmt::join(values, "|"));
  }
  return out.empty() ? " -" : out;
}

std::expected<std::string, std::string> observe_rules(CrashLibrary& library) {
  auto read = library.run(read_row_access_doc(library.store, kTenant, kRuledDataset));
  if (!read) return std::unexpected("the rules fail: " + read.error().to_string());
  auto all = library.run(load_all_row_access_docs(*library.engine, kTenant));
  if (!all) return std::unexpected("the workspace's rules fail: " + all.error().to_string());
  auto catalog = library.run(load_catalog(*library.engine, kTenant));
  if (!catalog) return std::unexpected("the catalog fails: " + catalog.error().to_string());
  const core::RowAccessDoc& doc = read->doc;
  std::string state = fmt::format("v{} {} users{} groups{}; groups", doc.version, doc.enabled ? "on" : "off",
                                  shown_rules(doc.users), shown_rules(doc.groups));
  for (const auto& [id, group] : catalog->groups) state += fmt::format(" {} {} [{}]", id, group.name, fmt::join(group.members, " "));
  return state;
}

// Saves the rules from the version stored now, as an editor who just read them does.
bool rules_saved(CrashLibrary& library, std::map<std::uint64_t, core::RowAccessEntry> users,
                 std::map<std::uint64_t, core::RowAccessEntry> groups) {
  auto read = library.run(read_row_access_doc(library.store, kTenant, kRuledDataset));
  if (!read) return false;
  RowAccessInput input;
  input.enabled = true;
  input.field_names = {"Region"};
  input.users = std::move(users);
  input.groups = std::move(groups);
  input.edited_from_version = read->doc.version;
  return library.run(save_row_access(*library.engine, kTenant, kRuledDataset, std::move(input), kEditor)).has_value();
}

bool membership(CrashLibrary& library, std::uint64_t user, bool add) {
  return library.run(set_group_membership(*library.engine, kTenant, kTeam, user, add)).has_value();
}

TEST(DurabilityRowAccess, RulesAndGroups) {
  const core::RowAccessEntry east{{"Region", {"East"}}};
  const core::RowAccessEntry west{{"Region", {"West"}}};
  expect_durable(stepped_crash_path(SteppedPath{
      .name = "row-access",
      .prepare = prepare_rules,
      .prepared_state = "v0 off users - groups -; groups 1 Team []",
      .steps =
          {
              {"rules for user 7", [=](CrashLibrary& l) { return rules_saved(l, {{7, east}}, {}); },
               "v1 on users 7:Region=East groups -; groups 1 Team []"},
              {"user 7 joins Team", [](CrashLibrary& l) { return membership(l, 7, true); },
               "v1 on users 7:Region=East groups -; groups 1 Team [7]"},
              {"rules for Team", [=](CrashLibrary& l) { return rules_saved(l, {{7, east}}, {{kTeam, west}}); },
               "v2 on users 7:Region=East groups 1:Region=West; groups 1 Team [7]"},
              {"user 8 joins Team", [](CrashLibrary& l) { return membership(l, 8, true); },
               "v2 on users 7:Region=East groups 1:Region=West; groups 1 Team [7 8]"},
              {"rules without user 7", [=](CrashLibrary& l) { return rules_saved(l, {}, {{kTeam, west}}); },
               "v3 on users - groups 1:Region=West; groups 1 Team [7 8]"},
              {"user 7 leaves Team", [](CrashLibrary& l) { return membership(l, 7, false); },
               "v3 on users - groups 1:Region=West; groups 1 Team [8]"},
              {"create group Other",
               [](CrashLibrary& l) { return l.run(save_group(*l.engine, kTenant, 0, "Other", kEditor)).has_value(); },
               "v3 on users - groups 1:Region=West; groups 1 Team [8] 2 Other []"},
              {"remove Team", [](CrashLibrary& l) { return l.run(remove_group(*l.engine, kTenant, kTeam)).has_value(); },
               "v4 on users - groups -; groups 2 Other []",
               {"v4 on users - groups -; groups 1 Team [8] 2 Other []"}},
          },
      .observe = observe_rules,
      .next_write = [=](CrashLibrary& library, const CrashLedger&) -> std::string {
        return rules_saved(library, {{9, east}}, {}) ? std::string() : "the next save fails";
      },
      .read_back = [](CrashLibrary&, const CrashLedger&, const std::string& state) -> std::string {
        if (state.find(" on users 9:Region=East groups -; groups") == std::string::npos)
          return "the next save does not read back: " + state;
        return {};
      },
  }));
}

}  // namespace
}  // namespace tabrix::engine::test
