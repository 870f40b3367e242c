// PUT "/v1/datasets/{id}/ask" over real HTTP on a file store: settings stored as the checks
// normalise them, answered whole and taking effect on what Ask withholds; an editor changing the
// notes with the stored policy repeated exactly, and refused for any other policy (a key in other
// case too), also when an admin's policy lands while the editor's request runs; an admin's {}
// removing the member; the checks' refusals with the schema left as it was; and a body repeating
// the stored settings writing nothing yet dropping the cached catalog.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "routes/datasets/settings_world.hpp"
#include "access/authorize.hpp"
#include "access/caches.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/queries/personal_data.hpp"
#include "tabrix-engine/live/read_scope.hpp"

namespace tabrix::api::dataset_ask_test {
namespace {

using core::AccountRole;
using test::Headers;
using test::RouteWorld;
using test::Seed;
using test::SettingsWorld;
using test::route_answers::shown;

// The whole refusal as shown() renders it: the status, a space, then the JSON body. Both editor
// tests compare against the full text, so a change to the route's wording fails them.
const std::string kPolicyRefused =
    R"(403 {"error":"forbidden","message":"only the owner or an admin can choose which fields Ask Quorvia withholds"})";

/// The settings world with user 40 an editor holding edit on a report that reads "Sales".
struct AskWorld : SettingsWorld {
  // The report is seeded first because the grant needs its id. User 40 is given edit through this
  // report, which reads the dataset whose settings the tests change.
  AskWorld() {
    Seed seed(world);
    const std::uint64_t report = seed.report("Board", {test::kSettingsSales});
    seed.grant_report(report, 40, core::AccessLevel::Edit);
  }
  Headers editor() { return world.person(40, {test::member_of(7, AccountRole::Editor)}); }
  Headers admin() { return world.person(41, {test::member_of(7, AccountRole::Admin)}); }
};

TEST(DatasetAsk, SettingsAreStoredNormalisedAndAnsweredAndAskWithholdsByThem) {
  SettingsWorld w;
  // The input is untidy on purpose. " amount " is trimmed and matched to the field Amount without
  // regard to case, and " EUR" becomes "EUR". Region's note holds a space and an empty text, so it
  // is dropped, while the policy keys " email" and "REGION" come back as Email and Region.
  const std::string body =
      R"({"notes":{"rowGrain":"  one sale ","fields":{" amount ":{"description":"Net","unit":" EUR"},)"
      R"("Region":{"description":" ","unit":""}},"rules":""},"fieldPolicy":{" email":"allow","REGION":"exclude"}})";
  const std::string stored =
      R"({"notes":{"rowGrain":"one sale","fields":{"Amount":{"description":"Net","unit":"EUR"}},"rules":""},)"
      R"("fieldPolicy":{"Email":"allow","Region":"exclude"}})";
  EXPECT_EQ(shown(w.put("ask", body)), "200 " + stored);
  EXPECT_EQ(w.schema_member("ask"), stored);
  // This asks the engine itself which fields are withheld, so the test covers the effect of the
  // stored policy as well as its text. The set holds names in lower case, hence "region" for the
  // field Region.
  const auto withheld = w.world.run(engine::personal_data_fields(w.world.state.engine, engine::ReadScope::for_request(),
                                                                 7, test::kSettingsSales));
  ASSERT_TRUE(withheld) << withheld.error().to_string();
  EXPECT_EQ(*withheld, (std::set<std::string>{"region"})) << "Email is allowed, Region excluded";

  // A PUT replaces the settings as a whole. This body has no fieldPolicy, so the policy stored
  // above goes too, and with blank notes the schema loses its ask member instead of keeping an
  // empty one.
  EXPECT_EQ(shown(w.put("ask", R"({"notes":{"rowGrain":" ","fields":{"Amount":{"description":"","unit":" "}}}})")),
            "200 {}")
      << "blank notes are no notes, and without a policy nothing is kept";
  EXPECT_EQ(w.schema_member("ask"), "absent");
}

TEST(DatasetAsk, AnEditorMayChangeTheNotesWithTheStoredPolicyRepeatedExactlyAndNothingElse) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  AskWorld w;
  EXPECT_EQ(shown(w.put("ask", "{}", w.editor())), "200 {}") << "no policy stored, none sent";
  // An assertion, because the editor requests below depend on this exact policy being stored.
  ASSERT_EQ(shown(w.put("ask", R"({"fieldPolicy":{"Email":"allow"}})", w.admin())),
            R"(200 {"fieldPolicy":{"Email":"allow"}})");
  EXPECT_EQ(shown(w.put("ask", R"({"notes":{"rowGrain":"a sale"},"fieldPolicy":{"Email":"allow"}})", w.editor())),
            R"(200 {"notes":{"rowGrain":"a sale","fields":{},"rules":""},"fieldPolicy":{"Email":"allow"}})");
  // Taken after the editor's accepted change, so a refused body that still altered the notes from
  // "a sale" to "b" would show up as a difference.
  const std::string schema = w.schema_text();
  // The first two keys name the same field once normalised, as the first test shows for " email",
  // yet an editor is refused for them: the policy is compared as sent. The last two bodies leave
  // the policy out, which counts as a change because one is stored.
  for (const char* body : {R"({"notes":{"rowGrain":"b"},"fieldPolicy":{"email":"allow"}})",
                           R"({"notes":{"rowGrain":"b"},"fieldPolicy":{" Email":"allow"}})",
                           R"({"notes":{"rowGrain":"b"},"fieldPolicy":{"Email":"exclude"}})",
                           R"({"notes":{"rowGrain":"b"}})", "{}"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(shown(w.put("ask", body, w.editor())), kPolicyRefused);
    EXPECT_EQ(w.schema_text(), schema);
  }
  // The same empty body was refused for the editor just above, so the role alone decides here.
  EXPECT_EQ(shown(w.put("ask", "{}", w.admin())), "200 {}");
  EXPECT_EQ(w.schema_member("ask"), "absent") << "an admin's {} removes the settings";
}

// The editor's body agrees with the schema as first read, where no policy is stored. It is refused
// because the comparison has to hold for the schema that the write would replace, which by then
// carries the admin's policy.
TEST(DatasetAsk, APolicyStoredWhileAnEditorsRequestRunsRefusesTheEditorAndStays) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  AskWorld w;
  // An admin's policy lands right after the route's first read of the schema.
  w.world.racing->watched = "u7/datasets/5/schema.json";
  w.world.racing->after_read = [](store::ObjectStore& inner) {
    const auto at = store::ObjectPath::parse("u7/datasets/5/schema.json").value();
    auto got = inner.get(at, {});
    ASSERT_TRUE(got);
    std::string bytes = got->bytes;
    // Position 1 is just after the opening brace. The inserted text ends in a comma, so it relies
    // on the schema having at least one more member after it to stay valid JSON.
    bytes.insert(1, R"("ask":{"fieldPolicy":{"Email":"allow"}},)");
    ASSERT_TRUE(inner.put(at, bytes, store::PutMode::overwrite()));
  };
  w.world.racing->races = 1;
  EXPECT_EQ(shown(w.put("ask", R"({"notes":{"rowGrain":"a sale"}})", w.editor())), kPolicyRefused);
  // The member holds the policy alone, so neither the editor's notes were merged in nor the
  // admin's write undone.
  EXPECT_EQ(w.schema_member("ask"), R"({"fieldPolicy":{"Email":"allow"}})");
}

TEST(DatasetAsk, TheChecksRefuseInTheirOrderWithNothingWritten) {
  SettingsWorld w;
  // Each é takes two bytes in UTF-8, so this text is 1000 bytes long. Its acceptance shows that
  // the limit of 500 counts characters, not bytes; one more é in the first case below is refused.
  const std::string grain500 = test::repeated_text("é", 500);
  EXPECT_EQ(shown(w.put("ask", R"({"notes":{"rowGrain":")" + grain500 + R"("}})")),
            R"(200 {"notes":{"rowGrain":")" + grain500 + R"(","fields":{},"rules":""}})");
  const std::string schema = w.schema_text();
  struct Case {
    std::string what;
    std::string body;
    std::string message;
  };
  // Messages name a field as the schema spells it, so "amount" is reported as 'Amount', and an
  // unknown name appears trimmed, as 'Nope'. The last case has two faults, and the answer must be
  // the one about the notes.
  const std::vector<Case> cases = {
      {"a rowGrain of 501", R"({"notes":{"rowGrain":")" + grain500 + R"(é"}})",
       "rowGrain is longer than 500 characters"},
      {"rules of 2001", R"({"notes":{"rules":")" + test::repeated_text("r", 2001) + R"("}})", "rules is longer than 2000 characters"},
      {"a unit of 41", R"({"notes":{"fields":{"amount":{"unit":")" + test::repeated_text("u", 41) + R"("}}}})",
       "the unit of 'Amount' is longer than 40 characters"},
      {"a note on no field", R"({"notes":{"fields":{" Nope ":{"description":"x"}}}})", "'Nope' is not a field of Sales"},
      {"two notes on one field", R"({"notes":{"fields":{"Amount":{"unit":"a"},"amount":{"unit":"b"}}}})",
       "'Amount' has two notes"},
      {"a policy named twice", R"({"fieldPolicy":{"Email":"allow","EMAIL":"exclude"}})", "'Email' is named twice"},
      {"the notes before the policy", R"({"notes":{"rowGrain":")" + grain500 + R"(é"},"fieldPolicy":{"Nope":"allow"}})",
       "rowGrain is longer than 500 characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(shown(w.put("ask", c.body)), R"(400 {"error":"invalid","message":"invalid: )" + c.message + "\"}");
    EXPECT_EQ(w.schema_text(), schema);
  }
  // Just the status is compared, since the rest of this answer is not fixed by the test. 422 sets
  // a body that cannot be read as settings apart from the 400s above, where a readable body fails
  // a check.
  EXPECT_EQ(shown(w.put("ask", R"({"fieldPolicy":{"Email":"hide"}})")).substr(0, 4), "422 ")
      << "a policy word is the body's shape";
}

TEST(DatasetAsk, ABodyRepeatingTheStoredSettingsWritesNothingAndStillDropsTheCachedCatalog) {
  SettingsWorld w;
  const std::string settings = R"({"fieldPolicy":{"Email":"allow"}})";
  ASSERT_EQ(shown(w.put("ask", settings)), "200 " + settings);
  const std::string schema = w.schema_text();
  // The first call fills the cache and the second must add no read of the file. Without this
  // proof, the extra read expected at the end would say nothing about the route.
  ASSERT_TRUE(w.world.run(cached_catalog(w.world.state, 7)));
  const int catalog_reads = w.world.counting->reads("u7/catalog.json");
  ASSERT_TRUE(w.world.run(cached_catalog(w.world.state, 7)));
  ASSERT_EQ(w.world.counting->reads("u7/catalog.json"), catalog_reads) << "the cache holds the catalog";

  EXPECT_EQ(shown(w.put("ask", settings)), "200 " + settings);
  EXPECT_EQ(w.schema_text(), schema);
  // Counted after the route has answered, so that reads made by the route itself are not mistaken
  // for the reload. The next call must then add exactly one.
  const int after_route = w.world.counting->reads("u7/catalog.json");
  ASSERT_TRUE(w.world.run(cached_catalog(w.world.state, 7)));
  EXPECT_EQ(w.world.counting->reads("u7/catalog.json"), after_route + 1) << "the route dropped the cached catalog";
}

}  // namespace
}  // namespace tabrix::api::dataset_ask_test
