// A dataset's row-access routes over real HTTP, read back from the stored document: the empty
// document of a dataset that never had rules, a save answered as stored, two admins saving from one
// version, a reader's next page judged by rules saved a moment ago, and the trial count, which
// judges by its body alone and counts within one version, behind the admin check and before the
// permit.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "routes/datasets/row_access_world.hpp"
#include "tabrix-api/state/limits.hpp"

namespace tabrix::api::row_access_route_test {
namespace {

using core::AccountRole;
using test::Headers;
using test::member_of;
using test::RouteWorld;
using test::RowAccessWorld;
using test::Seed;
using test::route_answers::shown;

// The record and commit addresses below spell this number out as owner=7, so they have to change
// together with it.
constexpr std::uint64_t kWorkspace = 7;
constexpr std::string_view kAdminsOnly =
    R"(403 {"error":"forbidden","message":"only the owner or an admin manages row access"})";

// Three states of a dataset are told apart: present without rules, never there, and deleted. Only
// the first gets an empty document, and its version 0 is the number a first save has to start
// from.
TEST(RowAccessRoutes, ADatasetWithoutRulesAnswersTheEmptyDocumentAndAnUnknownOneTheEnginesNotFound) {
  RowAccessWorld w;
  EXPECT_EQ(shown(w.send("GET")),
            R"(200 {"version":0,"enabled":false,"fieldNames":[],"users":{},"groups":{},"addedValues":[],)"
            R"("lastAddedValueId":0,"updatedBy":0,"datasetId":5})");
  // The empty document is made up for the answer and not stored by the read.
  EXPECT_FALSE(w.stored()) << "reading writes nothing";
  EXPECT_EQ(shown(w.send("GET", "", "", RouteWorld::launch_key(), 9)),
            R"(404 {"error":"notFound","message":"not found: dataset 9"})");
  // Dataset 5 answered 200 a moment ago; once deleted it answers just as an unknown number does,
  // and not with an empty document.
  Seed(w.world).delete_dataset(w.sales);
  EXPECT_EQ(shown(w.send("GET")), R"(404 {"error":"notFound","message":"not found: dataset 5"})");
}

// The answer is compared byte for byte with the stored text, so the order of members counts too.
// The saved document then serves as the fixed point for three refusals, each of which must leave
// it alone.
TEST(RowAccessRoutes, ASaveAnswersTheDocumentAsStoredWithTheDatasetIdLastAndGetReadsItBack) {
  RowAccessWorld w;
  const core::test::HttpAnswer saved = w.send("PUT", "", RowAccessWorld::rules_for(42, R"(" South ")", 0));
  ASSERT_EQ(saved.status, 200) << saved.body;
  const std::optional<std::string> stored = w.stored();
  // Both checks guard the cutting below, which reads the optional's text and takes its last
  // character to be the closing brace.
  ASSERT_TRUE(stored);
  ASSERT_TRUE(stored->ends_with("}"));
  // Swaps the closing brace for the dataset's id, so that {"version":1} would become
  // {"version":1,"datasetId":5}. The stored document itself holds no dataset id.
  const std::string expected = stored->substr(0, stored->size() - 1) + R"(,"datasetId":5})";
  EXPECT_EQ(saved.body, expected);
  EXPECT_EQ(w.send("GET").body, expected);
  // A first save from version 0 makes version 1, and " South " is stored without its outer spaces.
  EXPECT_TRUE(saved.body.starts_with(R"({"version":1,"enabled":true,"fieldNames":["Region"],)"
                                     R"("users":{"42":{"Region":["South"]}},)"))
      << saved.body;
  EXPECT_NE(saved.body.find(R"("updatedBy":1,)"), std::string::npos) << "the launch key's person saved";

  // Refusals of the engine leave the document as it was.
  const std::string refusals[][2] = {
      {R"({"enabled":true,"fieldNames":["Nope"],"editedFromVersion":1})",
       R"(400 {"error":"invalid","message":"invalid: unknown field 'Nope'"})"},
      {R"({"enabled":true,"fieldNames":["Region"],"groups":{"77":{"Region":["North"]}},"editedFromVersion":1})",
       R"(404 {"error":"notFound","message":"not found: group 77"})"},
      {RowAccessWorld::rules_for(42, R"("North")", 0),
       R"(409 {"error":"version","message":"version conflict: row access was saved from version 0, current is 1"})"},
  };
  // The first two bodies name the current version 1, so only the unknown field or group can be the
  // cause. The third is a good body whose one fault is the stale version 0. Comparing the stored
  // text inside the loop points at the row that wrote something.
  for (const auto& [body, answer] : refusals) {
    EXPECT_EQ(shown(w.send("PUT", "", body)), answer) << body;
    EXPECT_EQ(w.stored(), stored) << body;
  }
}

// Both admins send version 3. The first save moves the document to 4, which makes the second one
// stale, so the second can't silently overwrite the first.
TEST(RowAccessRoutes, OfTwoAdminsSavingFromVersionThreeTheFirstIsStoredAndTheSecondIs409) {
  // Tokens for single people need node. The tests here without this check send everything with the
  // launch key and run without it.
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  RowAccessWorld w;
  // Each round saves once and so adds one version. The input is built afresh in every round
  // because the save at its end moves it away.
  for (const char* region : {"North", "South", "East"}) {
    engine::RowAccessInput input;
    input.enabled = true;
    input.field_names = {"Region"};
    input.users[42] = {{"Region", {region}}};
    Seed(w.world).row_access(w.sales, std::move(input));
  }
  // The versions 3 and 4 written into the bodies and answers below hold only if this does, hence
  // the stop.
  ASSERT_EQ(w.document().version, 3u);
  const Headers first = w.world.person(24, {member_of(kWorkspace, AccountRole::Admin)});
  const Headers second = w.world.person(25, {member_of(kWorkspace, AccountRole::Admin)});
  const core::test::HttpAnswer won = w.send("PUT", "", RowAccessWorld::rules_for(42, R"("North","South")", 3), first);
  ASSERT_EQ(won.status, 200) << won.body;
  EXPECT_TRUE(won.body.starts_with(R"({"version":4,)")) << won.body;
  // The document names the admin who saved it, 24, not the launch key's person.
  EXPECT_NE(won.body.find(R"("updatedBy":24,)"), std::string::npos) << won.body;
  const std::optional<std::string> stored = w.stored();

  EXPECT_EQ(shown(w.send("PUT", "", RowAccessWorld::rules_for(42, R"("East")", 3), second)),
            R"(409 {"error":"version","message":"version conflict: row access was saved from version 3, current is 4"})");
  EXPECT_EQ(w.stored(), stored);
  // The refused admin reads exactly what the winner was answered, version 4 included, and can
  // start again from there.
  EXPECT_EQ(w.send("GET", "", "", second).body, won.body);
}

// One reader asks for the same page three times while the rules change from North to South to
// switched off. The amounts identify the rows, so each expected string is the list of rows let
// through.
TEST(RowAccessRoutes, AReadersNextRecordsPageFollowsTheRulesSavedJustBefore) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  RowAccessWorld w;
  const std::uint64_t board = Seed(w.world).report("Board", {w.sales});
  // User 42 is only a viewer of the workspace, so he is also given a report built on Sales that he
  // may view.
  Seed(w.world).grant_report(board, 42, core::AccessLevel::View);
  ASSERT_EQ(w.send("PUT", "", RowAccessWorld::rules_for(42, R"("North")", 0)).status, 200);
  const Headers reader = w.world.person(42, {member_of(kWorkspace, AccountRole::Viewer)});
  // Turns a page into its amounts, each followed by a space. Any status but 200 returns the whole
  // answer instead, so a failed comparison shows the refusal rather than an empty list.
  const auto amounts = [&] {
    const core::test::HttpAnswer page = w.world.http("GET", "/v1/datasets/5/records?owner=7", reader);
    if (page.status != 200) return shown(page);
    std::string out;
    // Each search starts where the last value began, and the loop ends when no further Amount is
    // found.
    for (std::size_t at = 0; (at = page.body.find("\"Amount\":", at)) != std::string::npos;) {
      // Nine is the length of "Amount": with its quotes and colon. For "Amount":2} the position
      // then stands on the 2, and the text up to the brace is taken.
      at += 9;
      out += page.body.substr(at, page.body.find_first_of(",}", at) - at) + " ";
    }
    return out;
  };
  EXPECT_EQ(amounts(), "1 ");
  // No clock moves: the rules cached by the page above are as fresh as they can be.
  ASSERT_EQ(w.send("PUT", "", RowAccessWorld::rules_for(42, R"("South")", 1)).status, 200);
  EXPECT_EQ(amounts(), "2 3 ");
  // With the rules switched off all four rows come back, although the field name is still sent.
  // The body starts from version 2, the result of the two saves before.
  ASSERT_EQ(w.send("PUT", "", R"({"enabled":false,"fieldNames":["Region"],"editedFromVersion":2})").status, 200);
  EXPECT_EQ(amounts(), "1 2 3 4 ");
}

// Rows of Sales: North 1, South 2, South 3, East 4.
struct CountCase {
  // Names the case in a failure message and is also the key into the refusals below, so both
  // spellings must agree.
  const char* what;
  const char* body;
  // The body expected after status 200; null means that the whole answer, status included, is
  // looked up among the refusals.
  const char* answer;
};
// A row counts only if every listed field lets it through. South alone leaves rows 2 and 3. With
// Amount listed but not in the rule, its starting access decides: every value keeps the 2, no
// access brings it to 0.
constexpr CountCase kCountCases[] = {
    {"one value", R"({"fieldNames":["Region"],"rule":{"Region":["South"]}})", R"({"count":2,"total":4})"},
    {"two values", R"({"fieldNames":["Region"],"rule":{"Region":["North","East"]}})", R"({"count":2,"total":4})"},
    {"every value", R"({"fieldNames":["Region"],"rule":{"Region":["*"]}})", R"({"count":4,"total":4})"},
    {"a value no row holds", R"({"fieldNames":["Region"],"rule":{"Region":["West"]}})", R"({"count":0,"total":4})"},
    {"no rule, starting with no access", R"({"fieldNames":["Region"],"rule":{}})", R"({"count":0,"total":4})"},
    {"no rule, starting with every value",
     R"({"fieldNames":["Region"],"startingAccess":{"Region":"allValues"},"rule":{}})", R"({"count":4,"total":4})"},
    {"a second field the rule leaves out, starting with every value",
     R"({"fieldNames":["Region","Amount"],"startingAccess":{"Amount":"allValues"},"rule":{"Region":["South"]}})",
     R"({"count":2,"total":4})"},
    {"a second field the rule leaves out, starting with no access",
     R"({"fieldNames":["Region","Amount"],"rule":{"Region":["South"]}})", R"({"count":0,"total":4})"},
    // Values count as a save would store them, not as typed.
    {"a value typed with spaces around it", R"({"fieldNames":["Region"],"rule":{"Region":[" South "]}})",
     R"({"count":2,"total":4})"},
    // A save's refusals.
    {"every value beside another", R"({"fieldNames":["Region"],"rule":{"Region":["*","South"]}})", nullptr},
    {"a filter column no field has", R"({"fieldNames":["region"],"rule":{}})", nullptr},
};

// Whole answers for the cases with a null answer. The message speaks of user 0 because the trial
// rule is judged under that number. A null case without an entry here would make at() throw.
const std::map<std::string_view, std::string_view> kRefusals{
    {"every value beside another",
     R"(400 {"error":"invalid","message":"invalid: user 0: 'Region' mixes All values with other values"})"},
    {"a filter column no field has", R"(400 {"error":"invalid","message":"invalid: unknown field 'region'"})"},
};

// The same table runs twice, without a stored document and beside one, and must give the same
// answers both times.
TEST(RowAccessCount, CountsTheRowsTheBodysRuleLetsByBesideTheTotalWhateverTheStoredDocumentSays) {
  RowAccessWorld w;
  const auto count_all = [&](const char* when) {
    for (const CountCase& c : kCountCases) {
      const std::string expected = c.answer != nullptr ? std::string("200 ") + c.answer : std::string(kRefusals.at(c.what));
      EXPECT_EQ(shown(w.send("POST", "/count", c.body)), expected) << c.what << " " << when;
    }
  };
  // This pass has to come first, as the document saved below stays for the rest of the test.
  count_all("without a stored document");
  // A stored document whose every part would change the counts were it read: user 0's own rule,
  // every value to start with, a group and a value added by hand that no row holds.
  const std::uint64_t team = Seed(w.world).group("Team", {0, 1});
  engine::RowAccessInput input;
  input.enabled = true;
  input.field_names = {"Region", "Amount"};
  // Were this read, the case with no rule and no starting access would count 4 instead of 0.
  input.starting_access = {{"Region", core::StartingAccess::AllValues}, {"Amount", core::StartingAccess::AllValues}};
  // Were this rule used in place of the body's, the one-value case would count North's single row
  // instead of South's two.
  input.users[0] = {{"Region", {"North"}}};
  input.groups[team] = {{"Region", {"East", "West"}}};
  input.added_values = {engine::AddedValueInput{0, "Region", "West"}};
  const core::RowAccessDoc saved = Seed(w.world).row_access(w.sales, std::move(input));
  // Makes sure the value added by hand was really kept; without it the second pass would prove
  // less than it claims.
  ASSERT_EQ(saved.added_values.size(), 1u);
  const std::optional<std::string> stored = w.stored();
  count_all("beside a stored document");
  EXPECT_EQ(w.stored(), stored) << "the count writes nothing";
}

// One unchanged body is counted before and after a commit. The new South row raises both numbers
// by one, from 2 of 4 to 3 of 5, so the count reads the dataset as it stands at the time of the
// request.
TEST(RowAccessCount, CountsTheDatasetsCurrentVersion) {
  RowAccessWorld w;
  const std::string south = R"({"fieldNames":["Region"],"rule":{"Region":["South"]}})";
  EXPECT_EQ(shown(w.send("POST", "/count", south)), R"(200 {"count":2,"total":4})");
  const core::test::HttpAnswer committed =
      w.world.http("POST", "/v1/datasets/5/commit?owner=7", test::with_json(RouteWorld::launch_key()),
                   R"([{"operationId":"c1","fields":{"Region":"South","Amount":5}}])");
  // Without the new row the next count would fail for a reason that has nothing to do with
  // counting.
  ASSERT_EQ(committed.status, 200) << committed.body;
  EXPECT_EQ(shown(w.send("POST", "/count", south)), R"(200 {"count":3,"total":5})");
  // A dataset that isn't there is refused and not counted as 0 of 0.
  EXPECT_EQ(shown(w.send("POST", "/count", south, RouteWorld::launch_key(), 9)),
            R"(404 {"error":"notFound","message":"not found: dataset 9"})");
}

// The only permit is held while each caller asks. A 403 or 404 in that state proves that the check
// ran before the permit was asked for; a 429 proves that the caller got past the checks.
TEST(RowAccessCount, CallersBelowAdminAndDatasetZeroAreRefusedWithoutAPermitAndAdminsWaitForOne) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  ServerSettings settings = test::route_world_settings();
  settings.tenant_request_permits = 1;
  // With no waiting time a request without a permit is refused at once, so the test does not have
  // to sit out a delay.
  settings.tenant_permit_wait = std::chrono::seconds(0);
  RowAccessWorld w(settings);
  const std::string body = R"({"fieldNames":["Region"],"rule":{"Region":["South"]}})";
  auto held = w.world.run(w.world.state.limits->take_tenant_request_permit(kWorkspace));
  ASSERT_TRUE(held);
  EXPECT_EQ(shown(w.send("POST", "/count", body, w.world.person(22, {member_of(kWorkspace, AccountRole::Editor)}))),
            kAdminsOnly);
  EXPECT_EQ(shown(w.send("POST", "/count", body, w.world.person(23, {member_of(kWorkspace, AccountRole::Manager)}))),
            kAdminsOnly);
  // The launch key passes the role check, as other tests here show, so this refusal is due to the
  // number 0 alone.
  EXPECT_EQ(shown(w.send("POST", "/count", body, RouteWorld::launch_key(), 0)),
            R"(404 {"error":"notFound","message":"dataset 0"})");
  const Headers admin = w.world.person(24, {member_of(kWorkspace, AccountRole::Admin)});
  EXPECT_EQ(shown(w.send("POST", "/count", body, admin)),
            R"(429 {"error":"limit","message":"too many concurrent requests for this tenant"})");
  held->release();
  // The same request by the same admin now counts, so the held permit was the only thing in its
  // way.
  EXPECT_EQ(shown(w.send("POST", "/count", body, admin)), R"(200 {"count":2,"total":4})");
}

}  // namespace
}  // namespace tabrix::api::row_access_route_test
