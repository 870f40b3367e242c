// The saved version routes in the tables every route keeps, over real HTTP: the gates (view for
// the list and the view, admin for the deletion) for every kind of caller, a refused deletion
// leaving the document stored; the extractors' refusals in their order (the report id, then the
// saved version id, then the query); and the whole list against its golden text.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "routes/golden_text.hpp"
#include "routes/reports/saved_version_read_world.hpp"
#include "tabrix-engine/snapshots/saved_versions.hpp"

namespace tabrix::api::saved_versions_tables_test {
namespace {

using core::AccountRole;
using test::Headers;
using test::RouteWorld;
using test::Seed;
using test::member_of;
using test::route_answers::shown;
using test::saved_version_reads::delivery_token;
using test::saved_version_reads::kEditor;
using test::saved_version_reads::kManager;
using test::saved_version_reads::kViewer;
using test::saved_version_reads::kWorkspace;
using test::saved_version_reads::SavedVersionReadWorld;

// Drives the list, the view and the deletion over HTTP against a freshly seeded world and compares
// the answers, flattened by `shown` to status and body, with literal or golden text. Expected
// answers sit in rows beside the caller or target they belong to, and a loop plays the rows in
// turn. The rows of the permission test share one world, so state builds up: a refused deletion
// leaves its saved version behind for the rows after it. This constant is what an admitted
// deletion must answer.
constexpr std::string_view kDeleted = R"(200 {"message":"Saved version successfully deleted!"})";

TEST(SavedVersionTables, TheListAndTheViewNeedViewAndTheDeletionAdmin) {
  // The skip has to come before the case table, because building the table already mints a token
  // for each person in it.
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  SavedVersionReadWorld w;
  RouteWorld& world = w.world;
  const std::string no_permission = R"(403 {"error":"forbidden","message":"no permission on this item"})";
  const std::string needs_admin = R"(403 {"error":"forbidden","message":"needs admin permission"})";
  const std::string not_member = R"(403 {"error":"forbidden","message":"not a member of this tenant"})";
  // Grants in the world belong to user ids, while roles travel in the headers. Reusing kViewer,
  // kEditor or kManager therefore picks up a stored grant, and ids 20 to 27 have none. The manager
  // row shows that even a Manage grant does not admit a deletion, the admin row that the role
  // alone does.
  struct Case {
    const char* who;
    Headers headers;
    std::string view;    ///< the list and the view; empty: admitted
    std::string remove;  ///< the deletion
  } cases[] = {
      {"a guest", world.person(20, {member_of(kWorkspace, AccountRole::Guest)}), no_permission, no_permission},
      {"a guest granted view", world.person(kViewer, {member_of(kWorkspace, AccountRole::Guest)}), "", needs_admin},
      {"a viewer", world.person(21, {member_of(kWorkspace, AccountRole::Viewer)}), no_permission, no_permission},
      {"a viewer granted view", world.person(kViewer, {member_of(kWorkspace, AccountRole::Viewer)}), "", needs_admin},
      {"an editor granted edit", world.person(kEditor, {member_of(kWorkspace, AccountRole::Editor)}), "", needs_admin},
      {"a manager granted manage", world.person(kManager, {member_of(kWorkspace, AccountRole::Manager)}), "",
       needs_admin},
      {"an editor", world.person(22, {member_of(kWorkspace, AccountRole::Editor)}), no_permission, no_permission},
      {"a member through tenants only", world.person(26, {}, {kWorkspace}), no_permission, no_permission},
      {"a member through tenants only granted edit", world.person(kEditor, {}, {kWorkspace}), "", needs_admin},
      {"a member of another workspace", world.person(27, {member_of(8, AccountRole::Owner)}), not_member,
       not_member},
      {"an admin", world.person(24, {member_of(kWorkspace, AccountRole::Admin)}), "", ""},
      {"an owner", world.person(25, {member_of(kWorkspace, AccountRole::Owner)}), "", ""},
      {"the launch key", RouteWorld::launch_key(), "", ""},
  };
  for (const Case& c : cases) {
    // Every caller gets a saved version of its own, since the admitted ones delete theirs and
    // would leave nothing for the next row.
    const core::SavedVersionDoc doc = w.saved_version(w.board, c.who);
    const std::string path = "/" + std::to_string(doc.saved_version_id);
    const std::string stored = engine::saved_version_path(kWorkspace, doc.saved_version_id);
    // The list and the view are asked before the deletion; afterwards an admitted caller's view
    // would find nothing.
    for (const std::string& rest : {std::string(), path}) {
      const core::test::HttpAnswer r = w.send("GET", w.board, rest, c.headers);
      // Only the status is compared here, because the list body grows with each version that a
      // refused caller left stored.
      if (c.view.empty())
        EXPECT_EQ(r.status, 200) << c.who << " GET" << rest << ": " << r.body;
      else
        EXPECT_EQ(shown(r), c.view) << c.who << " GET" << rest;
    }
    EXPECT_EQ(shown(w.send("DELETE", w.board, path, c.headers)), c.remove.empty() ? std::string(kDeleted) : c.remove)
        << c.who;
    // An empty `remove` means the deletion was admitted, so the file must be gone; with any
    // refusal text it must still be there.
    EXPECT_EQ(w.world.file(stored).has_value(), !c.remove.empty()) << c.who;
  }
}

TEST(SavedVersionTables, TheExtractorsRefuseInTheirOrder) {
  SavedVersionReadWorld w;
  // Targets carry several faults at once, and the answer names the one met first. In the first row
  // `x`, `y` and the double owner are all wrong and `id` is reported; with the report id mended
  // `vid` is reported; with both mended the query is.
  const struct {
    const char* what;
    std::string method;
    std::string target;
    std::string answer;
  } cases[] = {
      {"a bad report id", "GET", "/v1/reports/x/saved-versions/y?owner=7&owner=8",
       "400 Failed to deserialize the path: `id`: invalid digit found in string"},
      {"a bad saved version id", "DELETE", "/v1/reports/1/saved-versions/y?owner=7&owner=8",
       "400 Failed to deserialize the path: `vid`: invalid digit found in string"},
      {"owner twice on the view", "GET", "/v1/reports/1/saved-versions/1?owner=7&owner=8",
       "400 Failed to deserialize query string: duplicate field `owner`"},
      {"owner twice on the list", "GET", "/v1/reports/1/saved-versions?owner=7&owner=8",
       "400 Failed to deserialize query string: duplicate field `owner`"},
      {"source twice", "GET", "/v1/reports/1/saved-versions?source=all&source=all",
       "400 Failed to deserialize query string: duplicate field `source`"},
      {"a bad owner", "DELETE", "/v1/reports/1/saved-versions/1?owner=x",
       "400 Failed to deserialize query string: owner: invalid digit found in string"},
  };
  // The raw target goes through `http` because `send` takes a numeric report id and writes a
  // single owner itself.
  for (const auto& c : cases)
    EXPECT_EQ(shown(w.world.http(c.method, c.target, RouteWorld::launch_key())), c.answer) << c.what;
}

TEST(SavedVersionTables, TheWholeListIsItsGolden) {
  SavedVersionReadWorld w;
  engine::SavedVersionRequest request;
  // Expiry and waiting time are fixed calendar days, so the golden text does not depend on the day
  // of the run.
  request.expires_at = core::UtcDateTime::from_sys_time(std::chrono::sys_days{std::chrono::year{2031} / 2 / 3});
  request.source = "export";
  w.saved_version(w.board, "Quarter end", request);
  core::DeliveryInfo info;
  info.subscription_id = 12;
  info.wait_until = core::UtcDateTime::from_sys_time(std::chrono::sys_days{std::chrono::year{2030} / 1 / 1});
  info.copies[1].reader_user_id = kViewer;
  info.copies[1].files["pdf"] = core::DeliveryFile{2048, 0, info.wait_until, delivery_token('a')};
  w.delivery(w.board, info);
  // Costs goes only after both versions have pinned it, so both entries have a deleted dataset to
  // report.
  Seed(w.world).delete_dataset(w.costs);
  // Without "source=all" the delivery would be left out of the list, and the golden would cover
  // the export alone.
  test::expect_golden_answer("saved_versions_list.json", w.send("GET", w.board, "", RouteWorld::launch_key(),
                                                                "&source=all"));
}

}  // namespace
}  // namespace tabrix::api::saved_versions_tables_test
