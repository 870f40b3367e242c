// Report and folder access over one fixture workspace (tests/data/access_workspace.json): person 1
// in groups 10 and 11, grants by user and by group on reports and folders, a folder under an admin
// grant, a folder cycle, a folder under a missing parent, grants lapsing exactly at the decision's
// moment, and a deleted report that still carries a grant. Every grant has its own `grantedBy`, so
// an answer names the grant that decided it.
#include "tabrix-auth/access_decisions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/workspace/membership.hpp"

namespace tabrix::auth::access_decisions_test {
namespace {

using core::AccessLevel;
using core::AccountRole;
using core::GrantRule;

// The user id behind both the person rows and the embed rows; answer() passes it on for either.
constexpr std::uint64_t kPerson = 1;

// Reads the fixture afresh on each call and sets the grant rule afterwards, so a single JSON file
// serves the Nearest and the Highest rows.
std::shared_ptr<const core::Catalog> workspace(GrantRule rule) {
  std::ifstream in(std::string(TABRIX_TEST_DATA) + "/access_workspace.json");
  std::stringstream text;
  text << in.rdbuf();
  auto catalog = core::json::read_json_text<core::Catalog>(text.str());
  // EXPECT and not ASSERT, because ASSERT's bare return doesn't compile in a function that returns
  // a value. The empty catalog below lets the remaining rows run after the failure is recorded.
  EXPECT_TRUE(catalog) << catalog.error().to_string();
  if (!catalog) return std::make_shared<const core::Catalog>();
  catalog->grant_rule = rule;
  return std::make_shared<const core::Catalog>(std::move(*catalog));
}

// The moment handed to every context. A grant is in force strictly before its expiry: one that
// lapses exactly now is ignored (report 7), one that lapses a nanosecond later still counts
// (report 12).
core::UtcDateTime decision_moment() { return core::parse_rfc3339_utc("2024-06-01T12:00:00Z").value(); }

std::string level_text(AccessLevel level) { return std::string(core::access_level_text(level)); }

// Shows the grant as stored, before any cap by role, for example "manage person by 201" or "edit
// group 10 by 1031". No group id means that the grant names the person directly.
std::string grant_text(const DecidingGrant& grant) {
  std::string holder = grant.group_id ? fmt::format("group {}", *grant.group_id) : "person";
  return fmt::format("{} {} by {}", level_text(grant.level), holder, grant.granted_by);
}

std::string item_text(const std::optional<ItemAccess>& access) {
  if (!access) return "none";
  // Indexed by the numeric value of access->via, so the order here must follow that enum's order.
  constexpr const char* kVia[] = {"role", "report", "folder"};
  // The level in front is the one the person ends up with, the one after the colon is the grant's
  // own. They can differ: "edit via folder: manage person by 201" is an editor capped below the
  // grant. An answer by role carries no grant and ends after "role".
  std::string out = level_text(access->level) + " via " + kVia[static_cast<int>(access->via)];
  if (access->grant) out += ": " + grant_text(*access->grant);
  return out;
}

template <class Map>
std::string levels_text(const Map& levels) {
  // Copied and sorted by id, so the expected text doesn't depend on the map's iteration order.
  std::vector<std::pair<std::uint64_t, AccessLevel>> sorted(levels.begin(), levels.end());
  std::ranges::sort(sorted);
  std::string out;
  // Each entry brings its own leading space, so an empty map adds nothing and the listing reads
  // "reports;".
  for (const auto& [id, level] : sorted) out += fmt::format(" {}:{}", id, level_text(level));
  return out;
}

std::string listing_text(const AccessListing& listing) {
  std::vector<std::uint64_t> visible(listing.visible_folders.begin(), listing.visible_folders.end());
  std::ranges::sort(visible);
  // With no visible folder the text still ends in the space after "visible", and the expected
  // texts must keep it.
  return fmt::format("reports{}; folders{}; visible {}", levels_text(listing.reports), levels_text(listing.folders),
                     fmt::join(visible, " "));
}

// answer() tests only for Link. An Embed row takes the same path as a Person row and becomes an
// embed through its scoped report.
enum class Who { Person, Link, Embed };
enum class Ask { Report, Folder, Listing };

struct Case {
  const char* name;
  GrantRule rule;
  Who who;
  AccountRole role;
  // Must be set in a Link row, because answer() dereferences it without a test.
  std::optional<std::uint64_t> scoped;  ///< the link's or the embed's report
  Ask ask;
  // The report or folder id asked about; a Listing row doesn't use it and writes 0.
  std::uint64_t item;
  std::string expected;
};

// Runs one row from fixture to text: load the catalog, build the context for the asker, ask one
// question and render the answer.
std::string answer(const Case& c) {
  auto catalog = workspace(c.rule);
  const AccessContext context = c.who == Who::Link
                                    ? link_access_context(catalog, *c.scoped, decision_moment())
                                    : person_access_context(catalog, kPerson, c.role, decision_moment(), c.scoped);
  switch (c.ask) {
    case Ask::Report:
      return item_text(report_access(context, c.item));
    case Ask::Folder: {
      const auto grant = folder_access(context, c.item);
      return grant ? grant_text(*grant) : "none";
    }
    // Leaves the switch for the listing at the end, so every path returns a text.
    case Ask::Listing:
      break;
  }
  return listing_text(accessible_items(context));
}

// Short names that keep the rows of the table below readable.
constexpr auto kNearest = GrantRule::Nearest;
constexpr auto kHighest = GrantRule::Highest;
constexpr auto kPersonWho = Who::Person;
constexpr auto kReport = Ask::Report;
constexpr auto kFolder = Ask::Folder;
constexpr auto kListing = Ask::Listing;
constexpr std::nullopt_t kUnscoped = std::nullopt;

// Rows that share an item show one rule from several sides. Report 1 has the person's own view
// (101) and a folder's manage (201): Nearest answers view, Highest answers manage, and an editor
// under Highest gets edit. Report 8 gives a viewer only view although the folder grant is admin,
// while asking for folder 3 itself shows that admin uncapped. On equal levels the person's own
// grant comes before a group's, and the lower group id before the higher.
TEST(AccessDecisions, OverTheFixtureWorkspace) {
  const Case cases[] = {
      {"admin on a report id the catalog lacks", kNearest, kPersonWho, AccountRole::Admin, kUnscoped, kReport, 999,
       "admin via role"},
      {"owner without any grant", kNearest, kPersonWho, AccountRole::Owner, kUnscoped, kReport, 8, "admin via role"},
      {"nearest: own view beats the folder's manage", kNearest, kPersonWho, AccountRole::Manager, kUnscoped, kReport, 1,
       "view via report: view person by 101"},
      {"highest: the folder's manage for a manager", kHighest, kPersonWho, AccountRole::Manager, kUnscoped, kReport, 1,
       "manage via folder: manage person by 201"},
      {"highest: the folder's manage capped for an editor", kHighest, kPersonWho, AccountRole::Editor, kUnscoped,
       kReport, 1, "edit via folder: manage person by 201"},
      {"highest: own edit ties the folder's edit and decides", kHighest, kPersonWho, AccountRole::Manager, kUnscoped,
       kReport, 2, "edit via report: edit person by 102"},
      {"a group's edit over own view; another's group ignored", kNearest, kPersonWho, AccountRole::Manager, kUnscoped,
       kReport, 3, "edit via report: edit group 10 by 1031"},
      {"own edit wins the tie with a group's edit", kNearest, kPersonWho, AccountRole::Manager, kUnscoped, kReport, 4,
       "edit via report: edit person by 104"},
      {"two groups at edit: the lowest group id", kNearest, kPersonWho, AccountRole::Manager, kUnscoped, kReport, 5,
       "edit via report: edit group 10 by 1052"},
      {"a strictly higher later group replaces", kNearest, kPersonWho, AccountRole::Manager, kUnscoped, kReport, 6,
       "manage via report: manage group 11 by 1062"},
      {"own grant expiring at the moment is not in force", kNearest, kPersonWho, AccountRole::Manager, kUnscoped,
       kReport, 7, "view via report: view group 10 by 1071"},
      {"a grant expiring a nanosecond later still is", kNearest, kPersonWho, AccountRole::Manager, kUnscoped, kReport,
       12, "manage via report: manage person by 112"},
      {"folder grant expiring at the moment: the group's", kNearest, kPersonWho, AccountRole::Manager, kUnscoped,
       kFolder, 7, "view group 10 by 2071"},
      {"a viewer under an admin folder grant gets view", kNearest, kPersonWho, AccountRole::Viewer, kUnscoped, kReport,
       8, "view via folder: admin person by 203"},
      {"the admin folder grant itself is uncapped", kNearest, kPersonWho, AccountRole::Viewer, kUnscoped, kFolder, 3,
       "admin person by 203"},
      {"nearest in a folder cycle: the nearer folder", kNearest, kPersonWho, AccountRole::Manager, kUnscoped, kReport,
       9, "edit via folder: edit group 10 by 204"},
      {"highest over a folder cycle ends", kHighest, kPersonWho, AccountRole::Manager, kUnscoped, kFolder, 5,
       "edit group 10 by 204"},
      {"a folder under a missing parent grants nothing", kHighest, kPersonWho, AccountRole::Manager, kUnscoped, kReport,
       11, "none"},
      {"a guest has no groups", kNearest, kPersonWho, AccountRole::Guest, kUnscoped, kReport, 3,
       "view via report: view person by 103"},
      {"a viewer's listing: no deleted report, each folder once", kNearest, kPersonWho, AccountRole::Viewer, kUnscoped,
       kListing, 0,
       "reports 1:view 2:view 3:view 4:view 5:view 6:view 7:view 8:view 9:view 12:view; folders 1:view 2:view "
       "3:view 4:view 5:view 7:view 8:view; visible 1 2 3 4 5 7 8"},
      {"an admin's listing: every folder, no deleted report", kNearest, kPersonWho, AccountRole::Admin, kUnscoped,
       kListing, 0,
       "reports 1:admin 2:admin 3:admin 4:admin 5:admin 6:admin 7:admin 8:admin 9:admin 11:admin 12:admin; folders "
       "1:admin 2:admin 3:admin 4:admin 5:admin 6:admin 7:admin 8:admin; visible 1 2 3 4 5 6 7 8"},
      {"a public link's listing: its report at view", kNearest, Who::Link, AccountRole::Viewer, 1, kListing, 0,
       "reports 1:view; folders; visible 1"},
      {"a public link reaches its own report only", kNearest, Who::Link, AccountRole::Viewer, 1, kReport, 3, "none"},
      {"a public link to a deleted report lists nothing", kNearest, Who::Link, AccountRole::Viewer, 10, kListing, 0,
       "reports; folders; visible "},
      {"an embed of an admin sees its report at view", kNearest, Who::Embed, AccountRole::Admin, 9, kReport, 9,
       "view via role"},
      {"an embed's listing: its report and chain", kNearest, Who::Embed, AccountRole::Editor, 9, kListing, 0,
       "reports 9:view; folders; visible 4 5"},
  };
  // EXPECT lets the rows after a mismatch still run, and the row's name tells which one failed.
  // The whole text is compared, so changing a grantedBy or a level in the fixture means changing
  // rows here too.
  for (const Case& c : cases) EXPECT_EQ(answer(c), c.expected) << c.name;
}

// Only NeedsLevel carries a value, and its level supplies the word in the text; the other two
// denials are fixed sentences.
TEST(AccessDecisions, DenialTexts) {
  EXPECT_EQ(access_denial_text(NeedsLevel{AccessLevel::Edit}), "needs edit permission");
  EXPECT_EQ(access_denial_text(NeedsLevel{AccessLevel::Manage}), "needs manage permission");
  EXPECT_EQ(access_denial_text(NotMember{}), "not a member of this tenant");
  EXPECT_EQ(access_denial_text(NoPermission{}), "no permission on this item");
}

}  // namespace
}  // namespace tabrix::auth::access_decisions_test
