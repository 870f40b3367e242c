// The one access decision over the fixture workspace: every target for members of each role,
// public links and embedded reports, with the exact status, code and text of each refusal; and the
// access model's scope behind it (which grant decides a tie, lapsed grants, folder cycles, deleted
// reports).
#include "access/authorize.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "access/access_fixture.hpp"
#include "tabrix-auth/access_decisions.hpp"

namespace tabrix::api::authorize_test {
namespace {

using namespace access_test;
using core::AccessLevel;
using core::AccountRole;
namespace target = access_target;

// The user ids matter as much as the roles: grants, group memberships and dataset creators are
// looked up by id in the fixture's catalog. Giving one of these people another id changes the
// outcomes expected below.
const core::Principal kViewer = person(10, AccountRole::Viewer);
const core::Principal kEditor = tenant_only(11);
const core::Principal kManager = person(12, AccountRole::Manager);
const core::Principal kAdmin = person(13, AccountRole::Admin);
const core::Principal kOwner = person(14, AccountRole::Owner);
const core::Principal kGuest = person(15, AccountRole::Guest);
// An owner, but of workspace 3. The refusals expected for this person show that a role in one
// workspace counts for nothing in another.
const core::Principal kStranger = person(99, AccountRole::Owner, 3);
// The same person and role as kManager, but a member of workspace 8. A row that uses it must also
// name kHighest as its workspace, or it asks about a workspace this person is not in.
const core::Principal kManagerHighest = person(12, AccountRole::Manager, kHighest);

struct Case {
  const char* what;
  core::Principal who;
  AccessRequest request;
  /// "role level" ("-" for none) of a pass, else "status code message".
  std::string expected;
  // Last and with a default, so that only the rows about the "highest" rule need to spell it out.
  std::uint64_t workspace = kNearest;
};

// Takes the target first, the reverse of the request's own field order, so that most rows can
// leave the second argument out. With it, the caller must also see every row of that dataset,
// which need not be the target: ask(target::Workspace{}, 20) asks for the workspace and all rows
// of dataset 20.
AccessRequest ask(AccessTarget target, std::optional<std::uint64_t> all_rows_of = std::nullopt) {
  return AccessRequest{all_rows_of, std::move(target)};
}

// Written as refusal_text prints them, status and code before the message, so a row fails when any
// of the three changes.
constexpr const char* kNoPermission = "403 forbidden no permission on this item";
constexpr const char* kNotMember = "403 forbidden not a member of this tenant";
constexpr const char* kUnreached = "403 forbidden no permitted report uses this dataset";
constexpr const char* kLinkShut = "403 forbidden this link isn't available";
constexpr const char* kRowLimited =
    "403 forbidden row access filtering limits you to some of this dataset's rows, so you cannot replace or "
    "delete it";

// Flattens a decision to one string so a row can compare all of it. Role and level are printed
// separately because a pass can lack a level: a viewer asking for the workspace gives "viewer -".
std::string outcome(const std::expected<Access, ApiError>& decided) {
  if (!decided) return refusal_text(decided.error());
  const std::string role = decided->role ? std::string(core::account_role_text(*decided->role)) : "-";
  const std::string level = decided->level ? std::string(core::access_level_text(*decided->level)) : "-";
  return role + " " + level;
}

// Runs each row through the same decision and compares its full outcome. The rows share one
// fixture and therefore its caches, so a row may find what an earlier one loaded; none of them
// changes the stored catalog.
TEST(AccessDecision, EveryTargetForEveryKindOfCaller) {
  // The level in a pass is the one the caller holds, not the one asked for. Both managers ask for
  // view on report 2: the "nearest" rule gives edit in workspace 7, the "highest" rule gives
  // manage in workspace 8 from the same grants. A role caps what a grant gives: the viewer's edit
  // grant on report 1 counts as view, so asking for edit is refused. Where a row also demands all
  // rows, the target is judged first: dataset 28 is refused as unreached, not as row limited.
  const std::vector<Case> cases = {
      // Membership.
      {"viewer: workspace", kViewer, ask(target::Workspace{}), "viewer -"},
      {"stranger: workspace", kStranger, ask(target::Workspace{}), kNotMember},
      {"stranger: dataset", kStranger, ask(target::Dataset{20, AccessLevel::View}), kNotMember},
      {"stranger: folder", kStranger, ask(target::Folder{1, AccessLevel::View}), kNotMember},
      {"tenants only: workspace", kEditor, ask(target::Workspace{}), "editor -"},
      // Reports: grants, caps, lapses, nearest against highest.
      {"viewer: group edit capped at view", kViewer, ask(target::Report{1, AccessLevel::View}), "viewer view"},
      {"viewer: asks edit", kViewer, ask(target::Report{1, AccessLevel::Edit}),
       "403 forbidden needs edit permission"},
      {"viewer: grant ending now", kViewer, ask(target::Report{5, AccessLevel::View}), kNoPermission},
      // The item decision leaves a deleted report to its route (which answers it as missing);
      // listings never show it (below).
      {"viewer: deleted report, grant capped", kViewer, ask(target::Report{7, AccessLevel::View}), "viewer view"},
      {"guest: no grant", kGuest, ask(target::Report{1, AccessLevel::View}), kNoPermission},
      {"manager: nearest folder", kManager, ask(target::Report{2, AccessLevel::View}), "manager edit"},
      {"manager: highest folder", kManagerHighest, ask(target::Report{2, AccessLevel::View}), "manager manage",
       kHighest},
      {"manager: admin grant capped", kManager, ask(target::Report{16, AccessLevel::View}), "manager manage"},
      {"manager: capped below admin", kManager, ask(target::Report{16, AccessLevel::Admin}),
       "403 forbidden needs admin permission"},
      {"tenants only: manage grant capped", kEditor, ask(target::Report{17, AccessLevel::View}), "editor edit"},
      {"admin: any report", kAdmin, ask(target::Report{999, AccessLevel::Admin}), "admin admin"},
      // Folders.
      {"viewer: admin folder grant capped", kViewer, ask(target::Folder{6, AccessLevel::View}), "viewer view"},
      {"viewer: admin folder grant, asks edit", kViewer, ask(target::Folder{6, AccessLevel::Edit}),
       "403 forbidden needs edit permission"},
      {"viewer: grant inside a cycle", kViewer, ask(target::Folder{3, AccessLevel::View}), "viewer view"},
      {"manager: no grant on the folder", kManager, ask(target::Folder{3, AccessLevel::View}), kNoPermission},
      {"admin: missing folder", kAdmin, ask(target::Folder{77, AccessLevel::View}), "404 notFound folder 77"},
      {"owner: missing folder", kOwner, ask(target::Folder{77, AccessLevel::View}), "404 notFound folder 77"},
      {"tenants only: missing folder", kEditor, ask(target::Folder{77, AccessLevel::View}), kNoPermission},
      {"admin: top level", kAdmin, ask(target::Folder{std::nullopt, AccessLevel::Admin}), "admin admin"},
      {"viewer: top level", kViewer, ask(target::Folder{std::nullopt, AccessLevel::View}), kNoPermission},
      // Datasets: the creator rule, the reach, caps.
      {"tenants only: created it", kEditor, ask(target::Dataset{20, AccessLevel::Edit}), "editor edit"},
      {"tenants only: created it, asks manage", kEditor, ask(target::Dataset{20, AccessLevel::Manage}),
       "403 forbidden needs manage permission"},
      {"tenants only: created it, deleted", kEditor, ask(target::Dataset{22, AccessLevel::View}), kUnreached},
      {"tenants only: through a report", kEditor, ask(target::Dataset{29, AccessLevel::Edit}), "editor edit"},
      {"tenants only: through a report, asks manage", kEditor, ask(target::Dataset{29, AccessLevel::Manage}),
       "403 forbidden needs manage permission"},
      {"manager: created it, report at edit", kManager, ask(target::Dataset{21, AccessLevel::View}),
       "manager edit"},
      {"manager: created it, report at manage", kManagerHighest, ask(target::Dataset{21, AccessLevel::View}),
       "manager manage", kHighest},
      {"manager: report at admin capped", kManager, ask(target::Dataset{27, AccessLevel::View}), "manager manage"},
      {"viewer: through a report", kViewer, ask(target::Dataset{20, AccessLevel::View}), "viewer view"},
      {"viewer: asks edit", kViewer, ask(target::Dataset{20, AccessLevel::Edit}),
       "403 forbidden needs edit permission"},
      {"viewer: created it, no report", kViewer, ask(target::Dataset{28, AccessLevel::View}), kUnreached},
      {"viewer: listed by the manifest only", kViewer, ask(target::Dataset{26, AccessLevel::View}), "viewer view"},
      {"admin: unknown dataset", kAdmin, ask(target::Dataset{999, AccessLevel::Admin}), "admin admin"},
      {"owner: deleted dataset", kOwner, ask(target::Dataset{22, AccessLevel::Admin}), "owner admin"},
      // Every row.
      {"viewer: all rows, restricted", kViewer, ask(target::Workspace{}, 20), kRowLimited},
      {"admin: all rows", kAdmin, ask(target::Workspace{}, 20), "admin -"},
      {"stranger: all rows", kStranger, ask(target::Workspace{}, 20), kNotMember},
      {"target refuses before the rows", kViewer, ask(target::Dataset{28, AccessLevel::View}, 20), kUnreached},
      {"viewer: all rows of an open dataset", kViewer, ask(target::Dataset{20, AccessLevel::View}, 21),
       "viewer view"},
      // Public links.
      {"link: workspace", link_to(8), ask(target::Workspace{}), "viewer -"},
      {"link: its report", link_to(8), ask(target::Report{8, AccessLevel::View}), "viewer view"},
      {"link: another report", link_to(8), ask(target::Report{1, AccessLevel::View}), kNoPermission},
      {"link: its dataset", link_to(8), ask(target::Dataset{20, AccessLevel::View}), "viewer view"},
      {"link: its dataset, asks edit", link_to(8), ask(target::Dataset{20, AccessLevel::Edit}),
       "403 forbidden needs edit permission"},
      {"link: a folder", link_to(8), ask(target::Folder{1, AccessLevel::View}), kNoPermission},
      {"link: another workspace", link_to(8, 3), ask(target::Workspace{}), kNotMember},
      {"link: dataset closed to public reports", link_to(9), ask(target::Report{9, AccessLevel::View}), kLinkShut},
      {"link: dataset in a connection", link_to(10), ask(target::Report{10, AccessLevel::View}), kLinkShut},
      {"link: ending now", link_to(11), ask(target::Report{11, AccessLevel::View}), kLinkShut},
      {"link: no link on the report", link_to(1), ask(target::Dataset{20, AccessLevel::View}), kLinkShut},
      // Embedded reports.
      {"embed: setting off", embedding(kViewer, 12), ask(target::Report{12, AccessLevel::View}),
       "403 forbidden this report isn't shown embedded to signed-in people: its Embedding setting is off"},
      {"embed: setting off, named client", embedding(kViewer, 12, "app"), ask(target::Report{12, AccessLevel::View}),
       "viewer view"},
      {"embed: setting on", embedding(kViewer, 13), ask(target::Dataset{20, AccessLevel::View}), "viewer view"},
      {"embed: other report", embedding(kViewer, 13), ask(target::Report{1, AccessLevel::View}), kNoPermission},
      {"embed: a folder", embedding(kViewer, 13), ask(target::Folder{6, AccessLevel::View}), kNoPermission},
      {"embed: deleted report", embedding(kViewer, 7, "app"), ask(target::Report{7, AccessLevel::View}),
       "403 forbidden this report isn't available"},
      {"embed: missing report", embedding(kViewer, 99, "app"), ask(target::Dataset{20, AccessLevel::View}),
       "403 forbidden this report isn't available"},
  };
  AccessFixture fixture;
  for (const Case& c : cases) {
    auto decided = fixture.run(authorize_dataset_access(fixture.state, c.who, c.workspace, c.request));
    // An expectation rather than an assertion, so one wrong row does not hide those after it; the
    // row's description tells which one failed.
    EXPECT_EQ(outcome(decided), c.expected) << c.what;
  }
}

// With a served cell set, the cell is compared before membership. The stranger, who gets "not a
// member of this tenant" in the table above, gets the cell refusal here, and the viewer who passes
// there is refused for a token that names no cell.
TEST(AccessDecision, TheCellIsCheckedBeforeAnyRole) {
  AccessFixture fixture;
  // Changes this test's own state only; every test builds its own fixture.
  fixture.state.served_cell = "east";
  // Works on copies, as the callers above are shared constants. Index 0 exists because person()
  // gives exactly one membership.
  core::Principal west = kViewer;
  west.memberships[0].cell = "west";
  core::Principal east = kViewer;
  east.memberships[0].cell = "east";
  const std::pair<core::Principal, std::string> cases[] = {
      {kViewer, "403 cell the token names no cell for this workspace; this Report API serves cell 'east'"},
      {west, "403 cell this workspace lives in cell 'west', not in this Report API's cell 'east'"},
      {kStranger, "403 cell the token names no cell for this workspace; this Report API serves cell 'east'"},
      {east, "viewer -"},
  };
  for (const auto& [who, expected] : cases) {
    auto decided = fixture.run(authorize_dataset_access(fixture.state, who, kNearest, ask(target::Workspace{})));
    EXPECT_EQ(outcome(decided), expected);
    if (!decided) {
      // The outcome text is built from the error's fields, so the JSON a client receives is
      // checked separately for the code.
      EXPECT_NE(decided.error().body_text().find(R"("code":"cell")"), std::string::npos);
    }
  }
}

/// The scope the decision hands the access model: which grant decides, and what is listed.
TEST(AccessDecision, TheScopeDecidesTiesAndListsWhatIsReachable) {
  AccessFixture fixture;
  // Resolved once for the viewer; the deciding grants and the listing below are both read from
  // this one scope.
  auto scope = fixture.run(resolve_caller_scope(fixture.caches(), kViewer, kNearest));
  ASSERT_TRUE(scope) << scope.error().message;
  // Names the grant that won: a group's by its id, otherwise "user". "none" stands both for no
  // access at all and for access that no grant explains.
  const auto deciding = [&](std::uint64_t report) {
    const auto access = auth::report_access(*scope, report);
    if (!access || !access->grant) return std::string("none");
    return access->grant->group_id ? "group " + std::to_string(*access->grant->group_id) : std::string("user");
  };
  // Together these rows fix the order of the rules: the higher level wins first, then the person's
  // own grant, then the lowest group id.
  EXPECT_EQ(deciding(3), "user");     // the person's own grant wins a tie with a group's
  EXPECT_EQ(deciding(4), "group 2");  // the lowest group id wins a tie among groups
  EXPECT_EQ(deciding(1), "group 2");  // a higher group grant replaces the person's own
  EXPECT_EQ(deciding(5), "none");     // a grant ending now is not in force
  // Compared as a whole set, so a group too many fails just as a missing one does.
  EXPECT_EQ(scope->groups, (std::set<std::uint64_t>{2, 5}));

  // The listing is stricter than the decision on a single item: the table above lets the viewer
  // through to report 7 at view, while the listing must leave it out.
  const auth::AccessListing listing = auth::accessible_items(*scope);
  EXPECT_FALSE(listing.reports.contains(7));  // deleted, for all its grant
  EXPECT_EQ(listing.reports.at(6), AccessLevel::View);  // through the grant on its folder's cyclic parent
  // Folder 3 is the one the table reaches through a grant inside a cycle. That the listing returns
  // at all shows that following folder parents ends despite the cycle.
  EXPECT_TRUE(listing.visible_folders.contains(3));
  EXPECT_TRUE(listing.visible_folders.contains(4));

  // Belonging to no group is not an error: the scope still resolves, with an empty set.
  auto guest = fixture.run(resolve_caller_scope(fixture.caches(), kGuest, kNearest));
  ASSERT_TRUE(guest);
  EXPECT_TRUE(guest->groups.empty());
  // A link has no person behind it, so its scope is tied to the one report it names.
  auto link = fixture.run(resolve_caller_scope(fixture.caches(), link_to(8), kNearest));
  ASSERT_TRUE(link);
  ASSERT_TRUE(link->scoped_report);
  EXPECT_EQ(*link->scoped_report, 8u);
}

// The order of the calls matters: the lookups come first and fill the cache, and the checks after
// them look at what was left there.
TEST(AccessDecision, ReportDatasetsComeFromTheCatalogTheCacheOrTheManifest) {
  AccessFixture fixture;
  auto catalog = fixture.run(fixture.caches().cached_catalog(kNearest));
  ASSERT_TRUE(catalog);
  // A failed lookup gives {99}, a value no line below expects, so it cannot pass for the empty
  // lists that reports 3 and 15 should give.
  const auto ids = [&](std::uint64_t report) {
    auto got = fixture.run(report_dataset_ids(fixture.caches(), *catalog, kNearest, report));
    EXPECT_TRUE(got) << got.error().message;
    return got ? **got : std::vector<std::uint64_t>{99};
  };
  EXPECT_EQ(ids(1), std::vector<std::uint64_t>{20});
  // Report 3 and report 14 both list no dataset in the catalog; the count tells them apart. A
  // count of 0 settles report 3 at once, while a count of one sends report 14 to its stored
  // manifest, which names dataset 26.
  EXPECT_EQ(ids(3), std::vector<std::uint64_t>{});     // empty and counted 0: no read
  EXPECT_EQ(ids(14), std::vector<std::uint64_t>{26});  // the manifest's
  EXPECT_EQ(ids(15), std::vector<std::uint64_t>{});    // no such report anywhere
  // Nothing is cached for report 3, since the catalog alone answered.
  EXPECT_FALSE(fixture.caches().cached_report_datasets(kNearest, 3));
  ASSERT_TRUE(fixture.caches().cached_report_datasets(kNearest, 14));
  // An empty answer is cached as well: report 15 has an entry, and that entry holds an empty list.
  // The assertion comes first because the next line reads through it.
  ASSERT_TRUE(fixture.caches().cached_report_datasets(kNearest, 15));
  EXPECT_TRUE((*fixture.caches().cached_report_datasets(kNearest, 15))->empty());
  // Drops the entry of one report in one workspace. Nothing loads it again until the next lookup,
  // so the cache must now be without it.
  fixture.caches().forget_report_datasets(kNearest, 14);
  EXPECT_FALSE(fixture.caches().cached_report_datasets(kNearest, 14));
}

}  // namespace
}  // namespace tabrix::api::authorize_test
